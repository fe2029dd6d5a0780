// Small platform facilities: errno text, the OS random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lk::base {

// The platform's description of an errno value.
[[nodiscard]] std::string errno_text(int err);

// Fills `out` from the OS random source; false only when the source fails.
[[nodiscard]] bool random_bytes(void* out, std::size_t size);
// None when the source fails (never a made-up value).
[[nodiscard]] std::optional<std::uint64_t> random_u64();

// Writes "morvel: {text}\n" to standard error; failures are ignored.
void diag(std::string_view text);

}  // namespace lk::base
