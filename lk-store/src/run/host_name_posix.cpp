/*
 * Reads the POSIX host name into a zeroed buffer whose last byte gethostname never touches.
 */
#include <unistd.h>

#include <cstring>

#include "run/host_name.hpp"

namespace lk::store {

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace lk::store
