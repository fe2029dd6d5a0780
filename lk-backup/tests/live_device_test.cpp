// The live device port and its session objects against the simulated usbmuxd and device over
// loopback sockets. The device's timeline (lockdown requests logged beside the services' own
// entries) shows what was opened, in which order, and what was given back.
#include "lk/backup/live/live_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "lk/backup/live/device_session.hpp"
#include "lk/testkit/afc_sim.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "lk/testkit/np_sim.hpp"
#include "lk/testkit/sock.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "lk/tls/connector.hpp"

namespace lk::backup::live {
namespace {

using namespace std::chrono_literals;
using testkit::AfcSim;
using testkit::LogCapture;
using testkit::MuxAnswer;
using testkit::NpSim;
using testkit::SimDevice;
using wire::plist::Dictionary;
using wire::plist::Value;
using Lines = std::vector<std::string>;

constexpr std::uint32_t kMuxId = 4;
const std::string kSerial = "00008030001A2B3C4D5E6F70";
const std::string kDeviceUdid = "00008030-001A2B3C4D5E6F70";

const Lines kObserves = {
    "notification_proxy:observe com.apple.itunes-client.syncCancelRequest",
    "notification_proxy:observe com.apple.itunes-client.syncSuspendRequest",
    "notification_proxy:observe com.apple.itunes-client.syncResumeRequest",
    "notification_proxy:observe com.apple.mobile.backup.domain_changed",
    "notification_proxy:observe com.apple.LocalAuthentication.ui.presented",
    "notification_proxy:observe com.apple.LocalAuthentication.ui.dismissed",
};
const std::string kPostWill = "notification_proxy:post com.apple.itunes-mobdev.syncWillStart";
const std::string kPostRequest = "notification_proxy:post com.apple.itunes-mobdev.syncLockRequest";
const std::string kPostDid = "notification_proxy:post com.apple.itunes-mobdev.syncDidStart";
const std::string kPostFinish = "notification_proxy:post com.apple.itunes-mobdev.syncDidFinish";
const Lines kTeardown = {"afc:unlock",
                         "afc:close",
                         "afc:closed",
                         kPostFinish,
                         "notification_proxy:Shutdown",
                         "notification_proxy:ProxyDeath"};

struct Point {
  SetupFailure::Kind kind = SetupFailure::Kind::Other;
  SetupStep step = SetupStep::ListDevices;
  friend bool operator==(const Point&, const Point&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Point& p) {
    return os << static_cast<int>(p.kind) << "/" << variant_name(p.step);
  }
};
Point point_of(const SetupFailure& f) { return {f.kind, f.step}; }
Point step_point(SetupStep step) { return {SetupFailure::Kind::Other, step}; }
const Point kNotListed{SetupFailure::Kind::NotListed, SetupStep::ListDevices};
const Point kChangedId{SetupFailure::Kind::OtherDeviceId, SetupStep::ListDevices};

std::string text_of(const DetachWatch::Event& e) {
  switch (e.kind) {
    case DetachWatch::Event::Kind::Detached:
      return "detached " + std::to_string(e.device_id);
    case DetachWatch::Event::Kind::Other:
      return "other";
    case DetachWatch::Event::Kind::Ended:
      return "ended";
  }
  return "?";
}

Lines only(const Lines& lines, std::string_view service) {
  Lines out;
  for (const auto& l : lines)
    if (l.starts_with(std::string(service) + ":")) out.push_back(l);
  return out;
}

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::ptrdiff_t at(const Lines& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// As the device tunnel, counting the tunnels the device took up. With `reset_host`, a device end
// that fails resets the host's end, so the host's next write fails as it would on a device that
// went away.
testkit::TunnelHandler relay_tunnel(SimDevice& device, std::uint16_t port,
                                    std::shared_ptr<std::atomic<int>> opened,
                                    bool reset_host = false) {
  return [&device, port, opened, reset_host](int fd) {
    std::optional<int> inner = device.open_port(port);
    if (!inner) return;
    ++*opened;
    std::uint8_t buf[16384];
    testkit::sock::Watch w[2] = {{fd}, {*inner}};
    bool device_ended = false;
    for (bool done = false; !done;) {
      if (testkit::sock::wait(w, -1) < 0) break;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!w[i].ready) continue;
        const long n = testkit::sock::recv_some(w[i].fd, buf, sizeof buf);
        if (n <= 0) device_ended = i == 1;
        if (n <= 0 || testkit::sock::send_some(w[1 - i].fd, buf, static_cast<std::size_t>(n)) != n)
          done = true;
      }
    }
    if (reset_host && device_ended) testkit::sock::abort_on_close(fd);
    testkit::sock::shutdown_both(*inner);
    testkit::sock::close(*inner);
  };
}

class LiveDeviceTest : public ::testing::Test {
 public:
  void SetUp() override {
    LogCapture::instance().clear();
    ASSERT_NE(mux_sim, nullptr);
    testkit::MuxDevice attached;
    attached.device_id = kMuxId;
    attached.serial = kSerial;
    mux_sim->attach(attached);
    mux_sim->set_pair_record(kSerial, testkit::test_identity().pair_record_bytes());
    mux_sim->on_connect(kMuxId, testkit::kLockdownPort,
                        relay_tunnel(device, testkit::kLockdownPort, tunnels));
    // StartService hands out ports counting up from 49152.
    for (std::uint16_t port = 49152; port < 49152 + 48; ++port)
      mux_sim->on_connect(kMuxId, port, relay_tunnel(device, port, tunnels));
    device.add_service(std::string(services::kNotificationProxyService), np->spec());
    device.add_service(std::string(kAfcService), afc->spec(true));
    device.add_service(std::string(testkit::kMb2Service), mb2->spec(true));
    // Each service logs what reached it before another service logs what came after.
    np->before_command([a = std::weak_ptr<AfcSim>(afc)] {
      if (auto p = a.lock()) p->settle();
    });
    afc->before_request([n = std::weak_ptr<NpSim>(np)] {
      if (auto p = n.lock()) p->settle();
    });
    device.set_behaviour(testkit::DeviceBehaviour{});
    script_lockdown({});
  }

  // Lockdown requests go to the timeline too; `answer` may replace the device's answer.
  void script_lockdown(
      std::function<std::optional<Dictionary>(const std::string& verb, const Dictionary&)> answer) {
    testkit::DeviceBehaviour b = device.behaviour();
    b.script = [this,
                answer](const Dictionary& request) -> std::optional<std::optional<Dictionary>> {
      auto text = [&](std::string_view key) {
        const Value* v = request.find(key);
        return v && v->as_string() ? *v->as_string() : std::string();
      };
      std::string line = text("Request");
      if (line == "StartService") line += " " + text("Service");
      if (line == "GetValue" && !text("Domain").empty()) line += " " + text("Domain");
      np->settle();
      afc->settle();
      device.events().add("lockdown", line);
      if (answer) {
        if (auto a = answer(line, request)) return std::optional<Dictionary>(std::move(*a));
      }
      return std::nullopt;
    };
    device.set_behaviour(std::move(b));
  }
  // The device answers `line` with the lockdown error `error`.
  void refuse(std::string line, std::string error) {
    script_lockdown([line, error](const std::string& seen,
                                  const Dictionary& request) -> std::optional<Dictionary> {
      if (seen != line) return std::nullopt;
      return Dictionary{{"Request", *request.find("Request")}, {"Error", Value(error)}};
    });
  }

  // The simulator sees AFC's connection end on its own thread, unordered with what the program
  // does next on other services; only its place after the program's own close is the program's
  // doing, so it is shown there.
  Lines timeline() const {
    np->settle();
    afc->settle();
    Lines lines = device.events().lines();
    const auto closed = std::find(lines.begin(), lines.end(), "afc:closed");
    const auto close = std::find(lines.begin(), lines.end(), "afc:close");
    if (closed != lines.end() && close != lines.end() && close < closed) {
      lines.erase(closed);
      lines.insert(std::find(lines.begin(), lines.end(), "afc:close") + 1, "afc:closed");
    }
    return lines;
  }
  // The timeline once `line` is in it.
  Lines timeline_after(const std::string& line) const {
    EXPECT_TRUE(device.events().wait_for(line, 10s)) << line;
    return timeline();
  }
  std::vector<testkit::CapturedEvent> logged(std::string_view target,
                                             std::string_view message) const {
    return LogCapture::instance().find(target, message);
  }

  usbmux::MuxClient mux_client() const {
    usbmux::MuxConfig config;
    config.endpoint = mux_sim->endpoint();
    return usbmux::MuxClient{config};
  }

  std::unique_ptr<testkit::UsbmuxdSim> mux_sim = testkit::UsbmuxdSim::start();
  SimDevice device;
  std::shared_ptr<std::atomic<int>> tunnels = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<NpSim> np = NpSim::create(device.events());
  std::shared_ptr<AfcSim> afc = AfcSim::create(device.events());
  std::shared_ptr<testkit::Mb2Sim> mb2 = testkit::Mb2Sim::create(device.events());
  std::shared_ptr<tls::DeviceTlsConnector> connector =
      std::make_shared<tls::DeviceTlsConnector>(tls::CertPolicy::Strict);
  LiveDevice live{mux_client(), connector};
  wire::CancelToken token;
};

const Lines kOpened = {"lockdown:QueryType", "lockdown:StartSession", "lockdown:GetValue",
                       "lockdown:GetValue com.apple.mobile.backup"};

TEST_F(LiveDeviceTest, APreflightOpensEverythingInOrderAndShutDownGivesItBack) {
  auto prepared = live.preflight(kDeviceUdid, false, kMuxId, token);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().error.display();
  const DeviceInfo& facts = prepared->info;
  EXPECT_EQ(facts.device_name, "Simulated Device");
  EXPECT_EQ(facts.product_type, "iPhone14,2");
  EXPECT_EQ(facts.product_version, "17.5");
  EXPECT_EQ(facts.build_version, "21F79");
  EXPECT_EQ(facts.serial_number, std::optional<std::string>("F2LXK0AAAAAA"));
  EXPECT_EQ(facts.device_id, std::optional<std::uint32_t>(kMuxId));
  EXPECT_FALSE(facts.certificate_mismatch);
  EXPECT_EQ(facts.password_protected, std::optional<bool>(true));
  EXPECT_EQ(afc->holder(services::kSyncLockFile), std::optional<int>(1));

  // Lockdown is used in this order and closed once mobilebackup2 is up; each service in its
  // own order; and each service starts only after the steps before it were answered.
  const Lines opened = timeline_after("lockdown:StopSession");
  EXPECT_EQ(only(opened, "lockdown"),
            concat({kOpened,
                    {"lockdown:StartService com.apple.mobile.notification_proxy",
                     "lockdown:StartService com.apple.afc",
                     "lockdown:StartService com.apple.mobilebackup2", "lockdown:StopSession"}}));
  EXPECT_EQ(only(opened, "notification_proxy"),
            concat({kObserves, {kPostWill, kPostRequest, kPostDid}}));
  EXPECT_EQ(only(opened, "afc"), (Lines{"afc:open /com.apple.itunes.lock_sync", "afc:lock"}));
  EXPECT_LT(at(opened, "lockdown:StartService com.apple.afc"),
            at(opened, "afc:open /com.apple.itunes.lock_sync"));
  EXPECT_LT(at(opened, "afc:lock"), at(opened, "lockdown:StartService com.apple.mobilebackup2"));
  // Every lockdown request after QueryType travelled inside the session's TLS.
  for (const auto& r : device.received()) {
    const Value* verb = r.body.find("Request");
    if (*verb->as_string() != "QueryType" && *verb->as_string() != "StartSession") {
      EXPECT_TRUE(r.inside_tls) << *verb->as_string();
    }
  }

  // Notifications the device relays reach the session.
  np->relay("com.apple.itunes-client.syncCancelRequest");
  std::optional<std::string> relayed;
  while (!relayed) {
    auto next = prepared->services->next_notification(token);
    ASSERT_TRUE(next.has_value()) << next.error().display();
    relayed = std::move(*next);
  }
  EXPECT_EQ(*relayed, "com.apple.itunes-client.syncCancelRequest");

  device.events().clear();
  prepared->services->shut_down();
  EXPECT_EQ(timeline(), kTeardown);
  EXPECT_EQ(afc->holder(services::kSyncLockFile), std::nullopt);
  EXPECT_EQ(afc->open_files(), 0);
  EXPECT_TRUE(afc->violations().empty());
  EXPECT_TRUE(logged("lk_backup::live", "releasing the sync lock failed").empty());
  prepared->channel->close_without_disconnect();
  EXPECT_TRUE(device.events().wait_for("mobilebackup2:host closed"));
}

// A step that fails releases what the steps before it opened, in the teardown order, and always
// closes lockdown last.
TEST_F(LiveDeviceTest, AFailureAtEachStepReleasesWhatWasOpened) {
  struct Case {
    std::string name;
    std::function<void(LiveDeviceTest&)> arrange;
    std::string error;
    Point point;
    std::optional<std::uint32_t> device_id;
    Lines lockdown;  // what lockdown saw
    Lines services;  // what the other services saw, in order
  };
  const Lines np_only = {"lockdown:StartService com.apple.mobile.notification_proxy"};
  const Lines np_afc = concat({np_only, {"lockdown:StartService com.apple.afc"}});
  const std::vector<Case> cases = {
      {"list_devices",
       [](LiveDeviceTest& t) { t.mux_sim->script("ListDevices", MuxAnswer::result(99)); },
       "protocol error: pair record storage failed (errno 99)",
       step_point(SetupStep::ListDevices),
       kMuxId,
       {},
       {}},
      {"no pair record",
       [](LiveDeviceTest& t) { t.mux_sim->script("ReadPairRecord", MuxAnswer::result(2)); },
       "the device does not trust this computer (no_pair_record)",
       step_point(SetupStep::PairRecord),
       kMuxId,
       {},
       {}},
      {"unusable pair record",
       [](LiveDeviceTest& t) {
         t.mux_sim->set_pair_record(kSerial, testkit::plist_xml_bytes(Dictionary{}));
       },
       "the device does not trust this computer (pair_record_unusable)",
       step_point(SetupStep::PairRecord),
       kMuxId,
       {},
       {}},
      {"lockdown port refused",
       [](LiveDeviceTest& t) { t.mux_sim->script("Connect", MuxAnswer::result(3)); },
       "protocol error: device refused port 62078",
       step_point(SetupStep::Lockdown),
       kMuxId,
       {},
       {}},
      {"tls refused",
       [](LiveDeviceTest& t) {
         testkit::DeviceBehaviour b = t.device.behaviour();
         b.tls_mode = testkit::DeviceBehaviour::TlsMode::Close;
         t.device.set_behaviour(b);
       },
       "the device does not trust this computer (handshake_rejected)",
       step_point(SetupStep::Tls),
       kMuxId,
       {"lockdown:QueryType", "lockdown:StartSession"},
       {}},
      {"another device key",
       [](LiveDeviceTest& t) {
         testkit::DeviceBehaviour b = t.device.behaviour();
         b.use_other_key = true;
         t.device.set_behaviour(b);
       },
       "the device does not trust this computer (handshake_rejected)",
       step_point(SetupStep::Tls),
       kMuxId,
       {"lockdown:QueryType", "lockdown:StartSession"},
       {}},
      {"values",
       [](LiveDeviceTest& t) { t.refuse("GetValue com.apple.mobile.backup", "GetProhibited"); },
       "protocol error: lockdown error GetProhibited",
       step_point(SetupStep::Lockdown),
       kMuxId,
       concat({kOpened, {"lockdown:StopSession"}}),
       {}},
      {"notification_proxy start",
       [](LiveDeviceTest& t) {
         t.refuse("StartService com.apple.mobile.notification_proxy", "ServiceLimit");
       },
       "protocol error: lockdown error ServiceLimit",
       step_point(SetupStep::StartService),
       kMuxId,
       concat({kOpened, np_only, {"lockdown:StopSession"}}),
       {}},
      {"afc start",
       [](LiveDeviceTest& t) { t.refuse("StartService com.apple.afc", "ServiceLimit"); },
       "protocol error: lockdown error ServiceLimit", step_point(SetupStep::StartService), kMuxId,
       concat({kOpened, np_afc, {"lockdown:StopSession"}}), kObserves},
      {"sync lock",
       [](LiveDeviceTest& t) {
         t.afc->fault(AfcSim::Request::Lock, {AfcSim::Fault::Kind::Status, 7});
       },
       "protocol error: AFC error 7", step_point(SetupStep::SyncLock), kMuxId,
       concat({kOpened, np_afc, {"lockdown:StopSession"}}),
       concat({kObserves,
               {kPostWill, "afc:open /com.apple.itunes.lock_sync", kPostRequest, "afc:lock",
                "afc:close", "afc:closed"}})},
      {"mobilebackup2 start",
       [](LiveDeviceTest& t) { t.refuse("StartService com.apple.mobilebackup2", "ServiceLimit"); },
       "protocol error: lockdown error ServiceLimit", step_point(SetupStep::StartService), kMuxId,
       concat({kOpened,
               np_afc,
               {"lockdown:StartService com.apple.mobilebackup2", "lockdown:StopSession"}}),
       concat(
           {kObserves,
            {kPostWill, "afc:open /com.apple.itunes.lock_sync", kPostRequest, "afc:lock", kPostDid},
            kTeardown})},
  };
  // Each case on a device and usbmuxd of its own, so nothing a case left in flight (a command
  // still in its tunnel) can reach the next case's timeline.
  struct CaseRig final : LiveDeviceTest {
    ~CaseRig() override { mux_sim->stop(); }  // its tunnels use the device
    void TestBody() override {}
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = std::make_unique<CaseRig>();
    LiveDeviceTest& t = *rig;
    t.SetUp();
    c.arrange(t);
    LiveDevice dev{t.mux_client(), t.connector};
    auto r = dev.preflight(kDeviceUdid, false, kMuxId, t.token);
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().error.display(), c.error);
    }
    EXPECT_EQ(point_of(r.error()), c.point);
    EXPECT_EQ(r.error().device_id, c.device_id);
    // Once the device has seen every tunnel close it has read all that was sent on them: a
    // command sent without waiting for an answer can still be in its tunnel before that.
    const bool all_closed = t.device.wait_closed(t.tunnels->load(), 10s);
    const Lines seen = c.lockdown.empty() ? t.timeline() : t.timeline_after(c.lockdown.back());
    EXPECT_EQ(only(seen, "lockdown"), c.lockdown);
    Lines rest;
    for (const auto& l : seen)
      if (!l.starts_with("lockdown:")) rest.push_back(l);
    if (c.services == kObserves) {
      // notification_proxy was dropped at once; what of its commands reached the device before
      // the tunnel closed varies.
      EXPECT_LE(rest.size(), kObserves.size());
      EXPECT_TRUE(std::equal(rest.begin(), rest.end(), kObserves.begin()));
    } else {
      // Each service in its own order. Across services only what the host waited for is
      // ordered: a command it sent without an answer may still be in its tunnel.
      for (const char* service : {"afc", "notification_proxy"})
        EXPECT_EQ(only(rest, service), only(c.services, service)) << service;
    }
    if (!c.services.empty() && c.services.back() == kTeardown.back()) {
      // Each service's release is in its order above; across them, the sync lock is given
      // back (the host waits for that answer) before the sync's end is posted.
      ASSERT_GE(at(rest, kTeardown.front()), 0);
      EXPECT_LT(at(rest, kTeardown.front()), at(rest, kPostFinish));
    }
    if (!c.services.empty() && c.services.back() != kObserves.back()) {
      EXPECT_GT(at(seen, "lockdown:StopSession"), at(seen, c.services.back()));
    }
    // The host gave back every tunnel and every file it opened.
    EXPECT_TRUE(all_closed);
    EXPECT_EQ(t.afc->open_files(), 0);
    EXPECT_EQ(t.afc->holder(services::kSyncLockFile), std::nullopt);
  }
}

TEST_F(LiveDeviceTest, EncryptionOnStopsABackupButNotTheEncryptionChange) {
  device.set_value("com.apple.mobile.backup", "WillEncrypt", Value(true));
  auto backup = live.preflight(kDeviceUdid, false, std::nullopt, token);
  ASSERT_FALSE(backup.has_value());
  EXPECT_EQ(backup.error().error.display(), "backup encryption is on (preflight)");
  EXPECT_EQ(point_of(backup.error()), step_point(SetupStep::Lockdown));
  EXPECT_EQ(timeline_after("lockdown:StopSession"), concat({kOpened, {"lockdown:StopSession"}}));

  device.events().clear();
  auto change = live.preflight(kDeviceUdid, true, std::nullopt, token);
  ASSERT_TRUE(change.has_value()) << change.error().error.display();
  // Nothing answers an observe, and without AFC nothing the preflight waits for comes after
  // them on the device: they are on its timeline once the last of them has reached it.
  ASSERT_TRUE(device.events().wait_for(kObserves.back(), 10s)) << kObserves.back();
  const Lines opened = timeline_after("lockdown:StopSession");
  EXPECT_EQ(only(opened, "afc"), Lines{});
  EXPECT_EQ(only(opened, "notification_proxy"), kObserves);
  EXPECT_EQ(only(opened, "lockdown"),
            concat({kOpened,
                    {"lockdown:StartService com.apple.mobile.notification_proxy",
                     "lockdown:StartService com.apple.mobilebackup2", "lockdown:StopSession"}}));
  ASSERT_TRUE(mb2->wait_finished());  // its lines come after the preflight returns
  device.events().clear();
  change->services->shut_down();
  EXPECT_EQ(timeline_after("notification_proxy:ProxyDeath"),
            (Lines{"notification_proxy:Shutdown", "notification_proxy:ProxyDeath"}));

  auto state = live.read_encryption_state(kDeviceUdid, token);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->will_encrypt, std::optional<bool>(true));
}

TEST_F(LiveDeviceTest, OddValuesAndAnUnknownEncryptionStateDoNotStopABackup) {
  // All values answered with a text instead of a dictionary, and an empty backup domain.
  script_lockdown([](const std::string& line, const Dictionary&) -> std::optional<Dictionary> {
    if (line == "GetValue")
      return Dictionary{{"Request", Value("GetValue")}, {"Value", Value("x")}};
    if (line == "GetValue com.apple.mobile.backup") {
      return Dictionary{{"Request", Value("GetValue")}, {"Value", Value(Dictionary{})}};
    }
    return std::nullopt;
  });
  auto prepared = live.preflight(kDeviceUdid, false, std::nullopt, token);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().error.display();
  EXPECT_EQ(prepared->info.device_name, "");
  EXPECT_EQ(prepared->info.product_version, "");
  EXPECT_EQ(prepared->info.serial_number, std::nullopt);
  EXPECT_EQ(prepared->info.password_protected, std::nullopt);
  EXPECT_EQ(prepared->info.device_id, std::optional<std::uint32_t>(kMuxId));
  auto state = live.read_encryption_state(kDeviceUdid, token);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->will_encrypt, std::nullopt);
  prepared->services->shut_down();

  script_lockdown({});
  device.set_value("com.apple.mobile.backup", "RequiresEncryption", Value(false));
  state = live.read_encryption_state(kDeviceUdid, token);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->will_encrypt, std::optional<bool>(false));
  EXPECT_EQ(state->requires_encryption, std::optional<bool>(false));
}

// Another host's sync lock that is let go after a few answers is waited for: the preflight asks
// again until the lock is granted, and the backup goes on holding it.
TEST_F(LiveDeviceTest, ASyncLockBusyForAFewAnswersIsWaitedFor) {
  afc->busy_for(3);
  auto prepared = live.preflight(kDeviceUdid, false, kMuxId, token);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().error.display();
  EXPECT_EQ(afc->holder(services::kSyncLockFile), std::optional<int>(1));
  const Lines opened = timeline_after("lockdown:StopSession");
  // Each request shows as "lock", a busy answer as "lock busy" after it.
  EXPECT_EQ(only(opened, "afc"),
            (Lines{"afc:open /com.apple.itunes.lock_sync", "afc:lock", "afc:lock busy", "afc:lock",
                   "afc:lock busy", "afc:lock", "afc:lock busy", "afc:lock"}));
  EXPECT_EQ(only(opened, "notification_proxy"),
            concat({kObserves, {kPostWill, kPostRequest, kPostDid}}));
  ASSERT_TRUE(mb2->wait_finished());  // its lines come after the preflight returns
  device.events().clear();
  prepared->services->shut_down();
  EXPECT_EQ(timeline(), kTeardown);
  prepared->channel->close_without_disconnect();
}

// A session dropped without shut_down still gives the lock back, but posts nothing and sends
// notification_proxy no Shutdown.
TEST_F(LiveDeviceTest, ADroppedSessionReleasesTheLockBestEffort) {
  auto prepared = live.preflight(kDeviceUdid, false, kMuxId, token);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().error.display();
  ASSERT_TRUE(mb2->wait_finished());  // its lines come after the preflight returns
  device.events().clear();
  prepared->services.reset();
  EXPECT_EQ(timeline_after("afc:closed"), (Lines{"afc:unlock", "afc:close", "afc:closed"}));
  EXPECT_EQ(afc->holder(services::kSyncLockFile), std::nullopt);
  EXPECT_EQ(
      logged("lk_services::sync_lock", "sync lock dropped without release; releasing best-effort")
          .size(),
      1u);
}

TEST_F(LiveDeviceTest, OnlyUsbListingsMatchAndUdidsCompareWithoutCase) {
  struct Case {
    std::string serial;
    std::string connection;
    std::string asked;
    bool found;
  };
  const std::vector<Case> cases = {
      {"00008030001A2B3C4D5E6F70", "USB", "00008030-001a2b3c4d5e6f70", true},
      {"00008030001a2b3c4d5e6f70", "USB", "00008030-001A2B3C4D5E6F70", true},
      {"00008030001A2B3C4D5E6F70", "USB", "00008030001A2B3C4D5E6F70", false},
      {"00008030001A2B3C4D5E6F70", "USB", "00008030-001A2B3C4D5E6F7", false},
      {"00008030001A2B3C4D5E6F70", "Network", kDeviceUdid, false},
      {"00008030001A2B3C4D5E6F70", "Wireless", kDeviceUdid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial + " " + c.connection + " " + c.asked);
    mux_sim->detach(kMuxId);
    testkit::MuxDevice d;
    d.device_id = 7;
    d.serial = c.serial;
    d.connection_type = c.connection;
    mux_sim->attach(d);
    mux_sim->set_pair_record(c.serial, testkit::test_identity().pair_record_bytes());
    auto connected = live.connect(c.asked, token);
    auto presence = live.find_device(c.asked, token);
    if (c.found) {
      EXPECT_TRUE(connected.has_value()) << connected.error().display();
      EXPECT_EQ(presence, DevicePresence::listed(7));
    } else {
      ASSERT_FALSE(connected.has_value());
      EXPECT_EQ(connected.error().display(), "device not found");
      EXPECT_EQ(presence, DevicePresence::not_listed());
      auto r = live.preflight(c.asked, false, std::nullopt, token);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(point_of(r.error()), kNotListed);
      EXPECT_EQ(r.error().device_id, std::nullopt);
    }
    mux_sim->detach(7);
  }
  // The record is asked for under the serial as listed, never the UDID form.
  for (const auto& r : mux_sim->requests()) {
    if (r.command != "ReadPairRecord") continue;
    const Value* id = r.body.find("PairRecordID");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->as_string()->find('-'), std::string::npos) << *id->as_string();
  }
}

TEST_F(LiveDeviceTest, AChangedDeviceIdEndsThePreflightBeforeThePairRecord) {
  auto r = live.preflight(kDeviceUdid, false, 9, token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.display(), "the connection to the device was lost (detached)");
  EXPECT_EQ(point_of(r.error()), kChangedId);
  EXPECT_EQ(r.error().device_id, std::optional<std::uint32_t>(9));
  for (const auto& req : mux_sim->requests()) EXPECT_NE(req.command, "ReadPairRecord");
  EXPECT_EQ(timeline(), Lines{});
}

TEST_F(LiveDeviceTest, ASilentUsbmuxdIsNoAnswer) {
  mux_sim->script("ListDevices", MuxAnswer::silent());
  EXPECT_EQ(live.find_device(kDeviceUdid, token), DevicePresence::no_answer());
  mux_sim->stop();
  EXPECT_EQ(live.find_device(kDeviceUdid, token), DevicePresence::no_answer());
}

TEST_F(LiveDeviceTest, ShutDownGivesProxyDeathOneSecondAtMost) {
  auto prepared = live.preflight(kDeviceUdid, false, kMuxId, token);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().error.display();
  np->on_shutdown(NpSim::ShutdownAnswer::Never);
  // The device takes up mobilebackup2 after the host's handshake is done: its lines come first.
  ASSERT_TRUE(mb2->wait_finished());
  device.events().clear();
  prepared->services->shut_down();
  EXPECT_EQ(timeline(), Lines(kTeardown.begin(), kTeardown.end() - 1));
  EXPECT_EQ(
      logged("lk_services::notification_proxy", "no ProxyDeath before the close budget ran out")
          .size(),
      1u);
}

TEST_F(LiveDeviceTest, ShutDownWithTheDeviceGoneStillRunsEveryStep) {
  // notification_proxy gets the first port; its tunnel passes the device's reset on to the host.
  mux_sim->on_connect(kMuxId, 49152, relay_tunnel(device, 49152, tunnels, true));
  auto prepared = live.preflight(kDeviceUdid, false, kMuxId, token);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().error.display();
  afc->fault(AfcSim::Request::Unlock, {AfcSim::Fault::Kind::Silence});
  np->fail_command(10);  // six observes and three posts went through
  ASSERT_TRUE(device.events().wait_for("notification_proxy:reset"));
  prepared->services->shut_down();
  auto steps = logged("lk_services::sync_lock", "releasing the sync lock failed");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].fields["step"], "unlock");
  EXPECT_EQ(steps[1].fields["step"], "close");
  EXPECT_EQ(logged("lk_services::sync_lock", "posting syncDidFinish failed").size(), 1u);
  auto summary = logged("lk_backup::live", "releasing the sync lock failed");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].fields["error"], steps[0].fields["error"]);
  EXPECT_EQ(logged("lk_backup::live", "closing notification_proxy failed").size(), 1u);
}

TEST_F(LiveDeviceTest, TheDetachWatchSeesDetachesAndEndsOnCancel) {
  wire::CancelToken own;
  auto watch = live.watch_detach(own);
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(mux_sim->wait_for_listeners(1));
  testkit::MuxDevice other;
  other.device_id = 5;
  other.serial = "00008030000000000000AAAA";
  mux_sim->attach(other);
  // usbmuxd first announces the devices already attached.
  EXPECT_EQ(text_of(watch->next_event(own)), "other");
  EXPECT_EQ(text_of(watch->next_event(own)), "other");
  mux_sim->detach(5);
  EXPECT_EQ(text_of(watch->next_event(own)), "detached 5");
  mux_sim->detach(kMuxId);
  EXPECT_EQ(text_of(watch->next_event(own)), "detached 4");
  std::thread canceller([own] { own.cancel(wire::CancelReason::Shutdown); });
  EXPECT_EQ(text_of(watch->next_event(own)), "ended");
  canceller.join();

  mux_sim->stop();
  EXPECT_EQ(live.watch_detach(wire::CancelToken()), nullptr);
  EXPECT_EQ(logged("lk_backup::live", "the run's usbmuxd watch could not start").size(), 1u);
}

}  // namespace
}  // namespace lk::backup::live
