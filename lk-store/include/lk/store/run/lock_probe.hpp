// Whether anyone holds the write lock on one lock file, asked without taking it.
#pragma once

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

// A missing file (or folder) is free. Asked through the store's own walk: a link on the way or
// at the lock's name, or a lock that is no regular file, is an error ("lock", the file's path).
[[nodiscard]] Result<bool, StoreError> lock_file_held(const StoreFs& fs, const Path& lock_file);

}  // namespace lk::store
