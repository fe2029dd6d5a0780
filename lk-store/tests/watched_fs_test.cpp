// A run's file system once the run was declared over: the call under way goes on, every later
// one is refused, whatever object it goes through, and what is open can still be closed. The
// watch tells the oldest call under way and the journal's last commit.
#include "lk/store/fs/watched_fs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "journal_test_util.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

// The fixture puts a WatchedFs over the real OsFs and keeps hold of its CallWatch, so a test can
// act on the watch and see the effect in the file system, or the other way round. The first test
// opens a writer, a reader and a folder, declares the run over and tries calls through each of
// them. The second enters calls on the watch by hand, then commits a real journal through the same
// file system.
class WatchedFsTest : public ::testing::Test {
 protected:
  std::shared_ptr<CallWatch> watch = std::make_shared<CallWatch>();
  // Must stay below watch: members are initialised in declaration order, and this one copies that
  // pointer.
  WatchedFs fs{std::make_shared<OsFs>(), watch};
  testing::TempDir dir;
};

TEST_F(WatchedFsTest, EveryCallAfterTheRunWasDeclaredOverIsRefusedAndOpenFilesStillClose) {
  const Path file = dir / "file";
  auto writer = fs.create(file);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write_all("bytes"));
  ASSERT_TRUE((*writer)->sync());
  // Another file: the one being written is not shared for reading everywhere.
  { std::ofstream(dir / "other", std::ios::binary) << "read"; }
  auto reader = fs.open(dir / "other");
  ASSERT_TRUE(reader);
  auto folder = fs.open_folder(dir.path());
  ASSERT_TRUE(folder);

  watch->declare_over();
  // Each entry returns whether its call succeeded, so every one must give false.
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"create", [&] { return fs.create(dir / "new").has_value(); }},
      {"stat", [&] { return fs.stat(file).has_value(); }},
      {"rename", [&] { return fs.rename(file, dir / "moved").has_value(); }},
      {"remove", [&] { return fs.remove_file(file).has_value(); }},
      {"link", [&] { return fs.hard_link(file, dir / "linked").has_value(); }},
      {"write", [&] { return (*writer)->write_all("more").has_value(); }},
      {"sync", [&] { return (*writer)->sync().has_value(); }},
      {"identity", [&] { return (*writer)->identity().has_value(); }},
      {"read",
       [&] {
         std::uint8_t buf[4];
         return (*reader)->read(buf).has_value();
       }},
      {"folder's stat", [&] { return (*folder)->stat("file").has_value(); }},
  };
  for (const auto& [name, call] : calls) EXPECT_FALSE(call()) << name;
  EXPECT_EQ(fs.watch_volume(dir.path()), nullptr);
  // This resets the pointer inside the result, which destroys the open file.
  writer->reset();
  reader->reset();
  folder->reset();
  // A bare OsFs looks at the disk, as the watched one refuses stat by now. "bytes" is 5 long; had
  // "more" been written too, it would be 9.
  EXPECT_EQ(OsFs().stat(file)->value().len, 5u) << "a refused call reached the disk";
  // The outer result is the call's success, the inner value whether the entry exists.
  EXPECT_FALSE(OsFs().stat(dir / "moved")->has_value());
  EXPECT_FALSE(watch->in_flight().oldest()) << "a closed file is still counted under way";
}

TEST_F(WatchedFsTest, TheOldestCallUnderWayAndTheLastCommitAreTold) {
  EXPECT_FALSE(watch->in_flight().oldest());
  const auto before = base::MonoClock::now();
  {
    // Both entries last until the block ends, which is why nothing is under way after it.
    auto quick = watch->enter(CallWatch::Weight::Quick);
    ASSERT_TRUE(quick);
    auto bulk = watch->enter(CallWatch::Weight::Bulk);
    ASSERT_TRUE(bulk);
    const CallWatch::InFlight calls = watch->in_flight();
    ASSERT_TRUE(calls.quick && calls.bulk);
    EXPECT_GE(*calls.quick, before);
    EXPECT_LE(*calls.quick, *calls.bulk);
    EXPECT_EQ(calls.oldest(), calls.quick);
  }
  EXPECT_FALSE(watch->in_flight().oldest());

  const Path journal = dir / "journal.lkj";
  auto j = create_journal(fs, journal, testing::test_header());
  ASSERT_TRUE(j);
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(append_record(*j, testing::record_for(i)));
  ASSERT_TRUE(commit_journal(*j, fs));
  EXPECT_EQ(watch->last_commit(), j->last_committed_seq());
  // Three records were appended, so the header does not count towards the number.
  EXPECT_EQ(watch->last_commit(), 3u);
}

}  // namespace
}  // namespace lk::store
