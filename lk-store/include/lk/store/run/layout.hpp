// Where a run keeps its state under the destination root, and the paths built from it. The
// path functions touch no file.
#pragma once

#include <string>
#include <string_view>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"

namespace lk::store {

inline constexpr std::string_view kStateFolder = ".lumenrik-run";
inline constexpr std::string_view kLockFile = "lock";
inline constexpr std::string_view kJournalFile = "journal.lkj";
inline constexpr std::string_view kParkedFolder = "parked";
inline constexpr std::string_view kTrashFolder = "trash";
inline constexpr std::string_view kPartSuffix = ".lk-part";
inline constexpr std::string_view kRetiredStateFolder = ".lumenrik-run.lk-part";
inline constexpr std::string_view kResumeJsonFile = "resume.json";
inline constexpr std::string_view kSummaryFile = "summary";
// The run's copy of the Info.plist it wrote: local completion puts it back where the
// snapshot lost it, since only a device session can write it anew.
inline constexpr std::string_view kInfoCopyFile = "Info.plist";

// The run store's record of the snapshot folder: the root and the device folder's name.
struct SnapshotLocation {
  Path root;
  std::string device_folder;
  base::FmtResult describe(base::Formatter& f) const;
};

[[nodiscard]] Path state_dir(const Path& root);
[[nodiscard]] Path lock_path(const Path& root);
[[nodiscard]] Path journal_path(const Path& root);
[[nodiscard]] Path parked_dir(const Path& root);
[[nodiscard]] Path trash_dir(const Path& root);
[[nodiscard]] Path info_copy_path(const Path& root);
[[nodiscard]] Path snapshot_dir(const SnapshotLocation& location);

// Joins every '/'-separated piece of a device path onto the root, unchanged. Callers check
// device paths (check_device_path) first; as a last guard an empty, "." or ".." piece, which
// could name the root itself or climb out of it, is refused here too.
[[nodiscard]] Result<Path, PathRefusal> device_path_to_host(const Path& root,
                                                            std::string_view device_path);

// "Manifest.db" -> "Manifest.db.lk-part" in the same folder.
[[nodiscard]] Path part_path(const Path& path);

}  // namespace lk::store
