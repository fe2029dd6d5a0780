#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "lk/base/platform.hpp"
#include "process_os.hpp"

namespace lk::sidecar::detail {

void prepare_standard_handles() {}

Result<std::vector<std::string>, std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

Result<std::size_t, std::string> read_descriptor(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_unexpected(base::errno_text(errno));
  }
}

Result<void, std::string> write_descriptor(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(base::errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {
// Above every descriptor the program opens; a helper's close of a free one costs nothing.
constexpr long kMostFiles = 4096;
}  // namespace

void let_go_of_open_files() {
#if defined(__linux__)
  // A close of a file on a FUSE volume asks its driver and waits for the answer beyond any
  // signal, so no thread of this process may be the one that closes them. A helper that shares
  // the table of open files (and nothing else) takes them over: the process ends at once, and
  // the helper closes them whenever the volume answers, or its connection goes, and ends then.
  // Only system calls run in it: it is a copy of one thread of a process with many.
  const long helper = ::syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0);
  if (helper != 0) return;  // this process, or no helper (the end then waits as before)
  for (long fd = 0; fd < 3; ++fd) ::syscall(SYS_close, fd);
  for (long fd = 3; fd < kMostFiles; ++fd) ::syscall(SYS_close, fd);
  ::syscall(SYS_exit_group, 0);
#endif
}

}  // namespace lk::sidecar::detail
