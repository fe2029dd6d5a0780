/*
 * Exercises a ledger of file paths, from single edits up to a scan of a backup folder on disk. The
 * first tests edit a LedgerState directly and pin how paths are folded into keys, matched by
 * folder and pruned. The next one rebuilds such a state by replaying numbered journal records in
 * order, with resets dropping what came before them. The last ones add entries for discarded rows
 * read from a Manifest.db in a temporary folder, where a later reset in the journal still drops
 * them.
 */
#include "lk/store/snapshot/ledger.hpp"

#include <gtest/gtest.h>

#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/testkit/backup_folder.hpp"

namespace lk::store {
namespace {

using KitTempDir = testkit::TempDir;

// The 1 is the attempt number: the replay test below expects 2 here for a file added during
// attempt 2.
constexpr LedgerOrigin kAdded{LedgerOrigin::Kind::Added, 1};

// Returns the stored spelling, where keys() below returns the folded form, so a test can tell the
// two apart.
std::vector<std::string> paths(const std::vector<LedgerEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// Keeps the ledger's own order, which the expected lists rely on: '/' sorts before letters, so
// "d/a/x" comes ahead of "d/ab".
std::vector<std::string> keys(const LedgerState& s) {
  std::vector<std::string> out;
  for (const auto& [k, e] : s.entries()) out.push_back(k);
  return out;
}

TEST(LedgerState, FoldsKeysAndKeepsSpelling) {
  LedgerState s;
  s.insert("A/Snapshot/X", kAdded, 3, std::nullopt);
  // Differs in case and by a trailing slash. The later insert replaces both size and spelling, and
  // the slash is dropped.
  s.insert("a/snapshot/x/", kAdded, 4, std::nullopt);  // the same key
  EXPECT_EQ(s.size(), 1u);
  auto under = s.paths_under("A/SNAPSHOT");
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0].path, "a/snapshot/x");
  EXPECT_EQ(under[0].size, 4u);

  // With true, case is part of the key, so the same two spellings stay two entries.
  LedgerState sensitive(true);
  sensitive.insert("A/x", kAdded, 1, std::nullopt);
  sensitive.insert("a/x", kAdded, 1, std::nullopt);
  EXPECT_EQ(sensitive.size(), 2u);
}

TEST(LedgerState, CoveredAndFolderPrefix) {
  LedgerState s;
  s.insert("d/Snapshot/f/one", kAdded, 1, std::nullopt);
  s.insert("d/Snapshot/fa", kAdded, 1, std::nullopt);
  // A file below a folder does not cover the folder itself; "fa" merely shares its first letters.
  EXPECT_FALSE(s.is_covered("d/Snapshot/f"));
  // True means that entries lie below the path. A file's own path gives false, as the last two
  // calls show, and repeating a prefix in another spelling is harmless.
  EXPECT_TRUE(s.add_folder_prefix("d/Snapshot/f"));
  EXPECT_TRUE(s.add_folder_prefix("D/snapshot/F//"));
  EXPECT_TRUE(s.is_covered("d/snapshot/f/ONE/"));
  EXPECT_FALSE(s.add_folder_prefix("d/Snapshot/f/one"));
  EXPECT_FALSE(s.add_folder_prefix("d/Snapshot/fa/"));
  EXPECT_EQ(paths(s.paths_under("d/Snapshot/f")), std::vector<std::string>{"d/Snapshot/f/one"});
}

TEST(LedgerState, MoveCopyAndRemove) {
  LedgerState s;
  s.insert("d/a", kAdded, 1, std::nullopt);
  s.insert("d/a/x", kAdded, 2, std::nullopt);
  s.insert("d/b/old", kAdded, 3, std::nullopt);
  s.insert("d/ab", kAdded, 4, std::nullopt);
  // Nothing at or below the source: the destination stays.
  EXPECT_FALSE(s.move("d/none", "d/b"));
  EXPECT_TRUE(s.is_covered("d/b/old"));

  // Takes the entry itself and what is below it, matched by whole path components: "d/ab" is not
  // copied to "d/cb".
  EXPECT_TRUE(s.copy("d/a", "d/c"));
  EXPECT_EQ(keys(s), (std::vector<std::string>{"d/a", "d/a/x", "d/ab", "d/b/old", "d/c", "d/c/x"}));
  // The destination is replaced, not merged: "d/b/old" goes away, while "d/a/x" arrives as "d/b/x"
  // with its size of 2.
  EXPECT_TRUE(s.move("D/A", "d/b"));
  EXPECT_EQ(keys(s), (std::vector<std::string>{"d/ab", "d/b", "d/b/x", "d/c", "d/c/x"}));
  EXPECT_EQ(s.paths_under("d/b")[1].size, 2u);
  s.remove("d/c/");
  EXPECT_EQ(keys(s), (std::vector<std::string>{"d/ab", "d/b", "d/b/x"}));
}

TEST(LedgerState, PruneKeepsOnlyTheStagingFolder) {
  LedgerState s;
  // The second component decides, compared whole and without case: "d/Snapshots/x" is dropped, and
  // so is a bare "snapshot" at the top.
  for (auto p : {"snapshot", "d/Snapshot", "d/SNAPSHOT/x", "d/Snapshots/x", "d/ab/x", "d"}) {
    s.insert(p, kAdded, 1, std::nullopt);
  }
  s.prune_path_set(true);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"d/snapshot", "d/snapshot/x"}));
  s.prune_path_set(false);
  EXPECT_EQ(s.size(), 0u);
}

// Numbers the records from 1 in the order given.
std::vector<std::pair<std::uint64_t, Record>> journal(std::vector<Record> records) {
  std::vector<std::pair<std::uint64_t, Record>> out;
  std::uint64_t seq = 1;
  for (auto& r : records) out.emplace_back(seq++, std::move(r));
  return out;
}

TEST(BuildKeepState, ReplaysFromTheLastPartialReset) {
  EXPECT_EQ(build_keep_state(false, "d", nullptr, {}, nullptr)->size(), 0u);
  EXPECT_EQ(build_keep_state(false, "d", nullptr, {}, nullptr)->attempt(), 0u);

  // The reset drops "early" although it lies in the staging folder. After it, "a" is copied to "c"
  // and moved to "b", then "c" is removed, which leaves "b" and the blob.
  auto records = journal({
      Record::AttemptStarted{1, "r", "2024-01-01T00:00:00Z", "full"},
      Record::Ledger{LedgerOp::Add{"d/Snapshot/early", 5}},
      Record::ResetStarted{"R3", false},
      Record::AttemptStarted{2, "r", "2024-01-02T00:00:00Z", "resume"},
      Record::Ledger{LedgerOp::Add{"d/Snapshot/a", 1}},
      Record::Ledger{LedgerOp::Add{"d/ab/blob", 2}},
      Record::Ledger{LedgerOp::Copy{"d/Snapshot/a", "d/Snapshot/c"}},
      Record::Ledger{LedgerOp::Move{"d/Snapshot/a", "d/Snapshot/b"}},
      Record::Ledger{LedgerOp::Remove{"d/Snapshot/c"}},
  });
  auto s = build_keep_state(false, "d", nullptr, records, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(keys(*s), (std::vector<std::string>{"d/ab/blob", "d/snapshot/b"}));
  EXPECT_EQ(s->attempt(), 2u);
  // The move keeps the origin of the add, made in attempt 2.
  EXPECT_EQ(s->entries().at("d/snapshot/b").origin, (LedgerOrigin{LedgerOrigin::Kind::Added, 2}));

  // With true the reset spares the staging folder: "d/ab/blob" goes and "d/snapshot/b" stays.
  records.emplace_back(9, Record::ResetStarted{"R3", true});
  s = build_keep_state(false, "d", nullptr, records, nullptr);
  EXPECT_EQ(keys(*s), std::vector<std::string>{"d/snapshot/b"});
}

class LedgerOnFolder : public ::testing::Test {
 protected:
  KitTempDir dir;
  OsFs fs;
  backup::ManifestFormat format;
};

TEST_F(LedgerOnFolder, DiscardedRowsComeFromManifestDb) {
  auto written = testkit::write_backup_folder(dir / std::string(testkit::kTestUdid),
                                              testkit::BackupSpec::sample());
  auto records = journal({Record::AttemptStarted{1, "r", "2024-01-01T00:00:00Z", "full"}});
  auto s = scan_kept_files(fs, format, dir.path(), testkit::kTestUdid, Profile{}, records, nullptr);
  ASSERT_TRUE(s);
  // The photo and the app's preferences are discarded; the folder row is no file.
  ASSERT_EQ(s->size(), 2u);
  auto photo = written.items[3];
  // Files lie in subfolders named by the first two characters of their id, and the ledger's path
  // starts with the device folder.
  auto key = fold_path_key(
      std::string(testkit::kTestUdid) + "/" + photo.file_id.substr(0, 2) + "/" + photo.file_id,
      false);
  ASSERT_TRUE(s->entries().contains(key));
  const auto& e = s->entries().at(key);
  EXPECT_EQ(e.origin.kind, LedgerOrigin::Kind::Discarded);
  EXPECT_EQ(e.size, 7u);
  // Unix seconds turned into 100-nanosecond intervals since 1601: the constant is the distance
  // from 1601 to 1970.
  EXPECT_EQ(e.time, 116444736000000000LL + 1700000300LL * 10000000);

  // A full reset later in the journal drops them with everything outside the staging folder.
  records.emplace_back(2, Record::ResetStarted{"R3", true});
  s = scan_kept_files(fs, format, dir.path(), testkit::kTestUdid, Profile{}, records, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 0u);

  // Without a Manifest.db there is no manifest source.
  s = scan_kept_files(fs, format, dir.path(), "other-device", Profile{}, {}, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 0u);

  wire::CancelToken token;
  // Cancelled before the scan starts, so the call must return the error and not a partial or empty
  // ledger.
  token.cancel(wire::CancelReason::User);
  auto cancelled =
      scan_kept_files(fs, format, dir.path(), testkit::kTestUdid, Profile{}, {}, &token);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<StoreError::Cancelled>());
}

TEST_F(LedgerOnFolder, RowMapKeepsTheLaterDuplicateAndAllKeptAddsNothing) {
  auto db = dir / "Manifest.db";
  // Both rows get the same file id, so path and size alone tell them apart.
  auto row = [](std::string path, std::uint64_t size) {
    testkit::FileRecord rec;
    rec.size = wire::plist::Value(size);
    return testkit::ManifestDbRow{std::string(40, 'a'),
                                  "HomeDomain",
                                  std::move(path),
                                  1,
                                  testkit::ManifestDbRow::FileColumn::Blob,
                                  testkit::archive_file_record(rec)};
  };
  testkit::write_manifest_db(db, {row("Library/SMS/one", 1), row("Library/SMS/two", 2)});
  auto map = load_manifest_rows(fs, format, Profile{}, db, nullptr);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 1u);
  // Size 2 belongs to the second row, so the later one won.
  EXPECT_EQ(map->begin()->size, 2u);
  EXPECT_TRUE(map->begin()->kept);
  LedgerState s;
  // The default profile keeps this row, and a kept row is not a discarded file, so the count and
  // the ledger stay at zero.
  auto added = collect_kept_rows(s, fs, format, db, "d", Profile{}, nullptr);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);
}

}  // namespace
}  // namespace lk::store
