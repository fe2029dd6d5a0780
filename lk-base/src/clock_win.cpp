#include <windows.h>

#include "lk/base/time.hpp"

namespace lk::base {

// A FILETIME is already this type's unit and origin.
SystemTime SystemTime::now() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  return SystemTime{(static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime};
}

}  // namespace lk::base
