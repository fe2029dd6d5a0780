// The run folder's lock. A holder keeps "lock" open through OsFs's writer, which no other
// writer can share: on Windows its handle has write access and shares only reading and
// deleting, elsewhere its open file description holds a write lock. The probe only asks
// (StoreFs::lock_held) and never takes the lock itself.
#include "lk/store/run/run_lock.hpp"

#include <fmt/format.h>

#include "lk/store/run/layout.hpp"
#include "lk/store/run/lock_probe.hpp"

namespace lk::store {

StoreError run_folder_owned() {
  return StoreError::ResumeRejected{ResumeCheck::R6Lock, "another process owns the run folder"};
}

bool held_open_by_another(const IoError& error) {
  return classify_io_error(error) == IoClass::InUse;
}

Result<bool, StoreError> lock_file_held(const StoreFs& fs, const Path& lock_file) {
  auto held = fs.lock_held(lock_file);
  if (!held) return make_unexpected(lock_refusal(fs, lock_file, std::move(held.error())));
  return *held;
}

StoreError lock_refusal(const StoreFs& fs, const Path& lock_file, IoError error) {
  // Access denied is the file system's own refusal, not a holder, where it cannot mean that
  // the file is being deleted: the destination cannot be written there.
  if (classify_io_error(error) == IoClass::AccessDenied && !fs.denial_may_be_deletion())
    return StoreError::Io{"lock", lock_file, std::move(error)};
  return store_io_error("lock", lock_file, std::move(error));
}

Result<bool, StoreError> run_lock_held(const StoreFs& fs, const Path& root) {
  fs.confine_beneath(root);
  const Path lock_file = lock_path(root);
  auto held = lock_file_held(fs, lock_file);
  if (!held || *held) return held;
  // Free by this system's lock: a holder that another computer's locks alone see keeps a live
  // lease in the file. Seen from the volume as this system sees the file.
  std::uint64_t view = 0;
  if (auto id = fs.file_identity(lock_file)) {
    view = id->volume_serial;
  } else if (classify_io_error(id.error()) == IoClass::NotFound) {
    return false;
  }
  auto lease = judge_lease(fs, lock_file, view);
  if (!lease) {
    if (classify_io_error(lease.error()) == IoClass::NotFound) return false;
    return make_unexpected(lock_refusal(fs, lock_file, std::move(lease.error())));
  }
  return *lease == LeaseState::Live;
}

void RunLock::keep_lease(std::chrono::milliseconds every) {
  if (!writer_ || !claim_ || keeper_ || fs_ == nullptr) return;
  keeper_ = std::make_unique<LeaseKeeper>(*fs_, path_, *writer_, *claim_, every);
}

Result<bool, StoreError> run_journal_held(const StoreFs& fs, const Path& root) {
  fs.confine_beneath(root);
  return lock_file_held(fs, journal_path(root));
}

Result<bool, IoError> names_held_file(const StoreFs& fs, const Path& path,
                                      const FsWriter& writer) {
  auto held = writer.identity();
  if (!held) {
    if (classify_io_error(held.error()) == IoClass::Unsupported) return true;
    return make_unexpected(std::move(held.error()));
  }
  // On Windows anyone who opens the state folder for deleting or renaming refuses it to
  // others for that instant: a moment's wait, not a lost lock.
  auto named = retry_while_in_use([&] { return fs.file_identity(path); });
  if (!named) {
    if (classify_io_error(named.error()) == IoClass::NotFound) return false;
    return make_unexpected(std::move(named.error()));
  }
  return *named == *held;
}

namespace {

// Removed while held where the volume allows it. Where our own handle is what refuses the
// removal (a share through a client that opens without sharing deletion), it is closed first:
// the holder is done with the folder by then (a removal of the state folder has emptied it of
// all but the lock), so whoever opens the file in that instant takes a lock that is free to
// take, and while they hold it the same volume refuses our removal: their lock is never
// removed from under them.
Result<void, StoreError> remove_held_lock_file(const StoreFs& fs, const Path& path,
                                               std::unique_ptr<FsWriter>& writer,
                                               const RetrySleep& sleep) {
  auto once = fs.remove_file(path);
  if (once) return {};
  if (classify_io_error(once.error()) == IoClass::InUse && fs.own_handles_may_refuse_moves())
    writer.reset();
  return remove_state_entry(fs, Removal::RemoveFile, path, sleep);
}

}  // namespace

Result<void, StoreError> RunLock::release(const RetrySleep& sleep) {
  if (!writer_) return {};
  keeper_.reset();
  // Removed before it is closed: whoever opens the old file from now on finds, once it has
  // locked it, that the path no longer names it, and tries again. Only while the path names
  // the file held: a name that another run's file has taken is that run's.
  Result<void, StoreError> removed;
  if (fs_ != nullptr) {
    auto same = names_held_file(*fs_, path_, *writer_);
    if (!same)
      removed = make_unexpected(store_io_error("lock", path_, std::move(same.error())));
    else if (*same)
      removed = remove_held_lock_file(*fs_, path_, writer_, sleep);
  }
  drop_writer();
  return removed;
}

Result<void, StoreError> RunLock::moved_to(Path path) {
  path_ = std::move(path);
  if (!writer_ || fs_ == nullptr) return {};
  auto same = names_held_file(*fs_, path_, *writer_);
  if (same && *same) {
    // The renewal reads the file by its name: the new one from now on.
    if (keeper_) {
      keeper_.reset();
      keep_lease();
    }
    return {};
  }
  drop_writer();
  if (!same) return make_unexpected(store_io_error("lock", path_, std::move(same.error())));
  return make_unexpected(StoreError::InUse{path_});
}

Result<void, StoreError> RunLock::confirm() {
  if (!writer_) return make_unexpected(lock_lost(path_));
  if (fs_ == nullptr) return {};
  auto same = names_held_file(*fs_, path_, *writer_);
  if (!same) return make_unexpected(store_io_error("lock", path_, std::move(same.error())));
  if (*same) return {};
  // Whoever holds the name now, or takes it, owns the folder: nothing of it is touched again.
  drop_writer();
  return make_unexpected(lock_lost(path_));
}

StoreError lock_lost(const Path& path) {
  return StoreError::Io{
      "lock", path,
      IoError::custom(IoErrorKind::Other,
                      "another program replaced or removed the run's lock file: the run stops")};
}

StoreError lease_lost(const Path& path, std::string_view why) {
  return StoreError::Io{
      "lock", path,
      IoError::custom(IoErrorKind::Other,
                      fmt::format("the run no longer holds its lease on the lock file ({}): "
                                  "the run stops",
                                  why))};
}

MadeStateFolder::MadeStateFolder(const StoreFs& fs, const Path& root)
    : fs_(&fs), folder_(state_dir(root)) {}

MadeStateFolder::~MadeStateFolder() {
  if (!made_) return;
  // Two requests that start at once may both have made the folder. Looked at first: on Windows
  // the removal's open for deleting would, for its instant, refuse the folder to the run that
  // took it meanwhile, and a listing stands in nobody's way.
  auto inside = fs_->read_dir(folder_);
  if (inside && inside->empty()) (void)fs_->remove_empty_dir(folder_);
}

base::FmtResult RunLock::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "RunLock")
      .field("path", path_text(path_))
      .field("held", held())
      .finish();
}

namespace {

// Rounds of an open whose file turned out not to be the one at the path: each means a holder
// moved or removed it meanwhile, so a few are allowed before the folder counts as busy.
constexpr int kIdentityRounds = 8;

IoError keeps_changing(const Path& path) {
  return IoError::custom(
      IoErrorKind::ResourceBusy,
      fmt::format("{} names another file each time it is locked", path_text(path)));
}

IoError leased_elsewhere(const Path& path) {
  return IoError::custom(
      IoErrorKind::ResourceBusy,
      fmt::format("{} is held by a live lease of another computer", path_text(path)));
}

// Whether this system's lock on files of the volume may not reach every program that uses it:
// a network share or a user-space file system (FUSE) may be mounted by other computers too.
bool locks_may_stay_here(const StoreFs& fs, const Path& path) {
  auto kind = fs.volume_kind(path);
  return !kind || (*kind != VolumeKind::Local && *kind != VolumeKind::Removable);
}

// The lease on a lock file just locked here: refused while another view's lease lives, then
// claimed. Takers that meet at one moment on a volume whose locks stay with each computer (two
// that found the file empty or one dead lease, or one that made the file and one that found it
// before the claim) all append their claims: the first claim after what was judged is the
// share's first, every taker reads the same order, and only the first one's taker holds.
//
// Where a reader of the file conflicts with its writers (Windows: the lease is judged before the
// file is taken, `judged_before`), the platform's own lock is the server's on a share, and no
// claims are read back.
Result<void, IoError> claim_lock_file(const StoreFs& fs, const Path& path, FsWriter& writer,
                                      bool made, const RetrySleep& sleep, std::string_view run_id,
                                      std::optional<LeaseLine>* claim, bool judged_before) {
  std::uint64_t view = 0;
  if (auto id = writer.identity()) view = id->volume_serial;
  std::uint64_t judged = 0;
  if (!made && !judged_before) {
    std::optional<LockContent> content;
    auto lease = judge_lease(fs, path, view, &content);
    if (!lease) return make_unexpected(std::move(lease.error()));
    if (*lease == LeaseState::Live) return make_unexpected(leased_elsewhere(path));
    if (content) judged = content->size;
  }
  // Where this system's lock reaches every taker, none can have claimed beside this one, and a
  // taker for a moment (a discard, publishing) leaves the file as it found it.
  const bool shared = locks_may_stay_here(fs, path) && !judged_before;
  if (!shared && run_id.empty()) return {};
  LeaseLine mine = own_lease(view, run_id);
  if (auto w = writer.write_all(std::string_view(lease_line_text(mine))); !w) return w;
  if (auto f = writer.flush(); !f) return f;
  if (shared) {
    sleep_for_retry(sleep, kLeaseSettle);
    auto claims = read_claims_from(fs, path, judged);
    if (!claims) return make_unexpected(std::move(claims.error()));
    if (claims->empty() || claims->front().nonce != mine.nonce)
      return make_unexpected(leased_elsewhere(path));
  }
  if (claim != nullptr) *claim = std::move(mine);
  return {};
}

}  // namespace

Result<std::unique_ptr<FsWriter>, IoError> open_lock_writer(const StoreFs& fs, const Path& path,
                                                            const RetrySleep& sleep,
                                                            std::string_view run_id,
                                                            std::optional<LeaseLine>* claim) {
  // Each round either makes the file or finds one; it can vanish in between when a holder lets
  // go, so a few rounds are allowed.
  // Where a reader conflicts with the holder's writer, what the file says is read before it is
  // taken; a holder here then shows as a reader's sharing violation.
  const bool judged_before = fs.probe_blocks_takers();
  if (judged_before) {
    std::uint64_t view = 0;
    if (auto id = fs.file_identity(path)) view = id->volume_serial;
    auto lease = judge_lease(fs, path, view);
    if (lease && *lease == LeaseState::Live) return make_unexpected(leased_elsewhere(path));
    if (!lease && classify_io_error(lease.error()) == IoClass::InUse)
      return make_unexpected(std::move(lease.error()));
  }
  bool made_file = false;
  auto round = [&]() -> Result<std::unique_ptr<FsWriter>, IoError> {
    for (int n = 0;; ++n) {
      auto made = fs.create(path);
      made_file = made.has_value();
      if (made || classify_io_error(made.error()) != IoClass::AlreadyExists) return made;
      auto opened = fs.append(path);
      if (opened || classify_io_error(opened.error()) != IoClass::NotFound || n >= 8) return opened;
    }
  };
  for (int n = 0; n < kIdentityRounds; ++n) {
    auto opened =
        retry_while_in_use(round, sleep, fs.probe_blocks_takers() ? kLockInUseRetries : 0);
    if (!opened) return opened;
    // Asked from the root: the folder the file was opened in may have moved with it.
    auto same = names_held_file(fs, path, **opened);
    if (!same) return make_unexpected(std::move(same.error()));
    if (!*same) continue;
    auto claimed =
        claim_lock_file(fs, path, **opened, made_file, sleep, run_id, claim, judged_before);
    if (!claimed) return make_unexpected(std::move(claimed.error()));
    return opened;
  }
  return make_unexpected(keeps_changing(path));
}

namespace {

// With `none_without_folder`, a state folder that is not there gives none.
Result<std::optional<RunLock>, IoError> open_lock_file(const StoreFs& fs, const Path& path,
                                                       bool none_without_folder,
                                                       const RetrySleep& sleep = {},
                                                       std::string_view run_id = {}) {
  std::optional<LeaseLine> claim;
  auto opened = open_lock_writer(fs, path, sleep, run_id, &claim);
  if (opened) {
    RunLock lock(&fs, path, std::move(*opened));
    if (claim) lock.set_claim(std::move(*claim));
    return std::optional<RunLock>(std::move(lock));
  }
  if (none_without_folder && classify_io_error(opened.error()) == IoClass::NotFound)
    return std::optional<RunLock>();
  return make_unexpected(std::move(opened.error()));
}

constexpr std::size_t kLockTries = 8;

}  // namespace

Result<RunLock, StoreError> acquire_run_lock(const StoreFs& fs, const Path& root,
                                             const RetrySleep& sleep, bool* made,
                                             std::string_view run_id) {
  const Path dir = state_dir(root);
  const Path path = lock_path(root);
  if (made != nullptr) *made = false;
  for (std::size_t n = 0; n < kLockTries; ++n) {
    auto st = fs.stat(dir);
    if (!st) return make_unexpected(store_io_error("stat", dir, std::move(st.error())));
    std::optional<IoError> failed;
    if (auto r = fs.create_dir_all(dir); !r) {
      // Made and moved away again before it could be entered: made anew.
      if (classify_io_error(r.error()) != IoClass::NotFound)
        return make_unexpected(store_io_error("create", dir, std::move(r.error())));
      failed = std::move(r.error());
    } else if (!*st && made != nullptr) {
      *made = true;
    }
    if (!failed) {
      auto lock = open_lock_file(fs, path, false, sleep, run_id);
      if (lock) {
        if (made != nullptr) *made = false;
        return std::move(**lock);
      }
      const IoClass c = classify_io_error(lock.error());
      if (c == IoClass::InUse) return make_unexpected(StoreError::InUse{path});
      if (c == IoClass::AccessDenied && !fs.denial_may_be_deletion())
        return make_unexpected(lock_refusal(fs, path, std::move(lock.error())));
      // The folder went meanwhile (another program discarded it), or the file is being deleted.
      if (c != IoClass::NotFound && c != IoClass::AccessDenied)
        return make_unexpected(store_io_error("lock", path, std::move(lock.error())));
    }
    sleep_for_retry(sleep, kRetryDelays[n]);
  }
  return make_unexpected(StoreError::InUse{path});
}

Result<std::optional<RunLock>, StoreError> acquire_existing_lock(const StoreFs& fs,
                                                                 const Path& lock_file) {
  auto lock = open_lock_file(fs, lock_file, true);
  if (lock) return std::move(*lock);
  // A refusal of the file system's own (access denied) says nothing about a holder.
  if (classify_io_error(lock.error()) == IoClass::InUse)
    return make_unexpected(StoreError::InUse{lock_file});
  return make_unexpected(StoreError::Io{"lock", lock_file, std::move(lock.error())});
}

Result<std::optional<RunLock>, StoreError> acquire_existing_run_lock(const StoreFs& fs,
                                                                     const Path& root) {
  return acquire_existing_lock(fs, lock_path(root));
}

}  // namespace lk::store
