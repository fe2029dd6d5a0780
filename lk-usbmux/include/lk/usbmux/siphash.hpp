// SipHash with c compression and d finalisation rounds; the watcher spreads its reconnect
// delays with SipHash-1-3 keyed from the OS random source.
#pragma once

#include <cstdint>
#include <span>

namespace lk::usbmux {

[[nodiscard]] std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                                    std::span<const std::uint8_t> data);

[[nodiscard]] inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1,
                                             std::span<const std::uint8_t> data) {
  return siphash(1, 3, k0, k1, data);
}

}  // namespace lk::usbmux
