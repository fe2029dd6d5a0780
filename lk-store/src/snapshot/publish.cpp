#include "lk/store/snapshot/publish.hpp"

#include "lk/base/log.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/folder_sync.hpp"
#include "lk/store/fs/path_text.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/lock_probe.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/store/snapshot/base_check.hpp"
#include "lk/store/snapshot/hashed_copy.hpp"
#include "lk/store/snapshot/kept_checks.hpp"

namespace lk::store {

namespace {

constexpr std::string_view kTarget = "lk_store::publish";

Path retired_dir(const Path& root) { return root / std::string(kRetiredStateFolder); }

// Clears a retired folder left by an earlier publish or discard, under its own lock. One that
// another holder keeps is in the way of this retirement: busy.
Result<std::uint64_t, StoreError> clear_retired(const StoreFs& fs, const Path& root) {
  auto removed = remove_retired_folder(fs, root);
  if (!removed) return make_unexpected(std::move(removed.error()));
  if (!*removed) return make_unexpected(StoreError::InUse{retired_dir(root) / std::string(kLockFile)});
  return **removed;
}

enum class Moved : std::uint8_t {
  // Another run took the folder meanwhile: it stays, and the lock is let go.
  Stays,
  // Retired, with the lock `held` inside.
  Retired,
  // Retired, but a reader of its free lock file (a scanner) outlasted the waits for it: no run
  // is there any more, yet the folder is held by nobody, so it is left for the next clean-up.
  RetiredUnheld,
};

// Moves the state folder aside with the lock `held`, which is the retired folder's lock
// afterwards.
//
// Where an open file does not stop a rename (POSIX), the folder moves under the lock, so no
// run can be inside, and the lock moves with it. Where a folder with an open file inside cannot
// be renamed (NTFS, FAT, shares they serve), our own lock refuses the rename: the lock is let
// go, the rename retried, and the lock taken again inside the retired folder. The file system
// keeps the rule meanwhile: a run that takes the lock after we let go holds "lock" open inside,
// so the rename keeps failing until it is seen held. Where a file system renames it anyway, the
// run inside holds the retired folder's lock, which cannot be taken again: the folder is given
// back to it.
Result<Moved, StoreError> move_aside(const StoreFs& fs, const Path& root, RunLock& held) {
  const Path state = state_dir(root);
  const Path retired = retired_dir(root);
  const Path retired_lock = retired / std::string(kLockFile);
  auto once = fs.rename(state, retired);
  IoClass c = once ? IoClass::Other : classify_io_error(once.error());
  // In use is another program's open of the folder itself (a listing, a walk of another run's
  // start), which lasts an instant: the rename is tried again under the lock, which keeps that
  // start out. Only a refusal that an open file inside causes (access denied), which our own
  // lock does where such a folder cannot be renamed, makes us let go.
  for (std::size_t n = 0; !once && c == IoClass::InUse && n < kRetryDelays.size(); ++n) {
    sleep_for_retry({}, kRetryDelays[n]);
    once = fs.rename(state, retired);
    if (!once) c = classify_io_error(once.error());
  }
  if (once) {
    if (auto r = held.moved_to(retired_lock); !r) return make_unexpected(std::move(r.error()));
    return Moved::Retired;
  }
  // Held, yet gone from its name: another mover that let go of its own lock to rename the folder
  // (where an open file inside does not stop the rename, as under wine) is giving it back to us.
  if (c == IoClass::NotFound)
    return make_unexpected(StoreError::InUse{state / std::string(kLockFile)});
  if (c != IoClass::InUse && c != IoClass::AccessDenied)
    return make_unexpected(store_io_error("rename", retired, std::move(once.error())));
  held.let_go();
  if (auto moved = rename_with_retry(fs, state, retired); !moved) {
    auto taken = run_lock_held(fs, root);
    if (!taken) return make_unexpected(std::move(taken.error()));
    if (!*taken) return make_unexpected(std::move(moved.error()));
    LK_INFO(kTarget, "another run took the run lock while the folder was retired: it stays");
    return Moved::Stays;
  }
  // A sharing violation is not yet a run: a reader of the free lock file (a scanner) refuses
  // the open as a holder does. Only the probe tells a run, whose folder is given back; a reader
  // is waited for as a removal waits, and one that outlasts that leaves the folder retired
  // without its lock, for the next clean-up.
  for (std::size_t n = 0;; ++n) {
    auto again = acquire_existing_lock(fs, retired_lock);
    if (again && *again) {
      held = std::move(**again);
      return Moved::Retired;
    }
    if (again)
      return make_unexpected(store_io_error(
          "lock", retired_lock,
          IoError::custom(IoErrorKind::NotFound, "the retired state folder went meanwhile")));
    if (!again.error().is<StoreError::InUse>()) return make_unexpected(std::move(again.error()));
    auto run = lock_file_held(fs, retired_lock);
    if (!run) return make_unexpected(std::move(run.error()));
    if (*run) break;
    if (n >= kRetryDelays.size()) {
      LK_WARN(kTarget,
              "a reader holds the retired state folder's lock: it stays for the next clean-up",
              {"error", base::log::display(again.error())});
      return Moved::RetiredUnheld;
    }
    sleep_for_retry({}, kRetryDelays[n]);
  }
  if (auto back = rename_with_retry(fs, retired, state); !back)
    return make_unexpected(std::move(back.error()));
  LK_INFO(kTarget, "another run took the run lock while the folder was retired: it stays");
  return Moved::Stays;
}

// Moved aside and flushed, the lock held inside unless a reader kept it from being taken again.
Result<Moved, StoreError> retire_without_removal(const StoreFs& fs, const Path& root,
                                                 RunLock& held) {
  if (auto r = clear_retired(fs, root); !r) return make_unexpected(std::move(r.error()));
  // Whoever looks for the state folder once it is moved finds none: the lock goes with it.
  auto moved = move_aside(fs, root, held);
  if (!moved || *moved == Moved::Stays) return moved;
  if (auto s = sync_folder_names(fs, root); !s) return make_unexpected(std::move(s.error()));
  return moved;
}

Result<void, StoreError> retire(const StoreFs& fs, const Path& root, RunLock& held) {
  // A link probe that a program which ended meanwhile left in the root is not published with
  // the snapshot.
  clear_link_probe_leftovers(fs, root);
  auto moved = retire_without_removal(fs, root, held);
  if (!moved) return make_unexpected(std::move(moved.error()));
  if (*moved != Moved::Retired) return {};
  if (auto r = remove_held_folder(fs, retired_dir(root), held); !r) {
    LK_WARN(kTarget, "the retired state folder stays for the next clean-up",
            {"error", base::log::display(r.error())});
  }
  return {};
}

// The snapshot folder of the run whose journal is under `root`, when that run never completed:
// it is part of the run. Left behind, it keeps every later start out of the folder (which is
// no longer empty) while holding no snapshot. A completed run's verified snapshot stays, and so
// does everything when the journal's content cannot be read: then no run names the folder. The
// answer is the bytes removed.
Result<std::uint64_t, StoreError> remove_unfinished_snapshot(const StoreFs& fs, const Path& root) {
  const Path journal = journal_path(root);
  auto st = fs.stat(journal);
  if (!st) return make_unexpected(store_io_error("stat", journal, std::move(st.error())));
  if (!*st || (*st)->kind != EntryKind::File) return 0;
  bool completed = false;
  auto scan =
      scan_journal(fs, journal, nullptr, [&](std::uint64_t, Record&& record, std::string_view) {
        if (std::holds_alternative<Record::Completed>(record.value)) completed = true;
      });
  if (!scan) {
    // Unreadable for now (the disk refused a read): nothing is removed yet, so that the run's
    // journal still names its snapshot folder to the discard asked again. A journal unreadable
    // by its content names no folder that is provably the run's: that stays.
    if (!scan.error().is<StoreError::JournalCorrupt>())
      return make_unexpected(std::move(scan.error()));
    return 0;
  }
  if (completed) return 0;
  const std::string& folder = scan->header.udid;
  if (!is_safe_component(folder) || fold_path_key(folder) == kStateFolder ||
      fold_path_key(folder) == kRetiredStateFolder)
    return 0;
  const Path snapshot = root / path_from_utf8(folder);
  auto there = fs.stat(snapshot);
  if (!there) return make_unexpected(store_io_error("stat", snapshot, std::move(there.error())));
  // The run made a folder there; anything else under that name is not the run's.
  if (!*there || (*there)->kind != EntryKind::Dir) return 0;
  auto size = folder_size(fs, snapshot);
  if (!size) return size;
  if (auto r = remove_with_retry(fs, Removal::RemoveDirAll, snapshot); !r)
    return make_unexpected(std::move(r.error()));
  LK_INFO(kTarget, "the unfinished run's snapshot folder is removed with it", {"bytes", *size});
  return *size;
}

}  // namespace

Result<void, StoreError> publish_run(const StoreFs& fs, const Path& root) {
  // A retired folder left behind goes first, under its own lock, whatever becomes of this one.
  if (auto r = remove_unheld_retired_folder(fs, root); !r) return make_unexpected(std::move(r.error()));
  // The lock is taken, not only probed, before the journal is read and held until the retired
  // folder is gone: a run that opened the folder meanwhile would go on writing into a retired
  // folder. Only another holder keeps the folder; a lock that cannot be taken for any other
  // reason is a failure, not a sign that someone is there.
  auto lock = acquire_existing_run_lock(fs, root);
  if (!lock && !lock.error().is<StoreError::InUse>()) return make_unexpected(std::move(lock.error()));
  if (!lock || !*lock) {
    LK_INFO(kTarget,
            "the run lock is held by another run, or its folder is gone: nothing is retired");
    return {};
  }
  const Path journal = journal_path(root);
  auto st = fs.stat(journal);
  if (!st) return make_unexpected(store_io_error("stat", journal, std::move(st.error())));
  if (!*st) return {};
  // Only whether the run completed is wanted: the journal streams past without being kept.
  bool completed = false;
  auto scan = scan_journal(fs, journal, nullptr,
                           [&](std::uint64_t, Record&& record, std::string_view) {
                             if (std::holds_alternative<Record::Completed>(record.value))
                               completed = true;
                           });
  if (!scan || !completed) return {};
  return retire(fs, root, **lock);
}

Result<void, StoreError> publish_run(const StoreFs& fs, const Path& root, RunLock& held) {
  if (!held.held()) return publish_run(fs, root);
  // A lock file that another program replaced or removed is no longer ours to retire.
  if (auto c = held.confirm(); !c) return c;
  const Path journal = journal_path(root);
  auto st = fs.stat(journal);
  if (!st) return make_unexpected(store_io_error("stat", journal, std::move(st.error())));
  if (!*st) return {};
  return retire(fs, root, held);
}

Result<std::optional<std::uint64_t>, StoreError> discard_state_folder(const StoreFs& fs,
                                                                      const Path& root,
                                                                      RunLock& held) {
  using Removed = std::optional<std::uint64_t>;
  // Gone from its name before anything is touched: another program acts on the folder (a
  // publisher whose retried move took it along where an open file does not stop a rename, a
  // sync tool). The discard changed nothing and may be asked again: busy, not a failure.
  if (auto c = held.confirm(); !c) {
    if (held.held()) return make_unexpected(std::move(c.error()));
    return make_unexpected(StoreError::InUse{lock_path(root)});
  }
  // While the journal still names the run: a discard cut short leaves a run to discard again.
  auto snapshot = remove_unfinished_snapshot(fs, root);
  if (!snapshot) return make_unexpected(std::move(snapshot.error()));
  auto leftover = clear_retired(fs, root);
  if (!leftover) return make_unexpected(std::move(leftover.error()));
  auto moved = retire_without_removal(fs, root, held);
  if (!moved) return make_unexpected(std::move(moved.error()));
  if (*moved == Moved::Stays) return Removed();
  // From here on the run is gone for every plan and start: the discard has done what was asked,
  // and what it cannot remove now stays retired for the next clean-up, which any start,
  // publishing or discard in this folder makes.
  if (*moved == Moved::RetiredUnheld) return Removed(saturating_add(*snapshot, *leftover));
  // Under the lock that moved with the folder: a run that starts now finds the retired folder
  // held and is refused, so every part file found is the discarded run's. The retired folder's
  // own part files are swept with them and counted once.
  auto swept = sweep_part_files(fs, root, true);
  if (!swept) return make_unexpected(std::move(swept.error()));
  const Path retired = retired_dir(root);
  auto size = folder_size(fs, retired);
  if (!size) return make_unexpected(std::move(size.error()));
  std::uint64_t gone = *size;
  if (auto r = remove_held_folder(fs, retired, held); !r) {
    LK_WARN(kTarget, "the retired state folder stays for the next clean-up",
            {"error", base::log::display(r.error())});
    auto left = folder_size(fs, retired);
    gone = left && *left < *size ? *size - *left : 0;
  }
  const std::uint64_t total = saturating_add(saturating_add(*snapshot, *leftover), *swept);
  const std::uint64_t sum = total > UINT64_MAX - gone ? UINT64_MAX : total + gone;
  return Removed(sum);
}

}  // namespace lk::store
