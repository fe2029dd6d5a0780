/*
 * Keeps a sorted map of paths, keyed by their folded form, and rebuilds it from a run's journal.
 * scan_kept_files looks for the device folder's manifest and hands over to build_keep_state, which
 * seeds the map with the manifest rows not marked kept and then replays journal records over it in
 * order. Removals, moves and copies act on a path together with everything below it, which works
 * because the map is sorted and all lookups fold their path the same way.
 */
#include "lk/store/snapshot/ledger.hpp"

#include <fmt/format.h>

#include "lk/store/snapshot/kept_checks.hpp"

namespace lk::store {

namespace {

// The result is a view into the caller's text, so it must not outlive it. A path made only of
// slashes becomes empty.
std::string_view cut(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Looks at the text between the first and second slash, ignoring ASCII case: "dev/Snapshot/x" and
// "dev/snapshot" match, while "dev/snapshots/x" (nine characters) and a key without a slash do
// not.
bool second_component_is_snapshot(std::string_view key) {
  auto first = key.find('/');
  if (first == std::string_view::npos) return false;
  auto rest = key.substr(first + 1);
  auto second = rest.substr(0, rest.find('/'));
  if (second.size() != 8) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    char c = second[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "snapshot"[i]) return false;
  }
  return true;
}

}  // namespace

// Folding touches ASCII letters only and keeps the byte length, which transfer relies on when it
// cuts a stored path at the length of the caller's spelling.
std::string fold_path_key(std::string_view path, bool case_sensitive) {
  std::string out(cut(path));
  if (!case_sensitive) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The entry keeps the caller's spelling while the key is folded. Without case sensitivity "A/b"
// and "a/B" share one entry, and the later insert replaces path, origin, size and time.
void LedgerState::insert(std::string_view path, LedgerOrigin origin, std::uint64_t size,
                         std::optional<std::int64_t> time) {
  entries_.insert_or_assign(fold_path_key(path, case_sensitive_),
                            LedgerEntry{std::string(cut(path)), origin, size, time});
}

// Matches the exact path only: an entry for "a" does not cover "a/b".
bool LedgerState::is_covered(std::string_view path) const {
  // Asked for every file a batch of moves places; most runs have no virtual path at all.
  if (entries_.empty()) return false;
  return entries_.contains(fold_path_key(path, case_sensitive_));
}

// Searching from "a/" rather than "a" matters: "a-b" and "a.txt" sort between "a" and "a/b", so a
// scan starting at "a" would meet them and stop before reaching the children.
std::map<std::string, LedgerEntry>::const_iterator LedgerState::below(
    const std::string& key) const {
  return entries_.lower_bound(key + "/");
}

// Changes nothing; it tells whether at least one entry lies strictly below the path. Checking the
// first candidate is enough, since keys sharing the prefix are adjacent.
bool LedgerState::add_folder_prefix(std::string_view path) const {
  if (entries_.empty()) return false;
  auto key = fold_path_key(path, case_sensitive_);
  auto it = below(key);
  return it != entries_.end() && it->first.starts_with(key + "/");
}

std::vector<LedgerEntry> LedgerState::paths_under(std::string_view path) const {
  auto key = fold_path_key(path, case_sensitive_);
  std::vector<LedgerEntry> out;
  if (auto it = entries_.find(key); it != entries_.end()) out.push_back(it->second);
  const std::string prefix = key + "/";
  for (auto it = below(key); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->second);
  }
  return out;
}

void LedgerState::remove(std::string_view path) {
  auto key = fold_path_key(path, case_sensitive_);
  entries_.erase(key);
  const std::string prefix = key + "/";
  auto it = entries_.lower_bound(prefix);
  while (it != entries_.end() && it->first.starts_with(prefix)) it = entries_.erase(it);
}

// Copies the source entries out before erasing, so they survive the removal of both source and
// target. With nothing recorded under the source it returns false and leaves the target's entries
// alone.
bool LedgerState::transfer(std::string_view from, std::string_view to, bool keep_source) {
  auto moved = paths_under(from);
  if (moved.empty()) return false;
  if (!keep_source) remove(from);
  remove(to);
  const auto from_len = cut(from).size();
  const std::string target(cut(to));
  for (auto& e : moved) {
    // Moving "a/b" to "x" turns "a/b/c" into "x" plus "/c", and the entry "a/b" itself into "x".
    // The min keeps substr from throwing on a start past the end.
    std::string path = target + e.path.substr(std::min(from_len, e.path.size()));
    insert(path, e.origin, e.size, e.time);
  }
  return true;
}

bool LedgerState::move(std::string_view from, std::string_view to) {
  return transfer(from, to, false);
}

bool LedgerState::copy(std::string_view from, std::string_view to) {
  return transfer(from, to, true);
}

// With full unset everything goes; with full set, entries whose second component is "snapshot"
// stay.
void LedgerState::prune_path_set(bool full) {
  if (!full) {
    entries_.clear();
    return;
  }
  std::erase_if(entries_, [](const auto& kv) { return !second_component_is_snapshot(kv.first); });
}

Result<std::uint64_t, StoreError> collect_kept_rows(LedgerState& state, const StoreFs& fs,
                                                    const BackupFolderFormat& format,
                                                    const Path& manifest_db,
                                                    std::string_view device_folder,
                                                    const Profile& profile,
                                                    const wire::CancelToken* cancel) {
  auto rows = load_manifest_rows(fs, format, profile, manifest_db, cancel);
  if (!rows) return tl::make_unexpected(std::move(rows.error()));
  return collect_discarded_rows(state, *rows, device_folder);
}

// Returns how far the map grew, so a row that replaces an entry already present is not counted.
std::uint64_t collect_discarded_rows(LedgerState& state, const ManifestRowMap& rows,
                                     std::string_view device_folder) {
  const auto before = state.size();
  for (const RowFacts& row : rows) {
    if (row.kept) continue;
    const std::string id = row.file_id.text();
    state.insert(fmt::format("{}/{}/{}", device_folder, blob_prefix(id), id),
                 LedgerOrigin{LedgerOrigin::Kind::Discarded, 0}, row.size, row.last_modified());
  }
  return state.size() > before ? state.size() - before : 0;
}

Result<LedgerState, StoreError> build_keep_state(bool case_sensitive,
                                                 std::string_view device_folder,
                                                 const ManifestSource* source,
                                                 JournalRecords records,
                                                 const wire::CancelToken* cancel) {
  // Finds the last reset that is not full. It empties the map, so replay can begin right after it:
  // with such a reset at index 4, start is 5. Without one, start stays 0.
  std::size_t start = 0;
  for (std::size_t i = records.size(); i-- > 0;) {
    const auto* reset = std::get_if<Record::ResetStarted>(&records[i].second.value);
    if (reset && !reset->full) {
      start = i + 1;
      break;
    }
  }
  LedgerState state(case_sensitive);
  // The skipped records still decide the attempt number, which later Added entries carry when no
  // new attempt starts after the reset.
  for (std::size_t i = 0; i < start; ++i) {
    if (const auto* a = std::get_if<Record::AttemptStarted>(&records[i].second.value)) {
      state.set_attempt(a->attempt);
    }
  }
  // Manifest rows go in before the replay, so that later journal records can remove, move or
  // replace them.
  if (source) {
    auto added = collect_kept_rows(state, source->fs, source->format, source->manifest_db,
                                   device_folder, source->profile, cancel);
    if (!added) return tl::make_unexpected(std::move(added.error()));
  }
  for (std::size_t i = start; i < records.size(); ++i) {
    const auto& v = records[i].second.value;
    if (const auto* a = std::get_if<Record::AttemptStarted>(&v)) {
      state.set_attempt(a->attempt);
    } else if (const auto* r = std::get_if<Record::ResetStarted>(&v)) {
      state.prune_path_set(r->full);
    } else if (const auto* l = std::get_if<Record::Ledger>(&v)) {
      std::visit(
          [&](const auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, LedgerOp::Add>) {
              state.insert(op.path, LedgerOrigin{LedgerOrigin::Kind::Added, state.attempt()},
                           op.size, std::nullopt);
            } else if constexpr (std::is_same_v<T, LedgerOp::Move>) {
              // The result is ignored: a move of a path the map does not know leaves it unchanged.
              state.move(op.from, op.to);
            } else if constexpr (std::is_same_v<T, LedgerOp::Copy>) {
              state.copy(op.from, op.to);
            } else {
              state.remove(op.path);
            }
          },
          l->op.value);
    }
  }
  return state;
}

Result<LedgerState, StoreError> scan_kept_files(const StoreFs& fs, const BackupFolderFormat& format,
                                                const Path& root, std::string_view device_folder,
                                                const Profile& profile, JournalRecords records,
                                                const wire::CancelToken* cancel) {
  bool case_sensitive = false;
  // If the volume cannot be queried, paths are compared without regard to case.
  if (auto info = fs.volume_info(root)) case_sensitive = info->case_sensitive;
  Path db = root / std::string(device_folder) / "Manifest.db";
  auto st = fs.stat(db);
  if (!st) return tl::make_unexpected(store_io_error("stat", db, std::move(st.error())));
  // A missing manifest is no error; the state then comes from the journal alone. A failed stat is
  // one.
  if (*st && (*st)->kind == EntryKind::File) {
    ManifestSource source{fs, format, profile, db};
    return build_keep_state(case_sensitive, device_folder, &source, records, cancel);
  }
  return build_keep_state(case_sensitive, device_folder, nullptr, records, cancel);
}

}  // namespace lk::store
