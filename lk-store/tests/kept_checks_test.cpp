/*
 * Checks how journal entries are matched against the files in a backup folder, and the look-ups
 * that matching relies on. The first tests take the helpers one at a time: header sniffing, id
 * parsing, case-folded look-ups and the map of manifest rows. The later ones share a fixture that
 * writes files into a temporary device folder, builds journal entries by hand and passes them to
 * check_kept_entry. That call adds to one tally, so results depend on the order of entries, and a
 * test that wants a clean count must reset the tally first.
 */
#include "lk/store/snapshot/kept_checks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using KitTempDir = testkit::TempDir;
using testkit::write_bytes;

// Both the folder made on disk and the first segment entries need in order to be tallied; that
// segment is matched without regard to ASCII case.
constexpr std::string_view kKeptUdid = "UDID-1";

// `nsec` is the part within the second, which lets a test sit on either side of a millisecond.
void set_mtime(const Path& p, std::int64_t sec, long nsec) {
  lk::store::testing::set_modified(p, sec, nsec);
}

TEST(IsSqliteFile, ReadsOnlyTheFirstBytes) {
  KitTempDir dir;
  OsFs fs;
  // The explicit length of 16 keeps the closing NUL, which is part of the header; built from the
  // bare literal, the string would stop at 15 characters.
  std::string header("SQLite format 3\0", 16);
  struct Case {
    const char* name;
    std::string bytes;
    bool want;
  };
  // The near misses each break one thing: "no NUL" has the full 16 bytes but a wrong last one, and
  // "wal 84" differs from the accepted 82 and 83 only in its fourth byte. Bytes after a full match
  // do not matter.
  std::vector<Case> cases = {
      {"database", header + "rest", true},
      {"exact header", header, true},
      {"no NUL", std::string("SQLite format 3x"), false},
      {"wal 82", std::string("\x37\x7f\x06\x82", 4), true},
      {"wal 83", std::string("\x37\x7f\x06\x83zz", 6), true},
      {"three bytes", std::string("\x37\x7f\x06", 3), false},
      {"wal 84", std::string("\x37\x7f\x06\x84", 4), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    write_bytes(dir / "f", c.bytes);
    EXPECT_EQ(is_sqlite_file(fs, dir / "f"), c.want) << c.name;
  }
  // A path that cannot be read as a file, whether absent or a folder, gives a plain false.
  EXPECT_FALSE(is_sqlite_file(fs, dir / "missing"));
  EXPECT_FALSE(is_sqlite_file(fs, dir.path()));
}

TEST(ParseRunFolderId, HexadecimalDigitsOnly) {
  // 32 digits make 16 bytes, two digits to a byte, and capitals may be mixed with small letters:
  // the leading 00 becomes byte 0 and the closing FF byte 15.
  auto id = parse_run_folder_id("00112233445566778899aabbccddEEFF");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 0x00);
  EXPECT_EQ((*id)[15], 0xff);
  // The sign, space and 0x forms are all 32 characters long, so a length test alone would let them
  // through, and common number parsers accept such prefixes. The literal holding \xc3\xa9 is split
  // because the "abb" after it would otherwise be read as more digits of the escape.
  for (std::string bad : {std::string("+0112233445566778899aabbccddeeff"),
                          std::string(" 0112233445566778899aabbccddeeff"),
                          std::string("-1112233445566778899aabbccddeeff"),
                          std::string("0x112233445566778899aabbccddeeff"),
                          std::string("00112233445566778899aabbccddeef"),
                          std::string("00112233445566778899aabbccddeeff0"),
                          std::string("0011223344556677889\xc3\xa9"
                                      "abbccddeef"),
                          std::string("g0112233445566778899aabbccddeeff")}) {
    EXPECT_FALSE(parse_run_folder_id(bad)) << bad;
  }
}

TEST(FoldedLookups, IgnoreAsciiCaseOnly) {
  JournalFiles files;
  JournalFile file;
  file.path = "UDID-1/Snapshot/AB";
  files.put(file);
  // Only the comparison is folded: the entry found still carries its path as journaled. A trailing
  // slash is not trimmed, so it makes a different path.
  ASSERT_TRUE(find_folded(files, "udid-1/snapshot/ab"));
  EXPECT_EQ(find_folded(files, "UDID-1/SNAPSHOT/Ab")->path, "UDID-1/Snapshot/AB");
  EXPECT_FALSE(find_folded(files, "UDID-1/Snapshot/AB/"));

  ManifestRowMap rows;
  RowFacts row;
  row.file_id = std::string(40, 'a');
  rows.put(row);
  EXPECT_TRUE(find_row(rows, std::string(40, 'A')));
  EXPECT_FALSE(find_row(rows, std::string(40, 'b')));
  // Here the map's keys must already be in lower case, since only the probe gets folded.
  std::unordered_map<std::string, int> folded = {{"udid/snapshot/x", 7}};
  ASSERT_TRUE(find_folded_row(folded, "UDID/Snapshot/X"));
  EXPECT_EQ(*find_folded_row(folded, "UDID/Snapshot/X"), 7);
  EXPECT_FALSE(find_folded_row(folded, "UDID/Snapshot/Y"));
}

// A format may hand over a fileID in any case; look-ups fold their probe, so the map must hold
// the folded id or the row is lost to every probe.
TEST(ManifestRowMap, RowsAreKeyedByTheFoldedFileId) {
  backup::ManifestFormat format;
  const std::string lower = "abcdef" + std::string(34, '0');
  const std::string upper = "ABCDEF" + std::string(34, '0');
  ManifestRowMap rows;
  ManifestRow row;
  row.kind = RowKind::File;
  row.flags = 1;
  row.file_id = upper;
  row.relative_path = "first";
  ASSERT_TRUE(visit_files_row(rows, format, nullptr, row));
  for (const auto& probe : {lower, upper}) {
    const RowFacts* found = find_row(rows, probe);
    ASSERT_TRUE(found) << probe;
    EXPECT_EQ(found->file_id, lower);
  }
  EXPECT_EQ(rows.begin()->file_id, lower);

  // The same id in the other case is the same row: the later one replaces it.
  row.file_id = lower;
  // The size of 2 marks the second row, so the look-up below can tell that it replaced the first.
  row.meta = FileMeta{2, std::nullopt, std::nullopt, {}};
  ASSERT_TRUE(visit_files_row(rows, format, nullptr, row));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(find_row(rows, upper)->size, 2u);
}

// Ids are held short when they are 40 lower-case hexadecimal digits; every other text must
// come back, compare and sort exactly as it was given.
TEST(ManifestRowMap, FileIdsKeepTheirTextWhateverItsForm) {
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  const std::vector<std::string> texts = {
      hex,
      "0123456789ABCDEF0123456789abcdef01234567",  // capitals: held as given
      "0123456789abcdef0123456789abcdef0123456g",  // 40 characters, one no digit
      hex.substr(0, 39),
      hex + "0",
      "x",
      "",
      std::string("ab\0cd", 5),
  };
  for (const auto& text : texts) {
    // An id must give back its exact text, with capitals, an embedded NUL or nothing in it;
    // folding is left to the code that fills and probes the map.
    const RowId id(text);
    EXPECT_EQ(id.text(), text);
    EXPECT_TRUE(id == text);
    const RowId copy = id;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy, id);
  }
  // Each ordered pair is tried, so ids of the short form are also compared with ids held as text.
  // The order must be that of std::string: the 39-digit prefix sorts before `hex`, and `hex`
  // before `hex` with a 0 added.
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      EXPECT_EQ(RowId(a) == RowId(b), a == b) << a << " / " << b;
      EXPECT_EQ(RowId(a) < RowId(b), a < b) << a << " / " << b;
    }
  }

  // A row under a text that is not the short form is found by that text, in any case.
  ManifestRowMap rows;
  RowFacts row;
  row.file_id = texts[2];
  row.size = 9;
  rows.put(row);
  ASSERT_TRUE(find_row(rows, texts[2]));
  EXPECT_EQ(find_row(rows, "0123456789ABCDEF0123456789ABCDEF0123456G")->size, 9u);
  // `hex` differs from the stored id only in its last character, 7 against g.
  EXPECT_FALSE(find_row(rows, hex));
}

// Enough rows to make the table grow many times, a later row for every third id, and ids of
// both forms: each id is found with its last row, is walked once, and two maps filled in
// opposite orders are equal.
TEST(ManifestRowMap, ManyRowsAreEachFoundOnceWithTheirLastRow) {
  constexpr std::size_t kRows = 5000;
  // Every seventh id is plain text, such as other-7; the rest are 40 hexadecimal digits, for
  // example 1 gives zeros ending in 9e3779b1. The multiplier is odd, so different indexes give
  // different products even if the multiplication wraps.
  auto id_of = [](std::size_t i) {
    return i % 7 == 0 ? fmt::format("other-{}", i) : fmt::format("{:040x}", i * 2654435761u);
  };
  ManifestRowMap forward;
  ManifestRowMap backward;
  for (std::size_t i = 0; i < kRows; ++i) {
    RowFacts row;
    row.file_id = id_of(i);
    row.size = i;
    forward.put(row);
  }
  // Replaces every third row: id 3 goes from size 3 to 5003 and becomes kept.
  for (std::size_t i = 0; i < kRows; i += 3) {
    RowFacts row;
    row.file_id = id_of(i);
    row.size = i + kRows;
    row.kept = true;
    forward.put(row);
  }
  // Counts down from 4999 to 0; testing before the decrement keeps the unsigned index from
  // wrapping inside the loop. Each id gets its final values at once, so the maps are equal only if
  // `forward` holds nothing of its replaced rows.
  for (std::size_t k = kRows; k-- > 0;) {
    RowFacts row;
    row.file_id = id_of(k);
    row.size = k % 3 == 0 ? k + kRows : k;
    row.kept = k % 3 == 0;
    backward.put(row);
  }
  ASSERT_EQ(forward.size(), kRows);
  std::set<std::string> walked;
  // `insert` reports false for an id already walked, so a row visited twice fails here.
  for (const RowFacts& row : forward) EXPECT_TRUE(walked.insert(row.file_id.text()).second);
  EXPECT_EQ(walked.size(), kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    const RowFacts* row = find_row(forward, id_of(i));
    ASSERT_TRUE(row) << id_of(i);
    EXPECT_EQ(row->size, i % 3 == 0 ? i + kRows : i);
  }
  // Index 5000 is one past the last stored, and as it is no multiple of 7 this probes with an
  // absent id of the short form.
  EXPECT_FALSE(find_row(forward, id_of(kRows)));
  EXPECT_FALSE(find_row(ManifestRowMap{}, id_of(1)));
  EXPECT_TRUE(forward == backward);
  // Row 1 goes from size 1 to 0 while the number of rows stays the same, so equality has to look
  // at the contents.
  RowFacts changed;
  changed.file_id = id_of(1);
  changed.size = 0;
  backward.put(changed);
  EXPECT_FALSE(forward == backward);
}

// Fixture for check_kept_entry. GoogleTest builds a new one for each test, so folder and tally
// start out empty, but within a test every `check` adds to the same `tally`.
class KeptEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / std::string(kKeptUdid) / "ab");
    location = SnapshotLocation{dir.path(), std::string(kKeptUdid)};
  }
  // Dereferences the result unchecked, so pass only device paths that device_path_to_host accepts.
  Path host(std::string_view device_path) { return *device_path_to_host(dir.path(), device_path); }
  // Leaves `sha256` and `mtime` unset; a test that needs either fills it in afterwards.
  JournalFile entry(std::string path, std::uint64_t size, FileOrigin origin = FileOrigin::kept(1)) {
    JournalFile f;
    f.path = std::move(path);
    f.size = size;
    f.origin = origin;
    return f;
  }
  // Success means only that the check ran: a missing or changed file is recorded in `tally`, not
  // returned as an error. `collect` lists changed kept files in `tally.changed` instead of
  // reporting the first one, and `lenient` leaves missing files unreported.
  Result<void, StoreError> check(const JournalFile& e, bool collect = false, bool lenient = false) {
    return check_kept_entry(tally, fs, location, kKeptUdid, e, collect, lenient, nullptr);
  }

  KitTempDir dir;
  OsFs fs;
  SnapshotLocation location;
  KeptCheck tally;
};

// Another device's folder, a path climbing out with .. and a backslash are each passed over
// without an error, and without counting as a problem.
TEST_F(KeptEntry, RefusedPathsLeaveTheTallyAlone) {
  ASSERT_TRUE(check(entry("OTHER/ab/x", 1)));
  ASSERT_TRUE(check(entry("UDID-1/../../etc/passwd", 1)));
  ASSERT_TRUE(check(entry("UDID-1/a\\b", 1)));
  EXPECT_EQ(tally, KeptCheck{});
}

TEST_F(KeptEntry, MetadataFilesAreComparedByDigest) {
  // The name in capitals still counts as Status.plist (this file system keeps case).
  write_bytes(host("UDID-1/STATUS.PLIST"), "status");
  auto digest = sha256_file(fs, host("UDID-1/STATUS.PLIST"));
  ASSERT_TRUE(digest);
  // The journal spells the device folder in small letters while the disk has capitals; the file
  // must still be found and counted.
  auto status = entry("udid-1/STATUS.PLIST", 6, FileOrigin::metadata_replaced());
  status.sha256 = digest->sha256;
  ASSERT_TRUE(check(status));
  EXPECT_EQ(tally.metadata_bytes, 6u);
  EXPECT_FALSE(tally.first_problem);

  // The size still agrees, so the digest alone decides. The message repeats the journal's spelling
  // of the path, not the disk's.
  status.sha256 = std::string(64, '0');
  ASSERT_TRUE(check(status));
  ASSERT_TRUE(tally.first_problem);
  EXPECT_EQ(tally.first_problem->first, ResumeCheck::R4Metadata);
  EXPECT_EQ(tally.first_problem->second, "udid-1/STATUS.PLIST does not match its fingerprint");

  // Missing metadata counts as a mismatch, except when the data is complete.
  KeptCheck fresh;
  // Without this reset the mismatch recorded above would stay as the first problem and hide the
  // result of the next check.
  tally = fresh;
  ASSERT_TRUE(check(entry("UDID-1/Manifest.db", 9)));
  EXPECT_EQ(tally.first_problem->first, ResumeCheck::R4Metadata);
  tally = fresh;
  ASSERT_TRUE(check(entry("UDID-1/Manifest.db", 9), false, true));
  EXPECT_EQ(tally, fresh);
}

TEST_F(KeptEntry, ReceivedFilesCompareSizeAndModificationTime) {
  auto p = host("UDID-1/ab/one");
  write_bytes(p, "12345");
  // 1700000000 is 2023-11-14T22:13:20Z, the time journaled below. A difference of a full
  // millisecond already counts as changed, though the size of 5 is right.
  set_mtime(p, 1700000000, 1000000);  // 1 ms after the journaled time
  auto with_time = entry("UDID-1/ab/one", 5);
  with_time.mtime = "2023-11-14T22:13:20Z";
  ASSERT_TRUE(check(with_time));
  ASSERT_TRUE(tally.first_problem);
  EXPECT_EQ(tally.first_problem->first, ResumeCheck::R3KeptFiles);
  EXPECT_EQ(tally.first_problem->second, "kept file UDID-1/ab/one is missing or changed");
  EXPECT_EQ(tally.kept_files, 0u);

  set_mtime(p, 1700000000, 999000);  // 0.999 ms: close enough
  ASSERT_TRUE(check(with_time));
  EXPECT_EQ(tally.kept_files, 1u);
  // With no journaled time the size alone decides. A promoted file is counted among the kept ones,
  // so two matches of 5 bytes make 10.
  auto without_time = entry("UDID-1/ab/one", 5, FileOrigin::promoted());
  ASSERT_TRUE(check(without_time));
  EXPECT_EQ(tally.kept_files, 2u);
  EXPECT_EQ(tally.kept_bytes, 10u);
}

TEST_F(KeptEntry, OnlyTheFirstProblemStaysUnlessChangesAreCollected) {
  ASSERT_TRUE(check(entry("UDID-1/ab/gone1", 5)));
  ASSERT_TRUE(check(entry("UDID-1/ab/gone2", 5)));
  EXPECT_EQ(tally.first_problem->second, "kept file UDID-1/ab/gone1 is missing or changed");
  EXPECT_TRUE(tally.changed.empty());

  KeptCheck collected;
  tally = collected;
  // With `collect` on, both paths are listed in the order checked and `first_problem` stays empty.
  ASSERT_TRUE(check(entry("UDID-1/ab/gone1", 5), true));
  ASSERT_TRUE(check(entry("UDID-1/ab/gone2", 5), true));
  EXPECT_FALSE(tally.first_problem);
  EXPECT_EQ(tally.changed, (std::vector<std::string>{"UDID-1/ab/gone1", "UDID-1/ab/gone2"}));
}

// The first metadata mismatch replaces a kept-file problem noted earlier, and nothing later
// replaces it; among problems of the same kind the first one stays.
TEST_F(KeptEntry, AMetadataMismatchOutranksAMissingKeptFile) {
  // Nothing is on disk: every kept file is missing and every metadata file mismatches.
  const auto gone = [&](std::string name) { return entry("UDID-1/ab/" + std::move(name), 5); };
  const auto meta = [&](std::string name) { return entry("UDID-1/" + std::move(name), 9); };
  struct Case {
    const char* name;
    std::vector<JournalFile> order;
    ResumeCheck check;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"kept file first",
       {gone("one"), meta("Status.plist"), gone("two")},
       ResumeCheck::R4Metadata,
       "UDID-1/Status.plist does not match its fingerprint"},
      {"metadata first",
       {meta("Manifest.db"), gone("one")},
       ResumeCheck::R4Metadata,
       "UDID-1/Manifest.db does not match its fingerprint"},
      {"two metadata files",
       {gone("one"), meta("Manifest.db"), meta("Status.plist")},
       ResumeCheck::R4Metadata,
       "UDID-1/Manifest.db does not match its fingerprint"},
      {"kept files only",
       {gone("one"), gone("two")},
       ResumeCheck::R3KeptFiles,
       "kept file UDID-1/ab/one is missing or changed"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty tally, or the problem left by the case before would decide this
    // one.
    tally = KeptCheck{};
    for (const auto& e : c.order) ASSERT_TRUE(check(e)) << c.name;
    ASSERT_TRUE(tally.first_problem) << c.name;
    EXPECT_EQ(tally.first_problem->first, c.check) << c.name;
    EXPECT_EQ(tally.first_problem->second, c.text) << c.name;
  }
}

TEST_F(KeptEntry, SeededAndLenient) {
  write_bytes(host("UDID-1/ab/seeded"), "abc");
  ASSERT_TRUE(check(entry("UDID-1/ab/seeded", 3, FileOrigin::seeded(false))));
  // This file was never written, so it is listed in `seeded_missing` and adds nothing to the
  // seeded counts.
  ASSERT_TRUE(check(entry("UDID-1/ab/short", 3, FileOrigin::seeded(true))));
  EXPECT_EQ(tally.seeded_files, 1u);
  EXPECT_EQ(tally.seeded_bytes, 3u);
  EXPECT_EQ(tally.seeded_missing, std::vector<std::string>{"UDID-1/ab/short"});

  // Lenient: intact files still count; nothing else is listed or reported.
  KeptCheck lenient;
  tally = lenient;
  write_bytes(host("UDID-1/ab/kept"), "xy");
  ASSERT_TRUE(check(entry("UDID-1/ab/kept", 2), false, true));
  ASSERT_TRUE(check(entry("UDID-1/ab/gone", 2), false, true));
  ASSERT_TRUE(check(entry("UDID-1/ab/short", 3, FileOrigin::seeded(true)), false, true));
  EXPECT_EQ(tally.kept_files, 1u);
  EXPECT_FALSE(tally.first_problem);
  EXPECT_TRUE(tally.seeded_missing.empty());
  // A folder where a file should be is not the file.
  std::filesystem::create_directories(host("UDID-1/ab/dir"));
  // Not lenient this time, and `first_problem` was still empty, so the folder itself must be what
  // sets it.
  ASSERT_TRUE(check(entry("UDID-1/ab/dir", 0)));
  EXPECT_TRUE(tally.first_problem);
}

TEST(SaturatingAdd, StopsAtTheLargestValue) {
  // Plain unsigned addition would wrap round to 3 here.
  EXPECT_EQ(saturating_add(~0ULL - 1, 5), ~0ULL);
  EXPECT_EQ(saturating_add(1, 2), 3u);
}

}  // namespace
}  // namespace lk::store
