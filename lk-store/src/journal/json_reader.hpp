// A small strict JSON reader for journal records. Unlike a DOM that folds an object into
// a map, it keeps every member in order, so a repeated key is seen and refused, and it
// keeps numbers as their text, so a whole number written with a fraction is told apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/result.hpp"

namespace lk::store::json_reader {

// Objects and arrays nested this deep are refused (the record's own object counts).
inline constexpr int kMaxDepth = 127;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A checked value: its type and its exact text (quotes included for a string).
struct Value {
  Type type = Type::Null;
  std::string_view raw;
};

struct Member {
  std::string key;  // decoded
  Value value;
};

// The whole text must be one object, with JSON whitespace around it; nested values are
// checked whole (depth included) but not decoded.
[[nodiscard]] Result<void, std::string> parse_record_object(std::string_view text,
                                                            std::vector<Member>& members);

// The members of an object value taken from a checked record.
[[nodiscard]] bool object_members(const Value& object, std::vector<Member>& members);

// The decoded text of a checked string value.
[[nodiscard]] std::string string_value(const Value& string);

struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
// A number written as a JSON integer (no fraction, no exponent) whose magnitude fits in
// 64 bits; none otherwise.
[[nodiscard]] std::optional<Integer> integer_value(const Value& number);

}  // namespace lk::store::json_reader
