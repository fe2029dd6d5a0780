#include "lk/store/snapshot/publish.hpp"

#include "lk/base/log.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/folder_sync.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/lock_probe.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/store/snapshot/hashed_copy.hpp"

namespace lk::store {

namespace {

constexpr std::string_view kTarget = "lk_store::publish";

Path retired_dir(const Path& root) { return root / std::string(kRetiredStateFolder); }

// The run lock's file, opened and locked; made when missing. Unlike RunLock it
// never removes the file by name when let go. No writer and no error: another
// run holds it, or the folder is gone.
Result<std::unique_ptr<FsWriter>, StoreError> take_lock(const StoreFs& fs, const Path& root) {
  const Path path = lock_path(root);
  auto opened = open_lock_writer(fs, path);
  if (opened) return std::move(*opened);
  const IoClass c = classify_io_error(opened.error());
  // Held, or the state folder itself went away since the journal was read (or the file, made
  // and removed again each time it was looked at: runs keep coming and going).
  if (c == IoClass::InUse || c == IoClass::NotFound) return nullptr;
  return make_unexpected(store_io_error("lock", path, std::move(opened.error())));
}

Result<void, StoreError> retire(const StoreFs& fs, const Path& root,
                                std::unique_ptr<FsWriter> lock);

Result<void, StoreError> remove_retired(const StoreFs& fs, const Path& root) {
  auto removed = remove_unheld_retired_folder(fs, root);
  if (!removed) return make_unexpected(std::move(removed.error()));
  return {};
}

// Clears a retired folder left by an earlier publish; false when there is no journal to retire.
Result<bool, StoreError> clear_and_find_journal(const StoreFs& fs, const Path& root) {
  if (auto r = remove_retired(fs, root); !r) return make_unexpected(std::move(r.error()));
  const Path journal = journal_path(root);
  auto st = fs.stat(journal);
  if (!st) return make_unexpected(store_io_error("stat", journal, std::move(st.error())));
  return st->has_value();
}

}  // namespace

Result<void, StoreError> publish_run(const StoreFs& fs, const Path& root) {
  auto found = clear_and_find_journal(fs, root);
  if (!found) return make_unexpected(std::move(found.error()));
  if (!*found) return {};
  // Only whether the run completed is wanted: the journal streams past without being kept.
  bool completed = false;
  auto scan = scan_journal(fs, journal_path(root), nullptr,
                           [&](std::uint64_t, Record&& record, std::string_view) {
                             if (std::holds_alternative<Record::Completed>(record.value))
                               completed = true;
                           });
  if (!scan || !completed) return {};
  // The lock is taken, not only probed, and held across the rename where an open
  // file does not stop one (move_aside): a run that opened the folder between a
  // probe and the rename would go on writing into a retired folder. Only another
  // holder keeps the folder; a lock that cannot be taken for any other reason is
  // a failure, not a sign that someone is there.
  auto lock = take_lock(fs, root);
  if (!lock) return make_unexpected(std::move(lock.error()));
  if (!*lock) {
    LK_INFO(kTarget,
            "the run lock is held by another run, or its folder is gone: nothing is retired");
    return {};
  }
  return retire(fs, root, std::move(*lock));
}

Result<void, StoreError> publish_run(const StoreFs& fs, const Path& root, RunLock& held) {
  if (!held.held()) return publish_run(fs, root);
  auto found = clear_and_find_journal(fs, root);
  if (!found) return make_unexpected(std::move(found.error()));
  if (!*found) return {};
  return retire(fs, root, held.take_file());
}

Result<void, StoreError> retire_state_folder(const StoreFs& fs, const Path& root) {
  return retire(fs, root, nullptr);
}

namespace {

// Moves the state folder aside; false when another run took it meanwhile and it stays.
//
// Where an open file does not stop a rename (POSIX), the rename happens under the lock, so no
// run can be inside: one that opened "lock" before finds, once it has locked it, that the path
// names no file any more, and tries again on a new folder. Where a folder with an open file
// inside cannot be renamed (NTFS, FAT, shares they serve), our own lock refuses the rename: the
// lock is let go and the rename retried, and the same rule now guards the race, since a run
// that takes the lock after we let go holds "lock" open inside and the rename keeps failing
// until it is seen held. A refusal for any other reason may also lead here on a file system
// that does not keep the rule; a run that got in before the retried rename is then inside the
// retired folder, and the folder is given back to it. A run that comes after the rename finds
// no state folder and makes its own. The caller's fallback, removing the resume state, takes
// the lock again first, so it leaves a folder that another run holds alone as well.
Result<bool, StoreError> move_aside(const StoreFs& fs, const Path& root,
                                    std::unique_ptr<FsWriter> lock) {
  const Path state = state_dir(root);
  const Path retired = retired_dir(root);
  const bool locked = lock != nullptr;
  if (locked) {
    auto once = fs.rename(state, retired);
    if (once) return true;
    const IoClass c = classify_io_error(once.error());
    if (c != IoClass::InUse && c != IoClass::AccessDenied)
      return make_unexpected(store_io_error("rename", retired, std::move(once.error())));
    // Not removed by name: a run may have made it its own by the time the rename is retried.
    lock.reset();
  }
  if (auto moved = rename_with_retry(fs, state, retired); !moved) {
    if (!locked) return make_unexpected(std::move(moved.error()));
    auto held = run_lock_held(fs, root);
    if (!held) return make_unexpected(std::move(held.error()));
    if (!*held) return make_unexpected(std::move(moved.error()));
    LK_INFO(kTarget, "another run took the run lock while the folder was retired: it stays");
    return false;
  }
  if (!locked) return true;
  auto inside = lock_file_held(fs, retired / std::string(kLockFile));
  if (!inside) return make_unexpected(std::move(inside.error()));
  if (!*inside) return true;
  if (auto back = rename_with_retry(fs, retired, state); !back)
    return make_unexpected(std::move(back.error()));
  LK_INFO(kTarget, "another run took the run lock while the folder was retired: it stays");
  return false;
}

// Moved aside and flushed; false when the folder stays with another run.
Result<bool, StoreError> retire_without_removal(const StoreFs& fs, const Path& root,
                                                std::unique_ptr<FsWriter> lock) {
  if (auto r = remove_retired(fs, root); !r) return make_unexpected(std::move(r.error()));
  // Whoever looks for the state folder once it is moved finds none: the lock goes with it.
  auto moved = move_aside(fs, root, std::move(lock));
  if (!moved || !*moved) return moved;
  if (auto s = sync_folder_names(fs, root); !s) return make_unexpected(std::move(s.error()));
  return true;
}

Result<void, StoreError> retire(const StoreFs& fs, const Path& root,
                                std::unique_ptr<FsWriter> lock) {
  auto moved = retire_without_removal(fs, root, std::move(lock));
  if (!moved) return make_unexpected(std::move(moved.error()));
  if (!*moved) return {};
  if (auto r = remove_retired(fs, root); !r) {
    LK_WARN(kTarget, "the retired state folder stays for the next clean-up",
            {"error", base::log::display(r.error())});
  }
  return {};
}

}  // namespace

Result<std::optional<std::uint64_t>, StoreError> discard_state_folder(const StoreFs& fs,
                                                                      const Path& root,
                                                                      RunLock& held) {
  auto size = folder_size(fs, state_dir(root));
  if (!size) return make_unexpected(std::move(size.error()));
  auto moved = retire_without_removal(fs, root, held.take_file());
  if (!moved) return make_unexpected(std::move(moved.error()));
  if (!*moved) return std::optional<std::uint64_t>();
  // The lock went with the folder and is closed: nobody can be inside but a run that found the
  // old lock file before the move, and it lets go as soon as it sees the path names none.
  if (auto r = remove_with_retry(fs, Removal::RemoveDirAll, retired_dir(root)); !r)
    return make_unexpected(std::move(r.error()));
  return std::optional<std::uint64_t>(*size);
}

}  // namespace lk::store
