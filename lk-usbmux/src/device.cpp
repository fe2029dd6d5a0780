/*
 * Turns the dictionaries usbmuxd sends about devices into DeviceRecord values and defines how
 * records compare and print. parse_device_record checks the required keys first and then fills the
 * record, passing the serial through serial_to_udid. Equality goes through plist_content_equal,
 * which recurses through arrays and dictionaries and ignores key order.
 */
#include "lk/usbmux/device.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "lk/base/text.hpp"

namespace lk::usbmux {

namespace plist = wire::plist;

namespace {

// Empty for a null pointer, a value of another type or a number above 0xFFFFFFFF, so callers can
// pass the result of find straight in.
std::optional<std::uint32_t> as_u32(const plist::Value* v) {
  if (!v) return std::nullopt;
  auto i = v->as_integer();
  if (!i) return std::nullopt;
  auto u = i->as_u64();
  if (!u || *u > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

// Equal sizes plus every key of a found in b with equal content is enough, since keys within a
// dictionary are unique; the order of the entries plays no part.
bool dict_content_equal(const plist::Dictionary& a, const plist::Dictionary& b) {
  if (a.size() != b.size()) return false;
  for (const auto& e : a) {
    const plist::Value* other = b.find(e.key);
    if (!other || !plist_content_equal(e.value, *other)) return false;
  }
  return true;
}

}  // namespace

// Kinds must match first, which also makes the dereferences below valid: an integer 1 and a real
// 1.0 are different. Arrays compare in order, dictionaries do not.
bool plist_content_equal(const plist::Value& a, const plist::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case plist::Kind::Array: {
      const auto& x = *a.as_array();
      const auto& y = *b.as_array();
      return x.size() == y.size() &&
             std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
               return plist_content_equal(p, q);
             });
    }
    case plist::Kind::Dictionary: return dict_content_equal(*a.as_dictionary(), *b.as_dictionary());
    case plist::Kind::Real: return *a.as_real() == *b.as_real();
    default: return a == b;
  }
}

// Everything must match, the raw properties included, though these may list their keys in another
// order.
bool operator==(const DeviceRecord& a, const DeviceRecord& b) {
  return a.device_id == b.device_id && a.udid == b.udid && a.connection == b.connection &&
         a.product_id == b.product_id && a.location_id == b.location_id &&
         dict_content_equal(a.raw, b.raw);
}

std::string_view trim_unicode_space(std::string_view s) { return base::trim_white_space(s); }

// A serial of exactly 24 hex digits gets a dash after the eighth: "00008101000A1B2C3D4E5F60"
// becomes "00008101-000A1B2C3D4E5F60". Anything else, such as 40 digits or a serial that already
// has its dash, is only trimmed. as_reported is the trimmed text too.
Udid serial_to_udid(std::string_view serial) {
  std::string trimmed(trim_unicode_space(serial));
  Udid u{trimmed, trimmed};
  if (trimmed.size() == 24 &&
      std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    u.normalized = trimmed.substr(0, 8) + "-" + trimmed.substr(8);
  return u;
}

lk::Result<DeviceRecord, MuxError> parse_device_record(const plist::Dictionary& d) {
  const plist::Value* props_v = d.find("Properties");
  const plist::Dictionary* props = props_v ? props_v->as_dictionary() : nullptr;
  if (!props) return make_unexpected(MuxError::protocol("Attached record without Properties"));
  const plist::Value* id_v = d.find("DeviceID");
  // Properties is consulted only when the outer key is absent; an outer DeviceID that is present
  // but invalid fails the record.
  if (!id_v) id_v = props->find("DeviceID");
  auto id = as_u32(id_v);
  if (!id) return make_unexpected(MuxError::protocol("Attached record without a valid DeviceID"));
  const plist::Value* serial_v = props->find("SerialNumber");
  const std::string* serial = serial_v ? serial_v->as_string() : nullptr;
  // A serial of nothing but white space counts as missing, so an accepted record does not have an
  // empty udid.
  if (!serial || trim_unicode_space(*serial).empty())
    return make_unexpected(MuxError::protocol("Attached record without SerialNumber"));

  DeviceRecord r;
  r.device_id = DeviceId{*id};
  const plist::Value* ct = props->find("ConnectionType");
  const std::string* ct_text = ct ? ct->as_string() : nullptr;
  // A missing or non-string type does not reject the record; it becomes Other with an empty name,
  // and an unknown name is kept as it came.
  if (!ct_text)
    r.connection = ConnectionType::of_other("");
  else if (*ct_text == "Network")
    r.connection = ConnectionType::network();
  else if (*ct_text == "USB")
    r.connection = ConnectionType::usb();
  else
    r.connection = ConnectionType::of_other(*ct_text);
  r.udid = serial_to_udid(*serial);
  // Optional: if absent or out of range these stay empty, and the record is still accepted.
  r.product_id = as_u32(props->find("ProductID"));
  r.location_id = as_u32(props->find("LocationID"));
  // Keeps a copy of Properties only, not of the dictionary around it.
  r.raw = *props;
  return r;
}

base::FmtResult Udid::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "Udid").field("as_reported", as_reported).field("normalized", normalized).finish();
}

base::FmtResult ConnectionType::describe(base::Formatter& f) const {
  switch (kind) {
    case Kind::Usb: return f.write("Usb");
    case Kind::Network: return f.write("Network");
    case Kind::Other: return base::DebugTuple(f, "Other").field(other).finish();
  }
  return f.write("Other");
}

base::FmtResult DeviceRecord::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DeviceRecord")
      .field("device_id", device_id)
      .field("udid", udid)
      .field("connection", connection)
      .field("product_id", product_id)
      .field("location_id", location_id)
      .field("raw", plist::Value(raw))
      .finish();
}

base::FmtResult MuxEvent::describe(base::Formatter& f) const {
  if (const auto* a = get<Attached>()) return base::DebugTuple(f, "Attached").field(a->record).finish();
  if (const auto* d = get<Detached>()) return base::DebugTuple(f, "Detached").field(d->device_id).finish();
  if (const auto* p = get<Paired>()) return base::DebugTuple(f, "Paired").field(p->device_id).finish();
  // The last alternative left after the three tests, so the pointer is used without a check.
  return base::DebugTuple(f, "Ignored").field(get<Ignored>()->message_type).finish();
}

}  // namespace lk::usbmux
