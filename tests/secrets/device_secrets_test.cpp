// Pair records and escrow bags on their way through usbmuxd, lockdown and pairing leave no
// copy in freed memory on the thread that handles them. The simulated peers run in this
// process on threads of their own and keep copies of their own, so only this thread's frees
// are searched.
#include <gtest/gtest.h>

#include <string>

#include "lk/base/secret.hpp"
#include "lk/lockdown/client.hpp"
#include "lk/lockdown/pair_record.hpp"
#include "lk/pairing/flow.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_port.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/freed_memory_probe.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "lk/tls/connector.hpp"
#include "lk/usbmux/client.hpp"

namespace lk {
namespace {

using testkit::FreedMemoryProbe;
constexpr auto kThisThread = FreedMemoryProbe::Scope::ThisThread;

constexpr std::string_view kMarker = "MARKER-ESCROW-BAG-0b1c9d7e4f2a6358";

// The base64 text of the first 45 bytes of `bytes`: how the start of a data value appears in
// an XML property list.
std::string base64_head(std::span<const std::uint8_t> bytes) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i + 3 <= 45 && i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out += kB64[(v >> s) & 63];
  }
  return out;
}

base::SecretBytes secret_blob() {
  base::SecretBytes b;
  b.reserve(kMarker.size() * 8);
  for (int i = 0; i < 8; ++i) b.insert(b.end(), kMarker.begin(), kMarker.end());
  return b;
}

TEST(DeviceSecrets, APairRecordThroughUsbmuxdLeavesNoCopy) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  auto sim = testkit::UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  usbmux::MuxConfig config;
  config.endpoint = sim->endpoint();
  wire::CancelToken token;
  const base::SecretBytes record = secret_blob();
  const std::string b64 = base64_head(record);
  {
    FreedMemoryProbe probe({kMarker, b64}, kThisThread);
    ASSERT_TRUE(usbmux::MuxClient::save_pair_record(config, "abc", 7, record, token));
    auto back = usbmux::MuxClient::read_pair_record(config, "abc", token);
    ASSERT_TRUE(back && *back);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), (*back)->begin(), (*back)->end()));
    back = {};
    EXPECT_EQ(probe.hits(), 0u);
  }
}

TEST(DeviceSecrets, TheEscrowBagOfStartServiceLeavesNoCopy) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  testkit::SimDevice device;
  device.add_service("com.apple.mobilebackup2", testkit::ServiceSetup{true, 0, {}});
  testkit::DeviceMuxPort mux(device);
  tls::DeviceTlsConnector connector(tls::CertPolicy::Strict);
  wire::CancelToken token;
  auto parsed = lockdown::parse_pair_record(device.identity().pair_record_bytes());
  ASSERT_TRUE(parsed);
  lockdown::PairRecord record = std::move(*parsed);
  record.escrow_bag = secret_blob();
  const std::string b64 = base64_head(*record.escrow_bag);
  auto client = lockdown::LockdownClient::connect(mux, 7, token);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->start_session(record, connector, token));
  {
    FreedMemoryProbe probe({kMarker, b64}, kThisThread);
    auto backup = client->start_service(mux, 7, lockdown::kBackupService, record, connector, token);
    ASSERT_TRUE(backup) << backup.error().display();
    EXPECT_EQ(probe.hits(), 0u);
  }
  bool sent = false;
  for (const auto& r : device.received()) sent = sent || r.body.contains("EscrowBag");
  EXPECT_TRUE(sent);
}

TEST(DeviceSecrets, PairingLeavesNoCopyOfTheEscrowBag) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  constexpr std::uint32_t kDeviceId = 3;
  const std::string serial = "00008030001A2B3C4D5E6F70";
  testkit::SimDevice device;
  auto sim = testkit::UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  testkit::MuxDevice attached;
  attached.device_id = kDeviceId;
  attached.serial = serial;
  sim->attach(attached);
  testkit::plug_lockdown(*sim, kDeviceId, device);
  usbmux::MuxConfig config;
  config.endpoint = sim->endpoint();
  lockdown::MuxClientPort mux(usbmux::MuxClient{config});

  const base::SecretBytes bag = secret_blob();
  device.script_pair({testkit::PairAnswer::accept_with_bag(
      wire::plist::Value(wire::plist::Data(bag.begin(), bag.end())))});
  tls::DeviceTlsConnector connector(tls::CertPolicy::Strict);
  wire::CancelToken token;
  pairing::PairingTarget target{mux, connector, serial, kDeviceId, std::string("secrets")};
  const std::string b64 = base64_head(bag);
  {
    FreedMemoryProbe probe({kMarker, b64}, kThisThread);
    auto r = pairing::run_pairing_flow(target, std::nullopt, token, {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->outcome.kind(), pairing::PairingOutcome::Kind::Paired);
    EXPECT_EQ(probe.hits(), 0u);
  }
}

}  // namespace
}  // namespace lk
