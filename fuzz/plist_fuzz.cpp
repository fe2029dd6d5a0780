// Property lists from devices and backup folders: decoding must never crash, hang or blow up,
// and whatever decodes must encode and decode again to the same value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lk/wire/plist.hpp"

namespace {

using lk::wire::plist::decode_plist;
using lk::wire::plist::Value;

constexpr std::uint64_t kLimit = 1 << 20;

void round_trip(const Value& v) {
  // Every decoded value is encodable in the binary form and reads back the same. Reals may be
  // NaN, which never compares equal, so the renderings are compared. The expansion limits
  // are relative to the input's length, which the re-encoding may shorten: TooLarge passes.
  auto bin = lk::wire::encode_plist_binary(v);
  if (!bin) std::abort();
  auto back = decode_plist(*bin, kLimit * 64);
  if (!back) {
    if (back.error().kind != lk::wire::PlistError::Kind::TooLarge) std::abort();
  } else if (lk::base::describe_string(v) != lk::base::describe_string(*back)) {
    std::abort();
  }
  // XML keeps whole seconds of dates and spells UIDs as dictionaries: it need only read back.
  auto xml = lk::wire::encode_plist_xml(v);
  if (xml && !decode_plist(*xml, kLimit * 64)) std::abort();
  // The sensitive writers produce the same bytes, sized exactly.
  auto sbin = lk::wire::encode_plist_binary_sensitive(v);
  if (!sbin || sbin->size() != bin->size() || sbin->capacity() != sbin->size() ||
      !std::equal(sbin->begin(), sbin->end(), bin->begin()))
    std::abort();
  auto sxml = lk::wire::encode_plist_xml_sensitive(v);
  if (sxml.has_value() != xml.has_value()) std::abort();
  if (xml && std::string_view(reinterpret_cast<const char*>(sxml->data()), sxml->size()) != *xml)
    std::abort();
  Value wiped = v;
  wiped.wipe();
  if (!(wiped == Value(lk::wire::plist::Dictionary{}))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = decode_plist(in, kLimit)) round_trip(*v);
  // The same bytes as the other form, so both readers see every mutation.
  std::string other = in.starts_with("bplist00") ? std::string("<plist>").append(in.substr(8))
                                                 : std::string("bplist00").append(in);
  if (auto v = decode_plist(other, kLimit)) round_trip(*v);
  return 0;
}
