/*
 * Exercises the lockdown client, the pair record parser, the fact readers and the error texts. The
 * pure functions are fed dictionaries and bytes directly, while the client tests run against a
 * simulated device reached through a mux port that stands for the usbmux connection. A device's
 * behaviour can be scripted per request, and its recorded requests are inspected afterwards to see
 * what was really sent. The last test replaces the simulator with a slow TCP peer to check a
 * deadline.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lk/lockdown/client.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/device_port.hpp"
#include "lk/testkit/trickle_peer.hpp"
#include "lk/tls/connector.hpp"
#include "lk/wire/frame.hpp"
#include "lk/wire/tcp.hpp"

namespace lk::lockdown {
namespace {

using testkit::DeviceBehaviour;
using testkit::SimDevice;
using wire::plist::Data;
using wire::plist::Dictionary;
using wire::plist::Value;

std::vector<std::uint8_t> xml(const Dictionary& d) { return testkit::plist_xml_bytes(d); }

// About the least that parses: a host ID and the root pair. The ID has white space around it, the
// certificate is a string and the key is data with zero padding, so the trimming and both value
// types are covered at once.
Dictionary minimal_record() {
  return Dictionary{
      {"HostID", " 1A2B\n"}, {"RootCertificate", "cert"}, {"RootPrivateKey", Data{'k', 0, 0}}};
}

TEST(LockdownErrorTest, CodesAndTexts) {
  EXPECT_EQ(lockdown_error_code("InvalidHostID"), LockdownErrorCode::InvalidHostID);
  // The last name must map to 31; a name dropped or added in the middle of the table would shift
  // it.
  EXPECT_EQ(static_cast<int>(lockdown_error_code("PasscodeRequired")), 31);
  // Matching is exact, so a case change, a trailing space and the empty string all fall to 32, the
  // value just past the table.
  for (const char* other : {"invalidhostid", "InvalidHostID ", ""}) {
    EXPECT_EQ(static_cast<int>(lockdown_error_code(other)), 32) << other;
  }
  EXPECT_EQ(LockdownError::device("InvalidHostID").display(), "lockdown error InvalidHostID");
  EXPECT_EQ(LockdownError::tls({TlsFailureKind::Io, "TLS handshake timed out"}).display(),
            "TLS handshake failed (Io): TLS handshake timed out");
  EXPECT_EQ(LockdownError::transport(wire::TransportError::cancelled()).display(), "cancelled");
  EXPECT_EQ(
      LockdownError::usbmux(usbmux::MuxError(usbmux::MuxError::ConnectionRefused{62078})).display(),
      "device refused port 62078");
}

TEST(PairRecordTest, ParsesAndChecksTheRecord) {
  auto r = parse_pair_record(xml(minimal_record()));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->host_id, "1A2B");
  // The two zero bytes after 'k' in the record are gone.
  EXPECT_EQ(std::string(r->root_private_key.begin(), r->root_private_key.end()), "k");
  EXPECT_FALSE(r->system_buid.has_value());
  EXPECT_FALSE(r->escrow_bag.has_value());

  Dictionary extra = minimal_record();
  // An empty SystemBUID stays a present value, while the empty bag and the all-zero certificate
  // set below count as absent. The record still parses because the root pair is intact.
  extra.insert_or_assign("SystemBUID", "");
  extra.insert_or_assign("EscrowBag", Data{});
  extra.insert_or_assign("HostCertificate", Data{0, 0});
  // Trimming has to know Unicode white space: an ideographic space before the ID and a no-break
  // space after it are both removed, leaving "ID".
  extra.insert_or_assign("HostID",
                         "\xE3\x80\x80"
                         "ID\xC2\xA0");  // U+3000 and U+00A0
  auto e = parse_pair_record(xml(extra));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->system_buid, std::optional<std::string>(""));
  EXPECT_FALSE(e->escrow_bag.has_value());
  EXPECT_TRUE(e->host_certificate.empty());
  EXPECT_EQ(e->host_id, "ID");

  // Secrets never show in a rendering.
  std::string shown =
      base::describe_string(*parse_pair_record(testkit::test_identity().pair_record_bytes()));
  EXPECT_EQ(shown.find("PRIVATE"), std::string::npos);
  // The markers show that a key and a bag exist without giving their content.
  EXPECT_NE(shown.find("host_private_key: \"<redacted>\""), std::string::npos);
  EXPECT_NE(shown.find("escrow_bag: Some(\"<redacted>\")"), std::string::npos);

  struct Row {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Three spaces trim to nothing, and an ID stored as data is not read as a string, so both rows
  // end in the same message as a missing HostID.
  Dictionary blank = minimal_record();
  blank.insert_or_assign("HostID", "   ");
  Dictionary data_id = minimal_record();
  data_id.insert_or_assign("HostID", Data{'1'});
  // Holds the host certificate and the root key, which are halves of different pairs and so make
  // no usable pair.
  Dictionary half = Dictionary{{"HostID", "x"}, {"HostCertificate", "c"}, {"RootPrivateKey", "k"}};
  // A well-formed plist whose root is an array, so decoding succeeds and the dictionary check is
  // what refuses it.
  auto array = wire::encode_plist_binary(Value(wire::plist::Array{Value("x")}));
  const Row rows[] = {
      {xml(blank), "pair record unusable: HostID is missing"},
      {xml(data_id), "pair record unusable: HostID is missing"},
      {xml(half), "pair record unusable: neither the host nor the root key pair is present"},
      {*array, "pair record unusable: the record is not a dictionary"},
  };
  for (const Row& row : rows) {
    auto bad = parse_pair_record(row.bytes);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), row.text);
  }
  // One byte more than the limit the parser passes to the decoder. The check below compares just
  // the prefix, since the rest of the message is the plist decoder's wording.
  std::vector<std::uint8_t> huge((64u << 20) + 1, ' ');
  auto big = parse_pair_record(huge);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(
      big.error().display().starts_with("pair record unusable: the record is not a plist: "));
}

TEST(DeviceFactsTest, ReadsFactsAndEncryption) {
  // The explicit length 7 is needed because the text contains a NUL, where construction from a
  // plain literal would stop. The newline survives cleaning and the NUL becomes a space.
  Dictionary values{{"DeviceName", std::string("Name\n\0x", 7)},
                    {"ProductType", Data{1}},
                    {"SerialNumber", "S"},
                    {"PasswordProtected", 1}};
  // The same dictionary is read twice: outside a session the serial number is left out although it
  // is present.
  DeviceFacts outside = LockdownClient::read_device_info(values, false);
  EXPECT_EQ(outside.name, std::string("Name\n x"));
  EXPECT_EQ(outside.product_type, "");
  EXPECT_FALSE(outside.serial_number.has_value());
  DeviceFacts inside = LockdownClient::read_device_info(values, true);
  EXPECT_EQ(inside.serial_number, std::optional<std::string>("S"));
  // The dictionary holds the integer 1, which is not accepted as a boolean even inside a session.
  EXPECT_FALSE(inside.password_protected.has_value());
  // 0x01 becomes a space and the tab is kept. 0x7f passes through too, because the filter replaces
  // only codes below 0x20.
  EXPECT_EQ(clean_device_text("a\x01\t\x7f"), "a \t\x7f");

  struct Row {
    std::optional<Dictionary> domain;
    EncryptionState state;
    std::optional<EncryptionSource> source;
    std::optional<bool> required;
  };
  // The rows separate a real boolean from look-alikes. A boolean WillEncrypt decides the state, an
  // integer one is passed over and the state is inferred as Off, and an empty or absent domain
  // stays Unknown. For the policy flag the integer 1 counts as true, but -1 leaves it unset.
  const Row rows[] = {
      {Dictionary{{"WillEncrypt", false}, {"RequiresEncryption", 1}}, EncryptionState::Off,
       EncryptionSource::WillEncrypt, true},
      {Dictionary{{"WillEncrypt", true}}, EncryptionState::On, EncryptionSource::WillEncrypt,
       std::nullopt},
      {Dictionary{{"RequiresEncryption", -1}}, EncryptionState::Off,
       EncryptionSource::DomainWithoutWillEncrypt, std::nullopt},
      {Dictionary{{"WillEncrypt", 1}, {"X", 0}}, EncryptionState::Off,
       EncryptionSource::DomainWithoutWillEncrypt, std::nullopt},
      {Dictionary{}, EncryptionState::Unknown, std::nullopt, std::nullopt},
      {std::nullopt, EncryptionState::Unknown, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    BackupEncryption e =
        LockdownClient::read_backup_encryption(row.domain ? &*row.domain : nullptr);
    EXPECT_EQ(e.state, row.state);
    EXPECT_EQ(e.source, row.source);
    EXPECT_EQ(e.required_by_policy, row.required);
    // The raw copy is kept for an empty dictionary too, which tells it from a domain that was not
    // there.
    EXPECT_EQ(e.raw.has_value(), row.domain.has_value());
  }
}

// Shared setup for tests that talk to a simulated device. The log capture is one instance for the
// process, so it is cleared before each test; otherwise counts of log entries would include those
// of earlier tests.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testkit::LogCapture::instance().clear(); }
  PairRecord record() const {
    // Parses afresh on each call, so a test may alter its copy without touching another.
    return *parse_pair_record(testkit::test_identity().pair_record_bytes());
  }
  tls::DeviceTlsConnector connector{tls::CertPolicy::Strict};
};

// Follows one whole session from connect to stop, then checks the list of requests the device saw.
TEST_F(ClientTest, SessionSwitchedToTlsReadsValuesInside) {
  SimDevice device;
  testkit::DeviceMuxPort mux(device);
  wire::CancelToken token;
  auto client = LockdownClient::connect(mux, 7, token);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  ASSERT_TRUE(client->start_session(record(), connector, token).has_value());
  EXPECT_TRUE(client->tls());
  EXPECT_FALSE(client->certificate_mismatch());
  EXPECT_TRUE(client->transport()->description().starts_with("tls(TLSv1_3 "));

  auto all = client->get_value(std::nullopt, std::nullopt, wire::Deadline::none(), token);
  // The two checks differ: the outer one says the exchange worked, the inner one that the device
  // returned a value.
  ASSERT_TRUE(all.has_value() && all->has_value());
  DeviceFacts facts = LockdownClient::read_device_info(*(*all)->as_dictionary(), true);
  EXPECT_EQ(facts.name, "Simulated Device");
  EXPECT_EQ(facts.password_protected, std::optional<bool>(true));
  EXPECT_EQ(client->product_version(), std::optional<std::string>("17.5"));

  auto backup = client->get_value(kBackupDomain, std::nullopt, wire::Deadline::none(), token);
  ASSERT_TRUE(backup.has_value() && backup->has_value());
  EXPECT_EQ(LockdownClient::read_backup_encryption((*backup)->as_dictionary()).state,
            EncryptionState::Off);

  // An unknown key is not an error: the call succeeds and carries no value.
  auto missing = client->get_value(std::nullopt, "NoSuchKey", wire::Deadline::none(), token);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Stopping is called on a moved client, so the client must not be used after this line.
  ASSERT_TRUE(std::move(*client).stop_session().has_value());
  auto requests = device.requests();
  // One QueryType, one StartSession, three GetValue and one StopSession. An extra request slipped
  // in by the client, such as one behind product_version(), would break this count.
  ASSERT_EQ(requests.size(), 6u);
  // Index 1 is StartSession, right after the QueryType sent while connecting. The entries are
  // checked by position as well as by key, so the order in which the client builds the request
  // matters.
  const Dictionary& start = requests[1];
  ASSERT_EQ(start.size(), 4u);
  EXPECT_EQ(start.entries()[0].key, "Label");
  EXPECT_EQ(*start.find("Label")->as_string(), "Lumenrik");
  EXPECT_EQ(start.entries()[3].key, "SystemBUID");
  EXPECT_EQ(*requests[5].find("Request")->as_string(), "StopSession");
}

// Walks one connection through a refusal by the device, a malformed request, a broken reply and a
// call after the close. The first two leave the connection usable; the broken reply closes it for
// good.
TEST_F(ClientTest, DeviceErrorKeepsTheConnectionOtherFailuresDropIt) {
  SimDevice device;
  testkit::DeviceMuxPort mux(device);
  wire::CancelToken token;
  auto client = LockdownClient::connect(mux, 7, token);
  ASSERT_TRUE(client.has_value());

  // The device knows another identity, so it answers with a proper error. That reply keeps request
  // and answer in step, which is why the connection survives.
  PairRecord stranger = *parse_pair_record(testkit::second_identity().pair_record_bytes());
  auto refused = client->start_session(stranger, connector, token);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_device(LockdownErrorCode::InvalidHostID));
  EXPECT_FALSE(client->is_closed());

  auto no_verb = client->request(Dictionary{{"Label", "x"}}, wire::Deadline::none(), token);
  EXPECT_EQ(no_verb.error().display(), "unexpected lockdown reply: request without a Request verb");
  EXPECT_FALSE(client->is_closed());

  DeviceBehaviour b;
  // The nested optional has three meanings: an outer nullopt leaves the request to the device's
  // normal handling, an inner dictionary is sent as the reply, and an empty inner optional makes
  // the device stay silent.
  b.script = [](const Dictionary& r) -> std::optional<std::optional<Dictionary>> {
    if (*r.find("Request")->as_string() == "GetValue") {
      return std::optional<Dictionary>(Dictionary{{"Request", "GetValue"}, {"Result", 0}});
    }
    return std::nullopt;
  };
  device.set_behaviour(b);
  auto failed = client->get_value(std::nullopt, "X", wire::Deadline::none(), token);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            "unexpected lockdown reply: GetValue answered a failed Result");
  EXPECT_TRUE(client->is_closed());
  // The closed connection answers with its own message, not with a repeat of the failure that
  // closed it.
  auto after = client->get_value(std::nullopt, "X", wire::Deadline::none(), token);
  EXPECT_EQ(after.error().display(),
            "stream desynchronised: the lockdown connection was closed after an earlier failure");
  // Both log counts cover the whole test, so adding a failing call anywhere above may change them.
  EXPECT_EQ(testkit::LogCapture::instance()
                .find("lk_lockdown::client", "lockdown connection failed")
                .size(),
            2u);
  EXPECT_EQ(
      testkit::LogCapture::instance().find("lk_lockdown::client", "lockdown request failed").size(),
      1u);
}

TEST_F(ClientTest, QueryTypeRefusesOtherServices) {
  struct Row {
    std::string type;
    std::string text;
  };
  // The first type is reported as restore mode, a kind of its own. The second shows that an
  // unexpected type is quoted with its inner quote mark escaped, so device text cannot blur the
  // message.
  const Row rows[] = {
      {"com.apple.mobile.restored", "the device is in restore mode"},
      {"x\"y", "unexpected lockdown reply: QueryType answered Type \"x\\\"y\""},
  };
  for (const Row& row : rows) {
    DeviceBehaviour b;
    b.type = row.type;
    SimDevice device(testkit::test_identity(), b);
    testkit::DeviceMuxPort mux(device);
    // The type is checked while connecting, so the caller gets an error and no client at all.
    auto client = LockdownClient::connect(mux, 7, wire::CancelToken());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().display(), row.text);
  }
}

// Checks the two ways out of a wait for a device that takes requests but does not reply: first a
// deadline of 300 ms, then a cancel from another thread with no deadline set.
TEST_F(ClientTest, SilentDeviceEndsOnlyByDeadlineOrCancel) {
  SimDevice device;
  testkit::DeviceMuxPort mux(device);
  wire::CancelToken token;
  auto client = LockdownClient::connect(mux, 7, token);
  ASSERT_TRUE(client.has_value());
  // The silent behaviour is installed after the connect, since connecting needs an answer to
  // QueryType.
  DeviceBehaviour b;
  b.script = [](const Dictionary&) {
    return std::optional<std::optional<Dictionary>>(std::optional<Dictionary>());
  };
  device.set_behaviour(b);

  auto late = client->get_value(std::nullopt, "X",
                                wire::deadline_after(std::chrono::milliseconds(300)), token);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "deadline exceeded");

  // Normal behaviour is restored for a moment so that the second connect gets its answer, then the
  // device goes silent again.
  device.set_behaviour({});
  auto again = LockdownClient::connect(mux, 7, wire::CancelToken());
  ASSERT_TRUE(again.has_value());
  device.set_behaviour(b);
  std::thread canceller([&] {
    // Waits until the device has swallowed the request, so the cancel hits a call that is already
    // waiting for its reply and not one yet to start.
    ASSERT_TRUE(device.wait_ignored_input());
    token.cancel(wire::CancelReason::User);
  });
  auto cancelled = again->get_value(std::nullopt, "X", wire::Deadline::none(), token);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().display(), "cancelled");
  EXPECT_TRUE(again->is_closed());
}

// The device presents a certificate other than the one in the pair record, and the fixture's
// strict policy turns that into a failed handshake.
TEST_F(ClientTest, StrictRefusesAnotherDeviceKey) {
  DeviceBehaviour b;
  b.use_other_key = true;
  SimDevice device(testkit::test_identity(), b);
  testkit::DeviceMuxPort mux(device);
  wire::CancelToken token;
  auto client = LockdownClient::connect(mux, 7, token);
  ASSERT_TRUE(client.has_value());
  auto r = client->start_session(record(), connector, token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "TLS handshake failed (HandshakeRejected): the device certificate is not the pair "
            "record's DeviceCertificate");
  // A failed handshake, unlike an error reply from the device, closes the connection, and no
  // session ID is left behind.
  EXPECT_TRUE(client->is_closed());
  EXPECT_FALSE(client->session_id().has_value());
}

// Runs two sessions, each with a new client, against a device that speaks TLS 1.2 alone.
TEST_F(ClientTest, Tls12FallbackRememberedAcrossSessions) {
  DeviceBehaviour b;
  b.tls12_only = true;
  SimDevice device(testkit::test_identity(), b);
  testkit::DeviceMuxPort mux(device);
  for (int i = 0; i < 2; ++i) {
    wire::CancelToken token;
    auto client = LockdownClient::connect(mux, 7, token);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->start_session(record(), connector, token).has_value());
    EXPECT_TRUE(client->transport()->description().starts_with("tls(TLSv1_2 "));
    ASSERT_TRUE(client->get_value(std::nullopt, "ProductVersion", wire::Deadline::none(), token)
                    .has_value());
  }
  // Just one TLS 1.3 offer over both passes: the first session learns the fallback and the second
  // goes straight to 1.2. The client object is new in each pass, so the memory does not live in
  // it.
  EXPECT_EQ(device.tls13_offers(), 1);
}

// Tries three services on one session: one that recovers within the retry limit, one that goes
// past it and one the device does not know.
TEST_F(ClientTest, StartServiceRetriesARefusedPortAndSecuresTheService) {
  SimDevice device;
  testkit::DeviceMuxPort mux(device);
  // Three refusals are exactly what the retry limit allows, so the fourth StartService gets
  // through. The handler echoes one byte.
  device.add_service("com.apple.mobilebackup2",
                     testkit::ServiceSetup{true, 3, [](testkit::DeviceStream& s) {
                                            std::uint8_t b = 0;
                                            if (s.read_exact(&b, 1)) (void)s.write_all(&b, 1);
                                          }});
  // Four refusals are one more than the retries can absorb, so this service fails with the mux
  // error.
  device.add_service("com.apple.afc", testkit::ServiceSetup{false, 4, {}});
  wire::CancelToken token;
  auto client = LockdownClient::connect(mux, 7, token);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->start_session(record(), connector, token).has_value());

  auto backup =
      client->start_service(mux, 7, "com.apple.mobilebackup2", record(), connector, token);
  ASSERT_TRUE(backup.has_value()) << backup.error().display();
  EXPECT_EQ(testkit::LogCapture::instance()
                .find("lk_lockdown::service", "service port refused (Result 3); starting it again")
                .size(),
            3u);
  // The echo proves that the returned transport really carries data both ways after the retries
  // and the handshake.
  std::uint8_t ping[1] = {9}, pong[1] = {0};
  ASSERT_TRUE(backup->transport->write_all(ping).has_value());
  ASSERT_TRUE(backup->transport->read_exact(pong).has_value());
  EXPECT_EQ(pong[0], 9);

  auto afc = client->start_service(mux, 7, "com.apple.afc", record(), connector, token);
  ASSERT_FALSE(afc.has_value());
  EXPECT_TRUE(afc.error().display().starts_with("device refused port ")) << afc.error().display();
  EXPECT_EQ(afc.error().kind(), LockdownError::Kind::Usbmux);

  // Refused by the device itself in its StartService reply, so no port is tried and the lockdown
  // connection stays open.
  auto unknown = client->start_service(mux, 7, "com.example.none", record(), connector, token);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is_device(LockdownErrorCode::InvalidService));
  EXPECT_FALSE(client->is_closed());

  int start_services = 0;
  bool escrow_sent = false;
  for (const auto& r : device.requests()) {
    if (*r.find("Request")->as_string() != "StartService") continue;
    ++start_services;
    // Requests for the backup service are expected to carry the bag, the others must not.
    if (*r.find("Service")->as_string() == "com.apple.mobilebackup2")
      escrow_sent = r.contains("EscrowBag");
    else
      EXPECT_FALSE(r.contains("EscrowBag"));
  }
  // Four for the backup service, four for the one that kept refusing and one for the unknown name,
  // which is not retried.
  EXPECT_EQ(start_services, 4 + 4 + 1);
  EXPECT_TRUE(escrow_sent);
}

TEST_F(ClientTest, StartServiceRefusesUnusablePorts) {
  // Zero and -1 lie below the range, 65536 lies just above it and would wrap to 0 in 16 bits, and
  // "1" is a string, which is not converted to a number.
  for (Value port : {Value(0), Value(-1), Value(65536), Value("1")}) {
    SimDevice device;
    DeviceBehaviour b;
    b.script = [port](const Dictionary& r) -> std::optional<std::optional<Dictionary>> {
      if (*r.find("Request")->as_string() != "StartService") return std::nullopt;
      return std::optional<Dictionary>(Dictionary{{"Request", "StartService"}, {"Port", port}});
    };
    device.set_behaviour(b);
    testkit::DeviceMuxPort mux(device);
    auto client = LockdownClient::connect(mux, 7, wire::CancelToken());
    ASSERT_TRUE(client.has_value());
    auto r =
        client->start_service(mux, 7, "com.apple.afc", record(), connector, wire::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "unexpected lockdown reply: StartService com.apple.afc returned no usable Port");
    // The exchange itself was in order and just its content unusable, so the lockdown connection
    // stays open.
    EXPECT_FALSE(client->is_closed());
  }
}

// A device that answers StartSession without EnableSessionSSL never proved it holds the
// record's key: the strict policy refuses the session and the escrow bag never goes out.
TEST_F(ClientTest, TheEscrowBagTravelsOnlyInsideTls) {
  PairRecord with_bag = record();
  // A known bag is set here so that the test does not depend on what the shared identity contains.
  with_bag.escrow_bag = base::SecretBytes{0xE5, 0xC8, 0x0B, 0xA6};
  // Looks at what the device received and whether each request came in over TLS, so it judges the
  // traffic itself and not the client's view of it.
  auto bag_sent_outside_tls = [](const SimDevice& d) {
    for (const auto& r : d.received())
      if (r.body.contains("EscrowBag") && !r.inside_tls) return true;
    return false;
  };
  auto bag_sent_inside_tls = [](const SimDevice& d) {
    for (const auto& r : d.received())
      if (r.body.contains("EscrowBag") && r.inside_tls) return true;
    return false;
  };
  wire::CancelToken token;
  {
    // The counterpart to the plain case below: with TLS on, the bag must be seen arriving. Without
    // this check a client that sent no bag at all would pass.
    SimDevice device;
    device.add_service("com.apple.mobilebackup2", testkit::ServiceSetup{true, 0, {}});
    testkit::DeviceMuxPort mux(device);
    auto client = LockdownClient::connect(mux, 7, token);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->start_session(with_bag, connector, token));
    auto backup = client->start_service(mux, 7, kBackupService, with_bag, connector, token);
    ASSERT_TRUE(backup) << backup.error().display();
    EXPECT_TRUE(bag_sent_inside_tls(device));
    EXPECT_FALSE(bag_sent_outside_tls(device));
  }
  DeviceBehaviour plain;
  // The device accepts the session but does not ask for TLS in its reply.
  plain.enable_session_ssl = false;
  {
    SimDevice device(testkit::test_identity(), plain);
    device.add_service("com.apple.mobilebackup2", testkit::ServiceSetup{false, 0, {}});
    testkit::DeviceMuxPort mux(device);
    auto client = LockdownClient::connect(mux, 7, token);
    ASSERT_TRUE(client);
    auto strict = client->start_session(with_bag, connector, token);
    ASSERT_FALSE(strict);
    EXPECT_EQ(
        strict.error().display(),
        "TLS handshake failed (HandshakeRejected): the device started the session without TLS");
    EXPECT_TRUE(client->is_closed());

    // Where plain sessions are allowed, the bag still stays home.
    tls::DeviceTlsConnector lenient(tls::CertPolicy::WarnOnMismatch);
    auto again = LockdownClient::connect(mux, 7, token);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->start_session(with_bag, lenient, token));
    EXPECT_FALSE(again->tls());
    auto backup = again->start_service(mux, 7, kBackupService, with_bag, lenient, token);
    // Leaving the bag out does not fail the start: the request goes out without it and the service
    // still opens.
    ASSERT_TRUE(backup) << backup.error().display();
    EXPECT_FALSE(bag_sent_outside_tls(device));
  }
}

// Values of named domains and StartService are served only inside a session.
TEST_F(ClientTest, SessionOnlyRequestsOutsideASessionAreRefused) {
  SimDevice device;
  device.add_service("com.apple.afc", testkit::ServiceSetup{false, 0, {}});
  testkit::DeviceMuxPort mux(device);
  wire::CancelToken token;
  // Connected but without start_session(), which is the state both refusals below depend on.
  auto client = LockdownClient::connect(mux, 7, token);
  ASSERT_TRUE(client);
  auto domain = client->get_value(kBackupDomain, std::nullopt, wire::Deadline::none(), token);
  ASSERT_FALSE(domain);
  // The two requests are refused with different codes, GetProhibited for the domain and
  // SessionInactive for the service, so callers cannot test for just one.
  EXPECT_TRUE(domain.error().is_device(LockdownErrorCode::GetProhibited));
  auto service = client->start_service(mux, 7, "com.apple.afc", record(), connector, token);
  ASSERT_FALSE(service);
  EXPECT_TRUE(service.error().is_device(LockdownErrorCode::SessionInactive));
}

// Builds a lockdown message by hand: a four-byte big-endian length, then the XML. The top two
// length bytes are fixed at zero, so the body must stay below 65536 bytes; a body of 300 bytes
// gets the prefix 0, 0, 1, 44.
std::vector<std::uint8_t> lockdown_frame(const wire::plist::Dictionary& d) {
  auto xml = wire::encode_plist_xml(wire::plist::Value(d));
  std::vector<std::uint8_t> out = {0, 0, static_cast<std::uint8_t>(xml->size() >> 8),
                                   static_cast<std::uint8_t>(xml->size())};
  out.insert(out.end(), xml->begin(), xml->end());
  return out;
}

// A device that answers QueryType at once, then trickles its GetValue answer one byte every
// 100 ms: the request's 500 ms deadline holds.
TEST(TrickledLockdown, GetValueEndsAtItsDeadline) {
  auto query = lockdown_frame({{"Request", wire::plist::Value("QueryType")},
                               {"Type", wire::plist::Value("com.apple.mobile.lockdown")}});
  auto value = lockdown_frame(
      {{"Request", wire::plist::Value("GetValue")}, {"Value", wire::plist::Value("Lumen")}});
  // At one byte per 100 ms about five bytes arrive within the 500 ms deadline, far short of the
  // whole frame. Bytes keep coming all the while, so a timeout that restarted on each read would
  // not fire.
  testkit::TricklePeer peer(value, std::chrono::milliseconds(100), query);
  wire::CancelToken token;
  auto t = wire::TcpTransport::connect(
      wire::Endpoint::tcp(wire::SocketAddress::v4({127, 0, 0, 1}, peer.port())),
      std::chrono::seconds(5), token);
  ASSERT_TRUE(t);
  // Starts from a ready transport and skips the mux, which lets the test talk to a plain loopback
  // socket.
  auto client = LockdownClient::query_type(std::move(*t), 7, token);
  ASSERT_TRUE(client) << client.error().display();
  auto got = client->get_value(std::nullopt, "DeviceName",
                               wire::deadline_after(std::chrono::milliseconds(500)), token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "deadline exceeded") << got.error().display();
  // Shows that the call ended while the answer was still on its way, not after it had arrived in
  // full.
  EXPECT_LT(peer.sent(), peer.total());
}

}  // namespace
}  // namespace lk::lockdown
