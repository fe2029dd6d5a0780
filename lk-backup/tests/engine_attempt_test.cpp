// One attempt from planning to its outcome: what is returned before the run is
// accepted, seeding and the mode reports, resumed runs whose device part is
// over, publishing and the journaled end; and how each cancel reason ends an
// attempt in each of its phases.
#include <gtest/gtest.h>

#include "attempt_rig.hpp"
#include "lk/backup/engine/attempt.hpp"
#include "lk/testkit/device_log.hpp"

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
using wire::CancelReason;
using Kind = BackupError::Kind;

// Each row stops the attempt one step further along: cancelled before it starts, planning refused,
// no device, and last a run folder that won't open. The error comes back in place of an
// AttemptOutcome, so a caller gets no resume token or counters from it, and the reporter must not
// have heard of an accepted run.
TEST(Attempt, FailuresBeforeAcceptanceAreReturnedAsErrors) {
  struct Row {
    const char* name;
    std::function<void(AttemptRig&)> arrange;
    BackupError error;
    // How often the store was asked to open the run folder. Only the last row reaches that call,
    // and there the open itself is what fails, so it expects 1 where the others expect 0.
    std::uint32_t opens;
  };
  const std::vector<Row> rows = {
      {"cancelled as detached before planning",
       [](AttemptRig& r) { r.run.cancel(CancelReason::DeviceDetached); },
       BackupError::device_disconnected(DisconnectCause::Detached), 0},
      {"cancelled by the user before planning",
       [](AttemptRig& r) { r.run.cancel(CancelReason::User); }, BackupError::cancelled(), 0},
      {"planning fails",
       [](AttemptRig& r) { r.store.plan = make_unexpected(BackupError::base_unusable("B3")); },
       BackupError::base_unusable("B3"), 0},
      {"the device is not there",
       [](AttemptRig& r) {
         r.device.connect_result = make_unexpected(BackupError::device_not_found());
       },
       BackupError::device_not_found(), 0},
      {"the run folder cannot be opened",
       [](AttemptRig& r) { r.store.open_error = BackupError::destination_busy("/dest"); },
       BackupError::destination_busy("/dest"), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, because the fakes count their calls and a cancelled token would
    // carry over into the next row.
    AttemptRig rig;
    row.arrange(rig);
    auto out = rig.go();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), row.error) << out.error().display();
    EXPECT_TRUE(rig.reporter.accepted.empty());
    EXPECT_EQ(rig.store.opens, row.opens);
    EXPECT_TRUE(rig.device.preflight_calls.empty());
  }
}

// The run needs only its local completion, so it must finalize and publish once without a single
// connect or setup. The device's recorded failure still decides the outcome: the snapshot is
// completed, but as CompletedWithDeviceError.
TEST(Attempt, AResumedRunWhoseDevicePartIsOverIsCompletedWithoutTheDevice) {
  for (auto reached : {PhaseReached::P2, PhaseReached::P3}) {
    SCOPED_TRACE(variant_name(reached));
    AttemptRig rig;
    rig.device_part_over(RunPlan::RecordedFinalResult{5, "failed (MBErrorDomain/105)"});
    // This has to follow device_part_over, which replaces the whole plan and sets P2; set earlier,
    // the P3 pass would run as P2 again.
    rig.store.plan.value().resume->phase_reached = reached;
    // A seeded file that a run with a device session would report as kept. It is here so that the
    // empty kept_files below shows that the report is left out when the device part is over.
    rig.run_store().seeded_files[EarlyReadFile::SmsDb] = SeededFile{{}, "/dest/sms", 3};
    auto out = rig.go();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(rig.device.connects, 0u);
    EXPECT_TRUE(rig.device.preflight_calls.empty());
    EXPECT_TRUE(rig.reporter.kept_files.empty());
    ASSERT_EQ(rig.reporter.accepted.size(), 1u);
    EXPECT_EQ(rig.reporter.accepted[0].planned, "resume");
    EXPECT_EQ(out->outcome, Outcome::CompletedWithDeviceError);
    EXPECT_TRUE(out->finalized_locally);
    ASSERT_TRUE(out->device_error.has_value());
    EXPECT_EQ(out->device_error->code, 5);
    // The recorded result holds the code 5 and a text; 105 stands only in that text, so it must
    // have been parsed out of "MBErrorDomain/105".
    EXPECT_EQ(out->device_error->domain_codes, (std::vector<std::int64_t>{105}));
    EXPECT_EQ(rig.calls(StoreOp::FinalizeSnapshot), 1u);
    EXPECT_EQ(rig.calls(StoreOp::Publish), 1u);
    ASSERT_TRUE(out->mode.resume_of.has_value());
    EXPECT_EQ(out->mode.resume_of->phase_reached, reached);
  }
}

// The first mode report is a forecast from the plan, and the second gives what seeding really did.
// Without seeding the forecast stands alone. The plan's 1000 bytes and Link thus become 900 bytes
// and Mixed, while the base's id and its file count of 10 stay as planned.
TEST(Attempt, SeedingReportsTheModeAgainWithWhatItReused) {
  for (bool seeding : {true, false}) {
    SCOPED_TRACE(seeding);
    AttemptRig rig;
    rig.device_part_over();
    auto& plan = rig.store.plan.value();
    plan.base = RunPlan::Base{"2024", 10, 1000, true};
    rig.request.link_policy = LinkPolicy::LinkOrCopy;
    rig.run_store().seeding_needed = seeding;
    rig.run_store().seed_outcome = SeedOutcome{8, 2, 900, 50, ReuseMethod::Mixed};
    auto out = rig.go();
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(rig.reporter.modes.size(), seeding ? 2u : 1u);
    ASSERT_TRUE(rig.reporter.modes[0].base.has_value());
    EXPECT_EQ(*rig.reporter.modes[0].base, (ModeBase{"2024", 10, 1000, ReuseMethod::Link}));
    const auto phases = rig.reporter.phase_kinds();
    // The phase list may be empty when nothing is seeded, so it is tested before front(), which
    // must not be called on an empty vector.
    EXPECT_EQ(!phases.empty() && phases.front() == RunPhase::Seeding, seeding);
    if (seeding) {
      EXPECT_EQ(*rig.reporter.modes[1].base, (ModeBase{"2024", 10, 900, ReuseMethod::Mixed}));
      // Linked and copied files both count as reused: 8 + 2 = 10.
      EXPECT_EQ(out->counters.files_reused, 10u);
      EXPECT_EQ(out->counters.bytes_reused, 900u);
      // The snapshot's bytes are the 900 reused plus the outcome's further 50, which do not count
      // as reused.
      EXPECT_EQ(out->counters.bytes_snapshot, 950u);
      // The outcome must carry the corrected mode, not the forecast made before seeding.
      EXPECT_EQ(out->mode, rig.reporter.modes[1]);
    }
  }
}

// Link is forecast only when the policy allows it and the base can be linked. Either one missing
// gives Copy: the policy in the first row, the base in the second.
TEST(Attempt, ABaseThatCannotBeLinkedIsReportedAsCopied) {
  struct Row {
    LinkPolicy policy;
    bool linkable;
    ReuseMethod method;
  };
  for (const Row& row : {Row{LinkPolicy::Copy, true, ReuseMethod::Copy},
                         Row{LinkPolicy::LinkOrCopy, false, ReuseMethod::Copy},
                         Row{LinkPolicy::LinkOrCopy, true, ReuseMethod::Link}}) {
    AttemptRig rig;
    rig.device_part_over();
    rig.store.plan.value().base = RunPlan::Base{"b", 1, 1, row.linkable};
    rig.request.link_policy = row.policy;
    ASSERT_TRUE(rig.go().has_value());
    EXPECT_EQ(rig.reporter.modes.at(0).base->method, row.method);
  }
}

// What a resumed run already holds is added to the counters unless a flag says it is there
// already. With neither flag set, files are 3 kept + 4 reused = 7, and snapshot bytes are 30 + 5 +
// 40 = 75. With kept_counted at P1 only the reused part is added, 4 files and 40 bytes.
TEST(Attempt, ResumeCountersFollowTheirFlags) {
  struct Row {
    // When set, neither the kept nor the reused files are added, so both counters stay at 0.
    bool settled;
    // Leaves out the kept files only while the device part is still to come. At P2 the flag
    // changes nothing, as the third row shows by matching the second.
    bool kept_counted;
    PhaseReached reached;
    std::uint64_t files_reused;
    std::uint64_t bytes_snapshot;
  };
  // Kept: 3 files, 30 bytes, 5 snapshot-only bytes; reused: 4 files, 40 bytes.
  const Row rows[] = {
      {true, false, PhaseReached::P2, 0, 0},
      {false, false, PhaseReached::P2, 7, 75},
      {false, true, PhaseReached::P2, 7, 75},  // the device part is over
      {false, true, PhaseReached::P1, 4, 40},
  };
  for (const auto& row : rows) {
    AttemptRig rig;
    rig.device_part_over();
    auto& resume = *rig.store.plan.value().resume;
    // Positional, in the order of the note above the rows: phase, kept files, kept bytes,
    // snapshot-only bytes, reused files, reused bytes, then the two flags. Swapping two numbers
    // would still compile.
    resume = RunPlan::Resume{row.reached, 3, 30, 5, 4, 40, row.settled, row.kept_counted};
    // Only a run resumed at P1 goes back to the device, so only that row needs a scripted session;
    // it ends at once with code 0 and uploads nothing, which keeps the counters to what the resume
    // brought.
    if (row.reached == PhaseReached::P1)
      rig.with_device([](TimelineChannel& c, AttemptRig&) { c.script.then(final_result(0)); });
    auto out = rig.go();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->counters.files_reused, row.files_reused);
    EXPECT_EQ(out->counters.bytes_snapshot, row.bytes_snapshot);
  }
}

// By the time publishing fails the run is verified, so the failure is returned inside an accepted
// outcome and can be resumed. The store's InUse must surface as DestinationBusy, and the journaled
// end must carry the same code as the outcome.
TEST(Attempt, AFailedPublishLeavesAResumableFailureWithItsToken) {
  // The capture is shared by the tests of this process; entries left by an earlier one would upset
  // the count of exactly one below.
  LogCapture::instance().clear();
  AttemptRig rig;
  rig.device_part_over();
  rig.run_store().fail(StoreOp::Publish, store::StoreError(store::StoreError::InUse{"/dest/run"}));
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->outcome, Outcome::Failed);
  EXPECT_TRUE(out->resumable);
  EXPECT_EQ(out->resume_token, "token");
  ASSERT_TRUE(out->error.has_value());
  EXPECT_EQ(out->error->kind(), Kind::DestinationBusy);
  EXPECT_EQ(rig.state->end_code, std::string(out->error->code()));
  EXPECT_TRUE(rig.state->end_resumable);
  EXPECT_EQ(LogCapture::instance()
                .find("lk_backup::attempt", "the verified run could not be published")
                .size(),
            1u);
}

// Unlike a failed publish, a snapshot that fails its check cannot be resumed: there is no token,
// and publishing must not even be tried. One missing file is enough.
TEST(Attempt, AFailedVerificationIsFinalAndJournalsItsProblems) {
  AttemptRig rig;
  rig.device_part_over();
  rig.run_store().verification.missing = 1;
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->outcome, Outcome::Failed);
  EXPECT_EQ(out->error, BackupError::of(Kind::VerificationFailed));
  EXPECT_FALSE(out->resumable);
  EXPECT_EQ(out->resume_token, std::nullopt);
  EXPECT_EQ(rig.state->end_code, std::string(BackupError::of(Kind::VerificationFailed).code()));
  EXPECT_TRUE(rig.state->end_problems);
  EXPECT_EQ(rig.calls(StoreOp::Publish), 0u);
}

TEST(Attempt, SeededEarlyReadFilesAreReportedBeforeTheSession) {
  LogCapture::instance().clear();
  AttemptRig rig;
  rig.run_store().seeded_files[EarlyReadFile::AddressBook] = SeededFile{{1}, "/dest/ab", 7};
  rig.run_store().fail(StoreOp::DescribeSeededFile,
                       store::StoreError(store::StoreError::InUse{"/dest/x"}), 1);
  rig.with_device([](TimelineChannel& c, AttemptRig&) { c.script.then(final_result(0)); });
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  // The failed description is logged and passed over: the five calls are all made, and the address
  // book is still reported.
  EXPECT_EQ(rig.calls(StoreOp::DescribeSeededFile), 5u);
  ASSERT_EQ(rig.reporter.kept_files.size(), 1u);
  EXPECT_EQ(rig.reporter.kept_files[0].kind, EarlyReadFile::AddressBook);
  EXPECT_EQ(rig.reporter.kept_files[0].source, KeptFileSource::Seeded);
  EXPECT_EQ(LogCapture::instance()
                .find("lk_backup::attempt", "a seeded early-read file could not be described")
                .size(),
            1u);
}

// The outcome keeps two sets of counters: this attempt's own, and the run's total with what
// earlier attempts received. One uploaded file on top of the initial 5 gives 1 and 6.
TEST(Attempt, TheEndIsLoggedAndTheOutcomeCarriesTheRunsTotals) {
  LogCapture::instance().clear();
  AttemptRig rig;
  rig.run_store().initial.files_received = 5;
  rig.with_device([](TimelineChannel& c, AttemptRig&) {
    c.script.then_upload(status_upload());
    c.script.then(final_result(0));
  });
  auto out = rig.go();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->counters.files_received, 1u);
  EXPECT_EQ(out->total.files_received, 6u);
  EXPECT_EQ(out->profile, "lumenrik-messages-v1");
  EXPECT_EQ(out->data_root, "/dest/snapshot");
  ASSERT_TRUE(out->screening.has_value());
  auto summary = LogCapture::instance().find("lk_backup::attempt", "screening summary");
  ASSERT_EQ(summary.size(), 1u);
  // The one upload is Status.plist with the text "full", hence one metadata file of 4 bytes.
  EXPECT_EQ(summary[0].fields.at("rules"), "K1Metadata: 1 files, 4 bytes");
  auto ended = LogCapture::instance().find("lk_backup::attempt", "backup attempt ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].fields.at("outcome"), "Completed");
  EXPECT_EQ(ended[0].fields.count("error"), 0u);
  EXPECT_FALSE(out->durations.empty());
}

// ---- every cancel reason in every phase ------------------------------------

enum class At : std::uint8_t {
  Planning,
  Connecting,
  Seeding,
  Setup,
  Serving,
  // Differs from Serving in that Manifest.db and Manifest.plist have arrived along with
  // Status.plist, which is enough for the run to be completed on the host if the device then goes
  // away.
  ServingWithManifest,
  CompletingLocally,
  Verifying,
};

const char* at_name(At at) {
  switch (at) {
    case At::Planning:
      return "planning";
    case At::Connecting:
      return "connecting";
    case At::Seeding:
      return "seeding";
    case At::Setup:
      return "setup";
    case At::Serving:
      return "serving";
    case At::ServingWithManifest:
      return "serving with the manifest in";
    case At::CompletingLocally:
      return "completing locally";
    case At::Verifying:
      return "verifying";
  }
  // Reached only by a value that no case names; a phase added to At needs its own case above, or
  // its trace reads "?".
  return "?";
}

// Cancels the run with `reason` while the attempt is `at`.
void cancel_at(AttemptRig& rig, At at, CancelReason reason) {
  // Holds the rig by reference, which is sound because the hooks that keep this callback belong to
  // that same rig. The lambdas below copy the callback itself, as this function returns before the
  // attempt runs.
  auto cancel = [&rig, reason] { rig.run.cancel(reason); };
  rig.run_store().honour_cancel = true;
  // The upload is queued first and the cancel comes when the channel falls idle, so the files are
  // served before it. No final result is scripted: the cancel is what ends the session.
  auto device_serving = [&rig, cancel](std::vector<std::uint8_t> upload) {
    rig.with_device([cancel, upload](TimelineChannel& c, AttemptRig&) {
      c.script.then_upload(upload);
      c.script.on_idle = cancel;
    });
  };
  auto on_store = [&rig, cancel](StoreOp op) {
    rig.run_store().on_call = [op, cancel](StoreOp called) {
      if (called == op) cancel();
    };
  };
  switch (at) {
    case At::Planning:
      rig.store.on_select = cancel;
      break;
    case At::Connecting:
      rig.device.on_connect = cancel;
      break;
    case At::Seeding:
      // Without this the attempt would skip seeding, and the hook on SeedFromBase would never
      // fire.
      rig.run_store().seeding_needed = true;
      on_store(StoreOp::SeedFromBase);
      break;
    case At::Setup:
      // The setup reports a plain cancel whatever the reason was. The matrix still expects the
      // reason's own error, for instance a disconnect after a detach, so the attempt must take it
      // from the token and not from this failure.
      rig.device.preflights.push_back([cancel]() -> Result<SessionParts, SetupFailure> {
        cancel();
        return make_unexpected(setup_failure(BackupError::cancelled()));
      });
      break;
    case At::Serving:
      device_serving(status_upload());
      break;
    case At::ServingWithManifest:
      device_serving(manifest_upload());
      break;
    case At::CompletingLocally:
      rig.device_part_over();
      on_store(StoreOp::FinalizeSnapshot);
      break;
    case At::Verifying:
      rig.device_part_over();
      on_store(StoreOp::Verify);
      break;
  }
}

// Runs 8 phases by 5 reasons, each pair ending in one of three ways: an error before acceptance, a
// completed run, or an accepted run that ends unpublished but resumable. A new phase or reason has
// to be added to the arrays here as well as to its enum.
TEST(CancellationMatrix, EveryReasonInEveryPhase) {
  const CancelReason reasons[] = {CancelReason::User, CancelReason::Shutdown, CancelReason::Parent,
                                  CancelReason::DeviceDetached, CancelReason::CriticalSpace};
  const At phases[] = {At::Planning, At::Connecting,          At::Seeding,           At::Setup,
                       At::Serving,  At::ServingWithManifest, At::CompletingLocally, At::Verifying};
  for (At at : phases) {
    for (CancelReason reason : reasons) {
      SCOPED_TRACE(std::string(at_name(at)) + ", " + std::string(wire::variant_name(reason)));
      AttemptRig rig;
      cancel_at(rig, at, reason);
      auto out = rig.go();

      const bool detached = reason == CancelReason::DeviceDetached;
      // What the cancel of this reason reads as.
      const BackupError reason_error =
          detached ? BackupError::device_disconnected(DisconnectCause::Detached)
          : reason == CancelReason::CriticalSpace ? BackupError::critical_space(0)
                                                  : BackupError::cancelled();
      if (at == At::Planning || at == At::Connecting) {
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), reason_error);
        EXPECT_TRUE(rig.reporter.accepted.empty());
        EXPECT_EQ(rig.store.opens, 0u);
        // The rest of the loop reads the outcome, and these two phases have none.
        continue;
      }
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(rig.reporter.accepted.size(), 1u);

      // A detach never cuts short what runs on the host after the device part.
      const bool completes = detached && (at == At::ServingWithManifest ||
                                          at == At::CompletingLocally || at == At::Verifying);
      if (completes) {
        EXPECT_EQ(out->outcome, Outcome::Completed) << (out->error ? out->error->display() : "");
        EXPECT_TRUE(out->finalized_locally);
        EXPECT_FALSE(out->resumable);
        EXPECT_EQ(out->error, std::nullopt);
        EXPECT_EQ(rig.calls(StoreOp::Verify), 1u);
        EXPECT_EQ(rig.calls(StoreOp::Publish), 1u);
      } else {
        // User, Shutdown and Parent read as a cancel and give Cancelled. A detach in an early
        // phase and CriticalSpace have errors of their own and give Failed, yet they stay just as
        // resumable.
        const Outcome expected = reason_error.is_cancelled() ? Outcome::Cancelled : Outcome::Failed;
        EXPECT_EQ(out->outcome, expected);
        EXPECT_EQ(out->error, reason_error) << (out->error ? out->error->display() : "");
        EXPECT_TRUE(out->resumable);
        EXPECT_EQ(out->resume_token, "token");
        EXPECT_EQ(rig.state->end_code, std::string(reason_error.code()));
        EXPECT_TRUE(rig.state->end_resumable);
        EXPECT_EQ(rig.calls(StoreOp::Publish), 0u);
      }
      // The phases in which a device session is being set up or is running. Only there can a
      // detach be recorded as evidence; in the others the field stays empty even when the cancel
      // reason is a detach.
      const bool device_saw_it =
          at == At::Setup || at == At::Serving || at == At::ServingWithManifest;
      if (device_saw_it && detached) {
        EXPECT_EQ(out->detach_evidence, DetachEvidence::DetachEvent);
      }
      if (!device_saw_it) {
        EXPECT_EQ(out->detach_evidence, std::nullopt);
      }
    }
  }
}

}  // namespace
}  // namespace lk::backup
