// Whether anyone holds the write lock on one lock file, asked without taking it.
#pragma once

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

// A missing file (or folder) is free.
[[nodiscard]] Result<bool, StoreError> lock_file_held(const Path& lock_file);

}  // namespace lk::store
