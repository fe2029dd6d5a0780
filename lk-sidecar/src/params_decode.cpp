/*
 * Decodes JSON values into C++ fields and words the errors when they do not fit. decode_struct
 * walks a map by key or an array by position and calls the decode closure of each Field, which in
 * turn uses the read functions for single values. Each read function checks the type before it
 * writes its output, and returns an error text otherwise. The DecodeCtx travels along so that,
 * with redact set, messages name the kind of a value but not its content. Decoding stops at the
 * first error, and fields decoded before it stay written.
 */
#include "params_decode.hpp"

#include <limits>
#include <vector>

#include "lk/base/text.hpp"

namespace lk::sidecar::detail {

namespace {

// Names the kind alone, without content. Signed and unsigned integers share one word because the
// difference lies only in how the JSON library stores them.
std::string_view kind_word(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit";
}

std::string expecting(std::string_view what, const std::string& got, std::string_view expected) {
  std::string out(what);
  out += got;
  out += ", expected ";
  out += expected;
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string word_list(std::span<const std::string_view> words) {
  std::string out;
  // One word stands alone, two are joined by " or ", and from three on a lead-in with commas is
  // used.
  if (words.size() >= 3) out += "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += words.size() == 2 ? " or " : ", ";
    out += '`';
    out += words[i];
    out += '`';
  }
  return out;
}

// Gives, for example, "struct BaseSpec with 4 elements".
std::string arity_text(std::string_view name, std::size_t count) {
  std::string out = "struct ";
  out += name;
  out += " with ";
  out += std::to_string(count);
  out += count == 1 ? " element" : " elements";
  return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(length);
  out += ", expected ";
  out += expected;
  return out;
}

}  // namespace

std::string describe_unexpected(const Json& value, const DecodeCtx& ctx) {
  // Must come before the switch, whose branches copy the value into the text.
  if (ctx.redact) return std::string(kind_word(value));
  std::string out;
  switch (value.type()) {
    case Json::value_t::boolean:
      out = value.get<bool>() ? "boolean `true`" : "boolean `false`";
      break;
    case Json::value_t::number_integer:
      out = "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
      break;
    case Json::value_t::number_unsigned:
      out = "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
      break;
    case Json::value_t::number_float:
      out = "floating point `";
      base::append_debug_double(out, value.get<double>());
      out += '`';
      break;
    case Json::value_t::string:
      out = "string " + base::quoted(value.get_ref<const std::string&>());
      break;
    default:
      out = kind_word(value);
      break;
  }
  return out;
}

std::string invalid_type(const Json& value, std::string_view expected, const DecodeCtx& ctx) {
  return expecting("invalid type: ", describe_unexpected(value, ctx), expected);
}

std::string invalid_value(const Json& value, std::string_view expected, const DecodeCtx& ctx) {
  return expecting("invalid value: ", describe_unexpected(value, ctx), expected);
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

DecodeResult read_text(const Json& value, std::string& out, const DecodeCtx& ctx) {
  if (!value.is_string()) return make_unexpected(invalid_type(value, "a string", ctx));
  out = value.get_ref<const std::string&>();
  return {};
}

DecodeResult read_secret(const Json& value, base::SecretString& out, const DecodeCtx& ctx) {
  if (!value.is_string()) return make_unexpected(invalid_type(value, "a string", ctx));
  // Straight into zeroing storage: no plain copy of the secret is made on the way.
  out.wipe();
  const auto& text = value.get_ref<const std::string&>();
  out.assign(text.data(), text.size());
  return {};
}

DecodeResult read_bool(const Json& value, bool& out, const DecodeCtx& ctx) {
  if (!value.is_boolean()) return make_unexpected(invalid_type(value, "a boolean", ctx));
  out = value.get<bool>();
  return {};
}

namespace {

// The JSON library may hold a non-negative integer as signed or unsigned, so both are accepted. A
// negative number is an invalid value, while a float is an invalid type even when it is whole,
// like 5.0.
DecodeResult read_unsigned(const Json& value, std::uint64_t max, std::string_view expected, std::uint64_t& out,
                           const DecodeCtx& ctx) {
  std::uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i < 0) return make_unexpected(invalid_value(value, expected, ctx));
    n = static_cast<std::uint64_t>(i);
  } else {
    return make_unexpected(invalid_type(value, expected, ctx));
  }
  // Matters for u32: 4294967296 is one above its maximum and is refused here.
  if (n > max) return make_unexpected(invalid_value(value, expected, ctx));
  out = n;
  return {};
}

}  // namespace

DecodeResult read_u64(const Json& value, std::uint64_t& out, const DecodeCtx& ctx) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64", out, ctx);
}

DecodeResult read_u32(const Json& value, std::uint32_t& out, const DecodeCtx& ctx) {
  // Read at full width first, so the range check sees the real number; narrowing earlier would
  // turn 4294967296 into 0.
  std::uint64_t n = 0;
  auto r = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32", n, ctx);
  if (!r) return r;
  out = static_cast<std::uint32_t>(n);
  return {};
}

// Accepts a word as a plain string or as a map with that word as its only key and null as its
// value: "full" and {"full":null} give the same index. The index is the word's position in the
// table, which callers treat as the enum value.
Result<std::size_t, std::string> read_word_index(const Json& value, std::span<const std::string_view> words,
                                                 const DecodeCtx& ctx) {
  const std::string* word = nullptr;
  const Json* payload = nullptr;
  if (value.is_string()) {
    word = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    // Checked before begin() is dereferenced, which an empty map would not allow.
    if (members.size() != 1) return make_unexpected(invalid_value(value, "map with a single key", ctx));
    word = &members.begin()->first;
    payload = &members.begin()->second;
  } else {
    return make_unexpected(invalid_type(value, "string or map", ctx));
  }
  // The word is matched before its payload is looked at.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (*word != words[i]) continue;
    // A known word with a payload fails on the payload: {"full":1} gives "invalid type: integer
    // `1`, expected unit".
    if (payload != nullptr && !payload->is_null()) return make_unexpected(invalid_type(*payload, "unit", ctx));
    return i;
  }
  std::string out = "unknown variant `";
  // An unknown word is client text and may hold a secret, so it is masked when redacting; the list
  // of expected words comes from the table and is always shown.
  out += ctx.redact ? std::string_view("<redacted>") : std::string_view(*word);
  out += "`, expected ";
  out += word_list(words);
  return make_unexpected(std::move(out));
}

DecodeResult decode_struct(const Json& value, std::string_view name, std::span<const Field> fields,
                           const DecodeCtx& ctx) {
  if (value.is_object()) {
    // A struct has at most a handful of fields; one flag each.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A key that matches no field falls through the loop and is ignored, so clients may send
        // extra keys.
        if (fields[i].key != key) continue;
        seen[i] = true;
        // Null means "not given" for Optional fields only. For the other kinds it goes to the
        // closure, which decides whether null fits.
        if (fields[i].kind == FieldKind::Optional && member.is_null()) break;
        if (auto r = fields[i].decode(member); !r) return r;
        break;
      }
    }
    // Runs after all present members were decoded, so a bad value is reported ahead of a missing
    // one. The first missing field in array order is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].kind == FieldKind::Required) return make_unexpected(missing_field(fields[i].key));
    }
    return {};
  }
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A short array is fine as long as the fields left over are not required. The length in the
      // error is the index of the first required field without an item: ["p"] for BaseSpec stops
      // at index 1 and gives "invalid length 1".
      if (i >= items.size()) {
        if (fields[i].kind == FieldKind::Required)
          return make_unexpected(invalid_length(i, arity_text(name, fields.size())));
        continue;
      }
      if (fields[i].kind == FieldKind::Optional && items[i].is_null()) continue;
      if (auto r = fields[i].decode(items[i]); !r) return r;
    }
    // Unlike unknown keys in a map, surplus array items are an error. The check comes last, so a
    // bad item among the known positions is reported first.
    if (items.size() > fields.size()) return make_unexpected(invalid_length(items.size(), "fewer elements in array"));
    return {};
  }
  std::string expected = "struct ";
  expected += name;
  return make_unexpected(invalid_type(value, expected, ctx));
}

}  // namespace lk::sidecar::detail
