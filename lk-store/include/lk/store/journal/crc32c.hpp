// CRC-32C (Castagnoli), the checksum of journal lines: reflected polynomial 0x82F63B78,
// initial value and final complement 0xFFFFFFFF. The SSE4.2 instruction is used when the
// CPU has it; the table form gives the same values everywhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lk::store {

// Continues a checksum over more bytes: crc32c_extend(crc32c(a), b) == crc32c(a + b).
[[nodiscard]] std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t len);

[[nodiscard]] inline std::uint32_t crc32c(std::string_view bytes) {
  return crc32c_extend(0, bytes.data(), bytes.size());
}

// The two implementations, for tests and benchmarks.
[[nodiscard]] std::uint32_t crc32c_extend_table(std::uint32_t crc, const void* data,
                                                std::size_t len);
[[nodiscard]] bool crc32c_hardware_available();
// Only when crc32c_hardware_available().
[[nodiscard]] std::uint32_t crc32c_extend_hardware(std::uint32_t crc, const void* data,
                                                   std::size_t len);

}  // namespace lk::store
