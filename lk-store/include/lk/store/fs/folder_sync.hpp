// Making the names in a folder tree durable at once: links, copies and moves leave names that
// no file's own flush covers.
#pragma once

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

// Forces every name made beneath `folder`, and the folder's own name, to stable storage: one
// sync of the volume where the platform has one, else each folder once, children before their
// parent. Two-character folders (blob folders) hold only files and are not listed. Every folder
// is tried; the first failure is the result.
[[nodiscard]] Result<void, StoreError> sync_names_beneath(const StoreFs& fs, const Path& folder);

}  // namespace lk::store
