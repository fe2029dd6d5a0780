// Small platform facilities: OS error text, the OS random source, the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lk::base {

// The platform's description of an errno value.
[[nodiscard]] std::string errno_text(int err);

// The description of the calling thread's last OS error: GetLastError on Windows, errno
// elsewhere. Read it right after the failing call.
[[nodiscard]] std::string last_os_error_text();

#ifdef _WIN32
// The system's message for a Windows error code, in UTF-8, with " (os error N)".
[[nodiscard]] std::string win_error_text(unsigned long code);
#endif

// Fills `out` from the OS random source; false only when the source fails.
[[nodiscard]] bool random_bytes(void* out, std::size_t size);
// None when the source fails (never a made-up value).
[[nodiscard]] std::optional<std::uint64_t> random_u64();

// An environment variable's value (an empty one included); none when it is not set. On
// Windows the value is read as UTF-16 and given as UTF-8, and one that is not valid Unicode
// counts as not set; elsewhere the bytes are given as they are.
[[nodiscard]] std::optional<std::string> env_var(const char* name);

// Writes "morvel: {text}\n" to standard error; failures are ignored.
void diag(std::string_view text);

}  // namespace lk::base
