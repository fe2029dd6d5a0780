/*
 * Computes a keyed 64-bit SipHash over a byte span, with both round counts chosen by the caller.
 * siphash mixes the key into the four words of State, feeds the input through it eight bytes at a
 * time, and closes with one block that carries the tail and the length.
 */
#include "lk/usbmux/siphash.hpp"

#include <bit>

namespace lk::usbmux {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Building the value by shifts gives the same result on every host byte order. n must be at most
// 8; n = 0 gives 0.
std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(data.data() + i, 8), c_rounds);
  // For 12 bytes, whole is 8: bytes 8 to 11 fill the low half and 12 goes into the top byte. The
  // tail has at most 7 bytes, so it cannot reach the length.
  const std::uint64_t last =
      load_le64(data.data() + whole, data.size() - whole) | (static_cast<std::uint64_t>(data.size() & 0xFF) << 56);
  s.compress(last, c_rounds);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace lk::usbmux
