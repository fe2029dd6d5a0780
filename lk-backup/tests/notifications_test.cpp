// The notification thread's life (including a start that fails) and what the
// serve loop does with each name.
#include "lk/backup/engine/notifications.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "lk/backup/engine/serve_loop.hpp"
#include "lk/testkit/device_log.hpp"
#include "serve_test_doubles.hpp"

namespace lk::backup {
namespace {

using serve_testing::ScriptedChannel;
using serve_testing::ServeRig;
using testkit::LogCapture;

using Next = Result<std::optional<std::string>, services::ServiceError>;

// A session that hands out scripted answers, then waits quietly for the stop.
class ScriptedSession final : public ServiceSession {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Next> script;
    int shut_downs = 0;
    // Answered once the stop token is seen cancelled (the port's own behaviour).
    bool error_after_stop = false;
  };
  explicit ScriptedSession(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  Next next_notification(const CancelToken& stop) override {
    std::unique_lock lk(s_->m);
    if (!s_->script.empty()) {
      Next n = std::move(s_->script.front());
      s_->script.pop_front();
      return n;
    }
    s_->cv.wait_for(lk, std::chrono::milliseconds(10));
    if (stop.is_cancelled() && s_->error_after_stop)
      return make_unexpected(services::ServiceError::transport(wire::TransportError::cancelled()));
    return std::optional<std::string>();
  }
  void shut_down() override {
    std::lock_guard lk(s_->m);
    ++s_->shut_downs;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

std::string next_name(NotificationReceiver& q) {
  auto got = q.recv_for(std::chrono::seconds(10));
  if (auto* s = std::get_if<std::string>(&got)) return *s;
  return "<none>";
}

TEST(NotificationThread, QueuesNamesAndShutsTheSessionDownWhenStopped) {
  LogCapture::instance().clear();
  auto shared = std::make_shared<ScriptedSession::Shared>();
  shared->script.push_back(std::optional<std::string>("a"));
  shared->script.push_back(std::optional<std::string>());
  shared->script.push_back(std::optional<std::string>("b"));
  shared->error_after_stop = true;
  wire::CancelToken parent;
  auto handle = spawn_notification_thread(std::make_unique<ScriptedSession>(shared), parent);
  ASSERT_TRUE(handle.thread.has_value());
  EXPECT_EQ(next_name(*handle.queue), "a");
  EXPECT_EQ(next_name(*handle.queue), "b");
  stop_notification_thread(handle);
  EXPECT_EQ(shared->shut_downs, 1);
  EXPECT_EQ(handle.stop.reason(), wire::CancelReason::Parent);
  // The failure that stopping causes is expected: no warning.
  EXPECT_TRUE(
      LogCapture::instance().find("lk_backup::session", "notification_proxy ended").empty());
}

TEST(NotificationThread, ProxyDeathEndsReadingAndReleasesAtOnce) {
  LogCapture::instance().clear();
  auto shared = std::make_shared<ScriptedSession::Shared>();
  shared->script.push_back(make_unexpected(
      services::ServiceError::unexpected_reply("notification_proxy closed (ProxyDeath)")));
  wire::CancelToken parent;
  auto handle = spawn_notification_thread(std::make_unique<ScriptedSession>(shared), parent);
  // The end signal comes just before the shut-down.
  auto ended = handle.ended->recv_for(std::chrono::seconds(10));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ended));
  ASSERT_TRUE(LogCapture::instance().wait_for("lk_backup::session", "notification_proxy ended"));
  auto warnings = LogCapture::instance().find("lk_backup::session", "notification_proxy ended");
  EXPECT_EQ(warnings[0].fields.at("error"),
            "unexpected service reply: notification_proxy closed (ProxyDeath)");
  stop_notification_thread(handle);
  EXPECT_EQ(shared->shut_downs, 1);
}

TEST(NotificationThread, ACancelledParentStopsItToo) {
  auto shared = std::make_shared<ScriptedSession::Shared>();
  wire::CancelToken parent;
  parent.cancel(wire::CancelReason::Shutdown);
  auto handle = spawn_notification_thread(std::make_unique<ScriptedSession>(shared), parent);
  auto ended = handle.ended->recv_for(std::chrono::seconds(10));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ended));
  stop_notification_thread(handle);
  EXPECT_EQ(shared->shut_downs, 1);
}

// A thread that cannot start must not lose the session: the teardown still
// releases the sync lock and posts syncDidFinish through shut_down.
TEST(NotificationThread, AFailedStartKeepsTheSessionForTheTeardown) {
  LogCapture::instance().clear();
  auto shared = std::make_shared<ScriptedSession::Shared>();
  ThreadStarter refuse = [](std::string,
                            std::function<void()>) -> Result<std::thread, std::error_code> {
    return make_unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  wire::CancelToken parent;
  auto handle =
      spawn_notification_thread(std::make_unique<ScriptedSession>(shared), parent, refuse);
  EXPECT_FALSE(handle.thread.has_value());
  ASSERT_NE(handle.unstarted_session, nullptr);
  EXPECT_EQ(LogCapture::instance()
                .find("lk_backup::session", "cannot start the notification thread")
                .size(),
            1u);
  EXPECT_EQ(shared->shut_downs, 0);
  // No sender is left: the queue reads as closed, never as waiting.
  EXPECT_FALSE(handle.queue->try_recv().has_value());
  stop_notification_thread(handle);
  EXPECT_EQ(shared->shut_downs, 1);
  stop_notification_thread(handle);
  EXPECT_EQ(shared->shut_downs, 1);
}

const std::string kCancel = "com.apple.itunes-client.syncCancelRequest";
const std::string kPresented = "com.apple.LocalAuthentication.ui.presented";
const std::string kDismissed = "com.apple.LocalAuthentication.ui.dismissed";
const std::string kDomain = "com.apple.mobile.backup.domain_changed";

std::vector<std::string> drain(NotificationReceiver& rx) {
  std::vector<std::string> out;
  while (auto name = rx.try_recv()) out.push_back(std::move(*name));
  return out;
}

// When the queue overflows it first keeps only the newest of each name, then
// sheds names that nothing acts on, oldest first.
TEST(NotificationQueue, AnOverflowKeepsTheNewestOfEachNameAndShedsTheOthersFirst) {
  auto [tx, rx] = make_notification_queue();
  for (const auto& name : {kPresented, kDismissed, kPresented})
    ASSERT_EQ(tx.send(name), std::optional<std::size_t>(0));
  std::vector<std::string> expected = {kDismissed, kPresented};
  for (std::size_t i = 0; i < NotificationQueue::kMaxNames; ++i) {
    const std::string name = "n" + std::to_string(i);
    if (i >= 2) expected.push_back(name);
    // Full from here on: each name sheds one, the older prompt first, then
    // the oldest names nothing acts on.
    const std::size_t shed = 3 + i + 1 > NotificationQueue::kMaxNames ? 1 : 0;
    ASSERT_EQ(tx.send(name), std::optional<std::size_t>(shed)) << i;
  }
  EXPECT_EQ(drain(rx), expected);
}

// Nobody takes names off (the session waits on a stalled host) while the device
// floods: the queue stays within its bounds, a sync-cancel request sent early
// survives any amount of other names, and the newest passcode word is the last
// one applied.
TEST(NotificationQueue, AFloodWithoutAReaderStaysWithinBounds) {
  auto [tx, rx] = make_notification_queue();
  ASSERT_EQ(tx.send(kCancel), std::optional<std::size_t>(0));
  std::size_t shed = 0;
  for (int i = 0; i < 20'000; ++i) {
    std::string name;
    switch (i % 5) {
      case 0:
        name = "com.example.noise." + std::to_string(i);
        break;
      case 1:
        name = i % 2 ? kPresented : kDismissed;
        break;
      case 2:
        name = std::string(3000 + i % 7, 'x');  // bulky names
        break;
      case 3:
        name = kDomain;
        break;
      default:
        name = "com.example.other";
        break;
    }
    auto sent = tx.send(std::move(name));
    ASSERT_TRUE(sent.has_value());
    shed += *sent;
    ASSERT_LE(rx.size(), NotificationQueue::kMaxNames);
    ASSERT_LE(rx.bytes(), NotificationQueue::kMaxBytes);
  }
  // A name larger than the whole bound is shed, not kept.
  ASSERT_TRUE(tx.send(std::string(NotificationQueue::kMaxBytes + 1, 'y')).has_value());
  EXPECT_LE(rx.bytes(), NotificationQueue::kMaxBytes);
  ASSERT_TRUE(tx.send(kPresented).has_value());
  EXPECT_GT(shed, 19'000u);

  const auto names = drain(rx);
  EXPECT_EQ(rx.bytes(), 0u);
  EXPECT_EQ(std::count(names.begin(), names.end(), kCancel), 1);
  EXPECT_NE(std::find(names.begin(), names.end(), kDomain), names.end());
  std::string last_prompt;
  for (const auto& n : names)
    if (n == kPresented || n == kDismissed) last_prompt = n;
  EXPECT_EQ(last_prompt, kPresented);
}

TEST(NotificationQueue, AGoneReceiverRefusesNamesAndAGoneSenderEndsTheWait) {
  auto [tx, rx] = make_notification_queue();
  {
    auto [tx2, rx2] = make_notification_queue();
    { auto gone = std::move(rx2); }
    EXPECT_EQ(tx2.send("a"), std::nullopt);
  }
  ASSERT_TRUE(tx.send("a").has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(next_name(rx), "a");
  auto closed = rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(std::holds_alternative<base::RecvError>(closed));
  EXPECT_EQ(std::get<base::RecvError>(closed), base::RecvError::Closed);
}

// The same through the reader thread: a device that relays thousands of names
// while nobody reads the queue leaves it within its bounds, with one warning.
TEST(NotificationThread, AFloodingDeviceKeepsTheQueueBounded) {
  LogCapture::instance().clear();
  auto shared = std::make_shared<ScriptedSession::Shared>();
  for (int i = 0; i < 5'000; ++i)
    shared->script.push_back(std::optional<std::string>("com.example.flood." + std::to_string(i)));
  shared->script.push_back(std::optional<std::string>(kCancel));
  shared->script.push_back(make_unexpected(
      services::ServiceError::unexpected_reply("notification_proxy closed (ProxyDeath)")));
  wire::CancelToken parent;
  auto handle = spawn_notification_thread(std::make_unique<ScriptedSession>(shared), parent);
  // The end signal follows the last name queued.
  auto ended = handle.ended->recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(ended));
  EXPECT_LE(handle.queue->size(), NotificationQueue::kMaxNames);
  EXPECT_EQ(LogCapture::instance()
                .find("lk_backup::session",
                      "notifications arrive faster than they are handled; dropping older ones")
                .size(),
            1u);
  const auto names = drain(*handle.queue);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), kCancel);
  EXPECT_EQ(names.front(), "com.example.flood." + std::to_string(5'000 - names.size() + 1));
  stop_notification_thread(handle);
  EXPECT_EQ(shared->shut_downs, 1);
}

class HandleNotificationTest : public ::testing::Test {
 protected:
  HandleNotificationTest() {
    auto [tx, rx] = make_notification_queue();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
    rig.ctx.notifications = &*rx_;
    LogCapture::instance().clear();
  }
  void queue(std::string name) {
    ASSERT_EQ(tx_->send(std::move(name)), std::optional<std::size_t>(0));
  }

  ServeRig rig;
  std::optional<NotificationSender> tx_;
  std::optional<NotificationReceiver> rx_;
};

TEST_F(HandleNotificationTest, AppliesEveryQueuedNameInOrder) {
  rig.ctx.password_protected = true;
  queue("com.apple.mobile.backup.domain_changed");
  queue("com.apple.itunes-client.syncSuspendRequest");
  queue("com.apple.LocalAuthentication.ui.presented");
  queue("com.apple.LocalAuthentication.ui.dismissed");
  queue("com.apple.itunes-client.syncResumeRequest");
  handle_notification(rig.ctx);
  EXPECT_EQ(
      rig.reporter.notice_kinds(),
      (std::vector<NoticeKind>{NoticeKind::BackupDomainChanged, NoticeKind::SyncSuspendRequested,
                               NoticeKind::SyncResumeRequested}));
  EXPECT_EQ(rig.reporter.phase_words(),
            (std::vector<std::string>{"waiting_for_passcode", "passcode_accepted"}));
  EXPECT_EQ(rig.reporter.phases[0].password_protected, true);
  EXPECT_FALSE(rig.ctx.device_cancel_requested);
}

TEST_F(HandleNotificationTest, UnexpectedNamesOnlyLog) {
  queue("com.apple.LocalAuthentication.ui.dismissed");  // no prompt showing
  queue("com.apple.itunes-client.syncCancelRequestX");  // 42 bytes, no match
  queue("short");
  handle_notification(rig.ctx);
  EXPECT_TRUE(rig.reporter.phases.empty());
  EXPECT_TRUE(rig.reporter.notices.empty());
  EXPECT_FALSE(rig.ctx.device_cancel_requested);
  auto unexpected = LogCapture::instance().find("lk_backup::serve", "unexpected notification");
  ASSERT_EQ(unexpected.size(), 2u);
  EXPECT_EQ(unexpected[0].fields.at("name"), "com.apple.itunes-client.syncCancelRequestX");
}

TEST_F(HandleNotificationTest, ASyncCancelEndsServingAtTheNextPass) {
  ScriptedChannel channel;
  channel.then(devicelink::DlMessage{devicelink::DlMessage::GetFreeDiskSpace{}});
  channel.on_idle = [&] { FAIL() << "the loop waited after the cancel request"; };
  queue("com.apple.itunes-client.syncCancelRequest");
  // The request that arrived first is answered; the cancel is seen before it.
  auto step = serve_device_link(rig.ctx, channel);
  EXPECT_NE(step.get<ServeStep::SyncCancelRequested>(), nullptr);
  EXPECT_TRUE(channel.statuses.empty());
  EXPECT_FALSE(rig.token.is_cancelled());
}

}  // namespace
}  // namespace lk::backup
