// "device.disable_encryption" through the built program against the simulated usbmuxd and
// device: the state before and after, the confirmation notice, the device's refusals, the busy
// rules, the time limit, and the password kept out of every log line and event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include "host.hpp"
#include "lk/base/json.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_device.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/backup_scripts.hpp"
#include "lk/testkit/change_password_sim.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/usbmuxd.hpp"

namespace {

using e2e::Host;
using lk::base::Json;
using lk::testkit::ChangePasswordScript;
using lk::testkit::ChangePasswordSim;
using lk::testkit::MuxDevice;
using lk::testkit::UsbmuxdSim;
using Answer = ChangePasswordScript::Answer;

const std::string kEncSerial = "00008030001A2B3C4D5E6F70";  // the test identity's device
// Requests name the device by this form: the serial's 24 characters with a dash after the eighth.
// The simulated usbmuxd is given the undashed serial, for the attach and the pair record alike.
const std::string kEncUdid = "00008030-001A2B3C4D5E6F70";
const std::string kPassword = "correct horse";

// The id and password are pasted into the JSON text without escaping, so callers must pass text
// with no quote or backslash in it. A password that needs escaping has to go through Json and
// dump(), as the backup test below does.
std::string disable_line(const std::string& id, const std::string& password = kPassword) {
  return R"({"id":")" + id + R"(","method":"device.disable_encryption","params":{"udid":")" +
         kEncUdid + R"(","password":")" + password + R"("}})";
}

// One attached, paired device with encryption on. A test picks the device's behaviour with
// script(), then starts a Host and sends its request; the exchange is watched through mb2, and the
// host's side through its events and answers.
class Encryption : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = UsbmuxdSim::start();
    ASSERT_TRUE(sim);
    MuxDevice d;
    // This id ties the pieces together: the lockdown plug, the port tunnels below and the later
    // detach(1) all refer to device 1.
    d.device_id = 1;
    d.serial = kEncSerial;
    sim->attach(d);
    sim->set_pair_record(kEncSerial, device.identity().pair_record_bytes());
    lk::testkit::plug_lockdown(*sim, 1, device);
    // Tunnels ports 49152 to 49167 to the device. A service reached on a port outside these
    // sixteen would get no tunnel from this loop.
    for (std::uint16_t port = 49152; port < 49152 + 16; ++port)
      sim->on_connect(1, port, lk::testkit::device_tunnel(device, port));
    device.add_service("com.apple.mobile.notification_proxy", np->spec());
    // This registers the simulator that mb2 points to now. A test that puts a new one into mb2
    // must call add_service again, or the device keeps offering the old one.
    device.add_service(std::string(lk::testkit::kMb2Service), mb2->spec(true));
    ChangePasswordSim::set_encryption(device, true);
  }
  // Binds the script to whatever mb2 points to at the time of the call, so a replacement simulator
  // must be in place first. The caller keeps the returned object for the length of the exchange
  // and can read from it what the device saw.
  std::unique_ptr<ChangePasswordSim> script(ChangePasswordScript s) {
    return std::make_unique<ChangePasswordSim>(device, *mb2, np, std::move(s));
  }
  // Looks through the requests the device recorded for one whose Service entry names the backup
  // service. It covers the device's whole life so far, not just the latest request.
  bool started_mobilebackup2() const {
    for (const auto& r : device.requests()) {
      const auto* service = r.find("Service");
      if (service && service->as_string() && *service->as_string() == lk::testkit::kMb2Service)
        return true;
    }
    return false;
  }

  lk::testkit::SimDevice device;  // outlives the simulated usbmuxd's tunnels
  // This initialiser and the next call device.events(), so device has to stay declared above them.
  // Members go in reverse order, which ends sim first and device last.
  std::shared_ptr<lk::testkit::NpSim> np = lk::testkit::NpSim::create(device.events());
  std::shared_ptr<lk::testkit::Mb2Sim> mb2 = lk::testkit::Mb2Sim::create(device.events());
  std::unique_ptr<UsbmuxdSim> sim;
};

// With encryption off beforehand the answer comes from the reading alone: the backup service is
// not started and the user is not asked to confirm anything.
TEST_F(Encryption, AlreadyOffIsAnsweredWithoutASession) {
  ChangePasswordSim::set_encryption(device, false);
  Host host(sim->port());
  Json r = host.request(disable_line("d"));
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"]["outcome"], "already_off");
  EXPECT_EQ(r["result"]["encryption"]["state"], "off");
  EXPECT_FALSE(started_mobilebackup2());
  EXPECT_TRUE(host.seen("encryption.confirm_on_device").empty());
  // The reading is recorded: the cached answer says off too.
  Json cached = host.request(R"({"id":"e","method":"device.encryption","params":{"udid":")" +
                             kEncUdid + R"("}})");
  EXPECT_EQ(cached["result"]["state"], "off") << cached;
}

TEST_F(Encryption, TurnedOffAfterTheUserConfirms) {
  ChangePasswordScript held;
  held.hold = true;  // the user confirms once the host was told
  auto s = script(held);
  Host host(sim->port());
  host.send(disable_line("d"));
  Json confirm = host.event("encryption.confirm_on_device");
  EXPECT_EQ(confirm["requestId"], "d") << confirm;
  EXPECT_EQ(confirm["data"]["udid"], kEncUdid);
  // Released only after the notice has arrived, which proves that the host announces the prompt
  // while the exchange is still open and not once it is over.
  mb2->release();
  Json r = host.response("d");
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"]["outcome"], "disabled");
  EXPECT_EQ(r["result"]["encryption"]["state"], "off");
  EXPECT_EQ(host.seen("encryption.confirm_on_device").size(), 1u);
  EXPECT_EQ(s->seen().old_password, std::optional<std::string>(kPassword));
  // The exchange must have ended before problems() is read, or a late complaint from the simulator
  // would be missed.
  ASSERT_TRUE(mb2->wait_finished());
  EXPECT_TRUE(mb2->problems().empty()) << mb2->problems().front();
  // The device says so too.
  Json again = host.request(R"({"id":"e","method":"device.encryption","params":{"udid":")" +
                            kEncUdid + R"(","force":true}})");
  EXPECT_EQ(again["result"]["state"], "off") << again;
}

TEST_F(Encryption, TheDevicesRefusalsAreTheirErrors) {
  struct Case {
    const char* name;
    // What the scripted device replies. Two rows keep Success although they expect an error: one
    // is refused for the password it sends, the other for the policy flag set beforehand.
    Answer answer;
    std::string password;
    // The policy flag the device shows before the request; nullopt is treated as false when the
    // row is set up.
    std::optional<bool> policy_before;
    std::string code;
    // An empty message means that the text is not checked for this row, only the code and the
    // detail.
    std::string message;
  };
  const Case cases[] = {
      {"wrong password", Answer::Success, "wrong horse", std::nullopt, "encryption.wrong_password",
       "The device rejected the backup password (MBErrorDomain/207)"},
      {"locked", Answer::Locked, kPassword, std::nullopt, "device.locked", ""},
      {"required by policy", Answer::RequiredByPolicy, kPassword, std::nullopt,
       "encryption.required_by_policy", ""},
      {"policy seen before a session", Answer::Success, kPassword, true,
       "encryption.required_by_policy", ""},
      {"success but still on", Answer::SuccessStillOn, kPassword, std::nullopt,
       "service.protocol_error",
       "protocol error: the device reported success but encryption is still on"},
  };
  // One host serves all five rows, with request ids d1 to d5, so a refusal that left the change
  // marked as running would make the next row fail as busy.
  Host host(sim->port());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh simulator, registered before script() binds to it, so nothing from the
    // previous exchange carries over.
    mb2 = lk::testkit::Mb2Sim::create(device.events());
    device.add_service(std::string(lk::testkit::kMb2Service), mb2->spec(true));
    ChangePasswordSim::set_encryption(device, true, c.policy_before.value_or(false));
    ChangePasswordScript s;
    s.answer = c.answer;
    auto sim_script = script(s);
    Json r = host.request(disable_line("d" + std::to_string(++n), c.password));
    ASSERT_TRUE(r.contains("error")) << r;
    EXPECT_EQ(r["error"]["code"], c.code) << r;
    if (!c.message.empty()) {
      EXPECT_EQ(r["error"]["message"], c.message) << r;
    }
    EXPECT_EQ(r["error"]["detail"]["udid"], kEncUdid) << r;
    if (c.code == "encryption.wrong_password") {
      EXPECT_EQ(r["error"]["detail"]["deviceError"]["code"], 207) << r;
    }
  }
}

TEST_F(Encryption, ASecondChangeWhileOneRunsIsRefusedAtOnce) {
  ChangePasswordScript s;
  s.hold = true;
  auto held = script(s);
  Host host(sim->port());
  host.send(disable_line("first"));
  // The first is at the device's prompt when the second arrives.
  Json confirm = host.event("encryption.confirm_on_device");
  ASSERT_EQ(confirm["requestId"], "first") << confirm;
  // The first exchange is still held here, so this request can return only if the refusal does not
  // wait for it.
  Json second = host.request(disable_line("second"));
  EXPECT_EQ(second["error"]["code"], "busy.encryption_running") << second;
  EXPECT_EQ(second["error"]["message"], "turning encryption off is already in progress");
  EXPECT_EQ(second["error"]["retryable"], true);
  EXPECT_EQ(second["error"]["detail"]["udid"], kEncUdid);
  // Letting the first one finish shows that the refused request did not disturb it.
  mb2->release();
  Json first = host.response("first");
  EXPECT_EQ(first["result"]["outcome"], "disabled") << first;
}

// While the device shows its prompt: the host gives up, or the device is unplugged.
TEST_F(Encryption, ACancelOrAnUnplugDuringTheExchangeEndsIt) {
  {
    ChangePasswordScript s;
    // The device never replies, so the cancel is what ends this exchange.
    s.answer = Answer::Silence;
    auto silent = script(s);
    Host host(sim->port());
    host.send(disable_line("c"));
    EXPECT_EQ(host.event("encryption.confirm_on_device")["requestId"], "c");
    // The cancel has its own id, x, and names the request to stop in its params. It gets an answer
    // of its own, and found is true because c is still running.
    Json found = host.request(R"({"id":"x","method":"$/cancel","params":{"id":"c"}})");
    EXPECT_EQ(found["result"]["found"], true) << found;
    Json r = host.response("c");
    EXPECT_EQ(r["error"]["code"], "cancelled") << r;
    ASSERT_TRUE(mb2->wait_finished());
    EXPECT_TRUE(mb2->problems().empty()) << mb2->problems().front();
  }
  mb2 = lk::testkit::Mb2Sim::create(device.events());
  device.add_service(std::string(lk::testkit::kMb2Service), mb2->spec(true));
  ChangePasswordScript s;
  s.answer = Answer::Close;
  // The hold keeps the device from closing the connection until the test has unplugged it.
  s.hold = true;
  auto closing = script(s);
  Host host(sim->port());
  host.send(disable_line("u"));
  EXPECT_EQ(host.event("encryption.confirm_on_device")["requestId"], "u");
  // The detach comes before the release, so the unplug is already under way when the connection
  // closes. The answer must then name the detach as the cause, not just a lost connection.
  sim->detach(1);
  mb2->release();
  Json r = host.response("u");
  EXPECT_EQ(r["error"]["code"], "device.disconnected") << r;
  EXPECT_EQ(r["error"]["detail"]["cause"], "detached") << r;
}

TEST_F(Encryption, TheTimeLimitEndsAnExchangeTheUserNeverConfirms) {
  ChangePasswordScript s;
  s.answer = Answer::Silence;
  // The device sends no word of showing a prompt, so the notice can come only from the host's
  // fallback.
  s.prompt = false;
  auto silent = script(s);
  // Shortened limits keep the test quick. The fallback at 200 ms falls well before the 1500 ms
  // limit, so the notice is due before the request times out.
  Host host(
      sim->port(), std::chrono::seconds(20),
      {{"MORVEL_TUNING", "encryption.exchange_limit_ms=1500,encryption.confirm_fallback_ms=200"}});
  Json r = host.request(disable_line("d"));
  EXPECT_EQ(r["error"]["code"], "device.timeout") << r;
  // A passcode device that never says it shows the prompt is taken to show it.
  EXPECT_EQ(host.seen("encryption.confirm_on_device").size(), 1u);
  ASSERT_TRUE(mb2->wait_finished());
  EXPECT_TRUE(mb2->problems().empty()) << mb2->problems().front();
}

TEST_F(Encryption, ThePasswordIsInNoLogLineAndNoEvent) {
  // The process id and the fixed tail make a string that would not turn up in the output by
  // chance, so any match below is a leak.
  const std::string password = "pw-" + std::to_string(::getpid()) + "-9f3e1c77";
  ChangePasswordScript s;
  s.password = password;
  s.ask_free_space = true;
  // An unknown message makes the host log a line in the middle of the exchange; the test looks for
  // that line later to prove that this stretch was logged.
  s.extra = {lk::wire::plist::Array{lk::wire::plist::Value("DLMessageSomethingNew")}};
  auto ok = script(s);
  const std::string path =
      ::testing::TempDir() + "morvel-e2e-encryption-" + std::to_string(::getpid()) + ".log";
  // Clears a file left by an earlier process with the same id, whose lines could otherwise be
  // taken for this run's.
  std::remove(path.c_str());
  std::string log;
  {
    // The inner block ends the host before the log file is read, so lines written during shutdown
    // are searched too.
    Host host(sim->port());
    Json configured =
        host.request(R"({"id":"l","method":"log.configure","params":{"level":"trace","file":")" +
                     path + R"("}})");
    ASSERT_TRUE(configured.contains("result")) << configured;
    // A wrong password first, then the right one.
    Json wrong = host.request(disable_line("w", password + "x"));
    // The wrong password is the right one with an x added, so a search for the right one finds a
    // leak of either.
    EXPECT_EQ(wrong["error"]["code"], "encryption.wrong_password") << wrong;
    mb2 = lk::testkit::Mb2Sim::create(device.events());
    device.add_service(std::string(lk::testkit::kMb2Service), mb2->spec(true));
    auto again = script(s);
    Json r = host.request(disable_line("d", password));
    EXPECT_EQ(r["result"]["outcome"], "disabled") << r;
    host.sync();
    for (const auto& line : host.since(0))
      EXPECT_EQ(line.dump().find(password), std::string::npos) << line;
    // Without this the search above could pass simply because no log events were sent.
    EXPECT_FALSE(host.seen("log").empty());
  }
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  log = all.str();
  // These two finds show that the log covers the request and the exchange; an empty file would
  // pass the password check on its own.
  EXPECT_NE(log.find("device.disable_encryption"), std::string::npos);
  EXPECT_NE(log.find("unexpected device command during ChangePassword"), std::string::npos);
  EXPECT_EQ(log.find(password), std::string::npos);
  std::remove(path.c_str());
}

// Holds the device before it uploads file number `at` of its backup until released; a
// released gate lets every later file through at once.
class UploadGate {
 public:
  static std::shared_ptr<UploadGate> make(std::size_t at) {
    auto gate = std::make_shared<UploadGate>();
    gate->at_ = at;
    return gate;
  }
  // The returned function holds a shared pointer to the gate, so the gate lives as long as the
  // script that calls it. Pass the gate itself as self.
  std::function<void(std::size_t)> hook(const std::shared_ptr<UploadGate>& self) {
    return [self](std::size_t i) {
      if (i != self->at_) return;
      std::unique_lock lk(self->m_);
      // Set and announced under the lock, which the wait below then gives up, letting
      // wait_reached() and release() in. If the gate is already open the wait returns at once.
      // After 60 seconds the upload goes on regardless, so a stuck test does not hold the device
      // for good.
      self->reached_ = true;
      self->cv_.notify_all();
      self->cv_.wait_for(lk, std::chrono::seconds(60), [&] { return self->open_; });
    };
  }
  // Returns false if the device has not come to the chosen file within 30 seconds.
  bool wait_reached() {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return reached_; });
  }
  void release() {
    // The gate is never closed again, so a second release, such as the one from OpenOnExit,
    // changes nothing.
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::size_t at_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

// Opens the gate however the test leaves, before the program is asked to shut down.
struct OpenOnExit {
  std::shared_ptr<UploadGate> gate;
  ~OpenOnExit() { gate->release(); }
};

TEST(EncryptionDuringBackup, RefusedWhileABackupRunsWhichThenCompletes) {
  namespace fs = std::filesystem;
  auto sim = lk::testkit::BackupDeviceSim::start();
  ASSERT_TRUE(sim);
  const lk::testkit::DeviceContents contents = lk::testkit::DeviceContents::sample(sim->udid());
  // Held after the messages database, the contacts and the first attachment.
  auto gate = UploadGate::make(4);
  lk::testkit::ScriptShape shape;
  shape.before_file = gate->hook(gate);
  auto script = sim->add_script();
  lk::testkit::script_full_backup(*script, contents, shape);
  lk::testkit::TempDir dir{"lk-e2e-encryption-backup"};
  const fs::path root = dir.path() / "snap";
  fs::create_directories(root);
  const std::string password = "pw-" + std::to_string(::getpid()) + "-busy-7c41d2";

  Host host(sim->port());
  // Declared after host and so destroyed before it. In the other order a failed assertion would
  // shut the program down while the device was still held at the gate.
  OpenOnExit open_on_exit{gate};
  const Json start = {{"id", "start"},
                      {"method", "backup.start"},
                      {"params",
                       {{"runId", "run-b"},
                        {"udid", sim->udid()},
                        {"snapshotPath", root.string()},
                        {"criticalFreeBytes", 0},
                        {"screening", {{"profile", "lumenrik-messages-v1"}}}}}};
  Json accepted = host.request(start.dump());
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  // The accepted answer only says that the backup was taken on. Reaching the gate proves that
  // files are being uploaded, so the backup is surely running during the refusals.
  ASSERT_TRUE(gate->wait_reached());

  // The device being backed up, and one that is not even attached: any registered backup
  // refuses the change before the device is looked up.
  for (const std::string& udid : {sim->udid(), std::string("00008101-000000000000AAAA")}) {
    SCOPED_TRACE(udid);
    const Json line = {{"id", "d-" + udid},
                       {"method", "device.disable_encryption"},
                       {"params", {{"udid", udid}, {"password", password}}}};
    Json refused = host.request(line.dump());
    ASSERT_TRUE(refused.contains("error")) << refused;
    EXPECT_EQ(refused["error"]["code"], "busy.backup_running");
    EXPECT_EQ(refused["error"]["message"], "a backup is running");
    EXPECT_EQ(refused["error"]["retryable"], true);
    EXPECT_EQ(refused["error"]["detail"]["udid"], udid);
  }
  EXPECT_TRUE(host.seen("encryption.confirm_on_device").empty());

  gate->release();
  Json finished = host.wait([](const Json& j) {
    return j.contains("seq") && j["event"] == "backup.finished" && j.value("runId", "") == "run-b";
  });
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  // The refused requests must leave no mark on the backup: no host errors, no complaints from the
  // script, and each kept file on disk with the right digest.
  EXPECT_EQ(finished["data"]["counters"]["attempt"]["hostErrors"], 0) << finished;
  EXPECT_TRUE(script->problems().empty()) << script->problems().front();
  lk::store::OsFs os;
  for (const auto* f : contents.kept()) {
    const std::string id = f->file_id();
    // A file lands under the device's udid in a folder named after the first two characters of its
    // id: an id starting with ab12 goes into ab.
    const fs::path landed = root / sim->udid() / id.substr(0, 2) / id;
    auto digest = lk::store::sha256_file(os, landed, nullptr);
    ASSERT_TRUE(digest.has_value()) << f->relative_path;
    EXPECT_EQ(digest->sha256, f->sha256()) << f->relative_path;
  }
  EXPECT_FALSE(fs::exists(root / ".lumenrik-run"));

  host.sync();
  // Searches everything the host has sent since it started, including both refusals and the events
  // of the backup.
  for (const auto& line : host.since(0))
    EXPECT_EQ(line.dump().find(password), std::string::npos) << line;
}

}  // namespace
