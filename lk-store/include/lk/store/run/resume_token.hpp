// The resume token: the run folder's 16-byte id and the last committed journal sequence,
// as 32 characters of URL-safe base64 without padding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/describe.hpp"

namespace lk::store {

struct ResumeToken {
  std::array<std::uint8_t, 16> run_folder_id{};
  std::uint64_t last_seq = 0;
  friend bool operator==(const ResumeToken&, const ResumeToken&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

[[nodiscard]] std::string encode_resume_token(const ResumeToken& token);
// Strict: exactly 32 characters of the URL-safe alphabet; nothing trimmed, no padding.
[[nodiscard]] std::optional<ResumeToken> decode_resume_token(std::string_view text);

}  // namespace lk::store
