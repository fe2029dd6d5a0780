// The PEM certificates and keys of a pair record as the TLS client reads them: the client
// configuration from the host and root pairs, and the device certificate's public key that the
// handshake is checked against. The first byte picks the input's form: even, the rest is a whole
// pair record (property list); odd, the rest is the five texts themselves (host certificate,
// host key, root certificate, root key, device certificate) separated by "%%\n".
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "lk/lockdown/pair_record.hpp"
#include "lk/tls/connector.hpp"

namespace {

using lk::lockdown::PairRecord;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::span<const std::uint8_t>> split(std::span<const std::uint8_t> s) {
  constexpr std::string_view kSeparator = "%%\n";
  std::vector<std::span<const std::uint8_t>> parts;
  std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(kSeparator, from);
    const std::size_t end = at == std::string_view::npos ? text.size() : at;
    parts.push_back(s.subspan(from, end - from));
    if (at == std::string_view::npos) break;
    from = at + kSeparator.size();
  }
  return parts;
}

void exercise(const PairRecord& record) {
  lk::tls::DeviceTlsConnector connector(lk::tls::CertPolicy::Strict);
  const lk::tls::TlsVersion versions[] = {lk::tls::TlsVersion::Tls12, lk::tls::TlsVersion::Tls13};
  auto config = lk::tls::build_client_config(connector, record, versions);
  if (config) {
    const auto credential = (*config)->credential();
    check(credential == "host" || credential == "root");
    (void)lk::base::describe_string(**config);
  } else {
    check(config.error().kind == lk::lockdown::TlsFailureKind::BadCredentials);
    check(!config.error().detail.empty());
  }

  auto der = lk::tls::pem_certificate_der(record.device_certificate);
  if (der) {
    auto key = lk::tls::subject_public_key_der(*der);
    // A certificate's key matches itself exactly when it can be read.
    check(lk::tls::public_keys_match(*der, *der) == key.has_value());
    lk::tls::PairRecordVerifier verifier(*der, lk::tls::Provider::standard(),
                                         lk::tls::CertPolicy::Strict);
    check(verifier.verify_server_cert(*der) == key.has_value());
  }
  check(lk::tls::pair_record_fingerprint(record).size() == 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto record = lk::lockdown::parse_pair_record(rest);
    if (record) exercise(*record);
    return 0;
  }
  auto parts = split(rest);
  parts.resize(5);
  auto bytes = [](std::span<const std::uint8_t> s) {
    return lk::lockdown::Bytes(s.begin(), s.end());
  };
  auto secret = [](std::span<const std::uint8_t> s) {
    return lk::base::SecretBytes(s.begin(), s.end());
  };
  PairRecord record;
  record.host_id = "HOST";
  record.host_certificate = bytes(parts[0]);
  record.host_private_key = secret(parts[1]);
  record.root_certificate = bytes(parts[2]);
  record.root_private_key = secret(parts[3]);
  record.device_certificate = bytes(parts[4]);
  exercise(record);
  return 0;
}
