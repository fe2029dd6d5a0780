// The answers of "backup.plan" and "backup.discard", the folder comparison of the discard,
// and the real backend's planning and discarding on real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/plan.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/forwarding_fs.hpp"
#include "lk/testkit/links.hpp"
#include "lk/testkit/placeholder_fs.hpp"
#include "lk/testkit/snapshot_check.hpp"
#include "lk/testkit/tree_hash.hpp"
#include "os_helpers.hpp"

namespace lk::sidecar {
namespace {

using base::Json;
namespace fs = std::filesystem;

TEST(PlanResult, AbsentPartsAreNull) {
  PlanDecision d;
  d.mode = PlanMode::FinalizeOnly;
  Json j = plan_result_json(d);
  EXPECT_EQ(j, (Json{{"mode", "finalize_only"},
                     {"reasons", Json::array()},
                     {"base", nullptr},
                     {"resume", nullptr},
                     {"reuse", nullptr},
                     {"extraDiskBytes", 0},
                     {"resumeToken", nullptr}}));
  d.resume = PlanDecision::Resume{};
  d.resume->device_transfer = DeviceTransfer::Changes;
  d.reuse = PlanDecision::Reuse{1, 2, ReuseMethod::Mixed};
  d.reasons.push_back({"incremental", "B3", "why"});
  j = plan_result_json(d);
  EXPECT_EQ(j["resume"]["lastError"], nullptr);
  EXPECT_EQ(j["resume"]["deviceTransfer"], "changes");
  EXPECT_EQ(j["resume"]["phaseReached"], "p0");
  EXPECT_EQ(j["reuse"], (Json{{"files", 1}, {"bytes", 2}, {"method", "mixed"}}));
  EXPECT_EQ(j["reasons"],
            (Json::array({Json{{"mode", "incremental"}, {"code", "B3"}, {"detail", "why"}}})));
  EXPECT_EQ(discard_result_json(0), (Json{{"removedBytes", 0}}));
}

TEST(PlanResult, FoldersCompareAfterNormalising) {
  struct Row {
    std::string a, b;
    bool same;
  };
  for (const Row& r : std::vector<Row>{
           {"C:/Backups/Phone/", "c:\\backups\\phone", true},
           {"/dst///", "\\DST", true},
           {"/", "", true},
           {"/a//b", "/a/b", false},
           {"/a/./b", "/a/b", false},
           // Full Unicode lower-casing: final sigma, and one character becoming two.
           {"/ΟΔΟΣ", "/οδος", true},
           {"/ΣΑΣ/x", "/σας/x", true},
           {"/İ", "/i\u0307", true},
           {"/Straße", "/STRASSE", false},
       }) {
    EXPECT_EQ(normalize_folder_path(r.a) == normalize_folder_path(r.b), r.same)
        << r.a << " vs " << r.b;
  }
  EXPECT_EQ(normalize_folder_path("/ΟΔΟΣ"), "\\οδος");
}

// A fresh folder under the test's temporary folder.
struct Folder {
  Folder() : root(testing::make_temp_folder("lk-discard-")) {}
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const fs::path& rel, std::size_t size) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << std::string(size, 'x');
  }
  fs::path root;
};

RealBackend real_backend() {
  return RealBackend(usbmux::MuxConfig{}, nullptr, std::make_shared<store::OsFs>(), "0.1.0",
                     std::make_shared<store::BaseCache>());
}

void write_header(const Folder& f, std::string run_folder_id, std::string udid) {
  store::JournalHeader h;
  h.engine = "0.1.0";
  h.run_folder_id = std::move(run_folder_id);
  h.udid = std::move(udid);
  h.keep_list = "lumenrik-messages-v1";
  h.planned_mode = "full";
  auto line = store::encode_journal_line(1, store::Record(h));
  ASSERT_TRUE(line);
  fs::create_directories(f.root / store::kStateFolder);
  std::ofstream(store::journal_path(f.root), std::ios::binary)
      << *line << "garbage after the header";
}

// A journal as a run writes it: its header alone, as line 0.
void write_run_journal(const Folder& f) {
  store::JournalHeader h;
  h.engine = "0.1.0";
  h.run_folder_id = std::string(32, 'a');
  h.udid = "DEV-1";
  h.keep_list = "lumenrik-messages-v1";
  h.planned_mode = "full";
  auto line = store::encode_journal_line(0, store::Record(h));
  ASSERT_TRUE(line);
  fs::create_directories(f.root / store::kStateFolder);
  std::ofstream(store::journal_path(f.root), std::ios::binary) << *line;
}

std::string token_for(std::uint8_t first) {
  store::ResumeToken t;
  t.run_folder_id.fill(0x11);
  t.run_folder_id[0] = first;
  t.last_seq = 4;
  return store::encode_resume_token(t);
}

BackupDiscardParams discard_of(const Folder& f, std::optional<std::string> token = std::nullopt) {
  return BackupDiscardParams{f.root.string(), std::move(token)};
}

// A program killed between retiring a published run's state folder and removing it leaves the
// retired folder beside the snapshot. The plan only looks: the folder stays byte for byte, and
// the discard that follows removes it and counts its bytes.
TEST(Discard, ARetiredFolderThatAPlanFoundIsTheDiscardsToRemove) {
  Folder f;
  const std::string udid(testkit::kTestUdid);
  (void)testkit::write_backup_folder(f.root / udid, testkit::BackupSpec::sample());
  const std::string retired(store::kRetiredStateFolder);
  f.write(retired + "/journal.lkj", 300);
  f.write(retired + "/parked/p1", 50);
  f.write(retired + "/lock", 6);
  const auto before = testkit::hash_tree(f.root);
  auto backend = real_backend();
  wire::CancelToken token;

  BackupPlanParams plan;
  plan.udid = udid;
  plan.snapshot_path = f.root.string();
  plan.screening.profile = "lumenrik-messages-v1";
  auto planned = backend.plan_backup(plan, token);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().code, ErrorCode::DestinationNotEmpty) << planned.error().message;
  testkit::expect_same_tree(before, testkit::hash_tree(f.root));

  auto removed = backend.discard_run(discard_of(f), token);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 356u);
  EXPECT_FALSE(fs::exists(f.root / retired));
  EXPECT_TRUE(fs::exists(f.root / udid / "Manifest.db"));
}

TEST(Discard, RemovesPartFilesAndStateFoldersAndCountsTheirBytes) {
  Folder f;
  auto backend = real_backend();
  wire::CancelToken token;
  EXPECT_EQ(*backend.discard_run(discard_of(f), token), 0u) << "nothing unfinished";

  f.write("U/aa/x.lk-part", 10);
  f.write("U/aa/keep.bin", 1000);
  f.write("U/y.LK-PART", 20);
  f.write(".lk-part", 1000);  // the name alone is no part file
  f.write(std::string(store::kStateFolder) + "/journal.lkj", 30);
  f.write(std::string(store::kStateFolder) + "/parked/p.lk-part", 40);
  f.write(std::string(store::kRetiredStateFolder) + "/old", 50);
  auto removed = backend.discard_run(discard_of(f), token);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 150u);
  EXPECT_TRUE(fs::exists(f.root / "U/aa/keep.bin"));
  EXPECT_TRUE(fs::exists(f.root / ".lk-part"));
  EXPECT_FALSE(fs::exists(f.root / "U/aa/x.lk-part"));
  EXPECT_FALSE(fs::exists(f.root / store::kStateFolder));
  EXPECT_FALSE(fs::exists(f.root / store::kRetiredStateFolder));

  auto missing =
      backend.discard_run(BackupDiscardParams{(f.root / "nope").string(), std::nullopt}, token);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::DestinationNotFound);
  EXPECT_EQ(*missing.error().detail, (Json{{"path", (f.root / "nope").string()}}));
}

TEST(Discard, NeverFollowsALink) {
  Folder f, outside;
  outside.write("state/journal.lkj", 100);
  outside.write("parts/o.lk-part", 200);
  outside.write("file.lk-part", 300);
  fs::create_directories(f.root / "U");
  LK_SYMLINK_OR_SKIP(f.root / store::kStateFolder, outside.root / "state", true);
  LK_SYMLINK_OR_SKIP(f.root / "U" / "linked", outside.root / "parts", true);
  LK_SYMLINK_OR_SKIP(f.root / "U" / "l.lk-part", outside.root / "file.lk-part", false);
  f.write(std::string(store::kRetiredStateFolder) + "/real", 7);
  LK_SYMLINK_OR_SKIP(f.root / store::kRetiredStateFolder / "inner", outside.root / "parts", true);

  auto removed = real_backend().discard_run(discard_of(f), wire::CancelToken());
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 7u);
  EXPECT_TRUE(fs::exists(outside.root / "state/journal.lkj"));
  EXPECT_TRUE(fs::exists(outside.root / "parts/o.lk-part"));
  EXPECT_TRUE(fs::exists(outside.root / "file.lk-part"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root / store::kStateFolder)))
      << "the link itself goes";
  EXPECT_FALSE(fs::exists(f.root / store::kRetiredStateFolder));
}

// A link under the retired folder's name is no folder a run can be inside: it goes itself, and
// nothing it names is asked or touched.
TEST(Discard, ALinkAsTheRetiredFolderGoesItself) {
  Folder f, outside;
  outside.write("state/journal.lkj", 100);
  store::OsFs osfs;
  auto held_there = osfs.create(outside.root / "state" / std::string(store::kLockFile));
  ASSERT_TRUE(held_there);
  LK_SYMLINK_OR_SKIP(f.root / store::kRetiredStateFolder, outside.root / "state", true);
  auto removed = real_backend().discard_run(discard_of(f), wire::CancelToken());
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root / store::kRetiredStateFolder)));
  EXPECT_TRUE(fs::exists(outside.root / "state/journal.lkj"));
}

TEST(Discard, ResumeTokenMustBelongToTheFolder) {
  Folder f;
  auto backend = real_backend();
  wire::CancelToken t;
  struct Row {
    std::optional<std::string> header_id;  // none: no journal
    std::string token;
    std::optional<ErrorCode> refused;
  };
  const std::string own_id = "AA" + std::string(30, '1');  // written in capitals: still the same
  for (const Row& row : std::vector<Row>{
           {own_id, token_for(0xaa), std::nullopt},
           {own_id, token_for(0xab), ErrorCode::BackupResumeOtherRun},
           {own_id, "not a token", ErrorCode::RequestInvalid},
           {std::nullopt, token_for(0xab), std::nullopt},
       }) {
    SCOPED_TRACE(row.token);
    if (row.header_id) write_header(f, *row.header_id, "DEV-1");
    f.write("x.lk-part", 3);
    auto r = backend.discard_run(discard_of(f, row.token), t);
    if (row.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *row.refused);
      EXPECT_EQ(*r.error().detail, Json::object());
      EXPECT_TRUE(fs::exists(f.root / "x.lk-part"));
      fs::remove_all(f.root / store::kStateFolder);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(fs::exists(f.root / "x.lk-part"));
    }
  }
}

TEST(Discard, AHeldRunLockRefusesAndRemovesNothing) {
  Folder f;
  write_header(f, std::string(32, 'a'), "DEV-1");
  f.write("x.lk-part", 3);
  store::OsFs osfs;
  auto lock = store::acquire_run_lock(osfs, f.root);
  ASSERT_TRUE(lock);
  auto r = real_backend().discard_run(discard_of(f), wire::CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::BusyBackupRunning);
  EXPECT_EQ(r.error().message, "resume rejected by R6Lock: the run folder's lock is held");
  EXPECT_EQ(*r.error().detail, (Json{{"udid", "DEV-1"}}));
  EXPECT_TRUE(fs::exists(f.root / "x.lk-part"));
  EXPECT_TRUE(fs::exists(store::journal_path(f.root)));
}

// A run at work holds its journal open for writing, whatever became of its lock file (a sync
// tool put a copy nobody holds in its place): a plan and a discard beside it are told that a run
// is at work, and the discard removes nothing. Once the run lets go, the discard goes through.
TEST(Discard, AJournalThatARunHoldsRefusesAndRemovesNothing) {
  Folder f;
  ASSERT_NO_FATAL_FAILURE(write_run_journal(f));
  f.write(std::string(store::kStateFolder) + "/lock", 6);
  f.write("DEV-1/Snapshot/x.lk-part", 3);
  const auto before = testkit::hash_tree(f.root);
  store::OsFs osfs;
  auto held = osfs.append(store::journal_path(f.root));
  ASSERT_TRUE(held) << held.error().display();
  auto backend = real_backend();
  wire::CancelToken token;

  auto r = backend.discard_run(discard_of(f), token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::BusyBackupRunning) << r.error().message;
  BackupPlanParams plan;
  plan.udid = "DEV-1";
  plan.snapshot_path = f.root.string();
  plan.screening.profile = "lumenrik-messages-v1";
  auto planned = backend.plan_backup(plan, token);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().code, ErrorCode::BusyBackupRunning) << planned.error().message;
  // Read once the run lets go: on Windows its journal is open to no other reader meanwhile.
  held->reset();
  testkit::expect_same_tree(before, testkit::hash_tree(f.root));

  auto removed = backend.discard_run(discard_of(f), token);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(f.root / store::kStateFolder));
  EXPECT_FALSE(fs::exists(f.root / "DEV-1/Snapshot/x.lk-part"));
}

// A state file that another user gave a second name outside the folder (the lock or the
// journal of an unfinished run) goes with the discard by its name: the discard completes, and
// the file behind the other name stays as it was.
TEST(Discard, StateFilesWithASecondNameGoByTheirNames) {
  for (const std::string name : {"lock", "journal.lkj"}) {
    SCOPED_TRACE(name);
    Folder f;
    write_header(f, std::string(32, 'a'), "DEV-1");
    f.write("DEV-1/Snapshot/x.lk-part", 3);
    const fs::path outside = f.root.parent_path() / (f.root.filename().string() + "-" + name);
    const fs::path inside = f.root / store::kStateFolder / name;
    std::error_code ec;
    if (name == "lock") {
      std::ofstream(outside) << "another user's file";
      fs::create_hard_link(outside, inside, ec);
    } else {
      fs::create_hard_link(inside, outside, ec);
    }
    if (ec) GTEST_SKIP() << "this system makes no hard links here: " << ec.message();
    std::ifstream in(outside, std::ios::binary);
    const std::string before{std::istreambuf_iterator<char>(in), {}};
    in.close();
    auto removed = real_backend().discard_run(discard_of(f), wire::CancelToken());
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(fs::exists(f.root / store::kStateFolder));
    EXPECT_FALSE(fs::exists(f.root / "DEV-1/Snapshot/x.lk-part"));
    std::ifstream after_in(outside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after_in), {}), before);
    after_in.close();
    fs::remove(outside);
  }
}

// OsFs on which the run's lock file cannot be opened for writing (the immutable flag, another
// user's file with mode 0600), with access refusals that are only ever the file system's own,
// as on POSIX. Counts the attempts to open the lock.
class RefusedLockFs final : public testkit::ForwardingFs {
 public:
  RefusedLockFs() : ForwardingFs(std::make_shared<store::OsFs>()) {}
  Result<std::unique_ptr<store::FsWriter>, store::IoError> create(
      const store::Path& p) const override {
    if (is_lock(p)) return refused();
    return inner().create(p);
  }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> append(
      const store::Path& p) const override {
    if (is_lock(p)) return refused();
    return inner().append(p);
  }
  Result<bool, store::IoError> lock_held(const store::Path& p) const override {
    if (is_lock(p)) return make_unexpected(store::IoError::from_posix_errno(EPERM));
    return inner().lock_held(p);
  }
  bool denial_may_be_deletion() const override { return false; }
  mutable int opens = 0;

 private:
  static bool is_lock(const store::Path& p) { return p.filename() == "lock"; }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> refused() const {
    ++opens;
    return make_unexpected(store::IoError::from_posix_errno(EPERM));
  }
};

// A lock file that nobody may open for writing is no run at work: a plan and a discard say at
// once that the destination cannot be written, naming the file, and the discard tries once.
TEST(Discard, ALockFileNobodyMayOpenForWritingIsAnsweredAtOnce) {
  Folder f;
  ASSERT_NO_FATAL_FAILURE(write_run_journal(f));
  f.write(std::string(store::kStateFolder) + "/lock", 6);
  auto refusing = std::make_shared<RefusedLockFs>();
  RealBackend backend(usbmux::MuxConfig{}, nullptr, refusing, "0.1.0",
                      std::make_shared<store::BaseCache>());
  wire::CancelToken token;
  BackupPlanParams plan;
  plan.udid = "DEV-1";
  plan.snapshot_path = f.root.string();
  plan.screening.profile = "lumenrik-messages-v1";
  auto planned = backend.plan_backup(plan, token);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().code, ErrorCode::DestinationNotWritable) << planned.error().message;
  auto r = backend.discard_run(discard_of(f), token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::DestinationNotWritable) << r.error().message;
  EXPECT_EQ((*r.error().detail)["path"], store::path_text(store::lock_path(f.root)));
  EXPECT_EQ(refusing->opens, 1);
  EXPECT_TRUE(fs::exists(store::journal_path(f.root)));
}

// OsFs that, when the discard removes its first part file, asks what another program would
// find there now: whether the run's state folder (its journal and lock) is still there to
// resume, and whether a run that another program starts now would be refused (it takes a new
// state folder's lock, then finds the retired folder's lock held).
class MidDiscard final : public testkit::ForwardingFs {
 public:
  explicit MidDiscard(fs::path root)
      : ForwardingFs(std::make_shared<store::OsFs>()), root_(std::move(root)) {}
  Result<void, store::IoError> remove_file(const store::Path& p) const override {
    if (!asked && p.filename().string().ends_with(".lk-part")) {
      asked = true;
      run_folder_left = fs::exists(root_ / store::kStateFolder);
      store::OsFs other;
      auto retired = store::look_at_retired_folder(other, root_);
      new_run_refused = retired && *retired == store::RetiredFolder::Held;
    }
    return inner().remove_file(p);
  }
  mutable bool asked = false;
  mutable bool run_folder_left = true;
  mutable bool new_run_refused = false;

 private:
  fs::path root_;
};

// The discard of `f` by a backend over `fs`.
template <class Fs>
Result<std::uint64_t, ErrorBody> discard_over(std::shared_ptr<Fs> fs, const Folder& f) {
  RealBackend backend(usbmux::MuxConfig{}, nullptr, std::move(fs), "0.1.0",
                      std::make_shared<store::BaseCache>());
  return backend.discard_run(discard_of(f), wire::CancelToken());
}

// The state folder goes aside, and with it the run, before any part file is removed: no run can
// resume the journal while the discard removes what belonged to it.
TEST(Discard, MovesTheRunAsideBeforeItRemovesPartFiles) {
  Folder f;
  write_header(f, std::string(32, 'a'), "DEV-1");
  f.write("U/x.lk-part", 3);
  auto spy = std::make_shared<MidDiscard>(f.root);
  auto removed = discard_over(spy, f);
  ASSERT_TRUE(removed) << removed.error().message;
  ASSERT_TRUE(spy->asked);
  EXPECT_FALSE(spy->run_folder_left) << "part files went while the run could still be resumed";
  EXPECT_TRUE(spy->new_run_refused) << "part files went while no lock kept a new run away";
  EXPECT_FALSE(fs::exists(f.root / store::kStateFolder));
  EXPECT_FALSE(fs::exists(f.root / store::kRetiredStateFolder));
  EXPECT_FALSE(fs::exists(f.root / "U/x.lk-part"));

  // Without a state folder one is made to hold the lock in while part files go, and goes too.
  f.write("U/y.lk-part", 4);
  auto bare = std::make_shared<MidDiscard>(f.root);
  removed = discard_over(bare, f);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 4u);
  EXPECT_TRUE(bare->new_run_refused);
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root / store::kStateFolder)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root / store::kRetiredStateFolder)));
}

// OsFs under the rule of NTFS: a folder with an open file inside cannot be renamed. The discard
// lets go of the lock to move the state folder, and a run of another program takes it in that
// moment.
class RunGetsInAsTheDiscardLetsGo final : public testkit::ForwardingFs {
 public:
  explicit RunGetsInAsTheDiscardLetsGo(fs::path root)
      : ForwardingFs(std::make_shared<store::OsFs>()), root_(std::move(root)) {}
  Result<void, store::IoError> rename(const store::Path& from,
                                      const store::Path& to) const override {
    if (from.filename() != store::kStateFolder) return inner().rename(from, to);
    // The first rename is tried under the discard's own lock; the next one after it let go.
    if (renames_++ > 0 && !run_) {
      auto taken = store::acquire_existing_run_lock(other_, root_);
      if (taken && *taken) run_ = std::move(**taken);
    }
    return make_unexpected(store::IoError::from_posix_errno(EACCES));
  }

 private:
  fs::path root_;
  store::OsFs other_;
  mutable int renames_ = 0;
  mutable std::optional<store::RunLock> run_;
};

// That run keeps its folder, and the discard answers busy having removed none of its files.
TEST(Discard, ARunThatTakesTheLockAsTheDiscardLetsGoKeepsEverything) {
  Folder f;
  write_header(f, std::string(32, 'a'), "DEV-1");
  f.write("U/x.lk-part", 3);
  auto r = discard_over(std::make_shared<RunGetsInAsTheDiscardLetsGo>(f.root), f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::BusyBackupRunning) << r.error().message;
  EXPECT_TRUE(fs::exists(f.root / "U/x.lk-part"));
  EXPECT_TRUE(fs::exists(store::journal_path(f.root)));
}

// A run can be inside a retired state folder for a moment (it took the lock while publishing had
// let go, and gets its folder back): its lock refuses the discard as the live folder's does.
TEST(Discard, AHeldLockInARetiredFolderRefusesAndRemovesNothing) {
  Folder f;
  write_header(f, std::string(32, 'a'), "DEV-1");
  f.write("x.lk-part", 3);
  f.write(std::string(store::kRetiredStateFolder) + "/journal.lkj", 5);
  store::OsFs osfs;
  auto inside = osfs.create(f.root / store::kRetiredStateFolder / std::string(store::kLockFile));
  ASSERT_TRUE(inside);
  auto r = real_backend().discard_run(discard_of(f), wire::CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::BusyBackupRunning);
  EXPECT_EQ(*r.error().detail, (Json{{"udid", "DEV-1"}}));
  EXPECT_TRUE(fs::exists(f.root / "x.lk-part"));
  EXPECT_TRUE(fs::exists(store::journal_path(f.root)));
  EXPECT_TRUE(fs::exists(f.root / store::kRetiredStateFolder / "journal.lkj"));
}

// A discard refused after it made the state folder to hold its lock in (another program's
// publishing or discard holds the retired folder) leaves no state folder behind.
TEST(Discard, ARefusedDiscardRemovesTheStateFolderItMade) {
  Folder f;
  f.write("x.lk-part", 3);
  f.write(std::string(store::kRetiredStateFolder) + "/journal.lkj", 5);
  store::OsFs osfs;
  auto inside = osfs.create(f.root / store::kRetiredStateFolder / std::string(store::kLockFile));
  ASSERT_TRUE(inside);
  auto r = real_backend().discard_run(discard_of(f), wire::CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::BusyBackupRunning) << r.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root / store::kStateFolder)));
  EXPECT_TRUE(fs::exists(f.root / "x.lk-part"));
}

// A lock that is no file (a folder, a link) holds nothing: the discard removes it without
// following it, with the rest of the unfinished run.
TEST(Discard, ALockThatIsNoFileGoesWithTheRest) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a folder");
    Folder f, outside;
    write_header(f, std::string(32, 'a'), "DEV-1");
    outside.write("target/kept", 4);
    const fs::path lock = store::lock_path(f.root);
    if (link) {
      LK_SYMLINK_OR_SKIP(lock, outside.root / "target", true);
    } else {
      f.write(fs::path(store::kStateFolder) / std::string(store::kLockFile) / "inside", 2);
    }
    auto removed = real_backend().discard_run(discard_of(f), wire::CancelToken());
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.root / store::kStateFolder)));
    EXPECT_TRUE(fs::exists(outside.root / "target/kept"));
  }
}

// A sync engine's placeholders are the folders and files they stand for: a placeholder state
// folder's lock is taken (a held one refuses), a placeholder retired folder's lock is asked,
// both go as folders, and part files in placeholder folders are swept.
TEST(Discard, PlaceholdersAreTheFoldersAndFilesTheyStandFor) {
  const std::string state(store::kStateFolder);
  const std::string retired(store::kRetiredStateFolder);
  struct Row {
    const char* what;
    std::string held;  // the lock file that another run holds; empty: none
  };
  const Row rows[] = {
      {"no lock held", ""},
      {"the state folder's lock held", state + "/lock"},
      {"the retired folder's lock held", retired + "/lock"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Folder f;
    write_header(f, std::string(32, 'a'), "DEV-1");
    f.write("U/aa/x.lk-part", 3);
    f.write(retired + "/journal.lkj", 5);
    store::OsFs osfs;
    std::vector<std::unique_ptr<store::FsWriter>> holders;
    for (const std::string& lock : {state + "/lock", retired + "/lock"}) {
      auto made = osfs.create(f.root / lock);
      ASSERT_TRUE(made);
      if (lock == row.held) holders.push_back(std::move(*made));
    }
    auto placeholders = std::make_shared<testkit::PlaceholderFs>(std::make_shared<store::OsFs>());
    for (const std::string& rel : {state, state + "/journal.lkj", state + "/lock", retired,
                                   retired + "/lock", std::string("U"), std::string("U/aa")})
      placeholders->mark(f.root / rel);
    const auto journal_bytes = fs::file_size(store::journal_path(f.root));
    RealBackend backend(usbmux::MuxConfig{}, nullptr, placeholders, "0.1.0",
                        std::make_shared<store::BaseCache>());

    auto removed = backend.discard_run(discard_of(f), wire::CancelToken());
    if (!row.held.empty()) {
      EXPECT_EQ(removed ? std::optional<ErrorCode>() : removed.error().code,
                ErrorCode::BusyBackupRunning)
          << (removed ? "" : removed.error().message);
      EXPECT_TRUE(fs::exists(f.root / "U/aa/x.lk-part"));
      EXPECT_TRUE(fs::exists(store::journal_path(f.root)));
      EXPECT_TRUE(fs::exists(f.root / retired / "journal.lkj"));
    } else {
      EXPECT_EQ(removed.value_or(0), 3 + 5 + journal_bytes)
          << (removed ? "" : removed.error().message);
      EXPECT_FALSE(fs::exists(f.root / "U/aa/x.lk-part"));
      EXPECT_FALSE(fs::exists(f.root / state));
      EXPECT_FALSE(fs::exists(f.root / retired));
    }
  }
}

TEST(Plan, RefusalsBeforeThePlanner) {
  Folder f;
  auto backend = real_backend();
  wire::CancelToken t;
  BackupPlanParams p;
  p.udid = "DEV-1";
  p.screening.profile = "lumenrik-messages-v1";
  p.snapshot_path = (f.root / "nope").string();
  auto missing = backend.plan_backup(p, t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the folder does not exist");

  p.snapshot_path = f.root.string();
  p.newest_complete_at = "not a time";
  auto bad_time = backend.plan_backup(p, t);
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(bad_time.error().code, ErrorCode::RequestInvalid);
  EXPECT_EQ(bad_time.error().message, "invalid time");
  EXPECT_EQ(*bad_time.error().detail, Json::object());

  // An empty destination plans a full backup; so does a plan without a location.
  p.newest_complete_at.reset();
  for (auto where : {std::optional<std::string>(f.root.string()), std::optional<std::string>()}) {
    p.snapshot_path = where;
    auto plan = backend.plan_backup(p, t);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->mode, PlanMode::Full);
    EXPECT_FALSE(plan->resume);
  }
}

// A file where the destination folder should be is answered as a start answers it: the
// destination is not there. Nothing is planned, removed or written.
TEST(Plan, AFileAsTheDestinationIsNoDestination) {
  Folder f;
  f.write("dest", 5);
  const fs::path dest = f.root / "dest";
  auto backend = real_backend();
  wire::CancelToken t;
  BackupPlanParams p;
  p.udid = "DEV-1";
  p.screening.profile = "lumenrik-messages-v1";
  p.snapshot_path = dest.string();
  auto planned = backend.plan_backup(p, t);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().code, ErrorCode::DestinationNotFound);
  BackupDiscardParams d;
  d.snapshot_path = dest.string();
  auto discarded = backend.discard_run(d, t);
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().code, ErrorCode::DestinationNotFound);
  EXPECT_EQ(fs::file_size(dest), 5u);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.root), fs::directory_iterator()), 1);
}

TEST(Plan, TheDecisionAsTheHostReadsIt) {
  store::PlanDecision d;
  d.mode = store::PlanMode::Resume;
  d.reasons.push_back(store::ModeReason{"B1", "no base", store::PlanMode::Incremental});
  d.resume_token = "tok";
  d.reuse_method = store::ReuseMethod::Copy;
  d.reuse_files = 3;
  d.resume_summary = store::ResumeSummary{};
  d.resume_summary->attempts = 2;
  d.resume_summary->phase_reached = 7;  // past the last phase: the last one
  d.resume_summary->device_sends_everything = true;
  struct Row {
    std::optional<std::string> recorded;
    Json last_error;
  };
  for (const Row& row : std::vector<Row>{
           {std::nullopt, nullptr},
           {"device.locked",
            Json{{"code", "device.locked"},
                 {"message", "the last attempt of this folder ended with device.locked"},
                 {"retryable", true},
                 {"detail", Json::object()}}},
           {"gremlins", Json{{"code", "internal"},
                             {"message", "the last attempt of this folder ended with gremlins"},
                             {"retryable", true},
                             {"detail", {{"journaledCode", "gremlins"}}}}},
       }) {
    d.resume_summary->last_end_reason = row.recorded;
    Json j = plan_result_json(plan_decision_for_host(d));
    EXPECT_EQ(j["resume"]["lastError"], row.last_error);
    EXPECT_EQ(j["mode"], "resume");
    EXPECT_EQ(j["resume"]["phaseReached"], "p3");
    EXPECT_EQ(j["resume"]["deviceTransfer"], "everything");
    EXPECT_EQ(j["reasons"][0],
              (Json{{"mode", "incremental"}, {"code", "B1"}, {"detail", "no base"}}));
    EXPECT_EQ(j["reuse"]["method"], "copy");
    EXPECT_EQ(j["resumeToken"], "tok");
  }
  d.resume_summary->data_complete = true;
  EXPECT_EQ(plan_result_json(plan_decision_for_host(d))["resume"]["deviceTransfer"], "none");
}

TEST(StoreErrorBody, CodesAndDetails) {
  struct Row {
    store::StoreError error;
    ErrorCode code;
    Json detail;
  };
  std::vector<Row> rows;
  rows.push_back({store::StoreError::CriticalSpace{42}, ErrorCode::DestinationCriticalSpace,
                  Json{{"freeBytes", 42}, {"udid", ""}}});
  // Nothing measured the space as the volume refused: no figure.
  rows.push_back({store::StoreError::NoSpace{}, ErrorCode::DestinationCriticalSpace,
                  Json{{"udid", ""}}});
  rows.push_back({store::StoreError::BaseRejected{store::BaseCheck::B3StatusFinished, "x"},
                  ErrorCode::BackupBaseUnusable, Json{{"check", "B3"}, {"udid", ""}}});
  rows.push_back({store::StoreError::BaseRejected{store::BaseCheck::B9Space, "x"},
                  ErrorCode::BackupBaseUnusable,
                  Json{{"cause", "no_room"}, {"check", "B9"}, {"udid", ""}}});
  rows.push_back(
      {store::StoreError::ResumeRejected{store::ResumeCheck::R2SameDeviceAndKeepList, "x"},
       ErrorCode::BackupResumeUnusable, Json{{"check", "R2"}, {"udid", ""}}});
  rows.push_back({store::StoreError::ResumeRejected{store::ResumeCheck::R6Lock, "x"},
                  ErrorCode::BusyBackupRunning, Json{{"udid", ""}}});
  rows.push_back({store::StoreError::Io{"open", "/p", store::IoError::from_errno(ENOENT)},
                  ErrorCode::DestinationNotFound, Json::object()});
  rows.push_back({store::StoreError::Io{"open", "/p", store::IoError::from_errno(EACCES)},
                  ErrorCode::DestinationWriteFailed, Json::object()});
  rows.push_back({store::StoreError::Io{"lock", "/p", store::IoError::from_posix_errno(EPERM)},
                  ErrorCode::DestinationNotWritable, Json::object()});
  rows.push_back({store::StoreError::JournalCorrupt{"x"}, ErrorCode::Internal, Json{{"udid", ""}}});
  // What a start answers for the folder, with whether the folder holds a published snapshot.
  rows.push_back({store::StoreError::RunFolderNotEmpty{"x", true}, ErrorCode::DestinationNotEmpty,
                  Json{{"finishedSnapshot", true}, {"udid", ""}}});
  rows.push_back({store::StoreError::RunFolderNotEmpty{"x", false}, ErrorCode::DestinationNotEmpty,
                  Json{{"finishedSnapshot", false}, {"udid", ""}}});
  for (const Row& r : rows) {
    ErrorBody b = store_error_body(r.error, "");
    EXPECT_EQ(b.code, r.code) << r.error.display();
    EXPECT_EQ(b.message, r.error.display());
    if (!r.detail.empty()) {
      EXPECT_EQ(*b.detail, r.detail) << r.error.display();
    }
  }
  ErrorBody io = store_error_body(
      store::StoreError::Io{"open", "/p", store::IoError::from_errno(EACCES)}, "U");
  EXPECT_EQ((*io.detail)["path"], "/p");
  EXPECT_EQ((*io.detail)["osError"]["code"], EACCES);
}

}  // namespace
}  // namespace lk::sidecar
