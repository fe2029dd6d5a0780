#include "lk/sidecar/mount_points.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace lk::sidecar {

namespace {

// One spelling per folder as far as the text tells: "/mnt/disk", "/mnt/disk/" and
// "/mnt/./disk" alike.
store::Path key_of(const store::Path& root) {
  store::Path p = root.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The volumes of the folder and of the folder that holds it, when both can be looked at.
struct Volumes {
  std::uint64_t own = 0;
  std::uint64_t parent = 0;
};

std::optional<Volumes> volumes_of(const store::StoreFs& fs, const store::Path& key) {
  const store::Path parent = key.parent_path();
  if (parent.empty() || parent == key) return std::nullopt;
  auto own = fs.file_identity(key);
  auto up = fs.file_identity(parent);
  if (!own || !up) return std::nullopt;
  return Volumes{own->volume_serial, up->volume_serial};
}

}  // namespace

bool MountPointMemory::is_mount_point(const store::StoreFs& fs, const store::Path& root) {
  auto v = volumes_of(fs, key_of(root));
  return v && v->own != v->parent;
}

void MountPointMemory::remember(const store::Path& root) {
  store::Path key = key_of(root);
  std::lock_guard lock(mutex_);
  if (std::find(remembered_.begin(), remembered_.end(), key) != remembered_.end()) return;
  remembered_.push_back(std::move(key));
  if (remembered_.size() > kMaxRemembered) remembered_.pop_front();
}

bool MountPointMemory::is_bare(const store::StoreFs& fs, const store::Path& root) const {
  const store::Path key = key_of(root);
  {
    std::lock_guard lock(mutex_);
    if (std::find(remembered_.begin(), remembered_.end(), key) == remembered_.end()) return false;
  }
  auto st = fs.stat(key);
  if (!st || !*st || (*st)->kind != store::EntryKind::Dir) return false;
  auto v = volumes_of(fs, key);
  return v && v->own == v->parent;
}

}  // namespace lk::sidecar
