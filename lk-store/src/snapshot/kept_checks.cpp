/*
 * Checks files already in a backup folder against what the journal recorded of them, and indexes
 * manifest rows by file id. load_manifest_rows walks the manifest and fills a ManifestRowMap, a
 * row list with a hash table of positions over it, which find_row then searches. check_kept_entry
 * finds a journal entry's place on the host and passes it to check_kept_entry_at, which adds to
 * the caller's tally. A file that does not match goes into the tally; a returned error means that
 * the check itself could not be carried out.
 */
#include "lk/store/snapshot/kept_checks.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "lk/base/time.hpp"
#include "lk/store/fs/device_path.hpp"
#include "lk/store/fs/file_ops.hpp"

namespace lk::store {

namespace {

// Only ASCII letters change, so the bytes of UTF-8 characters pass through untouched and the
// length stays the same.
std::string kept_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool kept_equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && kept_lower_ascii(a) == kept_lower_ascii(b);
}

}  // namespace

// Runs once per manifest row, so a cancel stops the walk between rows. Rows that are not files are
// skipped without an error, and a row without metadata keeps the default size and date.
Result<void, StoreError> visit_files_row(ManifestRowMap& map, const BackupFolderFormat& format,
                                         const wire::CancelToken* cancel, ManifestRow row) {
  if (cancel && cancel->is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
  if (row.kind != RowKind::File) return {};
  RowFacts facts;
  facts.kept = format.classify_row(row);
  if (row.meta) {
    facts.size = row.meta->size;
    facts.set_date(row.meta->last_modified, row.meta->unheld_date);
  }
  // Look-ups fold the probe, so the key is folded too, whatever the format handed over: an id
  // kept as read would be missed by every probe in another case, and two spellings of one id
  // would stand as two rows.
  facts.file_id = kept_lower_ascii(row.file_id);
  map.put(std::move(facts));
  return {};
}

namespace {

// Upper-case digits are refused on purpose: RowId writes its digits back in lower case, so packing
// "AB" would change the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Packs an id of exactly 40 lower-case hexadecimal digits into 20 bytes, "0a" becoming 0x0a. Text
// of another form is kept whole on the heap, and empty text leaves other_ null.
RowId::RowId(std::string_view text) {
  if (text.size() == 2 * raw_.size()) {
    hex_ = true;
    for (std::size_t i = 0; i < raw_.size() && hex_; ++i) {
      const int hi = hex_value(text[2 * i]);
      const int lo = hex_value(text[2 * i + 1]);
      hex_ = hi >= 0 && lo >= 0;
      raw_[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0xf));
    }
    if (hex_) return;
    // The loop may have stored some bytes before it met a bad digit.
    raw_ = {};
  }
  if (!text.empty()) other_ = std::make_unique<std::string>(text);
}

RowId::RowId(const RowId& other)
    : other_(other.other_ ? std::make_unique<std::string>(*other.other_) : nullptr),
      raw_(other.raw_),
      hex_(other.hex_) {}

RowId& RowId::operator=(const RowId& other) {
  // The copy is made first and then moved in, so a failed allocation leaves this id as it was.
  if (this != &other) *this = RowId(other);
  return *this;
}

std::string RowId::text() const { return head(std::string::npos); }

// Gives at most n characters without building the whole text. Even positions take a byte's high
// half and odd ones its low half: for bytes ab cd, head(3) gives "abc".
std::string RowId::head(std::size_t n) const {
  if (!hex_) return other_ ? other_->substr(0, n) : std::string();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(std::min(n, 2 * raw_.size()), '0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t byte = raw_[i / 2];
    out[i] = kDigits[i % 2 == 0 ? byte >> 4 : byte & 0xf];
  }
  return out;
}

std::size_t RowId::hash() const noexcept {
  if (!hex_) return std::hash<std::string_view>()(other_ ? std::string_view(*other_) : "");
  // All 20 bytes: the ids come from the device, which could make many share a prefix and pile
  // them into one bucket.
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(raw_.data()), raw_.size()));
}

int RowId::compare(const RowId& other) const {
  // Lower-case hexadecimal digits sort as the values they stand for.
  if (hex_ && other.hex_) return std::memcmp(raw_.data(), other.raw_.data(), raw_.size());
  return text().compare(other.text());
}

bool operator==(const RowId& a, const RowId& b) noexcept {
  // The constructor packs each text that can be packed, so ids of different form cannot have the
  // same text.
  if (a.hex_ != b.hex_) return false;
  if (a.hex_) return a.raw_ == b.raw_;
  const std::string_view x = a.other_ ? std::string_view(*a.other_) : "";
  const std::string_view y = b.other_ ? std::string_view(*b.other_) : "";
  return x == y;
}

void PrintTo(const RowId& id, std::ostream* out) { *out << id.text(); }

// Returns the slot that holds the id, or the empty slot where it belongs. A slot stores the row's
// position plus one, with 0 for empty. The table size must be a power of two for the mask to work,
// and one slot must be empty or the loop would not end. With 16 slots, a probe at 15 goes on to
// (15 + 1) & 15 = 0.
std::size_t ManifestRowMap::slot_of(const RowId& id) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = id.hash() & mask;; i = (i + 1) & mask) {
    const std::uint32_t at = slots_[i];
    if (at == 0 || rows_[at - 1].file_id == id) return i;
  }
}

ManifestRowMap::const_iterator ManifestRowMap::find(const RowId& file_id) const {
  // Before the first put there is no table, and slot_of would compute its mask from a size of
  // zero.
  if (slots_.empty()) return rows_.end();
  const std::uint32_t at = slots_[slot_of(file_id)];
  return at == 0 ? rows_.end() : rows_.begin() + static_cast<std::ptrdiff_t>(at - 1);
}

void ManifestRowMap::grow() {
  // At most half full, so that a probe meets an empty slot soon.
  slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), 0);
  // A row's slot depends on the table size, so each is placed anew; the rows themselves stay where
  // they are.
  for (std::size_t k = 0; k < rows_.size(); ++k)
    slots_[slot_of(rows_[k].file_id)] = static_cast<std::uint32_t>(k + 1);
}

void ManifestRowMap::put(RowFacts row) {
  // Must come before slot_of, since growing moves the slots. The ninth row doubles a table of 16,
  // as 9 * 2 = 18 is more than 16.
  if ((rows_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t slot = slot_of(row.file_id);
  // A repeated id replaces the earlier row in its old position, so the last one read wins.
  // repeated_ keeps the one-based position of the first row that was repeated.
  if (const std::uint32_t at = slots_[slot]; at != 0) {
    rows_[at - 1] = std::move(row);
    if (repeated_ == 0) repeated_ = at;
    return;
  }
  rows_.push_back(std::move(row));
  slots_[slot] = static_cast<std::uint32_t>(rows_.size());
}

// Row order does not matter. Ids are unique within a map, so equal sizes and a one-way look-up are
// enough.
bool operator==(const ManifestRowMap& a, const ManifestRowMap& b) {
  if (a.size() != b.size()) return false;
  for (const RowFacts& row : a) {
    auto it = b.find(row.file_id);
    if (it == b.end() || !(*it == row)) return false;
  }
  return true;
}

Result<ManifestRowMap, StoreError> load_manifest_rows(const StoreFs& fs,
                                                      const BackupFolderFormat& format,
                                                      const Profile& /*profile: one only*/,
                                                      const Path& manifest_db,
                                                      const wire::CancelToken* cancel) {
  ManifestRowMap map;
  auto walked = format.for_each_file(
      fs, manifest_db,
      [&](ManifestRow row) { return visit_files_row(map, format, cancel, std::move(row)); },
      cancel);
  // Rows gathered before the error are dropped with the map, so a caller gets the full set or
  // none.
  if (!walked) return tl::make_unexpected(std::move(walked.error()));
  return map;
}

// The pointer leads into the map's own rows, so a later put may overwrite the row or leave the
// pointer dangling.
const RowFacts* find_row(const ManifestRowMap& map, std::string_view file_id) {
  auto it = map.find(RowId(kept_lower_ascii(file_id)));
  return it == map.end() ? nullptr : &*it;
}

const JournalFile* find_folded(const JournalFiles& files, std::string_view path) {
  auto it = files.find(kept_lower_ascii(path));
  return it == files.end() ? nullptr : &it->second;
}

// A file that cannot be opened or read also gives false, so false does not prove that the content
// is something else.
bool is_sqlite_file(const StoreFs& fs, const Path& path) {
  auto reader = fs.open(path);
  if (!reader) return false;
  std::array<std::uint8_t, 16> buf{};
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so reading goes on until 16 bytes are in or
  // the file ends.
  while (got < buf.size()) {
    auto n = (*reader)->read(std::span<std::uint8_t>(buf.data() + got, buf.size() - got));
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return false;
    }
    if (*n == 0) break;
    got += *n;
  }
  static constexpr char kHeader[16] = "SQLite format 3";  // with its NUL
  if (got == 16 && std::memcmp(buf.data(), kHeader, 16) == 0) return true;
  return got >= 4 && buf[0] == 0x37 && buf[1] == 0x7f && buf[2] == 0x06 &&
         (buf[3] == 0x82 || buf[3] == 0x83);
}

// "ab12" gives "ab", and an id shorter than two bytes gives nothing. A cut inside a UTF-8
// character is refused too: in "xé" the third byte is 0xa9, and 0xa9 & 0xc0 is 0x80.
std::string_view blob_prefix(std::string_view file_id) {
  if (file_id.size() < 2) return {};
  // The third byte must begin a character (not a UTF-8 continuation byte).
  if (file_id.size() > 2 && (static_cast<unsigned char>(file_id[2]) & 0xc0) == 0x80) return {};
  return file_id.substr(0, 2);
}

// "ab12" lands in folder/ab/ab12; an id without a prefix, such as "x", lies directly in the
// folder.
Path blob_path(const Path& folder, std::string_view file_id) {
  auto prefix = blob_prefix(file_id);
  Path out = folder;
  if (!prefix.empty()) out /= std::string(prefix);
  return out / std::string(file_id);
}

// An empty result means that the entry's path has no place on the host, while an error means that
// stat failed. Within a place, stat may itself be empty.
Result<std::optional<KeptPlace>, StoreError> look_at_kept_entry(const StoreFs& fs,
                                                                const SnapshotLocation& location,
                                                                const JournalFile& entry) {
  auto host = resolve_device_path(location, entry.path);
  if (!host) return std::optional<KeptPlace>();
  auto st = fs.stat(*host);
  if (!st) return tl::make_unexpected(store_io_error("stat", *host, std::move(st.error())));
  return std::optional<KeptPlace>(KeptPlace{std::move(*host), std::move(*st)});
}

// Only a proven difference gives false: a date that is missing on either side, or cannot be
// parsed, counts as a match. Dates 9999 intervals apart still match, 10000 do not.
bool has_recorded_time(const JournalFile& entry, const FileStat& st) {
  if (!entry.mtime || !st.modified) return true;
  std::optional<base::SystemTime> recorded;
  if (auto t = entry.mtime.file_time(); t && *t >= 0)
    recorded = base::SystemTime{static_cast<std::uint64_t>(*t)};
  else
    recorded = base::parse_timestamp(*entry.mtime);
  if (!recorded) return true;
  const std::uint64_t a = recorded->intervals;
  const std::uint64_t b = st.modified->intervals;
  // The values are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap to a huge number.
  return (a > b ? a - b : b - a) < 10000;
}

Result<void, StoreError> check_kept_entry(KeptCheck& tally, const StoreFs& fs,
                                          const SnapshotLocation& location, std::string_view udid,
                                          const JournalFile& entry, bool collect_changed,
                                          bool lenient, const wire::CancelToken* cancel) {
  auto place = look_at_kept_entry(fs, location, entry);
  if (!place) return tl::make_unexpected(std::move(place.error()));
  if (!*place) return {};
  return check_kept_entry_at(tally, fs, **place, udid, entry, collect_changed, lenient, cancel);
}

// With lenient set, intact files are still counted but failures are not recorded. collect_changed
// affects only kept and promoted files, whose paths then go to tally.changed instead of becoming a
// problem. The one error returned is a cancelled hash.
Result<void, StoreError> check_kept_entry_at(KeptCheck& tally, const StoreFs& fs,
                                             const KeptPlace& place, std::string_view udid,
                                             const JournalFile& entry, bool collect_changed,
                                             bool lenient, const wire::CancelToken* cancel) {
  const Path& host = place.host;
  const std::optional<FileStat>& st = place.stat;
  const bool present = st.has_value() && st->kind == EntryKind::File;
  const bool intact_size = present && st->len == entry.size;

  // These three are settled before the switch, so their origin plays no part. Their bytes are
  // counted on size alone, even if the hash then differs.
  for (std::string_view name : {"Status.plist", "Manifest.plist", "Manifest.db"}) {
    std::string meta_path = std::string(udid) + "/" + std::string(name);
    if (!kept_equals_ignoring_case(entry.path, meta_path)) continue;
    if (intact_size) tally.metadata_bytes = saturating_add(tally.metadata_bytes, st->len);
    if (lenient) return {};
    auto mismatch = [&] {
      tally.record_problem(ResumeCheck::R4Metadata,
                           std::string(entry.path) + " does not match its fingerprint");
    };
    if (!intact_size) {
      mismatch();
      return {};
    }
    if (!entry.sha256) return {};
    auto digest = sha256_file(fs, host, cancel);
    if (!digest) {
      // A cancel says nothing about the file, so it is passed up; another failure to hash counts
      // as a mismatch.
      if (digest.error().is<StoreError::Cancelled>()) return tl::make_unexpected(digest.error());
      mismatch();
      return {};
    }
    if (!(entry.sha256 == digest->sha256)) mismatch();
    return {};
  }

  // Seeded files are judged by size alone, and missing ones are listed rather than recorded as a
  // problem. Replaced metadata is neither counted nor reported.
  switch (entry.origin.kind) {
    case FileOrigin::Kind::Seeded:
      if (intact_size) {
        tally.seeded_files = saturating_add(tally.seeded_files, 1);
        tally.seeded_bytes = saturating_add(tally.seeded_bytes, st->len);
      } else if (!lenient) {
        tally.seeded_missing.push_back(entry.path);
      }
      return {};
    case FileOrigin::Kind::MetadataReplaced:
      return {};
    case FileOrigin::Kind::Kept:
    case FileOrigin::Kind::Promoted:
      break;
  }
  // intact_size must be tested first, because it guarantees that st holds a value.
  const bool intact = intact_size && has_recorded_time(entry, *st);
  if (intact) {
    tally.kept_files = saturating_add(tally.kept_files, 1);
    tally.kept_bytes = saturating_add(tally.kept_bytes, st->len);
  } else if (!lenient) {
    if (collect_changed) {
      tally.changed.push_back(entry.path);
    } else {
      tally.record_problem(ResumeCheck::R3KeptFiles,
                           "kept file " + std::string(entry.path) + " is missing or changed");
    }
  }
  return {};
}

}  // namespace lk::store
