/*
 * Decodes a stored pair record into typed fields and checks that it can be used, and renders a
 * record for logs without its secrets. Parsing requires a host ID and at least one complete key
 * pair; other fields may be absent. The decoded tree is wiped on the way out, so the returned
 * record holds its own copies of the keys and escrow bag.
 */
#include "lk/lockdown/pair_record.hpp"

#include <fmt/format.h>

#include "lk/base/text.hpp"
#include "lk/wire/plist.hpp"

namespace lk::lockdown {

namespace {

using wire::plist::Dictionary;
using wire::plist::Value;

// 64 MiB, or 67108864 bytes, handed to the decoder as its size limit.
constexpr std::uint64_t kPairRecordLimit = 64ULL << 20;

std::string trim_white_space(std::string_view s) { return std::string(base::trim_white_space(s)); }

// Accepts either a string or a data value and gives an empty result for anything else. Trailing
// zero bytes are dropped, so {'k', 0, 0} becomes "k" and {0, 0} becomes empty, which counts as no
// certificate or key.
template <class Out>
Out bytes_of(const Value* v) {
  Out out;
  if (v == nullptr) return out;
  if (const std::string* s = v->as_string()) {
    out.assign(s->begin(), s->end());
  } else if (const wire::plist::Data* d = v->as_data()) {
    out.assign(d->begin(), d->end());
  }
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

// Wipes the decoded record (its keys and escrow bag among it) before the tree is freed.
struct ScrubSecrets {
  Value* root;
  ~ScrubSecrets() { root->wipe(); }
};

}  // namespace

Result<PairRecord, LockdownError> parse_pair_record(std::span<const std::uint8_t> bytes) {
  auto decoded = wire::decode_plist(bytes, kPairRecordLimit);
  if (!decoded) {
    return lk::make_unexpected(LockdownError::pair_record_unusable(
        fmt::format("the record is not a plist: {}", wire::format_plist_error(decoded.error()))));
  }
  // Declared after the decoded value so that it is destroyed first; the wipe then runs on a live
  // tree at each return below, the failing ones included.
  ScrubSecrets scrub{&*decoded};
  const Dictionary* root = decoded->as_dictionary();
  if (root == nullptr) {
    return lk::make_unexpected(LockdownError::pair_record_unusable("the record is not a dictionary"));
  }

  PairRecord r;
  const Value* host_id = root->find("HostID");
  if (host_id != nullptr && host_id->as_string() != nullptr) r.host_id = trim_white_space(*host_id->as_string());
  // Covers a missing HostID, one of the wrong type and one made up of white space, since all three
  // leave the string empty.
  if (r.host_id.empty()) {
    return lk::make_unexpected(LockdownError::pair_record_unusable("HostID is missing"));
  }
  if (const Value* v = root->find("SystemBUID"); v != nullptr && v->as_string() != nullptr) {
    // Kept exactly as stored: an empty string is a present value here, unlike for HostID.
    r.system_buid = *v->as_string();
  }
  r.host_certificate = bytes_of<Bytes>(root->find("HostCertificate"));
  r.host_private_key = bytes_of<base::SecretBytes>(root->find("HostPrivateKey"));
  r.root_certificate = bytes_of<Bytes>(root->find("RootCertificate"));
  r.root_private_key = bytes_of<base::SecretBytes>(root->find("RootPrivateKey"));
  r.device_certificate = bytes_of<Bytes>(root->find("DeviceCertificate"));
  // An empty bag is treated as absent, so a set escrow_bag has at least one byte.
  if (const Value* v = root->find("EscrowBag"); v != nullptr && v->as_data() != nullptr && !v->as_data()->empty()) {
    r.escrow_bag.emplace(v->as_data()->begin(), v->as_data()->end());
  }
  if (const Value* v = root->find("WiFiMACAddress"); v != nullptr && v->as_string() != nullptr) {
    r.wifi_mac_address = *v->as_string();
  }
  // One pair is enough, but a certificate from one pair and a key from the other do not add up to
  // a pair.
  if (!r.has_host_pair() && !r.has_root_pair()) {
    return lk::make_unexpected(
        LockdownError::pair_record_unusable("neither the host nor the root key pair is present"));
  }
  return r;
}

namespace {
struct ByteCount {
  std::size_t n;
  base::FmtResult describe(base::Formatter& f) const { return f.write(fmt::format("<{} bytes>", n)); }
};
}  // namespace

base::FmtResult PairRecord::describe(base::Formatter& f) const {
  // The bag's presence stays visible while its bytes do not: a set bag renders as Some of the
  // marker.
  std::optional<base::Bare> bag;
  if (escrow_bag) bag = base::Bare{"\"<redacted>\""};
  return base::DebugStruct(f, "PairRecord")
      .field("host_id", host_id)
      .field("system_buid", system_buid)
      .field("host_certificate", ByteCount{host_certificate.size()})
      .field("host_private_key", host_private_key)
      .field("root_certificate", ByteCount{root_certificate.size()})
      .field("root_private_key", root_private_key)
      .field("device_certificate", ByteCount{device_certificate.size()})
      .field("escrow_bag", bag)
      .field("wifi_mac_address", wifi_mac_address)
      .finish();
}

}  // namespace lk::lockdown
