#include <fmt/format.h>
#include <gtest/gtest.h>

#include "live_fixture.hpp"
#include "lk/backup/live/live_store.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/snapshot/planner.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/links.hpp"
#include "lk/testkit/run_journal.hpp"

namespace lk::backup::live {
namespace {

using namespace test;
using Kind = BackupError::Kind;

const std::string kFolderId = "00112233445566778899aabbccddeeff";

store::JournalHeader header(std::string udid, std::string planned) {
  store::JournalHeader h;
  h.engine = "test";
  h.run_folder_id = kFolderId;
  h.udid = std::move(udid);
  h.keep_list = "lumenrik-messages-v1";
  h.planned_mode = std::move(planned);
  return h;
}

void write_journal(const fs::path& root, const store::JournalHeader& h,
                   const std::vector<Record>& records) {
  testkit::write_run_journal(root, h, records);
}

// The journal's record of a metadata file the run wrote, as it is on disk now.
Record written_here(const fs::path& root, const std::string& udid, const std::string& name) {
  store::OsFs os;
  auto digest = store::sha256_file(os, root / udid / name);
  EXPECT_TRUE(digest);
  if (!digest) return Record::Completed{};
  return Record::MetadataReplaced{udid + "/" + name, digest->size, digest->sha256};
}

class SelectBase : public LiveStoreFixture {
 protected:
  Result<RunPlan, BackupError> select(const BackupStartParams& p) {
    return port.select_base(p, token);
  }
  // What "backup.plan" asks of the same folder.
  Result<store::PlanDecision, store::StoreError> plan_of(const fs::path& r,
                                                         const store::StoreFs* through = nullptr) {
    store::PlanRequest request;
    request.udid = kUdid;
    request.destination = store::PlanDestination{r, kUdid};
    ManifestFormat format;
    return store::plan_backup(through ? *through : *fsys, format, cache, request, token);
  }
  Kind error_of(const BackupStartParams& p) {
    auto r = select(p);
    EXPECT_FALSE(r);
    return r ? Kind::Internal : r.error().kind();
  }
};

TEST_F(SelectBase, OnlyTheAllowedEntriesLeaveTheRootEmpty) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool empty;
  };
  auto file = [](const fs::path& p) { put(p, "x"); };
  std::string lower_udid = kUdid;
  for (auto& c : lower_udid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"the allowed four",
       [&](const fs::path& r) {
         file(r / "backup.log");
         file(r / ".snapshot.json");
         fs::create_directory(r / ".lumenrik-run");
         fs::create_directory(r / kUdid);
       },
       true},
      // The host's files only as files: a folder of that name may hold anything, part files too.
      {"backup.log as a folder",
       [](const fs::path& r) { fs::create_directories(r / "backup.log" / "x"); }, false},
      {".snapshot.json as a folder of part files",
       [&](const fs::path& r) { file(r / ".snapshot.json" / "a.lk-part"); }, false},
      {"the udid folder in other case",
       [&](const fs::path& r) { fs::create_directory(r / lower_udid); }, false},
      {"an empty folder of another name",
       [](const fs::path& r) { fs::create_directory(r / "other"); }, false},
      {"a file named like the udid", [&](const fs::path& r) { file(r / kUdid); }, false},
      {"a non-empty udid folder", [&](const fs::path& r) { file(r / kUdid / "Info.plist"); },
       false},
      // What a plan killed while it asked the volume for links leaves is no one's file.
      {"a link probe left behind",
       [](const fs::path& r) { put(r / ".lk-links-0123456789abcdef-link.lk-part", "x"); }, true},
      {"another part file", [](const fs::path& r) { put(r / "other.lk-part", "x"); }, false},
      // The file system's own folders at a volume's top, whatever they hold; only they.
      {"the file system's lost+found, with what a check of it found",
       [](const fs::path& r) { put(r / "lost+found" / "#1234", "x"); }, true},
      {"System Volume Information, as Windows leaves it",
       [](const fs::path& r) { put(r / "System Volume Information" / "WPSettings.dat", "x"); },
       true},
      {"lost+found in other case",
       [](const fs::path& r) { fs::create_directory(r / "Lost+Found"); }, false},
      {"a file named lost+found", [&](const fs::path& r) { file(r / "lost+found"); }, false},
      {"lost+found inside the udid folder",
       [&](const fs::path& r) { fs::create_directories(r / kUdid / "lost+found"); }, false},
      // What a start killed before its journal had a header leaves: no run.
      {"a state folder with a lock nobody holds and no journal",
       [&](const fs::path& r) { file(r / ".lumenrik-run" / "lock"); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path r = dir / ("root" + std::to_string(n++));
    fs::create_directories(r);
    c.make(r);
    auto p = params(RequestedMode::Full);
    p.snapshot_path = r.string();
    // The plan reaches the start's verdict.
    auto decision = plan_of(r);
    EXPECT_EQ(!decision && decision.error().is<store::StoreError::RunFolderNotEmpty>(), !c.empty)
        << c.what << ": " << (decision ? "planned" : decision.error().display());
    auto plan = select(p);
    if (c.empty) {
      ASSERT_TRUE(plan) << c.what << ": " << plan.error().display();
      EXPECT_EQ(plan->planned, PlannedMode::Full) << c.what;
    } else {
      ASSERT_FALSE(plan) << c.what;
      EXPECT_EQ(plan.error().kind(), Kind::DestinationNotEmpty) << c.what;
      p.mode = RequestedMode::Resume;
      auto resume = select(p);
      ASSERT_FALSE(resume);
      EXPECT_EQ(resume.error().kind(), Kind::ResumeUnusable);
      EXPECT_EQ(resume.error().text(), "R1");
    }
  }
}

// A link probe left by a program that ended while it probed goes wherever the folder is judged,
// by a plan and by a start, so that no run publishes it beside its snapshot; another program's
// probe under way (held open by its maker) stays with its maker.
TEST_F(SelectBase, ALinkProbeLeftBehindGoesBeforeTheFolderIsJudged) {
  const fs::path r = dir / "probed";
  fs::create_directories(r);
  const fs::path left = r / ".lk-links-0123456789abcdef.lk-part";
  const fs::path left_link = r / ".lk-links-0123456789abcdef-link.lk-part";
  const fs::path live = r / ".lk-links-fedcba9876543210.lk-part";
  store::OsFs os;
  auto maker = os.create(live);
  ASSERT_TRUE(maker);
  put(left, "");
  put(left_link, "");
  auto decision = plan_of(r);
  ASSERT_TRUE(decision) << decision.error().display();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(left_link));
  EXPECT_TRUE(fs::exists(live));

  put(left, "");
  auto p = params(RequestedMode::Full);
  p.snapshot_path = r.string();
  auto plan = select(p);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(live));

  // One left between the plan and the opening of the run goes under the run's lock.
  put(left, "");
  auto opened = open_live_run(fsys, cache, "test", p, *plan, token, {});
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(SelectBase, ALinkNamedLikeTheUdidLeavesTheRootNotEmpty) {
  const fs::path r = dir / "linked";
  fs::create_directories(r / "target");
  LK_SYMLINK_OR_SKIP(r / kUdid, r / "target", true);
  fs::remove(r / "target");
  auto p = params(RequestedMode::Full);
  p.snapshot_path = r.string();
  auto plan = select(p);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), Kind::DestinationNotEmpty);
  p.mode = RequestedMode::Resume;
  auto resume = select(p);
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().kind(), Kind::ResumeUnusable);
  EXPECT_EQ(resume.error().text(), "R1");
}

TEST_F(SelectBase, ModesOnAnEmptyRoot) {
  auto full = select(params(RequestedMode::Full));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->planned, PlannedMode::Full);
  EXPECT_TRUE(full->reasons.empty());
  EXPECT_FALSE(full->base);
  EXPECT_FALSE(full->resume);

  auto automatic = select(params(RequestedMode::Auto));
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->planned, PlannedMode::Full);
  EXPECT_EQ(automatic->reasons,
            (std::vector<ModeReason>{{"incremental", "no_base", "no base was proposed"}}));

  auto incremental = select(params(RequestedMode::Incremental));
  ASSERT_FALSE(incremental);
  EXPECT_EQ(incremental.error().kind(), Kind::BaseUnusable);
  EXPECT_EQ(incremental.error().text(), "no_base");

  EXPECT_EQ(error_of(params(RequestedMode::Resume)), Kind::ResumeUnusable);

  auto p = params(RequestedMode::Auto);
  with_base(p);
  auto based = select(p);
  ASSERT_TRUE(based) << based.error().display();
  EXPECT_EQ(based->planned, PlannedMode::Incremental);
  ASSERT_TRUE(based->base);
  EXPECT_EQ(based->base->snapshot_id, "snap-1");
  EXPECT_TRUE(based->reasons.empty());

  p.base->keep_list = "another-list";
  auto refused = select(p);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->planned, PlannedMode::Full);
  ASSERT_EQ(refused->reasons.size(), 1U);
  EXPECT_EQ(refused->reasons[0].code, "B6");
  p.mode = RequestedMode::Incremental;
  auto inc_refused = select(p);
  ASSERT_FALSE(inc_refused);
  EXPECT_EQ(inc_refused.error().text(), "B6");
}

// A base whose Manifest.db rows cannot be read, or name one file twice (a local user's edit),
// is refused alike by the plan and by the start: the same B reason, naming Manifest.db.
TEST_F(SelectBase, ABaseWhoseManifestDbCannotBeReadIsRefusedAlikeByPlanAndStart) {
  const std::string contacts =
      testkit::file_id_of("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb");
  struct Case {
    const char* what;
    std::string file_id;
    std::string detail;
  };
  const Case cases[] = {
      {"..", "..", "Manifest.db schema: a fileID is not 40 hex digits: \"..\""},
      {"../x", "../x", "Manifest.db schema: a fileID is not 40 hex digits: \"../x\""},
      {"a backslash", "a\\b", "Manifest.db schema: a fileID is not 40 hex digits: \"a\\\\b\""},
      {"a NUL", std::string("a\0b", 3),
       "Manifest.db schema: a fileID is not 40 hex digits: \"a\\0b\""},
      {"39 digits", contacts.substr(1),
       "Manifest.db schema: a fileID is not 40 hex digits: \"" + contacts.substr(1) + "\""},
      {"a fileID twice", contacts,
       "Manifest.db: the fileID " + contacts + " is in more than one row"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base = dir / fmt::format("base-{}", n++);
    auto spec = testkit::BackupSpec::sample();
    auto odd = testkit::backup_item("HomeDomain", "Library/SMS/odd", "");
    odd.file_id = c.file_id;
    odd.write_blob = false;
    spec.items.push_back(odd);
    testkit::write_backup_folder(base, spec);
    const store::BaseSpec proposed{base.string(), "snap-1", "lumenrik-messages-v1", {}};

    // backup.plan, with and without a destination.
    for (bool with_destination : {false, true}) {
      store::PlanRequest request;
      request.udid = kUdid;
      if (with_destination) request.destination = store::PlanDestination{root, kUdid};
      request.base = proposed;
      ManifestFormat format;
      auto plan = store::plan_backup(*fsys, format, cache, request, token);
      ASSERT_TRUE(plan) << plan.error().display();
      EXPECT_EQ(plan->mode, store::PlanMode::Full);
      ASSERT_FALSE(plan->reasons.empty());
      EXPECT_EQ(plan->reasons.back().code, "B5");
      EXPECT_EQ(plan->reasons.back().detail, c.detail);
    }

    // backup.start: an automatic mode runs full for the same reason; an incremental one is
    // refused with it.
    auto p = params(RequestedMode::Auto);
    p.base = proposed;
    auto automatic = select(p);
    ASSERT_TRUE(automatic) << automatic.error().display();
    EXPECT_EQ(automatic->planned, PlannedMode::Full);
    ASSERT_EQ(automatic->reasons.size(), 1u);
    EXPECT_EQ(automatic->reasons[0].code, "B5");
    EXPECT_NE(automatic->reasons[0].detail.find(c.detail), std::string::npos)
        << automatic->reasons[0].detail;
    p.mode = RequestedMode::Incremental;
    auto incremental = select(p);
    ASSERT_FALSE(incremental);
    EXPECT_EQ(incremental.error().kind(), Kind::BaseUnusable);
    EXPECT_EQ(incremental.error().text(), "B5");
  }
}

TEST_F(SelectBase, TheRootMustBeAFolder) {
  auto p = params(RequestedMode::Full);
  p.snapshot_path = (dir / "missing").string();
  EXPECT_EQ(error_of(p), Kind::DestinationNotFound);
  put(dir / "file", "x");
  p.snapshot_path = (dir / "file").string();
  EXPECT_EQ(error_of(p), Kind::DestinationNotFound);
#ifdef _WIN32
  // A drive pulled or not ready is no destination to begin in, as one that is not there.
  fs::create_directories(dir / "drive");
  p.snapshot_path = (dir / "drive").string();
  for (int code : {21, 1167}) {  // the drive is not ready; the device is not connected
    auto faulty = std::make_shared<testkit::FaultFs>();
    testkit::Fault fault;
    fault.op = testkit::FsOp::Stat;
    fault.path_contains = "drive";
    fault.times = 0;
    fault.error = store::IoError::from_errno(code);
    faulty->fail(fault);
    LiveStorePort on_it{faulty, "test", cache};
    auto r = on_it.select_base(p, token);
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().kind(), Kind::DestinationNotFound) << code;
  }
#endif
}

TEST_F(SelectBase, AnUnsafeUdidIsRefusedBeforeTheDestinationIsTouched) {
  for (const char* udid : {"", ".", "..", "a/b", "a\\b", "c:d", ".lumenrik-run", ".LUMENRIK-RUN",
                           "CON", "name.", "name "}) {
    auto p = params(RequestedMode::Full);
    p.udid = udid;
    p.snapshot_path = (dir / "never").string();
    auto r = select(p);
    ASSERT_FALSE(r) << udid;
    EXPECT_EQ(r.error().kind(), Kind::DestinationNotWritable) << udid;
    EXPECT_FALSE(check_udid_folder_name(udid)) << udid;
  }
  EXPECT_FALSE(fs::exists(dir / "never"));
  EXPECT_TRUE(check_udid_folder_name(kUdid));
  EXPECT_TRUE(check_udid_folder_name("3d0d7e5fb2ce288813306e4d4636395e047a3d28"));
}

TEST_F(SelectBase, ACancelDropsTheDecisionOfAnEmptyRoot) {
  token.cancel(wire::CancelReason::User);
  EXPECT_EQ(error_of(params(RequestedMode::Full)), Kind::Cancelled);
}

TEST_F(SelectBase, AJournalDecidesThroughThePlanner) {
  write_journal(root, header(kUdid, "full"),
                {Record::AttemptStarted{1, "run-0", "2024-01-01T00:00:00Z", "full"},
                 Record::AttemptEnded{1, "device.disconnected", true}});
  EXPECT_EQ(error_of(params(RequestedMode::Full)), Kind::DestinationNotEmpty);
  EXPECT_EQ(error_of(params(RequestedMode::Incremental)), Kind::DestinationNotEmpty);

  auto resume = select(params(RequestedMode::Resume));
  ASSERT_TRUE(resume) << resume.error().display();
  EXPECT_EQ(resume->planned, PlannedMode::Resume);
  EXPECT_EQ(resume->resumed_mode, PlannedMode::Full);
  ASSERT_TRUE(resume->resume);
  EXPECT_EQ(resume->resume->phase_reached, PhaseReached::P0);
  EXPECT_TRUE(resume->store_state);

  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 16; ++i) {
    id[i] = static_cast<std::uint8_t>(std::stoi(kFolderId.substr(i * 2, 2), nullptr, 16));
  }
  // The folder's attempt started at line 1: a token from before it is stale, one that
  // attempt gave (at its start, line 1, or at its end, line 2) is current; one of another
  // folder is never stale (the planner refuses it as another run's).
  auto p = params(RequestedMode::Auto);
  p.resume_token = store::encode_resume_token(store::ResumeToken{id, 0});
  EXPECT_EQ(error_of(p), Kind::ResumeStale);
  p.resume_token = store::encode_resume_token(store::ResumeToken{id, 1});
  EXPECT_TRUE(select(p));
  p.resume_token = store::encode_resume_token(store::ResumeToken{id, 2});
  EXPECT_TRUE(select(p));
  auto other = id;
  other[0] ^= 0xFF;
  p.resume_token = store::encode_resume_token(store::ResumeToken{other, 0});
  EXPECT_EQ(error_of(p), Kind::ResumeOtherRun);
}

TEST_F(SelectBase, PlannerRefusalsBecomeTheirErrors) {
  write_journal(root, header("another-udid", "full"),
                {Record::AttemptStarted{1, "run-0", "2024-01-01T00:00:00Z", "full"}});
  EXPECT_EQ(error_of(params(RequestedMode::Resume)), Kind::ResumeOtherDevice);

  auto h = header(kUdid, "full");
  h.keep_list = "another-list";
  fs::remove_all(root / ".lumenrik-run");
  write_journal(root, h, {});
  auto r = select(params(RequestedMode::Auto));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::ResumeUnusable);
  EXPECT_EQ(r.error().text(), "R2");

  fs::remove_all(root / ".lumenrik-run");
  write_journal(root, header(kUdid, "full"), {Record::Completed{}});
  auto done = select(params(RequestedMode::Resume));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), Kind::ResumeUnusable);
  EXPECT_EQ(done.error().text(), "R1");
}

// A start killed between taking the lock and its journal's header reaching the disk: the
// planner finds no journal and plans a new run, and a start agrees, clearing what the killed
// one left under its own lock. While someone holds that lock, the folder is theirs.
TEST_F(SelectBase, AStateFolderWithoutAJournalHeaderIsNoRun) {
  const std::string header_line =
      store::encode_journal_line(0, Record(header(kUdid, "full"))).value();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a lock file", [](const fs::path&) {}},
      {"an empty journal", [](const fs::path& r) { put(store::journal_path(r), ""); }},
      {"half a header",
       [&](const fs::path& r) { put(store::journal_path(r), header_line.substr(0, 30)); }},
      {"the journal's part file",
       [&](const fs::path& r) { put(store::part_path(store::journal_path(r)), header_line); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path r = dir / ("killed" + std::to_string(n++));
    put(store::lock_path(r), "4242 run-0\n");
    c.make(r);
    auto p = params(RequestedMode::Auto, "run-1");
    p.snapshot_path = r.string();

    auto decision = plan_of(r);
    ASSERT_TRUE(decision) << decision.error().display();
    EXPECT_EQ(decision->mode, store::PlanMode::Full);
    ASSERT_FALSE(decision->reasons.empty());
    EXPECT_EQ(decision->reasons[0].code, "R1");

    auto plan = select(p);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->planned, PlannedMode::Full);
    auto store = open_live_run(fsys, cache, "test", p, *plan, token);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ((*store)->attempt(), 1u);
    EXPECT_FALSE(fs::exists(store::part_path(store::journal_path(r))));
    const auto records = journal_records(r);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Record::AttemptStarted>(records[0].value));
    ASSERT_TRUE((*store)->end_attempt("test", true, std::nullopt));
  }

  // While someone holds the lock of a state folder without a journal header, a run is being
  // made there: a start keeps out, and the plan says so.
  const fs::path held = dir / "held";
  auto lock = store::acquire_run_lock(*fsys, held);
  ASSERT_TRUE(lock) << lock.error().display();
  put(store::journal_path(held), "");
  auto p = params(RequestedMode::Auto);
  p.snapshot_path = held.string();
  EXPECT_EQ(error_of(p), Kind::BackupRunning);
  auto decision = plan_of(held);
  ASSERT_FALSE(decision);
  const auto* rejected = decision.error().get_if<store::StoreError::ResumeRejected>();
  ASSERT_NE(rejected, nullptr) << decision.error().display();
  EXPECT_EQ(rejected->check, store::ResumeCheck::R6Lock);

  // A run folder whose journal another process discarded and is making anew just as the start
  // looks: the planner finds the new run's lock, and the start is busy as for a held run.
  write_journal(root, header(kUdid, "full"), {});
  auto hooked = std::make_shared<HookFs>();
  LiveStorePort racing{hooked, "test", cache};
  int opened = 0;
  std::optional<store::RunLock> theirs;
  hooked->set_hook([&](testkit::FsOp op, const store::Path& path) {
    if (op != testkit::FsOp::Open || path != store::journal_path(root) || ++opened != 2) return;
    put(store::journal_path(root), "");
    auto taken = store::acquire_run_lock(*fsys, root);
    ASSERT_TRUE(taken) << taken.error().display();
    theirs.emplace(std::move(*taken));
  });
  auto raced = racing.select_base(params(RequestedMode::Auto), token);
  ASSERT_TRUE(theirs);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().kind(), Kind::BackupRunning) << raced.error().display();
}

// Runs `arrive` once, as the folder `root` is first listed: what another process does between
// a look at the state folder and the listing of the destination.
class ListedOnceFs final : public testkit::ForwardingFs {
 public:
  ListedOnceFs(fs::path root, std::function<void()> arrive)
      : ForwardingFs(std::make_shared<store::OsFs>()),
        root_(std::move(root)),
        arrive_(std::move(arrive)) {}
  Result<std::vector<store::DirEntry>, store::IoError> read_dir(
      const store::Path& p) const override {
    if (p == root_ && arrive_) std::exchange(arrive_, nullptr)();
    return inner().read_dir(p);
  }

 private:
  fs::path root_;
  mutable std::function<void()> arrive_;
};

// Another process sets a run up in a fresh folder just as a start or a plan looks at it: its
// state folder and lock, then its journal and first files, appear after the state folder was
// found absent and before the folder is listed. The folder is that run's (busy), not "not
// empty"; a stray file arriving the same way leaves it not empty.
TEST_F(SelectBase, ARunSetUpWhileTheFolderIsLookedAtIsBusyNotNotEmpty) {
  using Theirs = std::optional<store::RunLock>;
  struct Case {
    const char* what;
    std::function<void(const fs::path&, Theirs&)> arrive;
    bool busy;
  };
  auto lock = [this](const fs::path& r, Theirs& theirs) {
    auto taken = store::acquire_run_lock(*fsys, r);
    ASSERT_TRUE(taken) << taken.error().display();
    theirs.emplace(std::move(*taken));
  };
  const Case cases[] = {
      {"its state folder and lock", lock, true},
      {"its journal and first files",
       [&](const fs::path& r, Theirs& theirs) {
         lock(r, theirs);
         write_journal(r, header(kUdid, "full"), {});
         put(r / kUdid / "ab" / "ab01", "bytes");
       },
       true},
      {"a stray file", [](const fs::path& r, Theirs&) { put(r / "stray", "x"); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool start : {true, false}) {
      const fs::path r = dir / ("fresh" + std::to_string(n++));
      fs::create_directories(r);
      Theirs theirs;
      auto listed = std::make_shared<ListedOnceFs>(r, [&] { c.arrive(r, theirs); });
      if (start) {
        LiveStorePort racing{listed, "test", cache};
        auto p = params(RequestedMode::Auto);
        p.snapshot_path = r.string();
        auto refused = racing.select_base(p, token);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), c.busy ? Kind::BackupRunning : Kind::DestinationNotEmpty)
            << refused.error().display();
        continue;
      }
      // The plan answers a lock it finds with its reason, as an error or as the first reason
      // of a plan that cannot resume.
      auto decision = plan_of(r, listed.get());
      std::string said;
      if (decision) {
        ASSERT_FALSE(decision->reasons.empty());
        said = decision->reasons[0].code;
      } else if (const auto* rejected =
                     decision.error().get_if<store::StoreError::ResumeRejected>()) {
        said = std::string(store::short_code(rejected->check));
      } else {
        said = decision.error().is<store::StoreError::RunFolderNotEmpty>()
                   ? "not empty"
                   : decision.error().display();
      }
      EXPECT_EQ(said, c.busy ? "R6" : "not empty");
    }
  }
}

// Another program's discard moves a state folder that no run began in aside just as a start
// lists the folder. The start answers busy while the discard holds the retired folder, and
// removes one that nobody holds any more, looks again and starts; never "not empty" for a
// folder that a discard is emptying.
TEST_F(SelectBase, AStateFolderMovedAsideAsTheStartListsTheFolderIsNeverNotEmpty) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the discard holds the retired folder" : "nobody holds it");
    const fs::path r = dir / (held ? "aside-held" : "aside-free");
    const fs::path retired = r / std::string(store::kRetiredStateFolder);
    fs::create_directories(store::state_dir(r));
    put(store::lock_path(r), "1 killed\n");
    std::optional<store::RunLock> theirs;
    auto listed = std::make_shared<ListedOnceFs>(r, [&] {
      fs::rename(store::state_dir(r), retired);
      if (!held) return;
      auto taken = store::acquire_existing_lock(*fsys, retired / "lock");
      ASSERT_TRUE(taken && *taken);
      theirs.emplace(std::move(**taken));
    });
    LiveStorePort racing{listed, "test", cache};
    auto p = params(RequestedMode::Full);
    p.snapshot_path = r.string();
    auto planned = racing.select_base(p, token);
    if (held) {
      ASSERT_FALSE(planned);
      EXPECT_EQ(planned.error().kind(), Kind::BackupRunning) << planned.error().display();
      EXPECT_TRUE(fs::exists(retired / "lock"));
    } else {
      ASSERT_TRUE(planned) << planned.error().display();
      EXPECT_EQ(planned->planned, PlannedMode::Full);
      EXPECT_FALSE(fs::exists(retired));
    }
  }
}

// OsFs that runs `gone` once, the first time the journal is looked up by its path: what another
// program's discard does between a start's (or a plan's) look at the state folder and the
// planner's read of the journal.
class DiscardedOnceFs final : public testkit::ForwardingFs {
 public:
  DiscardedOnceFs(fs::path journal, std::function<void()> gone)
      : ForwardingFs(std::make_shared<store::OsFs>()),
        journal_(std::move(journal)),
        gone_(std::move(gone)) {}
  Result<std::optional<store::FileStat>, store::IoError> stat(const store::Path& p) const override {
    if (p == journal_ && gone_) std::exchange(gone_, nullptr)();
    return inner().stat(p);
  }

 private:
  fs::path journal_;
  mutable std::function<void()> gone_;
};

// The run a start saw is discarded before the planner reads its journal: the start answers for
// the folder as it now is, never that the run cannot be continued (R1). An empty folder takes a
// new run, or is stale for a token that named the discarded run; other files leave it not
// empty; a discard still at work in the retired folder is busy. The plan judges it the same way.
TEST_F(SelectBase, ARunDiscardedAsTheStartPlansItIsAnsweredAsTheFolderNowIs) {
  using Theirs = std::optional<store::RunLock>;
  struct Case {
    const char* what;
    bool snapshot_files;  // the discarded run's snapshot folder holds files
    bool retired_held;    // the discard still holds the lock in the retired folder
    bool token;
    std::optional<Kind> refused;  // none: a new, full run
  };
  const Case cases[] = {
      {"empty now", false, false, false, std::nullopt},
      {"empty now, with the run's token", false, false, true, Kind::ResumeStale},
      {"files left", true, false, false, Kind::DestinationNotEmpty},
      {"the discard still at work", false, true, false, Kind::BackupRunning},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool start : {true, false}) {
      const fs::path r = dir / ("discarded" + std::to_string(n++));
      fs::create_directories(r / kUdid);
      write_journal(r, header(kUdid, "full"),
                    {Record::AttemptStarted{1, "run", "2024-01-01T00:00:00Z", "full"}});
      if (c.snapshot_files) put(r / kUdid / "ab" / "ab01", "bytes");
      Theirs theirs;
      auto discarded = std::make_shared<DiscardedOnceFs>(store::journal_path(r), [&] {
        const fs::path retired = r / std::string(store::kRetiredStateFolder);
        fs::rename(store::state_dir(r), retired);
        if (!c.retired_held) {
          fs::remove_all(retired);
          return;
        }
        put(retired / "lock", "x");
        auto taken = store::acquire_existing_lock(*fsys, retired / "lock");
        ASSERT_TRUE(taken && *taken);
        theirs.emplace(std::move(**taken));
      });
      if (start) {
        LiveStorePort racing{discarded, "test", cache};
        auto p = params(RequestedMode::Auto);
        p.snapshot_path = r.string();
        if (c.token)
          p.resume_token = store::encode_resume_token(
              store::ResumeToken{*store::parse_run_folder_id(kFolderId), 1});
        auto planned = racing.select_base(p, token);
        if (c.refused) {
          ASSERT_FALSE(planned);
          EXPECT_EQ(planned.error().kind(), *c.refused) << planned.error().display();
        } else {
          ASSERT_TRUE(planned) << planned.error().display();
          EXPECT_EQ(planned->planned, PlannedMode::Full);
        }
        continue;
      }
      auto decision = plan_of(r, discarded.get());
      if (c.snapshot_files || c.retired_held) {
        ASSERT_FALSE(decision);
        EXPECT_EQ(decision.error().is<store::StoreError::RunFolderNotEmpty>(), c.snapshot_files)
            << decision.error().display();
      } else {
        ASSERT_TRUE(decision) << decision.error().display();
        EXPECT_EQ(decision->mode, store::PlanMode::Full);
      }
    }
  }
}

// A verified run journaled complete and never retired: a start in mode auto or resume only
// publishes it, and continues its run folder for that; a token of another run folder is
// refused as for a resume.
TEST_F(SelectBase, AVerifiedCompletedRunIsOnlyPublished) {
  testkit::write_backup_folder(root / kUdid, testkit::BackupSpec::sample());
  write_journal(
      root, header(kUdid, "full"),
      {Record::AttemptStarted{1, "run-0", "2024-01-01T00:00:00Z", "full"},
       Record::Phase{store::PhaseMarker::UploadStarted}, written_here(root, kUdid, "Status.plist"),
       written_here(root, kUdid, "Manifest.plist"), written_here(root, kUdid, "Manifest.db"),
       Record::Phase{store::PhaseMarker::ManifestReceived}, Record::FinalStatus{0, std::nullopt},
       Record::Verification{true, "ok"}, Record::Completed{}});
  EXPECT_EQ(error_of(params(RequestedMode::Full)), Kind::DestinationNotEmpty);
  for (auto mode : {RequestedMode::Auto, RequestedMode::Resume}) {
    auto plan = select(params(mode));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->planned, PlannedMode::Resume);
    ASSERT_TRUE(plan->finalize);
    EXPECT_FALSE(plan->finalize->finalized_locally);
    ASSERT_TRUE(plan->resume);
    EXPECT_TRUE(plan->resume->device_part_over());
  }
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 16; ++i) {
    id[i] = static_cast<std::uint8_t>(std::stoi(kFolderId.substr(i * 2, 2), nullptr, 16));
  }
  // Its one attempt wrote lines 1 to 9: any of them names it (one told before its last commit
  // landed too); a token from before it does not.
  auto p = params(RequestedMode::Auto);
  p.resume_token = store::encode_resume_token(store::ResumeToken{id, 9});
  EXPECT_TRUE(select(p));
  p.resume_token = store::encode_resume_token(store::ResumeToken{id, 8});
  EXPECT_TRUE(select(p));
  p.resume_token = store::encode_resume_token(store::ResumeToken{id, 0});
  EXPECT_EQ(error_of(p), Kind::ResumeStale);
  id[0] ^= 0xFF;
  p.resume_token = store::encode_resume_token(store::ResumeToken{id, 9});
  EXPECT_EQ(error_of(p), Kind::ResumeOtherRun);
}

// A token is stale where another attempt went on with the run after it, or where something was
// journaled after the end of the attempt that gave it; not where that attempt itself committed
// more behind it (a commit that landed after the attempt was told over, its end, its start's
// token).
TEST_F(SelectBase, ATokenIsStaleOnlyWhereTheRunWentOnWithoutItsAttempt) {
  const Record started1 = Record::AttemptStarted{1, "run-0", "2024-01-01T00:00:00Z", "full"};
  const Record ended1 = Record::AttemptEnded{1, "cancelled", true};
  const Record started2 = Record::AttemptStarted{2, "run-1", "2024-01-02T00:00:00Z", "resume"};
  const Record ended2 = Record::AttemptEnded{2, "device.disconnected", true};
  const Record upload = Record::Phase{store::PhaseMarker::UploadStarted};
  const Record requested = Record::Phase{store::PhaseMarker::Requested};
  struct Case {
    const char* what;
    std::vector<Record> lines;  // lines 1, 2, ...
    std::vector<std::uint64_t> stale;
    std::vector<std::uint64_t> current;
  };
  const Case cases[] = {
      {"a commit that landed after its attempt was told over",
       {started1, requested, upload},
       {0},
       {1, 2, 3, 7}},
      {"the attempt's own end behind the token", {started1, upload, ended1}, {0}, {1, 2, 3}},
      {"another attempt went on",
       {started1, ended1, started2, upload, ended2},
       {0, 1, 2},
       {3, 4, 5}},
      {"a start that journaled a reset and failed",
       {started1, ended1, Record::ResetStarted{"R4", true}},
       {0, 1, 2},
       {3}},
  };
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 16; ++i) {
    id[i] = static_cast<std::uint8_t>(std::stoi(kFolderId.substr(i * 2, 2), nullptr, 16));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store::state_dir(root));
    write_journal(root, header(kUdid, "full"), c.lines);
    auto p = params(RequestedMode::Auto);
    for (const std::uint64_t seq : c.stale) {
      p.resume_token = store::encode_resume_token(store::ResumeToken{id, seq});
      EXPECT_EQ(error_of(p), Kind::ResumeStale) << seq;
    }
    for (const std::uint64_t seq : c.current) {
      p.resume_token = store::encode_resume_token(store::ResumeToken{id, seq});
      auto plan = select(p);
      EXPECT_TRUE(plan) << seq << ": " << plan.error().display();
    }
  }
}

}  // namespace
}  // namespace lk::backup::live
