/*
 * Linux side of the platform layer: error texts, random bytes, environment lookup, stderr
 * diagnostics and memory wiping, each a thin wrapper over a system or C library call.
 */
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lk/base/platform.hpp"
#include "lk/base/secret.hpp"

namespace lk::base {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(err) + ")";
}

std::string last_os_error_text() { return errno_text(errno); }

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // May deliver fewer bytes than asked or be interrupted by a signal, hence the loop. After a
    // false return the buffer may be partly filled.
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void diag(std::string_view text) {
  std::string line = "morvel: ";
  line.append(text);
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Any other error ends the attempt quietly, as there is nowhere left to report it.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void secure_zero(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  // Unlike a plain memset, this is not optimised away when the memory is never read again.
  explicit_bzero(data, size);
}

}  // namespace lk::base
