// Free space of a destination's volume through statvfs.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "lk/sidecar/volume.hpp"

namespace lk::sidecar {

Result<bool, wire::IoError> path_exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  // Only these two codes prove absence; others, such as EACCES, leave the question open and are
  // returned as errors.
  if (err == ENOENT || err == ENOTDIR) return false;
  return make_unexpected(wire::IoError::from_errno(err));
}

Result<VolumeSpace, wire::IoError> volume_space(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return make_unexpected(wire::IoError::from_errno(errno));
  // statvfs counts blocks in f_frsize units; f_bsize stands in when that is zero.
  auto unit = static_cast<std::uint64_t>(v.f_frsize != 0 ? v.f_frsize : v.f_bsize);
  return VolumeSpace{static_cast<std::uint64_t>(v.f_bavail) * unit, static_cast<std::uint64_t>(v.f_blocks) * unit};
}

}  // namespace lk::sidecar
