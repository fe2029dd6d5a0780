// Pipes, descriptors and temporary folders for the tests, on POSIX and on Windows alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "lk/base/platform.hpp"

namespace lk::sidecar::testing {

// A pipe of C descriptors carrying bytes unchanged, not inherited by children.
inline void make_pipe(int fds[2]) {
#ifdef _WIN32
  if (::_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT) != 0) std::abort();
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
#endif
}

// What one read gives: the byte count, 0 at the end, negative on failure.
inline std::ptrdiff_t read_some(int fd, char* buf, std::size_t size) {
#ifdef _WIN32
  return ::_read(fd, buf, static_cast<unsigned>(size));
#else
  return ::read(fd, buf, size);
#endif
}

// Writes all of `bytes`; false when the descriptor refuses them.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    int n = ::_write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
#endif
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline void close_fd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

inline int dup_fd(int fd) {
#ifdef _WIN32
  return ::_dup(fd);
#else
  return ::dup(fd);
#endif
}

// On Windows this also moves the process's standard handle when `to` is 0, 1 or 2.
inline int dup2_fd(int from, int to) {
#ifdef _WIN32
  return ::_dup2(from, to);
#else
  return ::dup2(from, to);
#endif
}

inline std::uint32_t own_pid() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(::_getpid());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

// A path as UTF-8 text, never through the system's code page.
inline std::string utf8_path(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// A new, empty folder under the system's temporary folder, named with `prefix`.
inline std::filesystem::path make_temp_folder(std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = base::random_u64();
    if (!suffix) std::abort();
    auto p =
        std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(own_pid()) +
                                                  "-" + std::to_string(*suffix % 1000000007u));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p;
  }
  std::abort();
}

}  // namespace lk::sidecar::testing
