/*
 * Caches loaded manifest rows under a stamp of file identity, length and modification time, so an
 * unchanged file is not parsed again. Rows are shared as const pointers and stay valid for their
 * holders after eviction. The same mutex guards two single-use slots, for checked lengths and a
 * blob listing, which are emptied by taking them. Loading and file queries run outside the lock,
 * so two callers may load the same file at once.
 */
#include "lk/store/snapshot/manifest_memo.hpp"

#include <algorithm>

namespace lk::store {

// Without a modification time or an identity there is no stamp, and the file's rows are loaded but
// not cached.
std::optional<ManifestMemo::Stamp> ManifestMemo::stamp_of(const StoreFs& fs, const Path& path) {
  auto st = fs.stat(path);
  if (!st || !*st || (*st)->kind != EntryKind::File || !(*st)->modified) return std::nullopt;
  auto id = fs.file_identity(path);
  if (!id) return std::nullopt;
  return Stamp{*id, (*st)->len, *(*st)->modified};
}

ManifestMemo::Rows ManifestMemo::find(const Stamp& stamp) {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.stamp == stamp) {
      ++hits_;
      return e.rows;
    }
  }
  return nullptr;
}

// Erasing an equal stamp first keeps one entry per stamp and moves it to the back. Eviction drops
// the front, the oldest remembered; a hit in find does not renew an entry.
void ManifestMemo::remember(const Stamp& stamp, Rows rows) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.stamp == stamp; });
  entries_.push_back(Entry{stamp, std::move(rows)});
  if (entries_.size() > kMaxEntries) entries_.erase(entries_.begin());
}

Result<ManifestMemo::Rows, StoreError> ManifestMemo::rows(const StoreFs& fs,
                                                          const BackupFolderFormat& format,
                                                          const Profile& profile,
                                                          const Path& manifest_db,
                                                          const wire::CancelToken* cancel) {
  const auto before = stamp_of(fs, manifest_db);
  if (before) {
    if (auto known = find(*before)) return known;
  }
  auto loaded = load_manifest_rows(fs, format, profile, manifest_db, cancel);
  if (!loaded) return tl::make_unexpected(std::move(loaded.error()));
  Rows rows = std::make_shared<const ManifestRowMap>(std::move(*loaded));
  // The file is stamped again after loading. If it changed meanwhile, the rows are returned but
  // not stored under a stamp they may not match.
  if (before && stamp_of(fs, manifest_db) == before) remember(*before, rows);
  return rows;
}

// The caller must know that the copy has the source's content, as only the source's stamp is
// looked up. The lock is released before remember, which takes the same non-recursive mutex.
void ManifestMemo::remember_copy(const StoreFs& fs, const Stamp& source, const Path& copy) {
  Rows rows;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.stamp == source) rows = e.rows;
    }
  }
  if (!rows) return;
  if (auto stamp = stamp_of(fs, copy)) remember(*stamp, std::move(rows));
}

void ManifestMemo::forget() {
  // The contents are swapped into locals so that large maps are freed after the lock is released.
  std::vector<Entry> gone;
  std::optional<CheckedLengths> checked;
  std::optional<BlobListing> listing;
  {
    std::lock_guard lock(mutex_);
    gone.swap(entries_);
    checked.swap(checked_);
    listing.swap(listing_);
  }
}

void ManifestMemo::remember_checked(CheckedLengths checked) {
  std::lock_guard lock(mutex_);
  checked_ = std::move(checked);
}

std::optional<ManifestMemo::CheckedLengths> ManifestMemo::take_checked(
    const Path& data_root, const ManifestRowMap* rows) {
  std::optional<CheckedLengths> out;
  std::lock_guard lock(mutex_);
  out.swap(checked_);
  // Rows are compared by address, so a reload of the same manifest does not match. A mismatch
  // discards the result, as the slot is already empty.
  if (out && (out->rows.get() != rows || out->data_root != data_root)) out.reset();
  return out;
}

void ManifestMemo::remember_listing(BlobListing listing) {
  std::lock_guard lock(mutex_);
  listing_ = std::move(listing);
}

std::optional<ManifestMemo::BlobListing> ManifestMemo::take_listing(std::uint64_t journal_seq) {
  std::optional<BlobListing> out;
  std::lock_guard lock(mutex_);
  out.swap(listing_);
  // A listing stored at sequence 40 and asked for at 41 is dropped, not kept for a later call.
  if (out && out->journal_seq != journal_seq) out.reset();
  return out;
}

std::uint64_t ManifestMemo::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

Result<ManifestMemo::Rows, StoreError> manifest_rows(ManifestMemo* memo, const StoreFs& fs,
                                                     const BackupFolderFormat& format,
                                                     const Profile& profile,
                                                     const Path& manifest_db,
                                                     const wire::CancelToken* cancel) {
  if (memo != nullptr) return memo->rows(fs, format, profile, manifest_db, cancel);
  auto loaded = load_manifest_rows(fs, format, profile, manifest_db, cancel);
  if (!loaded) return tl::make_unexpected(std::move(loaded.error()));
  return std::make_shared<const ManifestRowMap>(std::move(*loaded));
}

}  // namespace lk::store
