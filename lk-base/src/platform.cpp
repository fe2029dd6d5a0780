/*
 * Draws a random 64-bit number, and wipes strings over their whole capacity, bytes past the size
 * included.
 */
#include "lk/base/platform.hpp"

#include "lk/base/secret.hpp"

namespace lk::base {

std::optional<std::uint64_t> random_u64() {
  std::uint64_t v = 0;
  if (!random_bytes(&v, sizeof v)) return std::nullopt;
  return v;
}

void wipe_string(std::string& s) noexcept {
  secure_zero(s.data(), s.capacity());
  s.clear();
}

}  // namespace lk::base
