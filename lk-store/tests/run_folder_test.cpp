#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/testkit/forwarding_fs.hpp"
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

// Counts the removals of empty folders it is asked for.
class RemovalCountingFs final : public lk::testkit::ForwardingFs {
 public:
  RemovalCountingFs() : ForwardingFs(std::make_shared<OsFs>()) {}
  Result<void, IoError> remove_empty_dir(const Path& p) const override {
    ++removals;
    return ForwardingFs::remove_empty_dir(p);
  }
  mutable int removals = 0;
};

// Two requests starting at once can both find the state folder missing and both make it. The
// one refused must not even try to remove it while the other's lock is inside: on Windows that
// try is an open for deleting, which for its instant refuses the folder to the run holding it.
TEST(RunLock, ARequestThatMadeTheStateFolderLeavesItToTheRunThatTookIt) {
  TempDir dir;
  RemovalCountingFs fs;
  std::optional<RunLock> winner;
  {
    MadeStateFolder made(fs, dir.path());
    *made.made() = true;
    auto lock = acquire_run_lock(fs, dir.path());
    ASSERT_TRUE(lock);
    winner.emplace(std::move(*lock));
  }
  EXPECT_EQ(fs.removals, 0);
  EXPECT_TRUE(std::filesystem::exists(lock_path(dir.path())));
  ASSERT_TRUE(winner->release());
  {
    MadeStateFolder made(fs, dir.path());
    *made.made() = true;
  }
  EXPECT_EQ(fs.removals, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / ".lumenrik-run"));
}

// Refuses the next few looks at a file's identity as in use.
class BusyIdentityFs final : public lk::testkit::ForwardingFs {
 public:
  BusyIdentityFs() : ForwardingFs(std::make_shared<OsFs>()) {}
  Result<FileIdentity, IoError> file_identity(const Path& p) const override {
    if (refusals > 0) {
      --refusals;
      return make_unexpected(IoError::from_posix_errno(EBUSY));
    }
    return ForwardingFs::file_identity(p);
  }
  mutable int refusals = 0;
};

// A look at the lock that another program's open refuses for an instant is asked again; only
// one that stays refused ends the run, as busy.
TEST(RunLock, ALookAtTheLockRefusedForAnInstantIsAskedAgain) {
  TempDir dir;
  BusyIdentityFs fs;
  auto lock = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(lock);
  fs.refusals = 2;
  EXPECT_TRUE(lock->confirm());
  EXPECT_EQ(fs.refusals, 0);
  fs.refusals = 1000;
  auto refused = lock->confirm();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StoreError::InUse>()) << refused.error().display();
  fs.refusals = 0;
  EXPECT_TRUE(lock->confirm());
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
