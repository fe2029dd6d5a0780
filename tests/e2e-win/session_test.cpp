// One program serving a host through a whole session against the simulated usbmuxd and device
// over loopback: hello, the device list and watch, a device's information and pairing, free
// space, request lines as a Windows host may write them, and both kinds of shutdown.
#include <gtest/gtest.h>

#include <filesystem>

#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "program.hpp"

namespace {

namespace fs = std::filesystem;
using e2e_win::Json;
using e2e_win::Session;
using lk::testkit::MuxDevice;
using lk::testkit::UsbmuxdSim;
using lk::wire::plist::Value;

const std::string kSerial = "00008030001A2B3C4D5E6F70";  // the test identity's device
const std::string kUdid = "00008030-001A2B3C4D5E6F70";
const std::string kName = "Zoë’s phone — 日本 😀";

MuxDevice usb(std::uint32_t id, std::string serial) {
  MuxDevice d;
  d.device_id = id;
  d.serial = std::move(serial);
  return d;
}

std::string udid_params(const std::string& udid, const std::string& extra = "") {
  return R"("params":{"udid":")" + udid + "\"" + extra + "}";
}

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = UsbmuxdSim::start();
    ASSERT_TRUE(sim);
    sim->attach(usb(1, kSerial));
    lk::testkit::plug_lockdown(*sim, 1, device);
    device.set_value("", "DeviceName", Value(kName));
  }
  std::vector<std::string> args() const {
    return {"--usbmuxd", "127.0.0.1:" + std::to_string(sim->port())};
  }

  lk::testkit::SimDevice device;  // outlives the simulated usbmuxd's tunnels
  std::unique_ptr<UsbmuxdSim> sim;
};

TEST_F(Served, HelloDevicesPairingInformationAndGracefulShutdown) {
  Session s(args());
  Json hello = s.hello();
  ASSERT_TRUE(hello.contains("result")) << hello;
  EXPECT_EQ(hello["result"]["protocol"], (Json{{"major", 1}, {"minor", 2}}));
  EXPECT_EQ(hello["result"]["usbmuxd"], "127.0.0.1:" + std::to_string(sim->port()));
  EXPECT_EQ(hello["result"]["capabilities"].size(), 17u);
  EXPECT_TRUE(hello["result"]["pid"].is_number_unsigned());
  if (e2e_win::windows()) {
    EXPECT_EQ(hello["result"]["sidecar"]["target"], "x86_64-pc-windows-msvc");
  } else {
    EXPECT_EQ(hello["result"]["pid"], s.process().pid());
  }

  Json list = s.request(R"({"id":"l","method":"devices.list"})");
  ASSERT_EQ(list["result"]["devices"].size(), 1u) << list;
  EXPECT_EQ(list["result"]["devices"][0]["udid"], kUdid);
  EXPECT_EQ(list["result"]["devices"][0]["muxId"], 1);
  EXPECT_TRUE(list["result"]["problem"].is_null());

  // The watch announces the attached device before its answer, then follows usbmuxd.
  std::size_t mark = s.mark();
  EXPECT_EQ(s.request(R"({"id":"w","method":"devices.watch"})")["result"],
            (Json{{"service", "up"}}));
  ASSERT_GT(s.lines().size(), mark);
  EXPECT_EQ(s.lines()[mark]["event"], "device.attached") << s.raw()[mark];
  EXPECT_EQ(s.lines()[mark]["requestId"], "w");
  ASSERT_TRUE(sim->wait_for_listeners(1));
  sim->attach(usb(7, "second-device"));
  Json attached = s.event("device.attached");
  EXPECT_EQ(attached["data"]["muxId"], 7) << attached;
  EXPECT_EQ(attached["data"]["udid"], "second-device");
  sim->detach(7);
  EXPECT_EQ(s.event("device.detached")["data"], (Json{{"muxId", 7}, {"udid", "second-device"}}));

  // Not trusted yet; pairing makes a record that opens a TLS session, whose facts (a name
  // beyond ASCII) come back in UTF-8.
  Json untrusted = s.request(R"({"id":"i1","method":"device.info",)" + udid_params(kUdid) + "}");
  EXPECT_EQ(untrusted["result"]["trust"], "not_trusted") << untrusted;
  EXPECT_EQ(untrusted["result"]["trustDetail"]["reason"], "no_pair_record");
  Json pair = s.request(R"({"id":"p","method":"device.pair",)" +
                        udid_params(kUdid, R"(,"hostName":"Windows-Host")") + "}");
  EXPECT_EQ(pair["result"]["outcome"], "paired") << pair;
  ASSERT_TRUE(sim->pair_record(kSerial).has_value());
  Json info = s.request(R"({"id":"i2","method":"device.info",)" +
                        udid_params(kUdid, R"(,"include":["facts","trust","encryption"])") + "}");
  EXPECT_EQ(info["result"]["trust"], "trusted") << info;
  EXPECT_EQ(info["result"]["facts"]["inSession"], true);
  EXPECT_EQ(info["result"]["facts"]["name"], kName);
  EXPECT_EQ(info["result"]["encryption"]["state"], "off");
  EXPECT_NE(s.raw_response("i2").find("\"name\":\"" + kName + "\""), std::string::npos)
      << s.raw_response("i2");
  EXPECT_GE(device.handshakes(), 1);

  // The graceful shutdown stops the watch and answers last; the program exits with 0.
  s.send_raw(R"({"id":"bye","method":"shutdown","params":{"mode":"graceful"}})"
             "\n");
  auto f = s.finish();
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out, "");  // nothing after the last line feed
  ASSERT_FALSE(s.lines().empty());
  EXPECT_EQ(s.raw_response("bye"), R"({"id":"bye","result":{}})");
  for (const auto& line : s.raw()) EXPECT_EQ(line.find('\r'), std::string::npos) << line;
}

// What a Windows host may write: lines ending in CRLF, ids and paths beyond ASCII, a folder
// named by its Windows path. Answers are UTF-8 byte for byte, lines end in a bare line feed.
TEST_F(Served, CrlfNonAsciiAndFreeSpace) {
  lk::testkit::TempDir dir("lk-e2e-win");
  const fs::path folder = dir.path() / fs::path(std::u8string(u8"Sicherung-Ünïcødé-日本-😀"));
  fs::create_directories(folder);
  const std::string unix_folder(reinterpret_cast<const char*>(folder.u8string().c_str()));
  const std::string folder_text = e2e_win::host_path(unix_folder);
  if (e2e_win::windows()) {
    EXPECT_EQ(folder_text.rfind("Z:\\", 0), 0u) << folder_text;
    EXPECT_NE(folder_text.find("\\Sicherung-Ünïcødé-日本-😀"), std::string::npos) << folder_text;
  }

  Session s(args());
  s.send_raw(R"({"id":"hello","method":"hello","params":{"protocol":{"min":1,"max":1}}})"
             "\r\n");
  EXPECT_TRUE(s.response("hello").contains("result"));
  s.send_raw(R"({"id":"ping-é€😀","method":"$/ping"})"
             "\r\n");
  Json ping = s.response("ping-é€😀");
  EXPECT_TRUE(ping.contains("result")) << ping;
  EXPECT_EQ(s.raw_response("ping-é€😀").rfind(R"({"id":"ping-é€😀","result":)", 0), 0u);

  Json space = s.request(
      Json{{"id", "space-ü"}, {"method", "disk.space"}, {"params", {{"path", folder_text}}}}
          .dump());
  ASSERT_TRUE(space.contains("result")) << space;
  const auto free = space["result"]["freeBytes"].get<std::uint64_t>();
  const auto total = space["result"]["totalBytes"].get<std::uint64_t>();
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  const auto here = fs::space(folder);
  EXPECT_EQ(total, here.capacity);

  // A folder that is not there is named back exactly as it was given.
  const std::string missing = folder_text + (e2e_win::windows() ? "\\fehlt-ß" : "/fehlt-ß");
  Json gone = s.request(
      Json{{"id", "gone"}, {"method", "disk.space"}, {"params", {{"path", missing}}}}.dump() +
      "\r");
  EXPECT_EQ(gone["error"]["code"], "destination.not_found") << gone;
  EXPECT_EQ(gone["error"]["message"], "the folder does not exist");
  EXPECT_EQ(gone["error"]["detail"], (Json{{"path", missing}}));
  EXPECT_NE(s.raw_response("gone").find(Json(missing).dump()), std::string::npos)
      << s.raw_response("gone");

  // A name in the device namespace is refused before anything opens it; the long form of a
  // folder's path names the folder.
  Json device = s.request(
      Json{{"id", "device"}, {"method", "disk.space"}, {"params", {{"path", "\\\\.\\C:"}}}}.dump());
  EXPECT_EQ(device["error"]["code"], "request.invalid") << device;
  EXPECT_EQ(device["error"]["detail"]["reason"], "path") << device;
  if (e2e_win::windows()) {
    Json long_form = s.request(Json{
        {"id", "long"}, {"method", "disk.space"}, {"params", {{"path", "\\\\?\\" + folder_text}}}}
                                   .dump());
    EXPECT_EQ(long_form["result"]["totalBytes"], total) << long_form;
  }

  const auto done = s.finish();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  for (const auto& line : s.raw()) EXPECT_EQ(line.find('\r'), std::string::npos) << line;
}

// "now" answers at once and leaves what runs to the end of the process: a pairing that waits
// for the user is answered "cancelled" before the shutdown's own answer.
TEST_F(Served, ShutdownNowWhileAPairingWaits) {
  device.script_pair(std::vector<lk::testkit::PairAnswer>(
      50, lk::testkit::PairAnswer::refuse("PairingDialogResponsePending")));
  Session s(args());
  ASSERT_TRUE(s.hello().contains("result"));
  s.send_raw(R"({"id":"p","method":"device.pair",)" +
             udid_params(kUdid, R"(,"waitForUser":{"maxMs":60000,"retryEveryMs":100})") + "}\n");
  EXPECT_EQ(s.event("pair.waiting")["requestId"], "p");
  s.send_raw(R"({"id":"now","method":"shutdown","params":{"mode":"now"}})"
             "\n");
  Json bye = s.response("now");
  EXPECT_EQ(bye["result"], Json::object()) << bye;
  auto f = s.finish();
  EXPECT_EQ(f.exit_code, 0) << f.err;
  // The pairing was answered once, cancelled, before the shutdown's answer.
  std::size_t pair_at = 0, bye_at = 0, answers = 0;
  for (std::size_t i = 0; i < s.lines().size(); ++i) {
    const Json& j = s.lines()[i];
    if (j.contains("seq")) continue;
    if (j["id"] == "p") pair_at = i, ++answers;
    if (j["id"] == "now") bye_at = i;
  }
  EXPECT_EQ(answers, 1u);
  EXPECT_LT(pair_at, bye_at);
  EXPECT_EQ(s.lines()[pair_at]["error"]["code"], "cancelled") << s.raw()[pair_at];
}

}  // namespace
