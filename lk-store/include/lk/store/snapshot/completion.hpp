// Local completion of a snapshot after the device's final result: the staging
// folder's listing in the order it is moved into place, Status.plist rewritten
// as finished, and the folder reconciled with the device's Manifest.db (parked
// files promoted where they still fit, blobs without a row removed, blobs the
// profile discards reported).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/journal/profile.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

class ManifestMemo;

struct CompletionReport {
  std::vector<std::string> rule_mismatch_ids;
  std::uint64_t removed = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t promoted = 0;
  std::uint64_t promoted_bytes = 0;
  std::uint64_t replaced = 0;
  std::uint64_t replaced_bytes = 0;
  std::uint64_t rule_mismatches = 0;
  friend bool operator==(const CompletionReport&, const CompletionReport&) = default;
};

// Appends the '/'-joined relative paths of the regular files under `folder`;
// part files and links are left out.
[[nodiscard]] Result<void, StoreError> list_folder_tree(const StoreFs& fs, const Path& folder,
                                                        const std::string& prefix,
                                                        std::vector<std::string>& out);

// Everything else by bytes, then "Manifest.plist", then "Manifest.db" last
// (ASCII case ignored for the two names). Stable.
void completion_order(std::vector<std::string>& paths);

// Leaves a finished Status.plist alone; else writes one from the device verdict
// (or the file's own UUID and full-backup flag) and journals it.
[[nodiscard]] Result<void, StoreError> finalize_status_plist(const StoreFs& fs,
                                                             const SnapshotLocation& location,
                                                             Journal& journal,
                                                             const BackupFolderFormat& format);

// Whether the run's copy of the Info.plist it wrote (in its state folder) is still the file
// its journal recorded, so that completion can put it back.
[[nodiscard]] Result<bool, StoreError> info_copy_matches(const StoreFs& fs,
                                                         const SnapshotLocation& location,
                                                         const JournalState& state);

// Puts the Info.plist that the run wrote back into the snapshot from the run's copy when the
// snapshot lost it, and journals it; nothing when it is there, the run wrote none, or the copy
// is not the recorded file (verification then counts it missing).
[[nodiscard]] Result<void, StoreError> restore_info_plist(const StoreFs& fs,
                                                          const SnapshotLocation& location,
                                                          Journal& journal);

[[nodiscard]] Result<CompletionReport, StoreError> reconcile_with_manifest(
    const StoreFs& fs, const SnapshotLocation& location, Journal& journal,
    const BackupFolderFormat& format, const Profile& profile, const wire::CancelToken& cancel,
    ManifestMemo* memo = nullptr);

}  // namespace lk::store
