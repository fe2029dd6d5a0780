// Service and device requests through the built program against the simulated usbmuxd and
// the simulated device's lockdown, over real sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lk/base/json.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "host.hpp"
#include "process.hpp"

namespace {

using lk::base::Json;
using lk::testkit::MuxAnswer;
using lk::testkit::MuxDevice;
using lk::testkit::UsbmuxdSim;
using lk::wire::plist::Dictionary;
using lk::wire::plist::Value;

const std::string kSerial = "00008030001A2B3C4D5E6F70";  // the test identity's device
const std::string kUdid = "00008030-001A2B3C4D5E6F70";

MuxDevice usb(std::uint32_t id, std::string serial) {
  MuxDevice d;
  d.device_id = id;
  d.serial = std::move(serial);
  return d;
}
MuxDevice network(std::uint32_t id, std::string serial) {
  MuxDevice d = usb(id, std::move(serial));
  d.connection_type = "Network";
  d.product_id.reset();
  d.location_id.reset();
  return d;
}

using e2e::Host;

std::size_t count(const UsbmuxdSim& sim, const std::string& command) {
  std::size_t n = 0;
  for (const auto& r : sim.requests()) n += r.command == command ? 1 : 0;
  return n;
}

TEST(Service, StatusUpSilentAndRefused) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  const std::string endpoint = "127.0.0.1:" + std::to_string(sim->port());
  Host host(sim->port());

  Json up = host.request(R"({"id":1,"method":"service.status"})")["result"];
  EXPECT_EQ(up["reachable"], true);
  EXPECT_TRUE(up["latencyMs"].is_number_unsigned()) << up;
  EXPECT_EQ(up["endpoint"], endpoint);
  EXPECT_TRUE(up["problem"].is_null());

  // usbmuxd takes the request and never answers: one answer by the deadline. The probe
  // gives up 100 ms before it, so the handler usually answers with its own timeout text,
  // else the watchdog answers with the deadline's.
  sim->script("ReadBUID", MuxAnswer::silent());
  Json silent = host.request(R"({"id":2,"method":"service.status","params":{"timeoutMs":300}})")["result"];
  EXPECT_EQ(silent["reachable"], false);
  EXPECT_TRUE(silent["latencyMs"].is_null());
  EXPECT_EQ(silent["endpoint"], endpoint);
  EXPECT_EQ(silent["problem"]["problem"], "timeout") << silent;

  sim->stop();
  Json refused = host.request(R"({"id":3,"method":"service.status"})")["result"];
  EXPECT_EQ(refused["reachable"], false);
  EXPECT_TRUE(refused["latencyMs"].is_null());
  EXPECT_EQ(refused["problem"]["problem"], "connection_refused") << refused;
  // Whatever the silent probe does later, request 2 was answered once.
  host.sync();
  std::size_t answers = 0;
  for (const auto& j : host.since(0)) answers += (!j.contains("seq") && j["id"] == 2) ? 1 : 0;
  EXPECT_EQ(answers, 1u);
}

TEST(Devices, ListWithAndWithoutTheWatch) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  sim->attach(usb(1, kSerial));
  sim->attach(network(2, "abcdef0123456789abcdef01"));
  Host host(sim->port());

  Json list = host.request(R"({"id":1,"method":"devices.list"})")["result"];
  EXPECT_EQ(list, (Json{{"devices",
                         {{{"connection", "usb"},
                           {"facts", nullptr},
                           {"locationId", 0x14100000},
                           {"muxId", 1},
                           {"productId", 0x12A8},
                           {"trust", nullptr},
                           {"udid", kUdid}}}},
                        {"problem", nullptr}}));
  Json all = host.request(R"({"id":2,"method":"devices.list","params":{"includeNetwork":true}})")["result"];
  ASSERT_EQ(all["devices"].size(), 2u) << all;
  EXPECT_EQ(all["devices"][1]["udid"], "abcdef01-23456789abcdef01");  // letter case as reported
  EXPECT_EQ(all["devices"][1]["connection"], "network");
  EXPECT_TRUE(all["devices"][1]["productId"].is_null());

  // With the watch running and usbmuxd up, the list comes from the watch, not from usbmuxd.
  Json watch = host.request(R"({"id":3,"method":"devices.watch"})");
  EXPECT_EQ(watch["result"], (Json{{"service", "up"}}));
  std::size_t listings = count(*sim, "ListDevices");
  Json watched = host.request(R"({"id":4,"method":"devices.list","params":{"includeNetwork":true}})")["result"];
  EXPECT_EQ(watched, all);
  EXPECT_EQ(count(*sim, "ListDevices"), listings);

  // usbmuxd down without the watch: an empty list with the problem, not an error.
  host.request(R"({"id":5,"method":"devices.unwatch"})");
  sim->stop();
  Json down = host.request(R"({"id":6,"method":"devices.list"})")["result"];
  EXPECT_EQ(down["devices"], Json::array());
  EXPECT_EQ(down["problem"]["problem"], "connection_refused");
}

TEST(Devices, WatchAttachDetachReplugLossAndUnwatch) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  sim->attach(usb(1, kSerial));
  sim->attach(network(2, "net-device"));
  Host host(sim->port());

  std::size_t mark = host.mark();
  Json watch = host.request(R"({"id":"w","method":"devices.watch"})");
  EXPECT_EQ(watch["result"], (Json{{"service", "up"}}));
  // The request's own announcements come before its answer and carry its id.
  auto before = host.since(mark);
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(before[0]["event"], "device.attached");
  EXPECT_EQ(before[0]["requestId"], "w");
  EXPECT_EQ(before[0]["data"]["muxId"], 1);
  EXPECT_EQ(before[1]["id"], "w");  // the network device is not announced
  // A second watch answers at once and announces nothing, whatever it asks for.
  mark = host.mark();
  EXPECT_EQ(host.request(R"({"id":"w2","method":"devices.watch","params":{"includeNetwork":true}})")["result"],
            (Json{{"service", "up"}}));
  EXPECT_EQ(host.since(mark).size(), 1u);

  ASSERT_TRUE(sim->wait_for_listeners(1));
  sim->attach(usb(3, "second-device"));
  Json a = host.event("device.attached");
  EXPECT_EQ(a["data"]["muxId"], 3);
  EXPECT_FALSE(a.contains("requestId"));
  sim->detach(3);
  EXPECT_EQ(host.event("device.detached")["data"], (Json{{"muxId", 3}, {"udid", "second-device"}}));

  // Unplugged and plugged in again at once: the old id's detach, then the new attach.
  sim->detach(1);
  sim->attach(usb(4, kSerial));
  Json d = host.wait([](const Json& j) { return j.contains("seq") && j["event"] != "log"; });
  Json r = host.wait([](const Json& j) { return j.contains("seq") && j["event"] != "log"; });
  EXPECT_EQ(d["event"], "device.detached");
  EXPECT_EQ(d["data"]["muxId"], 1);
  EXPECT_EQ(r["event"], "device.attached");
  EXPECT_EQ(r["data"]["muxId"], 4);

  // usbmuxd lost: service.down, every device detached (the network one too), then back.
  sim->stop();
  Json down = host.event("service.down");
  EXPECT_FALSE(down.contains("requestId"));
  Json gone1 = host.event("device.detached");
  Json gone2 = host.event("device.detached");
  EXPECT_EQ(gone1["data"]["muxId"], 2);
  EXPECT_EQ(gone2["data"]["muxId"], 4);
  ASSERT_TRUE(sim->restart());
  EXPECT_EQ(host.event("service.up")["data"]["endpoint"], "127.0.0.1:" + std::to_string(sim->port()));
  EXPECT_EQ(host.event("device.attached")["data"]["udid"], kUdid);

  // Unwatched: the watch stops, and later attaches reach nobody.
  EXPECT_EQ(host.request(R"({"id":"u","method":"devices.unwatch"})")["result"], Json::object());
  mark = host.mark();
  sim->attach(usb(5, "late-device"));
  host.sync();
  for (const auto& j : host.since(mark)) EXPECT_NE(j.value("event", ""), "device.attached") << j;
}

TEST(Devices, WatchWithUsbmuxdDown) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  std::uint16_t port = sim->port();
  sim->stop();
  Host host(port);
  std::size_t mark = host.mark();
  Json watch = host.request(R"({"id":"w","method":"devices.watch"})");
  EXPECT_EQ(watch["result"], (Json{{"service", "down"}}));
  auto before = host.since(mark);
  EXPECT_EQ(before[0]["event"], "service.down");
  EXPECT_EQ(before[0]["requestId"], "w");
  EXPECT_EQ(before[0]["data"]["problem"], "connection_refused");
  // The watch keeps trying and reports usbmuxd once it is there.
  ASSERT_TRUE(sim->restart());
  sim->attach(usb(1, kSerial));
  EXPECT_EQ(host.event("service.up")["data"]["endpoint"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(host.event("device.attached")["data"]["muxId"], 1);
}

// usbmuxd trickling its ListDevices answer one byte every 100 ms: devices.watch is answered
// once the reply's limit passes, where it used to wait for as long as bytes kept coming.
TEST(Devices, WatchIsAnsweredWhenUsbmuxdTrickles) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  sim->attach(usb(1, kSerial));
  sim->script("ListDevices", MuxAnswer::normal().split(1, std::chrono::milliseconds(100)));
  Host host(sim->port());
  std::size_t mark = host.mark();
  Json watch = host.request(R"({"id":"w","method":"devices.watch"})");
  EXPECT_EQ(watch["result"], (Json{{"service", "down"}})) << watch;
  auto before = host.since(mark);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0]["event"], "service.down");
  EXPECT_EQ(before[0]["data"]["problem"], "timeout") << before[0];
  // The process still answers at once.
  EXPECT_TRUE(host.request(R"({"id":"p","method":"$/ping"})").contains("result"));
}

class DeviceRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = UsbmuxdSim::start();
    ASSERT_TRUE(sim);
    sim->attach(usb(1, kSerial));
    lk::testkit::plug_lockdown(*sim, 1, device);
  }
  void trust() { sim->set_pair_record(kSerial, device.identity().pair_record_bytes()); }

  lk::testkit::SimDevice device;  // outlives the simulated usbmuxd's tunnels
  std::unique_ptr<UsbmuxdSim> sim;
};

TEST_F(DeviceRequests, UntrustedThenTrustedOverTls) {
  device.set_value("com.apple.disk_usage", "TotalDataCapacity", Value(std::int64_t{128000000000}));
  device.set_value("com.apple.disk_usage", "AmountDataAvailable", Value(std::int64_t{28000000000}));
  Host host(sim->port());

  // No pair record: the facts before a session, not trusted, and a first trust event.
  Json info = host.request(R"({"id":1,"method":"device.info","params":{"udid":")" + kUdid + R"("}})");
  Json r = info["result"];
  EXPECT_EQ(r["trust"], "not_trusted") << info;
  EXPECT_EQ(r["trustDetail"], (Json{{"reason", "no_pair_record"}}));
  EXPECT_EQ(r["facts"]["name"], "Simulated Device");
  EXPECT_EQ(r["facts"]["inSession"], false);
  EXPECT_TRUE(r["facts"]["serialNumber"].is_null());
  EXPECT_TRUE(r["encryption"].is_null());
  EXPECT_EQ(r["stale"], false);
  EXPECT_FALSE(r.contains("usedStorageBytes"));
  Json changed = host.seen("device.trust_changed").at(0);
  EXPECT_EQ(changed["data"], (Json{{"trust", "not_trusted"},
                                   {"trustDetail", {{"reason", "no_pair_record"}}},
                                   {"udid", kUdid}}));
  EXPECT_FALSE(changed.contains("requestId"));
  Json enc = host.request(R"({"id":2,"method":"device.encryption","params":{"udid":")" + kUdid + R"("}})");
  EXPECT_EQ(enc["error"]["code"], "device.not_trusted") << enc;
  EXPECT_EQ(enc["error"]["detail"], (Json{{"reason", "no_pair_record"}, {"udid", kUdid}}));
  EXPECT_EQ(host.seen("device.trust_changed").size(), 1u);  // the same verdict again

  // With the pair record: a TLS session, facts from inside it, encryption and storage. The
  // udid in lower case names the same device and is answered as given.
  trust();
  const std::string lower = "00008030-001a2b3c4d5e6f70";
  info = host.request(R"({"id":3,"method":"device.info","params":{"udid":")" + lower +
                      R"(","include":["facts","trust","encryption","storage"]}})");
  r = info["result"];
  EXPECT_EQ(r["udid"], lower);
  EXPECT_EQ(r["trust"], "trusted") << info;
  EXPECT_TRUE(r["trustDetail"].is_null());
  EXPECT_EQ(r["facts"]["inSession"], true);
  EXPECT_EQ(r["facts"]["serialNumber"], "F2LXK0AAAAAA");
  EXPECT_EQ(r["facts"]["passwordProtected"], true);
  EXPECT_EQ(r["encryption"], (Json{{"raw", {{"WillEncrypt", false}}},
                                   {"requiredByPolicy", nullptr},
                                   {"source", "will_encrypt"},
                                   {"state", "off"}}));
  EXPECT_EQ(r["usedStorageBytes"], 100000000000u);
  EXPECT_EQ(r["freeStorageBytes"], 28000000000u);
  EXPECT_EQ(r["certificateMismatch"], false);
  EXPECT_GE(device.handshakes(), 1);

  device.set_value("com.apple.mobile.backup", "WillEncrypt", Value(true));
  enc = host.request(R"({"id":4,"method":"device.encryption","params":{"udid":")" + kUdid + R"("}})");
  EXPECT_EQ(enc["result"], (Json{{"raw", {{"WillEncrypt", true}}},
                                 {"requiredByPolicy", nullptr},
                                 {"source", "will_encrypt"},
                                 {"stale", false},
                                 {"state", "on"}}));
  // The facts a reading filed under the device's udid show in its listing.
  Json list = host.request(R"({"id":5,"method":"devices.list"})")["result"];
  EXPECT_EQ(list["devices"][0]["trust"], "trusted");
  EXPECT_EQ(list["devices"][0]["facts"]["name"], "Simulated Device");

  Json gone = host.request(R"({"id":6,"method":"device.info","params":{"udid":"not-attached"}})");
  EXPECT_EQ(gone["error"]["code"], "device.not_found");
  EXPECT_EQ(gone["error"]["detail"], (Json{{"udid", "not-attached"}}));
}

TEST_F(DeviceRequests, LockedSilentAndForeignDevices) {
  trust();
  Host host(sim->port());

  lk::testkit::DeviceBehaviour locked;
  locked.script = [](const Dictionary& req) -> std::optional<std::optional<Dictionary>> {
    const Value* verb = req.find("Request");
    if (verb && verb->as_string() && *verb->as_string() == "StartSession")
      return Dictionary{{"Request", Value("StartSession")}, {"Error", Value("PasswordProtected")}};
    return std::nullopt;
  };
  device.set_behaviour(locked);
  Json info = host.request(R"({"id":1,"method":"device.info","params":{"udid":")" + kUdid + R"("}})");
  EXPECT_EQ(info["error"]["code"], "device.locked") << info;
  EXPECT_EQ(info["error"]["detail"]["udid"], kUdid);

  // A device that takes the request and never answers: the deadline answers for it.
  lk::testkit::DeviceBehaviour silent;
  silent.script = [](const Dictionary& req) -> std::optional<std::optional<Dictionary>> {
    const Value* verb = req.find("Request");
    if (verb && verb->as_string() && *verb->as_string() == "GetValue") return std::optional<Dictionary>();
    return std::nullopt;
  };
  device.set_behaviour(silent);
  Json timed = host.request(R"({"id":2,"method":"device.encryption","params":{"udid":")" + kUdid +
                            R"(","timeoutMs":400}})");
  EXPECT_EQ(timed["error"]["code"], "device.timeout") << timed;
  EXPECT_EQ(timed["error"]["detail"], (Json{{"reason", "timeout"}, {"udid", kUdid}}));

  // A device whose certificate is not the pair record's gets no session: it is not trusted.
  lk::testkit::DeviceBehaviour foreign;
  foreign.use_other_key = true;
  device.set_behaviour(foreign);
  info = host.request(R"({"id":3,"method":"device.info","params":{"udid":")" + kUdid + R"("}})");
  ASSERT_TRUE(info.contains("result")) << info;
  EXPECT_EQ(info["result"]["trust"], "not_trusted") << info;
  EXPECT_EQ(info["result"]["trustDetail"],
            (Json{{"lockdownError",
                   "TLS handshake failed (HandshakeRejected): the device certificate is not the "
                   "pair record's DeviceCertificate"},
                  {"reason", "handshake_rejected"}}));
}

TEST(Disk, SpaceOfAFolderAndOfAMissingPath) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  Host host(sim->port());
  auto dir = std::filesystem::temp_directory_path();
  Json space = host.request(R"({"id":1,"method":"disk.space","params":{"path":")" + dir.string() + R"("}})");
  ASSERT_TRUE(space.contains("result")) << space;
  EXPECT_GT(space["result"]["totalBytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(space["result"]["freeBytes"].get<std::uint64_t>(), space["result"]["totalBytes"].get<std::uint64_t>());
  const std::string missing = (dir / "morvel-e2e-not-there" / "deeper").string();
  Json none = host.request(R"({"id":2,"method":"disk.space","params":{"path":")" + missing + R"("}})");
  EXPECT_EQ(none["error"], (Json{{"code", "destination.not_found"},
                                 {"detail", {{"path", missing}}},
                                 {"message", "the folder does not exist"},
                                 {"retryable", true}}));
  // A file answers with the figures of the volume that holds it; a link is not followed.
  const auto file = dir / ("morvel-e2e-space-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  Json of_file = host.request(R"({"id":3,"method":"disk.space","params":{"path":")" + file.string() + R"("}})");
  std::filesystem::remove(file);
  ASSERT_TRUE(of_file.contains("result")) << of_file;
  EXPECT_EQ(of_file["result"]["totalBytes"], space["result"]["totalBytes"]);
  const auto dangling = dir / ("morvel-e2e-link-" + std::to_string(::getpid()));
  std::filesystem::create_symlink(dir / "morvel-e2e-not-there", dangling);
  Json of_link = host.request(R"({"id":4,"method":"disk.space","params":{"path":")" + dangling.string() + R"("}})");
  std::filesystem::remove(dangling);
  ASSERT_TRUE(of_link.contains("error")) << of_link;
  EXPECT_EQ(of_link["error"]["detail"]["path"], dangling.string());
}

}  // namespace
