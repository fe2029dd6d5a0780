/*
 * Runs a real DeviceWatcher against a simulated usbmuxd and checks the events it sends, the device
 * map it keeps and the log records it writes. SetUp starts the sim; a test then attaches devices
 * or scripts answers, calls start() and reads events from rx one by one. The watcher works on its
 * own thread, so tests wait for events, requests or log records with a time limit. Reachable says
 * that Listen was accepted and comes before the devices. The log capture belongs to the whole
 * process, which is why it is cleared before each test.
 */
#include "lk/usbmux/watcher.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <future>

#include "lk/testkit/usbmuxd.hpp"
#include "log_capture.hpp"

namespace lk::usbmux {
namespace {

namespace plist = wire::plist;
using namespace std::chrono_literals;
using testkit::MuxAnswer;
using testkit::MuxDevice;
using testkit::UsbmuxdSim;

// Fields not set here keep their defaults, so two calls with equal arguments describe the same
// device.
MuxDevice device(std::uint32_t id, std::string serial, std::string type = "USB") {
  MuxDevice d;
  d.device_id = id;
  d.serial = std::move(serial);
  d.connection_type = std::move(type);
  return d;
}

// A cancel hook that can be waited for.
class Signal final : public wire::CancelHook {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("Signal"); }
  void wake() override {
    {
      // The flag is set under the lock and is never reset, so a wait() that begins after the wake
      // returns at once.
      std::lock_guard lk(m_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // False when the hook has not been woken within the timeout.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return woken_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Devices and scripted answers may be set up before start(), so that the watcher meets them on its
// first Listen.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::capture();
    // Records left by an earlier test would spoil the exact counts checked below.
    testing::capture().clear();
    sim = UsbmuxdSim::start();
    ASSERT_TRUE(sim);
  }

  // Fast delays; the probe only where a test asks for it.
  void start(std::chrono::nanoseconds probe = 1h, std::function<void()> on_full = {}) {
    MuxConfig config;
    config.endpoint = sim->endpoint();
    config.reply_timeout = 2s;
    // Both ends of the event channel are made here: the sending end travels to the watcher inside
    // settings, and the receiver stays with the test.
    auto [settings, receiver] = make_watcher_settings(config);
    settings.initial_delay = 5ms;
    settings.max_delay = 20ms;
    settings.probe_interval = probe;
    settings.on_full = std::move(on_full);
    rx.emplace(std::move(receiver));
    auto w = start_watcher(std::move(settings));
    ASSERT_TRUE(w);
    watcher.emplace(std::move(*w));
  }

  // Full text of the next event, for tests that check the problem and detail. A time-out and a
  // closed channel give the same placeholder text.
  std::string next() {
    auto got = rx->recv_for(10s);
    if (auto* e = std::get_if<WatchEvent>(&got)) return base::describe_string(*e);
    return "<nothing>";
  }
  // A short name of the next event: Reachable, Lost(kind), Attached(id), Detached(id).
  std::string next_short() {
    auto got = rx->recv_for(10s);
    auto* e = std::get_if<WatchEvent>(&got);
    if (!e) return "<nothing>";
    if (e->get<WatchEvent::Reachable>()) return "Reachable";
    if (auto* l = e->get<WatchEvent::Lost>()) return "Lost(" + std::string(variant_name(l->problem)) + ")";
    if (auto* a = e->get<WatchEvent::Attached>()) return "Attached(" + std::to_string(a->record.device_id.value) + ")";
    // Whatever is left is taken to be Detached without a check, so a new kind of event needs its
    // own line above this one.
    return "Detached(" + std::to_string(e->get<WatchEvent::Detached>()->device_id) + ")";
  }
  // Nothing more is queued once the sim has answered `n` Listen requests in total.
  bool quiet() { return !rx->try_recv(); }

  // Members are destroyed in reverse order: the watcher first, then the receiver, then the sim.
  // The watcher is thus dropped while its daemon still exists.
  std::unique_ptr<UsbmuxdSim> sim;
  std::optional<base::Receiver<WatchEvent>> rx;
  std::optional<DeviceWatcher> watcher;
};

// Dropping the watcher cancels its token; a hook that throws there must not end the process.
TEST_F(WatcherTest, DroppingTheWatcherSurvivesAThrowingHook) {
  struct Throwing final : wire::CancelHook {
    base::FmtResult describe(base::Formatter& f) const override { return f.write("Throwing"); }
    void wake() override { throw std::runtime_error("hook failed"); }
  };
  // Checked at compile time: no exception leaves stop(), whatever a hook does.
  static_assert(noexcept(std::declval<DeviceWatcher&>().stop()));
  start();
  EXPECT_EQ(next_short(), "Reachable");
  auto hook = std::make_shared<Throwing>();
  watcher->cancel().add_hook(hook);
  watcher.reset();
  // The exception must end up as exactly one log record instead of spreading further.
  EXPECT_EQ(testing::capture().with_message("a cancel hook failed").size(), 1u);
}

// The host stops reading while usbmuxd floods attach and detach events: the watcher holds at
// most kWatchEventCapacity of them and waits, reading no more from usbmuxd, and once the
// receiver reads again every event arrives, in order.
TEST_F(WatcherTest, AStalledReceiverBoundsTheEventsHeld) {
  std::promise<void> full;
  // on_full may be called more than once, but a promise can be fulfilled only once; the flag lets
  // just the first call through.
  std::atomic<bool> once{false};
  start(1h, [&] {
    if (!once.exchange(true)) full.set_value();
  });
  ASSERT_EQ(next_short(), "Reachable");  // listening before the flood starts
  constexpr std::uint32_t kPairs = 200;
  // The flood needs its own thread so that this one can leave the receiver unread meanwhile.
  std::thread flood([&] {
    for (std::uint32_t i = 0; i < kPairs; ++i) {
      sim->attach(device(1000 + i, "00008030-FLOOD" + std::to_string(i)));
      sim->detach(1000 + i);
    }
  });
  ASSERT_EQ(full.get_future().wait_for(30s), std::future_status::ready);
  // Nothing has been received since Reachable, so the queue must hold exactly its capacity at this
  // point.
  EXPECT_EQ(rx->size(), kWatchEventCapacity);

  std::size_t peak = 0;
  std::vector<std::string> got;
  // Each pair gives two events, 400 in all. The size is sampled before every receive to catch the
  // peak while the sender catches up.
  while (got.size() < 2 * kPairs) {
    peak = std::max(peak, rx->size());
    std::string e = next_short();
    if (e == "<nothing>") break;
    got.push_back(e);
  }
  flood.join();
  EXPECT_LE(peak, kWatchEventCapacity);
  ASSERT_EQ(got.size(), 2 * kPairs);
  // For i = 3, entry 6 must be Attached(1003) and entry 7 Detached(1003), so nothing was dropped
  // or reordered while the watcher was held up.
  for (std::uint32_t i = 0; i < kPairs; ++i) {
    EXPECT_EQ(got[2 * i], "Attached(" + std::to_string(1000 + i) + ")");
    EXPECT_EQ(got[2 * i + 1], "Detached(" + std::to_string(1000 + i) + ")");
  }
}

// A usbmuxd that announces ever new ids: the watcher keeps at most kMaxWatchedDevices, warns
// once, and still follows the devices it keeps.
TEST_F(WatcherTest, EndlessNewDeviceIdsAreCapped) {
  start();
  ASSERT_EQ(next_short(), "Reachable");
  // The 40 devices beyond the limit must not produce any event.
  constexpr std::uint32_t kAnnounced = kMaxWatchedDevices + 40;
  std::thread flood([&] {
    for (std::uint32_t i = 0; i < kAnnounced; ++i) sim->attach(device(1000 + i, "00008030-MANY" + std::to_string(i)));
    // Detaching a kept device frees one place, which the new id 5000 can then take.
    sim->detach(1000);
    sim->attach(device(5000, "00008030-AFTER"));
  });
  std::vector<std::string> got;
  for (;;) {
    std::string e = next_short();
    if (e == "<nothing>") break;
    got.push_back(e);
    // This attach is sent last, so it marks the end of the flood without waiting for a time-out.
    if (e == "Attached(5000)") break;
  }
  flood.join();
  // The events are kMaxWatchedDevices attaches, one detach and the attach of 5000, hence the limit
  // plus 2.
  ASSERT_EQ(got.size(), kMaxWatchedDevices + 2) << got.back();
  EXPECT_EQ(got[kMaxWatchedDevices - 1], "Attached(" + std::to_string(1000 + kMaxWatchedDevices - 1) + ")");
  EXPECT_EQ(got[kMaxWatchedDevices], "Detached(1000)");
  // One device left and one came in, so the map is full again.
  EXPECT_EQ(watcher->devices()->lock()->size(), kMaxWatchedDevices);
  EXPECT_EQ(testing::capture().with_message("usbmuxd announced more devices than the watcher keeps; ignoring new ones").size(),
            1u);
}

TEST_F(WatcherTest, AttachedChangedAndDetachedDevices) {
  // Attached before the watcher exists, so the device is learned from the first Listen.
  sim->attach(device(7, "00008030001A2B3C4D5E6F70"));
  start();
  EXPECT_EQ(next_short(), "Reachable");
  EXPECT_EQ(next_short(), "Attached(7)");

  // The same record again is silent; a changed LocationID is announced and stored.
  sim->attach(device(7, "00008030001A2B3C4D5E6F70"));
  MuxDevice moved = device(7, "00008030001A2B3C4D5E6F70");
  moved.location_id = 0x01;
  sim->attach(moved);
  EXPECT_EQ(next_short(), "Attached(7)");
  EXPECT_EQ(watcher->devices()->lock()->at(7).location_id, 1u);

  // An unknown connection type, an unknown id and a saved pair record send no event, so the next
  // one read must already be Attached(3).
  sim->attach(device(8, "strange", "Bluetooth"));
  sim->detach(99);  // never announced: silent
  sim->notify_paired(7);
  sim->attach(device(3, "net-device-serial", "Network"));
  EXPECT_EQ(next_short(), "Attached(3)");
  sim->detach(7);
  EXPECT_EQ(next(), "Detached { udid: Udid { as_reported: \"00008030001A2B3C4D5E6F70\", normalized: "
                    "\"00008030-001A2B3C4D5E6F70\" }, device_id: 7 }");
  EXPECT_TRUE(quiet());
  // Only device 3 remains: 7 was detached and 8 was never stored.
  EXPECT_EQ(watcher->devices()->lock()->size(), 1u);

  auto ignored = testing::capture().with_message("ignoring a device entry");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].fields["connection"], "Other(\"Bluetooth\")");
  EXPECT_EQ(ignored[0].fields["device_id"], "8");
  EXPECT_EQ(testing::capture().with_message("usbmuxd reported a saved pair record").size(), 1u);
  // Identifiers are masked in the watcher's records.
  auto attached = testing::capture().with_message("device attached");
  ASSERT_FALSE(attached.empty());
  EXPECT_EQ(attached[0].fields["udid"], "0000\u20266F70");
  EXPECT_EQ(attached[0].target, "lk_usbmux::watcher");
  EXPECT_EQ(testing::capture().with_message("device detached").at(0).fields["udid"], "0000\u20266F70");
}

TEST_F(WatcherTest, LostOnceWithDetachesInIdOrderThenReachableAgain) {
  sim->attach(device(7, "serial-seven"));
  sim->attach(device(3, "serial-three"));
  start();
  EXPECT_EQ(next_short(), "Reachable");
  // The devices were attached as 7 and then 3, but events come in order of id, here as well as in
  // the detaches after a loss.
  EXPECT_EQ(next_short(), "Attached(3)");
  EXPECT_EQ(next_short(), "Attached(7)");

  sim->stop();
  EXPECT_EQ(next(), "Lost { problem: ConnectionRefused, detail: \"usbmuxd closed the Listen connection\" }");
  EXPECT_EQ(next_short(), "Detached(3)");
  EXPECT_EQ(next_short(), "Detached(7)");
  // The map is already empty once the last Detached has been read, so it agrees with the events.
  EXPECT_TRUE(watcher->devices()->lock()->empty());
  // Refused reconnects stay quiet while usbmuxd is away.
  EXPECT_TRUE(testing::capture().wait_for("usbmuxd still unreachable", 2, 10s));
  // At least two failed retries are logged by now, so an empty queue shows that one outage sends a
  // single Lost.
  EXPECT_TRUE(quiet());

  // The sim keeps its devices over a restart. The watcher has forgotten them, so both are
  // announced anew after Reachable.
  ASSERT_TRUE(sim->restart());
  EXPECT_EQ(next_short(), "Reachable");
  EXPECT_EQ(next_short(), "Attached(3)");
  EXPECT_EQ(next_short(), "Attached(7)");
}

TEST_F(WatcherTest, FirstListenRefusedIsReportedAsLost) {
  // SetUp has already started the sim, so it is stopped here to make the very first connect fail.
  sim->stop();
  start();
  auto first = next();
  EXPECT_TRUE(first.starts_with("Lost { problem: ConnectionRefused, detail: \"usbmuxd unreachable (ConnectionRefused): connect 127.0.0.1:"))
      << first;
  ASSERT_TRUE(sim->restart());
  EXPECT_EQ(next_short(), "Reachable");
}

TEST_F(WatcherTest, ListenRefusalsAreClassified) {
  // Scripted answers are used up in order. The first refusal sends Lost; the second comes while
  // the watcher already counts as lost, so it is only logged; the third Listen is accepted.
  sim->script("Listen", MuxAnswer::result(6));
  sim->script("Listen", MuxAnswer::result(1));
  start();
  EXPECT_EQ(next(), "Lost { problem: UnsupportedDaemon, detail: \"usbmuxd rejected protocol version 1\" }");
  EXPECT_EQ(next_short(), "Reachable");
  auto still = testing::capture().with_message("usbmuxd still unreachable");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].fields["problem"], "ProtocolError");
  EXPECT_EQ(still[0].fields["detail"], "usbmuxd rejected the command");
}

TEST_F(WatcherTest, OneFailedProbeIsForgivenTwoInARowAreUnresponsive) {
  // One scripted close fails the first probe; the probes after it get normal answers.
  sim->script("ReadBUID", MuxAnswer::close());
  start(30ms);
  EXPECT_EQ(next_short(), "Reachable");
  // By the third request the probe after the failed one is over, so the failure has had its chance
  // to be forgiven.
  ASSERT_TRUE(sim->wait_for_requests("ReadBUID", 3));
  EXPECT_TRUE(quiet());
  auto failed = testing::capture().with_message("usbmuxd liveness probe failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["failures"], "1");
  EXPECT_EQ(failed[0].fields["error"], "connection closed by the peer");

  // Two failures in a row now lose the connection. The detail names the second error, which proves
  // that the earlier single failure was not carried over: otherwise the close alone would have
  // been enough.
  sim->script("ReadBUID", MuxAnswer::close());
  sim->script("ReadBUID", MuxAnswer::result(1));
  EXPECT_EQ(next(), "Lost { problem: Unresponsive, detail: \"two consecutive liveness probes failed: usbmuxd "
                    "rejected the command\" }");
  EXPECT_EQ(next_short(), "Reachable");
}

TEST_F(WatcherTest, DroppedReceiverEndsTheWatcher) {
  start();
  EXPECT_EQ(next_short(), "Reachable");
  auto cancelled = std::make_shared<Signal>();
  watcher->cancel().add_hook(cancelled);
  rx.reset();
  // Dropping the receiver is noticed only when the watcher next sends, so a device is attached to
  // force an event.
  sim->attach(device(4, "serial-four"));
  // The failed send cancels the watcher's own token with Parent.
  EXPECT_TRUE(cancelled->wait(10s));
  // Parent tells this ending apart from an explicit stop(), which gives Shutdown.
  EXPECT_EQ(watcher->cancel().reason(), wire::CancelReason::Parent);
  // Calling stop() after the watcher has ended by itself must still return.
  watcher->stop();
}

TEST_F(WatcherTest, StopCancelsWithShutdownAndJoins) {
  start();
  EXPECT_EQ(next_short(), "Reachable");
  const auto begin = base::MonoClock::now();
  watcher->stop();
  // No traffic is due at this point, so stop() has to end the idle thread by itself and not wait
  // for the next message.
  EXPECT_LT(base::MonoClock::now() - begin, 2s);
  EXPECT_EQ(watcher->cancel().reason(), wire::CancelReason::Shutdown);
  watcher->stop();  // a second stop only cancels again
  EXPECT_TRUE(base::describe_string(*watcher).starts_with("DeviceWatcher { cancel: "));
  // The sending end went with the thread.
  EXPECT_TRUE(std::holds_alternative<base::RecvError>(rx->recv_for(1s)));
}

}  // namespace
}  // namespace lk::usbmux
