/*
 * Reads the wall clock as 100-ns intervals since 1601.
 */
#include <time.h>

#include "lk/base/time.hpp"

namespace lk::base {

SystemTime SystemTime::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr std::int64_t kPerSecond = 10'000'000;
  // Integer division cuts the remainder: 250 ns counts as 2 units.
  std::int64_t units = static_cast<std::int64_t>(ts.tv_sec) * kPerSecond + ts.tv_nsec / 100;
  return SystemTime{static_cast<std::uint64_t>(units + static_cast<std::int64_t>(kUnixEpoch))};
}

}  // namespace lk::base
