// Which file a path names, as the file system tells it, for tests that check that two paths are
// one file (a hard link) or that a file stayed the one it was.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace lk::testkit {

struct FileKey {
  std::uint64_t volume = 0;
  std::uint64_t high = 0;  // 0 where file numbers have 64 bits
  std::uint64_t low = 0;
  friend auto operator<=>(const FileKey&, const FileKey&) = default;
};

// Empty when the path cannot be looked at.
[[nodiscard]] std::optional<FileKey> file_key(const std::filesystem::path& path);

}  // namespace lk::testkit
