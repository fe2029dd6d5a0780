// The members of the open run store, shared by the files that implement its operations.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lk/backup/live/live_run_store.hpp"
#include "lk/store/snapshot/base_check.hpp"
#include "lk/store/snapshot/manifest_memo.hpp"

namespace lk::backup::live {

// Many wait to settle at once, so each holds only what its settling and its journal records
// need: the target's host path lives in the writer alone.
struct OpenFile {
  std::optional<std::uint64_t> previous_size;
  std::string path;
  bool metadata = false;  // a metadata file at the top of the device folder
  store::HashingWriter writer;
};

// The run's span of held folders below its own destination (StoreFs::hold_folders): from before
// its lock is taken, so that the walk that takes the lock pins the destination's folder, to
// after the lock is let go. Other destinations' walks are not the run's, and are not pinned.
class FoldersHeld {
 public:
  FoldersHeld() = default;
  FoldersHeld(std::shared_ptr<store::StoreFs> fs, store::Path root)
      : fs_(std::move(fs)), root_(std::move(root)) {
    if (fs_) fs_->hold_folders(root_);
  }
  ~FoldersHeld() {
    if (fs_) fs_->let_go_of_folders(root_);
  }
  FoldersHeld(const FoldersHeld&) = delete;
  FoldersHeld& operator=(const FoldersHeld&) = delete;
  FoldersHeld& operator=(FoldersHeld&& other) noexcept {
    if (this != &other) {
      if (fs_) fs_->let_go_of_folders(root_);
      fs_ = std::move(other.fs_);
      root_ = std::move(other.root_);
    }
    return *this;
  }

 private:
  std::shared_ptr<store::StoreFs> fs_;
  store::Path root_;
};

struct LiveRunStore::Members {
  // First, so that it goes last.
  FoldersHeld folders_held;
  std::shared_ptr<store::StoreFs> fs;
  std::shared_ptr<store::BaseCache> cache;
  std::optional<store::Journal> journal;
  std::optional<OpenFile> open_file;
  // Finished files waiting to be made durable together, in finishing order, with their folded
  // device paths; and the results of a settle that a repeated target forced early.
  std::vector<OpenFile> unsettled;
  std::set<std::string, std::less<>> unsettled_paths;
  std::vector<Result<KeptOutcome, StoreError>> settled;
  // Over the destination's volume from the attempt's first received file on, so that it
  // answers for the bytes of every file settled after; none where the platform has none.
  std::unique_ptr<store::VolumeWatch> volume_watch;
  bool volume_watched = false;
  store::SnapshotLocation layout;
  std::string udid;
  std::vector<std::string> previous_run_ids;
  std::optional<store::BaseView> base;
  // What a passed verification found of the snapshot's kept files, remembered in the process's
  // cache once the snapshot is published, for a run that takes it as its base.
  std::optional<store::VerifiedBase> verified;
  // The Manifest.db files read so far in this attempt (the base check's among them).
  std::shared_ptr<store::ManifestMemo> memo;
  store::RunLock lock;
  // How the lock's retries wait (OpenOptions::sleep).
  store::RetrySleep sleep;
  PendingWork reset;
  store::LedgerState kept_paths;
  std::set<std::string, std::less<>> known_paths;
  CancelToken cancel;
  std::uint64_t critical_free_bytes = 0;
  store::RunFolderId run_folder_id{};
  Counters initial_counters;
  std::uint32_t attempt = 1;
  bool needs_seeding = false;
  bool incremental = false;
  // The lock was lost while the journal's name no longer named the run's own file: what the
  // run committed is not what a resume would read.
  bool journal_lost = false;
  // The run's first attempt found the base other than its rows say while it seeded: nothing
  // came from the device yet, and no resume could seed from that base either. The run is given
  // up as it ends, leaving the destination as empty as the start found it.
  bool base_refused = false;
  // The destination folder as the run opened it: another one at its path later (a mount
  // point left bare by a disk that went away) is the destination gone.
  std::optional<store::FileIdentity> root_identity;
  LinkPolicy link_policy = LinkPolicy::LinkOrCopy;
  ManifestFormat format;
};

// The journal records and the outcome of a received file once its bytes and name are durable.
[[nodiscard]] Result<KeptOutcome, StoreError> keep_finished(LiveRunStore::Members& m,
                                                            OpenFile& open,
                                                            const store::FinishedFile& finished);

// Whether the destination folder the run opened is gone: its path names nothing, no folder, or
// another one (a disk pulled, its mount point left bare), or its volume no longer answers.
[[nodiscard]] bool root_gone(const LiveRunStore::Members& m);

// Lets the run lock go, if held; a lock file that cannot be removed is only worth a warning.
void release_lock(LiveRunStore::Members& m);

// ASCII letters lowered.
[[nodiscard]] std::string lower_ascii(std::string_view s);

// A start's answer for a failure of the store before its run has its journal. A file of the run
// folder's state (the state folder, its lock or journal, the retired folder) that another program
// keeps from it (a discard or a run at work, one of its files being deleted) is that program at
// work: busy, as for a lock held, never the destination's failure. Under the start's own lock
// only a file being deleted is (`deleted_only`): a reader that holds a run's file for longer than
// its retries is the destination busy, which the host asks again.
[[nodiscard]] BackupError start_error(const CancelToken& cancel, store::StoreError error,
                                      bool deleted_only = false);

// Seeding and the reset of the snapshot root, on the attempt's thread.
[[nodiscard]] Result<SeedOutcome, StoreError> seed_run(LiveRunStore::Members& m,
                                                       const CancelToken& cancel,
                                                       const SeedProgress& progress);
[[nodiscard]] Result<void, StoreError> reset_root(LiveRunStore::Members& m, const ResetRoot& reset,
                                                  const CancelToken& cancel);

// The device's file-system requests, on the writer thread.
[[nodiscard]] Result<FsReply, StoreError> apply_request(LiveRunStore::Members& m,
                                                        const DeviceRequest& request);

// Local completion, verification and publishing, on the attempt's thread.
[[nodiscard]] Result<CompletionReport, StoreError> finalize_run(LiveRunStore::Members& m,
                                                                const CancelToken& cancel);
[[nodiscard]] Result<CompletionReport, StoreError> reconcile_run(LiveRunStore::Members& m,
                                                                 const CancelToken& cancel);
[[nodiscard]] Result<FolderVerification, StoreError> verify_run(
    LiveRunStore::Members& m, const std::vector<std::string>& excused, const CancelToken& cancel);
[[nodiscard]] SnapshotStatus read_status(LiveRunStore::Members& m);
// A failure to read the run's metadata, as whose it is: where a file in place is no longer the
// one the run put there, the destination's (the transfer journaled to be made again), else as
// it came.
[[nodiscard]] StoreError whose_unreadable_metadata(LiveRunStore::Members& m, StoreError error,
                                                   const CancelToken& cancel);
// Journals that the device must send the run's data again: the next start resets the root.
[[nodiscard]] Result<void, StoreError> journal_transfer_again(LiveRunStore::Members& m);
[[nodiscard]] Result<void, StoreError> publish_snapshot(LiveRunStore::Members& m,
                                                        const FolderVerification& verification);
void remove_resume_state(LiveRunStore::Members& m);

}  // namespace lk::backup::live
