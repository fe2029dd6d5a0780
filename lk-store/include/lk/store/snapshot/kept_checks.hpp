// Small shared tools around kept files: the map of a Manifest.db's file rows by file id, the
// check of one journaled kept file against the disk, the SQLite header test, folded look-ups
// and the run folder id's text.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/profile.hpp"
#include "lk/store/journal/state.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/snapshot/folder_format.hpp"

namespace lk::store {

inline constexpr std::string_view kSmsDbFileId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";

[[nodiscard]] inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

// A Files row's file id. Forty lower-case hexadecimal digits, the form every id of a backup
// folder has, are held as their 20 bytes; any other text is held exactly as it came, so texts,
// look-ups and order are those of the text either way.
class RowId {
 public:
  RowId() = default;
  RowId(std::string_view text);   // NOLINT(google-explicit-constructor): an id is its text
  RowId(const std::string& text)  // NOLINT(google-explicit-constructor)
      : RowId(std::string_view(text)) {}
  RowId(const char* text)  // NOLINT(google-explicit-constructor)
      : RowId(std::string_view(text)) {}
  RowId(const RowId& other);
  RowId& operator=(const RowId& other);
  RowId(RowId&&) noexcept = default;
  RowId& operator=(RowId&&) noexcept = default;
  ~RowId() = default;

  [[nodiscard]] std::string text() const;
  // The first `n` bytes of the text (all of it when shorter), without making the whole text.
  [[nodiscard]] std::string head(std::size_t n) const;
  operator std::string() const { return text(); }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] std::size_t hash() const noexcept;
  // Byte order of the texts.
  [[nodiscard]] int compare(const RowId& other) const;

  friend bool operator==(const RowId& a, const RowId& b) noexcept;
  friend bool operator<(const RowId& a, const RowId& b) { return a.compare(b) < 0; }
  friend void PrintTo(const RowId& id, std::ostream* out);

 private:
  std::unique_ptr<std::string> other_;  // the text when it is not the hexadecimal form
  std::array<std::uint8_t, 20> raw_{};
  bool hex_ = false;
};

// What the store keeps of one Files row: what verification, seeding and the ledger ask of it.
// A Manifest.db holds one per file, so the row's date takes one word: its file time, or the
// stored form of a LastModified no file time holds, which only a tag tells apart.
struct RowFacts {
  RowId file_id;           // lower-case, as the row gave it otherwise
  std::uint64_t size = 0;  // the record's Size; 0 without a record

  // The file time; none without a record and for a date no file time holds.
  [[nodiscard]] std::optional<std::int64_t> last_modified() const {
    if (date_tag_ != kFileTime) return std::nullopt;
    return date_;
  }
  // A LastModified no file time holds, as stored (kind None for any other).
  [[nodiscard]] UnheldDate unheld_date() const {
    if (date_tag_ <= kFileTime) return UnheldDate{};
    return UnheldDate{static_cast<UnheldDate::Kind>(date_tag_ - kFileTime),
                      static_cast<std::uint64_t>(date_)};
  }
  // `unheld` counts only without a file time.
  void set_date(std::optional<std::int64_t> file_time, const UnheldDate& unheld) {
    if (file_time) {
      date_ = *file_time;
      date_tag_ = kFileTime;
    } else if (unheld.kind != UnheldDate::Kind::None) {
      date_ = static_cast<std::int64_t>(unheld.bits);
      date_tag_ = static_cast<std::uint8_t>(kFileTime + static_cast<std::uint8_t>(unheld.kind));
    } else {
      date_ = 0;
      date_tag_ = kNoDate;
    }
  }

 private:
  static constexpr std::uint8_t kNoDate = 0;
  static constexpr std::uint8_t kFileTime = 1;  // above it: 1 + the unheld date's kind
  std::int64_t date_ = 0;
  std::uint8_t date_tag_ = kNoDate;

 public:
  bool kept = false;  // the screening profile keeps the file

  friend bool operator==(const RowFacts&, const RowFacts&) = default;
};
static_assert(sizeof(void*) != 8 || sizeof(RowFacts) <= 56,
              "a row's facts fit in 56 bytes: the date's tag and the kept flag share a word");

// Rows by file id; a later row of the same id replaces the earlier one. The order is
// unspecified. The rows lie in blocks of several and a table of their places finds them by id:
// a Manifest.db of 100,000 rows costs no allocation per row, walks run through memory in order,
// and a growing map never holds two copies of its rows at once (nor moves one).
class ManifestRowMap {
  using Rows = std::deque<RowFacts>;

 public:
  using const_iterator = Rows::const_iterator;
  using iterator = Rows::const_iterator;
  using value_type = RowFacts;

  [[nodiscard]] const_iterator begin() const { return rows_.begin(); }
  [[nodiscard]] const_iterator end() const { return rows_.end(); }
  [[nodiscard]] std::size_t size() const { return rows_.size(); }
  [[nodiscard]] bool empty() const { return rows_.empty(); }
  // The id as given; find_row folds it first.
  [[nodiscard]] const_iterator find(const RowId& file_id) const;

  // Puts the row under its file id, replacing a row of the same id.
  void put(RowFacts row);
  // The row of the first file id that was put more than once; null when none was.
  [[nodiscard]] const RowFacts* repeated() const {
    return repeated_ == 0 ? nullptr : &rows_[repeated_ - 1];
  }

  friend bool operator==(const ManifestRowMap& a, const ManifestRowMap& b);

 private:
  // The slot of `id`: the one holding its row, or the empty one where it would go.
  [[nodiscard]] std::size_t slot_of(const RowId& id) const;
  void grow();

  Rows rows_;
  std::vector<std::uint32_t> slots_;  // a row's index plus one, 0 for none; a power of two long
  std::uint32_t repeated_ = 0;        // the index plus one of the first row put twice
};

// The Files-row visitor: polls the token, drops rows that are no file, classifies the rest.
[[nodiscard]] Result<void, StoreError> visit_files_row(ManifestRowMap& map,
                                                       const BackupFolderFormat& format,
                                                       const wire::CancelToken* cancel,
                                                       ManifestRow row);

[[nodiscard]] Result<ManifestRowMap, StoreError> load_manifest_rows(
    const StoreFs& fs, const BackupFolderFormat& format, const Profile& profile,
    const Path& manifest_db, const wire::CancelToken* cancel);

// The probe's ASCII letters are lowered first.
[[nodiscard]] const RowFacts* find_row(const ManifestRowMap& map, std::string_view file_id);

// The same look-up in any hash map whose keys are folded (ASCII lower-case) paths.
template <class T>
[[nodiscard]] const T* find_folded_row(const std::unordered_map<std::string, T>& map,
                                       std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}
[[nodiscard]] const JournalFile* find_folded(const JournalFiles& files, std::string_view path);

// The SQLite database header, or the write-ahead log's magic, at the start of the file. Any
// failure gives false.
[[nodiscard]] bool is_sqlite_file(const StoreFs& fs, const Path& path);

// The blob folder of a file id: its first two characters, or nothing when the id is shorter
// or the cut would split a character.
[[nodiscard]] std::string_view blob_prefix(std::string_view file_id);
// `folder` / prefix / file id. The id must be one safe path component (callers check).
[[nodiscard]] Path blob_path(const Path& folder, std::string_view file_id);

// The accumulated result of checking a journal's kept files against the disk.
struct KeptCheck {
  std::vector<std::string> changed;         // received or promoted, to be received again
  std::vector<std::string> seeded_missing;  // seeded, missing or of another length
  // The first problem met, except that a metadata file that does not match (R4, which resets
  // the root) replaces a missing kept file (R3) met before it.
  std::optional<std::pair<ResumeCheck, std::string>> first_problem;
  std::uint64_t kept_files = 0;  // received and promoted files found intact
  std::uint64_t kept_bytes = 0;
  std::uint64_t seeded_files = 0;
  std::uint64_t seeded_bytes = 0;
  std::uint64_t metadata_bytes = 0;

  // The check walks in path order, where most blobs sort before Status.plist; a reset asked
  // for by a changed metadata file must not be lost behind them, since it also covers them.
  void record_problem(ResumeCheck check, std::string text) {
    const bool outranks = first_problem && first_problem->first == ResumeCheck::R3KeptFiles &&
                          check == ResumeCheck::R4Metadata;
    if (!first_problem || outranks) first_problem.emplace(check, std::move(text));
  }
  friend bool operator==(const KeptCheck&, const KeptCheck&) = default;
};

// Checks one kept entry of the journal against the snapshot folder. Fails only when a stat
// fails or the token stops a hash; everything else is recorded in `tally`.
[[nodiscard]] Result<void, StoreError> check_kept_entry(
    KeptCheck& tally, const StoreFs& fs, const SnapshotLocation& location, std::string_view udid,
    const JournalFile& entry, bool collect_changed, bool lenient, const wire::CancelToken* cancel);

// Where a kept entry lives and what is there now: one stat that several checks of the same
// entry share.
struct KeptPlace {
  Path host;
  std::optional<FileStat> stat;
};

// Nothing when the entry's path resolves to no place in the snapshot folder.
[[nodiscard]] Result<std::optional<KeptPlace>, StoreError> look_at_kept_entry(
    const StoreFs& fs, const SnapshotLocation& location, const JournalFile& entry);

// Whether the file (`st`) still has the time its record holds, within a millisecond; true when
// either time is unknown.
[[nodiscard]] bool has_recorded_time(const JournalFile& entry, const FileStat& st);

[[nodiscard]] Result<void, StoreError> check_kept_entry_at(
    KeptCheck& tally, const StoreFs& fs, const KeptPlace& place, std::string_view udid,
    const JournalFile& entry, bool collect_changed, bool lenient, const wire::CancelToken* cancel);

}  // namespace lk::store
