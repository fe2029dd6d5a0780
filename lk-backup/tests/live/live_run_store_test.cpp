#include "lk/backup/live/live_run_store.hpp"

#include <gtest/gtest.h>

#include "live_fixture.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/snapshot/planner.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/file_key.hpp"
#include "lk/testkit/forwarding_fs.hpp"
#include "lk/testkit/open_file_rule_fs.hpp"
#include "lk/testkit/placeholder_fs.hpp"

namespace lk::backup::live {
namespace {

using namespace test;
using Kind = BackupError::Kind;

const std::string kBlobId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";

using RunStoreTest = LiveStoreFixture;

TEST_F(RunStoreTest, ANewRunFolderJournalsItsFirstAttemptUnderItsLock) {
  auto store = open(params());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->attempt(), 1U);
  EXPECT_TRUE(store->previous_run_ids().empty());
  EXPECT_FALSE(store->needs_seeding());
  EXPECT_EQ(store->initial_counters(), Counters{});
  auto token_of = store::decode_resume_token(store->resume_token());
  ASSERT_TRUE(token_of);
  EXPECT_EQ(token_of->last_seq, 1U);
  EXPECT_TRUE(fs::is_directory(root / kUdid));
  auto records = journal_records(root);
  ASSERT_EQ(records.size(), 1U);
  const auto* started = std::get_if<Record::AttemptStarted>(&records[0].value);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->attempt, 1U);
  EXPECT_EQ(started->run_id, "run-1");
  EXPECT_EQ(started->planned_mode, "full");
  EXPECT_EQ(started->at.back(), 'Z');
  // The lock file names the holder: this computer and process, and the run. Where a reader
  // conflicts with the holder (Windows), the held file is read by nobody.
  if (!fsys->probe_blocks_takers()) {
    auto lease = store::read_lock_content(*fsys, store::lock_path(root));
    ASSERT_TRUE(lease && *lease && (*lease)->lease);
    EXPECT_EQ((*lease)->lease->pid, static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ((*lease)->lease->run_id, "run-1");
    EXPECT_EQ((*lease)->lease->host, store::own_lease(0, "").host);
    EXPECT_EQ(read_text(store::lock_path(root)), store::lease_line_text(*(*lease)->lease));
  }

  // A second opener of the held run folder is refused at once.
  auto second = open_live_run(fsys, nullptr, "test", params(), RunPlan{}, token);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Kind::BackupRunning);

  ASSERT_TRUE(store->end_attempt("device.disconnected", true, std::nullopt));
  EXPECT_FALSE(fs::exists(store::lock_path(root)));
  records = journal_records(root);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<Record::AttemptEnded>(records[1].value));
}

TEST_F(RunStoreTest, ALockFileLeftBehindIsTakenAgain) {
  fs::create_directories(store::state_dir(root));
  put(store::lock_path(root), "1 crashed-run\n");
  // Without a journal the folder holds no run: the plan is a new one.
  auto plan = port.select_base(params(), token);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->planned, PlannedMode::Full);
  auto store = open_live_run(fsys, nullptr, "test", params(), *plan, token);
  ASSERT_TRUE(store) << store.error().display();
  // Its line comes after the one left behind (read where readers do not conflict with the
  // holder: not on Windows).
  if (!fsys->probe_blocks_takers()) {
    auto lease = store::read_lock_content(*fsys, store::lock_path(root));
    ASSERT_TRUE(lease && *lease && (*lease)->lease);
    EXPECT_EQ((*lease)->lease->run_id, "run-1");
    EXPECT_EQ(read_text(store::lock_path(root)),
              "1 crashed-run\n" + store::lease_line_text(*(*lease)->lease));
  }
}

// Where access denied may be a lock file being deleted (Windows), the taker waits for it eight
// times, 1275 ms in all, then calls the folder busy. Where it is only ever the file system's own
// refusal (POSIX: the immutable flag, another user's mode), it is answered at once: the
// destination cannot be written, naming the lock file.
TEST_F(RunStoreTest, ALockThatIsDeniedIsWaitedForOnlyWhereItMayBeBeingDeleted) {
  class DenialFs final : public testkit::ForwardingFs {
   public:
    DenialFs(std::shared_ptr<const store::StoreFs> inner, bool deletion)
        : ForwardingFs(std::move(inner)), deletion_(deletion) {}
    bool denial_may_be_deletion() const override { return deletion_; }

   private:
    bool deletion_;
  };
  struct Case {
    int err;
    bool deletion;
  };
  for (const Case c : {Case{EACCES, true}, Case{EACCES, false}, Case{EPERM, false}}) {
    SCOPED_TRACE(::testing::Message() << "errno " << c.err << (c.deletion ? ", deletion" : ""));
    auto faulty = std::make_shared<testkit::FaultFs>();
    faulty->fail(testkit::FsOp::Create, c.err, "lock", 1, 0);
    auto denying = std::make_shared<DenialFs>(faulty, c.deletion);
    std::vector<std::chrono::milliseconds> waits;
    OpenOptions options{[&](std::chrono::milliseconds d) { waits.push_back(d); }};
    auto store = open_live_run(denying, nullptr, "test", params(), RunPlan{}, token, options);
    ASSERT_FALSE(store);
    if (!c.deletion) {
      EXPECT_EQ(store.error().kind(), Kind::DestinationNotWritable) << store.error().display();
      EXPECT_NE(store.error().display().find(store::path_text(store::lock_path(root))),
                std::string::npos)
          << store.error().display();
      EXPECT_EQ(waits.size(), 0U);
      continue;
    }
    EXPECT_EQ(store.error().kind(), Kind::BackupRunning);
    ASSERT_EQ(waits.size(), 8U);
    std::chrono::milliseconds total{0};
    for (auto w : waits) total += w;
    EXPECT_EQ(total.count(), 1275);
  }
}

TEST_F(RunStoreTest, AResumedRunCutsATornTailAndCountsItsAttempts) {
  {
    auto first = open(params());
    ASSERT_TRUE(first->end_attempt("device.disconnected", true, std::nullopt));
  }
  {
    auto p = params(RequestedMode::Resume);
    p.run_id = "run-2";
    auto second = open(p);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->attempt(), 2U);
    ASSERT_TRUE(second->end_attempt("device.disconnected", true, std::nullopt));
  }
  // A torn tail, and part files at every depth below the snapshot folder.
  const auto journal = store::journal_path(root);
  const auto valid = fs::file_size(journal);
  { std::ofstream(journal, std::ios::app) << "0000001f 9 {\"kind\":\"compl"; }
  const fs::path deep[] = {root / kUdid / "a.lk-part", root / kUdid / "1" / "b.lk-part",
                           root / kUdid / "1" / "2" / "3" / "c.lk-part",
                           root / kUdid / "1" / "2" / "3" / "4" / "d.lk-part"};
  for (const auto& p : deep) put(p, "x");
  fs::create_directories(store::trash_dir(root) / "old");

  auto& log = testkit::LogCapture::instance();
  log.clear();
  auto p = params(RequestedMode::Resume);
  p.run_id = "run-3";
  auto third = open(p);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->attempt(), 3U);
  EXPECT_EQ(third->previous_run_ids(), (std::vector<std::string>{"run-1", "run-2"}));
  EXPECT_FALSE(log.find("lk_store::journal", "journal: cutting a torn tail").empty());
  EXPECT_GT(fs::file_size(journal),
            valid);  // cut, then the new attempt appended
  EXPECT_EQ(count_of<Record::AttemptStarted>(journal_records(root)), 3U);
  EXPECT_FALSE(fs::exists(deep[0]));
  EXPECT_FALSE(fs::exists(deep[1]));
  EXPECT_FALSE(fs::exists(deep[2]));
  EXPECT_TRUE(fs::exists(deep[3]));
  EXPECT_FALSE(fs::exists(store::trash_dir(root)));
}

// A sync engine may turn the run folder's folders and files into placeholders between attempts:
// a resume still takes the lock, appends to the journal and sweeps the folders below.
TEST_F(RunStoreTest, AResumeThroughPlaceholdersAppendsAndSweeps) {
  {
    auto first = open(params());
    ASSERT_TRUE(first->end_attempt("device.disconnected", true, std::nullopt));
  }
  const fs::path part = root / kUdid / "1" / "b.lk-part";
  put(part, "x");
  auto shown = std::make_shared<testkit::PlaceholderFs>(std::make_shared<store::OsFs>());
  for (const fs::path& p : {store::state_dir(root), store::journal_path(root),
                            store::lock_path(root), root / kUdid, root / kUdid / "1"})
    shown->mark(p);
  auto p = params(RequestedMode::Resume);
  p.run_id = "run-2";
  auto plan = LiveStorePort{shown, "test", cache}.select_base(p, token);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->planned, PlannedMode::Resume);
  auto second = open_live_run(shown, cache, "test", p, *plan, token);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ((*second)->attempt(), 2U);
  EXPECT_FALSE(fs::exists(part));
  ASSERT_TRUE((*second)->end_attempt("device.disconnected", true, std::nullopt));
  EXPECT_EQ(count_of<Record::AttemptStarted>(journal_records(root)), 2U);
}

// Between the plan and the lock, another process may use the folder: what the plan read is
// compared once the lock is held, and a run that is no longer the one planned is left alone.
TEST_F(RunStoreTest, AResumeRefusesAJournalThatChangedSinceItsPlan) {
  auto append = [&](const std::vector<Record>& records) {
    store::OsFs os;
    auto opened = store::open_journal(os, store::journal_path(root));
    ASSERT_TRUE(opened) << opened.error().display();
    for (const auto& r : records) ASSERT_TRUE(store::append_record(opened->journal, r));
    ASSERT_TRUE(store::commit_journal(opened->journal, os));
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"nothing", [] {}, Kind::Internal, ""},
      {"another attempt went on with it",
       [&] {
         append({Record::AttemptStarted{2, "elsewhere", "2024-01-01T00:00:00Z", "full"},
                 Record::AttemptEnded{2, "device.disconnected", true}});
       },
       Kind::ResumeStale, ""},
      {"it completed", [&] { append({Record::Completed{}}); }, Kind::ResumeStale, ""},
      {"another run folder took its place",
       [&] {
         fs::remove_all(store::state_dir(root));
         auto other = open(params(RequestedMode::Full, "elsewhere"));
         ASSERT_TRUE(other && other->end_attempt("device.disconnected", true, std::nullopt));
       },
       Kind::ResumeOtherRun, ""},
      {"it was discarded", [&] { fs::remove_all(store::state_dir(root)); }, Kind::ResumeUnusable,
       "R1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root);
    {
      auto first = open(params());
      ASSERT_TRUE(first && first->end_attempt("device.disconnected", true, std::nullopt));
    }
    auto p = params(RequestedMode::Resume, "run-2");
    auto plan = port.select_base(p, token);
    ASSERT_TRUE(plan) << plan.error().display();
    c.change();
    const std::string journal_before = read_text(store::journal_path(root));
    auto store = open_live_run(fsys, cache, "test", p, *plan, token);
    if (c.kind == Kind::Internal) {
      ASSERT_TRUE(store) << store.error().display();
      EXPECT_EQ((*store)->attempt(), 2U);
      continue;
    }
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), c.kind) << store.error().display();
    EXPECT_EQ(store.error().text(), c.text);
    EXPECT_EQ(read_text(store::journal_path(root)), journal_before);
  }
}

// A start that planned to go on with the run in a folder finds under its lock that another
// program published or discarded that run meanwhile: it answers what it finds, never that the
// run cannot be continued. Another program's plan or discard reading the journal is at work.
TEST_F(RunStoreTest, AStartWhosePlannedRunWentAwayAnswersWhatItFinds) {
  struct Case {
    const char* what;
    bool with_token;
    std::function<void()> change;
    Kind kind;
  };
  const Case cases[] = {
      {"discarded, no token", false, [&] { fs::remove_all(store::state_dir(root)); },
       Kind::BackupRunning},
      {"discarded, its token", true, [&] { fs::remove_all(store::state_dir(root)); },
       Kind::ResumeStale},
      {"published", true,
       [&] {
         fs::remove_all(store::state_dir(root));
         testkit::write_backup_folder(root / kUdid, testkit::BackupSpec::sample());
       },
       Kind::DestinationNotEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root);
    std::string started;
    {
      auto first = open(params());
      ASSERT_TRUE(first);
      ASSERT_TRUE(first->end_attempt("device.disconnected", true, std::nullopt));
      started = first->resume_token();
    }
    auto p = params(RequestedMode::Auto, "run-2");
    if (c.with_token) p.resume_token = started;
    auto plan = port.select_base(p, token);
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_EQ(plan->planned, PlannedMode::Resume);
    c.change();
    auto store = open_live_run(fsys, cache, "test", p, *plan, token);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), c.kind) << store.error().display();
    EXPECT_FALSE(fs::exists(store::journal_path(root)));
    // Nor is the state folder it made for its lock left behind.
    EXPECT_FALSE(fs::exists(store::state_dir(root)));
  }
}

// A new run repeats the plan's emptiness check under its lock. A retired state folder that
// came meanwhile is a discard removing it (the run goes on) or, with its lock held, a run
// publishing or a discard at work (busy).
TEST_F(RunStoreTest, ANewRunRechecksTheFolderUnderItsLock) {
  const fs::path retired = root / ".lumenrik-run.lk-part";
  std::optional<store::RunLock> theirs;
  struct Case {
    const char* what;
    std::function<void()> fill;
    std::optional<Kind> refused;
  };
  const Case cases[] = {
      {"a snapshot",
       [&] { testkit::write_backup_folder(root / kUdid, testkit::BackupSpec::sample()); },
       Kind::DestinationNotEmpty},
      {"a stray file", [&] { put(root / "notes.txt", "x"); }, Kind::DestinationNotEmpty},
      {"a retired folder going", [&] { put(retired / "journal.lkj", "old\n"); }, std::nullopt},
      {"a retired folder held",
       [&] {
         const fs::path aside = root.parent_path() / "aside";
         fs::remove_all(aside);
         auto taken = store::acquire_run_lock(*fsys, aside);
         ASSERT_TRUE(taken) << taken.error().display();
         theirs.emplace(std::move(*taken));
         fs::rename(aside / ".lumenrik-run", retired);
       },
       Kind::BackupRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    theirs.reset();
    fs::remove_all(root);
    fs::create_directories(root);
    auto plan = port.select_base(params(), token);
    ASSERT_TRUE(plan) << plan.error().display();
    c.fill();
    auto store = open_live_run(fsys, cache, "test", params(), *plan, token);
    if (!c.refused) {
      ASSERT_TRUE(store) << store.error().display();
      ASSERT_TRUE((*store)->end_attempt("test", true, std::nullopt));
      continue;
    }
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), *c.refused) << store.error().display();
    EXPECT_FALSE(fs::exists(store::journal_path(root)));
    // The state folder it made for its lock goes with its refusal.
    EXPECT_FALSE(fs::exists(root / ".lumenrik-run"));
  }
}

// Another program's discard that moves the state folder away while a start sets it up (here:
// as the start makes its lock file) does not make the start fail: the folder is made again.
class DiscardedAsTheLockIsMade final : public testkit::ForwardingFs {
 public:
  DiscardedAsTheLockIsMade(std::shared_ptr<store::StoreFs> inner, fs::path root, int times)
      : ForwardingFs(std::move(inner)), root_(std::move(root)), times_(times) {}
  Result<std::unique_ptr<store::FsWriter>, store::IoError> create(
      const store::Path& p) const override {
    if (p.filename() == store::kLockFile && times_ > 0) {
      --times_;
      std::error_code ec;
      fs::rename(root_ / ".lumenrik-run", root_.parent_path() / "discarded", ec);
      fs::remove_all(root_.parent_path() / "discarded", ec);
    }
    return inner().create(p);
  }

 private:
  fs::path root_;
  mutable int times_;
};

TEST_F(RunStoreTest, AStateFolderMovedAwayWhileTheStartSetsItUpIsMadeAgain) {
  auto plan = port.select_base(params(), token);
  ASSERT_TRUE(plan) << plan.error().display();
  const OpenOptions quick{[](std::chrono::milliseconds) {}};
  auto moving = std::make_shared<DiscardedAsTheLockIsMade>(fsys, root, 3);
  auto store = open_live_run(moving, cache, "test", params(), *plan, token, quick);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_TRUE(fs::exists(store::journal_path(root)));
  ASSERT_TRUE((*store)->end_attempt("test", true, std::nullopt));
  store->reset();

  // A folder that keeps going is someone at work there: busy, and nothing left behind.
  fs::remove_all(root);
  fs::create_directories(root);
  plan = port.select_base(params(), token);
  ASSERT_TRUE(plan) << plan.error().display();
  auto always = std::make_shared<DiscardedAsTheLockIsMade>(fsys, root, 1000);
  store = open_live_run(always, cache, "test", params(), *plan, token, quick);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), Kind::BackupRunning) << store.error().display();
  EXPECT_FALSE(fs::exists(root / ".lumenrik-run"));
}

TEST_F(RunStoreTest, AnUnfinishedResetIsAskedForAgain) {
  {
    auto first = open(params());
    ASSERT_TRUE(first->journal_record(Record::ResetStarted{"R3", true}));
    ASSERT_TRUE(first->end_attempt("device.disconnected", true, std::nullopt));
  }
  auto second = try_open(params(RequestedMode::Resume));
  ASSERT_TRUE(second) << second.error().display();
  const auto* reset = std::get_if<ResetRoot>(&(*second)->pending_work());
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->check, store::ResumeCheck::R4Metadata);
  EXPECT_TRUE(reset->full);
  EXPECT_TRUE((*second)->needs_seeding());
}

TEST_F(RunStoreTest, ReceivedFilesLandThroughPartFilesAndAreJournaled) {
  auto store = open(params());
  ASSERT_TRUE(store);
  // Nothing open: each of these is a no-op.
  EXPECT_TRUE(store->write_file_data(bytes_of("lost")));
  auto nothing = store->finish_file();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, KeptOutcome{});
  EXPECT_TRUE(store->abort_file());

  const auto blob = dp("3d/" + kBlobId, ItemKind::blob(kBlobId, false));
  const auto target = root / kUdid / "3d" / kBlobId;
  ASSERT_TRUE(store->begin_file(blob));
  EXPECT_TRUE(fs::exists(store::part_path(target)));
  ASSERT_TRUE(store->write_file_data(bytes_of("hello ")));
  ASSERT_TRUE(store->write_file_data(bytes_of("world")));
  auto kept = store->finish_file();
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->size, 11U);
  EXPECT_EQ(kept->target, target.string());
  EXPECT_FALSE(kept->replaced_bytes);
  EXPECT_FALSE(kept->recounted_bytes);
  EXPECT_EQ(read_text(target), "hello world");
  EXPECT_FALSE(fs::exists(store::part_path(target)));

  // The same bytes again: the target stays (same inode) and its length is
  // recounted.
  const auto before = testkit::file_key(target);
  ASSERT_TRUE(before);
  ASSERT_TRUE(store->begin_file(blob));
  ASSERT_TRUE(store->write_file_data(bytes_of("hello world")));
  auto same = store->finish_file();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->recounted_bytes, 11U);
  EXPECT_FALSE(same->replaced_bytes);
  EXPECT_EQ(same->sha256, kept->sha256);
  EXPECT_EQ(testkit::file_key(target), before);

  // Other bytes replace it.
  ASSERT_TRUE(store->begin_file(blob));
  ASSERT_TRUE(store->write_file_data(bytes_of("bye")));
  auto other = store->finish_file();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->replaced_bytes, 11U);
  EXPECT_EQ(read_text(target), "bye");

  // Nothing reaches the journal before a commit.
  EXPECT_EQ(count_of<Record::Kept>(journal_records(root)), 0U);
  ASSERT_TRUE(store->commit_journal());
  EXPECT_EQ(count_of<Record::Kept>(journal_records(root)), 3U);
}

TEST_F(RunStoreTest, FilesFinishedLaterAreKeptOnlyWhenSettled) {
  auto store = open(params());
  ASSERT_TRUE(store);
  const std::string other = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
  const auto a = dp("3d/" + kBlobId, ItemKind::blob(kBlobId, false));
  const auto b = dp("31/" + other, ItemKind::blob(other, false));
  const auto target_a = root / kUdid / "3d" / kBlobId;
  const auto target_b = root / kUdid / "31" / other;
  auto receive = [&](const DevicePath& p, std::string_view text) {
    ASSERT_TRUE(store->begin_file(p));
    ASSERT_TRUE(store->write_file_data(bytes_of(text)));
    auto later = store->finish_file_later();
    ASSERT_TRUE(later) << later.error().display();
    EXPECT_FALSE(*later);
  };
  receive(a, "first");
  receive(b, "other");
  // Waiting: the bytes sit in part files and nothing is staged.
  EXPECT_FALSE(fs::exists(target_a));
  EXPECT_TRUE(fs::exists(store::part_path(target_a)));
  // The same target again settles what waits first, so the two never share a part file.
  receive(a, "second");
  EXPECT_EQ(read_text(target_a), "first");
  EXPECT_EQ(read_text(target_b), "other");
  auto settled = store->settle_files();
  ASSERT_EQ(settled.size(), 3U);
  ASSERT_TRUE(settled[0] && settled[1] && settled[2]);
  EXPECT_EQ(settled[0]->size, 5U);
  EXPECT_EQ(settled[1]->target, target_b.string());
  EXPECT_EQ(settled[2]->replaced_bytes, 5U);
  EXPECT_EQ(read_text(target_a), "second");
  EXPECT_FALSE(fs::exists(store::part_path(target_a)));
  EXPECT_TRUE(store->settle_files().empty());
  ASSERT_TRUE(store->commit_journal());
  EXPECT_EQ(count_of<Record::Kept>(journal_records(root)), 3U);

  // What still waits when the attempt ends is not kept.
  receive(b, "unsettled");
  ASSERT_TRUE(store->end_attempt("device.disconnected", true, std::nullopt));
  EXPECT_EQ(read_text(target_b), "other");
  EXPECT_FALSE(fs::exists(store::part_path(target_b)));
  EXPECT_EQ(count_of<Record::Kept>(journal_records(root)), 3U);
}

TEST_F(RunStoreTest, TheSameContentWhileCancelledReplacesTheTarget) {
  auto store = open(params());
  const auto blob = dp("3d/" + kBlobId, ItemKind::blob(kBlobId, false));
  ASSERT_TRUE(store->begin_file(blob));
  ASSERT_TRUE(store->write_file_data(bytes_of("abc")));
  ASSERT_TRUE(store->finish_file());
  token.cancel(wire::CancelReason::User);
  ASSERT_TRUE(store->begin_file(blob));
  ASSERT_TRUE(store->write_file_data(bytes_of("abc")));
  auto again = store->finish_file();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->replaced_bytes, 3U);
  EXPECT_FALSE(again->recounted_bytes);
}

TEST_F(RunStoreTest, BeginningAnotherFileDropsTheUnfinishedOneOnly) {
  auto store = open(params());
  const auto first = root / kUdid / "3d" / kBlobId;
  put(first, "old");
  ASSERT_TRUE(store->begin_file(dp("3d/" + kBlobId, ItemKind::blob(kBlobId, false))));
  ASSERT_TRUE(store->write_file_data(bytes_of("half")));
  ASSERT_TRUE(store->begin_file(
      dp("Status.plist", ItemKind::metadata_file(store::MetadataFile::Status, false))));
  EXPECT_FALSE(fs::exists(store::part_path(first)));
  EXPECT_EQ(read_text(first), "old");
  ASSERT_TRUE(store->write_file_data(bytes_of("status")));
  ASSERT_TRUE(store->finish_file());
  ASSERT_TRUE(store->write_metadata_file(dp("Info.plist"), bytes_of("<plist/>")));
  ASSERT_TRUE(store->commit_journal());
  auto records = journal_records(root);
  ASSERT_EQ(count_of<Record::Kept>(records), 1U);
  ASSERT_EQ(count_of<Record::MetadataReplaced>(records), 2U);
  for (const auto& r : records) {
    if (const auto* k = std::get_if<Record::Kept>(&r.value)) {
      EXPECT_EQ(k->path, kUdid + "/Status.plist");
    }
  }
  EXPECT_EQ(read_text(root / kUdid / "Info.plist"), "<plist/>");
}

// A sync tool or an editor that moves the lock file aside (and may put a copy back in its
// place), or removes it, takes the folder from the run: its next commit finds the lock's name
// naming another file or none, and nothing more reaches the journal, not even the attempt's end.
// Until then the run still holds its journal, and another program's plan and start see it at
// work. What is in the lock's place is not removed as the run lets go, and the next start goes
// on from the last commit; the run offers itself for resuming only while its journal is still
// its own file under its name. The run holds both files sharing deletion, so the moves work
// under Windows' rules too; a removal there keeps the name until the run lets go.
TEST_F(RunStoreTest, ALockFileReplacedUnderTheRunStopsItsJournal) {
  enum class Taken { Removed, MovedAside, CopyPutBack };
  struct Case {
    const char* what;
    Taken lock;
    bool journal_replaced;
  };
  const Case cases[] = {
      {"removed", Taken::Removed, false},
      {"moved aside", Taken::MovedAside, false},
      {"moved aside and a copy put back", Taken::CopyPutBack, false},
      {"moved aside and a copy put back, and the journal too", Taken::CopyPutBack, true}};
  // Another program's copy: the bytes read (sharing writing, as the run holds the file open for
  // writing) and written under the name again.
  auto copy_back = [](const fs::path& path) {
    const fs::path aside = path.string() + ".aside";
    const std::string bytes = read_text(path);
    fs::rename(path, aside);
    put(path, bytes);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root);
    auto store = open(params());
    ASSERT_TRUE(store);
    const fs::path lock = store::lock_path(root);
    const std::string journal = read_text(store::journal_path(root));
    switch (c.lock) {
      case Taken::Removed:
        fs::remove(lock);
        break;
      case Taken::MovedAside:
        fs::rename(lock, lock.string() + ".aside");
        break;
      case Taken::CopyPutBack:
        copy_back(lock);
        break;
    }
    if (c.journal_replaced) copy_back(store::journal_path(root));
    const bool lock_there = c.lock == Taken::CopyPutBack;
    if (c.lock == Taken::Removed && fs::exists(lock)) {
      // Where a file removed while held keeps its name until its holder closes it (Windows),
      // no one else can take that name: the lock, and the folder, stay the run's.
      ASSERT_TRUE(store->journal_added_file(dp("Library/x"), 5));
      EXPECT_TRUE(store->commit_journal());
      EXPECT_TRUE(store->end_attempt("device.disconnected", true, std::nullopt));
      continue;
    }
    if (!c.journal_replaced) {
      // The run is at work: a plan and a start beside it are told so.
      store::PlanRequest request;
      request.udid = kUdid;
      request.destination = store::PlanDestination{root, kUdid};
      auto planned = store::plan_backup(*fsys, ManifestFormat(), nullptr, request, token);
      ASSERT_FALSE(planned);
      const auto* owned = planned.error().get_if<store::StoreError::ResumeRejected>();
      ASSERT_NE(owned, nullptr) << planned.error().display();
      EXPECT_EQ(owned->check, store::ResumeCheck::R6Lock);
      auto started = port.select_base(params(RequestedMode::Auto, "run-beside"), token);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().kind(), BackupError::Kind::BackupRunning)
          << started.error().display();
    }
    ASSERT_TRUE(store->journal_added_file(dp("Library/x"), 5));
    auto refused = store->commit_journal();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("replaced or removed the run's lock file"),
              std::string::npos)
        << refused.error().display();
    EXPECT_EQ(store->can_be_resumed(), !c.journal_replaced);
    EXPECT_FALSE(store->end_attempt("device.disconnected", true, std::nullopt));
    EXPECT_EQ(read_text(store::journal_path(root)), journal);
    EXPECT_EQ(fs::exists(lock), lock_there);
    store.reset();
    EXPECT_EQ(fs::exists(lock), lock_there);

    auto again = try_open(params(RequestedMode::Auto, "run-2"));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ((*again)->attempt(), 2U);
    ASSERT_TRUE((*again)->end_attempt("device.disconnected", true, std::nullopt));
  }
}

// Another program that removes the run's journal, moves it aside, or moves it aside and puts a
// copy in its place, while the lock stays untouched, takes the run's record from it: the next
// commit finds the journal's name naming another file or none and writes nothing more, and the
// run no longer offers itself for resuming (a token would name records that no journal holds).
// What is under the name is left as it was, and the next start judges the folder by it. The run
// holds the journal sharing deletion, so the moves work under Windows' rules too; a removal
// there keeps the name until the run lets go, and the journal stays the run's.
TEST_F(RunStoreTest, AJournalReplacedOrRemovedUnderTheRunStopsIt) {
  enum class Taken { Removed, MovedAside, CopyPutBack };
  for (const Taken taken : {Taken::Removed, Taken::MovedAside, Taken::CopyPutBack}) {
    SCOPED_TRACE(taken == Taken::Removed      ? "removed"
                 : taken == Taken::MovedAside ? "moved aside"
                                              : "moved aside and a copy put back");
    fs::remove_all(root);
    fs::create_directories(root);
    auto store = open(params());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->journal_added_file(dp("Library/a"), 3));
    ASSERT_TRUE(store->commit_journal());
    const fs::path journal = store::journal_path(root);
    const std::string before = read_text(journal);
    if (taken == Taken::Removed) {
      fs::remove(journal);
    } else {
      fs::rename(journal, journal.string() + ".aside");
      if (taken == Taken::CopyPutBack) put(journal, before);
    }
    if (taken == Taken::Removed && fs::exists(journal)) {
      ASSERT_TRUE(store->journal_added_file(dp("Library/x"), 5));
      EXPECT_TRUE(store->commit_journal());
      EXPECT_TRUE(store->end_attempt("device.disconnected", true, std::nullopt));
      continue;
    }
    const bool copy = taken == Taken::CopyPutBack;
    ASSERT_TRUE(store->journal_added_file(dp("Library/x"), 5));
    auto refused = store->commit_journal();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("replaced or removed the run's journal"),
              std::string::npos)
        << refused.error().display();
    EXPECT_FALSE(store->can_be_resumed());
    EXPECT_FALSE(store->end_attempt("device.disconnected", true, std::nullopt));
    EXPECT_EQ(fs::exists(journal), copy);
    if (copy) {
      EXPECT_EQ(read_text(journal), before);
    }
    store.reset();
    EXPECT_FALSE(fs::exists(store::lock_path(root)));

    // A copy is a journal like any other and goes on; without one the folder holds no run,
    // and a new one starts in it.
    auto again = try_open(params(RequestedMode::Auto, "run-2"));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ((*again)->attempt(), copy ? 2U : 1U);
    ASSERT_TRUE((*again)->end_attempt("device.disconnected", true, std::nullopt));
  }
}

// Under Windows' rules another program's discard removes a cancelled run's journal while a
// reader (a scanner) holds it sharing deletion: the name stays and refuses every open until the
// reader lets go. A start beside it, in any mode, finds the run's files kept from it by another
// program at work: busy, never the destination busy (a file in use). A start refused under its
// lock removes the state folder it made, also when its lock file, removed as it let go, keeps its
// name for a moment because a reader holds it.
TEST_F(RunStoreTest, UnderWindowsRulesAStartBesideAnotherProgramsDiscardIsBusyAndLeavesNothing) {
  auto rules = std::make_shared<testkit::OpenFileRuleFs>(true);
  LiveStorePort ruled{rules, "test", cache};
  std::string run_token;
  {
    auto store = open(params());
    ASSERT_TRUE(store);
    run_token = store->resume_token();
    ASSERT_TRUE(store->end_attempt("cancelled", true, std::nullopt));
  }
  const fs::path journal = store::journal_path(root);
  rules->hold_sharing_delete(journal);
  ASSERT_TRUE(rules->remove_file(journal));
  ASSERT_TRUE(rules->delete_pending(journal));
  for (const auto mode : {RequestedMode::Auto, RequestedMode::Full, RequestedMode::Resume}) {
    auto p = params(mode, "run-2");
    if (mode == RequestedMode::Resume) p.resume_token = run_token;
    auto refused = ruled.select_base(p, token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::BackupRunning) << refused.error().display();
  }
  rules->let_go_of_reader(journal);
  fs::remove_all(root);
  fs::create_directories(root);

  put(root / kUdid / "stray", "x");
  rules->hold_sharing_delete(store::lock_path(root), 2);
  auto refused = open_live_run(rules, nullptr, "test", params(), RunPlan{}, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::DestinationNotEmpty) << refused.error().display();
  EXPECT_FALSE(fs::exists(store::state_dir(root)));
}

// A state file of a cancelled run that another user gave a second name outside the folder is
// never written, and the plan offers nothing that the start refuses: with the lock linked
// neither can work in the folder (the destination cannot be written, and why); with the journal
// linked the run cannot go on (R1, and why). A discard clears either by its name. The file
// behind the other name stays as it was.
TEST_F(RunStoreTest, StateFilesWithASecondNameAreNeverWritten) {
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "the journal linked" : "the lock linked");
    fs::remove_all(root);
    fs::create_directories(root);
    {
      auto store = open(params());
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->end_attempt("cancelled", true, std::nullopt));
    }
    const fs::path outside = dir / (journal ? "outside-journal" : "outside-lock");
    std::error_code ec;
    if (journal) {
      fs::create_hard_link(store::journal_path(root), outside, ec);
    } else {
      put(outside, "another user's file");
      fs::create_hard_link(outside, store::lock_path(root), ec);
    }
    if (ec) GTEST_SKIP() << "this system makes no hard links here: " << ec.message();
    const std::string before = read_text(outside);
    auto p = params(RequestedMode::Auto, "run-2");
    auto plan = port.select_base(p, token);
    ASSERT_FALSE(plan);
    store::PlanRequest request;
    request.udid = kUdid;
    request.destination = store::PlanDestination{root, kUdid};
    auto decision = store::plan_backup(*fsys, ManifestFormat(), nullptr, request, token);
    if (journal) {
      ASSERT_FALSE(decision);
      const auto* refused = decision.error().get_if<store::StoreError::ResumeRejected>();
      ASSERT_NE(refused, nullptr) << decision.error().display();
      EXPECT_EQ(refused->check, store::ResumeCheck::R1Journal);
      EXPECT_NE(refused->detail.find("another name"), std::string::npos);
      EXPECT_EQ(from_store_error(decision.error()).display(), plan.error().display());
      EXPECT_EQ(plan.error().kind(), Kind::ResumeUnusable) << plan.error().display();
    } else {
      ASSERT_FALSE(decision);
      EXPECT_EQ(from_store_error(decision.error()).kind(), Kind::DestinationNotWritable);
      EXPECT_NE(decision.error().display().find("other hard links"), std::string::npos)
          << decision.error().display();
      EXPECT_EQ(plan.error().kind(), Kind::DestinationNotWritable) << plan.error().display();
    }
    EXPECT_EQ(read_text(outside), before);
  }
}

TEST_F(RunStoreTest, JournalRulesHeaderRefusedAndAFailedCommitPoisons) {
  auto faulty = std::make_shared<testkit::FaultFs>();
  auto plan = port.select_base(params(), token);
  ASSERT_TRUE(plan);
  auto store = open_live_run(faulty, nullptr, "test", params(), *plan, token);
  ASSERT_TRUE(store) << store.error().display();
  auto header = (*store)->journal_record(Record{store::JournalHeader{}});
  ASSERT_FALSE(header);
  EXPECT_NE(header.error().display().find("a header can only start a journal"), std::string::npos);

  const auto appends = faulty->calls(testkit::FsOp::Append);
  ASSERT_TRUE((*store)->commit_journal());  // nothing staged
  EXPECT_EQ(faulty->calls(testkit::FsOp::Append), appends);

  ASSERT_TRUE((*store)->journal_added_file(dp("Library/x"), 5));
  EXPECT_TRUE((*store)->kept_paths().is_covered(kUdid + "/library/X"));
  // The journal is held open since the attempt's first commit: the write is what fails.
  faulty->fail(testkit::FsOp::Write, EIO, "journal", 1, 1);
  EXPECT_FALSE((*store)->commit_journal());
  auto later = (*store)->commit_journal();
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().display().find("an earlier commit failed; reopen the journal"),
            std::string::npos);
}

TEST_F(RunStoreTest, EndingTheAttemptRemovesTheOpenPartFileFirst) {
  auto store = open(params());
  const auto target = root / kUdid / "3d" / kBlobId;
  ASSERT_TRUE(store->begin_file(dp("3d/" + kBlobId, ItemKind::blob(kBlobId, false))));
  ASSERT_TRUE(store->write_file_data(bytes_of("partial")));
  ASSERT_TRUE(store->end_attempt("cancelled", true, std::nullopt));
  EXPECT_FALSE(fs::exists(store::part_path(target)));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(store::lock_path(root)));
}

TEST_F(RunStoreTest, AnOpenFileThatCannotBeDiscardedLeavesTheEndUnjournaledButTheLockFree) {
  auto faulty = std::make_shared<testkit::FaultFs>();
  auto plan = port.select_base(params(), token);
  ASSERT_TRUE(plan);
  auto store = open_live_run(faulty, nullptr, "test", params(), *plan, token);
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE((*store)->begin_file(dp("3d/" + kBlobId, ItemKind::blob(kBlobId, false))));
  ASSERT_TRUE((*store)->write_file_data(bytes_of("partial")));
  faulty->fail(testkit::FsOp::RemoveFile, EIO, ".lk-part", 1, 0);
  EXPECT_FALSE((*store)->end_attempt("cancelled", true, std::nullopt));
  faulty->reset();
  EXPECT_EQ(count_of<Record::AttemptEnded>(journal_records(root)), 0U);
  EXPECT_FALSE(fs::exists(store::lock_path(root)));
}

TEST_F(RunStoreTest, ALockFileWithAnotherNameIsNeverWritten) {
  // Someone's file linked in as the lock would otherwise take the lock line.
  fs::create_directories(store::state_dir(root));
  put(dir / "elsewhere", "someone's file\n");
  fs::create_hard_link(dir / "elsewhere", store::lock_path(root));
  auto store = open_live_run(fsys, nullptr, "test", params(), RunPlan{}, token);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), Kind::DestinationNotWritable);
  EXPECT_NE(store.error().display().find("other hard links"), std::string::npos);
  EXPECT_EQ(read_text(dir / "elsewhere"), "someone's file\n");
}

// Letting the lock go removes its file with the retries of any removal; a file that stays is
// warned about, and the lock is free all the same. The first refusal costs no wait: it may be
// the holder's own handle (a share that refuses to remove open files), which is closed then.
TEST_F(RunStoreTest, ALockFileThatStaysBusyIsRetriedWarnedAboutAndLetGo) {
  struct Case {
    const char* what;
    std::uint32_t busy;  // removals that fail; 0: every one
    std::size_t waits;
    bool stays;
  };
  const Case cases[] = {{"busy twice", 2, 1, false}, {"busy for good", 0, 8, true}};
  auto& log = testkit::LogCapture::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = dir / c.what;
    fs::create_directories(at);
    auto p = params();
    p.snapshot_path = at.string();
    auto faulty = std::make_shared<testkit::FaultFs>();
    std::vector<std::chrono::milliseconds> waits;
    OpenOptions options{[&](std::chrono::milliseconds d) { waits.push_back(d); }};
    auto store = open_live_run(faulty, nullptr, "test", p, RunPlan{}, token, options);
    ASSERT_TRUE(store) << store.error().display();
    faulty->fail(testkit::FsOp::RemoveFile, EBUSY, "/.lumenrik-run/lock", 1, c.busy);
    log.clear();
    ASSERT_TRUE((*store)->end_attempt("cancelled", true, std::nullopt));
    faulty->reset();
    EXPECT_EQ(waits.size(), c.waits);
    EXPECT_EQ(log.find("lk_backup::live", "could not remove the run lock").size(),
              c.stays ? 1U : 0U);
    EXPECT_EQ(fs::exists(store::lock_path(at)), c.stays);
    EXPECT_EQ(store::run_lock_held(store::OsFs(), at).value(), false);
  }
}

// Once a start holds the run folder's lock, a file of the run that another program holds open
// (a scanner, an indexer, a sync engine) is waited for a moment; held longer, it refuses the
// start only for as long as it is held: the start answers busy, which the host asks again, and
// never that the folder cannot be written. A new run never meets a reader at its journal: it
// holds the file from its making.
TEST_F(RunStoreTest, ARunsFileAnotherProgramHoldsMakesTheStartBusyNeverNotWritable) {
  struct Case {
    const char* what;
    testkit::FsOp op;
    const char* path;
  };
  const Case cases[] = {
      {"the journal's first commit", testkit::FsOp::Append, "journal.lkj"},
      {"a part file left behind", testkit::FsOp::RemoveFile, "x.lk-part"},
      {"the trash folder", testkit::FsOp::RemoveDirAll, "trash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = dir / c.what;
    fs::create_directories(at);
    auto p = params(RequestedMode::Full);
    p.snapshot_path = at.string();
    auto faulty = std::make_shared<testkit::FaultFs>();
    faulty->fail(c.op, EBUSY, c.path, 1, 0);
    LiveStorePort on(faulty, "test", nullptr);
    {
      auto plan = on.select_base(p, token);
      ASSERT_TRUE(plan) << plan.error().display();
      auto first = open_live_run(faulty, nullptr, "test", p, *plan, token);
      ASSERT_TRUE(first) << first.error().display();
      ASSERT_TRUE((*first)->end_attempt("cancelled", true, std::nullopt));
    }
    put(at / kUdid / "x.lk-part", "x");
    fs::create_directories(store::trash_dir(at));
    p.mode = RequestedMode::Resume;
    p.run_id = "run-2";
    auto plan = on.select_base(p, token);
    ASSERT_TRUE(plan) << plan.error().display();
    std::vector<std::chrono::milliseconds> waits;
    OpenOptions options{[&](std::chrono::milliseconds d) { waits.push_back(d); }};
    auto second = open_live_run(faulty, nullptr, "test", p, *plan, token, options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Kind::DestinationBusy) << second.error().display();
    // A reader that holds the file only for an instant is waited out.
    if (c.op != testkit::FsOp::Append) {
      EXPECT_EQ(waits.size(), store::kRetryDelays.size());
    }
    EXPECT_FALSE(store::run_lock_held(store::OsFs(), at).value());
  }
}

// A resumed run holds its journal from the moment it opens it under its lock, as a new run does
// from its making: a reader that shares no writing (a scanner) and comes while the run checks
// its folder, before its first commit, is refused, and the start goes on.
TEST_F(RunStoreTest, AResumedRunHoldsItsJournalFromItsOpening) {
  auto hooked = std::make_shared<HookFs>();
  auto faulty = std::make_shared<testkit::FaultFs>(hooked);
  LiveStorePort on(faulty, "test", nullptr);
  {
    auto plan = on.select_base(params(), token);
    ASSERT_TRUE(plan) << plan.error().display();
    auto first = open_live_run(faulty, nullptr, "test", params(), *plan, token);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE((*first)->end_attempt("device.disconnected", true, std::nullopt));
  }
  auto p = params(RequestedMode::Resume, "run-2");
  auto plan = on.select_base(p, token);
  ASSERT_TRUE(plan) << plan.error().display();
  const auto journal = store::journal_path(root);
  bool scanner_in = false;
  // The scanner looks as the run clears its trash folder; one that gets in holds the journal
  // past every wait of an open for appending.
  hooked->set_hook([&](testkit::FsOp op, const store::Path& path) {
    if (op != testkit::FsOp::RemoveDirAll || path != store::trash_dir(root) || scanner_in) return;
    if (store::OsFs().lock_held(journal).value()) return;
    scanner_in = true;
    faulty->fail(testkit::FsOp::Append, EBUSY, "journal.lkj", 1, 0);
  });
  auto second = open_live_run(faulty, nullptr, "test", p, *plan, token);
  hooked->set_hook(nullptr);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_FALSE(scanner_in);
  EXPECT_EQ((*second)->attempt(), 2U);
  EXPECT_TRUE(store::OsFs().lock_held(journal).value());
}

// A file an earlier attempt of a full run received is known: its first replacement in this
// attempt reports no earlier bytes (the run's counters hold them already), a second one does.
TEST_F(RunStoreTest, AKnownPathCountsItsEarlierBytesOnlyOnce) {
  const auto blob = dp("3d/" + kBlobId, ItemKind::blob(kBlobId, false));
  {
    auto first = open(params());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->begin_file(blob));
    ASSERT_TRUE(first->write_file_data(bytes_of("abc")));
    ASSERT_TRUE(first->finish_file());
    ASSERT_TRUE(first->commit_journal());
    ASSERT_TRUE(first->end_attempt("device.disconnected", true, std::nullopt));
  }
  auto p = params(RequestedMode::Resume);
  p.run_id = "run-2";
  auto store = open(p);
  ASSERT_TRUE(store);
  struct Step {
    std::string content;
    std::optional<std::uint64_t> recounted, replaced;
  };
  const Step steps[] = {
      {"abc", std::nullopt, std::nullopt}, {"abc", 3, std::nullopt}, {"other", std::nullopt, 3}};
  for (const auto& step : steps) {
    ASSERT_TRUE(store->begin_file(blob));
    ASSERT_TRUE(store->write_file_data(bytes_of(step.content)));
    auto kept = store->finish_file();
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(kept->recounted_bytes, step.recounted) << step.content;
    EXPECT_EQ(kept->replaced_bytes, step.replaced) << step.content;
  }
  // Received, not seeded: no early-read file comes from seeding.
  auto sms = store->describe_seeded_file(EarlyReadFile::SmsDb, token);
  ASSERT_TRUE(sms);
  EXPECT_FALSE(*sms);
}

TEST_F(RunStoreTest, AFullDiskIsCriticalSpaceWhateverTheErrno) {
  struct Case {
    testkit::FsOp op;
    int err;
  };
  const Case cases[] = {
      {testkit::FsOp::CreateDirAll, ENOSPC}, {testkit::FsOp::Create, ENOSPC},
#ifdef EDQUOT  // no quotas in errno values on Windows
      {testkit::FsOp::CreateDirAll, EDQUOT}, {testkit::FsOp::Create, EDQUOT},
      {testkit::FsOp::Write, EDQUOT},
#endif
  };
  int n = 0;
  for (const auto& c : cases) {
    auto p = params();
    p.snapshot_path = (dir / ("r" + std::to_string(n++))).string();
    fs::create_directories(p.snapshot_path);
    auto faulty = std::make_shared<testkit::FaultFs>();
    auto plan = LiveStorePort(faulty, "test", nullptr).select_base(p, token);
    ASSERT_TRUE(plan);
    auto store = open_live_run(faulty, nullptr, "test", p, *plan, token);
    ASSERT_TRUE(store) << store.error().display();
    faulty->fail(c.op, c.err, "3d", 1, 0);
    auto r = [&]() -> Result<void, StoreError> {
      if (auto b = (*store)->begin_file(dp("3d/" + kBlobId, ItemKind::blob(kBlobId, false))); !b)
        return b;
      if (auto w = (*store)->write_file_data(bytes_of("data")); !w) return w;
      auto f = (*store)->finish_file();
      if (!f) return tl::unexpected(std::move(f.error()));
      return {};
    }();
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(from_store_error(r.error()).kind(), Kind::CriticalSpace) << r.error().display();
  }
}

}  // namespace
}  // namespace lk::backup::live
