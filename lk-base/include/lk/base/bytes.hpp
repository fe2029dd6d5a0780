// Byte helpers used by every codec: big-endian integers and lower-case hex text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lk::base {

// The first `width` (at most 8) bytes at `p` as a big-endian number.
[[nodiscard]] constexpr std::uint64_t read_be(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}
[[nodiscard]] constexpr std::uint32_t read_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(read_be(p, 4));
}
constexpr void write_be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Two lower-case hex digits per byte, nothing between them.
inline void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
}
[[nodiscard]] inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(out, bytes);
  return out;
}

}  // namespace lk::base
