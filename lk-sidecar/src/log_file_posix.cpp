#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lk/base/platform.hpp"
#include "log_file.hpp"

namespace lk::sidecar::detail {

namespace {
constexpr std::string_view kNotRegular = "it is not a regular file";
}  // namespace

Result<int, std::string> open_log_file(const std::string& path) {
  // Without O_NONBLOCK a FIFO would hold the opening thread (the input thread, for
  // "log.configure") until some reader came, and a device or a FIFO would then take records
  // at its own pace; only a regular file is a log file.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int err = errno;
    // What a FIFO without a reader, a socket or a missing device answers to a non-blocking open.
    if (err == ENXIO) return make_unexpected(std::string(kNotRegular));
    return make_unexpected(base::errno_text(err));
  }
  auto refuse = [fd](std::string why) {
    ::close(fd);
    return make_unexpected(std::move(why));
  };
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return refuse(base::errno_text(errno));
  // Raw log lines on the protocol stream would bypass the writer and break the host's framing.
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) == 0 && opened.st_dev == out.st_dev &&
      opened.st_ino == out.st_ino)
    return refuse("it is the standard output");
  if (!S_ISREG(opened.st_mode)) return refuse(std::string(kNotRegular));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return refuse(base::errno_text(errno));
  return fd;
}

void write_log_bytes(int handle, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(handle, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void close_log_file(int handle) {
  if (handle >= 0) ::close(handle);
}

}  // namespace lk::sidecar::detail
