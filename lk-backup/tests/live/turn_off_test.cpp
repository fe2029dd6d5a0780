// Turning backup encryption off against the simulated usbmuxd and device: the state checks
// before any session, the ChangePassword exchange with whatever the device asks meanwhile, the
// confirmation prompt, the device's answers, time-outs, cancels and lost connections.
#include "lk/backup/encryption/turn_off.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "lk/backup/live/live_device.hpp"
#include "lk/backup/live/live_formats.hpp"
#include "lk/services/notification_proxy.hpp"
#include "lk/testkit/change_password_sim.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "lk/tls/connector.hpp"

namespace lk::backup {
namespace {

using namespace std::chrono_literals;
using testkit::ChangePasswordScript;
using testkit::ChangePasswordSim;
using testkit::LogCapture;
using testkit::NpSim;
using testkit::SimDevice;
using wire::plist::Array;
using wire::plist::Value;
using Answer = ChangePasswordScript::Answer;
using K = BackupError::Kind;

constexpr std::uint32_t kId = 6;
// The simulated usbmuxd knows the device by this serial without a dash, while the tests ask for
// the udid with a dash after the eighth character. Finding the device therefore depends on the two
// forms being matched.
const std::string kSerial = "00008030001A2B3C4D5E6F70";
const std::string kUdid = "00008030-001A2B3C4D5E6F70";
const std::string kPassword = "correct horse";

// Counts the confirmations and lets a test wait for the first.
struct Confirmations {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  // Extra step a test runs at the moment of confirmation, such as releasing the held device or
  // cancelling the token. It must be set before run().
  std::function<void()> also;
  void operator()() {
    {
      std::lock_guard lock(m);
      ++count;
    }
    cv.notify_all();
    // Called after the lock has been released, so that the step is free to block or to call seen()
    // without deadlocking.
    if (also) also();
  }
  bool wait_first(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return count > 0; });
  }
  int seen() {
    std::lock_guard lock(m);
    return count;
  }
};

// Each test gets one attached, paired device with encryption on, reached through the real
// LiveDevice by way of a simulated usbmuxd. A test adjusts the device, tuning and confirmations,
// loads a script and then calls run() once per exchange.
class TurnOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log capture is one instance shared by the tests of this process, and some tests count
    // exact records, so older ones have to go.
    LogCapture::instance().clear();
    ASSERT_NE(mux_sim, nullptr);
    testkit::MuxDevice attached;
    attached.device_id = kId;
    attached.serial = kSerial;
    mux_sim->attach(attached);
    mux_sim->set_pair_record(kSerial, testkit::test_identity().pair_record_bytes());
    testkit::plug_lockdown(*mux_sim, kId, device);
    // Sixteen ports, 49152 to 49167, lead through the tunnel to the device, so that a service
    // lockdown starts on one of them can be reached by way of usbmuxd.
    for (std::uint16_t port = 49152; port < 49152 + 16; ++port)
      mux_sim->on_connect(kId, port, testkit::device_tunnel(device, port));
    device.add_service(std::string(services::kNotificationProxyService), np->spec());
    device.add_service(std::string(testkit::kMb2Service), mb2->spec(true));
    ChangePasswordSim::set_encryption(device, true);
    tuning.confirm_fallback = 150ms;
    tuning.probe_deadline = 50ms;
  }

  usbmux::MuxClient mux_client() const {
    usbmux::MuxConfig config;
    config.endpoint = mux_sim->endpoint();
    return usbmux::MuxClient{config};
  }

  // Blocks until the exchange has ended. The request is built anew on each call from the current
  // tuning, and the fixture's token goes with it, so a test must change these beforehand.
  Result<TurnOffOutcome, BackupError> run(std::string_view password = kPassword) {
    TurnOffRequest request{live, formats, kUdid, [this] { confirmations(); }, tuning};
    return turn_encryption_off(request, base::SecretString(password), token);
  }

  // The script is tied to the simulator that mb2 points to at this moment, so a test that replaces
  // mb2 must do so first. The tests keep the returned object until run() is over.
  std::unique_ptr<ChangePasswordSim> script(ChangePasswordScript s) {
    return std::make_unique<ChangePasswordSim>(device, *mb2, np, std::move(s));
  }

  bool started_mobilebackup2() const {
    for (const auto& r : device.requests()) {
      const Value* service = r.find("Service");
      if (service && service->as_string() && *service->as_string() == testkit::kMb2Service)
        return true;
    }
    return false;
  }
  // Asks the device again with a token of its own, because the fixture's may have been cancelled.
  // A failed read or an unknown state counts as false.
  bool will_encrypt() {
    const CancelToken fresh;
    auto facts = live.read_encryption_state(kUdid, fresh);
    return facts && facts->will_encrypt == true;
  }

  // Member order matters: live is initialised through mux_client(), which reads mux_sim, and np
  // and mb2 are created from device.events().
  std::unique_ptr<testkit::UsbmuxdSim> mux_sim = testkit::UsbmuxdSim::start();
  SimDevice device;
  std::shared_ptr<NpSim> np = NpSim::create(device.events());
  std::shared_ptr<testkit::Mb2Sim> mb2 = testkit::Mb2Sim::create(device.events());
  live::LiveDevice live{mux_client(),
                        std::make_shared<tls::DeviceTlsConnector>(tls::CertPolicy::Strict)};
  live::LiveFormats formats{kUdid, InfoMode::None};
  EncryptionChangeTuning tuning;
  Confirmations confirmations;
  wire::CancelToken token;
};

TEST_F(TurnOffTest, NoSessionIsOpenedWhenEncryptionIsAlreadyOffOrRequiredByPolicy) {
  ChangePasswordSim::set_encryption(device, false);
  auto off = run();
  ASSERT_TRUE(off.has_value()) << off.error().display();
  EXPECT_TRUE(off->already_off);

  // The policy is checked before the state.
  ChangePasswordSim::set_encryption(device, false, true);
  auto policy = run();
  ASSERT_FALSE(policy.has_value());
  // The state is off here too, so a state check done first would have returned already_off instead
  // of this error.
  EXPECT_EQ(policy.error().kind(), K::EncryptionRequiredByPolicy);

  EXPECT_FALSE(started_mobilebackup2());
  EXPECT_EQ(confirmations.seen(), 0);
}

TEST_F(TurnOffTest, TurnsEncryptionOffAnsweringWhatTheDeviceAsksMeanwhile) {
  ChangePasswordScript s;
  s.ask_free_space = true;
  s.download_paths = {"Manifest.plist", "Status.plist"};
  s.upload = true;
  // The held answer ties the test to the confirmation: only the step set below calls release(), so
  // an exchange that was not confirmed would not get its success.
  s.hold = true;
  auto sim = script(s);
  // Without a passcode only the prompt notice confirms; the device answers once it was seen.
  device.set_value("", "PasswordProtected", Value(false));
  confirmations.also = [this] { mb2->release(); };

  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_FALSE(result->already_off);
  ASSERT_TRUE(mb2->wait_finished());
  EXPECT_TRUE(mb2->problems().empty()) << mb2->problems().front();

  // The request as the device reads it: no NewPassword, the normalized udid as target.
  auto seen = sim->seen();
  EXPECT_EQ(seen.keys,
            (std::vector<std::string>{"MessageName", "TargetIdentifier", "OldPassword"}));
  EXPECT_EQ(seen.target, std::optional<std::string>(kUdid));
  EXPECT_EQ(seen.old_password, std::optional<std::string>(kPassword));
  EXPECT_FALSE(seen.new_password);
  EXPECT_EQ(seen.answered, 0);

  // 20 TiB free; every requested file missing; the upload taken and answered with success.
  auto statuses = mb2->statuses();
  // One status for each request, in the order the script makes them: free space, download, upload.
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].code, wire::plist::Integer::from_i64(0));
  // The number is 20 times 1099511627776, which is 2 to the power of 40.
  EXPECT_EQ(statuses[0].integer_payload,
            std::optional(wire::plist::Integer::from_u64(21990232555520)));
  EXPECT_NE(statuses[1].code, wire::plist::Integer::from_i64(0));
  auto downloads = mb2->downloads();
  ASSERT_EQ(downloads.size(), 1u);
  ASSERT_EQ(downloads[0].size(), 2u);
  for (const auto& d : downloads[0]) {
    EXPECT_TRUE(d.data.empty());
    EXPECT_EQ(d.error_text, std::optional<std::string>("No such file or directory")) << d.path;
  }
  EXPECT_EQ(statuses[2].code, wire::plist::Integer::from_i64(0));
  EXPECT_TRUE(statuses[2].payload.empty());

  EXPECT_EQ(confirmations.seen(), 1);
  EXPECT_FALSE(will_encrypt());
}

TEST_F(TurnOffTest, TheDevicesAnswersBecomeTheirErrors) {
  // answer, code and password set up a round; kind and device_code are what must come out.
  // device_code is compared only for DeviceError, and code matters for Answer::Code, so the other
  // rows leave it at zero.
  struct Case {
    const char* name;
    Answer answer;
    std::int64_t code;
    std::string password;
    K kind;
    std::int64_t device_code;
  };
  // The first row scripts success but sends a wrong password, so the refusal with 207 comes from
  // the simulated device's own password check. Codes are sorted as well: 201 becomes
  // DeviceDisconnected, while 1234 has no kind of its own and passes through as DeviceError 1234.
  const Case cases[] = {
      {"wrong password", Answer::Success, 0, "wrong horse", K::DeviceError, 207},
      {"locked", Answer::Locked, 0, kPassword, K::DeviceLocked, 0},
      {"required by policy", Answer::RequiredByPolicy, 0, kPassword, K::EncryptionRequiredByPolicy,
       0},
      {"link lost on the device", Answer::Code, 201, kPassword, K::DeviceDisconnected, 0},
      {"another code", Answer::Code, 1234, kPassword, K::DeviceError, 1234},
      {"success, still on", Answer::SuccessStillOn, 0, kPassword, K::ProtocolError, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangePasswordScript s;
    s.answer = c.answer;
    s.code = c.code;
    auto sim = script(s);
    auto result = run(c.password);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().display();
    if (c.kind == K::DeviceError) {
      EXPECT_EQ(result.error().code_value(), c.device_code);
    }
    if (c.kind == K::DeviceDisconnected) {
      EXPECT_EQ(result.error().display(), "the connection to the device was lost (link_lost)");
    }
    // Success alone is not believed: the state has to be read again after the answer, and still
    // being on turns the result into an error.
    if (c.kind == K::ProtocolError) {
      EXPECT_EQ(result.error().display(),
                "protocol error: the device reported success but encryption is still on");
    }
    // A final answer leaves the channel usable: the host says goodbye.
    ASSERT_TRUE(mb2->wait_finished());
    EXPECT_TRUE(mb2->problems().empty()) << mb2->problems().front();
    EXPECT_TRUE(will_encrypt());
    // Each round needs its own simulator, registered in place of the last one. This is done at the
    // end because SetUp() has provided the first.
    mb2 = testkit::Mb2Sim::create(device.events());
    device.add_service(std::string(testkit::kMb2Service), mb2->spec(true));
  }
}

TEST_F(TurnOffTest, APasscodeDeviceWithoutAPromptNoticeIsConfirmedOnceAfterTheFallback) {
  ChangePasswordScript s;
  s.prompt = false;
  s.hold = true;
  auto sim = script(s);
  // The prompt notice that comes late calls nothing more.
  confirmations.also = [this] {
    // The notice is sent before the release, while the exchange is still open. If it confirmed
    // again, the count would be 2.
    np->relay(std::string(testkit::kPasscodePrompt));
    mb2->release();
  };
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(confirmations.seen(), 1);
}

TEST_F(TurnOffTest, ADeviceWithoutPasscodeOrPromptIsNeverConfirmed) {
  device.set_value("", "PasswordProtected", Value(false));
  ChangePasswordScript s;
  // With no passcode the fallback must not confirm, and with no prompt nothing else can. The
  // free-space question shows that other traffic does not count as a prompt.
  s.prompt = false;
  s.ask_free_space = true;
  auto sim = script(s);
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(confirmations.seen(), 0);
}

TEST_F(TurnOffTest, ADeviceThatNeverAnswersTimesOutAndIsLeftWithoutGoodbye) {
  tuning.exchange_limit = 300ms;
  ChangePasswordScript s;
  s.answer = Answer::Silence;
  auto sim = script(s);
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), K::DeviceTimeout);
  ASSERT_TRUE(mb2->wait_finished());
  EXPECT_TRUE(mb2->problems().empty()) << mb2->problems().front();
  EXPECT_EQ(confirmations.seen(), 1);
  EXPECT_TRUE(will_encrypt());
}

TEST_F(TurnOffTest, ACancelEndsTheExchangeAsItsReasonSays) {
  struct Case {
    wire::CancelReason reason;
    K kind;
    std::string text;
  };
  const Case cases[] = {
      {wire::CancelReason::User, K::Cancelled, "cancelled"},
      {wire::CancelReason::DeviceDetached, K::DeviceDisconnected,
       "the connection to the device was lost (detached)"},
      {wire::CancelReason::CriticalSpace, K::CriticalSpace,
       "the destination is almost full (0 bytes free)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The previous round left the token cancelled, and run() would start with it.
    token = wire::CancelToken();
    mb2 = testkit::Mb2Sim::create(device.events());
    device.add_service(std::string(testkit::kMb2Service), mb2->spec(true));
    ChangePasswordScript s;
    s.answer = Answer::Silence;
    auto sim = script(s);
    // The prompt is up: the user gives up.
    confirmations.also = [this, reason = c.reason] { token.cancel(reason); };
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.text);
    ASSERT_TRUE(mb2->wait_finished());
    EXPECT_TRUE(mb2->problems().empty()) << mb2->problems().front();
  }
}

TEST_F(TurnOffTest, ALostConnectionIsToldApartByAskingUsbmuxd) {
  struct Case {
    bool unplug;
    std::string text;
  };
  // The unplugged case must stay last, since nothing in the test attaches the device again.
  const Case cases[] = {
      {false, "the connection to the device was lost (link_lost)"},
      {true, "the connection to the device was lost (detached)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    mb2 = testkit::Mb2Sim::create(device.events());
    device.add_service(std::string(testkit::kMb2Service), mb2->spec(true));
    ChangePasswordScript s;
    s.answer = Answer::Close;
    s.hold = true;
    auto sim = script(s);
    confirmations.also = [this, unplug = c.unplug] {
      // Detaching comes before the release, so usbmuxd has already dropped the device when the
      // connection closes. In the other order the question to usbmuxd could still find it attached
      // and lead to link_lost.
      if (unplug) mux_sim->detach(kId);
      mb2->release();
    };
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.text);
  }
}

TEST_F(TurnOffTest, CommandsTheFlowDoesNotServeAreRefusedAndTheExchangeGoesOn) {
  ChangePasswordScript s;
  s.extra = {
      Array{Value("DLMessageCreateDirectory"), Value("Snapshot/x"), Value(0.0)},
      Array{Value("DLMessagePurgeDiskSpace"), Value(wire::plist::Integer::from_i64(10))},
      Array{Value("DLMessageSomethingNew"), Value("x")},
      // Arguments that do not parse.
      Array{Value("DLMessageRemoveItems"), Value(wire::plist::Integer::from_i64(3))},
  };
  auto sim = script(s);
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  auto statuses = mb2->statuses();
  ASSERT_EQ(statuses.size(), 4u);
  for (const auto& st : statuses) {
    EXPECT_EQ(st.code,
              devicelink::dl_file_error_wire_code(devicelink::DlFileError::OperationNotSupported));
    EXPECT_EQ(st.text, "Operation not supported");
  }
  auto unexpected = LogCapture::instance().find("lk_backup::encryption",
                                                "unexpected device command during ChangePassword");
  // Bad arguments are logged under a message of their own, so the four commands split into 3
  // records here and 1 below.
  ASSERT_EQ(unexpected.size(), 3u);
  EXPECT_EQ(unexpected[0].fields["message_name"], "DLMessageCreateDirectory");
  EXPECT_EQ(unexpected[2].fields["message_name"], "DLMessageSomethingNew");
  EXPECT_EQ(
      LogCapture::instance()
          .find("lk_backup::encryption", "device command with bad arguments during ChangePassword")
          .size(),
      1u);
}

TEST_F(TurnOffTest, AFailingSessionSetupIsAnsweredWithItsOwnError) {
  testkit::DeviceBehaviour b = device.behaviour();
  // An empty outer optional leaves a request to the device's normal handling; a filled one
  // replaces the reply. Just the start of mobilebackup2 is refused, so the state checks before it
  // still work.
  b.script = [](const wire::plist::Dictionary& request)
      -> std::optional<std::optional<wire::plist::Dictionary>> {
    const Value* service = request.find("Service");
    if (service == nullptr || !(*service == Value(testkit::kMb2Service))) return std::nullopt;
    return std::optional<wire::plist::Dictionary>(wire::plist::Dictionary{
        {"Request", Value("StartService")}, {"Error", Value("ServiceLimit")}});
  };
  device.set_behaviour(std::move(b));
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "protocol error: lockdown error ServiceLimit");
  // Setup fails before the service is connected, so not even a handshake frame arrives and no
  // confirmation is asked for.
  EXPECT_TRUE(mb2->received().empty());
  EXPECT_EQ(confirmations.seen(), 0);
}

TEST_F(TurnOffTest, AHandshakeMessageInsideTheExchangeEndsItWithoutGoodbye) {
  ChangePasswordScript s;
  s.extra = {Array{Value("DLMessageDeviceReady")}};
  auto sim = script(s);
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "protocol error: DeviceLink handshake message inside the loop");
  // The channel is out of step: closed, no DLMessageDisconnect, no status.
  ASSERT_TRUE(mb2->wait_finished());
  EXPECT_TRUE(mb2->statuses().empty());
  for (const auto& frame : mb2->received()) {
    const Array* a = frame.as_array();
    EXPECT_FALSE(a != nullptr && !a->empty() && (*a)[0] == Value("DLMessageDisconnect"));
  }
  EXPECT_TRUE(will_encrypt());
}

TEST_F(TurnOffTest, ThePasswordAppearsInNoLogRecord) {
  ChangePasswordScript s;
  s.ask_free_space = true;
  s.answer = Answer::Locked;
  auto sim = script(s);
  auto result = run();
  ASSERT_FALSE(result.has_value());
  auto events = LogCapture::instance().events();
  // Without at least one record the loop below would pass without checking anything.
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.message.find(kPassword), std::string::npos) << e.target << " " << e.message;
    for (const auto& [name, value] : e.fields)
      EXPECT_EQ(value.find(kPassword), std::string::npos)
          << e.target << " " << e.message << " " << name;
  }
}

}  // namespace
}  // namespace lk::backup
