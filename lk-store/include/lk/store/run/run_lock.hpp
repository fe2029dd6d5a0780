// The run folder's lock: the attempt that owns a run folder holds its "lock" file open with
// a write lock on the open file description; a probe asks without taking it.
#pragma once

#include <memory>
#include <optional>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

// Held or free. A lock file nobody holds, or no lock file, is free; a probe never takes the
// lock, so it never makes a holder fail. The root is confined in `fs` (confine_beneath): the
// probe reaches the lock file beneath it without following a link.
[[nodiscard]] Result<bool, StoreError> run_lock_held(const StoreFs& fs, const Path& root);

// The held lock. Releasing it removes the lock file (retried while it is in use), then closes
// it; the lock is let go even when the file stays.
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
      writer_ = std::move(other.writer_);
    }
    return *this;
  }

  [[nodiscard]] bool held() const { return writer_ != nullptr; }
  [[nodiscard]] const Path& path() const { return path_; }
  // Nothing to do, and success, when the lock is not held.
  [[nodiscard]] Result<void, StoreError> release(const RetrySleep& sleep = {});
  // Gives the open lock file to a caller that moves the folder with it: the lock is no longer
  // this object's, and the file is never removed by name (the path may soon be another run's).
  [[nodiscard]] std::unique_ptr<FsWriter> take_file() { return std::move(writer_); }
  base::FmtResult describe(base::Formatter& f) const;

 private:
  const StoreFs* fs_ = nullptr;
  Path path_;
  std::unique_ptr<FsWriter> writer_;
};

// Another holder owns the run folder: its lock is held, or it keeps one of the run's files open
// against readers (a run's journal, for one). What a plan, a start and a discard answer then.
[[nodiscard]] StoreError run_folder_owned();

// Whether a failed open of a run file met a holder that keeps it open against readers (a
// sharing violation), not a refusal of the file system's own.
[[nodiscard]] bool held_open_by_another(const IoError& error);

// The retries of an open of the lock file that meets a sharing violation (155 ms in all): a
// probe holds the file for an instant, and by the platform's rules it must conflict with a
// holder for that instant to see one.
inline constexpr std::size_t kLockInUseRetries = 5;

// Creates the lock file or opens the one there, for writing (which locks it). A sharing
// violation is retried for a moment; a holder still answers InUse after that.
[[nodiscard]] Result<std::unique_ptr<FsWriter>, IoError> open_lock_writer(
    const StoreFs& fs, const Path& path, const RetrySleep& sleep = {});

// Creates the state folder when needed, then creates "lock" (or opens it when it exists) and
// keeps it open. A holder elsewhere gives InUse with the lock file's path.
[[nodiscard]] Result<RunLock, StoreError> acquire_run_lock(const StoreFs& fs, const Path& root);

// The same for a state folder that is there already, which is never made: none when there is no
// state folder (it may have gone meanwhile). A holder elsewhere gives InUse with the lock file's
// path, and nothing else does.
[[nodiscard]] Result<std::optional<RunLock>, StoreError> acquire_existing_run_lock(
    const StoreFs& fs, const Path& root);

}  // namespace lk::store
