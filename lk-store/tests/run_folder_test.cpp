#include <gtest/gtest.h>

#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/run_lock.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(RunLayout, PathsUnderTheRoot) {
  Path root = "/dest";
  EXPECT_EQ(journal_path(root), Path("/dest/.lumenrik-run/journal.lkj"));
  EXPECT_EQ(parked_dir(root), Path("/dest/.lumenrik-run/parked"));
  EXPECT_EQ(trash_dir(root), Path("/dest/.lumenrik-run/trash"));
  EXPECT_EQ(lock_path(root), Path("/dest/.lumenrik-run/lock"));
  EXPECT_EQ(snapshot_dir(SnapshotLocation{root, "UDID-1"}), Path("/dest/UDID-1"));
  EXPECT_EQ(part_path(journal_path(root)), Path("/dest/.lumenrik-run/journal.lkj.lk-part"));
  EXPECT_EQ(part_path("/dest/UDID/Manifest.db"), Path("/dest/UDID/Manifest.db.lk-part"));
  EXPECT_EQ(part_path("/dest/.lumenrik-run"), Path("/dest/.lumenrik-run.lk-part"));
  EXPECT_EQ(part_path("/dest/.."), Path("/dest/../.lk-part"));
  EXPECT_EQ(device_path_to_host(root, "UDID/ab/abcd").value(), Path("/dest/UDID/ab/abcd"));
  EXPECT_EQ(device_path_to_host(root, "UDID").value(), Path("/dest/UDID"));
  // Nothing that could name the root itself or climb out of it becomes a host path.
  for (const char* bad :
       {"", ".", "..", "UDID/../..", "UDID//x", "/etc/passwd", "UDID/.", "UDID/"}) {
    auto host = device_path_to_host(root, bad);
    ASSERT_FALSE(host) << bad;
    EXPECT_EQ(host.error().display(), "empty, '.' or '..' segment");
  }
}

TEST(RunLock, ProbeAnswersFreeWithoutAHolder) {
  TempDir dir;
  EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), false);  // no state folder
  std::filesystem::create_directories(dir / ".lumenrik-run");
  EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), false);  // no lock file
  write_text(dir / ".lumenrik-run/lock", "");
  EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), false);  // a file nobody holds
  write_text(dir / "file-root", "");
  EXPECT_EQ(run_lock_held(OsFs(), dir / "file-root").value(), false);
}

TEST(RunLock, HeldByThisProcess) {
  TempDir dir;
  OsFs fs;
  auto lock = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
  // Probing many times never drops the holder's lock (a classic record lock would be gone
  // after the first probe's close).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), true);
  auto second = acquire_run_lock(fs, dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<StoreError::InUse>());
  EXPECT_EQ(second.error().display(),
            path_text(lock_path(dir.path())) + " is in use by another process");

  ASSERT_TRUE(lock->release());
  EXPECT_FALSE(std::filesystem::exists(lock_path(dir.path())));
  EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), false);
  auto again = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(again);
}

ResumeToken token_of(std::uint8_t first, std::uint64_t seq) {
  ResumeToken t;
  for (std::size_t i = 0; i < 16; ++i) t.run_folder_id[i] = static_cast<std::uint8_t>(first + i);
  t.last_seq = seq;
  return t;
}

TEST(ResumeToken, KnownTexts) {
  struct Row {
    ResumeToken token;
    std::string text;
  };
  ResumeToken zero;
  ResumeToken max_seq;
  max_seq.last_seq = UINT64_MAX;
  const Row rows[] = {
      {zero, std::string(32, 'A')},
      {max_seq, std::string(21, 'A') + "P" + std::string(10, '_')},
      // 00 01 .. 0f, then 00 00 00 00 00 00 00 05 in URL-safe base64.
      {token_of(0, 5), "AAECAwQFBgcICQoLDA0ODwAAAAAAAAAF"},
      {token_of(0xF0, 0xFBFF), "8PHy8_T19vf4-fr7_P3-_wAAAAAAAPv_"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(encode_resume_token(r.token), r.text);
    EXPECT_EQ(decode_resume_token(r.text), r.token) << r.text;
  }
}

TEST(ResumeToken, DecodingIsStrict) {
  const std::string good = encode_resume_token(token_of(7, 99));
  ASSERT_TRUE(decode_resume_token(good));
  std::string plus = good;
  plus[3] = '+';
  std::string slash = good;
  slash[3] = '/';
  std::string blank = good;
  blank[31] = ' ';
  for (const std::string& bad :
       {good.substr(0, 31), good + "A", good + "=", good.substr(0, 31) + "=", plus, slash, blank,
        " " + good, std::string(), std::string(44, 'A')}) {
    EXPECT_EQ(decode_resume_token(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace lk::store
