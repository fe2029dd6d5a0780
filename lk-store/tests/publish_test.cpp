#include "lk/store/snapshot/publish.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>

#include "lk/store/run/lock_probe.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/forwarding_fs.hpp"
#include "lk/testkit/open_file_rule_fs.hpp"
#include "snapshot_fixture.hpp"

namespace lk::store {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
using testkit::FsOp;

void write_run(const Path& root, bool completed) {
  std::vector<Record> records = {Record::AttemptStarted{1, "run", "2026-12-13T00:00:00Z", "full"}};
  if (completed) records.push_back(Record::Completed{});
  write_journal(root, test_header(testing::kUdid), records);
  write_text(parked_dir(root) / "x", "parked");
}

bool present(const Path& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

TEST(PublishRun, RetiresACompletedRunAndClearsAnOldRetiredFolder) {
  TempDir dir;
  OsFs fs;
  write_text(dir / ".lumenrik-run.lk-part/old", "left over");
  write_run(dir.path(), true);
  ASSERT_TRUE(publish_run(fs, dir.path()));
  EXPECT_FALSE(present(dir / ".lumenrik-run"));
  EXPECT_FALSE(present(dir / ".lumenrik-run.lk-part"));
}

// A link probe that a program left in the root as it ended is not published beside the
// snapshot; one that another program holds as it probes stays with it.
TEST(PublishRun, ALinkProbeLeftBehindIsNotPublished) {
  TempDir dir;
  OsFs fs;
  write_run(dir.path(), true);
  const Path left = dir / ".lk-links-0123456789abcdef-link.lk-part";
  const Path live = dir / ".lk-links-fedcba9876543210.lk-part";
  write_text(left, "");
  auto maker = fs.create(live);
  ASSERT_TRUE(maker);
  ASSERT_TRUE(publish_run(fs, dir.path()));
  EXPECT_FALSE(present(dir / ".lumenrik-run"));
  EXPECT_FALSE(present(left));
  EXPECT_TRUE(present(live));
}

TEST(PublishRun, KeepsRunsThatAreNotDoneOrNotFree) {
  {  // no Completed record; a stale retired folder still goes
    TempDir dir;
    OsFs fs;
    write_text(dir / ".lumenrik-run.lk-part/old", "left over");
    write_run(dir.path(), false);
    ASSERT_TRUE(publish_run(fs, dir.path()));
    EXPECT_TRUE(present(journal_path(dir.path())));
    EXPECT_FALSE(present(dir / ".lumenrik-run.lk-part"));
  }
  {  // no journal
    TempDir dir;
    OsFs fs;
    std::filesystem::create_directories(state_dir(dir.path()));
    ASSERT_TRUE(publish_run(fs, dir.path()));
    EXPECT_TRUE(present(state_dir(dir.path())));
  }
  {  // another run holds the lock
    TempDir dir;
    OsFs fs;
    write_run(dir.path(), true);
    auto lock = acquire_run_lock(fs, dir.path());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(publish_run(fs, dir.path()));
    EXPECT_TRUE(present(journal_path(dir.path())));
    EXPECT_TRUE(present(lock_path(dir.path())));
    ASSERT_TRUE(lock->release());
    ASSERT_TRUE(publish_run(fs, dir.path()));
    EXPECT_FALSE(present(state_dir(dir.path())));
  }
}

// A run inside a retired folder (it took the lock while publishing had let go, and is about to be
// given its folder back) keeps it through a later publish's clean-up, whether that publish has
// a run to retire or not.
TEST(PublishRun, ARetiredFolderWhoseLockIsHeldStays) {
  for (const bool completed : {false, true}) {
    SCOPED_TRACE(completed ? "a completed run to retire" : "nothing to retire");
    TempDir dir;
    OsFs fs;
    write_text(dir / ".lumenrik-run.lk-part/journal.lkj", "the run inside");
    auto inside = fs.create(dir / ".lumenrik-run.lk-part/lock");
    ASSERT_TRUE(inside);
    write_run(dir.path(), completed);
    (void)publish_run(fs, dir.path());
    EXPECT_TRUE(present(dir / ".lumenrik-run.lk-part/journal.lkj"));
    EXPECT_TRUE(present(dir / ".lumenrik-run.lk-part/lock"));
    EXPECT_TRUE(present(journal_path(dir.path())));
  }
}

// OsFs, except that every rename first asks whether another run could take the run lock now.
class RenameProbeFs final : public testkit::ForwardingFs {
 public:
  explicit RenameProbeFs(Path root)
      : ForwardingFs(std::make_shared<OsFs>()), root_(std::move(root)) {}
  mutable std::vector<bool> lock_free_at_rename;

  base::FmtResult describe(base::Formatter& f) const override { return f.write("RenameProbeFs"); }
  Result<void, IoError> rename(const Path& from, const Path& to) const override {
    // Another run's attempt, on its own descriptor.
    OsFs other;
    auto lock = acquire_run_lock(other, root_);
    lock_free_at_rename.push_back(lock.has_value());
    if (lock) (void)lock->release();
    return inner().rename(from, to);
  }
  Result<void, IoError> rename_new(const Path& from, const Path& to) const override {
    OsFs other;
    auto lock = acquire_run_lock(other, root_);
    lock_free_at_rename.push_back(lock.has_value());
    if (lock) (void)lock->release();
    return inner().rename_new(from, to);
  }

 private:
  Path root_;
};

TEST(PublishRun, NoRunCanTakeTheLockWhileTheFolderIsRenamed) {
  TempDir dir;
  write_run(dir.path(), true);
  RenameProbeFs fs(dir.path());
  ASSERT_TRUE(publish_run(fs, dir.path()));
  EXPECT_EQ(fs.lock_free_at_rename, std::vector<bool>{false});
  EXPECT_FALSE(present(state_dir(dir.path())));
}

// While publishing holds the lock, a run that tries to open the folder is
// turned away; the lock moves with the folder and is let go there, never at the
// state folder's name (it may belong to a new run's folder by then).
TEST(PublishRun, HoldsTheLockAcrossTheRename) {
  TempDir dir;
  auto fault = std::make_shared<testkit::FaultFs>();
  write_run(dir.path(), true);
  // The sync after the rename fails: by then the folder is retired and the lock
  // was held.
  fault->fail(FsOp::Sync, EIO);
  auto r = publish_run(*fault, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<StoreError::Io>()->op, "flush");
  EXPECT_FALSE(present(state_dir(dir.path())));
  EXPECT_TRUE(present(dir / ".lumenrik-run.lk-part/journal.lkj"));
  EXPECT_FALSE(*lock_file_held(OsFs(), dir / ".lumenrik-run.lk-part/lock"));

  TempDir other;
  OsFs fs;
  write_run(other.path(), true);
  testkit::FaultFs renames(std::make_shared<OsFs>());
  // A rename that fails for good leaves the folder as it was and frees the
  // lock.
  renames.fail(FsOp::Rename, EIO, "", 1, 0);
  ASSERT_FALSE(publish_run(renames, other.path()));
  EXPECT_TRUE(present(journal_path(other.path())));
  EXPECT_FALSE(*run_lock_held(OsFs(), other.path()));
  EXPECT_TRUE(acquire_run_lock(fs, other.path()));
}

// A held state folder that is not where its name says when it is to be moved aside (another
// mover has it away for a moment) makes the discard or publish busy, and removes nothing.
TEST(PublishRun, AHeldFolderAwayFromItsNameIsBusyNotGone) {
  for (const bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discard" : "publish");
    TempDir dir;
    write_run(dir.path(), true);
    testkit::FaultFs fault(std::make_shared<OsFs>());
    auto held = acquire_run_lock(fault, dir.path());
    ASSERT_TRUE(held) << held.error().display();
    fault.fail(FsOp::Rename, ENOENT, ".lumenrik-run", 1, 1);
    if (discard) {
      auto r = discard_state_folder(fault, dir.path(), *held);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<StoreError::InUse>()) << r.error().display();
    } else {
      auto r = publish_run(fault, dir.path(), *held);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<StoreError::InUse>()) << r.error().display();
    }
    EXPECT_TRUE(present(journal_path(dir.path())));
  }
}

// A lock file that another program moved aside and put a copy in the place of (a sync tool, an
// editor: the holder shares deletion, so this works under Windows' rules too), or whose folder
// another program moved away (a publisher whose retried move took it along, where an open file
// does not stop a rename), is no longer the holder's: publishing and a discard confirm it before
// their first change, and change nothing. The run's publish stops with the lock lost; a discard,
// which did nothing yet, is refused as by any other holder.
TEST(PublishRun, ALockReplacedOrMovedUnderItsHolderChangesNothing) {
  int ran = 0;
  for (const bool discard : {false, true}) {
    for (const bool moved : {false, true}) {
      SCOPED_TRACE(std::string(discard ? "discard" : "publish") +
                   (moved ? ", moved" : ", replaced"));
      TempDir dir;
      write_run(dir.path(), true);
      write_text(dir / "left.lk-part", "part");
      OsFs fs;
      auto held = acquire_run_lock(fs, dir.path());
      ASSERT_TRUE(held) << held.error().display();
      const Path lock = lock_path(dir.path());
      const Path away = dir / "away";
      std::error_code ec;
      if (moved) {
        std::filesystem::rename(state_dir(dir.path()), away, ec);
      } else {
        std::filesystem::rename(lock, dir / "aside", ec);
        if (!ec) write_text(lock, read_text(dir / "aside"));
      }
      // Where a folder with a file held inside cannot be moved (NTFS), nothing takes the lock
      // this way.
      if (ec) {
        std::cout << "a held lock cannot be " << (moved ? "moved" : "replaced")
                  << " here: " << ec.message() << "\n";
        continue;
      }
      ++ran;
      if (discard) {
        auto r = discard_state_folder(fs, dir.path(), *held);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<StoreError::InUse>()) << r.error().display();
      } else {
        auto r = publish_run(fs, dir.path(), *held);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find("replaced or removed"), std::string::npos);
      }
      EXPECT_FALSE(held->held());
      const Path folder = moved ? away : state_dir(dir.path());
      EXPECT_TRUE(present(folder / "journal.lkj"));
      EXPECT_TRUE(present(folder / "lock"));
      EXPECT_TRUE(present(dir / "left.lk-part"));
      EXPECT_FALSE(present(dir / ".lumenrik-run.lk-part"));
    }
  }
  if (ran == 0) GTEST_SKIP() << "a held lock can be neither replaced nor moved here";
}

// A root on a volume that cannot flush folders at all (as some shares answer) is retired all
// the same; only a flush that failed keeps publishing from succeeding.
TEST(PublishRun, AVolumeThatCannotFlushFoldersStillRetires) {
  for (int err : {EINVAL, ENOSYS}) {
    SCOPED_TRACE(err);
    TempDir dir;
    write_run(dir.path(), true);
    testkit::FaultFs fault(std::make_shared<OsFs>());
    fault.fail(FsOp::Sync, err, "", 1, 0);
    ASSERT_TRUE(publish_run(fault, dir.path()));
    EXPECT_FALSE(present(state_dir(dir.path())));
    EXPECT_FALSE(present(dir / ".lumenrik-run.lk-part"));
  }
}

TEST(PublishRun, ARetiredFolderThatCannotBeDeletedStays) {
  TempDir dir;
  testkit::FaultFs fault(std::make_shared<OsFs>());
  write_run(dir.path(), true);
  // The retired name is free before the rename, so the first removal is the one after it.
  fault.fail(FsOp::RemoveDirAll, EIO, ".lumenrik-run.lk-part", 1, 0);
  ASSERT_TRUE(publish_run(fault, dir.path()));
  EXPECT_FALSE(present(state_dir(dir.path())));
  EXPECT_TRUE(present(dir / ".lumenrik-run.lk-part"));
  fault.reset();
  write_run(dir.path(), false);
  ASSERT_TRUE(publish_run(fault, dir.path()));
  EXPECT_FALSE(present(dir / ".lumenrik-run.lk-part"));
}

// Only another holder keeps a completed run's folder; a lock that cannot be taken for any
// other reason is a failure the caller hears about.
TEST(PublishRun, ALockThatCannotBeTakenIsAFailureNotAHolder) {
  struct Case {
    const char* what;
    FsOp op;
    int err;
    bool leftover_lock_file;  // so that taking it goes through append
    bool succeeds;
  };
  const Case cases[] = {
      {"held, seen as the file is made", FsOp::Create, EBUSY, false, true},
      {"held, seen as the file is opened", FsOp::Append, EBUSY, true, true},
      {"the file cannot be made", FsOp::Create, EIO, false, false},
      {"the file cannot be opened", FsOp::Append, EIO, true, false},
      {"the file may not be opened", FsOp::Append, EACCES, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_run(dir.path(), true);
    if (c.leftover_lock_file) write_text(lock_path(dir.path()), "1 crashed\n");
    testkit::FaultFs fault(std::make_shared<OsFs>());
    fault.fail(c.op, c.err, "/.lumenrik-run/lock", 1, 0);
    auto r = publish_run(fault, dir.path());
    EXPECT_EQ(r.has_value(), c.succeeds);
    EXPECT_TRUE(present(journal_path(dir.path())));
  }
}

using testkit::OpenFileRuleFs;

// Where the run lock's own open file stops the state folder's rename, publishing still
// retires it.
TEST(PublishRun, RetiresWhereAFolderWithAnOpenFileCannotBeRenamed) {
  TempDir dir;
  write_run(dir.path(), true);
  OpenFileRuleFs fs(true);
  ASSERT_TRUE(publish_run(fs, dir.path()));
  EXPECT_FALSE(present(state_dir(dir.path())));
  EXPECT_FALSE(present(dir / ".lumenrik-run.lk-part"));
}

// A run that takes the lock just as publishing lets go of it keeps its folder, lock and
// journal, both where the open lock stops the rename and where it does not.
TEST(PublishRun, ARunThatTakesTheLockAsPublishingLetsGoKeepsItsFolder) {
  for (bool rule : {true, false}) {
    SCOPED_TRACE(rule ? "an open file stops the rename" : "a rename refused once for no rule");
    TempDir dir;
    write_run(dir.path(), true);
    OpenFileRuleFs fs(rule);
    fs.refuse_next_rename = !rule;
    std::optional<RunLock> other;
    fs.before_rename = [&] {
      if (other || fs.refuse_next_rename) return;
      auto held = run_lock_held(OsFs(), dir.path());
      ASSERT_TRUE(held);
      if (*held) return;
      auto taken = acquire_run_lock(fs, dir.path());
      ASSERT_TRUE(taken) << taken.error().display();
      other = std::move(*taken);
    };
    ASSERT_TRUE(publish_run(fs, dir.path()));
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(present(journal_path(dir.path())));
    EXPECT_TRUE(present(parked_dir(dir.path()) / "x"));
    EXPECT_TRUE(*run_lock_held(OsFs(), dir.path()));
    EXPECT_FALSE(present(dir / ".lumenrik-run.lk-part"));
    // Once that run lets go, the completed run is retired.
    fs.before_rename = nullptr;
    ASSERT_TRUE(other->release());
    ASSERT_TRUE(publish_run(fs, dir.path()));
    EXPECT_FALSE(present(state_dir(dir.path())));
  }
}

// Where the open lock stops the rename, publishing lets the lock go and takes it again inside
// the retired folder. A reader that holds the free lock file in that gap (a scanner, sharing
// reading only) is no run: the folder is not given back. One that lets go within the waits of a
// removal is waited out; one that stays leaves the folder retired for the next clean-up, and the
// run published all the same.
TEST(PublishRun, AReaderOfTheFreeLockInTheGapIsNoRun) {
  struct Case {
    const char* what;
    std::size_t refusals;  // 0: holds on
    bool cleared;          // the retired folder is gone too
  };
  const Case cases[] = {
      {"lets go after a while", 10, true},
      {"holds on", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_run(dir.path(), true);
    OpenFileRuleFs fs(true);
    const Path retired = dir / ".lumenrik-run.lk-part";
    fs.after_rename = [&](const Path&, const Path& to) {
      if (to == retired) fs.hold_for_reading(retired / "lock", c.refusals);
    };
    auto held = acquire_run_lock(fs, dir.path());
    ASSERT_TRUE(held) << held.error().display();
    auto r = publish_run(fs, dir.path(), *held);
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_GT(fs.refused_by_readers(), 6u);
    EXPECT_FALSE(present(state_dir(dir.path())));
    EXPECT_EQ(present(retired), !c.cleared);
    if (c.cleared) continue;
    // Once the reader lets go, the next publishing in the root clears what was left.
    fs.after_rename = nullptr;
    fs.let_go_of_reader(retired / "lock");
    ASSERT_TRUE(publish_run(fs, dir.path()));
    EXPECT_FALSE(present(retired));
  }
}

// The snapshot folder of a run that never completed is part of that run: the discard takes it,
// and counts its bytes, so that the folder takes a new run. What no journal names as an
// unfinished run's own folder stays: a completed run's verified snapshot, the folder beside an
// unreadable journal, one a header names with no plain folder name, a link in its place.
TEST(PublishRun, ADiscardTakesOnlyAnUnfinishedRunsOwnSnapshotFolder) {
  struct Row {
    const char* what;
    std::function<void(const Path& root)> write;
    bool snapshot_goes;
  };
  const std::string udid = testing::kUdid;
  const std::vector<Row> rows = {
      {"unfinished", [](const Path& root) { write_run(root, false); }, true},
      {"completed", [](const Path& root) { write_run(root, true); }, false},
      {"unreadable journal",
       [](const Path& root) { write_text(journal_path(root), "no journal at all\n"); }, false},
      {"a header naming no plain folder",
       [](const Path& root) {
         write_journal(root, test_header(".."),
                       {Record::AttemptStarted{1, "run", "2026-12-13T00:00:00Z", "full"}});
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    OsFs fs;
    row.write(dir.path());
    write_text(dir / udid / "Snapshot" / "ab" / "blob", std::string(1000, 'b'));
    write_text(dir / udid / "Status.plist", std::string(24, 's'));
    auto held = acquire_run_lock(fs, dir.path());
    ASSERT_TRUE(held) << held.error().display();
    auto r = discard_state_folder(fs, dir.path(), *held);
    ASSERT_TRUE(r && r->has_value()) << (r ? "busy" : r.error().display());
    EXPECT_FALSE(present(state_dir(dir.path())));
    EXPECT_EQ(present(dir / udid), !row.snapshot_goes);
    if (row.snapshot_goes) {
      EXPECT_GE(**r, 1024u);
    }
  }

  // A link named like the device folder is removed by no one: what it leads to stays too.
  TempDir dir;
  TempDir outside;
  OsFs fs;
  write_run(dir.path(), false);
  write_text(outside / "keep", "outside");
  std::error_code ec;
  std::filesystem::create_directory_symlink(outside.path(), dir / udid, ec);
  if (ec) GTEST_SKIP() << "no link to a folder can be made here: " << ec.message();
  auto held = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(held) << held.error().display();
  auto r = discard_state_folder(fs, dir.path(), *held);
  ASSERT_TRUE(r && r->has_value()) << (r ? "busy" : r.error().display());
  EXPECT_TRUE(present(dir / udid));
  EXPECT_EQ(read_text(outside / "keep"), "outside");
}

// A journal the disk refuses to read for now still names the run's snapshot folder: the discard
// changes nothing and says so, and asked again once the journal reads, takes both.
TEST(PublishRun, ADiscardThatCannotReadTheJournalNowChangesNothing) {
  const std::string udid = testing::kUdid;
  TempDir dir;
  write_run(dir.path(), false);
  write_text(dir / udid / "Snapshot" / "ab" / "blob", std::string(1000, 'b'));
  testkit::FaultFs fs;
  fs.fail(FsOp::Read, EIO, "journal.lkj", 1, 0);
  {
    auto held = acquire_run_lock(fs, dir.path());
    ASSERT_TRUE(held) << held.error().display();
    auto r = discard_state_folder(fs, dir.path(), *held);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StoreError::Io>()) << r.error().display();
    EXPECT_TRUE(present(journal_path(dir.path())));
    EXPECT_TRUE(present(dir / udid / "Snapshot" / "ab" / "blob"));
  }
  fs.reset();
  auto held = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(held) << held.error().display();
  auto r = discard_state_folder(fs, dir.path(), *held);
  ASSERT_TRUE(r && r->has_value()) << (r ? "busy" : r.error().display());
  EXPECT_FALSE(present(state_dir(dir.path())));
  EXPECT_FALSE(present(dir / udid));
}

// The same gap where the file system keeps a deleted file's name while a reader that shares
// everything holds it (FAT, exFAT, many shares, older Windows): a discard that has moved the run
// aside is done, whatever the reader of its free lock keeps; it does not call the folder busy.
TEST(PublishRun, ADiscardThatRetiredTheRunIsDoneWhateverAReaderOfItsLockKeeps) {
  TempDir dir;
  write_run(dir.path(), false);
  OpenFileRuleFs fs(true);
  const Path retired = dir / ".lumenrik-run.lk-part";
  fs.after_rename = [&](const Path&, const Path& to) {
    if (to == retired) fs.hold_for_reading(retired / "lock");
  };
  auto held = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(held) << held.error().display();
  auto r = discard_state_folder(fs, dir.path(), *held);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->has_value());
  EXPECT_FALSE(present(state_dir(dir.path())));
  EXPECT_TRUE(present(retired));
  fs.after_rename = nullptr;
  fs.let_go_of_reader(retired / "lock");
  EXPECT_FALSE(remove_retired_state_folder(fs, dir.path()));
  EXPECT_FALSE(present(retired));
}

// Where a deleted file keeps its name while a reader that shares everything holds it, the
// clean-up of a retired state folder meets a lock being deleted: publishing and a discard that
// retired the run succeed all the same and the retired folder stays; beside it a start's
// clean-up and a plan's look find the folder in the way, as a held one (busy), never a folder
// that is not empty. Once the reader lets go, the next clean-up removes it.
TEST(PublishRun, ALockBeingDeletedInTheRetiredFolderStaysUntilItsReaderLetsGo) {
  for (const bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discard" : "publish");
    TempDir dir;
    write_run(dir.path(), !discard);
    OpenFileRuleFs fs(true);
    const Path retired = dir / ".lumenrik-run.lk-part";
    fs.after_rename = [&](const Path&, const Path& to) {
      if (to == retired) fs.hold_sharing_delete(retired / "lock");
    };
    auto held = acquire_run_lock(fs, dir.path());
    ASSERT_TRUE(held) << held.error().display();
    if (discard) {
      auto r = discard_state_folder(fs, dir.path(), *held);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(r->has_value());
    } else {
      auto r = publish_run(fs, dir.path(), *held);
      ASSERT_TRUE(r) << r.error().display();
    }
    fs.after_rename = nullptr;
    EXPECT_FALSE(present(state_dir(dir.path())));
    EXPECT_TRUE(present(retired));
    EXPECT_TRUE(fs.delete_pending(retired / "lock"));
    auto look = look_at_retired_folder(fs, dir.path());
    ASSERT_TRUE(look) << look.error().display();
    EXPECT_EQ(*look, RetiredFolder::Held);
    EXPECT_TRUE(remove_retired_state_folder(fs, dir.path()));
    EXPECT_TRUE(present(retired));
    fs.let_go_of_reader(retired / "lock");
    EXPECT_FALSE(remove_retired_state_folder(fs, dir.path()));
    EXPECT_FALSE(present(retired));
  }
}

// Before every call it passes on, another run (on its own descriptors) tries to take the run
// lock; one that gets it while the completed run's journal is there has got in between, and
// leaves at once.
class IntruderFs final : public testkit::ForwardingFs {
 public:
  IntruderFs(std::shared_ptr<StoreFs> inner, Path root)
      : ForwardingFs(std::move(inner)), root_(std::move(root)) {}
  bool armed = false;
  mutable bool got_in = false;

  base::FmtResult describe(base::Formatter& f) const override { return f.write("IntruderFs"); }
  Result<std::optional<FileStat>, IoError> stat(const Path& p) const override {
    try_in();
    return inner().stat(p);
  }
  Result<std::unique_ptr<FsWriter>, IoError> create(const Path& p) const override {
    try_in();
    return inner().create(p);
  }
  Result<std::unique_ptr<FsWriter>, IoError> append(const Path& p) const override {
    try_in();
    return inner().append(p);
  }
  Result<void, IoError> rename(const Path& from, const Path& to) const override {
    try_in();
    return inner().rename(from, to);
  }
  Result<void, IoError> rename_new(const Path& from, const Path& to) const override {
    try_in();
    return inner().rename_new(from, to);
  }
  Result<void, IoError> remove_file(const Path& p) const override {
    try_in();
    return inner().remove_file(p);
  }
  Result<void, IoError> remove_dir_all(const Path& p) const override {
    try_in();
    return inner().remove_dir_all(p);
  }
  Result<void, IoError> sync(const Path& p) const override {
    try_in();
    return inner().sync(p);
  }

 private:
  void try_in() const {
    if (!armed) return;
    OsFs other;
    auto lock = acquire_run_lock(other, root_);
    if (!lock) return;
    got_in = got_in || present(journal_path(root_));
    (void)lock->release();
  }

  Path root_;
};

// A run that has just committed its completion hands its lock to publishing: no other run can
// take the folder before it is moved aside, where letting go and taking the lock anew would let
// one in. Where the open lock stops the rename, the folder is still retired.
TEST(PublishRun, WithTheLockHandedOverNoRunGetsInBeforeTheFolderMoves) {
  for (bool rule : {false, true}) {
    SCOPED_TRACE(rule ? "an open file stops the rename" : "the rename goes under the lock");
    TempDir dir;
    write_run(dir.path(), true);
    write_text(dir / ".lumenrik-run.lk-part/old", "left over");
    IntruderFs fs(std::make_shared<OpenFileRuleFs>(rule), dir.path());
    auto held = acquire_run_lock(fs, dir.path());
    ASSERT_TRUE(held);
    // Where the rename is refused the lock is let go on purpose (move_aside); only the
    // instants before that are watched there.
    fs.armed = !rule;
    ASSERT_TRUE(publish_run(fs, dir.path(), *held));
    EXPECT_FALSE(fs.got_in);
    EXPECT_FALSE(held->held());
    EXPECT_FALSE(present(journal_path(dir.path())));
    EXPECT_FALSE(present(dir / ".lumenrik-run.lk-part"));
  }
}

// Without a journal to retire, or when the folder cannot be looked at, the lock stays with the
// caller, who lets it go (or removes the resume state under it).
TEST(PublishRun, AHandedLockStaysWithTheCallerWhenNothingIsRetired) {
  {
    TempDir dir;
    OsFs fs;
    auto held = acquire_run_lock(fs, dir.path());
    ASSERT_TRUE(held);
    ASSERT_TRUE(publish_run(fs, dir.path(), *held));
    EXPECT_TRUE(held->held());
    EXPECT_TRUE(present(state_dir(dir.path())));
  }
  {
    TempDir dir;
    write_run(dir.path(), true);
    testkit::FaultFs fault(std::make_shared<OsFs>());
    auto held = acquire_run_lock(fault, dir.path());
    ASSERT_TRUE(held);
    fault.fail(FsOp::Stat, EIO, ".lumenrik-run.lk-part", 1, 0);
    ASSERT_FALSE(publish_run(fault, dir.path(), *held));
    EXPECT_TRUE(held->held());
    EXPECT_TRUE(present(journal_path(dir.path())));
  }
}

}  // namespace
}  // namespace lk::store
