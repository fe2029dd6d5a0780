// Verification of a finished snapshot folder against its own Status.plist, Manifest.plist and
// Manifest.db (and, with a base, against the base): counters, three flags and the first
// problem found. Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/profile.hpp"
#include "lk/store/journal/state.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/store/snapshot/manifest_memo.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

struct VerificationProblem {
  std::string kind;
  std::string subject;
  friend bool operator==(const VerificationProblem&, const VerificationProblem&) = default;
};

struct FolderVerification {
  std::uint64_t kept_expected = 0;
  std::uint64_t kept_present = 0;
  std::uint64_t missing = 0;
  std::uint64_t unexpected = 0;
  std::uint64_t size_mismatch = 0;
  std::uint64_t changed_not_delivered = 0;
  std::uint64_t excused = 0;
  bool sms_db_ok = false;
  bool status_finished = false;
  bool manifest_plist_ok = false;
  std::optional<VerificationProblem> first_problem;

  [[nodiscard]] bool passed() const {
    return missing == 0 && unexpected == 0 && size_mismatch == 0 && changed_not_delivered == 0 &&
           sms_db_ok && status_finished && manifest_plist_ok;
  }
  // "kept {}/{}, missing {}, unexpected {}, size mismatch {}, changed not delivered {}, sms.db {}"
  [[nodiscard]] std::string summary() const;
  friend bool operator==(const FolderVerification&, const FolderVerification&) = default;
};

// With `listing` (completion's, of the same rows, nothing journaled since), the blob folders
// are not listed again while it shows every kept file in place; a listing that shows a problem
// is set aside and the folders are listed anew, so the findings are those of a fresh listing.
// With `journal` (the run's own, as the run that holds its file has it), the journal's file is
// not read: the run keeps it open for writing, and a reader would make it let go.
[[nodiscard]] Result<FolderVerification, StoreError> verify_folder(
    const StoreFs& fs, const BackupFolderFormat& format, const Profile& profile,
    const SnapshotLocation& location, const std::optional<Path>& base_folder,
    const std::vector<std::string>& excused_ids, const wire::CancelToken& cancel,
    ManifestMemo* memo = nullptr, const ManifestMemo::BlobListing* listing = nullptr,
    const JournalState* journal = nullptr);

// Whether the run wrote the snapshot's Info.plist (its journal holds that write).
[[nodiscard]] bool run_wrote_info_plist(const JournalState& journal,
                                        std::string_view device_folder);

// Whether the journal's file at that device path is one this run received, wrote or promoted
// (not a seeded copy of the base's).
[[nodiscard]] bool is_this_runs(const JournalState& journal, std::string_view device_path);

// The metadata files in place must be the ones this run received or wrote, byte for byte as
// its journal recorded them: a seeded copy of the base's or another file counts as changed but
// not delivered (subject the file's name), and the first such file's name is the answer.
// Info.plist is no row of Manifest.db, yet a snapshot is a base only with it: where the run
// wrote one, its absence counts as a missing file (subject "Info.plist").
[[nodiscard]] Result<std::optional<std::string>, StoreError> check_written_metadata(
    const StoreFs& fs, const SnapshotLocation& location, const JournalState& journal,
    FolderVerification& verification, const wire::CancelToken* cancel);

}  // namespace lk::store
