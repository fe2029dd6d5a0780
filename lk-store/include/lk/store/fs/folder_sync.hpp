// Making the names in a folder tree durable at once: links, copies and moves leave names that
// no file's own flush covers.
#pragma once

#include <cstddef>
#include <vector>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

// Whether a folder's flush failed only because the volume cannot flush folders at all (some
// network shares answer so): its names are then as durable as the volume makes them.
[[nodiscard]] bool cannot_flush_folders(const IoError& error);

// Forces the names in one folder to stable storage. A volume that cannot flush folders is
// borne (and told once per volume, at warn); any other failure is a "flush" error.
[[nodiscard]] Result<void, StoreError> sync_folder_names(const StoreFs& fs, const Path& folder);

// Up to this many changed folders are forced to disk one by one; more cost one volume sync.
inline constexpr std::size_t kFolderSyncsOneByOne = 4;

// Forces the names of the given folders to stable storage: one by one, deepest first, or with
// one sync of the volume holding `volume` when there are more than kFolderSyncsOneByOne (and
// the platform has one). A folder that is gone is skipped: its parent holds the change. Every
// folder is tried; the first failure is the result. Folders are flushed as sync_folder_names
// flushes them.
[[nodiscard]] Result<void, StoreError> sync_changed_folders(const StoreFs& fs,
                                                            std::vector<Path> folders,
                                                            const Path& volume);

// Forces every name made beneath `folder`, and the folder's own name, to stable storage: one
// sync of the volume where the platform has one, else each folder once, children before their
// parent. Two-character folders (blob folders) hold only files and are not listed. Every folder
// is tried, as sync_folder_names tries it; the first failure is the result.
[[nodiscard]] Result<void, StoreError> sync_names_beneath(const StoreFs& fs, const Path& folder);

}  // namespace lk::store
