// Publishing a verified snapshot: its run state folder is retired (renamed to
// ".lumenrik-run.lk-part", the root flushed, then deleted), after which no
// resume can pick the run up again. A folder whose journal has no completion,
// or whose run lock someone holds, stays.
#pragma once

#include <cstdint>
#include <optional>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/run/run_lock.hpp"

namespace lk::store {

// Success also when the state folder stays (no journal, unreadable, not
// completed, locked). The caller releases its own run lock first. The lock is held from before
// the journal is read until the retired folder is gone.
[[nodiscard]] Result<void, StoreError> publish_run(const StoreFs& fs, const Path& root);

// For the run that has just committed its completion under `held`: the journal is not read
// back, and the lock is never let go before the folder is moved aside, so no other run can take
// the folder in between. Once retiring begins the lock is publishing's; when the folder is not
// retired (no journal, or a failure before), it stays held for the caller to let go.
[[nodiscard]] Result<void, StoreError> publish_run(const StoreFs& fs, const Path& root,
                                                   RunLock& held);

// For a discard of an unfinished run under `held`: the snapshot folder of a run whose journal
// shows no completion goes first (while the journal still names the run, so a discard cut
// short can be asked again), a retired folder left behind goes (under its own lock), the state
// folder is moved aside as a published one is, whatever its journal says,
// the destination's part files are swept, and the retired folder is deleted, all with the lock
// held, which goes with the last removal. The answer is the bytes removed. None, and nothing of
// the run removed, when another run took the folder meanwhile (see publish_run(held)). A lock
// that no longer names the file held is InUse, with nothing touched. Once the folder is moved
// aside the run is gone and the answer is success: what cannot be removed then (a reader holds
// the retired lock or a file in it) stays retired for the next clean-up. A failure before is the
// result; what was removed before stays removed.
[[nodiscard]] Result<std::optional<std::uint64_t>, StoreError> discard_state_folder(
    const StoreFs& fs, const Path& root, RunLock& held);

}  // namespace lk::store
