// A destination that refuses to rename or remove a file anyone holds open, the store's own
// handles included (a share through a user-space SMB client): the run's state is made, left
// and retired there all the same, and the lock a newcomer takes is never removed under it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "journal_fixture.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/store/snapshot/base_check.hpp"
#include "lk/store/snapshot/publish.hpp"
#include "lk/testkit/busy_open_files_fs.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using testing::TempDir;
using testkit::BusyOpenFilesFs;

bool present(const Path& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

const RetrySleep kNoSleep = [](std::chrono::milliseconds) {};

// A run's whole life in the state folder: the lock taken, the journal made and committed to
// (held open throughout), then published (retired and removed), discarded, or left resumable
// (the lock let go, the journal kept), or, for a start refused before anything was written, the
// folder left as if never made.
TEST(BusyShare, TheRunsStateIsMadeLeftAndRetiredWhereOpenFilesCannotMove) {
  enum class End { Publish, Discard, LeaveResumable, LeaveEmpty };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {{"published", End::Publish},
                        {"discarded", End::Discard},
                        {"left resumable", End::LeaveResumable},
                        {"left before a journal", End::LeaveEmpty}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Path root = dir.path();
    BusyOpenFilesFs fs;
    auto lock = acquire_run_lock(fs, root);
    ASSERT_TRUE(lock) << lock.error().display();
    if (c.end == End::LeaveEmpty) {
      ASSERT_TRUE(leave_state_folder(fs, root, *lock));
      EXPECT_FALSE(present(state_dir(root)));
      EXPECT_TRUE(fs.open_paths().empty());
      continue;
    }
    auto journal = create_journal(fs, journal_path(root), test_header("udid"));
    ASSERT_TRUE(journal) << journal.error().display();
    EXPECT_FALSE(present(part_path(journal_path(root))));
    EXPECT_TRUE(journal->holds_file());
    ASSERT_TRUE(journal_names_its_file(*journal, fs).value_or(false));
    ASSERT_TRUE(append_record(*journal, Record::Completed{}));
    ASSERT_TRUE(commit_journal(*journal, fs));
    // Let go first: on Windows the journal held for writing refuses readers.
    release_journal_file(*journal);
    auto read = read_journal(OsFs(), journal_path(root));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_TRUE(read->state.completed);
    if (c.end == End::Publish || c.end == End::Discard) {
      if (c.end == End::Publish) {
        ASSERT_TRUE(publish_run(fs, root, *lock));
      } else {
        auto gone = discard_state_folder(fs, root, *lock);
        ASSERT_TRUE(gone) << gone.error().display();
        EXPECT_TRUE(gone->has_value());
      }
      EXPECT_FALSE(present(state_dir(root)));
      EXPECT_FALSE(present(root / ".lumenrik-run.lk-part"));
    } else {
      ASSERT_TRUE(lock->release());
      EXPECT_FALSE(present(lock_path(root)));
      EXPECT_TRUE(present(journal_path(root)));
    }
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(fs.open_paths().empty());
  }
}

// The lock is closed before its removal there: a newcomer that opens it in that instant holds
// it, the removal is refused as long as it does, and its lock stays whole.
TEST(BusyShare, ALockTakenAsItsHolderClosesItStaysWithTheNewcomer) {
  TempDir dir;
  const Path root = dir.path();
  BusyOpenFilesFs fs;
  auto lock = acquire_run_lock(fs, root);
  ASSERT_TRUE(lock) << lock.error().display();
  std::optional<RunLock> newcomer;
  bool taking = false;  // the newcomer's own looks at the file close handles too
  fs.after_close([&](const Path& closed) {
    if (taking || newcomer || closed != lock_path(root).lexically_normal()) return;
    taking = true;
    auto taken = acquire_existing_run_lock(fs, root);
    ASSERT_TRUE(taken && *taken) << (taken ? "no state folder" : taken.error().display());
    newcomer = std::move(**taken);
  });
  EXPECT_FALSE(lock->release(kNoSleep));
  fs.after_close(nullptr);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(present(lock_path(root)));
  EXPECT_TRUE(*run_lock_held(OsFs(), root));
  ASSERT_TRUE(newcomer->confirm());
  ASSERT_TRUE(newcomer->release());
  EXPECT_FALSE(present(lock_path(root)));
}

// The probe of whether the destination takes hard links leaves no file of its own behind.
TEST(BusyShare, TheLinkProbeLeavesNothingBehind) {
  TempDir dir;
  BusyOpenFilesFs fs;
  EXPECT_TRUE(hard_links_work_in(fs, dir.path()).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()))
      << std::filesystem::directory_iterator(dir.path())->path();
  EXPECT_TRUE(fs.open_paths().empty());
}

}  // namespace
}  // namespace lk::store
