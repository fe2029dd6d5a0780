// The registry's device resolution and the device watch's state machine, driven through a
// backend whose watcher is a channel the test feeds.
#include "lk/sidecar/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "backend_fakes.hpp"
#include "capture.hpp"
#include "lk/sidecar/admission.hpp"

namespace lk::sidecar {
namespace {

using base::Json;
using testing::Captured;
using testing::CaptureOutput;
using usbmux::WatchEvent;

usbmux::DeviceRecord record(std::uint32_t id, std::string_view serial, bool network = false) {
  usbmux::DeviceRecord r;
  r.device_id.value = id;
  r.udid = usbmux::serial_to_udid(serial);
  r.connection = network ? usbmux::ConnectionType::network() : usbmux::ConnectionType::usb();
  return r;
}

class ScriptedWatch final : public WatchControl {
 public:
  ScriptedWatch(std::shared_ptr<std::optional<base::Sender<WatchEvent>>> tx,
                std::shared_ptr<std::atomic<int>> closed)
      : tx_(std::move(tx)), closed_(std::move(closed)) {}
  ~ScriptedWatch() override { close(); }
  base::FmtResult describe(base::Formatter& f) const override { return f.write("ScriptedWatch"); }
  void close() override {
    if (tx_->has_value()) ++*closed_;
    tx_->reset();  // the receiver then reports the channel closed
  }

 private:
  std::shared_ptr<std::optional<base::Sender<WatchEvent>>> tx_;
  std::shared_ptr<std::atomic<int>> closed_;
};

class WatchBackend final : public testing::NotBuiltBackend {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("WatchBackend"); }
  Result<void, std::string> set_usbmuxd_endpoint(std::string_view) override { return {}; }
  std::string usbmuxd_endpoint() const override { return "127.0.0.1:27015"; }
  ServiceStatus read_buid(const wire::Deadline&, const wire::CancelToken&) const override {
    return {};
  }
  Result<std::vector<usbmux::DeviceRecord>, ServiceProblem> list_devices(
      const wire::Deadline&, const wire::CancelToken&) const override {
    ++list_calls;
    if (problem) return make_unexpected(*problem);
    return listed;
  }
  Result<WatchStart, ServiceProblem> watch_devices() const override {
    auto [tx, rx] = base::make_channel<WatchEvent>();
    *sender = std::move(tx);
    return WatchStart{std::make_unique<ScriptedWatch>(sender, closed), std::move(rx)};
  }
  Result<std::uint64_t, ErrorBody> discard_run(const BackupDiscardParams&,
                                               const wire::CancelToken&) const override {
    return 0;
  }
  Result<DiskSpace, ErrorBody> disk_space(std::string_view) const override { return DiskSpace{}; }

  void send(WatchEvent e) const { ASSERT_TRUE((*sender)->send(std::move(e))); }

  std::vector<usbmux::DeviceRecord> listed;
  std::optional<ServiceProblem> problem;
  mutable std::atomic<int> list_calls{0};
  std::shared_ptr<std::optional<base::Sender<WatchEvent>>> sender =
      std::make_shared<std::optional<base::Sender<WatchEvent>>>();
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
};

// A registry over the scripted backend whose events reach a captured output.
struct Fixture {
  Fixture() {
    backend = std::make_shared<WatchBackend>();
    queue = std::make_shared<StdoutQueue>();
    out = std::make_shared<Captured>();
    writer = std::thread(
        [q = queue, o = out] { stdout_thread_main(q, std::make_unique<CaptureOutput>(o)); });
    registry = std::make_shared<DeviceRegistry>(backend);
    registry->set_sink(EventSink{queue});
  }
  ~Fixture() {
    registry->set_app_watching(false);
    registry->forget_for_shutdown();
    registry->stop_device_watch();
    queue->close();
    writer.join();
  }
  // The events written so far, as {"event", "data"} pairs.
  std::vector<Json> events() {
    std::vector<Json> v;
    for (auto& j : out->lines())
      if (j.contains("event")) v.push_back(Json{{"event", j["event"]}, {"data", j["data"]}});
    return v;
  }
  // Waits for the n-th event (from 1) and returns every event so far.
  std::vector<Json> wait_events(std::size_t n) {
    std::unique_lock lk(out->m);
    out->cv.wait_for(lk, std::chrono::seconds(10), [&] {
      return static_cast<std::size_t>(std::count(out->text.begin(), out->text.end(), '\n')) >= n;
    });
    lk.unlock();
    return events();
  }

  std::shared_ptr<WatchBackend> backend;
  std::shared_ptr<StdoutQueue> queue;
  std::shared_ptr<Captured> out;
  std::shared_ptr<DeviceRegistry> registry;
  std::thread writer;
};

Json attached(std::string udid, std::uint32_t id, std::string connection = "usb") {
  return Json{{"event", "device.attached"},
              {"data",
               {{"udid", udid},
                {"muxId", id},
                {"connection", connection},
                {"productId", nullptr},
                {"locationId", nullptr},
                {"facts", nullptr},
                {"trust", nullptr}}}};
}
Json detached(std::string udid, std::uint32_t id) {
  return Json{{"event", "device.detached"}, {"data", {{"muxId", id}, {"udid", udid}}}};
}

TEST(Resolve, SpellingsConnectionsAndFailures) {
  Fixture fx;
  fx.backend->listed = {record(3, "ABCDEF0123456789ABCDEF01", true),
                        record(2, "ABCDEF0123456789ABCDEF01"),
                        record(1, "ABCDEF0123456789ABCDEF01"), record(9, "other-device")};
  struct Row {
    std::string asked;
    std::optional<std::uint32_t> id;  // none: device.not_found
  };
  for (const Row& row : std::vector<Row>{{"abcdef01-23456789abcdef01", 2},
                                         {"ABCDEF0123456789ABCDEF01", 2},
                                         {"  abcdef0123456789abcdef01\u00a0", 2},
                                         {"OTHER-DEVICE", 9},
                                         {"abcdef0123456789abcdef0", std::nullopt},
                                         {"other device", std::nullopt}}) {
    auto r = fx.registry->resolve_device(row.asked, wire::CancelToken());
    if (row.id) {
      ASSERT_TRUE(r) << row.asked;
      EXPECT_EQ(r->device_id.value, *row.id) << row.asked;
    } else {
      ASSERT_FALSE(r) << row.asked;
      EXPECT_EQ(r.error().code, ErrorCode::DeviceNotFound);
      EXPECT_EQ(r.error().message, "the device is not attached");
      EXPECT_EQ(r.error().detail, (Json{{"udid", row.asked}}));
    }
  }
  // Only a network attachment: it is chosen.
  fx.backend->listed = {record(3, "net-only", true), record(4, "net-only", true)};
  EXPECT_EQ(fx.registry->resolve_device("net-only", wire::CancelToken())->device_id.value, 4u);

  fx.backend->problem = ServiceProblem{ProblemKind::ConnectionRefused, "refused (os error 111)"};
  auto r = fx.registry->resolve_device("x", wire::CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::ServiceUnavailable);
  EXPECT_EQ(r.error().message, "Apple Mobile Device Service is not reachable");
  EXPECT_EQ(r.error().detail,
            (Json{{"udid", "x"}, {"problem", "connection_refused"}, {"request", "list_devices"}}));
}

TEST(Resolve, KnownDevicesAnswerWithoutAskingUsbmuxd) {
  Fixture fx;
  fx.registry->set_app_watching(true);
  fx.registry->start_device_watch();
  fx.backend->send(WatchEvent{WatchEvent::Attached{record(5, "aaaa", true)}});
  fx.backend->send(WatchEvent{WatchEvent::Attached{record(4, "AAAA")}});
  fx.backend->send(WatchEvent{WatchEvent::Attached{record(6, "bbbb")}});
  // service.up and two announcements (the network device is not shown): all three applied.
  ASSERT_EQ(fx.wait_events(3).size(), 3u);
  auto known = fx.registry->known_snapshot();
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 3u);
  EXPECT_EQ((*known)[0].device_id.value, 4u);  // in device-id order
  auto r = fx.registry->resolve_device("aaaa", wire::CancelToken());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device_id.value, 4u);  // USB wins over the network record with the larger id
  EXPECT_EQ(fx.backend->list_calls.load(), 0);
}

TEST(Watch, ReplugLossAndComeback) {
  Fixture fx;
  fx.registry->set_app_watching(true);
  fx.registry->start_device_watch();
  ASSERT_TRUE(fx.registry->watch_running());
  auto send = [&](WatchEvent e) { fx.backend->send(std::move(e)); };
  send(WatchEvent{WatchEvent::Reachable{}});
  send(WatchEvent{WatchEvent::Attached{record(1, "U1")}});
  // Unplugged and plugged in again at once: the new attach finishes the old detach first.
  send(WatchEvent{WatchEvent::Detached{usbmux::serial_to_udid("U1"), 1}});
  send(WatchEvent{WatchEvent::Attached{record(2, "U1")}});
  send(WatchEvent{WatchEvent::Attached{record(3, "N1", true)}});
  // A detach alone is finished by its grace period.
  send(WatchEvent{WatchEvent::Attached{record(4, "U4")}});
  send(WatchEvent{WatchEvent::Detached{usbmux::serial_to_udid("U4"), 4}});
  auto ev = fx.wait_events(6);
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0], (Json{{"event", "service.up"}, {"data", {{"endpoint", "127.0.0.1:27015"}}}}));
  EXPECT_EQ(ev[1], attached("U1", 1));
  EXPECT_EQ(ev[2], detached("U1", 1));
  EXPECT_EQ(ev[3], attached("U1", 2));
  EXPECT_EQ(ev[4], attached("U4", 4));
  EXPECT_EQ(ev[5], detached("U4", 4));
  // A re-announced id that was finished as gone is ignored.
  send(WatchEvent{WatchEvent::Attached{record(4, "U4")}});
  // usbmuxd lost: one service.down, then every device gone, the network one too, and the
  // watcher's own detaches after the loss add nothing.
  send(WatchEvent{WatchEvent::Lost{ProblemKind::ConnectionRefused, "gone"}});
  send(WatchEvent{WatchEvent::Detached{usbmux::serial_to_udid("U1"), 2}});
  send(WatchEvent{WatchEvent::Lost{ProblemKind::ConnectionRefused, "still gone"}});
  // Back: the first attach brings service.up, and the earlier device is announced again.
  send(WatchEvent{WatchEvent::Attached{record(4, "U4")}});
  ev = fx.wait_events(11);
  ASSERT_EQ(ev.size(), 11u);
  EXPECT_EQ(ev[6], (Json{{"event", "service.down"},
                         {"data", {{"detail", "gone"}, {"problem", "connection_refused"}}}}));
  EXPECT_EQ(ev[7], detached("U1", 2));
  EXPECT_EQ(ev[8], detached("N1", 3));
  EXPECT_EQ(ev[9]["event"], "service.up");
  EXPECT_EQ(ev[10], attached("U4", 4));

  // Unwatched: nothing more reaches the host, and the watch stops.
  fx.registry->set_app_watching(false);
  fx.registry->stop_device_watch();
  EXPECT_FALSE(fx.registry->watch_running());
  EXPECT_EQ(fx.backend->closed->load(), 1);
}

// A device replugged over and over leaves finished detaches behind: the watch keeps only the
// newest kGoneKept of them, and a re-announced recent one is still ignored.
TEST(Watch, FinishedDetachesAreKeptBounded) {
  Fixture fx;
  fx.registry->set_app_watching(true);
  fx.registry->start_device_watch();
  auto send = [&](WatchEvent e) { fx.backend->send(std::move(e)); };
  send(WatchEvent{WatchEvent::Reachable{}});
  constexpr std::uint32_t kReplugs = 300;
  send(WatchEvent{WatchEvent::Attached{record(1, "U1")}});
  for (std::uint32_t id = 1; id <= kReplugs; ++id) {
    send(WatchEvent{WatchEvent::Detached{usbmux::serial_to_udid("U1"), id}});
    send(WatchEvent{WatchEvent::Attached{record(id + 1, "U1")}});  // finishes the detach
  }
  auto ev = fx.wait_events(2 + 2 * kReplugs);
  ASSERT_EQ(ev.size(), 2 + 2 * kReplugs);
  send(WatchEvent{WatchEvent::Attached{record(kReplugs, "U1")}});  // gone: ignored
  send(WatchEvent{WatchEvent::Attached{record(1000, "U2")}});
  ev = fx.wait_events(3 + 2 * kReplugs);
  EXPECT_EQ(ev.back(), attached("U2", 1000));

  const std::string shown = base::describe_string(*fx.registry);
  const auto at = shown.find("gone: {");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string gone = shown.substr(at, shown.find('}', at) - at);
  EXPECT_EQ(std::count(gone.begin(), gone.end(), ',') + 1, static_cast<long>(kGoneKept)) << gone;
  EXPECT_EQ(gone.find("gone: {1,"), std::string::npos) << "the oldest ids were dropped";
}

TEST(Watch, DetachOfTheRunningBackupsDeviceCancelsIt) {
  Fixture fx;
  wire::CancelToken run;
  ASSERT_TRUE(fx.registry->register_run(
      ActiveRun{"r1", "abcdef0123456789abcdef01", "/dst", run, std::nullopt}));
  fx.registry->set_app_watching(true);
  fx.registry->start_device_watch();
  auto send = [&](WatchEvent e) { fx.backend->send(std::move(e)); };
  const std::string serial = "ABCDEF0123456789ABCDEF01";
  // A network attachment does not give the run its device id; the USB one does.
  send(WatchEvent{WatchEvent::Attached{record(7, serial, true)}});
  send(WatchEvent{WatchEvent::Attached{record(8, serial)}});
  // The other attachment of the same device goes: the run goes on.
  send(WatchEvent{WatchEvent::Detached{usbmux::serial_to_udid(serial), 7}});
  send(WatchEvent{WatchEvent::Attached{record(9, "unrelated")}});
  ASSERT_EQ(fx.wait_events(3).size(), 3u);  // service.up, attached 8, attached 9
  EXPECT_FALSE(run.is_cancelled());
  send(WatchEvent{WatchEvent::Detached{usbmux::serial_to_udid(serial), 8}});
  auto ev = fx.wait_events(4);
  EXPECT_EQ(ev[3], detached("ABCDEF01-23456789ABCDEF01", 8));
  // The cancel happens under the watch lock with the event; taking the lock waits for it.
  (void)fx.registry->known_snapshot();
  EXPECT_TRUE(run.is_cancelled());
  EXPECT_EQ(run.reason(), wire::CancelReason::DeviceDetached);
  // A stop while the run is registered leaves the watch running.
  fx.registry->set_app_watching(false);
  fx.registry->stop_device_watch();
  EXPECT_TRUE(fx.registry->watch_running());
  fx.registry->release_run("r1");
  EXPECT_FALSE(fx.registry->watch_running());
}

TEST(Watch, AReaderThatCannotStartLeavesTheWatchStoppedAndRetryable) {
  Fixture fx;
  fx.registry->set_thread_starter(
      [](std::string, std::function<void()>) -> Result<std::thread, std::error_code> {
        return make_unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  fx.registry->start_device_watch();
  EXPECT_FALSE(fx.registry->watch_running());
  EXPECT_EQ(fx.backend->closed->load(), 1);  // the watcher was stopped, not left without a reader
  EXPECT_FALSE(fx.backend->sender->has_value());

  fx.registry->set_thread_starter(nullptr);
  fx.registry->start_device_watch();
  EXPECT_TRUE(fx.registry->watch_running());
}

TEST(Admission, OneRunAtATimeRegisteredWhereTheWatchSeesIt) {
  Fixture fx;
  const std::string serial = "ABCDEF0123456789ABCDEF01";
  const usbmux::Udid udid = usbmux::serial_to_udid(serial);
  fx.registry->set_app_watching(true);
  fx.registry->start_device_watch();
  auto send = [&](WatchEvent e) { fx.backend->send(std::move(e)); };
  send(WatchEvent{WatchEvent::Attached{record(5, serial)}});
  send(WatchEvent{WatchEvent::Attached{record(9, serial, true)}});
  ASSERT_EQ(fx.wait_events(2).size(), 2u);  // service.up, attached 5 (the network one is not shown)
  fx.registry->set_app_watching(false);

  // Admitted without a device id: the USB attachment is the one a detach is watched for.
  wire::CancelToken run;
  auto admitted = admit_run(fx.registry, ActiveRun{"r1", "new-udid", "/dst", run, std::nullopt});
  ASSERT_TRUE(admitted);
  EXPECT_NE(base::describe_string(*fx.registry).find(R"(backup_run_id: Some("r1"))"),
            std::string::npos);

  wire::CancelToken second;
  auto refused = admit_run(fx.registry, ActiveRun{"r2", "other", "/d2", second, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::BusyBackupRunning);
  EXPECT_EQ(refused.error().message, "a backup is already running");
  EXPECT_EQ(*refused.error().detail, (Json{{"runId", "r1"}, {"udid", "other"}}));
  EXPECT_EQ(fx.registry->active_run()->run_id, "r1");

  admitted->release();
  admitted->release();  // once only
  EXPECT_FALSE(fx.registry->active_run());
  EXPECT_FALSE(fx.registry->watch_running()) << "nothing needs the watch any more";
  const std::string shown = base::describe_string(*fx.registry);
  EXPECT_EQ(shown.find(R"(backup_run_id: Some("r1"))"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("new-udid")"), std::string::npos) << "the entry stays, without the run";

  fx.registry->set_app_watching(true);
  fx.registry->start_device_watch();
  send(WatchEvent{WatchEvent::Attached{record(5, serial)}});
  send(WatchEvent{WatchEvent::Attached{record(9, serial, true)}});
  {
    auto again =
        admit_run(fx.registry, ActiveRun{"r3", udid.normalized, "/dst", run, std::nullopt});
    ASSERT_TRUE(again);
    send(WatchEvent{WatchEvent::Detached{udid, 9}});
    send(WatchEvent{WatchEvent::Attached{record(10, "unrelated")}});  // ends the pending detach
    (void)fx.wait_events(5);
    (void)fx.registry->known_snapshot();
    EXPECT_FALSE(run.is_cancelled())
        << "the network attachment going is not the run's device going";
    send(WatchEvent{WatchEvent::Detached{udid, 5}});
    send(WatchEvent{WatchEvent::Attached{record(11, "unrelated-2")}});
    (void)fx.wait_events(7);
    (void)fx.registry->known_snapshot();
    EXPECT_EQ(run.reason(), wire::CancelReason::DeviceDetached);
  }
  EXPECT_TRUE(fx.registry->watch_running()) << "the host still watches";
}

TEST(Admission, ARefusedRunDoesNotStartTheWatch) {
  Fixture fx;
  ASSERT_TRUE(fx.registry->register_run(ActiveRun{"r1", "U", "/dst", wire::CancelToken(), 4}));
  auto refused =
      admit_run(fx.registry, ActiveRun{"r2", "U", "/dst", wire::CancelToken(), std::nullopt});
  EXPECT_FALSE(refused);
  EXPECT_FALSE(fx.registry->watch_running());
  fx.registry->release_run("r1");
}

}  // namespace
}  // namespace lk::sidecar
