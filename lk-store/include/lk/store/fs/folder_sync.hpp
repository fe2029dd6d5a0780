// Making the names in a folder tree durable at once: links, copies and moves leave names that
// no file's own flush covers.
#pragma once

#include <cstddef>
#include <vector>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

// Up to this many changed folders are forced to disk one by one; more cost one volume sync.
inline constexpr std::size_t kFolderSyncsOneByOne = 4;

// Forces the names of the given folders to stable storage: one by one, deepest first, or with
// one sync of the volume holding `volume` when there are more than kFolderSyncsOneByOne (and
// the platform has one). A folder that is gone is skipped: its parent holds the change. Every
// folder is tried; the first failure is the result.
[[nodiscard]] Result<void, StoreError> sync_changed_folders(const StoreFs& fs,
                                                            std::vector<Path> folders,
                                                            const Path& volume);

// Forces every name made beneath `folder`, and the folder's own name, to stable storage: one
// sync of the volume where the platform has one, else each folder once, children before their
// parent. Two-character folders (blob folders) hold only files and are not listed. Every folder
// is tried; the first failure is the result.
[[nodiscard]] Result<void, StoreError> sync_names_beneath(const StoreFs& fs, const Path& folder);

}  // namespace lk::store
