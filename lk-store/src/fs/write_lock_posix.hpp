// The write lock that OsFs's writers hold on their open file description, and the check that
// the file locked is still the one at its path.
#pragma once

#include <string>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/io_error.hpp"

namespace lk::store::posix {

enum class LockOutcome : std::uint8_t {
  Locked,
  // Another open of the file holds it.
  Conflict,
  // Locked, but the path names another file now (or none): the holder removed it as it let
  // go. The lock is worth nothing; open the path again.
  Replaced,
};

// Whether another open file description holds a write lock on the file `fd` is open on; this
// one's own lock, if any, does not count, nor does another's read lock.
[[nodiscard]] Result<bool, IoError> write_lock_held(int fd);
// Takes the lock on `fd` without waiting.
[[nodiscard]] Result<LockOutcome, IoError> lock_for_writing(int fd);
// Takes the lock on `fd`, then compares the file with the one at `path`. A file with other
// hard links is refused (an error): a write into it would land under every name.
[[nodiscard]] Result<LockOutcome, IoError> lock_and_confirm(int fd, const Path& path);
// The same with the file named by `name` in the open folder `dir`.
[[nodiscard]] Result<LockOutcome, IoError> lock_and_confirm(int fd, int dir,
                                                            const std::string& name);
// The same for a file that this opener made with O_EXCL, without a look at its name. Nothing
// in the store renames a file that another opener made: one taken from its name in the window
// before the lock was removed, and its link count of 0 tells so. A stranger who renames it
// away is not stopped by a look at the name either, as the rename can come just after the look.
[[nodiscard]] Result<LockOutcome, IoError> lock_new_file(int fd);

}  // namespace lk::store::posix
