#include "lk/base/json.hpp"

namespace lk::base {

void append_json_string(std::string& out, std::string_view text) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = sanitize_utf8(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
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
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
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
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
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
