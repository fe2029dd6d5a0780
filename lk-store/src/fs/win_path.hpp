// Paths as Windows takes them (UTF-16, absolute, in the extended-length form) and the rules of
// OsFs that are plain arithmetic on Windows values, kept apart so they can be tested where no
// volume shows them (drive types, cloud-sync marks).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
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

// Whether two names are one (on Windows: ordinal, case ignored).
using SameName = bool (*)(const std::wstring& a, const std::wstring& b);

// Whether `path` is `root` or lies beneath it.
[[nodiscard]] inline bool starts_with(const AbsPath& path, const AbsPath& root, SameName same) {
  if (root.names.size() > path.names.size() || !same(root.root, path.root)) return false;
  for (std::size_t i = 0; i < root.names.size(); ++i)
    if (!same(root.names[i], path.names[i])) return false;
  return true;
}

// Adds `root` to the confined roots (the newest last; one named again moves there; beyond
// `max` the oldest is forgotten). A drive's or a share's root is confined like any other
// folder, or a junction put in place of the device folder or the state folder there would lead
// the store off the destination. The user's links elsewhere on that volume stay usable: every
// folder the store is given is confined on its own, and the longest root governs.
// A root for which `held` answers true (one a run holds) is never the one forgotten.
template <class Held>
inline void add_root(std::deque<AbsPath>& roots, AbsPath root, std::size_t max, SameName same,
                     Held held) {
  std::erase_if(roots, [&](const AbsPath& r) {
    return r.names.size() == root.names.size() && starts_with(root, r, same);
  });
  roots.push_back(std::move(root));
  if (roots.size() <= max) return;
  auto oldest =
      std::find_if(roots.begin(), roots.end(), [&](const AbsPath& r) { return !held(r); });
  if (oldest != roots.end()) roots.erase(oldest);
}

inline void add_root(std::deque<AbsPath>& roots, AbsPath root, std::size_t max, SameName same) {
  add_root(roots, std::move(root), max, same, [](const AbsPath&) { return false; });
}

// Where a path stands among the confined roots.
struct Placement {
  // The number of names of the longest root that holds the path; none when no root does.
  std::optional<std::size_t> root;
  // The path names that root: the user's own folder, links and all.
  bool is_root = false;

  // Every folder after the root's names, up to the entry's own folder, is checked on the way.
  [[nodiscard]] bool checked() const { return root.has_value() && !is_root; }
  // Only a root's own link is followed to the end; anywhere else, beneath a root or not, a
  // link in the entry's place is refused, as on every other system the store runs on.
  [[nodiscard]] bool follows_final_link() const { return is_root; }
};

[[nodiscard]] inline Placement place(const AbsPath& path, const std::deque<AbsPath>& roots,
                                     SameName same) {
  Placement out;
  for (const AbsPath& r : roots) {
    if (out.root && r.names.size() <= *out.root) continue;
    if (starts_with(path, r, same)) out.root = r.names.size();
  }
  out.is_root = out.root && *out.root == path.names.size();
  return out;
}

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

// What the store makes of a folder on its way, or one it is asked to list, empty or make:
// a link (a name surrogate) is refused; any other reparse point (a cloud placeholder, a
// deduplicated or compressed folder) redirects no name and is entered as the folder it is.
enum class OnTheWay { Enter, Link, NotAFolder };

[[nodiscard]] constexpr OnTheWay on_the_way(std::uint32_t attrs, std::uint32_t tag) {
  switch (entry_kind(attrs, tag)) {
    case EntryKind::Link:
      return OnTheWay::Link;
    case EntryKind::Dir:
      return OnTheWay::Enter;
    default:
      return OnTheWay::NotAFolder;
  }
}

// How a file that the store reads or appends to is opened, once it has been opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT) and looked at: a plain file as it was opened; a link (a name
// surrogate) not at all; a file behind any other reparse point (a sync engine's placeholder, a
// deduplicated or compressed file) redirects no name, so it is opened once more the ordinary
// way, for the driver behind it to serve or take the bytes.
enum class FileOpen { AsOpened, Reopen, Refuse };

[[nodiscard]] constexpr FileOpen file_open(std::uint32_t attrs, std::uint32_t tag) {
  if ((attrs & kAttrReparsePoint) == 0) return FileOpen::AsOpened;
  return entry_kind(attrs, tag) == EntryKind::Link ? FileOpen::Refuse : FileOpen::Reopen;
}

struct EntryFacts {
  std::uint32_t attrs = 0;
  std::uint32_t tag = 0;
};

// Opens a file by the rule of file_open through `ops`, which gives:
//   open(bool as_itself) -> Result<H, IoError>, the file opened as itself or the ordinary way,
//     with the caller's access both times;
//   check(const H&) -> Result<EntryFacts, IoError>, refusing all but a regular file;
//   identity(const H&) -> Result<FileIdentity, IoError>; close(H&); refused() -> IoError.
// The file opened again must be the one looked at. The first handle is closed before: an
// append's access, shared with no other writer, would refuse the second open.
template <class Ops>
[[nodiscard]] auto open_regular_file(const Ops& ops) -> decltype(ops.open(true)) {
  auto h = ops.open(true);
  if (!h) return h;
  auto facts = ops.check(*h);
  if (!facts) return make_unexpected(std::move(facts.error()));
  switch (file_open(facts->attrs, facts->tag)) {
    case FileOpen::AsOpened:
      return h;
    case FileOpen::Refuse:
      return make_unexpected(ops.refused());
    case FileOpen::Reopen:
      break;
  }
  auto first = ops.identity(*h);
  if (!first) return make_unexpected(std::move(first.error()));
  ops.close(*h);
  auto again = ops.open(false);
  if (!again) return again;
  auto second = ops.identity(*again);
  if (!second) return make_unexpected(std::move(second.error()));
  if (*first != *second) return make_unexpected(ops.refused());
  return again;
}

// How remove_file removes an entry, through `ops`, which gives:
//   delete_name() -> std::uint32_t, DeleteFileW's error code (0: deleted);
//   open(std::uint32_t flags) -> Result<H, IoError>, the entry opened for deletion with `flags`;
//   facts(const H&) -> Result<EntryFacts, IoError>;
//   delete_by_handle(const H&) -> std::uint32_t, the error code (0: deleted).
// DeleteFileW refuses with access denied a read-only file and anything that carries the folder
// attribute, a link to a folder and a junction among them. Such an entry is opened as itself
// and, without backup semantics, a folder does not open at all: the handle is asked what it
// is, and a link (a name surrogate) or a file is deleted through it, which removes the link and
// never what it names. A real folder is never removed here. Answers 0 or the first error code.
inline constexpr std::uint32_t kErrAccessDenied = 5;
inline constexpr std::uint32_t kFlagBackupSemantics = 0x02000000;
inline constexpr std::uint32_t kFlagOpenReparsePoint = 0x00200000;
inline constexpr std::uint32_t kOpenAsItself = kFlagBackupSemantics | kFlagOpenReparsePoint;

template <class Ops>
[[nodiscard]] std::uint32_t remove_entry(const Ops& ops) {
  const std::uint32_t first = ops.delete_name();
  if (first != kErrAccessDenied) return first;
  auto h = ops.open(kOpenAsItself);
  if (!h) return first;
  auto facts = ops.facts(*h);
  if (!facts || entry_kind(facts->attrs, facts->tag) == EntryKind::Dir) return first;
  return ops.delete_by_handle(*h) == 0 ? 0 : first;
}

// Whether an entry is managed by a cloud-sync engine: the cloud reparse tag in any of its
// sixteen variants, or a recall or pinning attribute.
[[nodiscard]] constexpr bool cloud_marked(std::uint32_t attrs, std::uint32_t tag) {
  if ((attrs & kAttrReparsePoint) != 0 && (tag & kTagCloudMask) == kTagCloud) return true;
  return (attrs & kCloudAttrs) != 0;
}

// What the folders a run makes beneath the destination are given is read of the volume where
// the destination lands (through its links: a folder linked to a share is on the share), each
// fact absent when it cannot be read.
inline constexpr std::uint32_t kFsPersistentAcls = 0x8;  // FILE_PERSISTENT_ACLS
inline constexpr std::uint32_t kRemoteDevice = 0x10;     // FILE_REMOTE_DEVICE
struct DestinationVolume {
  std::optional<std::uint32_t> fs_flags;         // GetVolumeInformationByHandleW's
  std::optional<std::uint32_t> characteristics;  // the device's
};

// Whether those folders get the store's own access list. Not on a volume that keeps none
// (FAT, exFAT): there is nothing to give. Not on a share: the server keeps its own rules, and
// this computer's user may mean nothing to it. A fact that cannot be read does not keep the
// list away.
[[nodiscard]] constexpr bool gives_private_list(const DestinationVolume& v) {
  if (v.fs_flags && (*v.fs_flags & kFsPersistentAcls) == 0) return false;
  return !(v.characteristics && (*v.characteristics & kRemoteDevice) != 0);
}

// Read of the root's own handle, following its links (Windows only).
[[nodiscard]] DestinationVolume destination_volume(const std::wstring& root);

// The security descriptor the folders a run makes beneath the destination are made with: full
// control for this process's user, SYSTEM and the built-in Administrators, protected from the
// lists above and inherited by everything beneath; or the step that failed (Windows only).
[[nodiscard]] Result<const void*, std::string> private_folder_descriptor();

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
