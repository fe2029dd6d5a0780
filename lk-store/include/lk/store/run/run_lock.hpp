// The run folder's lock: the attempt that owns a run folder holds its "lock" file open with
// a write lock on the open file description; a probe asks without taking it.
#pragma once

#include <memory>
#include <optional>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/run/lease.hpp"

namespace lk::store {

// Held or free. A lock file nobody holds, or no lock file, is free; a probe never takes the
// lock, so it never makes a holder fail. A lock file free by this system's lock is still held
// while another computer's lease in it lives (judge_lease). The root is confined in `fs`
// (confine_beneath): the probe reaches the lock file beneath it without following a link.
[[nodiscard]] Result<bool, StoreError> run_lock_held(const StoreFs& fs, const Path& root);

// Whether a run holds the folder's journal: a run at work keeps it open for writing from its
// making on, whatever its lock file says (another program can replace that file under it).
// Probed as the lock is, never taken.
[[nodiscard]] Result<bool, StoreError> run_journal_held(const StoreFs& fs, const Path& root);

// The held lock: the open lock file, confirmed when it was taken to be the one that its path
// names from the destination's root. Releasing it removes the lock file while that path still
// names it (retried while it is in use), then closes it; the lock is let go even when the file
// stays.
class RunLock {
 public:
  RunLock() = default;
  RunLock(const StoreFs* fs, Path path, std::unique_ptr<FsWriter> writer)
      : fs_(fs), path_(std::move(path)), writer_(std::move(writer)) {}
  ~RunLock() { (void)release(); }
  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&& other) noexcept {
    if (this != &other) {
      (void)release();
      fs_ = other.fs_;
      path_ = std::move(other.path_);
      keeper_ = std::move(other.keeper_);
      claim_ = std::move(other.claim_);
      writer_ = std::move(other.writer_);
    }
    return *this;
  }

  [[nodiscard]] bool held() const { return writer_ != nullptr; }
  [[nodiscard]] const Path& path() const { return path_; }
  // The open lock file, for the line its holder writes into it. Only while held.
  [[nodiscard]] FsWriter& file() { return *writer_; }
  // Nothing to do, and success, when the lock is not held.
  [[nodiscard]] Result<void, StoreError> release(const RetrySleep& sleep = {});
  // The holder renamed the folder with the lock file inside: `path` names it now. Confirmed
  // from the root like a lock just taken; a mismatch lets go and is an error.
  [[nodiscard]] Result<void, StoreError> moved_to(Path path);
  // Whether the lock file's name, looked up from the root, still names the file held. When it
  // names another file or none (a sync tool or an editor replaced it), the lock is let go
  // without removing anything and the answer is lock_lost: the holder no longer owns the
  // folder. An error too once the lock is not held.
  [[nodiscard]] Result<void, StoreError> confirm();
  // Lets go without removing anything: for a holder that must move the folder where an open
  // file inside stops the move, and whose file may be another run's by the time it is back.
  void let_go() { drop_writer(); }
  // The claim this holder wrote into the lock file as it took it, if any.
  [[nodiscard]] const std::optional<LeaseLine>& claim() const { return claim_; }
  void set_claim(LeaseLine claim) { claim_ = std::move(claim); }
  // Renews the claim while the lock is held (a thread of its own; a holder that keeps the lock
  // for a whole run). Nothing without a claim or once started.
  void keep_lease(std::chrono::milliseconds every = kLeaseRenewal);
  // Why the lease is lost (not renewed, or claimed by another program); none while it holds or
  // where none is kept. A holder whose lease is lost no longer owns the folder.
  [[nodiscard]] std::optional<std::string> lease_lost() const {
    return keeper_ ? keeper_->lost() : std::nullopt;
  }
  base::FmtResult describe(base::Formatter& f) const;

 private:
  // The renewal writes through the writer: it stops before the writer goes.
  void drop_writer() {
    keeper_.reset();
    writer_.reset();
  }

  const StoreFs* fs_ = nullptr;
  Path path_;
  std::unique_ptr<LeaseKeeper> keeper_;
  std::optional<LeaseLine> claim_;
  std::unique_ptr<FsWriter> writer_;
};

// A lock file that could not be opened or probed: a holder (InUse), or where access denied
// cannot mean a file being deleted, the file system's own refusal (Io, op "lock", unclassified).
[[nodiscard]] StoreError lock_refusal(const StoreFs& fs, const Path& lock_file, IoError error);

// What a holder whose lock file was replaced or removed under it answers.
[[nodiscard]] StoreError lock_lost(const Path& path);
// What a holder whose lease could not be renewed, or was claimed by another, answers.
[[nodiscard]] StoreError lease_lost(const Path& path, std::string_view why);

// The state folder that a request made to hold its lock in and never got the lock in (another
// holder took it first, or it could not be taken): removed when this goes, and only while it is
// empty, as it then holds no one's lock. A request that got the lock answers for the folder
// under it (leave_state_folder), never after letting it go.
class MadeStateFolder {
 public:
  MadeStateFolder(const StoreFs& fs, const Path& root);
  ~MadeStateFolder();
  MadeStateFolder(const MadeStateFolder&) = delete;
  MadeStateFolder& operator=(const MadeStateFolder&) = delete;
  // Where acquire_run_lock tells whether it made the folder.
  [[nodiscard]] bool* made() { return &made_; }
  // The request went on to use the folder.
  void keep() { made_ = false; }

 private:
  const StoreFs* fs_;
  Path folder_;
  bool made_ = false;
};

// Another holder owns the run folder: its lock is held, or it keeps one of the run's files open
// against readers (a run's journal, for one). What a plan, a start and a discard answer then.
[[nodiscard]] StoreError run_folder_owned();

// Whether a failed open of a run file met a holder that keeps it open against readers (a
// sharing violation), not a refusal of the file system's own.
[[nodiscard]] bool held_open_by_another(const IoError& error);

// The retries of an open of the lock file that meets a sharing violation (155 ms in all), where
// a probe makes one (StoreFs::probe_blocks_takers): a probe holds the file for an instant, and
// by the platform's rules it must conflict with a holder for that instant to see one. Elsewhere
// a conflict is always a holder and is answered at once.
inline constexpr std::size_t kLockInUseRetries = 5;

// Whether `path`, looked up from the destination's root (never through a folder opened
// before), names the very file that `writer` holds. A file system that cannot tell its
// writers' files (a test double) answers yes.
[[nodiscard]] Result<bool, IoError> names_held_file(const StoreFs& fs, const Path& path,
                                                    const FsWriter& writer);

// Creates the lock file or opens the one there, for writing (which locks it), and confirms
// that `path` still names the file locked: one opened just before its holder moved the folder
// aside, or removed it as it let go, is worth nothing and is let go, and the path tried again.
// A sharing violation is retried for a moment where a probe can cause one; a holder answers
// InUse, and so does a path that names another file each time it is looked at.
//
// Then the lease: a lock file that was there already and that this system's lock finds free may
// still be held by another view of the volume (another computer) whose lease is live: InUse,
// and the file is let go untouched. Else the taker appends its claim (`claim`, when given,
// gets it): a run's always, any taker's on a volume whose locks may not reach other computers.
// There the taker waits kLeaseSettle for the claims of others who met it at the same moment
// (a dead lease, or a file without a claim yet), and yields (InUse) unless its own is the first
// after what it found.
[[nodiscard]] Result<std::unique_ptr<FsWriter>, IoError> open_lock_writer(
    const StoreFs& fs, const Path& path, const RetrySleep& sleep = {}, std::string_view run_id = {},
    std::optional<LeaseLine>* claim = nullptr);

// Creates the state folder when needed, then creates "lock" (or opens it when it exists) and
// keeps it open. A state folder that goes while the lock is taken (another program discarded
// it) is made again, a bounded number of times, with the waits of a lock that cannot be opened
// (NotFound, AccessDenied); after those, or for a holder elsewhere, InUse with the lock file's
// path. `made`, when given, tells whether this call made the state folder and ends without the
// lock in it.
// `run_id` goes into the claim.
[[nodiscard]] Result<RunLock, StoreError> acquire_run_lock(const StoreFs& fs, const Path& root,
                                                           const RetrySleep& sleep = {},
                                                           bool* made = nullptr,
                                                           std::string_view run_id = {});

// The same for a state folder that is there already, which is never made: none when there is no
// state folder (it may have gone meanwhile). A holder elsewhere gives InUse with the lock file's
// path, and nothing else does.
[[nodiscard]] Result<std::optional<RunLock>, StoreError> acquire_existing_run_lock(
    const StoreFs& fs, const Path& root);

// The same for the lock file at `lock_file` (the retired state folder's, say).
[[nodiscard]] Result<std::optional<RunLock>, StoreError> acquire_existing_lock(
    const StoreFs& fs, const Path& lock_file);

}  // namespace lk::store
