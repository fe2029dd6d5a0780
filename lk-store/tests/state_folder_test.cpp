#include "lk/store/run/state_folder.hpp"

#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include "fifo.hpp"
#endif
#include "journal_fixture.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/run_lock.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

std::string header_line() { return encode_journal_line(0, Record(test_header("UDID-1"))).value(); }

// What a start killed between taking the run lock and its journal's header reaching the disk
// can leave, with the few things that are not such a leftover beside them.
TEST(StateFolder, OnlyAJournalHeaderMakesARun) {
  struct Case {
    const char* what;
    std::function<void(const Path& root)> make;
    StateFolderKind want;
  };
  const Case cases[] = {
      {"nothing", [](const Path&) {}, StateFolderKind::Absent},
      {"a file where the state folder would be",
       [](const Path& root) { write_text(state_dir(root), "x"); }, StateFolderKind::Absent},
      {"an empty state folder", [](const Path& root) { fs::create_directories(state_dir(root)); },
       StateFolderKind::Abandoned},
      {"a lock file nobody holds", [](const Path& root) { write_text(lock_path(root), "1 r\n"); },
       StateFolderKind::Abandoned},
      {"an empty journal",
       [](const Path& root) {
         write_text(lock_path(root), "1 r\n");
         write_text(journal_path(root), "");
       },
       StateFolderKind::Abandoned},
      {"half a header line",
       [](const Path& root) { write_text(journal_path(root), header_line().substr(0, 40)); },
       StateFolderKind::Abandoned},
      {"a header line without its line feed",
       [](const Path& root) {
         const std::string line = header_line();
         write_text(journal_path(root), line.substr(0, line.size() - 1));
       },
       StateFolderKind::Abandoned},
      {"the journal's part file only",
       [](const Path& root) { write_text(part_path(journal_path(root)), header_line()); },
       StateFolderKind::Abandoned},
      {"a whole header", [](const Path& root) { write_text(journal_path(root), header_line()); },
       StateFolderKind::Run},
      {"another record at line 0",
       [](const Path& root) {
         write_text(journal_path(root),
                    encode_journal_line(0, Record(Record::Completed{})).value());
       },
       StateFolderKind::Run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir.path());
    OsFs fs;
    auto kind = inspect_state_folder(fs, dir.path());
    ASSERT_TRUE(kind) << kind.error().display();
    EXPECT_EQ(*kind, c.want) << variant_name(*kind);
  }
}

TEST(StateFolder, AHeldLockWithoutAJournalIsARunBeingMadeAndClearingKeepsTheLock) {
  TempDir dir;
  OsFs fs;
  auto lock = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(lock);
  EXPECT_EQ(inspect_state_folder(fs, dir.path()).value(), StateFolderKind::Held);
  // What the holder finds under its own lock, and clears.
  write_text(journal_path(dir.path()), "");
  write_text(part_path(journal_path(dir.path())), header_line());
  write_text(parked_dir(dir.path()) / "p1", "parked");
  EXPECT_EQ(journal_begins_a_run(fs, dir.path()).value(), false);
  ASSERT_TRUE(clear_abandoned_state_folder(fs, dir.path()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(state_dir(dir.path())))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"lock"});
  ASSERT_TRUE(lock->release());
  EXPECT_EQ(inspect_state_folder(fs, dir.path()).value(), StateFolderKind::Abandoned);
}

// Publishing killed after renaming the state folder leaves it retired; whoever looks at the
// folder next removes it, unless its lock is held (publishing holds it across the rename).
TEST(RetiredStateFolder, RemovedOnceItsLockIsFree) {
  TempDir dir;
  const Path retired = dir / ".lumenrik-run.lk-part";
  write_text(retired / "journal.lkj", header_line());
  write_text(retired / "parked" / "p1", "parked");
  write_text(retired / "trash" / "t1", "trash");
  OsFs fs;
  {
    auto holder = fs.create(retired / "lock");
    ASSERT_TRUE(holder);
    remove_retired_state_folder(fs, dir.path());
    EXPECT_TRUE(fs::exists(retired / "journal.lkj"));
  }
  remove_retired_state_folder(fs, dir.path());
  EXPECT_FALSE(fs::exists(fs::symlink_status(retired)));
  remove_retired_state_folder(fs, dir.path());  // nothing there: nothing happens
  EXPECT_TRUE(fs::exists(dir.path()));
}

// A lock that is no regular file holds nothing: a retired folder left beside a finished
// snapshot with such a lock goes all the same, the lock removed without being followed.
TEST(RetiredStateFolder, ALockThatIsNoFileHoldsNothing) {
  struct Case {
    const char* what;
    std::function<void(const Path& lock, const Path& outside)> make;
  };
  std::vector<Case> cases = {
      {"a folder", [](const Path& lock, const Path&) { write_text(lock / "inside", "x"); }},
  };
#ifndef _WIN32
  cases.push_back({"a FIFO", [](const Path& lock, const Path&) { testing::make_fifo(lock); }});
  cases.push_back({"a link to a file outside", [](const Path& lock, const Path& outside) {
                     fs::create_symlink(outside, lock);
                   }});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Path retired = dir / ".lumenrik-run.lk-part";
    const Path outside = dir / "outside.txt";
    write_text(outside, "kept");
    write_text(retired / "journal.lkj", header_line());
    c.make(retired / "lock", outside);
    OsFs fs;
    auto removed = remove_retired_folder(fs, dir.path());
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_TRUE(removed->has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(retired)));
    EXPECT_EQ(testing::read_text(outside), "kept");
  }
}

}  // namespace
}  // namespace lk::store
