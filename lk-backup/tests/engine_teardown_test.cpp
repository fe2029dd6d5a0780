// The presence probe, the report of a failed setup step, the run's detach watch
// and the teardown that lets the device go.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes.hpp"
#include "lk/backup/engine/context.hpp"
#include "lk/backup/engine/teardown.hpp"
#include "lk/base/thread.hpp"
#include "lk/testkit/device_log.hpp"
#include "session_test_doubles.hpp"

namespace lk::backup {
namespace {

using session_testing::Timeline;
using session_testing::TimelineChannel;
using session_testing::TimelineServices;
using testing::FakeDevicePort;
using testkit::LogCapture;
using wire::CancelReason;

// Calls the parts that end a session one at a time, without a whole attempt around them. The probe
// turns usbmuxd's answer into a verdict, and the setup report uses such a verdict to choose the
// error. The watch loop turns a detach event into a cancel of the run, and the teardown stops the
// notification thread, releases the services and lets go of the channel. The channel and services
// fakes write to one shared Timeline, which is how the order across threads is checked. Waits that
// something else should end are given a minute, so a missed signal shows up as a very slow test.
constexpr auto kLong = std::chrono::seconds(60);
constexpr std::string_view kSession = "lk_backup::session";

// Counts the entries under the session's own log target. The log is shared by the process, so
// callers clear it before the step they measure.
std::size_t logged(std::string_view message) {
  return LogCapture::instance().find(kSession, message).size();
}

// The verdict depends on the known id as well as on the answer. Listed under 8 means gone if the
// device was 7, because a device that is plugged in again gets a new id; with no id to compare, it
// counts as present.
TEST(Probe, TheVerdictFollowsUsbmuxdsAnswer) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> known;
    DevicePresence answer;
    std::optional<CancelReason> cancelled_before;
    Presence expected;
  };
  const Row rows[] = {
      {"listed under the known id",
       7,
       DevicePresence::listed(7),
       {},
       {PresenceVerdict::Present, DetachEvidence::SameId}},
      {"listed under another id",
       7,
       DevicePresence::listed(8),
       {},
       {PresenceVerdict::Gone, DetachEvidence::ChangedId}},
      {"listed, no id known",
       {},
       DevicePresence::listed(8),
       {},
       {PresenceVerdict::Present, DetachEvidence::NoId}},
      {"not listed",
       7,
       DevicePresence::not_listed(),
       {},
       {PresenceVerdict::Gone, DetachEvidence::NotListed}},
      {"no answer",
       7,
       DevicePresence::no_answer(),
       {},
       {PresenceVerdict::Unknown, DetachEvidence::NoAnswer}},
      // The cancel that led to the probe does not cut the look short.
      {"run cancelled by the user",
       7,
       DevicePresence::listed(7),
       CancelReason::User,
       {PresenceVerdict::Present, DetachEvidence::SameId}},
      {"run cancelled as detached",
       7,
       DevicePresence::listed(7),
       CancelReason::DeviceDetached,
       {PresenceVerdict::Gone, DetachEvidence::DetachEvent}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDevicePort device;
    device.presences = {row.answer};
    wire::CancelToken run;
    // Cancelled before the probe starts, so the probe meets a token that is already set and must
    // not sit out its deadline.
    if (row.cancelled_before) run.cancel(*row.cancelled_before);
    // A long deadline: a cancelled run must not be kept waiting.
    const auto deadline = row.cancelled_before ? kLong : std::chrono::nanoseconds::zero();
    EXPECT_EQ(probe_device_presence(device, "UDID", row.known, run, deadline), row.expected);
    // A run without a cancel also counts as asked, since an empty optional differs from every
    // reason. Just a detach already known makes the lookup needless.
    const bool asked = row.cancelled_before != CancelReason::DeviceDetached;
    // One entry per lookup, saying whether the lookup's token was cancelled. The single false
    // shows that a cancelled run does not hand its own cancelled token to usbmuxd.
    EXPECT_EQ(device.find_tokens_cancelled, asked ? std::vector<bool>{false} : std::vector<bool>{});
  }
}

// Both reasons end the wait, but they differ in what follows. A detach already answers the
// question, while after a user's cancel usbmuxd is still asked, and it finds the device under id
// 7.
TEST(Probe, ACancelDuringTheWaitEndsItAtOnce) {
  struct Row {
    CancelReason reason;
    Presence expected;
    bool asks_usbmuxd;
  };
  const Row rows[] = {
      {CancelReason::DeviceDetached, {PresenceVerdict::Gone, DetachEvidence::DetachEvent}, false},
      {CancelReason::User, {PresenceVerdict::Present, DetachEvidence::SameId}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(wire::variant_name(row.reason));
    FakeDevicePort device;
    device.presences = {DevicePresence::listed(7)};
    wire::CancelToken run;
    // The cancel may land before the wait or in the middle of it. The result has to be the same
    // either way, so the test needs no timing.
    std::thread canceller([&] { run.cancel(row.reason); });
    // Without the cancel this waits a minute: ending is the cancel's doing.
    const Presence got = probe_device_presence(device, "UDID", 7, run, kLong);
    // The thread uses run and row by reference, so it has to end before this pass of the loop
    // does.
    canceller.join();
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(device.find_tokens_cancelled.size(), row.asks_usbmuxd ? 1u : 0u);
  }
}

// The error a failed setup shows to the user depends on where the device is. The rows go from
// cases settled without asking usbmuxd to those where its answer picks the error.
TEST(SetupReport, FailuresAreExplainedByTheDevicesPresence) {
  const auto detached = BackupError::device_disconnected(DisconnectCause::Detached);
  struct Row {
    const char* name;
    SetupFailure failure;
    std::optional<DevicePresence> answer;  // none: usbmuxd is not asked
    std::optional<CancelReason> cancelled_before;
    BackupError error;
    // Empty means that presence was not judged at all, which is different from the verdict
    // Unknown, where usbmuxd was asked and did not answer.
    std::optional<PresenceVerdict> verdict;
    std::optional<DetachEvidence> evidence;
    // Whether the failure is written to the log. Cancelled runs and a locked device are expected
    // outcomes and leave no entry.
    bool logged;
  };
  using K = SetupFailure::Kind;
  const auto step = SetupStep::Lockdown;
  const auto protocol = BackupError::protocol_error("bad reply");
  // A failure is given as error, known id, kind and step. NotListed and OtherDeviceId already
  // contain usbmuxd's answer, so no second lookup is made. With id 7 known, such a failure becomes
  // a detach; with none known, the device was not seen before and device_not_found stays. When
  // usbmuxd is silent, a protocol error is kept as it was, but a lost link becomes a lost service.
  const Row rows[] = {
      {"cancelled run",
       {protocol, 7, K::Other, step},
       {},
       CancelReason::User,
       BackupError::cancelled(),
       {},
       {},
       false},
      {"detached run",
       {protocol, 7, K::Other, step},
       {},
       CancelReason::DeviceDetached,
       BackupError::cancelled(),
       {},
       DetachEvidence::DetachEvent,
       false},
      {"not listed, id known",
       {BackupError::device_not_found(), 7, K::NotListed, step},
       {},
       {},
       detached,
       PresenceVerdict::Gone,
       DetachEvidence::NotListed,
       true},
      {"other id, none known",
       {BackupError::device_not_found(), {}, K::OtherDeviceId, step},
       {},
       {},
       BackupError::device_not_found(),
       PresenceVerdict::Gone,
       DetachEvidence::ChangedId,
       true},
      {"locked, no id",
       {BackupError::device_locked(), {}, K::Other, step},
       {},
       {},
       BackupError::device_locked(),
       {},
       DetachEvidence::NoId,
       false},
      {"locked, id known",
       {BackupError::device_locked(), 7, K::Other, step},
       {},
       {},
       BackupError::device_locked(),
       {},
       {},
       false},
      {"protocol, same id",
       {protocol, 7, K::Other, step},
       DevicePresence::listed(7),
       {},
       BackupError::setup_failed(step),
       PresenceVerdict::Present,
       DetachEvidence::SameId,
       true},
      {"protocol, no answer",
       {protocol, 7, K::Other, step},
       DevicePresence::no_answer(),
       {},
       protocol,
       PresenceVerdict::Unknown,
       DetachEvidence::NoAnswer,
       true},
      {"disconnected, no answer",
       {BackupError::device_disconnected(DisconnectCause::LinkLost), 7, K::Other, step},
       DevicePresence::no_answer(),
       {},
       BackupError::device_disconnected(DisconnectCause::ServiceLost),
       PresenceVerdict::Unknown,
       DetachEvidence::NoAnswer,
       true},
      {"not found with an id, not listed",
       {BackupError::device_not_found(), 7, K::Other, step},
       DevicePresence::not_listed(),
       {},
       detached,
       PresenceVerdict::Gone,
       DetachEvidence::NotListed,
       true},
      {"timeout, other id",
       {BackupError::device_timeout(), 7, K::Other, step},
       DevicePresence::listed(9),
       {},
       detached,
       PresenceVerdict::Gone,
       DetachEvidence::ChangedId,
       true},
      {"protocol, no id known",
       {protocol, {}, K::Other, step},
       DevicePresence::listed(9),
       {},
       BackupError::setup_failed(step),
       PresenceVerdict::Present,
       DetachEvidence::NoId,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture::instance().clear();
    FakeDevicePort device;
    // Filled just for rows that expect a lookup; the count further down checks that the others
    // make none.
    if (row.answer) device.presences = {*row.answer};
    wire::CancelToken run;
    if (row.cancelled_before) run.cancel(*row.cancelled_before);
    // With a zero deadline the probe does not wait before it asks, so the table runs quickly.
    SetupReportContext context{&device, "UDID", std::chrono::nanoseconds::zero()};
    auto report = report_setup_failure(context, row.failure, run);
    EXPECT_EQ(report.error, row.error) << report.error.display();
    EXPECT_EQ(report.verdict, row.verdict);
    EXPECT_EQ(report.evidence, row.evidence);
    EXPECT_EQ(device.find_tokens_cancelled.size(), row.answer ? 1u : 0u);
    EXPECT_EQ(logged("backup setup failed"), row.logged ? 1u : 0u);
  }
}

// The caller is told which step failed, while the log keeps the error behind it. Without that
// entry the "bad reply" would be lost, since the report replaces it with setup_failed.
TEST(SetupReport, TheLogNamesStepEvidenceAndTheFailuresOwnError) {
  LogCapture::instance().clear();
  FakeDevicePort device;
  device.presences = {DevicePresence::listed(7)};
  wire::CancelToken run;
  SetupReportContext context{&device, "UDID", std::chrono::nanoseconds::zero()};
  auto report = report_setup_failure(context,
                                     SetupFailure{BackupError::protocol_error("bad reply"), 7,
                                                  SetupFailure::Kind::Other, SetupStep::DeviceLink},
                                     run);
  EXPECT_EQ(report.error, BackupError::setup_failed(SetupStep::DeviceLink));
  auto events = LogCapture::instance().find(kSession, "backup setup failed");
  // Has to stop the test on failure, because events[0] is read next.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.at("step"), "device_link");
  EXPECT_EQ(events[0].fields.at("evidence"), "same_id");
  EXPECT_EQ(events[0].fields.at("error"), BackupError::protocol_error("bad reply").display());
}

// Hands out its events, then waits for its token and ends.
class ScriptedWatch final : public DetachWatch {
 public:
  // Takes the events by value and moves them in, so each watch uses up its own copy of the script.
  explicit ScriptedWatch(std::deque<Event> events) : events_(std::move(events)) {}
  Event next_event(const CancelToken& token) override {
    if (!events_.empty()) {
      // Copied out before pop_front, which destroys the element that front() refers to.
      Event e = events_.front();
      events_.pop_front();
      return e;
    }
    // An empty script blocks like a quiet watch does, until the token is cancelled. The limit of a
    // minute keeps a missed cancel from hanging the test for good.
    detail::CancelWait(token).wait_for(kLong);
    return Event{Event::Kind::Ended, 0};
  }

 private:
  std::deque<Event> events_;
};

// The detach of device 5 and the unrelated event are passed over; the detach of 7, the session's
// own id, cancels the run.
TEST(Watch, OnlyItsOwnDevicesDetachCancelsTheRun) {
  using E = DetachWatch::Event;
  wire::CancelToken watch_token;
  wire::CancelToken run;
  auto watch = std::make_unique<ScriptedWatch>(
      std::deque<E>{{E::Kind::Detached, 5}, {E::Kind::Other, 0}, {E::Kind::Detached, 7}});
  // Called on the test's own thread, so it has finished when run is read and no join is needed.
  watch_thread(std::move(watch), watch_token, 7, run);
  EXPECT_EQ(run.reason(), CancelReason::DeviceDetached);
}

// Two ways for a watch to end without a detach of its own device: it runs out by itself, or its
// token is cancelled. One run token serves both halves, so a wrong cancel in either one is caught
// at the end.
TEST(Watch, AnEndedWatchLeavesTheRunAlone) {
  using E = DetachWatch::Event;
  wire::CancelToken run;
  {
    wire::CancelToken watch_token;
    // A foreign detach followed by the end of the stream: device 5 is not 7, and an ended watch is
    // not a sign that the device left.
    watch_thread(
        std::make_unique<ScriptedWatch>(std::deque<E>{{E::Kind::Detached, 5}, {E::Kind::Ended, 0}}),
        watch_token, 7, run);
  }
  {
    // The session ends the watch through its token at the end of a setup.
    wire::CancelToken watch_token;
    // The script is empty, so the watch blocks until this thread cancels its token. That token is
    // separate from the run's, which is what lets a setup stop its watch and go on.
    std::thread ender([&] { watch_token.cancel(CancelReason::Parent); });
    watch_thread(std::make_unique<ScriptedWatch>(std::deque<E>{}), watch_token, 7, run);
    ender.join();
  }
  EXPECT_FALSE(run.is_cancelled());
}

struct TeardownRig {
  // The members below have their initial values before this body runs, so the timeline and the run
  // exist when the thread is started with them.
  TeardownRig() {
    notifications = spawn_notification_thread(std::make_unique<TimelineServices>(timeline), run);
    // The handle is moved into the teardown later. This copy shares its cancel state, so a test
    // can still see whether the thread was told to stop.
    stop = notifications.stop;
    channel = std::make_unique<TimelineChannel>(timeline);
  }
  // Shared by the channel, the services and the test, so the entries can still be read after the
  // teardown has destroyed the other two.
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  wire::CancelToken run;
  NotificationHandle notifications;
  wire::CancelToken stop;
  std::unique_ptr<TimelineChannel> channel;
};

// With a usable channel the services are released first and the goodbye is sent last. With an
// unusable one the channel is closed at once, so the release does not have to wait for it.
TEST(Teardown, ServicesAreReleasedBeforeDisconnectUnlessTheChannelIsUnusable) {
  struct Row {
    bool skip_disconnect;
    bool disconnect_fails;
    std::vector<std::string> timeline;
  };
  const Row rows[] = {
      {false, false, {"shut_down", "disconnect"}},
      {false, true, {"shut_down", "disconnect"}},
      {true, false, {"close", "shut_down"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.skip_disconnect);
    LogCapture::instance().clear();
    TeardownRig rig;
    if (row.disconnect_fails)
      rig.channel->disconnect_error =
          devicelink::DeviceLinkError::transport(wire::TransportError::closed());
    // Channel and notifications are moved away here, so the checks that follow use the timeline,
    // the log and the run token.
    tear_down_session(std::move(rig.channel), std::move(rig.notifications), row.skip_disconnect,
                      kLong);
    EXPECT_EQ(rig.timeline->entries(), row.timeline);
    EXPECT_EQ(logged("DLMessageDisconnect failed"), row.disconnect_fails ? 1u : 0u);
    EXPECT_EQ(logged("session teardown did not finish in time; continuing"), 0u);
    // The teardown stops the notification thread through that thread's own token. Cancelling the
    // run would make a finished attempt look cancelled.
    EXPECT_FALSE(rig.run.is_cancelled());
  }
}

// The caller gets control back after its budget even if the device's service hangs. The work goes
// on in the background, and its order must not change because nobody is waiting for it.
TEST(Teardown, AHungReleaseIsLeftBehindOnceTheBudgetIsSpent) {
  LogCapture::instance().clear();
  TeardownRig rig;
  // Blocks the services' release until let_release, standing in for a device that does not
  // respond.
  rig.timeline->hold_release();
  tear_down_session(std::move(rig.channel), std::move(rig.notifications), false,
                    std::chrono::milliseconds(30));
  EXPECT_EQ(logged("session teardown did not finish in time; continuing"), 1u);
  // Nothing has happened yet, not even the goodbye: it must not overtake the release that is still
  // held.
  EXPECT_TRUE(rig.timeline->entries().empty());
  // The late teardown still finishes in order by itself.
  rig.timeline->let_release();
  // The rest now runs on another thread, so the test waits for the last step before it compares
  // the order.
  ASSERT_TRUE(rig.timeline->wait_for("disconnect"));
  EXPECT_EQ(rig.timeline->entries(), (std::vector<std::string>{"shut_down", "disconnect"}));
}

// Without the teardown thread nobody can wait for the notification thread within a time limit. The
// caller then just signals it to stop and closes the channel without a goodbye.
TEST(Teardown, AThreadThatCannotStartStillStopsTheNotificationThread) {
  LogCapture::instance().clear();
  TeardownRig rig;
  ThreadStarter refuse_teardown =
      [](std::string name, std::function<void()> body) -> Result<std::thread, std::error_code> {
    // Refuses the teardown thread alone. The notification thread was started earlier, when the rig
    // was built, and is not affected.
    if (name == "lk-backup-teardown")
      return make_unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return default_thread_starter()(std::move(name), std::move(body));
  };
  tear_down_session(std::move(rig.channel), std::move(rig.notifications), false, kLong,
                    refuse_teardown);
  EXPECT_EQ(logged("cannot start the teardown thread"), 1u);
  // Read through the rig's copy of the token, since the handle itself has been moved into the
  // teardown.
  EXPECT_TRUE(rig.stop.is_cancelled());
  // Nobody joins the notification thread now; it ends and releases by itself.
  ASSERT_TRUE(rig.timeline->wait_for("shut_down"));
  EXPECT_EQ(rig.timeline->entries(), (std::vector<std::string>{"close", "shut_down"}));
  EXPECT_FALSE(rig.run.is_cancelled());
}

// A notification thread that panics is a panic of the process (it then exits
// with 70), and the teardown says so and goes on: the device still gets its
// lock back first and then DLMessageDisconnect.
TEST(Teardown, APanickedNotificationThreadIsReportedAndTheTeardownGoesOn) {
  // A service session whose first read throws on the notification thread, while its release still
  // works and is noted in the timeline.
  class Throwing final : public ServiceSession {
   public:
    explicit Throwing(std::shared_ptr<Timeline> t) : t_(std::move(t)) {}
    Result<std::optional<std::string>, services::ServiceError> next_notification(
        const CancelToken&) override {
      throw std::runtime_error("notification reader broke");
    }
    void shut_down() override { t_->add("shut_down"); }

   private:
    std::shared_ptr<Timeline> t_;
  };
  LogCapture::instance().clear();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> panics;
  // The handler is called on the thread that panicked, hence the lock and the signal. It refers to
  // locals of this test, so it has to be removed before they go out of scope.
  base::set_panic_handler([&](std::string_view thread, std::string_view what) {
    std::lock_guard lk(m);
    // The two views may not outlive the call, so the text is copied into strings.
    panics.emplace_back(thread, what);
    cv.notify_all();
  });
  auto timeline = std::make_shared<Timeline>();
  wire::CancelToken run;
  auto notifications = spawn_notification_thread(std::make_unique<Throwing>(timeline), run);
  {
    // A teardown that stops the thread before its first read would never see the panic.
    std::unique_lock lk(m);
    // The predicate is checked before waiting, so a panic that came earlier is not missed.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return !panics.empty(); }));
  }
  tear_down_session(std::make_unique<TimelineChannel>(timeline), std::move(notifications), false,
                    kLong);
  // Removed after the teardown has dealt with the notification thread, and before the local mutex
  // and list are destroyed.
  base::set_panic_handler(nullptr);
  EXPECT_EQ(logged("the notification thread panicked"), 1u);
  // The same order as in a normal teardown: the panic costs neither the release nor the goodbye.
  EXPECT_EQ(timeline->entries(), (std::vector<std::string>{"shut_down", "disconnect"}));
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].first, "lk-backup-notifications");
  EXPECT_EQ(panics[0].second, "notification reader broke");

  // A thread that ended normally is not reported.
  LogCapture::instance().clear();
  // The counterpart with an ordinary services fake: the report has to come from the panic and not
  // from every thread that ends.
  TeardownRig rig;
  tear_down_session(std::move(rig.channel), std::move(rig.notifications), false, kLong);
  EXPECT_EQ(logged("the notification thread panicked"), 0u);
}

// The context is destroyed while another thread cancels the run it is tied to. There are no
// expectations: the test passes by finishing without a crash, and a memory checker would show a
// use after free.
TEST(AttemptContextLifetime, ACancelRacingTheContextsEndTouchesNothingFreed) {
  testing::RecordingReporter reporter;
  BackupStartParams request;
  // Which side comes first is up to the scheduler, so the race is repeated 50 times to meet both
  // orders.
  for (int i = 0; i < 50; ++i) {
    wire::CancelToken run;
    std::optional<AttemptContext> ctx;
    // Held in an optional so that reset() can end the context at a chosen moment, while the run,
    // the request and the reporter live on.
    ctx.emplace(AttemptProgress(reporter, "full", 1, 100), RunPlan{}, ModeReport{}, "/dest",
                AttemptPorts{}, request, run, nullptr);
    // A copy of the context's own token that outlives it, so a late cancel may still find that
    // token's state in use.
    wire::CancelToken own = ctx->cancel;
    // The run token is captured by value: the copy shares the cancel state, and the thread does
    // not depend on the local variable.
    std::thread canceller([run] { run.cancel(CancelReason::User); });
    ctx.reset();
    // Joined in each round, before the run and the copied token go out of scope.
    canceller.join();
    (void)own;
  }
}

}  // namespace
}  // namespace lk::backup
