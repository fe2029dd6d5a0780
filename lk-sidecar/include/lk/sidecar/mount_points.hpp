// Destinations that were a disk's mount point when a run into them ended because they went away.
// The disk gone, its mount point stays as an empty folder of the volume that holds it, where a
// plan would offer a full backup and a start would write the device's files onto that volume.
// While a remembered path is such a plain folder again, it is not the destination; a disk
// mounted there (the same or another) makes it one again. Remembered for this process only: a
// program started later cannot tell a bare mount point from any empty folder.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>

#include "lk/store/fs/path_text.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::sidecar {

class MountPointMemory {
 public:
  // Runs end one at a time; beyond this many the oldest is forgotten.
  static constexpr std::size_t kMaxRemembered = 64;

  // Whether the folder `root` is on another volume than the folder that holds it. A root that
  // cannot be looked at, or has no folder above it, is none.
  [[nodiscard]] static bool is_mount_point(const store::StoreFs& fs, const store::Path& root);

  // A run into `root`, a mount point when it began, ended because its destination went away.
  void remember(const store::Path& root);
  // Whether `root` is remembered and now a folder of the volume that holds it.
  [[nodiscard]] bool is_bare(const store::StoreFs& fs, const store::Path& root) const;

 private:
  mutable std::mutex mutex_;
  std::deque<store::Path> remembered_;  // by the key below, the newest last
};

// The message of destination.not_found for a plan or a discard of a bare mount point.
inline constexpr std::string_view kBareMountPointMessage =
    "the destination's disk is not there, only the folder it was mounted at";

}  // namespace lk::sidecar
