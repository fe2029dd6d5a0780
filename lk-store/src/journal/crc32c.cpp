/*
 * Extends a CRC-32C checksum over a run of bytes, with the SSE4.2 instruction where the processor
 * has it and with lookup tables elsewhere. crc32c_extend picks the way from a processor check made
 * once. Both ways give the same value, so a checksum begun by one can be continued by the other.
 */
#include "lk/store/journal/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define LK_CRC32C_X86 1
#endif

namespace lk::store {

namespace {

// The Castagnoli polynomial, bits reversed to suit right shifts. The SSE4.2 instruction has it
// built in, so another value here would make the two ways disagree.
constexpr std::uint32_t kPoly = 0x82F63B78u;

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t c = b;
      for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1u) ? kPoly : 0u);
      t[0][b] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
      for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
};

constexpr Tables kTables;

std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

#ifdef LK_CRC32C_X86
// Needs a processor with SSE4.2, or the instruction faults; nothing in here checks for it.
__attribute__((target("sse4.2"))) std::uint32_t hw_raw(std::uint32_t c, const unsigned char* p,
                                                       std::size_t len) {
#if defined(__x86_64__)
  std::uint64_t c64 = c;
  while (len >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = _mm_crc32_u64(c64, v);
    p += 8;
    len -= 8;
  }
  c = static_cast<std::uint32_t>(c64);
#endif
  while (len > 0) {
    c = _mm_crc32_u8(c, *p++);
    --len;
  }
  return c;
}

bool detect_sse42() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
#endif

std::uint32_t table_raw(std::uint32_t c, const unsigned char* p, std::size_t len) {
  const auto& t = kTables.t;
  while (len >= 8) {
    // The checksum so far is folded into the first four bytes. Byte 0 has seven bytes after it in
    // the block, hence t[7]; byte 7 has none, hence t[0].
    const std::uint32_t lo = load_le32(p) ^ c;
    const std::uint32_t hi = load_le32(p + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    len -= 8;
  }
  while (len > 0) {
    c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    --len;
  }
  return c;
}

}  // namespace

std::uint32_t crc32c_extend_table(std::uint32_t crc, const void* data, std::size_t len) {
  // The inversion on exit is undone on entry to the next call, so "ab" and then "c" gives what
  // "abc" gives at once.
  return ~table_raw(~crc, static_cast<const unsigned char*>(data), len);
}

bool crc32c_hardware_available() {
#ifdef LK_CRC32C_X86
  static const bool available = detect_sse42();
  return available;
#else
  return false;
#endif
}

std::uint32_t crc32c_extend_hardware(std::uint32_t crc, const void* data, std::size_t len) {
#ifdef LK_CRC32C_X86
  return ~hw_raw(~crc, static_cast<const unsigned char*>(data), len);
#else
  return crc32c_extend_table(crc, data, len);
#endif
}

std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t len) {
  if (crc32c_hardware_available()) return crc32c_extend_hardware(crc, data, len);
  return crc32c_extend_table(crc, data, len);
}

}  // namespace lk::store
