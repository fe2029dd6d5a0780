// The run's ledger of virtual entries: files the device uploaded or listed that the screening
// profile does not keep on disk, by folded device path. Rebuilt from the journal's Ledger
// records (and the Manifest.db rows the profile discards) whenever a run is opened.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/profile.hpp"
#include "lk/store/journal/record.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

struct LedgerOrigin {
  enum class Kind : std::uint8_t { Added, Discarded };
  Kind kind = Kind::Added;
  std::uint32_t attempt = 0;  // Added: the attempt whose ledger add entered the path
  friend bool operator==(const LedgerOrigin&, const LedgerOrigin&) = default;
};

struct LedgerEntry {
  std::string path;  // as given, trailing '/' removed, case kept
  LedgerOrigin origin;
  std::uint64_t size = 0;
  std::optional<std::int64_t> time;  // file time
  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// Trailing '/' removed, then (unless case-sensitive) ASCII A-Z lowered.
[[nodiscard]] std::string fold_path_key(std::string_view path, bool case_sensitive);

class LedgerState {
 public:
  explicit LedgerState(bool case_sensitive = false) : case_sensitive_(case_sensitive) {}

  [[nodiscard]] std::uint64_t size() const { return entries_.size(); }
  [[nodiscard]] bool case_sensitive() const { return case_sensitive_; }
  [[nodiscard]] std::uint32_t attempt() const { return attempt_; }
  void set_attempt(std::uint32_t attempt) { attempt_ = attempt; }
  [[nodiscard]] const std::map<std::string, LedgerEntry>& entries() const { return entries_; }

  // Replaces an entry of the same key.
  void insert(std::string_view path, LedgerOrigin origin, std::uint64_t size,
              std::optional<std::int64_t> time);
  // An entry with exactly this key; folders above are not consulted.
  [[nodiscard]] bool is_covered(std::string_view path) const;
  // Some entry lies below this folder.
  [[nodiscard]] bool add_folder_prefix(std::string_view path) const;
  // The entry at the path, then every entry below it, in key order.
  [[nodiscard]] std::vector<LedgerEntry> paths_under(std::string_view path) const;
  // Whether anything was at or below `from`; the destination is cleared only then.
  bool move(std::string_view from, std::string_view to);
  bool copy(std::string_view from, std::string_view to);
  void remove(std::string_view path);
  // full false: everything goes; full true: only entries in the staging folder
  // ("{device}/Snapshot/...") stay.
  void prune_path_set(bool full);

 private:
  bool transfer(std::string_view from, std::string_view to, bool keep_source);
  std::map<std::string, LedgerEntry>::const_iterator below(const std::string& key) const;

  std::map<std::string, LedgerEntry> entries_;
  std::uint32_t attempt_ = 0;
  bool case_sensitive_ = false;
};

// Where the Manifest.db rows that the profile discards come from.
struct ManifestSource {
  const StoreFs& fs;
  const BackupFolderFormat& format;
  Profile profile;
  Path manifest_db;
};

using JournalRecords = std::span<const std::pair<std::uint64_t, Record>>;

// The same from rows already read.
std::uint64_t collect_discarded_rows(LedgerState& state, const ManifestRowMap& rows,
                                     std::string_view device_folder);
[[nodiscard]] Result<std::uint64_t, StoreError> collect_kept_rows(
    LedgerState& state, const StoreFs& fs, const BackupFolderFormat& format,
    const Path& manifest_db, std::string_view device_folder, const Profile& profile,
    const wire::CancelToken* cancel);

[[nodiscard]] Result<LedgerState, StoreError> build_keep_state(bool case_sensitive,
                                                               std::string_view device_folder,
                                                               const ManifestSource* source,
                                                               JournalRecords records,
                                                               const wire::CancelToken* cancel);

// The case rule from the volume, the manifest source from the snapshot's Manifest.db when it
// is a regular file.
[[nodiscard]] Result<LedgerState, StoreError> scan_kept_files(
    const StoreFs& fs, const BackupFolderFormat& format, const Path& root,
    std::string_view device_folder, const Profile& profile, JournalRecords records,
    const wire::CancelToken* cancel);

}  // namespace lk::store
