// Whether another open file description holds a write lock on a lock file, the live state
// folder's or a retired one's. Opened without blocking: a FIFO planted as the lock must not
// hang the probe.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lk/store/run/lock_probe.hpp"

namespace lk::store {

Result<bool, StoreError> lock_file_held(const Path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    return make_unexpected(store_io_error("lock", lock_file, IoError::from_errno(err)));
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) return make_unexpected(store_io_error("lock", lock_file, IoError::from_errno(err)));
  return fl.l_type != F_UNLCK;
}

}  // namespace lk::store
