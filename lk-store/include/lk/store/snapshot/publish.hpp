// Publishing a verified snapshot: its run state folder is retired (renamed to
// ".lumenrik-run.lk-part", the root flushed, then deleted), after which no
// resume can pick the run up again. A folder whose journal has no completion,
// or whose run lock someone holds, stays.
#pragma once

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

// Success also when the state folder stays (no journal, unreadable, not
// completed, locked). The caller releases its own run lock first. A caller that
// has just committed the run's completion to the journal itself says so, and the
// journal is not read back to learn it.
[[nodiscard]] Result<void, StoreError> publish_run(const StoreFs& fs, const Path& root,
                                                   bool committed_complete = false);

// Rename, flush, delete; a deletion that fails only leaves the retired folder
// for the next publish.
[[nodiscard]] Result<void, StoreError> retire_state_folder(const StoreFs& fs, const Path& root);

}  // namespace lk::store
