#include "lk/base/json.hpp"

#include <charconv>
#include <cstring>

#include "lk/base/text.hpp"

namespace lk::base {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes needs attention: a control character, '"', '\\' or a
// byte of a multi-byte sequence. May flag a plain byte next to one that does (borrows);
// the caller then looks byte by byte.
bool word_needs_attention(std::uint64_t w) {
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return ((w | (w - kOnes * 0x20)) & kHighs) != 0 || has_zero(w ^ (kOnes * '"')) != 0 ||
         has_zero(w ^ (kOnes * '\\')) != 0;
}

bool byte_needs_attention(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

// Length of the leading part of `text` that can be copied as it stands.
std::size_t plain_prefix(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (word_needs_attention(w)) break;
  }
  while (i < n && !byte_needs_attention(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Escapes `text`, known to be well-formed UTF-8, copying the runs between escapes whole.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
}

// Writes `lead`, the quoted string and `trail`. Most texts are short and plain: they go out
// in one append, with no byte looked at twice.
void append_framed(std::string& out, std::string_view lead, std::string_view text,
                   std::string_view trail) {
  const std::size_t plain = plain_prefix(text);
  if (plain == text.size()) {
    const std::size_t at = out.size();
    out.resize(at + lead.size() + text.size() + trail.size() + 2);
    char* d = out.data() + at;
    // (Empty views may carry a null pointer, which memcpy must not be given.)
    if (!lead.empty()) std::memcpy(d, lead.data(), lead.size());
    d += lead.size();
    *d++ = '"';
    if (!text.empty()) std::memcpy(d, text.data(), text.size());
    d += text.size();
    *d++ = '"';
    if (!trail.empty()) std::memcpy(d, trail.data(), trail.size());
    return;
  }
  out.reserve(out.size() + lead.size() + text.size() + trail.size() + 8);
  out.append(lead);
  out += '"';
  // The plain prefix is ASCII, so the rest starts on a character boundary.
  if (is_valid_utf8(text.substr(plain))) {
    out.append(text.data(), plain);
    append_escaped(out, text.substr(plain));
  } else {
    append_escaped(out, sanitize_utf8(text));
  }
  out += '"';
  out.append(trail);
}

// A member whose name and text value are plain and short is put together on the stack and
// appended once: the string's own bookkeeping then costs once per member, not once per piece.
constexpr std::size_t kSmallMember = 192;

char* put_name(char* d, bool first, std::string_view name) {
  if (!first) *d++ = ',';
  *d++ = '"';
  std::memcpy(d, name.data(), name.size());
  d += name.size();
  *d++ = '"';
  *d++ = ':';
  return d;
}

}  // namespace

void append_json_member_str(std::string& out, bool first, std::string_view name,
                            std::string_view text) {
  if (name.size() + text.size() <= kSmallMember && plain_prefix(name) == name.size() &&
      plain_prefix(text) == text.size()) {
    char buf[kSmallMember + 8];
    char* d = put_name(buf, first, name);
    *d++ = '"';
    // (An empty view may carry a null pointer, which memcpy must not be given.)
    if (!text.empty()) std::memcpy(d, text.data(), text.size());
    d += text.size();
    *d++ = '"';
    out.append(buf, static_cast<std::size_t>(d - buf));
    return;
  }
  append_json_member_name(out, first, name);
  append_json_string(out, text);
}

void append_json_member_u64(std::string& out, bool first, std::string_view name,
                            std::uint64_t v) {
  if (name.size() <= kSmallMember && plain_prefix(name) == name.size()) {
    char buf[kSmallMember + 32];
    char* d = put_name(buf, first, name);
    d = std::to_chars(d, buf + sizeof buf, v).ptr;
    out.append(buf, static_cast<std::size_t>(d - buf));
    return;
  }
  append_json_member_name(out, first, name);
  append_json_u64(out, v);
}

void append_json_string(std::string& out, std::string_view text) {
  append_framed(out, {}, text, {});
}

void append_json_member_name(std::string& out, bool first, std::string_view name) {
  append_framed(out, first ? std::string_view() : std::string_view(","), name, ":");
}

void append_json_u64(std::string& out, std::uint64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, static_cast<std::size_t>(r.ptr - digits));
}

void append_json_i64(std::string& out, std::int64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, static_cast<std::size_t>(r.ptr - digits));
}

void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_json_i64(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_json_u64(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_json_double(out, value.get<double>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_json(out, v);
      }
      out += '}';
      return;
    }
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

namespace {
Json& as_object(Json& object) {
  if (!object.is_object()) object = Json::object();
  return object;
}
}  // namespace

void put_str(Json& object, std::string_view key, std::string_view text) {
  as_object(object)[std::string(key)] = std::string(text);
}

void put_number(Json& object, std::string_view key, std::uint64_t number) {
  as_object(object)[std::string(key)] = number;
}

void put_opt_str(Json& object, std::string_view key, const std::optional<std::string>& text) {
  as_object(object)[std::string(key)] = text ? Json(*text) : Json(nullptr);
}

void put_value(Json& object, std::string_view key, const std::optional<Json>& value) {
  as_object(object)[std::string(key)] = value ? *value : Json(nullptr);
}

}  // namespace lk::base

namespace nlohmann {

lk::base::FmtResult describe_value(lk::base::Formatter& f, const json& value) {
  using namespace lk::base;
  switch (value.type()) {
    case json::value_t::boolean:
      return DebugTuple(f, "Bool").field(value.get<bool>()).finish();
    case json::value_t::number_integer:
      return DebugTuple(f, "Number").field(value.get<std::int64_t>()).finish();
    case json::value_t::number_unsigned:
      return DebugTuple(f, "Number").field(value.get<std::uint64_t>()).finish();
    case json::value_t::number_float:
      return DebugTuple(f, "Number").field(value.get<double>()).finish();
    case json::value_t::string:
      return DebugTuple(f, "String").field(value.get_ref<const std::string&>()).finish();
    case json::value_t::array: {
      if (auto r = f.write("Array "); !r) return r;
      auto l = debug_list(f);
      for (const auto& item : value) l.entry(item);
      return l.finish();
    }
    case json::value_t::object: {
      if (auto r = f.write("Object "); !r) return r;
      auto m = debug_map(f);
      for (const auto& [k, v] : value.items()) m.entry(k, v);
      return m.finish();
    }
    default:
      return f.write("Null");
  }
}

}  // namespace nlohmann
