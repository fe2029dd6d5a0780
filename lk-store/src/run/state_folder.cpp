#include "lk/store/run/state_folder.hpp"

#include <array>
#include <string>

#include "lk/base/log.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/folder_sync.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/lock_probe.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/snapshot/hashed_copy.hpp"

namespace lk::store {

namespace {

constexpr std::string_view kTarget = "lk_store::publish";

// A header line is a few hundred bytes; a first line longer than this is not judged.
constexpr std::size_t kHeaderLineCap = 1024 * 1024;

// HeldOpen: a run keeps the journal open against readers; it is at work.
enum class FirstLine : std::uint8_t { Header, NoHeader, Unknown, HeldOpen };

// The reader's own rule for line 0: one whole line, checksummed, numbered 0, a header.
Result<FirstLine, StoreError> first_line(const StoreFs& fs, const Path& journal) {
  auto reader = fs.open(journal);
  if (!reader) {
    if (classify_io_error(reader.error()) == IoClass::NotFound) return FirstLine::NoHeader;
    if (held_open_by_another(reader.error())) return FirstLine::HeldOpen;
    return make_unexpected(store_io_error("open", journal, std::move(reader.error())));
  }
  std::string line;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = (*reader)->read(buf);
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return make_unexpected(store_io_error("read", journal, std::move(n.error())));
    }
    if (*n == 0) return FirstLine::NoHeader;  // no line feed: no whole line 0
    const std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *n);
    const auto lf = chunk.find('\n');
    line.append(chunk.substr(0, lf));
    if (lf != std::string_view::npos) break;
    if (line.size() > kHeaderLineCap) return FirstLine::Unknown;
  }
  auto decoded = decode_journal_line(line);
  if (!decoded || decoded->first != 0) return FirstLine::NoHeader;
  // A record other than a header at line 0 is damage, not an interrupted start: left alone.
  return std::holds_alternative<JournalHeader>(decoded->second.value) ? FirstLine::Header
                                                                      : FirstLine::Unknown;
}

}  // namespace

std::string_view variant_name(StateFolderKind kind) {
  switch (kind) {
    case StateFolderKind::Absent:
      return "Absent";
    case StateFolderKind::Run:
      return "Run";
    case StateFolderKind::Held:
      return "Held";
    case StateFolderKind::Abandoned:
      return "Abandoned";
  }
  return "?";
}

Result<StateFolderKind, StoreError> inspect_state_folder(const StoreFs& fs, const Path& root) {
  const Path state = state_dir(root);
  auto st = fs.stat(state);
  if (!st) return make_unexpected(store_io_error("stat", state, std::move(st.error())));
  if (!*st || (*st)->kind != EntryKind::Dir) return StateFolderKind::Absent;
  auto line = first_line(fs, journal_path(root));
  if (!line) {
    // Refused otherwise (a journal being deleted, as a run clears its resume state, refuses
    // every open): the lock says whether a run is at work.
    if (!line.error().is<StoreError::InUse>()) return make_unexpected(std::move(line.error()));
    auto held = run_lock_held(fs, root);
    if (!held) return make_unexpected(std::move(held.error()));
    if (!*held) return make_unexpected(std::move(line.error()));
    return StateFolderKind::Held;
  }
  if (*line == FirstLine::HeldOpen) return StateFolderKind::Held;
  if (*line != FirstLine::NoHeader) {
    // A run at work holds its journal, whatever became of its lock file.
    auto journal_held = run_journal_held(fs, root);
    if (!journal_held) return make_unexpected(std::move(journal_held.error()));
    return *journal_held ? StateFolderKind::Held : StateFolderKind::Run;
  }
  auto held = run_lock_held(fs, root);
  if (!held) return make_unexpected(std::move(held.error()));
  return *held ? StateFolderKind::Held : StateFolderKind::Abandoned;
}

Result<bool, StoreError> journal_begins_a_run(const StoreFs& fs, const Path& root) {
  auto line = first_line(fs, journal_path(root));
  if (!line) return make_unexpected(std::move(line.error()));
  if (*line == FirstLine::HeldOpen) return make_unexpected(run_folder_owned());
  if (*line == FirstLine::NoHeader) return false;
  auto held = run_journal_held(fs, root);
  if (!held) return make_unexpected(std::move(held.error()));
  if (*held) return make_unexpected(run_folder_owned());
  return true;
}

Result<void, StoreError> clear_abandoned_state_folder(const StoreFs& fs, const Path& root) {
  const Path state = state_dir(root);
  auto entries = fs.read_dir(state);
  if (!entries) return make_unexpected(store_io_error("list", state, std::move(entries.error())));
  for (const auto& e : *entries) {
    if (e.name == kLockFile) continue;
    const Removal how = e.kind == EntryKind::Dir ? Removal::RemoveDirAll : Removal::RemoveFile;
    if (auto r = remove_state_entry(fs, how, state / e.name); !r) return r;
  }
  return sync_folder_names(fs, state);
}

bool is_link_probe_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".lk-part";
  return name.size() > kLinkProbePrefix.size() + kSuffix.size() &&
         name.starts_with(kLinkProbePrefix) && name.ends_with(kSuffix);
}

void clear_link_probe_leftovers(const StoreFs& fs, const Path& folder) {
  auto entries = fs.read_dir(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.kind != EntryKind::File || !is_link_probe_name(e.name)) continue;
    const Path probe = folder / e.name;
    // Held, or not to be told: its maker's, or the next look's.
    auto held = fs.lock_held(probe);
    if (!held || *held) continue;
    if (auto gone = fs.remove_file(probe); !gone) {
      LK_WARN(kTarget, "a link probe left behind stays for the next look",
              {"error", base::log::display(gone.error())});
    } else {
      LK_INFO(kTarget, "a link probe left behind was removed");
    }
  }
}

bool is_file_system_folder(const DirEntry& entry) {
  return entry.kind == EntryKind::Dir &&
         (entry.name == "lost+found" || entry.name == "System Volume Information");
}

Result<bool, IoError> destination_is_empty(const StoreFs& fs, const Path& root,
                                           std::string_view device_folder,
                                           bool state_folder_abandoned, bool retired_folder_goes) {
  auto entries = fs.read_dir(root);
  if (!entries) return make_unexpected(std::move(entries.error()));
  for (const auto& e : *entries) {
    // The host's own files, when they are files: a folder of that name can hold anything.
    if (e.kind == EntryKind::File && (e.name == "backup.log" || e.name == ".snapshot.json"))
      continue;
    if (e.kind == EntryKind::File && is_link_probe_name(e.name)) continue;
    if (retired_folder_goes && e.name == kRetiredStateFolder) continue;
    const bool allowed_folder =
        e.kind == EntryKind::Dir && (e.name == device_folder || e.name == kStateFolder);
    if (!allowed_folder) {
      if (is_file_system_folder(e)) continue;
      return false;
    }
    if (state_folder_abandoned && e.name == kStateFolder) continue;
    auto inner = fs.read_dir(root / e.name);
    if (!inner || !inner->empty()) return false;
  }
  return true;
}

Result<RetiredFolder, StoreError> look_at_retired_folder(const StoreFs& fs, const Path& root) {
  const Path retired = root / std::string(kRetiredStateFolder);
  auto st = fs.stat(retired);
  if (!st) return make_unexpected(store_io_error("stat", retired, std::move(st.error())));
  if (!*st) return RetiredFolder::Absent;
  // Only a folder can have a run inside.
  if ((*st)->kind == EntryKind::Dir) {
    auto held = lock_file_held(fs, retired / std::string(kLockFile));
    // Refused outright where that may be a lock being deleted (its reader keeps its name): the
    // folder goes once the reader lets go, and until then it is in the way, as a held one is.
    if (!held && held.error().is<StoreError::InUse>()) return RetiredFolder::Held;
    if (!held) return make_unexpected(std::move(held.error()));
    if (*held) return RetiredFolder::Held;
  }
  return RetiredFolder::Unheld;
}

Result<void, StoreError> clear_lock_of_another_kind(const StoreFs& fs, const Path& lock_file) {
  // A lock that cannot be looked at is left to its taker, which meets it as it is: a holder's
  // release can make a look fail for an instant (on Windows, while the file is being deleted).
  auto st = fs.stat(lock_file);
  if (!st || !*st) return {};
  if ((*st)->kind == EntryKind::File) {
    // A file with a second name anywhere (another user's file linked into the folder) is no
    // taker's: taking it would write into that name. Unless a run holds it, its name goes, and
    // the file with its other name stays as it was.
    auto links = fs.link_count(lock_file);
    if (!links || *links < 2) return {};
    auto held = lock_file_held(fs, lock_file);
    if (!held || *held) return {};
    LK_INFO(kTarget, "a lock file with another name holds nothing: its name is removed");
    return remove_state_entry(fs, Removal::RemoveFile, lock_file);
  }
  LK_INFO(kTarget, "a lock that is no file holds nothing: it is removed",
          {"kind", variant_name((*st)->kind)});
  return remove_state_entry(
      fs, (*st)->kind == EntryKind::Dir ? Removal::RemoveDirAll : Removal::RemoveFile, lock_file);
}

Result<bool, StoreError> remove_held_folder(const StoreFs& fs, const Path& folder,
                                            RunLock& held) {
  auto entries = fs.read_dir(folder);
  if (!entries) return make_unexpected(store_io_error("list", folder, std::move(entries.error())));
  for (const auto& e : *entries) {
    if (e.name == kLockFile && e.kind == EntryKind::File) continue;
    const Removal how = e.kind == EntryKind::Dir ? Removal::RemoveDirAll : Removal::RemoveFile;
    if (auto r = remove_state_entry(fs, how, folder / e.name); !r)
      return make_unexpected(std::move(r.error()));
  }
  if (auto r = held.release(); !r) return make_unexpected(std::move(r.error()));
  // Only while empty: a lock that someone takes in it once ours is gone keeps it for them.
  // Where a deleted file keeps its name until every handle is closed, a reader of the lock can
  // hold the folder for a moment.
  for (std::size_t n = 0;; ++n) {
    auto gone = fs.remove_empty_dir(folder);
    if (gone) return true;
    if (classify_io_error(gone.error()) == IoClass::AccessDenied && !fs.denial_may_be_deletion())
      return make_unexpected(StoreError::Io{"remove", folder, std::move(gone.error())});
    auto taken = lock_file_held(fs, folder / std::string(kLockFile));
    if (taken && *taken) return false;
    if (n >= kRetryDelays.size())
      return make_unexpected(store_io_error("remove", folder, std::move(gone.error())));
    sleep_for_retry({}, kRetryDelays[n]);
  }
}

Result<void, StoreError> leave_state_folder(const StoreFs& fs, const Path& root, RunLock& held) {
  if (!held.held()) return {};
  const Path state = state_dir(root);
  // Held inside another folder by now (retired), or no longer named: the folder is not judged.
  if (held.path() != lock_path(root) || !held.confirm()) return held.release();
  auto entries = fs.read_dir(state);
  const bool only_the_lock = entries && entries->size() == 1 && (*entries)[0].name == kLockFile &&
                             (*entries)[0].kind == EntryKind::File;
  if (!only_the_lock) return held.release();
  auto removed = remove_held_folder(fs, state, held);
  if (!removed) return make_unexpected(std::move(removed.error()));
  return {};
}

StateFolderLeave::~StateFolderLeave() {
  if (held_ == nullptr) return;
  if (auto r = leave_state_folder(*fs_, root_, *held_); !r)
    LK_INFO(kTarget, "the state folder left without a run stays for the next start",
            {"error", base::log::display(r.error())});
}

Result<std::optional<std::uint64_t>, StoreError> remove_retired_folder(const StoreFs& fs,
                                                                       const Path& root) {
  using Bytes = std::optional<std::uint64_t>;
  const Path retired = root / std::string(kRetiredStateFolder);
  auto st = fs.stat(retired);
  if (!st) return make_unexpected(store_io_error("stat", retired, std::move(st.error())));
  if (!*st) return Bytes(0);
  if ((*st)->kind != EntryKind::Dir) {
    if (auto r = remove_state_entry(fs, Removal::RemoveFile, retired); !r)
      return make_unexpected(std::move(r.error()));
    return Bytes((*st)->kind == EntryKind::File ? (*st)->len : 0);
  }
  const Path retired_lock = retired / std::string(kLockFile);
  if (auto r = clear_lock_of_another_kind(fs, retired_lock); !r)
    return make_unexpected(std::move(r.error()));
  auto lock = acquire_existing_lock(fs, retired_lock);
  if (!lock) {
    if (lock.error().is<StoreError::InUse>()) {
      LK_INFO(kTarget, "a run holds the lock inside the retired state folder: it stays");
      return Bytes();
    }
    // Where a deleted file keeps its name while a reader holds it, a lock that refuses every
    // open is on its way out with its folder: it stays until the reader lets go.
    const auto* io = lock.error().get_if<StoreError::Io>();
    if (io != nullptr && classify_io_error(io->source) == IoClass::AccessDenied &&
        fs.denial_may_be_deletion()) {
      LK_INFO(kTarget, "the retired state folder's lock is being deleted: it stays for now");
      return Bytes();
    }
    return make_unexpected(std::move(lock.error()));
  }
  if (!*lock) return Bytes(0);  // gone meanwhile
  auto size = folder_size(fs, retired);
  if (!size) return make_unexpected(std::move(size.error()));
  if (auto r = remove_held_folder(fs, retired, **lock); !r) return make_unexpected(std::move(r.error()));
  return Bytes(*size);
}

Result<bool, StoreError> remove_unheld_retired_folder(const StoreFs& fs, const Path& root) {
  auto removed = remove_retired_folder(fs, root);
  if (!removed) return make_unexpected(std::move(removed.error()));
  return removed->has_value();
}

bool remove_retired_state_folder(const StoreFs& fs, const Path& root) {
  auto st = fs.stat(root / std::string(kRetiredStateFolder));
  if (!st || !*st) return false;
  auto removed = remove_unheld_retired_folder(fs, root);
  if (!removed) {
    LK_WARN(kTarget, "the retired state folder stays for the next clean-up",
            {"error", base::log::display(removed.error())});
    return false;
  }
  if (*removed) LK_INFO(kTarget, "a retired state folder left behind was removed");
  return !*removed;
}

}  // namespace lk::store
