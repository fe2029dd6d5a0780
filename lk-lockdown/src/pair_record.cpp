#include "lk/lockdown/pair_record.hpp"

#include <fmt/format.h>

#include "lk/wire/plist.hpp"

namespace lk::lockdown {

namespace {

using wire::plist::Dictionary;
using wire::plist::Value;

constexpr std::uint64_t kPairRecordLimit = 64ULL << 20;

// Unicode White_Space, as code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` of valid UTF-8 (plist strings are), returning its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    out = b;
    return 1;
  }
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

// Start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c = 0;
    std::size_t n = decode_at(s, begin, c);
    if (!is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = start_before(s, end);
    if (start < begin) break;
    char32_t c = 0;
    decode_at(s, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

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
  ScrubSecrets scrub{&*decoded};
  const Dictionary* root = decoded->as_dictionary();
  if (root == nullptr) {
    return lk::make_unexpected(LockdownError::pair_record_unusable("the record is not a dictionary"));
  }

  PairRecord r;
  const Value* host_id = root->find("HostID");
  if (host_id != nullptr && host_id->as_string() != nullptr) r.host_id = trim_white_space(*host_id->as_string());
  if (r.host_id.empty()) {
    return lk::make_unexpected(LockdownError::pair_record_unusable("HostID is missing"));
  }
  if (const Value* v = root->find("SystemBUID"); v != nullptr && v->as_string() != nullptr) {
    r.system_buid = *v->as_string();
  }
  r.host_certificate = bytes_of<Bytes>(root->find("HostCertificate"));
  r.host_private_key = bytes_of<base::SecretBytes>(root->find("HostPrivateKey"));
  r.root_certificate = bytes_of<Bytes>(root->find("RootCertificate"));
  r.root_private_key = bytes_of<base::SecretBytes>(root->find("RootPrivateKey"));
  r.device_certificate = bytes_of<Bytes>(root->find("DeviceCertificate"));
  if (const Value* v = root->find("EscrowBag"); v != nullptr && v->as_data() != nullptr && !v->as_data()->empty()) {
    r.escrow_bag.emplace(v->as_data()->begin(), v->as_data()->end());
  }
  if (const Value* v = root->find("WiFiMACAddress"); v != nullptr && v->as_string() != nullptr) {
    r.wifi_mac_address = *v->as_string();
  }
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
