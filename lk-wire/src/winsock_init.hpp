// Winsock wants WSAStartup before its first call; this does it once for the whole process.
#pragma once

#include "lk/base/result.hpp"
#include "lk/wire/io_error.hpp"

namespace lk::wire {

// The startup's failure, the same on every call, when Winsock cannot be used.
[[nodiscard]] Result<void, IoError> ensure_winsock();

}  // namespace lk::wire
