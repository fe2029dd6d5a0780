/*
 * Scripts a FaultFs over a real temporary folder and checks that each trouble shows in the
 * results: errnos on chosen calls, short writes, made-up volume facts and a crash after a byte
 * budget. The tests arm the injector, call through it, then compare results, counters or the files
 * on disk, which they read with the standard library so that the injector has no part in the
 * answer. After reset() the calls must answer from the real file system again.
 */
#include "lk/testkit/fault_fs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "lk/testkit/backup_folder.hpp"

namespace lk::testkit {
namespace {

class FaultFsTest : public ::testing::Test {
 protected:
  TempDir tmp{"lk-faultfs"};
  std::filesystem::path dir = tmp.path();
  FaultFs fs;
};

TEST_F(FaultFsTest, FailsTheNthMatchingCallForTheGivenNumberOfCalls) {
  // The last two numbers are the first matching call to fail and how many fail from there: 2 and 2
  // let call 1 pass, fail calls 2 and 3, and let 4 and 5 pass. The file is never created, so stat
  // of a missing path counts as success.
  fs.fail(FsOp::Stat, EBUSY, "target", 2, 2);
  std::vector<bool> failed;
  for (int i = 0; i < 5; ++i) failed.push_back(!fs.stat(dir / "target"));
  EXPECT_EQ(failed, (std::vector<bool>{false, true, true, false, false}));
  EXPECT_TRUE(fs.stat(dir / "other"));  // another path does not count
  // The counter takes in failed calls and other paths too: 5 on "target" and 1 on "other".
  EXPECT_EQ(fs.calls(FsOp::Stat), 6u);
}

// An injected errno means on every platform what it means to POSIX, read through the store's
// own classes; only a link's EPERM is a file system without links.
TEST_F(FaultFsTest, AnInjectedErrnoMeansTheSameOnEveryPlatform) {
  struct Row {
    FsOp op;
    int err;
    store::IoClass want;
  };
  const Row rows[] = {
      {FsOp::Rename, EACCES, store::IoClass::AccessDenied},
      {FsOp::Rename, EPERM, store::IoClass::AccessDenied},
      {FsOp::HardLink, EACCES, store::IoClass::AccessDenied},
      {FsOp::HardLink, EPERM, store::IoClass::Unsupported},
      {FsOp::HardLink, EXDEV, store::IoClass::CrossVolume},
      {FsOp::HardLink, ENOSPC, store::IoClass::NoSpace},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(row.op) << " errno " << row.err);
    // Without this the previous row's endless fault would still be armed.
    fs.reset();
    fs.fail(row.op, row.err, "", 1, 0);  // for good
    for (int i = 0; i < 3; ++i) {
      if (row.op == FsOp::Rename) {
        auto r = fs.rename(dir / "a", dir / "b");
        ASSERT_FALSE(r);
        EXPECT_EQ(variant_name(store::classify_io_error(r.error())), variant_name(row.want));
      } else {
        auto r = fs.hard_link(dir / "a", dir / "b");
        ASSERT_FALSE(r);
        EXPECT_EQ(variant_name(r.error().io_class), variant_name(row.want));
      }
    }
  }
  fs.reset();
  auto real = fs.rename(dir / "a", dir / "b");
  ASSERT_FALSE(real);
  EXPECT_EQ(store::classify_io_error(real.error()), store::IoClass::NotFound);
}

TEST_F(FaultFsTest, ShortWritesStillLandEveryByte) {
  fs.short_writes(2);
  auto w = fs.create(dir / "f");
  ASSERT_TRUE(w);
  // Takes 2 of the 5 bytes offered; write_all must then loop over the other 9 to reach 11.
  auto n = (*w)->write(store::as_bytes("hello"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  ASSERT_TRUE((*w)->write_all(std::string_view("llo world")));
  ASSERT_TRUE((*w)->sync());
  w->reset();
  std::ifstream in(dir / "f");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello world");
  EXPECT_EQ(fs.bytes_written(), 11u);
}

TEST_F(FaultFsTest, ScriptedVolumeFacts) {
  fs.script_free_space({{100, 1000}, {10, 1000}});
  EXPECT_EQ(fs.free_space(dir).value().available, 100u);
  EXPECT_EQ(fs.free_space(dir).value().available, 10u);
  EXPECT_EQ(fs.free_space(dir).value().available, 10u);  // the last answer repeats
  fs.set_volume_info(store::VolumeInfo{"fat", 7, false, false});
  fs.set_volume_kind(store::VolumeKind::Remote);
  fs.set_cloud_state(true);
  EXPECT_FALSE(fs.volume_info(dir).value().supports_hard_links);
  EXPECT_EQ(fs.volume_kind(dir).value(), store::VolumeKind::Remote);
  EXPECT_TRUE(fs.cloud_state(dir).value());
  fs.reset();
  // A total other than the scripted 1000 shows that the real volume answers again.
  EXPECT_NE(fs.free_space(dir).value().total, 1000u);
  EXPECT_FALSE(fs.cloud_state(dir).value());
}

TEST_F(FaultFsTest, ACrashLetsExactlyNBytesThroughThenFailsEverything) {
  fs.crash_after_bytes(7);
  auto a = fs.create(dir / "a");
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->write_all(std::string_view("12345")));
  auto b = fs.create(dir / "b");
  ASSERT_TRUE(b);
  // The budget of 7 is shared by all files: "a" used 5, so only "ab" of these 6 bytes lands before
  // the crash.
  auto r = (*b)->write_all(std::string_view("abcdef"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs.crashed());
  EXPECT_FALSE((*a)->sync());
  EXPECT_FALSE(fs.stat(dir / "a"));
  EXPECT_FALSE(fs.hard_link(dir / "a", dir / "c"));
  a->reset();
  b->reset();
  EXPECT_EQ(std::filesystem::file_size(dir / "a"), 5u);
  EXPECT_EQ(std::filesystem::file_size(dir / "b"), 2u);
  fs.reset();
  EXPECT_TRUE(fs.stat(dir / "a"));
}

}  // namespace
}  // namespace lk::testkit
