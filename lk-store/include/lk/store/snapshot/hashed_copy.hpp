// Copies of files and folder trees through part files, hashed as they are read,
// and the walks that sweep left-over part files and add up a tree's size. Links
// are never followed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

struct HashedCopy {
  std::uint64_t size = 0;  // saturates
  std::string sha256;      // 64 lower-case hexadecimal digits
  friend bool operator==(const HashedCopy &, const HashedCopy &) = default;
};

// A name of at least 9 bytes ending in ".lk-part" (ASCII case ignored).
[[nodiscard]] bool is_part_file_name(std::string_view name);

// Through `target`'s part file, which is made anew (a stale one is removed
// first), synced and renamed over the target. The token is asked before every
// block. A failure before the rename removes the part file.
[[nodiscard]] Result<HashedCopy, StoreError> copy_file_hashed(
    const StoreFs &fs, const Path &source, const Path &target,
    const wire::CancelToken *cancel = nullptr);

// Files and folders of the tree; part files and links are left out.
[[nodiscard]] Result<void, StoreError> copy_folder_hashed(const StoreFs &fs, const Path &source,
                                                          const Path &target);

// The listed bytes of the removed part files; a link probe that its maker holds stays. With
// `skip_state_folder` the top level's ".lumenrik-run" (any case) and the file system's own
// folders (is_file_system_folder) are not entered.
[[nodiscard]] Result<std::uint64_t, StoreError> sweep_part_files(const StoreFs &fs,
                                                                 const Path &folder,
                                                                 bool skip_state_folder);

[[nodiscard]] Result<std::uint64_t, StoreError> folder_size(const StoreFs &fs, const Path &folder);

}  // namespace lk::store
