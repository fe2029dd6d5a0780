// The operating system's side of the log file (log_file_posix.cpp, log_file_win.cpp).
#pragma once

#include <string>
#include <string_view>

#include "lk/base/result.hpp"

namespace lk::sidecar::detail {

// A handle that appends to `path` (created when missing, never truncated), or the reason it
// cannot be one. Only a regular file other than the process's standard output is accepted, and
// opening never waits: a FIFO without a reader is refused at once.
[[nodiscard]] Result<int, std::string> open_log_file(const std::string& path);

// Writes all of `bytes`; a failure is ignored (the record still reaches the host).
void write_log_bytes(int handle, std::string_view bytes);

void close_log_file(int handle);

}  // namespace lk::sidecar::detail
