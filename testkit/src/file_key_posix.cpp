#include <sys/stat.h>

#include "lk/testkit/file_key.hpp"

namespace lk::testkit {

std::optional<FileKey> file_key(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace lk::testkit
