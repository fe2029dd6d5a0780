#include "lk/store/snapshot/device_ops.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include "lk/base/log.hpp"
#include "lk/base/time.hpp"
#include "lk/store/fs/device_path.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/folder_sync.hpp"
#include "lk/store/snapshot/hashed_copy.hpp"
#include "lk/store/snapshot/kept_checks.hpp"

namespace lk::store {

namespace {

constexpr std::string_view kTarget = "lk_store::ops";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ops_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The next non-empty component of `path` from `pos`; empty past the last.
std::string_view next_component(std::string_view path, std::size_t &pos) {
  while (pos < path.size() && path[pos] == '/') ++pos;
  const std::size_t start = pos;
  pos = std::min(path.find('/', start), path.size());
  return path.substr(start, pos - start);
}

// `outer`'s components, folded, begin `inner`'s; with `proper` they are also
// fewer.
bool contains_path(std::string_view outer, std::string_view inner, bool proper) {
  std::size_t o = 0;
  std::size_t i = 0;
  for (;;) {
    const std::string_view a = next_component(outer, o);
    const std::string_view b = next_component(inner, i);
    if (a.empty()) return !proper || !b.empty();
    if (b.empty() || !ops_iequal(a, b)) return false;
  }
}

Path parent_of(const Path &path) { return path.parent_path(); }

// The folders whose names a request changed. They reach the disk before the request's records
// are committed: a journal's own sync does not carry another file's names on every file system
// (ext4 without a journal, for one), and a Moved or Removed record that is durable ahead of its
// rename would be believed after a crash.
class ChangedFolders {
 public:
  explicit ChangedFolders(const FileOpContext &context) : top_(context.location.root) {}

  // The folder that lost or gained the entry `path`.
  void entry_of(const Path &path) { add(parent_of(path)); }
  // A batch of moves touches each folder hundreds of times: it is listed once.
  void add(const Path &folder) {
    if (!folder.empty() && listed_.insert(folder.native()).second) folders_.push_back(folder);
  }
  // The same by the folder's text, made a path only when it is new to the batch.
  void add_text(const Path::string_type &folder) {
    if (!folder.empty() && listed_.insert(folder).second) folders_.emplace_back(folder);
  }
  // A folder moved or replaced: its old path no longer names it, so the volume answers.
  void folder_moved() { whole_volume_ = true; }

  // Every folder from `made` up to the backup folder, where `made` was missing before.
  void made_from(const Path &made) {
    for (Path p = made; !p.empty(); p = p.parent_path()) {
      add(p);
      if (p == top_ || p == p.parent_path()) break;
    }
  }

  Result<void, StoreError> sync(const StoreFs &fs) {
    std::vector<Path> folders = std::move(folders_);
    folders_.clear();
    listed_.clear();
    const bool volume = std::exchange(whole_volume_, false);
    if (volume && fs.sync_volume(top_)) return {};
    return sync_changed_folders(fs, std::move(folders), top_);
  }

 private:
  Path top_;
  std::vector<Path> folders_;
  std::unordered_set<Path::string_type> listed_;
  bool whole_volume_ = false;
};

// Makes the folder `path` lies in; what was missing is marked changed.
Result<void, StoreError> create_folder(const StoreFs &fs, const Path &parent,
                                       ChangedFolders &changed) {
  if (parent.empty()) return {};
  auto st = fs.stat(parent);
  if (st && *st) return {};
  if (auto r = fs.create_dir_all(parent); !r)
    return make_unexpected(store_io_error("create", parent, std::move(r.error())));
  changed.made_from(parent);
  return {};
}

Result<void, StoreError> create_parent(const StoreFs &fs, const Path &path,
                                       ChangedFolders &changed) {
  return create_folder(fs, parent_of(path), changed);
}

Path staged_manifest(const SnapshotLocation &location) {
  return snapshot_dir(location) / "Snapshot" / "Manifest.db";
}

bool is_regular_file(const StoreFs &fs, const Path &path) {
  auto st = fs.stat(path);
  return st && *st && (*st)->kind == EntryKind::File;
}

// A batch that ends with an error still commits what it did before, once it is on disk.
template <class T>
Result<T, StoreError> end_batch(const FileOpContext &context, ChangedFolders &changed,
                                StoreError error) {
  if (auto synced = changed.sync(context.fs); !synced) {
    LK_WARN(kTarget, "a changed folder could not be forced to disk",
            {"error", synced.error().display()});
    return make_unexpected(hold_back_staged(context.journal, std::move(error)));
  }
  (void)commit_journal(context.journal, context.fs);
  return make_unexpected(std::move(error));
}

// The changes are in place, but a folder that cannot be forced to disk fails the request: the
// records of the batch are held back for good, and the run ends resumable at its last commit.
Result<FileOpStatus, StoreError> finish_batch(const FileOpContext &context,
                                              ChangedFolders &changed, FileOpStatus status) {
  if (auto synced = changed.sync(context.fs); !synced)
    return make_unexpected(hold_back_staged(context.journal, std::move(synced.error())));
  if (auto c = commit_journal(context.journal, context.fs); !c)
    return make_unexpected(std::move(c.error()));
  return status;
}

Result<void, StoreError> append(const FileOpContext &context, Record record) {
  auto r = append_record(context.journal, record);
  if (!r) return make_unexpected(std::move(r.error()));
  return {};
}

Result<void, StoreError> park_file(const FileOpContext &context, std::string_view device_path,
                                   const Path &host, ChangedFolders &changed) {
  auto record = parked_record_for(context.journal.state(), device_path);
  if (!record) return {};
  const Path dir = parked_dir(context.location.root);
  const Path parked = dir / record->parked_as;
  if (auto r = create_parent(context.fs, parked, changed); !r) return r;
  if (auto r = rename_with_retry(context.fs, host, parked); !r) return r;
  changed.entry_of(host);
  changed.add(dir);
  return append(context, std::move(*record));
}

Result<void, StoreError> park_folder_contents(const FileOpContext &context,
                                              std::string_view device_path, const Path &host,
                                              FileOpStatus &status, ChangedFolders &changed) {
  auto entries = context.fs.read_dir(host);
  if (!entries) {
    status = status_of_io(entries.error());
    return {};
  }
  for (const auto &e : *entries) {
    std::string child = fmt::format("{}/{}", device_path, e.name);
    if (e.kind == EntryKind::File) {
      auto r = park_file(context, child, host / e.name, changed);
      if (!r) {
        auto s = file_status_of(r.error());
        if (!s) return r;
        status = std::move(*s);
      }
    } else if (e.kind == EntryKind::Dir) {
      if (auto r = park_folder_contents(context, child, host / e.name, status, changed); !r)
        return r;
    }
  }
  return {};
}

Result<void, StoreError> record_virtual_remove(const FileOpContext &context,
                                               std::string_view device_path) {
  if (!is_virtual(context.virtual_paths, device_path)) return {};
  context.virtual_paths.remove(device_path);
  return append(context, Record::Ledger{LedgerOp::Remove{std::string(device_path)}});
}

Result<void, StoreError> record_virtual_move(const FileOpContext &context, std::string_view from,
                                             std::string_view to) {
  context.virtual_paths.move(from, to);
  return append(context, Record::Ledger{LedgerOp::Move{std::string(from), std::string(to)}});
}

// A stale file at the destination of a virtual move goes.
Result<FileOpStatus, StoreError> clear_destination(const FileOpContext &context,
                                                   std::string_view to, const Path &host,
                                                   ChangedFolders &changed) {
  auto st = context.fs.stat(host);
  if (!st || !*st || (*st)->kind != EntryKind::File) return FileOpStatus::ok();
  if (auto r = remove_with_retry(context.fs, Removal::RemoveFile, host); !r) {
    if (auto s = file_status_of(r.error())) return *s;
    return make_unexpected(std::move(r.error()));
  }
  changed.entry_of(host);
  if (auto a = append(context, Record::Removed{std::string(to)}); !a)
    return make_unexpected(std::move(a.error()));
  return FileOpStatus::ok();
}

// A status for the pair, or an error that ends the batch.
Result<FileOpStatus, StoreError> as_status(Result<void, StoreError> r) {
  if (r) return FileOpStatus::ok();
  if (auto s = file_status_of(r.error())) return *s;
  return make_unexpected(std::move(r.error()));
}

struct Promotion {
  bool promoted = false;
  FileOpStatus status;
};

// The keys of the parked records by their folded source, each list in key order. Built once per
// batch: a batch of moves only ever takes records out, so a key that is gone is skipped.
using ParkedIndex = std::map<std::string, std::vector<std::string>, std::less<>>;

ParkedIndex index_parked(const ParkedFiles &parked) {
  ParkedIndex index;
  for (const auto &[key, file] : parked) index[fold_path_key(file.from)].push_back(key);
  return index;
}

// The first parked record in key order whose source is `from` ignoring ASCII case.
const ParkedFile *find_parked(const ParkedFiles &parked, const ParkedIndex &index,
                              std::string_view from) {
  auto listed = index.find(fold_path_key(from));
  if (listed == index.end()) return nullptr;
  for (const auto &key : listed->second) {
    if (auto it = parked.find(key); it != parked.end()) return &it->second;
  }
  return nullptr;
}

Result<Promotion, StoreError> try_promote(const FileOpContext &context, const ParkedIndex &index,
                                          std::string_view from, std::string_view to,
                                          const Path &host_to, ChangedFolders &changed) {
  const ParkedFile *entry = find_parked(context.journal.state().parked, index, from);
  if (entry == nullptr) return Promotion{};
  auto id = normalize_file_id(entry->parked_as);
  if (!id) return Promotion{};
  const ParkedFile parked = *entry;  // the records below change the state
  const Path parked_path = parked_dir(context.location.root) / parked.parked_as;
  const Path db = staged_manifest(context.location);
  if (!is_regular_file(context.fs, db)) return Promotion{};
  auto row = context.format.find_file(context.fs, db, *id, context.cancel);
  if (!row) {
    if (row.error().is<StoreError::Cancelled>()) return make_unexpected(std::move(row.error()));
    return Promotion{};
  }
  if (!*row || !(*row)->meta) return Promotion{};
  auto fits = parked_file_fits(context.fs, parked, parked_path, (*row)->meta->size,
                               (*row)->meta->last_modified);
  if (!fits) return make_unexpected(std::move(fits.error()));
  if (!*fits) {
    LK_INFO(kTarget, "a parked file does not fit its new row: not promoted", {"file_id", *id});
    return Promotion{};
  }
  auto moved = create_parent(context.fs, host_to, changed).and_then([&] {
    return rename_with_retry(context.fs, parked_path, host_to);
  });
  if (!moved) {
    auto s = as_status(std::move(moved));
    if (!s) return make_unexpected(std::move(s.error()));
    return Promotion{true, std::move(*s)};
  }
  changed.entry_of(parked_path);
  changed.entry_of(host_to);
  if (auto a = append(context, Record::Promoted{parked.parked_as, std::string(to)}); !a)
    return make_unexpected(std::move(a.error()));
  if (auto v = record_virtual_remove(context, to); !v) return make_unexpected(std::move(v.error()));
  return Promotion{true, FileOpStatus::ok()};
}

// The source is gone: a parked file, a virtual path, or a blob the profile
// discards.
Result<FileOpStatus, StoreError> move_missing(const FileOpContext &context,
                                              const ParkedIndex &parked, std::string_view from,
                                              std::string_view to, const Path &host_to,
                                              ChangedFolders &changed) {
  auto promotion = try_promote(context, parked, from, to, host_to, changed);
  if (!promotion) return make_unexpected(std::move(promotion.error()));
  if (promotion->promoted) return promotion->status;

  if (is_virtual(context.virtual_paths, from)) {
    if (auto r = record_virtual_move(context, from, to); !r)
      return make_unexpected(std::move(r.error()));
    return clear_destination(context, to, host_to, changed);
  }

  auto blob = split_device_path(from);
  if (!blob) return FileOpStatus::of(FileOpStatus::Kind::NotFound);
  const Path folder = snapshot_dir(context.location);
  for (const Path &db : {folder / "Snapshot" / "Manifest.db", folder / "Manifest.db"}) {
    if (!is_regular_file(context.fs, db)) continue;
    auto row = context.format.find_file(context.fs, db, blob->file_id, context.cancel);
    if (!row) {
      if (row.error().is<StoreError::Cancelled>()) return make_unexpected(std::move(row.error()));
      continue;
    }
    if (!*row) continue;
    if (classify_file((*row)->relative_path, (*row)->file_id))
      return FileOpStatus::of(FileOpStatus::Kind::NotFound);
    std::uint64_t size = (*row)->meta ? (*row)->meta->size : 0;
    context.virtual_paths.insert(
        to, LedgerOrigin{LedgerOrigin::Kind::Added, context.journal.state().current_attempt}, size,
        (*row)->meta ? (*row)->meta->last_modified : std::nullopt);
    if (auto a = append(context, Record::Ledger{LedgerOp::Add{std::string(to), size}}); !a)
      return make_unexpected(std::move(a.error()));
    return clear_destination(context, to, host_to, changed);
  }
  return FileOpStatus::of(FileOpStatus::Kind::NotFound);
}

// The text of the folder that holds `host`, the host path of the device path `device`: past
// the device folder, the last separator is the one joined in front of the name.
Path::string_type folder_text(const Path &host, std::string_view device) {
  if (device.find('/') == std::string_view::npos) return host.parent_path().native();
  const auto &text = host.native();
  return text.substr(0, text.rfind(Path::preferred_separator));
}

using MadeFolders = std::unordered_set<Path::string_type>;

// `made`: folders this request has made or found so far, still in place while only files move.
// `look`: where to note what was found at the ends, when the caller asks.
Result<FileOpStatus, StoreError> move_one(const FileOpContext &context, const ParkedIndex &parked,
                                          std::string_view from, std::string_view to,
                                          MadeFolders &made, ChangedFolders &changed,
                                          MoveLook *look) {
  auto from_text = resolve_device_text(context.location, from);
  if (!from_text) return FileOpStatus::refused(from_text.error().display());
  auto to_text = resolve_device_text(context.location, to);
  if (!to_text) return FileOpStatus::refused(to_text.error().display());
  const Path host_from(std::move(*from_text));
  const Path host_to(std::move(*to_text));
  // Moving an item onto a folder that holds it would trash the item together
  // with the folder.
  if (contains_path(to, from, true)) {
    LK_INFO(kTarget, "a move onto a folder that holds its source is refused", {"from", from},
            {"to", to});
    return FileOpStatus::of(FileOpStatus::Kind::Io);
  }
  const StoreFs &fs = context.fs;
  auto st = fs.stat(host_from);
  if (!st) return status_of_io(st.error());
  if (look != nullptr) {
    look->reached = true;
    look->from = *st;
  }
  if (!*st) return move_missing(context, parked, from, to, host_to, changed);

  const bool folder = (*st)->kind == EntryKind::Dir;
  Path::string_type to_parent = folder_text(host_to, to);
  bool moved = false;
  Result<void, StoreError> done{};
  // Most moves (all of a full backup's) go into a folder that is there, onto a name that is
  // free: a rename that refuses a name in use finds both out by itself. Any refusal goes the
  // long way, which makes the folder, looks at the destination and retries what is in use.
  if (fs.rename_new(host_from, host_to)) {
    moved = true;
    if (folder) made.clear();
  } else {
    if (!made.contains(to_parent)) {
      if (auto p = create_folder(fs, Path(to_parent), changed); !p)
        return as_status(std::move(p));
      made.insert(to_parent);
    }
    auto there = fs.stat(host_to);
    if (look != nullptr && there && *there) look->to = *there;
    const bool replace = there && *there && (folder || (*there)->kind == EntryKind::Dir);
    // A folder that moves or goes to the trash may take a folder made before with it.
    if (replace || folder) made.clear();
    if (replace) {
      done = replace_through_trash(context, host_from, host_to, moved);
    } else {
      done = rename_with_retry(fs, host_from, host_to);
      moved = done.has_value();
    }
  }
  // Journaled as soon as the item is in place, whatever the trash clean-up did
  // after.
  if (moved) {
    changed.add_text(folder_text(host_from, from));
    changed.add_text(to_parent);
    if (folder) changed.folder_moved();
    if (auto a = append(context, Record::Moved{std::string(from), std::string(to)}); !a)
      return make_unexpected(std::move(a.error()));
    Result<void, StoreError> v{};
    if (!folder) {
      v = record_virtual_remove(context, to);
    } else if (is_virtual(context.virtual_paths, from)) {
      v = record_virtual_move(context, from, to);
    } else if (is_virtual(context.virtual_paths, to)) {
      v = record_virtual_remove(context, to);
    }
    if (!v) return make_unexpected(std::move(v.error()));
  }
  return as_status(std::move(done));
}

// Removes a file or folder the device named and journals it; a failure the device can hear of is
// its status.
Result<FileOpStatus, StoreError> remove_and_record(const FileOpContext &context, Removal removal,
                                                   const std::string &path, const Path &host,
                                                   ChangedFolders &changed) {
  if (auto r = remove_with_retry(context.fs, removal, host); !r) {
    if (auto s = file_status_of(r.error())) return *s;
    return make_unexpected(std::move(r.error()));
  }
  changed.entry_of(host);
  if (auto a = append(context, Record::Removed{path}); !a)
    return make_unexpected(std::move(a.error()));
  return FileOpStatus::ok();
}

bool covered_or_parent(const VirtualPaths &paths, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (;;) {
    if (paths.is_covered(path)) return true;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    path = path.substr(0, slash);
  }
}

}  // namespace

std::string_view variant_name(FileOpStatus::Kind kind) {
  switch (kind) {
    case FileOpStatus::Kind::Ok:
      return "Ok";
    case FileOpStatus::Kind::NotFound:
      return "NotFound";
    case FileOpStatus::Kind::NotADirectory:
      return "NotADirectory";
    case FileOpStatus::Kind::IsADirectory:
      return "IsADirectory";
    case FileOpStatus::Kind::NoSpace:
      return "NoSpace";
    case FileOpStatus::Kind::Io:
      return "Io";
    case FileOpStatus::Kind::Refused:
      return "Refused";
  }
  return "?";
}

base::FmtResult FileOpStatus::describe(base::Formatter &f) const {
  if (kind == Kind::Refused) return f.write(fmt::format("Refused({:?})", text));
  return f.write(variant_name(kind));
}

FileOpStatus status_of_io(const IoError &error) {
  FileOpStatus status;
  switch (classify_io_error(error)) {
    case IoClass::NotFound:
      // Whether the destination lost something the run held, or the device asked for what it
      // never made, only the journal can tell: the caller asks it.
      return FileOpStatus::of(FileOpStatus::Kind::NotFound);
    case IoClass::NoSpace:
      status = FileOpStatus::of(FileOpStatus::Kind::NoSpace);
      break;
    default:
      status = FileOpStatus::of(FileOpStatus::Kind::Io);
      break;
  }
  status.here = true;
  return status;
}

std::optional<FileOpStatus> file_status_of(const StoreError &error) {
  std::optional<FileOpStatus> status;
  if (error.is<StoreError::NoSpace>() || error.is<StoreError::CriticalSpace>())
    status = FileOpStatus::of(FileOpStatus::Kind::NoSpace);
  else if (error.is<StoreError::InUse>())
    status = FileOpStatus::of(FileOpStatus::Kind::Io);
  else if (const auto* io = error.get_if<StoreError::Io>())
    status = status_of_io(io->source);
  // What failed here, for the attempt's error: the device hears only the status, and what
  // the attempt fails on later may only follow from it.
  if (status && status->kind == FileOpStatus::Kind::Io) status->text = error.display();
  if (status && status->kind != FileOpStatus::Kind::NotFound) status->here = true;
  if (const auto* in_use = error.get_if<StoreError::InUse>(); in_use != nullptr) {
    if (in_use->denied)
      status->denied = true;
    else
      status->held = path_text(in_use->path);
  }
  return status;
}

bool is_virtual(const VirtualPaths &paths, std::string_view device_path) {
  return paths.is_covered(device_path) || paths.add_folder_prefix(device_path);
}

std::optional<Record::Parked> parked_record_for(const JournalState &state,
                                                std::string_view device_path) {
  auto blob = split_device_path(device_path);
  if (!blob || !blob->in_snapshot) return std::nullopt;
  const JournalFile *kept = find_folded(state.files, device_path);
  if (kept == nullptr || kept->origin.kind != FileOrigin::Kind::Kept ||
      kept->origin.attempt >= state.current_attempt)
    return std::nullopt;
  return Record::Parked{std::string(device_path), blob->file_id, kept->size,
                        kept->sha256.value_or(std::string()), kept->device_date.text()};
}

Result<bool, StoreError> parked_file_fits(const StoreFs &fs, const ParkedFile &entry,
                                          const Path &parked, std::uint64_t row_size,
                                          std::optional<std::int64_t> row_time) {
  auto st = fs.stat(parked);
  if (!st) return make_unexpected(store_io_error("stat", parked, std::move(st.error())));
  if (!*st || (*st)->kind != EntryKind::File || (*st)->len != entry.size) return false;
  if (is_sqlite_file(fs, parked)) {
    if (!entry.device_date || !row_time) return false;
    auto date = base::parse_timestamp(*entry.device_date);
    if (!date || *row_time < 0) return false;
    if (date->intervals <= static_cast<std::uint64_t>(*row_time)) return false;
  } else if (entry.size != row_size) {
    return false;
  }
  auto digest = sha256_file(fs, parked);
  if (!digest) return make_unexpected(std::move(digest.error()));
  return digest->sha256 == entry.sha256;
}

Result<void, StoreError> replace_through_trash(const FileOpContext &context, const Path &from,
                                               const Path &to, bool &moved) {
  moved = false;
  const StoreFs &fs = context.fs;
  const Path trash = trash_dir(context.location.root);
  if (auto r = fs.create_dir_all(trash); !r)
    return make_unexpected(store_io_error("create", trash, std::move(r.error())));
  Path candidate;
  for (std::uint64_t n = 0;; ++n) {
    candidate = trash / fmt::format("t{}", n);
    auto st = fs.stat(candidate);
    if (!st) return make_unexpected(store_io_error("stat", candidate, std::move(st.error())));
    if (!*st) break;
  }
  if (auto r = rename_with_retry(fs, to, candidate); !r) return r;
  if (auto r = rename_with_retry(fs, from, to); !r) {
    (void)rename_with_retry(fs, candidate, to);
    return r;
  }
  moved = true;
  auto st = fs.stat(candidate);
  Removal removal =
      st && *st && (*st)->kind == EntryKind::Dir ? Removal::RemoveDirAll : Removal::RemoveFile;
  return remove_with_retry(fs, removal, candidate);
}

Result<FileOpStatus, StoreError> remove_device_paths(const FileOpContext &context,
                                                     const std::vector<std::string> &paths) {
  const StoreFs &fs = context.fs;
  ChangedFolders changed(context);
  FileOpStatus batch;
  for (const auto &path : paths) {
    auto host = resolve_device_path(context.location, path);
    if (!host) {
      batch = FileOpStatus::refused(host.error().display());
      continue;
    }
    auto st = fs.stat(*host);
    if (!st) {
      batch = status_of_io(st.error());
      continue;
    }
    FileOpStatus result;
    if (!*st) {
      // Nothing on disk; only the virtual path goes.
    } else if ((*st)->kind == EntryKind::Dir) {
      FileOpStatus parking;
      if (auto r = park_folder_contents(context, path, *host, parking, changed); !r)
        return end_batch<FileOpStatus>(context, changed, std::move(r.error()));
      if (!parking.is_ok()) {
        result = std::move(parking);
      } else {
        auto s = remove_and_record(context, Removal::RemoveDirAll, path, *host, changed);
        if (!s) return end_batch<FileOpStatus>(context, changed, std::move(s.error()));
        result = std::move(*s);
      }
    } else if (parked_record_for(context.journal.state(), path)) {
      if (auto r = park_file(context, path, *host, changed); !r) {
        auto s = file_status_of(r.error());
        if (!s) return end_batch<FileOpStatus>(context, changed, std::move(r.error()));
        result = std::move(*s);
      }
    } else {
      auto s = remove_and_record(context, Removal::RemoveFile, path, *host, changed);
      if (!s) return end_batch<FileOpStatus>(context, changed, std::move(s.error()));
      result = std::move(*s);
    }
    if (auto v = record_virtual_remove(context, path); !v)
      return end_batch<FileOpStatus>(context, changed, std::move(v.error()));
    if (!result.is_ok()) batch = std::move(result);
  }
  return finish_batch(context, changed, std::move(batch));
}

namespace {

// A refused move is told by both of its paths: either end may be the file another program
// holds (the source, or the item the move replaces), and the error alone names only one.
void name_the_pair(const FileOpContext &context, FileOpStatus &status, std::string_view from,
                   std::string_view to) {
  auto host_from = resolve_device_path(context.location, from);
  auto host_to = resolve_device_path(context.location, to);
  if (!host_from || !host_to) return;
  const std::string pair =
      fmt::format("{} (moving it to {})", path_text(*host_from), path_text(*host_to));
  if (status.kind == FileOpStatus::Kind::NotFound) {
    status.text = fmt::format("{}: the file to move is gone", pair);
  } else if (!status.held.empty() || (status.denied && context.fs.denial_may_be_deletion())) {
    // Where a file held open refuses its replacement as access denied (Windows), a refusal
    // that outlasted the retries is a holder's.
    status.held = pair;
  }
}

// Whether the run holds a file at `from` by its journal (received, seeded or promoted there, or
// sent there and refused): a source that is gone then is the destination's loss, never the
// device asking for a file it never sent.
bool holds_source(const FileOpContext &context, std::string_view from) {
  const JournalState &state = context.journal.state();
  if (find_folded(state.files, from) != nullptr) return true;
  const std::string key = fold_path_key(from);
  for (const auto &[target, refusal] : state.refused)
    if (fold_path_key(refusal.path) == key) return true;
  return false;
}

// A move or copy the destination failed is journaled as it happens, with what it failed on: the
// device may remove the source next, and whether the run still holds the device's file is then
// the journal's to say. What the device asked for that cannot be done is only its own error.
Result<void, StoreError> journal_refusal(const FileOpContext &context, const FileOpStatus &status,
                                         std::string_view from, std::string_view to) {
  if (!status.here) {
    LK_INFO(kTarget, "a request of the device's cannot be carried out",
            {"status", variant_name(status.kind)}, {"from", from}, {"to", to});
    return {};
  }
  std::string why = !status.held.empty()  ? status.held
                    : !status.text.empty() ? status.text
                                           : std::string(variant_name(status.kind));
  return append(context, Record::Refused{std::string(from), std::string(to), std::move(why),
                                         !status.held.empty()});
}

}  // namespace

Result<FileOpStatus, StoreError> move_device_items(
    const FileOpContext &context, const std::vector<std::pair<std::string, std::string>> &pairs,
    std::span<MoveLook> looks) {
  const ParkedIndex parked = index_parked(context.journal.state().parked);
  MadeFolders made;
  ChangedFolders changed(context);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // A device names every file of its backup in one batch: a cancelled run ends between two
    // pairs, with the moves done so far committed, rather than after all of them.
    if (context.cancel != nullptr && context.cancel->is_cancelled())
      return end_batch<FileOpStatus>(context, changed, StoreError(StoreError::Cancelled{}));
    const auto &[from, to] = pairs[i];
    MoveLook *look = i < looks.size() ? &looks[i] : nullptr;
    auto status = move_one(context, parked, from, to, made, changed, look);
    if (!status) return end_batch<FileOpStatus>(context, changed, std::move(status.error()));
    if (!status->is_ok()) {
      if (status->kind == FileOpStatus::Kind::NotFound && holds_source(context, from))
        status->here = true;
      name_the_pair(context, *status, from, to);
      if (auto r = journal_refusal(context, *status, from, to); !r)
        return end_batch<FileOpStatus>(context, changed, std::move(r.error()));
      return finish_batch(context, changed, std::move(*status));
    }
  }
  return finish_batch(context, changed, FileOpStatus::ok());
}

Result<FileOpStatus, StoreError> copy_device_item(const FileOpContext &context,
                                                  std::string_view from, std::string_view to) {
  auto host_from = resolve_device_path(context.location, from);
  auto host_to = resolve_device_path(context.location, to);
  if (!host_from) return FileOpStatus::refused(host_from.error().display());
  if (!host_to) return FileOpStatus::refused(host_to.error().display());
  // A copy into itself would never end: it would fill the disk.
  if (contains_path(from, to, false)) {
    LK_INFO(kTarget, "a copy into its own source is refused", {"from", from}, {"to", to});
    return FileOpStatus::of(FileOpStatus::Kind::Io);
  }
  const StoreFs &fs = context.fs;
  auto st = fs.stat(*host_from);
  if (!st) return status_of_io(st.error());
  const bool virtual_source = covered_or_parent(context.virtual_paths, from) ||
                              context.virtual_paths.add_folder_prefix(from);
  ChangedFolders changed(context);
  FileOpStatus status;
  if (!*st) {
    if (!virtual_source) status = FileOpStatus::of(FileOpStatus::Kind::NotFound);
  } else if ((*st)->kind == EntryKind::Dir) {
    auto copied = copy_folder_hashed(fs, *host_from, *host_to);
    if (copied) {
      changed.made_from(parent_of(*host_to));
      copied = sync_names_beneath(fs, *host_to);
    }
    auto s = as_status(std::move(copied));
    if (!s) return make_unexpected(std::move(s.error()));
    status = std::move(*s);
  } else {
    if (auto p = create_parent(fs, *host_to, changed); !p)
      return make_unexpected(std::move(p.error()));
    auto copied = copy_file_hashed(fs, *host_from, *host_to);
    if (copied) changed.entry_of(*host_to);
    auto s = as_status(copied ? Result<void, StoreError>{}
                              : Result<void, StoreError>(make_unexpected(copied.error())));
    if (!s) return make_unexpected(std::move(s.error()));
    status = std::move(*s);
  }
  if (!status.is_ok()) {
    if (status.kind == FileOpStatus::Kind::NotFound && holds_source(context, from))
      status.here = true;
    if (auto r = journal_refusal(context, status, from, to); !r)
      return end_batch<FileOpStatus>(context, changed, std::move(r.error()));
  }
  if (virtual_source && status.is_ok()) {
    context.virtual_paths.copy(from, to);
    if (auto a =
            append(context, Record::Ledger{LedgerOp::Copy{std::string(from), std::string(to)}});
        !a)
      return make_unexpected(std::move(a.error()));
  }
  return finish_batch(context, changed, std::move(status));
}

}  // namespace lk::store
