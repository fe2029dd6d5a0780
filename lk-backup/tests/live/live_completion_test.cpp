#include <gtest/gtest.h>

#include "live_fixture.hpp"
#include "lk/backup/live/live_run_store.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/open_file_rule_fs.hpp"
#include "lk/wire/plist.hpp"

namespace lk::backup::live {
namespace {

using namespace test;

// A full run without a base; each case may give the store its own file system and root.
class CompletionTest : public LiveStoreFixture {
 protected:
  std::unique_ptr<LiveRunStore> open_on(std::shared_ptr<store::StoreFs> on, const fs::path& at) {
    auto p = params();
    p.snapshot_path = at.string();
    fs::create_directories(at);
    auto plan = LiveStorePort(on, "test", nullptr).select_base(p, token);
    EXPECT_TRUE(plan) << plan.error().display();
    if (!plan) return nullptr;
    auto s = open_live_run(on, nullptr, "test", p, *plan, token);
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(CompletionTest, FinalizeCommitsEvery256MovesAndOnACancel) {
  struct Case {
    const char* what;
    std::optional<std::size_t> cancel_at_rename;
    std::size_t moved_on_disk;  // Moved records committed when finalize returns
  };
  const Case cases[] = {
      {"uncancelled", std::nullopt, 300},
      {"cancelled while moving the 256th", 256, 256},
      {"cancelled while moving the 10th", 10, 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = dir / fmt::format("r{}", n++);
    auto hooked = std::make_shared<HookFs>();
    auto store = open_on(hooked, at);
    ASSERT_TRUE(store);
    for (int i = 0; i < 300; ++i) put(at / kUdid / fmt::format("Snapshot/f{:03}", i), "x");

    wire::CancelToken cancel;
    std::size_t renames = 0;
    std::vector<std::size_t> on_disk;  // committed Moved records as each rename starts
    hooked->set_hook([&](testkit::FsOp op, const store::Path& from) {
      if (op != testkit::FsOp::Rename ||
          from.generic_string().find("/Snapshot/") == std::string::npos) {
        return;
      }
      ++renames;
      on_disk.push_back(count_of<Record::Moved>(journal_records(at)));
      if (c.cancel_at_rename && renames == *c.cancel_at_rename) {
        cancel.cancel(wire::CancelReason::User);
      }
    });
    auto done = store->finalize_snapshot(cancel);
    hooked->set_hook({});
    if (c.cancel_at_rename) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().is<StoreError::Cancelled>()) << done.error().display();
      EXPECT_EQ(renames, *c.cancel_at_rename);
    }
    // Nothing reaches the journal between the commit points: none before the 257th move, all
    // 256 at it.
    ASSERT_EQ(on_disk.size(), renames);
    for (std::size_t i = 0; i < on_disk.size(); ++i) {
      EXPECT_EQ(on_disk[i], i < 256 ? 0U : 256U) << "rename " << i + 1;
    }
    EXPECT_EQ(count_of<Record::Moved>(journal_records(at)), c.moved_on_disk);
    if (c.cancel_at_rename) {
      std::size_t left = 0;
      for (const auto& e : fs::directory_iterator(at / kUdid / "Snapshot")) left += e.exists();
      EXPECT_EQ(left, 300 - c.moved_on_disk);
    } else {
      EXPECT_EQ(renames, 300U);
    }
  }
}

TEST_F(CompletionTest, StatusPlistIsReadFromItsFirstMebibyteOnly) {
  using wire::plist::Dictionary;
  using wire::plist::Value;
  auto status = [](std::size_t pad) {
    Dictionary d{{"IsFullBackup", true},
                 {"Version", "3.3"},
                 {"UUID", "6E0D7C6A-3F1B-4C59-9A35-1B2C3D4E5F60"},
                 {"Date", wire::plist::Date{7.0e8}},
                 {"BackupState", "new"},
                 {"SnapshotState", "finished"}};
    if (pad > 0) d.insert_or_assign("Padding", Value(std::string(pad, 'p')));
    return Value(std::move(d));
  };
  auto binary = [](const Value& v) {
    auto b = wire::encode_plist_binary(v);
    EXPECT_TRUE(b);
    return std::string(b->begin(), b->end());
  };
  auto xml = [](const Value& v) {
    auto x = wire::encode_plist_xml(v);
    EXPECT_TRUE(x);
    return *x;
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    std::string bytes;
    bool read;
  };
  const Case cases[] = {
      {"small", binary(status(0)), true},
      {"just under the cap", binary(status(kMiB - 4096)), true},
      // The binary form's trailer lies past the first MiB.
      {"over the cap", binary(status(kMiB + 4096)), false},
      {"whole plist first, blank lines past the cap", xml(status(0)) + std::string(kMiB, '\n'),
       true},
  };
  auto store = open(params());
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(snap("Status.plist"), c.bytes);
    auto read = store->read_snapshot_status();
    ASSERT_EQ(read.read.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(read.read->state.kind, store::SnapshotState::Kind::Finished);
      EXPECT_TRUE(read.read->is_full_backup);
    }
  }
  fs::remove(snap("Status.plist"));
  EXPECT_FALSE(store->read_snapshot_status().read);
}

// When retiring the state folder fails after the completion is committed, the resume state goes
// piece by piece: each piece that cannot be removed is a warning, and publishing still succeeds.
TEST_F(CompletionTest, RetiringFailsThenTheResumeStateIsRemovedPieceByPiece) {
  struct Case {
    const char* what;
    bool summary_file;  // a "resume.json" lies in the state folder
    std::optional<testkit::FsOp> fail_op;
    std::string fail_path;
    std::vector<std::pair<std::string, std::string>> warnings;  // message, name field
    bool state_left;
  };
  const Case cases[] = {
      {"nothing else fails", false, std::nullopt, "", {}, false},
      {"a summary file is removed", true, std::nullopt, "", {}, false},
      // The state folder goes only once empty, its lock last: a piece that stays keeps it.
      {"the parked folder stays",
       false,
       testkit::FsOp::RemoveDirAll,
       "parked",
       {{"could not remove resume state", "parked"}, {"could not remove the state folder", ""}},
       true},
      {"the summary file stays",
       true,
       testkit::FsOp::RemoveFile,
       "resume.json",
       {{"could not remove resume state", "summary"}, {"could not remove the state folder", ""}},
       true},
      {"the journal stays",
       false,
       testkit::FsOp::RemoveFile,
       "journal.lkj",
       {{"could not remove the journal", ""}},
       true},
  };
  store::FolderVerification passed;
  passed.kept_expected = passed.kept_present = 1;
  passed.sms_db_ok = passed.status_finished = passed.manifest_plist_ok = true;
  auto& log = testkit::LogCapture::instance();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = dir / fmt::format("r{}", n++);
    auto faulty = std::make_shared<testkit::FaultFs>();
    auto store = open_on(faulty, at);
    ASSERT_TRUE(store);
    put(store::parked_dir(at) / "parked-file", "p");
    if (c.summary_file) put(store::state_dir(at) / "resume.json", "{}");
    // Retiring looks for an older retired folder first; that look fails.
    faulty->fail(testkit::FsOp::Stat, EIO, std::string(store::kRetiredStateFolder), 1, 0);
    if (c.fail_op) faulty->fail(*c.fail_op, EIO, c.fail_path, 1, 0);
    log.clear();
    auto published = store->publish(passed);
    ASSERT_TRUE(published) << published.error().display();
    faulty->reset();
    EXPECT_EQ(log.find("lk_backup::live", "could not retire the resume state").size(), 1U);
    std::vector<std::pair<std::string, std::string>> warnings;
    for (const auto& e : log.events()) {
      if (e.target != "lk_backup::live" || e.level != base::log::Level::Warn) continue;
      if (e.message == "could not retire the resume state") continue;
      auto name = e.fields.find("name");
      warnings.emplace_back(e.message, name == e.fields.end() ? "" : name->second);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(fs::exists(store::state_dir(at)), c.state_left);
    EXPECT_FALSE(fs::exists(store::lock_path(at)));
    EXPECT_FALSE(fs::exists(at / store::kRetiredStateFolder));
  }
}

// Another program that reads the destination's files whenever it likes and shares no writing
// (a scanner, an indexer, a sync engine) is in the way of every open of the journal for
// appending. The run never needs one: it holds the file from its making, through the minutes of
// its verification, to the commit that calls it complete.
TEST_F(CompletionTest, TheRunHoldsItsJournalFromItsMakingThroughVerificationToPublishing) {
  const fs::path at = dir / "r";
  auto faulty = std::make_shared<testkit::FaultFs>();
  faulty->fail(testkit::FsOp::Append, EBUSY, "journal.lkj", 1, 0);
  auto store = open_on(faulty, at);
  ASSERT_TRUE(store);
  EXPECT_TRUE(faulty->lock_held(store::journal_path(at)).value());
  ASSERT_TRUE(store->verify({}, token));
  EXPECT_TRUE(faulty->lock_held(store::journal_path(at)).value());
  store::FolderVerification passed;
  passed.kept_expected = passed.kept_present = 1;
  passed.sms_db_ok = passed.status_finished = passed.manifest_plist_ok = true;
  auto published = store->publish(passed);
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(faulty->calls(testkit::FsOp::Append), 0u);
  EXPECT_FALSE(fs::exists(store::journal_path(at)));
}

// Where a folder with an open file inside cannot be renamed, a reader (a scanner) that takes the
// journal as publishing lets it go keeps the state folder from being retired; the resume state
// is then removed piece by piece, each removal retried as every removal is, so the completed
// journal goes once the reader lets go and no run is left for the next request to finalize.
TEST_F(CompletionTest, AReaderOfTheLetGoJournalDoesNotLeaveACompletedRunBehind) {
  const fs::path at = dir / "r";
  auto rule = std::make_shared<testkit::OpenFileRuleFs>(true);
  auto store = open_on(rule, at);
  ASSERT_TRUE(store);
  const auto journal = store::journal_path(at);
  // It outlasts the retries of the folder's rename, not those of a removal.
  const std::size_t refusals = 1 + store::kRetryDelays.size() + 3;
  bool reading = false;
  rule->before_rename = [&] {
    if (!std::exchange(reading, true)) rule->hold_for_reading(journal, refusals);
  };
  store::FolderVerification passed;
  passed.kept_expected = passed.kept_present = 1;
  passed.sms_db_ok = passed.status_finished = passed.manifest_plist_ok = true;
  auto& log = testkit::LogCapture::instance();
  log.clear();
  ASSERT_TRUE(store->publish(passed));
  rule->before_rename = nullptr;
  EXPECT_EQ(log.find("lk_backup::live", "could not retire the resume state").size(), 1U);
  EXPECT_TRUE(log.find("lk_backup::live", "could not remove the journal").empty());
  EXPECT_FALSE(rule->reader_holds(journal));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(store::state_dir(at)));
  EXPECT_FALSE(fs::exists(at / store::kRetiredStateFolder));
}

// The completion is committed and the folder retired under one holding of the run lock: a run
// that tries to take the folder at any moment of publishing finds it held, until the folder is
// gone.
TEST_F(CompletionTest, NoRunGetsInBetweenTheCompletionAndTheRetiring) {
  const fs::path at = dir / "r";
  auto hooked = std::make_shared<HookFs>();
  auto store = open_on(hooked, at);
  ASSERT_TRUE(store);
  store::OsFs other_fs;
  bool got_in = false;
  hooked->set_hook([&](testkit::FsOp, const store::Path&) {
    auto taken = store::acquire_run_lock(other_fs, at);
    if (!taken) return;
    got_in = got_in || fs::exists(store::journal_path(at));
    ASSERT_TRUE(taken->release());
  });
  store::FolderVerification passed;
  passed.kept_expected = passed.kept_present = 1;
  passed.sms_db_ok = passed.status_finished = passed.manifest_plist_ok = true;
  ASSERT_TRUE(store->publish(passed));
  hooked->set_hook(nullptr);
  EXPECT_FALSE(got_in);
  EXPECT_FALSE(fs::exists(store::journal_path(at)));
  EXPECT_FALSE(fs::exists(at / store::kRetiredStateFolder));
}

// When publishing fails after the lock was let go, the clean-up takes the lock again: a run
// that took the folder in between keeps its lock file and its journal.
TEST_F(CompletionTest, TheCleanUpAfterAFailedPublishSparesARunThatTookTheFolder) {
  const fs::path at = dir / "r";
  auto hooked = std::make_shared<HookFs>();
  auto faulty = std::make_shared<testkit::FaultFs>(hooked);
  auto store = open_on(faulty, at);
  ASSERT_TRUE(store);
  // The state folder cannot be moved aside, as where an open file inside stops the move:
  // publishing lets go of the lock to try without it, and fails.
  faulty->fail(testkit::FsOp::Rename, EACCES, std::string(store::kRetiredStateFolder), 1, 0);
  store::OsFs other_fs;
  std::optional<store::RunLock> other;
  // Another run takes the folder as the clean-up takes the lock again.
  hooked->set_hook([&](testkit::FsOp op, const store::Path& p) {
    if (op != testkit::FsOp::Create || other || p != store::lock_path(at)) return;
    auto taken = store::acquire_run_lock(other_fs, at);
    ASSERT_TRUE(taken) << taken.error().display();
    other = std::move(*taken);
  });
  store::FolderVerification passed;
  passed.kept_expected = passed.kept_present = 1;
  passed.sms_db_ok = passed.status_finished = passed.manifest_plist_ok = true;
  ASSERT_TRUE(store->publish(passed));
  ASSERT_TRUE(other);
  EXPECT_TRUE(fs::exists(store::journal_path(at)));
  EXPECT_TRUE(store::run_lock_held(store::OsFs(), at).value());
  ASSERT_TRUE(other->release());
}

}  // namespace
}  // namespace lk::backup::live
