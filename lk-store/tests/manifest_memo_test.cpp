/*
 * Exercises a memo that keeps the rows read from a manifest database and hands them out again
 * while the file is unchanged. Sharing is judged by address: an equal pointer means the earlier
 * reading was reused, a different one that the file was read again. The hit counter backs this up,
 * and each test builds its own fixture, so no reading carries over between tests.
 */
#include "lk/store/snapshot/manifest_memo.hpp"

#include <gtest/gtest.h>

#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using KitTempDir = testkit::TempDir;

struct MemoFixture {
  KitTempDir dir;
  OsFs fs;
  backup::ManifestFormat format;
  // Members initialise in declaration order: this needs `dir`, and `db` below needs `base`.
  testkit::WrittenBackup base =
      testkit::write_backup_folder(dir / "base", testkit::BackupSpec::sample());
  Path db = base.folder / "Manifest.db";
  ManifestMemo memo;

  const ManifestRowMap* read(const Path& path) {
    auto rows = memo.rows(fs, format, Profile{}, path, nullptr);
    EXPECT_TRUE(rows) << rows.error().display();
    // The local result ends here, so the pointer relies on the memo still keeping the map.
    return rows ? rows->get() : nullptr;
  }
};

TEST(ManifestMemo, AReadingServesWhileItsFileIsUnchanged) {
  MemoFixture f;
  const ManifestRowMap* first = f.read(f.db);
  ASSERT_NE(first, nullptr);
  auto fresh = load_manifest_rows(f.fs, f.format, Profile{}, f.db, nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*first, *fresh);
  EXPECT_EQ(f.read(f.db), first);
  EXPECT_EQ(f.memo.hits(), 1u);

  // Another modification time, or another file under the name: read anew.
  testing::set_modified(f.db, 1600000000, 0);
  const ManifestRowMap* touched = f.read(f.db);
  EXPECT_NE(touched, first);
  EXPECT_EQ(*touched, *fresh);
  std::filesystem::copy_file(f.db, f.dir / "other.db");
  // Same bytes and same time as the file it replaces, so only the file's identity differs.
  testing::set_modified(f.dir / "other.db", 1600000000, 0);
  std::filesystem::rename(f.dir / "other.db", f.db);
  EXPECT_NE(f.read(f.db), touched);
  EXPECT_EQ(f.memo.hits(), 1u);
}

TEST(ManifestMemo, ACopyOfAFileThatHeldStillSharesItsReading) {
  MemoFixture f;
  const ManifestRowMap* first = f.read(f.db);
  auto stamp = ManifestMemo::stamp_of(f.fs, f.db);
  ASSERT_TRUE(stamp);
  std::filesystem::copy_file(f.db, f.dir / "copy.db");
  f.memo.remember_copy(f.fs, *stamp, f.dir / "copy.db");
  EXPECT_EQ(f.read(f.dir / "copy.db"), first);

  // A copy of a state of the file that was never read shares nothing.
  ManifestMemo::Stamp other = *stamp;
  // One byte longer than the length that was read, so this stamp matches no remembered reading.
  other.len += 1;
  std::filesystem::copy_file(f.db, f.dir / "second.db");
  f.memo.remember_copy(f.fs, other, f.dir / "second.db");
  EXPECT_NE(f.read(f.dir / "second.db"), first);
  EXPECT_FALSE(ManifestMemo::stamp_of(f.fs, f.dir / "missing.db"));
  EXPECT_FALSE(ManifestMemo::stamp_of(f.fs, f.dir.path()));
}

TEST(ManifestMemo, AFailedOrCancelledReadIsNotRemembered) {
  MemoFixture f;
  wire::CancelToken token;
  token.cancel(wire::CancelReason::User);
  auto cancelled = f.memo.rows(f.fs, f.format, Profile{}, f.db, &token);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<StoreError::Cancelled>());
  auto missing = f.memo.rows(f.fs, f.format, Profile{}, f.dir / "missing.db", nullptr);
  EXPECT_FALSE(missing);
  const ManifestRowMap* read = f.read(f.db);
  ASSERT_NE(read, nullptr);
  // Had the cancelled attempt been kept, the read of the same path would have counted as a hit.
  EXPECT_EQ(f.memo.hits(), 0u);
}

}  // namespace
}  // namespace lk::store
