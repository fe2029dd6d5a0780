// The device session through whole attempts over the fakes: setup, serving,
// teardown order, the retry rules and how the way the device ended decides the
// result.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "attempt_rig.hpp"
#include "lk/backup/engine/session.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/fault_fs.hpp"

namespace lk::backup {
namespace {

using attempt_testing::AttemptRig;
using attempt_testing::final_result;
using attempt_testing::manifest_upload;
using attempt_testing::setup_failure;
using attempt_testing::status_upload;
using session_testing::TimelineChannel;
using testing::StoreOp;
using testkit::LogCapture;
using Kind = BackupError::Kind;

// Runs whole backup attempts against a scripted device and checks what the caller, the store and
// the device each get to see. A test builds an AttemptRig, scripts its channel through with_device
// or makes setup fail, calls go() and then reads the result together with the counters the fakes
// kept. The script has to be in place before go(), because the attempt runs to its end inside that
// call. The timeline holds the order of the teardown steps, which the result alone does not show.
// LogCapture is one instance shared by the whole process, so tests that count log entries clear it
// first.
void serve(TimelineChannel& channel, std::vector<std::vector<std::uint8_t>> uploads,
           std::optional<std::int64_t> code) {
  for (auto& upload : uploads) channel.script.then_upload(std::move(upload));
  if (code) channel.script.then(final_result(*code));
}

// Cancels the run the first time the device has nothing to say.
void cancel_when_idle(TimelineChannel& channel, AttemptRig& rig, wire::CancelReason reason) {
  // The reason is captured by value because the parameter is gone by the time the hook runs. The
  // rig is captured by reference and must outlive the channel's script.
  channel.script.on_idle = [&rig, reason] { rig.run.cancel(reason); };
}

// The plain success path: the device sends the manifest and then ends with code 0, so the host has
// nothing to complete by itself. The other tests differ from this one in a single condition or a
// few.
TEST(Session, AFinishedBackupIsVerifiedAndPublishedAfterAnOrderlyTeardown) {
  LogCapture::instance().clear();
  AttemptRig rig;
  // This setting has three states: bytes, no bytes, or an error text. The inner optional is
  // spelled out so that the value means "bytes are there" and not just "no error".
  rig.formats.info_bytes = std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'i'});
  rig.with_device([](TimelineChannel& c, AttemptRig&) { serve(c, {manifest_upload()}, 0); });
  auto out = rig.go();
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->outcome, Outcome::Completed) << (out->error ? out->error->display() : "");
  EXPECT_FALSE(out->resumable);
  EXPECT_FALSE(out->finalized_locally);
  EXPECT_TRUE(out->verification.has_value());
  // The state comes from the formats fake, which reports a finished snapshot unless a test sets
  // another state.
  EXPECT_EQ(out->snapshot_state, "finished");
  EXPECT_EQ(out->device_is_full_backup, true);
  EXPECT_EQ(rig.calls(StoreOp::ReconcileManifest), 1u);
  EXPECT_EQ(rig.calls(StoreOp::Publish), 1u);
  // Publishing is how a successful attempt leaves the store. EndAttempt on top of it would mean
  // the attempt had been closed twice.
  EXPECT_EQ(rig.calls(StoreOp::EndAttempt), 0u);
  // The services are released before the device sees the channel close.
  EXPECT_EQ(rig.timeline->entries(),
            (std::vector<std::string>{"backup request", "shut_down", "disconnect"}));
  const auto phases = rig.reporter.phase_kinds();
  // This has to stop the test on failure, since begin() + 3 and phases[1] below need the entries
  // to exist. Four entries also make sure that the last phase is not one of the first three.
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(
      std::vector<RunPhase>(phases.begin(), phases.begin() + 3),
      (std::vector<RunPhase>{RunPhase::Connecting, RunPhase::Negotiated, RunPhase::Requested}));
  EXPECT_EQ(phases.back(), RunPhase::Verifying);
  // Index 1 is the Negotiated phase, as the comparison above has just shown.
  EXPECT_EQ(rig.reporter.phases[1].protocol_version, 2.1);
  // Info.plist went through the writer with the device's facts.
  EXPECT_EQ(rig.state->files.count("UDID/Info.plist"), 1u);
  // Stops the test before the optional is dereferenced in the checks that follow.
  ASSERT_TRUE(rig.formats.last_info.has_value());
  EXPECT_EQ(rig.formats.last_info->target_identifier, "UDID");
  EXPECT_EQ(rig.formats.last_info->serial_number, "SERIAL");
  // The pattern is a version 4 UUID without dashes and in capitals: 12 + 1 + 3 + 1 + 15 = 32 hex
  // digits. Digit 13 is the version, 4, and digit 17 is the variant, one of 8, 9, A or B.
  // regex_match needs the whole string to fit, so a dash or a lower-case digit fails.
  EXPECT_TRUE(std::regex_match(rig.formats.last_info->guid,
                               std::regex("[0-9A-F]{12}4[0-9A-F]{3}[89AB][0-9A-F]{15}")))
      << rig.formats.last_info->guid;
  // One setup opens one detach watch.
  EXPECT_EQ(rig.device.watches, 1u);
}

// Having no bytes is not an error: the backup still completes. Both the file map and the call
// counter are checked, so an empty file written by mistake would show up too.
TEST(Session, WithoutInfoPlistBytesNothingIsWrittenForIt) {
  AttemptRig rig;
  rig.with_device([](TimelineChannel& c, AttemptRig&) { serve(c, {manifest_upload()}, 0); });
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->outcome, Outcome::Completed);
  EXPECT_EQ(rig.state->files.count("UDID/Info.plist"), 0u);
  EXPECT_EQ(rig.calls(StoreOp::WriteMetadataFile), 0u);
}

// Which failures get another setup, how often, and what the last failure is reported as. A row is
// one whole attempt, including its retries, so error and evidence describe the state after the
// last setup.
TEST(Session, RetryRules) {
  const auto busy = BackupError::of(Kind::BackupRunningElsewhere);
  const auto protocol = BackupError::protocol_error("lockdown reply");
  struct Row {
    const char* name;
    std::function<void(AttemptRig&)> arrange;
    std::size_t setups;
    // Counts the notices and not the retries. A notice goes out before the wait, so an attempt
    // that is given up after the wait has one notice but still one setup.
    std::size_t retry_notices;
    BackupError error;
    std::optional<DetachEvidence> evidence;
    // The device id handed to preflight, one entry per setup. The first is empty because nothing
    // is known yet; a later one carries the id if the failed setup had learned it.
    std::vector<std::optional<std::uint32_t>> known_ids;
  };
  // The arrange functions capture busy and protocol by reference, which works because the rows are
  // used up inside this test. In the first row the failure carries no id, so three setups give two
  // notices and three empty ids.
  const std::vector<Row> rows = {
      {"busy: three setups in all",
       [&](AttemptRig& r) { r.setup_fails(setup_failure(busy, std::nullopt)); },
       3,
       2,
       busy,
       DetachEvidence::NoId,
       {std::nullopt, std::nullopt, std::nullopt}},
      {"same id: once, told the id",
       [&](AttemptRig& r) {
         r.setup_fails(setup_failure(protocol));
         // The device is still listed under the id of the failed setup, 7, so a second setup is
         // worth trying and is told to expect 7. It fails as well, and the rule allows no third.
         r.device.presences = {DevicePresence::listed(7)};
       },
       2,
       1,
       BackupError::setup_failed(SetupStep::Lockdown),
       DetachEvidence::SameId,
       {std::nullopt, 7}},
      {"same id, gone after the wait",
       [&](AttemptRig& r) {
         r.setup_fails(setup_failure(protocol));
         // Two answers for two looks: the first, after the failure, permits a retry; the second,
         // after the wait, finds the device gone. The retry is dropped, which leaves 1 setup, 1
         // notice and a disconnect as the error.
         r.device.presences = {DevicePresence::listed(7), DevicePresence::not_listed()};
       },
       1,
       1,
       BackupError::device_disconnected(DisconnectCause::Detached),
       DetachEvidence::NotListed,
       {std::nullopt}},
      {"same id, usbmuxd silent after the wait",
       [&](AttemptRig& r) {
         r.setup_fails(setup_failure(protocol));
         // Silence after the wait also stops the retry, but it does not prove that the device
         // left. The error therefore stays the failed setup step, and just the evidence changes to
         // NoAnswer.
         r.device.presences = {DevicePresence::listed(7), DevicePresence::no_answer()};
       },
       1,
       1,
       BackupError::setup_failed(SetupStep::Lockdown),
       DetachEvidence::NoAnswer,
       {std::nullopt}},
      {"ErrorCode 3 before any upload: once",
       [&](AttemptRig& r) {
         // The device ends with an error before it has sent a file, so nothing is lost by starting
         // over. Setup itself succeeded here, hence no detach evidence.
         r.with_devices({[](TimelineChannel& c, AttemptRig&) { serve(c, {}, 3); }});
       },
       2,
       1,
       BackupError::device_error(3),
       std::nullopt,
       {std::nullopt, std::nullopt}},
      {"ErrorCode 17 after an upload started: never",
       [&](AttemptRig& r) {
         // One upload has started, which rules out the retry: 1 setup and 0 notices.
         r.with_devices({[](TimelineChannel& c, AttemptRig&) { serve(c, {status_upload()}, 17); }});
       },
       1,
       0,
       BackupError::device_error(17),
       std::nullopt,
       {std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh rig for each row, so that the call counters and notices start from zero.
    AttemptRig rig;
    row.arrange(rig);
    auto out = rig.go();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->outcome, Outcome::Failed);
    EXPECT_EQ(out->error, row.error) << (out->error ? out->error->display() : "");
    EXPECT_EQ(out->detach_evidence, row.evidence);
    // Failed and resumable go together in all these rows: running out of retries does not give up
    // the data.
    EXPECT_TRUE(out->resumable);
    EXPECT_EQ(rig.device.preflight_calls.size(), row.setups);
    EXPECT_EQ(rig.notices(NoticeKind::SnapshotRetry), row.retry_notices);
    std::vector<std::optional<std::uint32_t>> known;
    for (const auto& call : rig.device.preflight_calls) {
      // No setup, first or repeated, may agree to an encrypted backup in these attempts.
      EXPECT_FALSE(call.accept_encrypted);
      known.push_back(call.known_device_id);
    }
    EXPECT_EQ(known, row.known_ids);
    // Each setup enters connecting anew.
    std::size_t connecting = 0;
    // The comparison adds 1 for a Connecting phase and 0 for another kind, so this counts the
    // setups as the reporter saw them.
    for (auto kind : rig.reporter.phase_kinds()) connecting += kind == RunPhase::Connecting;
    EXPECT_EQ(connecting, row.setups);
  }
}

// Raises a hook when a notice of the chosen kind is reported.
class HookedReporter final : public RunReporter {
 public:
  // Keeps a reference to the inner reporter, which must outlive this one. Calls other than
  // describe are passed on, so the rig's recorder still sees the whole run.
  explicit HookedReporter(RunReporter& inner) : inner_(inner) {}
  base::FmtResult describe(base::Formatter& f) const override { return f.write("HookedReporter"); }
  void on_accepted(std::string_view p, std::string_view t, std::uint32_t a) override {
    inner_.on_accepted(p, t, a);
  }
  void on_phase(const Phase& phase, std::uint32_t a) override { inner_.on_phase(phase, a); }
  void on_mode(const ModeReport& r) override { inner_.on_mode(r); }
  void on_progress(const ProgressSnapshot& s) override { inner_.on_progress(s); }
  void on_notice(const Notice& n) override {
    // The notice is recorded before the hook runs, so whatever the hook starts finds it already
    // reported.
    inner_.on_notice(n);
    // Calling an empty std::function throws, hence the check for a hook.
    if (n.kind == kind && hook) hook();
  }
  bool wants_kept_files() const override { return inner_.wants_kept_files(); }
  void on_kept_file(const KeptFileReport& r) override { inner_.on_kept_file(r); }

  NoticeKind kind = NoticeKind::SnapshotRetry;
  std::function<void()> hook;

 private:
  RunReporter& inner_;
};

// A busy device would normally get a second setup after the delay. Here the retry notice starts a
// thread that cancels the run, so the attempt has to leave its wait early.
TEST(Session, ACancelEndsTheRetryWait) {
  AttemptRig rig;
  // Far longer than the test may take, so that an attempt which ignores the cancel is caught by
  // the time limit below.
  rig.env.tuning.setup_retry_delay = std::chrono::seconds(60);
  rig.env.tuning.wait_step = std::chrono::milliseconds(20);
  rig.setup_fails(setup_failure(BackupError::of(Kind::BackupRunningElsewhere), std::nullopt));
  HookedReporter reporter(rig.reporter);
  std::thread canceller;
  reporter.hook = [&] {
    // The cancel comes from another thread, as a user's would, and may land just before the wait
    // begins or during it. The hook has to fire once: assigning to a std::thread that is still
    // joinable ends the process.
    canceller = std::thread([&] { rig.run.cancel(wire::CancelReason::User); });
  };
  const auto started = std::chrono::steady_clock::now();
  // Calls the engine directly instead of rig.go(), because the hooked reporter has to take the
  // place of the rig's own.
  auto out = run_attempt_on(AttemptPorts{&rig.device, &rig.store, &rig.formats}, rig.request,
                            reporter, rig.run, rig.env);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT, since an early return with a joinable thread would end the
  // process.
  canceller.join();
  ASSERT_TRUE(out.has_value());
  // The wait would have lasted a minute: it was the cancel that ended it.
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  // The user's cancel replaces the busy error that led to the wait.
  EXPECT_EQ(out->outcome, Outcome::Cancelled);
  EXPECT_EQ(out->error, BackupError::cancelled());
  EXPECT_TRUE(out->resumable);
  // The second setup was announced but not started.
  EXPECT_EQ(rig.device.preflight_calls.size(), 1u);
}

// Once the manifest is in, the host can finish the snapshot by itself. The script has no final
// result, so after the upload the device falls idle and the hook cancels the run as detached.
TEST(Session, ADetachAfterTheManifestGivesLocalCompletion) {
  AttemptRig rig;
  rig.with_device([](TimelineChannel& c, AttemptRig& r) {
    serve(c, {manifest_upload("moving")}, std::nullopt);
    cancel_when_idle(c, r, wire::CancelReason::DeviceDetached);
  });
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  // Plain Completed and not CompletedWithDeviceError: the device left without reporting an error
  // of its own.
  EXPECT_EQ(out->outcome, Outcome::Completed) << (out->error ? out->error->display() : "");
  EXPECT_TRUE(out->finalized_locally);
  EXPECT_FALSE(out->resumable);
  EXPECT_EQ(out->detach_evidence, DetachEvidence::DetachEvent);
  // Finishing the snapshot takes the place of the device's own end, and the result is then
  // published as usual.
  EXPECT_EQ(rig.calls(StoreOp::FinalizeSnapshot), 1u);
  EXPECT_EQ(rig.calls(StoreOp::Publish), 1u);
}

// Here the test does not cancel the run itself. The cancel has to travel from the watch's event
// through the session to the run, and from there end the serving.
TEST(Session, ADetachSeenByTheRunsOwnWatchEndsServing) {
  using E = DetachWatch::Event;
  AttemptRig rig;
  struct OnceWatch final : DetachWatch {
    bool sent = false;
    // The first call reports that device 7 left; later calls block until the token is cancelled or
    // a minute has passed, so the watch does not spin.
    Event next_event(const CancelToken& token) override {
      // std::exchange returns the old value and sets the flag in one step: false on the first
      // call, true afterwards.
      if (!std::exchange(sent, true)) return Event{E::Kind::Detached, 7};
      detail::CancelWait(token).wait_for(std::chrono::seconds(60));
      return Event{E::Kind::Ended, 0};
    }
  };
  rig.device.make_watch = [] { return std::make_unique<OnceWatch>(); };
  rig.with_device([](TimelineChannel& c, AttemptRig& r) {
    // Keeps the device silent until the run is cancelled. If the hook returned at once, the script
    // could run out before the watch's event arrives.
    c.script.on_idle = [&r] { detail::CancelWait(r.run).wait_for(std::chrono::seconds(60)); };
  });
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(rig.run.reason(), wire::CancelReason::DeviceDetached);
  // No manifest arrived, so there is nothing to complete locally and the detach is a failure.
  EXPECT_EQ(out->outcome, Outcome::Failed);
  EXPECT_EQ(out->error, BackupError::device_disconnected(DisconnectCause::Detached));
  EXPECT_EQ(out->detach_evidence, DetachEvidence::DetachEvent);
  EXPECT_TRUE(out->resumable);
}

// A closed connection does not say why it closed. The session asks usbmuxd: not listed means the
// device left, the same id means just the link broke, and no answer points to the service.
TEST(Session, ALostLinkIsExplainedByTheProbe) {
  struct Row {
    DevicePresence answer;
    DisconnectCause cause;
    DetachEvidence evidence;
  };
  const Row rows[] = {
      {DevicePresence::not_listed(), DisconnectCause::Detached, DetachEvidence::NotListed},
      {DevicePresence::listed(7), DisconnectCause::LinkLost, DetachEvidence::SameId},
      {DevicePresence::no_answer(), DisconnectCause::ServiceLost, DetachEvidence::NoAnswer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.evidence == DetachEvidence::SameId ? "same" : "other");
    // Cleared per row, because the log check at the end of the loop expects exactly one entry.
    LogCapture::instance().clear();
    AttemptRig rig;
    rig.device.presences = {row.answer};
    rig.with_device([](TimelineChannel& c, AttemptRig&) {
      c.script.then_upload(status_upload());
      // The closed transport comes after an upload has begun, so this is a loss while serving and
      // not a failed setup.
      c.script.then_error(devicelink::DeviceLinkError::transport(wire::TransportError::closed()));
    });
    auto out = rig.go();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->error, BackupError::device_disconnected(row.cause));
    EXPECT_EQ(out->detach_evidence, row.evidence);
    EXPECT_TRUE(out->resumable);
    // A channel in an unknown state is closed first and never sent Disconnect.
    EXPECT_EQ(rig.timeline->entries(),
              (std::vector<std::string>{"backup request", "close", "shut_down"}));
    EXPECT_EQ(LogCapture::instance()
                  .find("lk_backup::attempt", "the connection to the device was lost")
                  .size(),
              1u);
  }
}

// An oversized frame is the device breaking the protocol, even after the
// manifest arrived: no probe, no local completion, and the channel, out of
// step, is closed without Disconnect. The run can be resumed.
TEST(Session, AnOversizedFrameFailsTheAttemptAsAProtocolError) {
  AttemptRig rig;
  // A listed device would give a probe evidence to report. That the evidence stays empty shows
  // that the probe was not run.
  rig.device.presences = {DevicePresence::listed(7)};
  rig.with_device([](TimelineChannel& c, AttemptRig&) {
    c.script.then_upload(manifest_upload());
    // One byte over: the limit is 16,777,216 bytes, which is 2 to the power of 24, and the frame
    // claims 16,777,217. Both numbers have to reach the error text.
    c.script.then_error(devicelink::DeviceLinkError::transport(
        wire::TransportError::frame_too_large(16'777'217, 16'777'216)));
  });
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->outcome, Outcome::Failed);
  EXPECT_EQ(out->error,
            BackupError::protocol_error("frame of 16777217 bytes exceeds the limit of 16777216"));
  EXPECT_TRUE(out->resumable);
  EXPECT_FALSE(out->finalized_locally);
  EXPECT_EQ(out->detach_evidence, std::nullopt);
  // The fake adds an entry for each presence lookup, so an empty list means usbmuxd was not asked.
  EXPECT_TRUE(rig.device.find_tokens_cancelled.empty());
  EXPECT_EQ(rig.calls(StoreOp::FinalizeSnapshot), 0u);
  EXPECT_EQ(rig.calls(StoreOp::Publish), 0u);
  EXPECT_EQ(rig.timeline->entries(),
            (std::vector<std::string>{"backup request", "close", "shut_down"}));
}

// The final result is not taken at its word. It is weighed against what actually arrived: whether
// the manifest is in, whether there is a base, and what state Status.plist gives.
TEST(Session, TheDevicesEndDecidesTheResult) {
  using devicelink::DlMessage;
  struct Row {
    const char* name;
    std::function<void(AttemptRig&)> arrange;
    Outcome outcome;
    std::optional<BackupError> error;
    bool finalized_locally;
    // The code the device sent, kept apart from the error: a backup completed by the host has no
    // error but may still have a device code.
    std::optional<std::int64_t> device_error;
    std::optional<std::string> snapshot_state;
  };
  const std::vector<Row> rows = {
      {"success without anything, no base",
       [](AttemptRig& r) {
         // Success with no uploads and no earlier backup to build on: there are no files at all,
         // and NoFiles says so.
         r.with_device([](TimelineChannel& c, AttemptRig&) { serve(c, {}, 0); });
       },
       Outcome::Failed,
       BackupError::of(Kind::NoFiles),
       false,
       {},
       {}},
      {"success without anything, with a base",
       [](AttemptRig& r) {
         // The same empty success, but with a base in the plan. Files exist from before, so
         // NoFiles would be wrong, and the missing snapshot is reported as a protocol error.
         RunPlan plan;
         plan.planned = PlannedMode::Incremental;
         plan.base = RunPlan::Base{"base", 1, 1, true};
         r.store.plan = plan;
         r.with_device([](TimelineChannel& c, AttemptRig&) { serve(c, {}, 0); });
       },
       Outcome::Failed,
       BackupError::protocol_error("the device reported success without a complete snapshot"),
       false,
       {},
       {}},
      {"success while Status.plist says moving, manifest in",
       [](AttemptRig& r) {
         // The device claims success while its status still says moving. As the manifest has
         // arrived, the host completes the snapshot instead of failing the attempt.
         r.formats.state = "moving";
         r.with_device([](TimelineChannel& c, AttemptRig&) { serve(c, {manifest_upload()}, 0); });
       },
       // Completed by the host: the device's own end counts as an error.
       Outcome::CompletedWithDeviceError,
       {},
       true,
       {},
       {}},
      {"ErrorCode 208 without the manifest",
       [](AttemptRig& r) {
         // Code 208 is turned into the device_locked error, and the raw number is still kept in
         // device_error. Without the manifest there is no local completion.
         r.formats.state = "moving";
         r.with_device([](TimelineChannel& c, AttemptRig&) { serve(c, {status_upload()}, 208); });
       },
       Outcome::Failed, BackupError::device_locked(), false, 208, "moving"},
      {"ErrorCode 1 after the manifest",
       [](AttemptRig& r) {
         // The same kind of ending with the manifest in: the host completes the snapshot, the
         // error stays empty and code 1 is kept beside the result.
         r.with_device([](TimelineChannel& c, AttemptRig&) { serve(c, {manifest_upload()}, 1); });
       },
       Outcome::CompletedWithDeviceError,
       {},
       true,
       1,
       {}},
      {"the device disconnects without the manifest",
       [](AttemptRig& r) {
         r.with_device([](TimelineChannel& c, AttemptRig&) {
           // A goodbye without a final result counts as a lost link, although no transport error
           // occurred.
           c.script.then(DlMessage{DlMessage::Disconnect{}});
         });
       },
       Outcome::Failed,
       BackupError::device_disconnected(DisconnectCause::LinkLost),
       false,
       {},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture::instance().clear();
    AttemptRig rig;
    row.arrange(rig);
    auto out = rig.go();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->outcome, row.outcome) << (out->error ? out->error->display() : "");
    EXPECT_EQ(out->error, row.error);
    EXPECT_EQ(out->finalized_locally, row.finalized_locally);
    // Reduces the optional device error to its code, so that "no device error" and "wrong code"
    // can be told apart in one comparison.
    EXPECT_EQ(
        out->device_error ? std::optional<std::int64_t>(out->device_error->code) : std::nullopt,
        row.device_error);
    // Rows completed by the host leave the state unchecked; their empty entry in the table is not
    // an expectation.
    if (!row.finalized_locally) {
      EXPECT_EQ(out->snapshot_state, row.snapshot_state);
    }
    // The expected warning is found by the row's name, and one row matches. Renaming that row
    // changes what is expected here.
    const bool warned = std::string_view(row.name).find("moving, manifest") != std::string::npos;
    EXPECT_EQ(LogCapture::instance()
                  .find("lk_backup::attempt",
                        "the device reported success without a finished Status.plist")
                  .size(),
              warned ? 1u : 0u);
  }
}

// When these steps fail, the services are already open and hold the device. Whichever step breaks,
// the channel is closed and the services are shut down.
TEST(Session, SetupFailuresAfterTheServicesOpenedStillReleaseThem) {
  const auto closed = devicelink::DeviceLinkError::transport(wire::TransportError::closed());
  struct Row {
    const char* name;
    std::function<void(TimelineChannel&)> arrange;
    std::vector<std::string> timeline;
    std::optional<SetupStep> step;
  };
  // The first two rows fail before the request goes out, so it is missing from their timelines. In
  // the third, the fake notes the request and then fails it.
  const std::vector<Row> rows = {
      {"version exchange",
       [&](TimelineChannel& c) { c.versions_error = closed; },
       {"close", "shut_down"},
       SetupStep::DeviceLink},
      {"Hello",
       [&](TimelineChannel& c) { c.hello_error = closed; },
       {"close", "shut_down"},
       SetupStep::DeviceLink},
      {"Backup request",
       [&](TimelineChannel& c) { c.request_error = closed; },
       {"backup request", "close", "shut_down"},
       SetupStep::DeviceLink},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AttemptRig rig;
    // The probe finds no device, so the closed transport is reported as a detach in all three
    // rows.
    rig.device.presences = {DevicePresence::not_listed()};
    rig.with_device([&row](TimelineChannel& c, AttemptRig&) { row.arrange(c); });
    auto out = rig.go();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->outcome, Outcome::Failed);
    EXPECT_EQ(out->error, BackupError::device_disconnected(DisconnectCause::Detached));
    EXPECT_EQ(out->detach_evidence, DetachEvidence::NotListed);
    // The step is still reported, although the error now speaks of the detach and no longer names
    // it.
    EXPECT_EQ(out->setup_step, row.step);
    EXPECT_EQ(rig.timeline->entries(), row.timeline);
  }
}

// Both helper threads are refused, the watch and the notification reader. Neither is needed to
// serve files, so the backup completes and each refusal leaves one log entry.
TEST(Session, ANotificationThreadThatCannotStartLeavesTheSessionGoing) {
  LogCapture::instance().clear();
  AttemptRig rig;
  struct QuietWatch final : DetachWatch {
    Event next_event(const CancelToken&) override { return Event{Event::Kind::Ended, 0}; }
  };
  rig.device.make_watch = [] { return std::make_unique<QuietWatch>(); };
  // Refuses by thread name and hands other names to the real starter, so the remaining threads of
  // the attempt still run.
  rig.env.seams.start_thread =
      [](std::string name, std::function<void()> body) -> Result<std::thread, std::error_code> {
    if (name == "lk-backup-notifications" || name == "lk-backup-watch")
      return make_unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return default_thread_starter()(std::move(name), std::move(body));
  };
  rig.with_device([](TimelineChannel& c, AttemptRig&) { serve(c, {manifest_upload()}, 0); });
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->outcome, Outcome::Completed);
  // The services are still released, by the teardown itself.
  EXPECT_EQ(rig.timeline->entries(),
            (std::vector<std::string>{"backup request", "shut_down", "disconnect"}));
  EXPECT_EQ(
      LogCapture::instance().find("lk_backup::session", "cannot start the usbmuxd watch").size(),
      1u);
  EXPECT_EQ(LogCapture::instance()
                .find("lk_backup::session", "cannot start the notification thread")
                .size(),
            1u);
}

TEST(Session, ACriticalSpaceCancelCarriesTheFreeSpaceMeasuredAtTheEnd) {
  AttemptRig rig;
  auto fs = std::make_shared<testkit::FaultFs>();
  // The first number, 4096, is the free space that has to come back in the error.
  fs->set_free_space(store::FreeSpace{4096, std::uint64_t{1} << 30});
  rig.store.store_fs = fs;
  rig.request.critical_free_bytes = 0;  // the writer's own guard stays quiet
  rig.with_device([](TimelineChannel& c, AttemptRig& r) {
    serve(c, {status_upload()}, std::nullopt);
    cancel_when_idle(c, r, wire::CancelReason::CriticalSpace);
  });
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->outcome, Outcome::Failed);
  // The cancel reason carries no number. The 4096 has to be read from the file system when the
  // result is put together.
  EXPECT_EQ(out->error, BackupError::critical_space(4096));
  EXPECT_TRUE(out->resumable);
}

TEST(Session, AnInfoPlistThatCannotBeRenderedEndsTheSetupWithoutAProbe) {
  AttemptRig rig;
  // The error state of the setting: the text is expected to come back unchanged inside the
  // internal error.
  rig.formats.info_bytes = make_unexpected(std::string("no product type"));
  rig.with_device([](TimelineChannel&, AttemptRig&) {});
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->outcome, Outcome::Failed);
  EXPECT_EQ(out->error, BackupError::internal("no product type"));
  EXPECT_EQ(out->setup_step, std::nullopt);
  EXPECT_EQ(out->detach_evidence, std::nullopt);
  // The fault lies with the host, so asking where the device is would explain nothing. That is
  // also why there is no evidence, no setup step and no second setup.
  EXPECT_TRUE(rig.device.find_tokens_cancelled.empty());
  EXPECT_EQ(rig.device.preflight_calls.size(), 1u);
  // The channel is still usable: the device is told goodbye after the release.
  EXPECT_EQ(rig.timeline->entries(), (std::vector<std::string>{"shut_down", "disconnect"}));
}

}  // namespace
}  // namespace lk::backup
