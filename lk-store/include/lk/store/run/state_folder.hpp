// What a destination's state folder holds before a run starts in it, and the clean-up of the
// leftovers a killed program can leave there: a state folder that never became a run (killed
// between taking the lock and its journal's header reaching the disk), and a retired state
// folder that publishing renamed but did not get to delete.
#pragma once

#include <cstdint>
#include <string_view>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/run/run_lock.hpp"

namespace lk::store {

enum class StateFolderKind : std::uint8_t {
  // No state folder.
  Absent,
  // Its journal starts with a readable header (or cannot be judged by its first line): a run.
  Run,
  // No journal header, but someone holds the lock: a run is being created right now. Or a run
  // at work keeps its journal open against readers.
  Held,
  // No journal header and a free lock: no run ever started here. Starting a run clears it.
  Abandoned,
};
[[nodiscard]] std::string_view variant_name(StateFolderKind kind);

// Reads the journal's first line only. An entry of another kind at the state folder's name is
// no state folder (Absent); the emptiness check of the destination refuses it.
[[nodiscard]] Result<StateFolderKind, StoreError> inspect_state_folder(const StoreFs& fs,
                                                                       const Path& root);

// The first half of the question, for a caller that holds the lock itself: whether the
// journal's first line is a readable header (or too long to judge). A journal that someone
// keeps open against readers is run_folder_owned().
[[nodiscard]] Result<bool, StoreError> journal_begins_a_run(const StoreFs& fs, const Path& root);

// Removes everything in the state folder but its lock file. The caller holds the lock and has
// found the folder abandoned under it.
[[nodiscard]] Result<void, StoreError> clear_abandoned_state_folder(const StoreFs& fs,
                                                                    const Path& root);

// The names of the files with which the store asks a destination's volume whether it makes
// hard links (".lk-links-{hex}.lk-part" and ".lk-links-{hex}-link.lk-part"). Their maker holds
// them open, as the store's writers hold what they write, from their making until both names
// are gone; they live for an instant and make no folder less empty.
inline constexpr std::string_view kLinkProbePrefix = ".lk-links-";
[[nodiscard]] bool is_link_probe_name(std::string_view name);

// Removes from `folder` the link probes that no maker holds: what a process that ended while it
// probed left behind. One that is held is another program's, probing right now, and stays for
// its maker to remove. A probe that cannot be looked at or removed stays for the next look.
void clear_link_probe_leftovers(const StoreFs& fs, const Path& folder);

// A folder that a volume's file system makes at its top and keeps there: "lost+found" (made by
// mkfs and fsck on ext2/3/4) and "System Volume Information" (NTFS, and FAT and exFAT once
// Windows mounted them). Only a folder of exactly that name counts, and only at a destination's
// top level; what it holds is the file system's, never looked into nor swept.
[[nodiscard]] bool is_file_system_folder(const DirEntry& entry);

// Whether a destination without a run may start a new run folder: only "backup.log",
// ".snapshot.json", the file system's own folders (is_file_system_folder) and empty folders named
// exactly like the device folder or the state folder; an abandoned state folder (no journal
// header, lock free) counts as empty whatever it holds.
// A start and a plan ask this one question, so they reach the same verdict. A retired state
// folder that a start would remove first counts as gone when `retired_folder_goes` is set (the
// plan, which removes nothing, says so for one that no run holds).
[[nodiscard]] Result<bool, IoError> destination_is_empty(const StoreFs& fs, const Path& root,
                                                         std::string_view device_folder,
                                                         bool state_folder_abandoned = false,
                                                         bool retired_folder_goes = false);

// What is under the retired state folder's name. Only looks: stats it and probes its lock.
enum class RetiredFolder : std::uint8_t {
  Absent,
  // A folder in which a run holds the lock: it stays until publishing gives it back.
  Held,
  // Anything else under the name: a clean-up removes it.
  Unheld,
};
[[nodiscard]] Result<RetiredFolder, StoreError> look_at_retired_folder(const StoreFs& fs,
                                                                       const Path& root);

// A lock entry that is no regular file (a folder, a FIFO, a link) holds nothing: no taker can
// open it, so no run is behind it. Nor does a regular file with a second name that no run
// holds: no taker accepts it. Either is removed by its name, never followed or written, so that
// the lock can be taken in its place; any other file, none, or one that cannot be looked at is
// left to the taker.
[[nodiscard]] Result<void, StoreError> clear_lock_of_another_kind(const StoreFs& fs,
                                                                  const Path& lock_file);

// Removes a run folder whose lock `held` holds, the lock last: everything in it but the lock
// file, then the lock (let go), then the folder only while it is empty. False when the folder
// stays because another holder took a lock in it in the moment after ours went.
[[nodiscard]] Result<bool, StoreError> remove_held_folder(const StoreFs& fs, const Path& folder,
                                                          RunLock& held);

// Lets go of `held`, the lock of the state folder under `root`, for a request that leaves the
// folder without a run in it (a start or a discard refused under the lock): where the folder
// holds nothing but that lock file, whoever made it, it goes with the lock (remove_held_folder),
// so that no state folder without a run is left behind. Anything else in it stays, and so does
// a lock file that is no longer the one held.
[[nodiscard]] Result<void, StoreError> leave_state_folder(const StoreFs& fs, const Path& root,
                                                          RunLock& held);

// leave_state_folder for a refused request, when this goes: declared after the lock, it acts
// before the lock is let go. A request that goes on with the folder keeps it (keep()).
class StateFolderLeave {
 public:
  StateFolderLeave(const StoreFs& fs, Path root, RunLock& held)
      : fs_(&fs), root_(std::move(root)), held_(&held) {}
  ~StateFolderLeave();
  StateFolderLeave(const StateFolderLeave&) = delete;
  StateFolderLeave& operator=(const StateFolderLeave&) = delete;
  void keep() { held_ = nullptr; }

 private:
  const StoreFs* fs_;
  Path root_;
  RunLock* held_;
};

// Removes the retired state folder under its own lock (taken, never only probed), unless
// someone holds that lock: a run publishing, or a discard, at work in it. Anything other than a
// folder under that name goes as it is. The bytes removed; none when the folder stays with its
// holder.
[[nodiscard]] Result<std::optional<std::uint64_t>, StoreError> remove_retired_folder(
    const StoreFs& fs, const Path& root);

// The same, true when nothing is left under the name, false when the folder stays with its
// holder.
[[nodiscard]] Result<bool, StoreError> remove_unheld_retired_folder(const StoreFs& fs,
                                                                    const Path& root);

// The same where nothing in it is needed any more, so a failure is only logged. True when the
// folder stays because a run (publishing, or a discard) holds its lock: it is at work here.
bool remove_retired_state_folder(const StoreFs& fs, const Path& root);

}  // namespace lk::store
