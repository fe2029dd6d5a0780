// The decoding rules shared by every params struct: object and array forms, field kinds,
// the value rules for texts, booleans, unsigned integers and words, and the fixed error
// texts the host sees inside "invalid params for {}: {}".
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lk/base/json.hpp"
#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"

namespace lk::sidecar::detail {

using base::Json;
using DecodeResult = Result<void, std::string>;

struct DecodeCtx {
  // Offending values are named by their kind only ("integer", "string", ...), for params
  // whose values may hold a secret.
  bool redact = false;
};

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"a\"",
// "sequence", "map".
[[nodiscard]] std::string describe_unexpected(const Json& value, const DecodeCtx& ctx);
[[nodiscard]] std::string invalid_type(const Json& value, std::string_view expected, const DecodeCtx& ctx);
[[nodiscard]] std::string invalid_value(const Json& value, std::string_view expected, const DecodeCtx& ctx);
[[nodiscard]] std::string missing_field(std::string_view key);

[[nodiscard]] DecodeResult read_text(const Json& value, std::string& out, const DecodeCtx& ctx);
[[nodiscard]] DecodeResult read_secret(const Json& value, base::SecretString& out, const DecodeCtx& ctx);
[[nodiscard]] DecodeResult read_bool(const Json& value, bool& out, const DecodeCtx& ctx);
[[nodiscard]] DecodeResult read_u64(const Json& value, std::uint64_t& out, const DecodeCtx& ctx);
[[nodiscard]] DecodeResult read_u32(const Json& value, std::uint32_t& out, const DecodeCtx& ctx);

// One word of a closed set, given as "word" or {"word": null}; yields its index in `words`.
[[nodiscard]] Result<std::size_t, std::string> read_word_index(const Json& value,
                                                               std::span<const std::string_view> words,
                                                               const DecodeCtx& ctx);

template <class E, std::size_t N>
[[nodiscard]] DecodeResult read_word(const Json& value, E& out, const std::array<std::string_view, N>& words,
                                     const DecodeCtx& ctx) {
  auto index = read_word_index(value, std::span<const std::string_view>(words), ctx);
  if (!index) return make_unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

enum class FieldKind : std::uint8_t { Required, Optional, Defaulted };

struct Field {
  std::string_view key;
  FieldKind kind;
  // Decodes a present value into the struct under construction. Never called with null
  // for an optional field: that is none, which the struct already holds.
  std::function<DecodeResult(const Json&)> decode;
};

// Decodes a struct from an object (keys in ascending byte order, unknown keys skipped) or an
// array (fields by position). Absent defaulted and optional fields keep what the struct was
// built with.
[[nodiscard]] DecodeResult decode_struct(const Json& value, std::string_view name, std::span<const Field> fields,
                                         const DecodeCtx& ctx);

}  // namespace lk::sidecar::detail
