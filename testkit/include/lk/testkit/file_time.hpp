// A file's modification time kept whole, for tests that change a file's bytes and put its time
// back: the C++ library keeps it only to the second on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lk::testkit {

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

// Empty when the path cannot be looked at.
[[nodiscard]] std::optional<FileTime> file_time(const std::filesystem::path& path);
[[nodiscard]] bool set_file_time(const std::filesystem::path& path, FileTime time);

}  // namespace lk::testkit
