// Output JSON is ours: compact, members in the order the caller writes them (fixed
// records) or in ascending byte order (built objects), numbers in their shortest form.
// Input JSON is parsed with nlohmann/json; its objects (std::map) double as our
// byte-ordered objects under construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lk/base/describe.hpp"

namespace lk::base {

using Json = nlohmann::json;

// Appends a JSON string literal. Ill-formed UTF-8 is replaced, so writing never fails.
void append_json_string(std::string& out, std::string_view text);

// Appends `"name":`, preceded by a comma unless it is the first member.
void append_json_member_name(std::string& out, bool first, std::string_view name);

// Appends a whole member, `"name":` and its value, with the comma as above.
void append_json_member_str(std::string& out, bool first, std::string_view name,
                            std::string_view text);
void append_json_member_u64(std::string& out, bool first, std::string_view name,
                            std::uint64_t v);

// Appends an integer in decimal.
void append_json_u64(std::string& out, std::uint64_t v);
void append_json_i64(std::string& out, std::int64_t v);

// Appends any JSON value compactly; object members in ascending byte order of their keys.
void append_json(std::string& out, const Json& value);

[[nodiscard]] std::string to_json_text(const Json& value);

// Writes one JSON object member by member, in the order of the calls.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Starts a member and leaves the caller to write its value.
  std::string& key(std::string_view name) {
    append_json_member_name(out_, first_, name);
    first_ = false;
    return out_;
  }
  JsonObjectWriter& str(std::string_view name, std::string_view v) {
    append_json_member_str(out_, first_, name, v);
    first_ = false;
    return *this;
  }
  JsonObjectWriter& opt_str(std::string_view name, const std::optional<std::string>& v) {
    if (v)
      str(name, *v);
    else
      key(name) += "null";
    return *this;
  }
  JsonObjectWriter& u64(std::string_view name, std::uint64_t v) {
    append_json_member_u64(out_, first_, name, v);
    first_ = false;
    return *this;
  }
  JsonObjectWriter& i64(std::string_view name, std::int64_t v) {
    append_json_i64(key(name), v);
    return *this;
  }
  JsonObjectWriter& f64(std::string_view name, double v) {
    append_json_double(key(name), v);
    return *this;
  }
  JsonObjectWriter& boolean(std::string_view name, bool v) {
    key(name) += v ? "true" : "false";
    return *this;
  }
  JsonObjectWriter& null(std::string_view name) {
    key(name) += "null";
    return *this;
  }
  JsonObjectWriter& value(std::string_view name, const Json& v) {
    append_json(key(name), v);
    return *this;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Member-by-member operations on an object under construction (written in key order).
void put_str(Json& object, std::string_view key, std::string_view text);
void put_number(Json& object, std::string_view key, std::uint64_t number);
void put_opt_str(Json& object, std::string_view key, const std::optional<std::string>& text);
void put_value(Json& object, std::string_view key, const std::optional<Json>& value);

}  // namespace lk::base

namespace nlohmann {
// Null, Bool(true), Number(1), String("a"), Array [..], Object {"k": ..}
lk::base::FmtResult describe_value(lk::base::Formatter& f, const json& value);
}  // namespace nlohmann
