// Standard base64 (RFC 4648 alphabet with "+" and "/"), padded, without line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lk::base {

// The encoded length of `n` bytes.
[[nodiscard]] constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the encoding of `bytes` to `out` (room for base64_length(bytes.size()) characters)
// and returns the count written; nothing is allocated, so a secret leaves no copy behind.
std::size_t encode_base64_to(char* out, std::span<const std::uint8_t> bytes);

[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace lk::base
