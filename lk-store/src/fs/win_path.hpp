// Paths as Windows takes them (UTF-16, absolute, in the extended-length form) and the rules of
// OsFs that are plain arithmetic on Windows values, kept apart so they can be tested where no
// volume shows them (drive types, cloud-sync marks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/io_error.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store::win {

// An absolute path split into its root (such as "C:\" or "\\server\share\") and the names
// below it.
struct AbsPath {
  std::wstring root;
  std::vector<std::wstring> names;

  // The first `count` names below the root in the extended-length form ("\\?\C:\a\b"), which
  // takes paths beyond the classic length limit and never reads a name as a device.
  [[nodiscard]] std::wstring extended(std::size_t count) const;
  [[nodiscard]] std::wstring extended() const { return extended(names.size()); }
  // The same in the plain form ("C:\a\b").
  [[nodiscard]] std::wstring plain(std::size_t count) const;
};

// The path made absolute (relative to the current folder) and lexically normal. A path that
// holds a NUL is refused (InvalidInput); an empty one too ("cannot make an empty path
// absolute").
[[nodiscard]] Result<AbsPath, IoError> make_absolute(const Path& path);

// make_absolute(path).extended().
[[nodiscard]] Result<std::wstring, IoError> extended_path(const Path& path);

// The error GetLastError reports now.
[[nodiscard]] IoError last_error();

// Attribute and reparse-tag values the rules below read (not every SDK header names them).
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kAttrRecallOnOpen = 0x40000;
inline constexpr std::uint32_t kAttrPinned = 0x80000;
inline constexpr std::uint32_t kAttrUnpinned = 0x100000;
inline constexpr std::uint32_t kAttrRecallOnDataAccess = 0x400000;
inline constexpr std::uint32_t kCloudAttrs =
    kAttrRecallOnOpen | kAttrPinned | kAttrUnpinned | kAttrRecallOnDataAccess;
inline constexpr std::uint32_t kTagNameSurrogate = 0x20000000;
inline constexpr std::uint32_t kTagCloud = 0x9000001A;
inline constexpr std::uint32_t kTagCloudMask = 0xFFFF0FFF;

// A link is a reparse point whose tag is a name surrogate (symbolic links, junctions);
// another reparse point (a cloud placeholder, say) is the file or folder it stands for.
[[nodiscard]] constexpr EntryKind entry_kind(std::uint32_t attrs, std::uint32_t tag) {
  if ((attrs & kAttrReparsePoint) != 0 && (tag & kTagNameSurrogate) != 0) return EntryKind::Link;
  if ((attrs & kAttrDirectory) != 0) return EntryKind::Dir;
  return EntryKind::File;
}

// Whether an entry is managed by a cloud-sync engine: the cloud reparse tag in any of its
// sixteen variants, or a recall or pinning attribute.
[[nodiscard]] constexpr bool cloud_marked(std::uint32_t attrs, std::uint32_t tag) {
  if ((attrs & kAttrReparsePoint) != 0 && (tag & kTagCloudMask) == kTagCloud) return true;
  return (attrs & kCloudAttrs) != 0;
}

// The kind of volume GetDriveTypeW reports.
[[nodiscard]] constexpr VolumeKind volume_kind_of_drive(unsigned type) {
  switch (type) {
    case 3:  // DRIVE_FIXED
    case 6:  // DRIVE_RAMDISK
      return VolumeKind::Local;
    case 2:  // DRIVE_REMOVABLE
      return VolumeKind::Removable;
    case 4:  // DRIVE_REMOTE
      return VolumeKind::Remote;
    default:  // unknown, no root, CD-ROM and anything newer
      return VolumeKind::Other;
  }
}

}  // namespace lk::store::win
