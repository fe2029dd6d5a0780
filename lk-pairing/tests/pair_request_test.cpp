/*
 * Checks the steps of pairing one by one: building the request, reading the device's answer,
 * encoding the record, waiting, and saving with retries. Tests of encoding alone use a small
 * record with placeholder bytes, while the answer tests need real certificates, because the
 * simulated device checks them. An answer is read in two layers: transport and protocol failures
 * are errors, and a refusal by the device is a value, with an empty value meaning accepted. The
 * save tests run against a simulated usbmuxd and pass in their own pause function, so retry timing
 * is asserted without real delays.
 */
#include "lk/pairing/pair_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/lockdown/mux_port.hpp"
#include "lk/pairing/keys.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/device_port.hpp"
#include "lk/testkit/shared_keys.hpp"
#include "lk/testkit/usbmuxd.hpp"

namespace lk::pairing {
namespace {

using lockdown::LockdownClient;
using lockdown::PairRecord;
using testkit::PairAnswer;
using testkit::SimDevice;
using wire::plist::Data;
using wire::plist::Dictionary;
using wire::plist::Value;

// Keeps the dictionary's own order, so the ElementsAre checks below fail on a reordered key as
// well as on a missing or extra one.
std::vector<std::string> keys_of(const Dictionary& d) {
  std::vector<std::string> keys;
  for (const auto& e : d) keys.push_back(e.key);
  return keys;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The certificate and key fields hold short text, not real DER or PEM. That is enough for
// encoding, parsing and storing, but a device that verifies certificates would refuse this record.
// The escrow bag and Wi-Fi address stay unset, and tests that need them add them.
PairRecord small_record() {
  PairRecord r;
  r.host_id = "0F3E9C7A-2B41-4D6E-8A55-1C9B7E3D2F60";
  r.system_buid = "8C1D8D2E-11E5-4B0B-8D8A-9C3A2E7F6B01";
  r.host_certificate = bytes_of("host cert");
  r.host_private_key = base::SecretBytes{'h', 'k'};
  r.root_certificate = bytes_of("root cert");
  r.root_private_key = base::SecretBytes{'r', 'k'};
  r.device_certificate = bytes_of("device cert");
  return r;
}

// A decoding failure is recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value. The empty dictionary returned then makes the caller's key check fail too,
// instead of dereferencing nothing.
Dictionary decode_dict(std::span<const std::uint8_t> bytes) {
  auto v = wire::decode_plist(bytes, wire::plist::kFileLimit);
  EXPECT_TRUE(v.has_value());
  return v && v->as_dictionary() ? *v->as_dictionary() : Dictionary{};
}

TEST(PairRequestTest, CarriesCertificatesHostIdAndBuidOnly) {
  // The record is filled with everything the request must leave out: the escrow bag, the Wi-Fi
  // address and, from small_record, both private keys.
  PairRecord full = small_record();
  full.escrow_bag = base::SecretBytes{1, 2, 3};
  full.wifi_mac_address = "a4:c3:f0:5e:21:9b";
  Dictionary request = send_pair_request(full, "Büro-PC");
  EXPECT_THAT(keys_of(request),
              ::testing::ElementsAre("Label", "Request", "PairRecord", "ProtocolVersion",
                                     "PairingOptions", "HostName"));
  EXPECT_EQ(*request.find("Label")->as_string(), "Lumenrik");
  EXPECT_EQ(*request.find("Request")->as_string(), "Pair");
  EXPECT_EQ(*request.find("ProtocolVersion")->as_string(), "2");
  EXPECT_EQ(*request.find("HostName")->as_string(), "Büro-PC");
  EXPECT_EQ(*request.find("PairingOptions"),
            Value(Dictionary{{"ExtendedPairingErrors", Value(true)}}));
  const Dictionary& record = *request.find("PairRecord")->as_dictionary();
  // The exact list is the point of this check: a private key, the escrow bag or the Wi-Fi address
  // appearing here would mean host-side data is sent to the device.
  EXPECT_THAT(keys_of(record), ::testing::ElementsAre("DeviceCertificate", "HostCertificate",
                                                      "RootCertificate", "HostID", "SystemBUID"));
  EXPECT_EQ(*record.find("DeviceCertificate")->as_data(), bytes_of("device cert"));
  EXPECT_EQ(*record.find("HostCertificate")->as_data(), bytes_of("host cert"));
  EXPECT_EQ(*record.find("RootCertificate")->as_data(), bytes_of("root cert"));
  EXPECT_EQ(*record.find("HostID")->as_string(), full.host_id);

  PairRecord no_buid = small_record();
  no_buid.system_buid.reset();
  // An empty name and no name at all are treated alike: both leave HostName out rather than
  // sending an empty string. The missing BUID likewise drops its key from the nested record.
  for (std::optional<std::string_view> name :
       {std::optional<std::string_view>(""), std::optional<std::string_view>()}) {
    Dictionary r = send_pair_request(no_buid, name);
    EXPECT_FALSE(r.contains("HostName"));
    EXPECT_THAT(keys_of(*r.find("PairRecord")->as_dictionary()),
                ::testing::ElementsAre("DeviceCertificate", "HostCertificate", "RootCertificate",
                                       "HostID"));
  }
}

// Unlike the request, the saved form carries both private keys, the escrow bag and the Wi-Fi
// address, since a later session is started from it. Parsing the bytes again must give back the
// same fields.
TEST(SavedRecordTest, KeysInOrderAndReadBack) {
  PairRecord full = small_record();
  // The zero byte in the middle shows that the bag is carried as binary data and is not cut short
  // as text would be.
  full.escrow_bag = base::SecretBytes{0xE5, 0x00, 0x01};
  full.wifi_mac_address = "a4:c3:f0:5e:21:9b";
  auto bytes = saved_pair_record_bytes(full);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_THAT(keys_of(decode_dict(*bytes)),
              ::testing::ElementsAre("DeviceCertificate", "HostCertificate", "HostPrivateKey",
                                     "RootCertificate", "RootPrivateKey", "HostID", "SystemBUID",
                                     "EscrowBag", "WiFiMACAddress"));
  auto parsed = lockdown::parse_pair_record(*bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(parsed->host_id, full.host_id);
  EXPECT_EQ(parsed->system_buid, full.system_buid);
  EXPECT_EQ(parsed->host_private_key, full.host_private_key);
  EXPECT_EQ(parsed->root_private_key, full.root_private_key);
  EXPECT_EQ(parsed->device_certificate, full.device_certificate);
  EXPECT_EQ(parsed->escrow_bag, full.escrow_bag);
  EXPECT_EQ(parsed->wifi_mac_address, full.wifi_mac_address);

  // Empty fields and absent options leave their keys out.
  PairRecord bare = small_record();
  // Covers both ways a field can be absent: an unset optional for the BUID and empty buffers for
  // the root certificate and key. With the escrow bag and address never set, four keys remain of
  // the nine above.
  bare.system_buid.reset();
  bare.root_certificate.clear();
  bare.root_private_key.clear();
  auto bare_bytes = saved_pair_record_bytes(bare);
  ASSERT_TRUE(bare_bytes.has_value());
  EXPECT_THAT(
      keys_of(decode_dict(*bare_bytes)),
      ::testing::ElementsAre("DeviceCertificate", "HostCertificate", "HostPrivateKey", "HostID"));
}

TEST(SavedRecordTest, UnwritableRecordIsAPlistError) {
  PairRecord r = small_record();
  // The hex escape ends before the letter i, which is not a hex digit, so the id holds the control
  // character 0x01 between "bad" and "id". The encoder rejects it, and the failure arrives as a
  // lockdown error of kind Plist, not as a truncated or altered id.
  r.host_id = std::string("bad\x01id");
  auto bytes = saved_pair_record_bytes(r);
  ASSERT_FALSE(bytes.has_value());
  ASSERT_NE(bytes.error().lockdown_error(), nullptr);
  EXPECT_EQ(bytes.error().lockdown_error()->kind(), lockdown::LockdownError::Kind::Plist);
}

TEST(OutcomeTest, RendersVariantAndFailureFields) {
  EXPECT_EQ(base::describe_string(PairingOutcome::paired()), "Paired");
  EXPECT_EQ(base::describe_string(PairingOutcome::device_gone()), "DeviceGone");
  // An absent device error prints as None and a present one as Some with the text in quotes, so
  // the two cases stay distinct in logs.
  EXPECT_EQ(base::describe_string(failed_outcome("the device refused the pairing", std::nullopt)),
            "Failed { lockdown_error: None, detail: \"the device refused the pairing\" }");
  EXPECT_EQ(
      base::describe_string(failed_outcome("x", "PairingProhibitedOverThisConnection")),
      "Failed { lockdown_error: Some(\"PairingProhibitedOverThisConnection\"), detail: \"x\" }");
}

TEST(WaitTest, ZeroDurationAndCancellation) {
  wire::CancelToken token;
  // With a live token a wait of zero succeeds at once; a deadline that has already passed is the
  // normal end of a wait, not a timeout error.
  EXPECT_TRUE(wait_until_deadline(std::chrono::nanoseconds(0), token).has_value());
  EXPECT_TRUE(wait_until_deadline(std::chrono::milliseconds(1), token).has_value());

  wire::CancelToken cancelled;
  cancelled.cancel(wire::CancelReason::User);
  // Cancellation wins over an elapsed deadline: the same zero wait that succeeded above fails once
  // the token is cancelled. A caller can therefore rely on the result even when the pause is zero.
  auto zero = wait_until_deadline(std::chrono::nanoseconds(0), cancelled);
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(zero.error().is_cancelled());
  EXPECT_EQ(zero.error().kind(), PairingError::Kind::Lockdown);
  // The cancellation is wrapped as a transport error inside a lockdown error, so its text must
  // match that of a cancelled exchange.
  EXPECT_EQ(zero.error().display(),
            lockdown::LockdownError::transport(wire::TransportError::cancelled()).display());

  // An hour's wait ends when another thread cancels.
  wire::CancelToken later;
  // The cancel may land before the wait begins or while it is blocked, and both must end it. If
  // the wake-up were missed, this test would hang for the full hour.
  std::thread canceller([&] { later.cancel(wire::CancelReason::DeviceDetached); });
  auto long_wait = wait_until_deadline(std::chrono::hours(1), later);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(long_wait.has_value());
  EXPECT_TRUE(long_wait.error().is_cancelled());
}

// The query tells three cases apart: an error, a successful reply without a usable address, and
// the address as raw bytes. Turning the bytes into text is a second step that can fail by itself.
TEST(WifiAddressTest, OnlyTextOrDataCounts) {
  // The byte 0xFF never occurs in UTF-8, so the query still returns these bytes but the conversion
  // to text gives nothing.
  const Data not_utf8 = {0xFF, 0xFE, 0x3A};
  struct Row {
    const char* name;
    std::optional<Dictionary> reply;  // none: the device's own value
    std::optional<Bytes> bytes;
    std::optional<std::string> text;
  };
  // A number, a MissingValue error and a reply with no Value key all count as "no address", so
  // pairing can go on without one. GetProhibited, tested after the loop, is an error instead.
  const std::vector<Row> rows = {
      {"string", std::nullopt, bytes_of("a4:c3:f0:5e:21:9b"), "a4:c3:f0:5e:21:9b"},
      {"data", Dictionary{{"Value", Value(bytes_of("02:00:00:00:00:01"))}},
       bytes_of("02:00:00:00:00:01"), "02:00:00:00:00:01"},
      {"data not utf8", Dictionary{{"Value", Value(not_utf8)}}, not_utf8, std::nullopt},
      {"number", Dictionary{{"Value", Value(42)}}, std::nullopt, std::nullopt},
      {"missing value", Dictionary{{"Error", Value("MissingValue")}}, std::nullopt, std::nullopt},
      {"no value", Dictionary{{"Key", Value("WiFiAddress")}}, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::DeviceBehaviour b;
    if (row.reply) {
      // The script returns a nested optional. An empty outer value leaves the request to the
      // simulated device's normal handling, and an inner dictionary replaces the reply. The reply
      // is captured by value, so the script does not depend on the row.
      b.script =
          [reply = *row.reply](const Dictionary& req) -> std::optional<std::optional<Dictionary>> {
        // Only the Wi-Fi query is replaced; other requests, with no Key or a different one, still
        // get normal answers.
        if (req.find("Key") && *req.find("Key")->as_string() == "WiFiAddress") {
          Dictionary r = reply;
          r.insert_or_assign("Request", Value("GetValue"));
          return std::optional<Dictionary>(r);
        }
        return std::nullopt;
      };
    }
    // The behaviour is handed over at construction, so each row gets a device and a connection of
    // its own.
    SimDevice device(testkit::test_identity(), b);
    testkit::DeviceMuxPort mux(device);
    wire::CancelToken token;
    auto client = LockdownClient::connect(mux, 1, token);
    ASSERT_TRUE(client.has_value());
    auto wifi = query_wifi_address(*client, token);
    ASSERT_TRUE(wifi.has_value()) << wifi.error().display();
    EXPECT_EQ(*wifi, row.bytes);
    // The text conversion takes bytes, so it runs only when the query found some; without bytes
    // the expected text is absent as well.
    std::optional<std::string> text = *wifi ? wifi_address_text(**wifi) : std::nullopt;
    EXPECT_EQ(text, row.text);
  }

  testkit::DeviceBehaviour refusing;
  // Every request that names a Key is refused, while those without one are handled normally, so
  // connecting is not affected.
  refusing.script = [](const Dictionary& req) -> std::optional<std::optional<Dictionary>> {
    if (!req.find("Key")) return std::nullopt;
    return std::optional<Dictionary>(
        Dictionary{{"Request", Value("GetValue")}, {"Error", Value("GetProhibited")}});
  };
  SimDevice device(testkit::test_identity(), refusing);
  testkit::DeviceMuxPort mux(device);
  wire::CancelToken token;
  auto client = LockdownClient::connect(mux, 1, token);
  ASSERT_TRUE(client.has_value());
  auto wifi = query_wifi_address(*client, token);
  ASSERT_FALSE(wifi.has_value());
  ASSERT_NE(wifi.error().lockdown_error(), nullptr);
  EXPECT_TRUE(wifi.error().lockdown_error()->is_device(lockdown::LockdownErrorCode::GetProhibited));
}

// A new record for the simulated device, made once: key generation is slow.
class PairAnswerTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The first record is made for the simulated device's own public key.
  // The second is made for another device's key and with a separate set of host keys, so it is
  // well formed but wrong for this device.
  static void SetUpTestSuite() {
    auto key = testkit::device_public_key_pem(testkit::test_identity().device);
    auto made = build_pair_certificates(key, "5A3F0C1E-7B2D-4E88-9C61-0D4F2A7B9E13",
                                        base::SystemTime::now(), testkit::shared_pair_keys());
    ASSERT_TRUE(made.has_value());
    record_ = new PairRecord(std::move(*made));
    auto other = build_pair_certificates(
        testkit::device_public_key_pem(testkit::test_identity().other_device),
        "5A3F0C1E-7B2D-4E88-9C61-0D4F2A7B9E13", base::SystemTime::now(),
        testkit::shared_pair_keys("other-pair"));
    ASSERT_TRUE(other.has_value());
    other_record_ = new PairRecord(std::move(*other));
  }
  // The secrets are dropped before the records are deleted, and this must stay the order, since
  // the records cannot be reached afterwards.
  static void TearDownTestSuite() {
    drop_pairing_secrets(std::move(*record_));
    drop_pairing_secrets(std::move(*other_record_));
    delete record_;
    delete other_record_;
  }

  // Returns the raw reply rather than the read outcome, because one test also needs the escrow bag
  // from the same reply. The deadline is computed on each call, so every attempt gets the full
  // exchange time.
  static Result<Dictionary, lockdown::LockdownError> pair_once(LockdownClient& client,
                                                               const Dictionary& request,
                                                               const wire::CancelToken& token) {
    return client.request_dict(request, wire::deadline_after(kExchangeTimeout), token);
  }

  // Static and shared by the tests of this suite, so a test must change a copy and leave the
  // record itself alone.
  static PairRecord* record_;
  static PairRecord* other_record_;
};
PairRecord* PairAnswerTest::record_ = nullptr;
PairRecord* PairAnswerTest::other_record_ = nullptr;

TEST_F(PairAnswerTest, ScriptedRefusalsReadAsOutcomes) {
  struct Row {
    const char* error;
    PairingOutcome outcome;
  };
  // Three device errors have an outcome of their own. The fourth falls through to the general
  // failure, which keeps the device's error name so that it can still be shown.
  const std::vector<Row> rows = {
      {"PairingDialogResponsePending", PairingOutcome::dialog_pending()},
      {"PasswordProtected", PairingOutcome::passcode_required()},
      {"UserDeniedPairing", PairingOutcome::denied()},
      {"PairingProhibitedOverThisConnection",
       failed_outcome("the device refused the pairing", "PairingProhibitedOverThisConnection")},
  };
  SimDevice device;
  testkit::DeviceMuxPort mux(device);
  wire::CancelToken token;
  auto client = LockdownClient::connect(mux, 1, token);
  ASSERT_TRUE(client.has_value());
  const Dictionary request = send_pair_request(*record_, std::nullopt);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    // Each row scripts a single refusal and sends a single request, so none is left over for the
    // next row. The client is reused throughout: a refusal does not end the connection.
    device.script_pair({PairAnswer::refuse(row.error)});
    auto answer = read_pair_answer(pair_once(*client, request, token));
    ASSERT_TRUE(answer.has_value());
    // The outer value says that the exchange worked and the inner one that the device refused.
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, row.outcome);
  }
  // The device refused every time: it trusts nobody new.
  EXPECT_TRUE(device.paired_host_ids().empty());
}

TEST_F(PairAnswerTest, DialogPendingThenAcceptedWithEscrowBag) {
  SimDevice device;
  // Two refusals are scripted and three requests are sent. The third finds the script used up, so
  // the simulated device judges the request itself and accepts it.
  device.script_pair({PairAnswer::refuse("PairingDialogResponsePending"),
                      PairAnswer::refuse("PairingDialogResponsePending")});
  testkit::DeviceMuxPort mux(device);
  wire::CancelToken token;
  auto client = LockdownClient::connect(mux, 1, token);
  ASSERT_TRUE(client.has_value());
  const Dictionary request = send_pair_request(*record_, "host");
  for (int i = 0; i < 2; ++i) {
    auto pending = read_pair_answer(pair_once(*client, request, token));
    ASSERT_TRUE(pending.has_value() && pending->has_value());
    EXPECT_EQ(**pending, PairingOutcome::dialog_pending());
  }
  // The reply is kept in a variable because it is used twice: once to see that the device
  // accepted, then for its escrow bag.
  auto reply = pair_once(*client, request, token);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  auto accepted = read_pair_answer(reply);
  ASSERT_TRUE(accepted.has_value());
  // An empty inner value means accepted; there is no outcome to report until the record has been
  // saved.
  EXPECT_FALSE(accepted->has_value());
  auto bag = escrow_bag_bytes(*reply);
  ASSERT_TRUE(bag.has_value());
  EXPECT_TRUE(std::equal(bag->begin(), bag->end(), testkit::sim_escrow_bag().begin(),
                         testkit::sim_escrow_bag().end()));
  EXPECT_THAT(device.paired_host_ids(), ::testing::ElementsAre(record_->host_id));
}

TEST_F(PairAnswerTest, EscrowBagOnlyAsData) {
  // The two helpers differ in strictness. get_escrow_bag returns whatever value is under the key
  // and null only when the key is absent, while escrow_bag_bytes also wants data that is not
  // empty. Text and zero-length data are therefore found by the first and rejected by the second.
  for (const Value& bag : {Value("not data"), Value(Data{})}) {
    Dictionary answer{{"Request", Value("Pair")}, {"EscrowBag", bag}};
    EXPECT_NE(get_escrow_bag(answer), nullptr);
    EXPECT_FALSE(escrow_bag_bytes(answer).has_value());
  }
  EXPECT_EQ(get_escrow_bag(Dictionary{{"Request", Value("Pair")}}), nullptr);
}

TEST_F(PairAnswerTest, DeviceRefusesRequestsItCannotTrust) {
  Dictionary wrong_version = send_pair_request(*record_, std::nullopt);
  wrong_version.insert_or_assign("ProtocolVersion", Value("1"));
  Dictionary leaked_key = send_pair_request(*record_, std::nullopt);
  // The nested record is copied, changed and put back into the request, so the shared record_
  // keeps its original content.
  Dictionary with_key = *leaked_key.find("PairRecord")->as_dictionary();
  with_key.insert_or_assign("HostPrivateKey", Value(Data(record_->host_private_key.begin(),
                                                         record_->host_private_key.end())));
  leaked_key.insert_or_assign("PairRecord", Value(with_key));
  Dictionary foreign_root = send_pair_request(*record_, std::nullopt);
  Dictionary swapped = *foreign_root.find("PairRecord")->as_dictionary();
  // The host and device certificates still come from record_, but the root is the other record's,
  // so their signatures no longer match the root sent with them.
  swapped.insert_or_assign("RootCertificate", Value(Data(other_record_->root_certificate)));
  foreign_root.insert_or_assign("PairRecord", Value(swapped));
  struct Row {
    const char* name;
    Dictionary request;
    const char* error;
  };
  // The device reports bad certificates, a foreign key and a private key it should not receive
  // under the same name, InvalidPairRecord. Only the protocol version gives InvalidRequest.
  const std::vector<Row> rows = {
      {"another device's key", send_pair_request(*other_record_, std::nullopt),
       "InvalidPairRecord"},
      {"not signed by the root", foreign_root, "InvalidPairRecord"},
      {"a private key sent", leaked_key, "InvalidPairRecord"},
      {"protocol version", wrong_version, "InvalidRequest"},
  };
  SimDevice device;
  testkit::DeviceMuxPort mux(device);
  wire::CancelToken token;
  auto client = LockdownClient::connect(mux, 1, token);
  ASSERT_TRUE(client.has_value());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = read_pair_answer(pair_once(*client, row.request, token));
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ(**answer, failed_outcome("the device refused the pairing", row.error));
  }
  // A refused request must leave no trace: none of the four host ids may end up in the device's
  // list of paired hosts.
  EXPECT_TRUE(device.paired_host_ids().empty());
}

TEST_F(PairAnswerTest, OtherFailuresAreLockdownErrors) {
  testkit::DeviceBehaviour silent;
  silent.script = [](const Dictionary& req) -> std::optional<std::optional<Dictionary>> {
    // The returned value is an outer optional holding an empty inner one, which means the request
    // was handled but no reply is sent. Returning nullopt, as on the next line, would let the
    // device answer normally.
    if (*req.find("Request")->as_string() == "Pair") return std::optional<Dictionary>();
    return std::nullopt;
  };
  SimDevice device(testkit::test_identity(), silent);
  testkit::DeviceMuxPort mux(device);
  wire::CancelToken token;
  auto client = LockdownClient::connect(mux, 1, token);
  ASSERT_TRUE(client.has_value());
  // Sent directly instead of through pair_once, so that the silent device costs 50 ms and not the
  // full exchange timeout.
  auto reply = client->request_dict(send_pair_request(*record_, std::nullopt),
                                    wire::deadline_after(std::chrono::milliseconds(50)), token);
  auto answer = read_pair_answer(reply);
  ASSERT_FALSE(answer.has_value());
  ASSERT_NE(answer.error().lockdown_error(), nullptr);
  // The cause is nested two levels deep, a transport error inside a lockdown error. A timeout must
  // not turn into a refusal outcome, since the device has said nothing.
  ASSERT_NE(answer.error().lockdown_error()->transport_error(), nullptr);
  EXPECT_EQ(answer.error().lockdown_error()->transport_error()->kind(),
            wire::TransportError::Kind::DeadlineExceeded);
}

// Saving through the simulated usbmuxd, with the pauses recorded instead of waited.
class SaveTest : public ::testing::Test {
 protected:
  // Some tests also call this by hand to start over. It replaces the simulated usbmuxd, points the
  // port at the new endpoint and clears the log, but it leaves pauses_ as it was.
  void SetUp() override {
    sim_ = testkit::UsbmuxdSim::start();
    ASSERT_NE(sim_, nullptr);
    usbmux::MuxConfig config;
    config.endpoint = sim_->endpoint();
    port_.emplace(usbmux::MuxClient{config});
    testkit::LogCapture::instance().clear();
  }

  // The pause function notes the requested length and returns success at once, so the retry loop
  // goes on as if the time had passed.
  Result<void, PairingError> save(const wire::CancelToken& token) {
    return save_new_pair_record(
        *port_, kUdid, 7, record_, token,
        [this](std::chrono::nanoseconds d, const wire::CancelToken&) -> Result<void, PairingError> {
          pauses_.push_back(d);
          return {};
        });
  }
  // Adds one for each recorded request whose command matches, so other usbmuxd traffic does not
  // count. A new simulator starts again from zero.
  std::size_t attempts() const {
    std::size_t n = 0;
    for (const auto& r : sim_->requests()) n += r.command == "SavePairRecord";
    return n;
  }
  std::vector<std::string> retry_tries() const {
    std::vector<std::string> tries;
    for (const auto& e : testkit::LogCapture::instance().find("lk_pairing::flow",
                                                              "SavePairRecord failed; retrying")) {
      // A retry line without the tries field makes at() throw, which fails the test instead of
      // quietly skipping the entry.
      tries.push_back(e.fields.at("tries"));
    }
    return tries;
  }

  static constexpr std::string_view kUdid = "00008030-001A2B3C4D5E6F70";
  std::unique_ptr<testkit::UsbmuxdSim> sim_;
  // Optional because the endpoint is known only once the simulator has started, which is after the
  // fixture has been constructed.
  std::optional<lockdown::MuxClientPort> port_;
  PairRecord record_ = small_record();
  std::vector<std::chrono::nanoseconds> pauses_;
};

// One storage failure, then success: two attempts, one pause of 500 ms between them, and one log
// line that counts the single failed try.
TEST_F(SaveTest, RetriesTransientFailuresWithPauses) {
  sim_->script("SavePairRecord", testkit::MuxAnswer::result(9));
  wire::CancelToken token;
  ASSERT_TRUE(save(token).has_value());
  EXPECT_EQ(attempts(), 2u);
  EXPECT_THAT(pauses_, ::testing::ElementsAre(std::chrono::milliseconds(500)));
  EXPECT_THAT(retry_tries(), ::testing::ElementsAre("1"));
  auto stored = sim_->pair_record(std::string(kUdid));
  ASSERT_TRUE(stored.has_value());
  auto expected = saved_pair_record_bytes(record_);
  ASSERT_TRUE(expected.has_value());
  // The stored bytes must equal the encoder's output exactly, so the retry sends the complete
  // record and usbmuxd keeps it unchanged.
  EXPECT_TRUE(std::equal(stored->begin(), stored->end(), expected->begin(), expected->end()));
  // The last request is the attempt that succeeded; it must still carry the device id 7 given to
  // the save.
  const Dictionary request = sim_->requests().back().body;
  EXPECT_EQ(request.find("DeviceID")->as_integer()->as_u64(), 7u);
}

// Three failures use up all attempts. Pauses and retry lines come only between attempts, so there
// are two of each, and the last failure becomes the returned error, with the storage error number
// in its text.
TEST_F(SaveTest, ThreeStorageFailuresAreSaveFailed) {
  for (int i = 0; i < 3; ++i) sim_->script("SavePairRecord", testkit::MuxAnswer::result(9));
  wire::CancelToken token;
  auto saved = save(token);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), PairingError::Kind::SaveFailed);
  EXPECT_EQ(saved.error().display(),
            "the pair record could not be saved: pair record storage failed (errno 9)");
  EXPECT_EQ(attempts(), 3u);
  EXPECT_THAT(pauses_, ::testing::ElementsAre(std::chrono::milliseconds(500),
                                              std::chrono::milliseconds(500)));
  EXPECT_THAT(retry_tries(), ::testing::ElementsAre("1", "2"));
  EXPECT_FALSE(sim_->pair_record(std::string(kUdid)).has_value());
}

// Trying again helps only when storage fails for a moment. If the device is not attached or
// usbmuxd closes the connection, the save ends after one attempt, and the Usbmux kind tells this
// apart from SaveFailed.
TEST_F(SaveTest, GoneDeviceOrDaemonIsNotRetried) {
  struct Row {
    const char* name;
    testkit::MuxAnswer answer;
  };
  const std::vector<Row> rows = {
      {"device not attached", testkit::MuxAnswer::result(2)},
      {"usbmuxd closes", testkit::MuxAnswer::close()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh simulator for each row makes the attempt count start at zero; the pauses belong to
    // the fixture and need their own reset.
    SetUp();
    pauses_.clear();
    sim_->script("SavePairRecord", row.answer);
    wire::CancelToken token;
    auto saved = save(token);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), PairingError::Kind::Usbmux) << saved.error().display();
    EXPECT_EQ(attempts(), 1u);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(retry_tries().empty());
  }
}

TEST_F(SaveTest, CancelDuringPauseEndsWithoutAnotherAttempt) {
  sim_->script("SavePairRecord", testkit::MuxAnswer::result(9));
  wire::CancelToken token;
  // The pause function cancels the token and then calls the real wait, as if the user gave up
  // between two attempts. The wait sees the cancelled token and fails, and the save must return
  // that error without a second attempt.
  auto saved = save_new_pair_record(*port_, kUdid, 7, record_, token,
                                    [&](std::chrono::nanoseconds d, const wire::CancelToken& t) {
                                      token.cancel(wire::CancelReason::User);
                                      return wait_until_deadline(d, t);
                                    });
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().is_cancelled());
  EXPECT_EQ(saved.error().kind(), PairingError::Kind::Lockdown);
  EXPECT_EQ(attempts(), 1u);

  // With the token already cancelled the first failure ends the save, with no pause.
  SetUp();
  // No failure is scripted this time; the cancelled token alone stops the save. The error kind is
  // Usbmux because it ends in the usbmuxd exchange, whereas a cancel during the pause above gives
  // Lockdown.
  wire::CancelToken gone;
  gone.cancel(wire::CancelReason::DeviceDetached);
  auto early = save(gone);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), PairingError::Kind::Usbmux);
  // The first half used its own pause function, so an entry here could only come from this second
  // save.
  EXPECT_TRUE(pauses_.empty());
}

}  // namespace
}  // namespace lk::pairing
