/*
 * Encodes bytes as padded base64 in the standard alphabet; the string form sizes its buffer first
 * and lets the raw writer fill it.
 */
#include "lk/base/base64.hpp"

namespace lk::base {

// Writes four characters for every three bytes begun and no terminator, so `out` must have that
// much room.
std::size_t encode_base64_to(char* out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0, o = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o++] = kAlphabet[(n >> 18) & 63];
    out[o++] = kAlphabet[(n >> 12) & 63];
    out[o++] = kAlphabet[(n >> 6) & 63];
    out[o++] = kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left over gives two characters and "==", two give three and "=": 0x4D alone becomes
  // "TQ==".
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out[o++] = kAlphabet[(n >> 18) & 63];
    out[o++] = kAlphabet[(n >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return o;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out(base64_length(bytes.size()), '\0');
  out.resize(encode_base64_to(out.data(), bytes));
  return out;
}

}  // namespace lk::base
