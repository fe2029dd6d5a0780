// Pairing with the simulated device through the simulated usbmuxd, saving the record there, and
// proving it by a strict TLS session that reads a value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "lk/lockdown/client.hpp"
#include "lk/lockdown/mux_port.hpp"
#include "lk/pairing/keys.hpp"
#include "lk/pairing/pair_request.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/shared_keys.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "lk/tls/connector.hpp"

namespace lk::pairing {
namespace {

using lockdown::LockdownClient;
using lockdown::PairRecord;
using wire::plist::Value;

// The attach, plug, connect and save calls in both tests use this one id; a different id in any of
// them would address a device the simulated usbmuxd does not have.
constexpr std::uint32_t kE2eDeviceId = 3;
constexpr std::string_view kE2eSerial = "00008030001A2B3C4D5E6F70";

// Accepts a plist string or data and copies its bytes; any other type gives an empty buffer, which
// the certificate builder then receives as the key.
Bytes value_bytes(const Value& v) {
  if (const auto* s = v.as_string()) return Bytes(s->begin(), s->end());
  if (const auto* d = v.as_data()) return *d;
  return {};
}

TEST(PairEndToEnd, PairSaveThenStrictTlsSessionReadsAValue) {
  auto sim = testkit::UsbmuxdSim::start();
  ASSERT_NE(sim, nullptr);
  testkit::MuxDevice attached;
  attached.device_id = kE2eDeviceId;
  attached.serial = std::string(kE2eSerial);
  sim->attach(attached);
  testkit::SimDevice device;
  testkit::plug_lockdown(*sim, kE2eDeviceId, device);
  // The user answers the trust dialog on the second request; usbmuxd fails the first save.
  device.script_pair({testkit::PairAnswer::refuse("PairingDialogResponsePending")});
  // One scripted result covers one save request, so the first attempt fails with 9 and the second
  // is answered normally.
  sim->script("SavePairRecord", testkit::MuxAnswer::result(9));
  // The log capture is shared by the whole process. Without clearing it, retry lines from earlier
  // tests would be counted below.
  testkit::LogCapture::instance().clear();

  usbmux::MuxConfig config;
  config.endpoint = sim->endpoint();
  const lockdown::MuxClientPort mux(usbmux::MuxClient{config});
  tls::DeviceTlsConnector connector(tls::CertPolicy::Strict);
  wire::CancelToken token;

  auto buid = mux.read_buid(token);
  ASSERT_TRUE(buid.has_value()) << buid.error().display();
  // Declared outside the block because the record outlives the pairing connection: the client is
  // destroyed at the closing brace, before the record is saved and a new connection is opened.
  std::optional<PairRecord> record;
  {
    auto client = LockdownClient::connect(mux, kE2eDeviceId, token);
    ASSERT_TRUE(client.has_value()) << client.error().display();
    auto key = client->get_value(std::nullopt, "DevicePublicKey",
                                 wire::deadline_after(kExchangeTimeout), token);
    ASSERT_TRUE(key.has_value() && key->has_value());
    auto wifi = query_wifi_address(*client, token);
    ASSERT_TRUE(wifi.has_value() && wifi->has_value());

    auto made = build_pair_certificates(value_bytes(**key), *buid, base::SystemTime::now());
    ASSERT_TRUE(made.has_value()) << made.error().display();
    record.emplace(std::move(*made));
    const wire::plist::Dictionary request = send_pair_request(*record, "test-host");

    std::optional<wire::plist::Dictionary> accepted;
    // Two attempts are enough here: attempt 1 uses up the scripted refusal and attempt 2 is
    // accepted. The bound of 3 keeps a device that stays pending from looping forever.
    for (int attempt = 1; attempt <= 3 && !accepted; ++attempt) {
      auto reply = client->request_dict(request, wire::deadline_after(kExchangeTimeout), token);
      // The answer has three forms: an error, a refusal held as an outcome, or an empty optional
      // for acceptance. The reply stays usable afterwards, since the accepted dictionary is moved
      // out of it below.
      auto answer = read_pair_answer(reply);
      ASSERT_TRUE(answer.has_value()) << answer.error().display();
      if (!answer->has_value()) {
        accepted = std::move(*reply);
      } else {
        ASSERT_EQ(**answer, PairingOutcome::dialog_pending());
        ASSERT_TRUE(wait_until_deadline(std::chrono::milliseconds(10), token).has_value());
      }
    }
    ASSERT_TRUE(accepted.has_value());
    // These two fields are known only from the device, so they are added after acceptance and
    // before the save; otherwise the stored record would lack them.
    record->escrow_bag = escrow_bag_bytes(*accepted);
    record->wifi_mac_address = wifi_address_text(**wifi);
  }
  EXPECT_THAT(device.paired_host_ids(), ::testing::ElementsAre(record->host_id));

  ASSERT_TRUE(save_new_pair_record(mux, kE2eSerial, kE2eDeviceId, *record, token).has_value());
  // One failed save followed by a success gives exactly one retry line.
  EXPECT_EQ(
      testkit::LogCapture::instance().find(kFlowTarget, "SavePairRecord failed; retrying").size(),
      1u);

  auto stored = mux.read_pair_record(kE2eSerial, token);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  auto saved = lockdown::parse_pair_record(**stored);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_EQ(saved->host_id, record->host_id);
  EXPECT_EQ(saved->system_buid, *buid);
  EXPECT_EQ(saved->wifi_mac_address, std::optional<std::string>("a4:c3:f0:5e:21:9b"));
  ASSERT_TRUE(saved->escrow_bag.has_value());
  EXPECT_TRUE(std::ranges::equal(*saved->escrow_bag, testkit::sim_escrow_bag()));
  // The host id is not the one in the simulator's ready-made identity, so the session below rests
  // on the pairing just made.
  EXPECT_NE(saved->host_id, testkit::test_identity().host_id);

  auto session = LockdownClient::connect(mux, kE2eDeviceId, token);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // The session starts from the parsed copy read back from usbmuxd, not from the record in memory,
  // so a field lost in saving would show up here.
  auto started = session->start_session(*saved, connector, token);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  EXPECT_TRUE(session->tls());
  EXPECT_FALSE(session->certificate_mismatch());
  auto name =
      session->get_value(std::nullopt, "DeviceName", wire::deadline_after(kExchangeTimeout), token);
  ASSERT_TRUE(name.has_value() && name->has_value())
      << (name ? "no value" : name.error().display());
  EXPECT_EQ(*(*name)->as_string(), "Simulated Device");
  // Stopping consumes the client, hence the move; the session must not be used after this line.
  EXPECT_TRUE(std::move(*session).stop_session().has_value());

  drop_pairing_secrets(record);
  drop_pairing_secrets(std::move(*saved));
}

// Connects and starts a session without sending a Pair request first. The device must answer with
// its own InvalidHostID error.
TEST(PairEndToEnd, UnpairedHostIdIsRefusedBeforePairing) {
  auto sim = testkit::UsbmuxdSim::start();
  ASSERT_NE(sim, nullptr);
  testkit::MuxDevice attached;
  attached.device_id = kE2eDeviceId;
  sim->attach(attached);
  testkit::SimDevice device;
  testkit::plug_lockdown(*sim, kE2eDeviceId, device);
  usbmux::MuxConfig config;
  config.endpoint = sim->endpoint();
  const lockdown::MuxClientPort mux(usbmux::MuxClient{config});
  tls::DeviceTlsConnector connector(tls::CertPolicy::Strict);
  wire::CancelToken token;

  // The record is built from the device's real public key, so what sets it apart from a usable one
  // is that its host id was never paired.
  auto made =
      build_pair_certificates(testkit::device_public_key_pem(testkit::test_identity().device),
                              "BUID", base::SystemTime::now(), testkit::shared_pair_keys());
  ASSERT_TRUE(made.has_value());
  auto session = LockdownClient::connect(mux, kE2eDeviceId, token);
  ASSERT_TRUE(session.has_value());
  auto started = session->start_session(*made, connector, token);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().is_device(lockdown::LockdownErrorCode::InvalidHostID));
  drop_pairing_secrets(std::move(*made));
}

}  // namespace
}  // namespace lk::pairing
