// The backup password on its way from the request to the device, through the ChangePassword
// dictionary and its frame, leaves no copy in freed memory on the thread that runs the flow,
// whichever way the device answers. The simulated device keeps copies on threads of its own, so
// only this thread's frees are searched.
#include <gtest/gtest.h>

#include <string>

#include "lk/backup/encryption/turn_off.hpp"
#include "lk/backup/live/live_device.hpp"
#include "lk/backup/live/live_formats.hpp"
#include "lk/base/secret.hpp"
#include "lk/devicelink/connection.hpp"
#include "lk/testkit/change_password_sim.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/freed_memory_probe.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "lk/tls/connector.hpp"
#include "lk/wire/transport.hpp"

namespace lk {
namespace {

using testkit::ChangePasswordScript;
using testkit::FreedMemoryProbe;
constexpr auto kOnThisThread = FreedMemoryProbe::Scope::ThisThread;

// Long enough to live on the heap, distinctive enough to be found only where it was copied.
constexpr std::string_view kPassword = "PASSWORD-MARKER-5e1f0a9c3b7d2468-backup";
// Short enough for a string's inline buffer.
constexpr std::string_view kShortPassword = "PW-4b2e91";

// Takes every byte and keeps none: a transport that stored them would leave copies of its own.
class SinkTransport final : public wire::Transport {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("SinkTransport"); }
  Result<std::size_t, wire::IoError> read(std::span<std::uint8_t>) override { return 0; }
  Result<std::size_t, wire::IoError> write(std::span<const std::uint8_t> buf) override {
    written += buf.size();
    return buf.size();
  }
  Result<void, wire::IoError> flush() override { return {}; }
  Result<void, wire::IoError> set_read_timeout(std::optional<std::chrono::nanoseconds>) override {
    return {};
  }
  Result<void, wire::IoError> set_write_timeout(std::optional<std::chrono::nanoseconds>) override {
    return {};
  }
  std::shared_ptr<wire::CancelHook> waker() const override { return nullptr; }
  std::string description() const override { return "sink"; }
  std::size_t written = 0;
};

const std::string kSerial = "00008030001A2B3C4D5E6F70";
const std::string kUdid = "00008030-001A2B3C4D5E6F70";

TEST(EncryptionSecrets, ThePasswordLeavesNoCopyWhateverTheDeviceAnswers) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  using Answer = ChangePasswordScript::Answer;
  struct Case {
    std::string_view password;
    Answer answer;
    bool right_password;
  };
  const Case cases[] = {
      {kPassword, Answer::Success, true},
      {kPassword, Answer::Success, false},
      {kShortPassword, Answer::Locked, true},
      {kShortPassword, Answer::Close, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.password) + (c.right_password ? " right" : " wrong"));
    auto mux_sim = testkit::UsbmuxdSim::start();
    ASSERT_TRUE(mux_sim);
    testkit::SimDevice device;
    testkit::MuxDevice attached;
    attached.device_id = 3;
    attached.serial = kSerial;
    mux_sim->attach(attached);
    mux_sim->set_pair_record(kSerial, device.identity().pair_record_bytes());
    testkit::plug_lockdown(*mux_sim, 3, device);
    for (std::uint16_t port = 49152; port < 49152 + 8; ++port)
      mux_sim->on_connect(3, port, testkit::device_tunnel(device, port));
    auto np = testkit::NpSim::create(device.events());
    auto mb2 = testkit::Mb2Sim::create(device.events());
    device.add_service("com.apple.mobile.notification_proxy", np->spec());
    device.add_service(std::string(testkit::kMb2Service), mb2->spec(false));
    testkit::ChangePasswordSim::set_encryption(device, true);
    ChangePasswordScript s;
    s.password = c.right_password ? std::string(c.password) : "another password";
    s.answer = c.answer;
    s.ask_free_space = true;
    testkit::ChangePasswordSim sim(device, *mb2, np, s);

    usbmux::MuxConfig config;
    config.endpoint = mux_sim->endpoint();
    backup::live::LiveDevice live(
        usbmux::MuxClient{config},
        std::make_shared<tls::DeviceTlsConnector>(tls::CertPolicy::Strict));
    backup::live::LiveFormats formats(kUdid, backup::InfoMode::None);
    backup::EncryptionChangeTuning tuning;
    tuning.probe_deadline = std::chrono::milliseconds(20);
    backup::TurnOffRequest request{live, formats, kUdid, {}, tuning};
    wire::CancelToken token;
    {
      FreedMemoryProbe probe({c.password}, kOnThisThread);
      auto result = backup::turn_encryption_off(request, base::SecretString(c.password), token);
      EXPECT_EQ(result.has_value(), c.answer == Answer::Success && c.right_password);
      EXPECT_EQ(probe.hits(), 0u);
    }
    EXPECT_EQ(sim.seen().old_password, std::optional<std::string>(c.password));
  }
}

TEST(EncryptionSecrets, TheSecretSendLeavesNoCopyOfTheMessageOrItsFrame) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  auto sink = std::make_unique<SinkTransport>();
  SinkTransport* bytes = sink.get();
  devicelink::DeviceLinkConnection channel(std::move(sink));
  {
    FreedMemoryProbe probe({kPassword}, kOnThisThread);
    auto message = backup::change_password_request(kUdid, base::SecretString(kPassword));
    ASSERT_TRUE(channel.send_secret_process_message(message).has_value());
    EXPECT_TRUE(message.empty());
    EXPECT_GT(bytes->written, kPassword.size());
    channel.close_without_disconnect();
    EXPECT_EQ(probe.hits(), 0u);
  }
}

}  // namespace
}  // namespace lk
