// The run folder's lock. A holder keeps "lock" open through OsFs's writer, which no other
// writer can share: on Windows its handle has write access and shares only reading and
// deleting, elsewhere its open file description holds a write lock. The probe only asks
// (StoreFs::lock_held) and never takes the lock itself.
#include "lk/store/run/run_lock.hpp"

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
  if (!held) return make_unexpected(store_io_error("lock", lock_file, std::move(held.error())));
  return *held;
}

Result<bool, StoreError> run_lock_held(const StoreFs& fs, const Path& root) {
  fs.confine_beneath(root);
  return lock_file_held(fs, lock_path(root));
}

Result<void, StoreError> RunLock::release(const RetrySleep& sleep) {
  if (!writer_) return {};
  // Removed before it is closed: whoever opens the old file from now on finds, once it has
  // locked it, that the path no longer names it, and tries again.
  Result<void, StoreError> removed;
  if (fs_ != nullptr) removed = remove_with_retry(*fs_, Removal::RemoveFile, path_, sleep);
  writer_.reset();
  return removed;
}

base::FmtResult RunLock::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "RunLock")
      .field("path", path_text(path_))
      .field("held", held())
      .finish();
}

Result<std::unique_ptr<FsWriter>, IoError> open_lock_writer(const StoreFs& fs, const Path& path,
                                                            const RetrySleep& sleep) {
  // Each round either makes the file or finds one; it can vanish in between when a holder lets
  // go, so a few rounds are allowed.
  auto round = [&]() -> Result<std::unique_ptr<FsWriter>, IoError> {
    for (int n = 0;; ++n) {
      auto made = fs.create(path);
      if (made || classify_io_error(made.error()) != IoClass::AlreadyExists) return made;
      auto opened = fs.append(path);
      if (opened || classify_io_error(opened.error()) != IoClass::NotFound || n >= 8) return opened;
    }
  };
  return retry_while_in_use(round, sleep, kLockInUseRetries);
}

namespace {

// With `none_without_folder`, a state folder that is not there gives none.
Result<std::optional<RunLock>, IoError> open_lock_file(const StoreFs& fs, const Path& path,
                                                       bool none_without_folder) {
  auto opened = open_lock_writer(fs, path);
  if (opened) return std::optional<RunLock>(RunLock(&fs, path, std::move(*opened)));
  if (none_without_folder && classify_io_error(opened.error()) == IoClass::NotFound)
    return std::optional<RunLock>();
  return make_unexpected(std::move(opened.error()));
}

}  // namespace

Result<RunLock, StoreError> acquire_run_lock(const StoreFs& fs, const Path& root) {
  Path dir = state_dir(root);
  if (auto r = fs.create_dir_all(dir); !r)
    return make_unexpected(store_io_error("create", dir, std::move(r.error())));
  Path path = lock_path(root);
  auto lock = open_lock_file(fs, path, false);
  if (!lock) return make_unexpected(store_io_error("lock", path, std::move(lock.error())));
  return std::move(**lock);
}

Result<std::optional<RunLock>, StoreError> acquire_existing_run_lock(const StoreFs& fs,
                                                                     const Path& root) {
  const Path path = lock_path(root);
  auto lock = open_lock_file(fs, path, true);
  if (lock) return std::move(*lock);
  // A refusal of the file system's own (access denied) says nothing about a holder.
  if (classify_io_error(lock.error()) == IoClass::InUse)
    return make_unexpected(StoreError::InUse{path});
  return make_unexpected(StoreError::Io{"lock", path, std::move(lock.error())});
}

}  // namespace lk::store
