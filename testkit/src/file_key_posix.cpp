/*
 * Reads a file's identity and modification time through stat and sets that time through utimensat;
 * a failed call becomes nullopt or false.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "lk/testkit/file_key.hpp"
#include "lk/testkit/file_time.hpp"

namespace lk::testkit {

std::optional<FileKey> file_key(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // An inode number is unique only within its device, so the key needs both.
  return FileKey{static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileTime> file_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool set_file_time(const std::filesystem::path& path, FileTime time) {
  // UTIME_OMIT leaves the access time alone, so only the modification time changes.
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(time.seconds), time.nanoseconds}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace lk::testkit
