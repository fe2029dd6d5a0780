/*
 * Converts property list values to JSON by walking arrays and dictionaries recursively, and copies
 * a lockdown encryption reading into the sidecar's own Encryption. The two conversion functions
 * call each other, so the depth of the recursion follows the nesting of the input.
 */
#include "lk/sidecar/plist_json.hpp"

#include <cmath>

#include "lk/base/base64.hpp"
#include "lk/base/time.hpp"

namespace lk::sidecar {

base::Json plist_dict_to_json(const wire::plist::Dictionary& dict) {
  base::Json o = base::Json::object();
  for (const auto& entry : dict) o[entry.key] = plist_to_json(entry.value);
  return o;
}

base::Json plist_to_json(const wire::plist::Value& value) {
  using wire::plist::Kind;
  switch (value.kind()) {
    case Kind::Array: {
      base::Json a = base::Json::array();
      for (const auto& v : *value.as_array()) a.push_back(plist_to_json(v));
      return a;
    }
    case Kind::Dictionary:
      return plist_dict_to_json(*value.as_dictionary());
    case Kind::Boolean:
      return *value.as_bool();
    case Kind::Data:
      return base::encode_base64(*value.as_data());
    case Kind::Date: {
      // A date the timestamp cannot show (before 1601, not finite) has no text.
      auto t = value.as_date()->to_system_time();
      return t ? base::Json(base::format_timestamp(*t)) : base::Json(nullptr);
    }
    case Kind::Real: {
      double d = *value.as_real();
      // JSON has no number for NaN or infinity, so those become null.
      return std::isfinite(d) ? base::Json(d) : base::Json(nullptr);
    }
    case Kind::Integer: {
      wire::plist::Integer i = *value.as_integer();
      // The signed form is tried first, so -1 stays -1; a value that does not fit in 64 signed
      // bits goes out through bits().
      if (auto s = i.as_i64()) return *s;
      return i.bits();
    }
    case Kind::String:
      return *value.as_string();
    case Kind::Uid:
      return value.as_uid()->value;
  }
  return nullptr;
}

Encryption encryption_from_reading(const lockdown::BackupEncryption& reading) {
  Encryption e;
  e.state = reading.state;
  e.source = reading.source;
  e.required_by_policy = reading.required_by_policy;
  if (reading.raw) {
    // A raw value that is not a dictionary is dropped, and e.raw stays as Encryption was built.
    if (const auto* d = reading.raw->as_dictionary()) e.raw = plist_dict_to_json(*d);
  }
  return e;
}

}  // namespace lk::sidecar
