#include "lk/tls/connector.hpp"

#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <atomic>
#include <thread>

#include "lk/testkit/device.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/trickle_peer.hpp"
#include "lk/wire/tcp.hpp"

namespace lk::tls {
namespace {

using testkit::DeviceBehaviour;
using testkit::ServiceSetup;
using testkit::SimDevice;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

PairRecord record_of(const testkit::DeviceIdentity& id) {
  auto r = lockdown::parse_pair_record(id.pair_record_bytes());
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

std::unique_ptr<wire::Transport> tls_service(SimDevice& device, std::function<void(testkit::DeviceStream&)> handler = {}) {
  auto t = wire::TcpTransport::adopt(device.open_service(ServiceSetup{true, 0, std::move(handler)}));
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { testkit::LogCapture::instance().clear(); }
  const testkit::DeviceIdentity& id = testkit::test_identity();
  PairRecord record = record_of(id);
};

TEST_F(ConnectorTest, FingerprintCoversIdAndCertificatesOnly) {
  std::string fp = pair_record_fingerprint(record);
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  PairRecord other_keys = record;
  other_keys.host_private_key = base::SecretBytes{1, 2, 3};
  other_keys.escrow_bag.reset();
  other_keys.system_buid = "other";
  EXPECT_EQ(pair_record_fingerprint(other_keys), fp);

  PairRecord other_device = record;
  other_device.device_certificate.clear();
  EXPECT_NE(pair_record_fingerprint(other_device), fp);

  // Length prefixes keep field boundaries apart.
  PairRecord a = record, b = record;
  a.host_id = "AB";
  a.host_certificate = bytes("C");
  b.host_id = "A";
  b.host_certificate = bytes("BC");
  EXPECT_NE(pair_record_fingerprint(a), pair_record_fingerprint(b));
}

TEST_F(ConnectorTest, PemTextsWithCarriageReturnsAndTrailingZerosReadAlike) {
  std::string pem = id.device.cert_pem;
  std::string crlf;
  for (char c : pem) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  auto plain = pem_certificate_der(bytes(pem));
  ASSERT_TRUE(plain.has_value());
  std::vector<std::uint8_t> messy = bytes("junk before\r\n" + crlf);
  messy.insert(messy.end(), {0, 0, 0});
  EXPECT_EQ(pem_certificate_der(messy), plain);

  auto n = normalize_pem(bytes(std::string("a\r\nb\r") + std::string(2, '\0')));
  EXPECT_EQ(std::string(n.begin(), n.end()), "a\nb");

  // Other sections are skipped; no certificate section gives none.
  std::string key_then_cert = std::string(id.host.key_pem.view()) + id.device.cert_pem;
  EXPECT_EQ(pem_certificate_der(bytes(key_then_cert)), plain);
  EXPECT_FALSE(pem_certificate_der(bytes(std::string(id.host.key_pem.view()))).has_value());
  EXPECT_FALSE(pem_certificate_der({}).has_value());
}

// The same key under another certificate body: serial, subject and dates differ.
std::vector<std::uint8_t> reissue(const testkit::KeyPair& pair) {
  BIO* kb = BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 77);
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400L * 30);
  X509_gmtime_adj(X509_getm_notAfter(cert), -86400L);  // expired
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Reissued"), -1, -1, 0);
  X509_set_subject_name(cert, name);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_NAME_free(name);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TEST_F(ConnectorTest, PublicKeysMatchComparesTheWholeKeyAndNothingElse) {
  auto device = *pem_certificate_der(bytes(id.device.cert_pem));
  auto other = *pem_certificate_der(bytes(id.other_device.cert_pem));
  EXPECT_TRUE(public_keys_match(device, device));
  EXPECT_TRUE(public_keys_match(device, reissue(id.device)));
  EXPECT_FALSE(public_keys_match(device, other));
  EXPECT_FALSE(public_keys_match({}, device));
  auto trailing = device;
  trailing.push_back(0);
  EXPECT_FALSE(subject_public_key_der(trailing).has_value());
  EXPECT_FALSE(public_keys_match(trailing, device));
}

TEST_F(ConnectorTest, CredentialComesFromTheHostPairElseTheRootPair) {
  DeviceTlsConnector connector(CertPolicy::WarnOnMismatch);
  const TlsVersion both[] = {TlsVersion::Tls12, TlsVersion::Tls13};

  auto host = build_client_config(connector, record, both);
  ASSERT_TRUE(host.has_value()) << host.error().detail;
  EXPECT_EQ((*host)->credential(), "host");
  EXPECT_TRUE(testkit::LogCapture::instance().find("lk_tls::connector",
      "the host key pair is unusable; using the root pair as client certificate").empty());

  // A host key only in an encrypted section counts as missing.
  PairRecord encrypted = record;
  std::string enc = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIBAA==\n-----END ENCRYPTED PRIVATE KEY-----\n";
  encrypted.host_private_key.assign(enc.begin(), enc.end());
  auto root = build_client_config(connector, encrypted, both);
  ASSERT_TRUE(root.has_value()) << root.error().detail;
  EXPECT_EQ((*root)->credential(), "root");
  EXPECT_EQ(testkit::LogCapture::instance().find("lk_tls::connector",
      "the host key pair is unusable; using the root pair as client certificate").size(), 1u);

  // A key that does not belong to its certificate is refused with the library's message.
  PairRecord neither = encrypted;
  neither.root_private_key.assign(id.host.key_pem.view().begin(), id.host.key_pem.view().end());
  auto failed = build_client_config(connector, neither, both);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, TlsFailureKind::BadCredentials);
  EXPECT_TRUE(failed.error().detail.starts_with("host pair missing or unparsable; root pair refused: "))
      << failed.error().detail;

  PairRecord empty = neither;
  empty.root_certificate.clear();
  auto none = build_client_config(connector, empty, both);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().detail, "host pair missing or unparsable; root pair missing or unparsable");
}

TEST_F(ConnectorTest, FreshConnectorRendersEmptyCacheAndPolicy) {
  DeviceTlsConnector connector(CertPolicy::WarnOnMismatch);
  EXPECT_EQ(base::describe_string(connector),
            "DeviceTlsConnector { configs: Mutex { data: {}, poisoned: false, .. }, tls12_only: Mutex { data: {}, "
            "poisoned: false, .. }, policy: WarnOnMismatch }");
}

TEST_F(ConnectorTest, Tls13DeviceCachesTheConfigurationAndCarriesData) {
  SimDevice device;
  DeviceTlsConnector connector(CertPolicy::Strict);
  auto echo = [](testkit::DeviceStream& s) {
    std::uint8_t buf[5];
    if (s.read_exact(buf, 5)) (void)s.write_all(buf, 5);
    s.wait_for_close();
  };
  auto first = connector.connect(tls_service(device, echo), record);
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  EXPECT_TRUE(first->description.starts_with("TLSv1_3 TLS13_")) << first->description;
  EXPECT_FALSE(first->certificate_mismatch);
  EXPECT_TRUE(first->transport->description().starts_with("tls(" + first->description + ") over tcp 127.0.0.1:"));

  std::string fp = pair_record_fingerprint(record);
  auto cached = connector.cached_config(fp);
  ASSERT_NE(cached, nullptr);
  EXPECT_FALSE(cached->verifier().mismatch_seen());

  const std::uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(first->transport->write_all(hello).has_value());
  std::uint8_t back[5];
  ASSERT_TRUE(first->transport->read_exact(back).has_value());
  EXPECT_EQ(memcmp(back, hello, 5), 0);

  auto second = connector.connect(tls_service(device), record);
  ASSERT_TRUE(second.has_value()) << second.error().detail;
  EXPECT_EQ(connector.cached_config(fp), cached);
  EXPECT_EQ(device.tls13_offers(), 2);
}

// Records are buffered up to 64 KiB: many small writes all arrive, in order, once a read (or a
// flush) sends what waits; and a connection that has read from the device resumes next time.
TEST_F(ConnectorTest, BufferedWritesArriveWholeAndTheNextConnectionResumes) {
  SimDevice device;
  DeviceTlsConnector connector(CertPolicy::Strict);
  constexpr std::size_t kTotal = 300'000;
  auto check = [](testkit::DeviceStream& s) {
    std::vector<std::uint8_t> got(kTotal);
    std::uint8_t ok = s.read_exact(got.data(), got.size()) ? 1 : 0;
    for (std::size_t i = 0; ok == 1 && i < got.size(); ++i)
      if (got[i] != static_cast<std::uint8_t>(i % 251)) ok = 0;
    (void)s.write_all(&ok, 1);
    std::uint8_t tail[4];
    if (s.read_exact(tail, 4)) (void)s.write_all(tail, 4);
    s.wait_for_close();
  };
  auto first = connector.connect(tls_service(device, check), record);
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  std::vector<std::uint8_t> piece(1000);
  for (std::size_t at = 0; at < kTotal; at += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>((at + i) % 251);
    ASSERT_TRUE(first->transport->write_all(piece).has_value());
  }
  std::uint8_t ok = 0;
  ASSERT_TRUE(first->transport->read_exact(std::span(&ok, 1)).has_value());  // no flush before
  EXPECT_EQ(ok, 1);
  const std::uint8_t tail[4] = {'t', 'a', 'i', 'l'};
  ASSERT_TRUE(first->transport->write_all(tail).has_value());
  ASSERT_TRUE(first->transport->flush().has_value());
  std::uint8_t back[4];
  ASSERT_TRUE(first->transport->read_exact(back).has_value());
  EXPECT_EQ(memcmp(back, tail, 4), 0);
  EXPECT_EQ(device.resumed_handshakes(), 0);

  auto second = connector.connect(tls_service(device), record);
  ASSERT_TRUE(second.has_value()) << second.error().detail;
  auto* tls = dynamic_cast<TlsTransport*>(second->transport.get());
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(tls->session_reused());
  EXPECT_FALSE(second->certificate_mismatch);
}

TEST_F(ConnectorTest, Tls12FallbackIsRememberedPerDevice) {
  DeviceBehaviour b;
  b.tls12_only = true;
  SimDevice device(id, b);
  DeviceTlsConnector connector(CertPolicy::Strict);
  std::string fp = pair_record_fingerprint(record);

  auto first = connector.connect(tls_service(device), record);
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  EXPECT_TRUE(first->description.starts_with("TLSv1_2 TLS_ECDHE_RSA_WITH_")) << first->description;
  EXPECT_TRUE(connector.is_tls12_only(fp));
  EXPECT_EQ(testkit::LogCapture::instance().find("lk_tls::connector",
      "the device refused the TLS 1.2 + 1.3 offer (protocol_version); retrying with TLS 1.2 only").size(), 1u);
  EXPECT_EQ(device.tls13_offers(), 1);

  auto second = connector.connect(tls_service(device), record);
  ASSERT_TRUE(second.has_value()) << second.error().detail;
  EXPECT_EQ(device.tls13_offers(), 1);  // offered TLS 1.2 alone from the start
  EXPECT_EQ(device.client_hellos(), 3);

  // Another pair record (another device) still offers TLS 1.3.
  EXPECT_FALSE(connector.is_tls12_only(pair_record_fingerprint(record_of(testkit::second_identity()))));
}

// A device that refuses the TLS 1.3 offer yet speaks TLS 1.3 (a downgrade forced on the way)
// sees the fallback signal in the retry, and refuses it.
TEST_F(ConnectorTest, TheTls12RetryCarriesTheFallbackSignal) {
  DeviceBehaviour b;
  b.tls12_only = true;
  b.tls12_only_speaks_tls13 = true;
  SimDevice device(id, b);
  DeviceTlsConnector connector(CertPolicy::Strict);
  auto r = connector.connect(tls_service(device), record);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TlsFailureKind::HandshakeRejected);
  EXPECT_NE(r.error().detail.find("InappropriateFallback"), std::string::npos) << r.error().detail;
  EXPECT_EQ(device.client_hellos(), 2);
}

TEST_F(ConnectorTest, ProtocolVersionForTls12TooAndThereafter) {
  DeviceBehaviour b;
  b.tls12_only = true;
  b.tls12_only_refuses_all = true;
  SimDevice device(id, b);
  DeviceTlsConnector connector(CertPolicy::Strict);

  auto first = connector.connect(tls_service(device), record);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), TlsFailure::rejected("protocol_version alert for TLS 1.2 too"));
  EXPECT_TRUE(connector.is_tls12_only(pair_record_fingerprint(record)));

  auto again = connector.connect(tls_service(device), record);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), TlsFailure::rejected("protocol_version alert for TLS 1.2"));
}

TEST_F(ConnectorTest, RefusalsAreSortedIntoKinds) {
  struct Row {
    DeviceBehaviour::TlsMode mode;
    std::uint8_t alert;
    TlsFailure expected;
  };
  const Row rows[] = {
      {DeviceBehaviour::TlsMode::Alert, 42, TlsFailure::rejected("the device sent BadCertificate")},
      {DeviceBehaviour::TlsMode::Alert, 40, TlsFailure::rejected("the device sent HandshakeFailure")},
      {DeviceBehaviour::TlsMode::Close, 0, TlsFailure::rejected("the device closed the connection")},
  };
  for (const Row& row : rows) {
    DeviceBehaviour b;
    b.tls_mode = row.mode;
    b.alert = row.alert;
    SimDevice device(id, b);
    DeviceTlsConnector connector(CertPolicy::Strict);
    auto t = wire::TcpTransport::adopt(device.open_service(ServiceSetup{true, 0, {}}));
    ASSERT_TRUE(t.has_value());
    auto r = connector.connect(std::move(*t), record);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.expected);
  }
  EXPECT_EQ(alert_name(0x99), "AlertDescription(0x99)");
  EXPECT_EQ(alert_name(121), "EncryptedClientHelloRequired");
}

TEST_F(ConnectorTest, AnotherDeviceKeyIsRefusedUnderStrictAndReportedOtherwise) {
  DeviceBehaviour b;
  b.use_other_key = true;
  SimDevice device(id, b);

  DeviceTlsConnector strict(CertPolicy::Strict);
  auto refused = strict.connect(tls_service(device), record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TlsFailure::rejected(std::string(kStrictMismatchText)));
  EXPECT_TRUE(is_certificate_mismatch(refused.error()));

  DeviceTlsConnector warn(CertPolicy::WarnOnMismatch);
  auto accepted = warn.connect(tls_service(device), record);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().detail;
  EXPECT_TRUE(accepted->certificate_mismatch);
  auto warnings = testkit::LogCapture::instance().find(
      "lk_tls::connector", "the device's TLS certificate is not the pair record's DeviceCertificate");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["expected"].size(), 64u);
  EXPECT_NE(warnings[0].fields["expected"], warnings[0].fields["presented"]);
  EXPECT_TRUE(warn.cached_config(pair_record_fingerprint(record))->verifier().mismatch_seen());

  // A record whose DeviceCertificate holds no certificate never matches.
  SimDevice right(id);
  PairRecord no_cert = record;
  no_cert.device_certificate = bytes("not a certificate");
  auto unknown = warn.connect(tls_service(right), no_cert);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->certificate_mismatch);
  auto strict_unknown = strict.connect(tls_service(right), no_cert);
  ASSERT_FALSE(strict_unknown.has_value());
}

#ifndef _WIN32
// Whether the thread `tid` of this process is blocked in poll() at this moment.
bool waiting_in_poll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return false;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}
#endif

TEST_F(ConnectorTest, CancelEndsASilentHandshakeAsIo) {
  DeviceBehaviour b;
  b.tls_mode = DeviceBehaviour::TlsMode::Silent;
  SimDevice device(id, b);
  DeviceTlsConnector connector(CertPolicy::Strict);
  auto t = tls_service(device);
  wire::CancelToken token;
  t->attach_cancel(token);
#ifndef _WIN32
  const auto handshaking = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread canceller([&] {
    // The handshake reads once its hello has reached the device. The waker ends only I/O
    // pending when it fires, so the cancel comes once that read waits in poll().
    ASSERT_TRUE(device.wait_ignored_input());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waiting_in_poll(handshaking) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no event marks entering poll()
    token.cancel(wire::CancelReason::User);
  });
#else
  // Nothing here tells when the handshake's read has begun to wait, and a wake before that
  // finds nothing to cancel: the cancel is repeated until the handshake ends.
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    ASSERT_TRUE(device.wait_ignored_input());
    while (!done.load()) {
      token.cancel(wire::CancelReason::User);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
#endif
  auto r = connector.connect(std::move(t), record);
#ifdef _WIN32
  done.store(true);
#endif
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TlsFailureKind::Io);
  // The kind alone would pass a handshake that took the cancel for a read time-out and waited
  // out its 10 s: the cancel must be what ends it.
  EXPECT_NE(r.error().detail, "TLS handshake timed out");
  EXPECT_EQ(r.error().detail, wire::IoError::aborted().display())
      << r.error().detail;
}

// Passes everything to a socket and cancels `token` as soon as the first bytes of the device's
// answer have been read: the cancel lands between two reads of the handshake, when no read is
// pending for the waker to end.
class CancelAfterFirstRead final : public wire::Transport {
 public:
  CancelAfterFirstRead(std::unique_ptr<wire::Transport> inner, wire::CancelToken token,
                       std::size_t& read_before_cancel)
      : inner_(std::move(inner)), token_(std::move(token)), read_before_cancel_(read_before_cancel) {}
  base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }
  Result<std::size_t, wire::IoError> read(std::span<std::uint8_t> buf) override {
    auto r = inner_->read(buf);
    if (r && *r > 0 && !token_.is_cancelled()) {
      read_before_cancel_ = *r;
      token_.cancel(wire::CancelReason::User);
    }
    return r;
  }
  Result<std::size_t, wire::IoError> write(std::span<const std::uint8_t> buf) override {
    return inner_->write(buf);
  }
  Result<void, wire::IoError> flush() override { return inner_->flush(); }
  Result<void, wire::IoError> set_read_timeout(std::optional<std::chrono::nanoseconds> t) override {
    return inner_->set_read_timeout(t);
  }
  Result<void, wire::IoError> set_write_timeout(std::optional<std::chrono::nanoseconds> t) override {
    return inner_->set_write_timeout(t);
  }
  void set_read_deadline(std::optional<base::Instant> until) override {
    inner_->set_read_deadline(until);
  }
  void set_operation_cancel(std::optional<wire::CancelToken> token) override {
    inner_->set_operation_cancel(std::move(token));
  }
  std::shared_ptr<wire::CancelHook> waker() const override { return inner_->waker(); }
  std::string description() const override { return inner_->description(); }
 private:
  std::unique_ptr<wire::Transport> inner_;
  wire::CancelToken token_;
  std::size_t& read_before_cancel_;
};

// A device that sends the start of a handshake record and then pauses: the handshake needs a
// second read, which must end on the cancel at once instead of waiting for the deadline.
TEST_F(ConnectorTest, ACancelBetweenTwoHandshakeReadsEndsTheHandshakeAtOnce) {
  std::vector<std::uint8_t> start = {0x16, 0x03, 0x03, 0x00, 40, 0x02, 0x00, 0x00, 36};
  testkit::TricklePeer peer(std::vector<std::uint8_t>(36, 0x03), std::chrono::seconds(60), start);
  auto t = wire::TcpTransport::connect(
      wire::Endpoint::tcp(wire::SocketAddress::v4({127, 0, 0, 1}, peer.port())),
      std::chrono::seconds(5), wire::CancelToken());
  ASSERT_TRUE(t);
  wire::CancelToken token;
  std::size_t read_before_cancel = 0;
  DeviceTlsConnector connector(CertPolicy::Strict);
  auto r = connector.connect(
      std::make_unique<CancelAfterFirstRead>(std::move(*t), token, read_before_cancel), record,
      token);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(token.is_cancelled());
  EXPECT_GT(read_before_cancel, 0u);
  EXPECT_LT(read_before_cancel, start.size() + 36);
  EXPECT_EQ(r.error().kind, TlsFailureKind::Io);
  // A lost cancel reads "TLS handshake timed out" after the whole 10 s budget.
  EXPECT_EQ(r.error().detail, wire::IoError::aborted().display()) << r.error().detail;
}

TEST_F(ConnectorTest, SilentDeviceTimesOutAfterTenSeconds) {
  DeviceBehaviour b;
  b.tls_mode = DeviceBehaviour::TlsMode::Silent;
  SimDevice device(id, b);
  DeviceTlsConnector connector(CertPolicy::Strict);
  auto r = connector.connect(tls_service(device), record);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (TlsFailure{TlsFailureKind::Io, "TLS handshake timed out"}));
}

// A device that trickles its handshake one byte every 100 ms: every read of the BIO ends by
// the handshake's deadline, where each read used to restart the wait as bytes came in.
TEST_F(ConnectorTest, TrickledHandshakeEndsAtItsDeadline) {
  std::vector<std::uint8_t> record_bytes = {0x16, 0x03, 0x03, 0x00, 30};
  record_bytes.insert(record_bytes.end(), 30, 0x02);
  testkit::TricklePeer peer(record_bytes);
  auto t = wire::TcpTransport::connect(
      wire::Endpoint::tcp(wire::SocketAddress::v4({127, 0, 0, 1}, peer.port())),
      std::chrono::seconds(5), wire::CancelToken());
  ASSERT_TRUE(t);
  DeviceTlsConnector connector(CertPolicy::Strict);
  const TlsVersion versions[] = {TlsVersion::Tls12, TlsVersion::Tls13};
  auto config = build_client_config(connector, record, versions);
  ASSERT_TRUE(config);
  auto outcome = drive_handshake(*config, std::move(*t), std::chrono::milliseconds(300));
  auto* failed = std::get_if<HandshakeOutcome::Failed>(&outcome.v);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->failure, (TlsFailure{TlsFailureKind::Io, "TLS handshake timed out"}));
  EXPECT_LT(peer.sent(), peer.total());
}

}  // namespace
}  // namespace lk::tls
