// An attempt killed with SIGKILL while it seeds or receives: the next attempt cuts the
// journal's torn tail, sweeps the part files, finishes what it can and never touches the base.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "live_fixture.hpp"
#include "lk/backup/live/live_run_store.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/snapshot/planner.hpp"
#include "lk/testkit/device_log.hpp"

namespace lk::backup::live {
namespace {

using namespace test;

// Runs parts of a run in a forked child that is killed with SIGKILL, against a base whose bytes
// must never change.
class CrashTest : public LiveStoreFixture {
 protected:
  void SetUp() override {
    LiveStoreFixture::SetUp();
    critical_free_bytes = 0;
    BackupStartParams unused;
    with_base(unused);
    base_before = digests_of(base);
  }
  BackupStartParams params(RequestedMode mode, std::string run_id) {
    auto p = LiveStoreFixture::params(mode, std::move(run_id));
    with_base(p);
    return p;
  }
  // No expectations: a child must not report through gtest.
  std::unique_ptr<LiveRunStore> open(const BackupStartParams& p) {
    auto s = try_open(p);
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<LiveRunStore> open_on(const std::shared_ptr<store::StoreFs>& on,
                                        const BackupStartParams& p) {
    auto plan = LiveStorePort(on, "test", nullptr).select_base(p, token);
    if (!plan) return nullptr;
    auto s = open_live_run(on, nullptr, "test", p, *plan, token);
    return s ? std::move(*s) : nullptr;
  }
  // Reports on the pipe and waits to be killed.
  [[noreturn]] static void report_and_wait(int fd) {
    const char c = 'k';
    (void)::write(fd, &c, 1);
    for (;;) ::pause();
  }
  static std::string staged_id(int i) { return fmt::format("{:040x}", 0xabc000 + i); }
  static DevicePath staged(int i) { return blob_path(staged_id(i), true); }
  static std::string staged_content(int i) { return fmt::format("staged file {}", i); }
  // Runs `work` in a child, waits for it to report `reports` steps over a pipe (or to end),
  // then kills it; the steps it reported.
  int kill_during(const std::function<void(int report_fd)>& work, int reports) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return 0;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      work(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    EXPECT_GE(pid, 0) << "fork: " << std::strerror(errno);
    int reported = 0;
    for (char c = 0; pid > 0 && reported < reports && ::read(fds[0], &c, 1) == 1;) ++reported;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    return reported;
  }
  // Whether the child reported before it ended; killed then.
  bool killed_when_reported(const std::function<void(int report_fd)>& work) {
    return kill_during(work, 1) == 1;
  }
  Result<store::PlanDecision, store::StoreError> try_plan(const fs::path& at) {
    store::PlanRequest request;
    request.udid = kUdid;
    request.destination = store::PlanDestination{at, kUdid};
    ManifestFormat format;
    return store::plan_backup(*fsys, format, nullptr, request, token);
  }
  store::PlanDecision plan_of(const fs::path& at) {
    auto decision = try_plan(at);
    EXPECT_TRUE(decision) << decision.error().display();
    return decision ? std::move(*decision) : store::PlanDecision{};
  }

  std::map<std::string, std::string> base_before;
};

TEST_F(CrashTest, KilledWhileReceivingThenContinued) {
  fs::create_directories(root);
  for (int round = 0; round < 3; ++round) {
    kill_during(
        [&](int fd) {
          auto store = open(params(round == 0 ? RequestedMode::Incremental : RequestedMode::Resume,
                                   fmt::format("run-{}", round)));
          if (!store) ::_exit(2);
          if (store->needs_seeding() && !store->seed_from_base(token, {})) ::_exit(3);
          std::vector<std::uint8_t> chunk(4096, static_cast<std::uint8_t>('a' + round));
          for (int i = 0;; ++i) {
            const std::string id = fmt::format("{:040x}", i);
            DevicePath path{fmt::format("{}/{}/{}", kUdid, id.substr(0, 2), id),
                            ItemKind::blob(id, false)};
            if (!store->begin_file(path)) ::_exit(4);
            if (!store->write_file_data(chunk)) ::_exit(4);
            if (i % 2 == 1) {
              const char c = 'r';
              (void)::write(fd, &c, 1);  // killed here, with a part file open
            }
            if (!store->finish_file()) ::_exit(4);
            if (!store->commit_journal()) ::_exit(4);
          }
        },
        5 + round * 3);
    auto store = open(params(RequestedMode::Resume, fmt::format("check-{}", round)));
    ASSERT_TRUE(store) << "round " << round;
    EXPECT_EQ(store->attempt(), static_cast<std::uint32_t>(round * 2 + 2));
    EXPECT_FALSE(any_part_file(root / kUdid)) << "round " << round;
    ASSERT_TRUE(store->end_attempt("test", true, std::nullopt));
    EXPECT_EQ(digests_of(base), base_before);
  }
}

TEST_F(CrashTest, KilledWhileSeedingThenSeededOnce) {
  fs::create_directories(root);
  kill_during(
      [&](int fd) {
        auto store = open(params(RequestedMode::Incremental, "run-0"));
        if (!store) ::_exit(2);
        (void)store->seed_from_base(token, [&](std::uint64_t, std::uint64_t) {
          const char c = 's';
          (void)::write(fd, &c, 1);
          ::pause();  // killed in the middle of seeding
        });
        ::_exit(0);
      },
      1);
  auto store = open(params(RequestedMode::Resume, "run-1"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->needs_seeding());
  auto report = store->seed_from_base(token, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->seeded(), 3U);
  EXPECT_FALSE(any_part_file(root / kUdid));
  EXPECT_EQ(digests_of(base), base_before);
}

// A reset of the snapshot root killed while it parks (before ResetStarted) or right after
// ResetStarted: the next attempt finishes it once, and both received files end up parked and
// journaled once.
TEST_F(CrashTest, KilledDuringAResetThenFinishedOnce) {
  struct Case {
    const char* what;
    std::function<bool(testkit::FsOp, const store::Path&, int& seen)> kill_before;
    bool resumed;  // whether the next attempt finds the reset started
  };
  const Case cases[] = {
      {"while parking, before the second file",
       [](testkit::FsOp op, const store::Path& p, int& seen) {
         return op == testkit::FsOp::Rename && p.string().find("/Snapshot/") != std::string::npos &&
                ++seen == 2;
       },
       false},
      {"after ResetStarted, before the first removal",
       [](testkit::FsOp op, const store::Path& p, int&) {
         return op == testkit::FsOp::RemoveFile && p.filename() == "Info.plist";
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root = dir / fmt::format("r{}", n++);
    fs::create_directories(root);
    {
      auto store = open(params(RequestedMode::Incremental, "run-0"));
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->seed_from_base(token, {}));
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(store->begin_file(staged(i)));
        ASSERT_TRUE(store->write_file_data(bytes_of(staged_content(i))));
        ASSERT_TRUE(store->finish_file());
      }
      ASSERT_TRUE(store->commit_journal());
      ASSERT_TRUE(store->end_attempt("device.disconnected", true, std::nullopt));
    }
    // The snapshot's Manifest.plist no longer matches what seeding recorded: the root is reset.
    // (It is checked before the staged files, whose absence would otherwise be the first
    // problem found.)
    { std::ofstream(root / kUdid / "Manifest.plist", std::ios::app) << "x"; }
    kill_during(
        [&](int fd) {
          auto hooked = std::make_shared<HookFs>();
          auto store = open_on(hooked, params(RequestedMode::Resume, "run-1"));
          if (!store) ::_exit(2);
          int seen = 0;
          hooked->set_hook([&](testkit::FsOp op, const store::Path& p) {
            if (c.kill_before(op, p, seen)) report_and_wait(fd);
          });
          (void)store->seed_from_base(token, {});
          ::_exit(3);  // never reached the kill point
        },
        1);
    auto store = open(params(RequestedMode::Resume, "run-2"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(std::holds_alternative<ResetRoot>(store->pending_work()));
    auto& log = testkit::LogCapture::instance();
    log.clear();
    auto seeded = store->seed_from_base(token, {});
    ASSERT_TRUE(seeded) << seeded.error().display();
    const auto reset_logs = log.find("lk_store::reset", "the protocol root was reset");
    ASSERT_EQ(reset_logs.size(), 1U);
    EXPECT_EQ(reset_logs[0].fields.at("resumed"), c.resumed ? "true" : "false");
    EXPECT_EQ(seeded->seeded(), 3U);
    const auto records = journal_records(root);
    EXPECT_EQ(count_of<Record::ResetStarted>(records), 1U);
    EXPECT_EQ(count_of<Record::ResetDone>(records), 1U);
    EXPECT_EQ(count_of<Record::Parked>(records), 2U);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(read_text(store::parked_dir(root) / staged_id(i)), staged_content(i));
    }
    EXPECT_FALSE(fs::exists(root / kUdid / "Snapshot"));
    EXPECT_FALSE(any_part_file(root));
    EXPECT_EQ(digests_of(base), base_before);
  }
}

// Local completion killed after its first commit point: the next attempt moves the rest, and
// every staged file ends up in place once.
TEST_F(CrashTest, KilledWhileFinalizingThenCompleted) {
  constexpr int kFiles = 300;
  fs::create_directories(root);
  {
    auto store = open(params(RequestedMode::Incremental, "run-0"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->seed_from_base(token, {}));
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(store->begin_file(staged(i)));
      ASSERT_TRUE(store->write_file_data(bytes_of(staged_content(i))));
      ASSERT_TRUE(store->finish_file());
    }
    ASSERT_TRUE(store->commit_journal());
    ASSERT_TRUE(store->end_attempt("device.disconnected", true, std::nullopt));
  }
  // The device's new Manifest.db, staged with the rest, lists every file.
  std::vector<testkit::ManifestDbRow> rows;
  for (int i = 0; i < kFiles; ++i) {
    testkit::FileRecord record;
    record.size = wire::plist::Value(static_cast<std::int64_t>(staged_content(i).size()));
    record.last_modified = wire::plist::Value(std::int64_t{1700000000});
    rows.push_back(testkit::ManifestDbRow{
        staged_id(i), "HomeDomain", fmt::format("Library/SMS/Attachments/{}.jpg", i), 1,
        testkit::ManifestDbRow::FileColumn::Blob, testkit::archive_file_record(record)});
  }
  testkit::write_manifest_db(root / kUdid / "Snapshot" / "Manifest.db", rows);
  kill_during(
      [&](int fd) {
        auto hooked = std::make_shared<HookFs>();
        auto store = open_on(hooked, params(RequestedMode::Resume, "run-1"));
        if (!store) ::_exit(2);
        int renames = 0;
        hooked->set_hook([&](testkit::FsOp op, const store::Path& p) {
          if (op == testkit::FsOp::Rename && p.string().find("/Snapshot/") != std::string::npos &&
              ++renames == 270) {
            report_and_wait(fd);
          }
        });
        (void)store->finalize_snapshot(token);
        ::_exit(3);
      },
      1);
  auto records = journal_records(root);
  EXPECT_EQ(count_of<Record::Moved>(records), 256U);  // the first commit point, no more
  auto store = open(params(RequestedMode::Resume, "run-2"));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->needs_seeding());
  EXPECT_FALSE(any_part_file(root));
  auto done = store->finalize_snapshot(token);
  EXPECT_TRUE(done) << done.error().display();
  for (int i = 0; i < kFiles; ++i) {
    const auto id = staged_id(i);
    EXPECT_EQ(read_text(root / kUdid / id.substr(0, 2) / id), staged_content(i)) << i;
  }
  EXPECT_FALSE(fs::exists(root / kUdid / "Snapshot"));
  records = journal_records(root);
  std::size_t phases = 0;
  for (const auto& r : records) {
    if (const auto* p = std::get_if<Record::Phase>(&r.value)) {
      phases += p->marker == store::PhaseMarker::LocalCompletionStarted ? 1 : 0;
    }
  }
  EXPECT_EQ(phases, 1U);
  EXPECT_EQ(digests_of(base), base_before);
}

// A full run whose data is complete (every file and both manifests staged, the device's final
// Status.plist in place), killed inside the device's moves out of the staging folder or inside
// local completion's own renames: files already in place whose moves the journal does not hold
// yet are found there. The plan resumes the run without the device, local completion moves the
// rest, and the snapshot verifies.
TEST_F(CrashTest, KilledWhileMovingIntoPlaceThenCompletedWithoutTheDevice) {
  testkit::BackupSpec spec = testkit::BackupSpec::sample(kUdid);
  for (int i = 0; i < 20; ++i) {
    spec.items.push_back(testkit::backup_item(
        "HomeDomain", fmt::format("Library/SMS/Attachments/{:02}/IMG_{}.JPG", i, i),
        fmt::format("attachment {}", i)));
  }
  const auto source = testkit::write_backup_folder(dir / "source", spec);
  struct Staged {
    DevicePath staged;
    DevicePath in_place;
    fs::path from;
  };
  std::vector<Staged> blobs;
  for (const auto& item : source.items) {
    if (!item.blob_written) continue;
    blobs.push_back(
        {blob_path(item.file_id, true), blob_path(item.file_id), source.blob_path(item.file_id)});
  }
  auto metadata = [&](std::string_view name, MetadataFile kind, bool staged) {
    return DevicePath{fmt::format("{}/{}{}", kUdid, staged ? "Snapshot/" : "", name),
                      ItemKind::metadata_file(kind, staged)};
  };
  const std::vector<Staged> manifests = {
      {metadata("Manifest.db", MetadataFile::ManifestDb, true),
       metadata("Manifest.db", MetadataFile::ManifestDb, false), source.folder / "Manifest.db"},
      {metadata("Manifest.plist", MetadataFile::ManifestPlist, true),
       metadata("Manifest.plist", MetadataFile::ManifestPlist, false),
       source.folder / "Manifest.plist"}};

  struct Case {
    const char* what;
    bool manifests_first;  // the order of the device's moves
    bool device_moves;     // killed in the device's moves, else in local completion
    int kill_at_rename;
  };
  const Case cases[] = {
      {"in the device's moves, blobs first", false, true, 9},
      {"in the device's moves, manifests first", true, true, 9},
      {"in local completion's renames", false, false, 9},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root = dir / fmt::format("moving{}", n++);
    fs::create_directories(root);
    const bool killed = killed_when_reported([&](int fd) {
      auto hooked = std::make_shared<HookFs>();
      auto store = open_on(hooked, LiveStoreFixture::params(RequestedMode::Full, "run-0"));
      if (!store) ::_exit(2);
      auto upload = [&](const DevicePath& to, const fs::path& from) {
        const std::string bytes = read_text(from);
        return store->begin_file(to) && store->write_file_data(bytes_of(bytes)) &&
               store->finish_file();
      };
      for (const auto& b : blobs)
        if (!upload(b.staged, b.from)) ::_exit(3);
      for (const auto& m : manifests)
        if (!upload(m.staged, m.from)) ::_exit(3);
      if (!upload(metadata("Status.plist", MetadataFile::Status, false),
                  source.folder / "Status.plist") ||
          !store->journal_record(Record::Phase{store::PhaseMarker::ManifestReceived}) ||
          !store->commit_journal())
        ::_exit(4);
      int renames = 0;
      hooked->set_hook([&](testkit::FsOp op, const store::Path& from) {
        if (op == testkit::FsOp::Rename &&
            from.generic_string().find("/Snapshot/") != std::string::npos &&
            ++renames == c.kill_at_rename)
          report_and_wait(fd);
      });
      if (c.device_moves) {
        DeviceRequest::MoveItems moves;
        auto add = [&](const std::vector<Staged>& v) {
          for (const auto& f : v) moves.moves.emplace_back(f.staged, f.in_place);
        };
        add(c.manifests_first ? manifests : blobs);
        add(c.manifests_first ? blobs : manifests);
        (void)store->apply_device_request(DeviceRequest{std::move(moves)});
      } else {
        (void)store->finalize_snapshot(token);
      }
      ::_exit(5);
    });
    ASSERT_TRUE(killed);
    // Some files are in place, with no move of them journaled.
    const auto records = journal_records(root);
    EXPECT_EQ(count_of<Record::Moved>(records), 0U);
    std::size_t in_place = 0;
    for (const auto& b : blobs) in_place += fs::exists(root / b.in_place.text) ? 1 : 0;
    EXPECT_GT(in_place + (fs::exists(root / kUdid / "Manifest.db") ? 1 : 0), 0U);

    const auto decision = plan_of(root);
    ASSERT_EQ(decision.mode, store::PlanMode::Resume);
    ASSERT_TRUE(decision.resume_summary);
    EXPECT_TRUE(decision.resume_summary->data_complete);
    EXPECT_EQ(decision.reasons.size(), 0U);
    auto p = LiveStoreFixture::params(RequestedMode::Auto, "run-1");
    auto plan = port.select_base(p, token);
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_TRUE(plan->resume);
    EXPECT_TRUE(plan->resume->device_part_over());
    auto store = open_live_run(fsys, cache, "test", p, *plan, token);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_FALSE((*store)->needs_seeding());
    auto done = (*store)->finalize_snapshot(token);
    ASSERT_TRUE(done) << done.error().display();
    auto verified = (*store)->verify({}, token);
    ASSERT_TRUE(verified) << verified.error().display();
    EXPECT_TRUE(verified->passed()) << verified->summary();
    ASSERT_TRUE((*store)->publish(*verified));
    EXPECT_FALSE(fs::exists(store::state_dir(root)));
    for (const auto& b : blobs) EXPECT_EQ(read_text(root / b.in_place.text), read_text(b.from));
    EXPECT_EQ(read_text(root / kUdid / "Manifest.db"), read_text(source.folder / "Manifest.db"));
    EXPECT_EQ(digests_of(base), base_before);
  }
}

// A new run killed before each step that changes the destination, from taking the lock to
// committing its first attempt: the plan and the next start agree on what the folder holds
// (a run to resume, or none), and the start goes on from there.
TEST_F(CrashTest, KilledWhileMakingANewRunFolderThenPlanAndStartAgree) {
  int step = 1;
  for (; step < 100; ++step) {
    SCOPED_TRACE(::testing::Message() << "killed before change " << step);
    root = dir / fmt::format("new{}", step);
    fs::create_directories(root);
    const bool killed = killed_when_reported([&](int fd) {
      auto hooked = std::make_shared<HookFs>();
      int seen = 0;
      hooked->set_hook([&](testkit::FsOp, const store::Path&) {
        if (++seen == step) report_and_wait(fd);
      });
      auto store = open_on(hooked, LiveStoreFixture::params(RequestedMode::Full, "run-0"));
      ::_exit(store ? 0 : 2);
    });
    if (!killed) break;
    const auto decision = plan_of(root);
    auto p = LiveStoreFixture::params(RequestedMode::Auto, "run-1");
    auto plan = port.select_base(p, token);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->planned,
              decision.mode == store::PlanMode::Resume ? PlannedMode::Resume : PlannedMode::Full);
    auto store = open_live_run(fsys, cache, "test", p, *plan, token);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ((*store)->attempt(), 1u);
    EXPECT_FALSE(any_part_file(root));
    ASSERT_TRUE((*store)->end_attempt("test", true, std::nullopt));
  }
  EXPECT_GT(step, 5);  // the lock, the journal and the first commit were all cut short
}

// Publishing killed after the completion was journaled: before the state folder was renamed,
// the next start only publishes the run, without a device; after the rename, the retired
// folder goes as soon as the folder is looked at again. The snapshot stays as it was.
TEST_F(CrashTest, KilledWhilePublishingThenPublishedOrCleared) {
  struct Case {
    const char* what;
    std::function<bool(testkit::FsOp, const store::Path&)> kill_before;
    bool renamed;
  };
  const Case cases[] = {
      {"before the state folder is renamed",
       [this](testkit::FsOp op, const store::Path& p) {
         return op == testkit::FsOp::Rename && p == store::state_dir(root);
       },
       false},
      // The root is also flushed before the completion is journaled, with the snapshot's
      // folders; the flush meant here is the one after the rename.
      {"after the rename, before the retired folder is deleted",
       [this, renamed = false](testkit::FsOp op, const store::Path& p) mutable {
         if (op == testkit::FsOp::Rename && p == store::state_dir(root)) renamed = true;
         return renamed && op == testkit::FsOp::Sync && p == root;
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root = dir / fmt::format("publish{}", n++);
    fs::create_directories(root);
    const bool killed = killed_when_reported([&](int fd) {
      auto hooked = std::make_shared<HookFs>();
      auto store = open_on(hooked, LiveStoreFixture::params(RequestedMode::Full, "run-0"));
      if (!store) ::_exit(2);
      testkit::write_backup_folder(root / kUdid, testkit::BackupSpec::sample());
      // The metadata as the run received them.
      store::OsFs os;
      for (const char* name : {"Status.plist", "Manifest.plist", "Manifest.db"}) {
        auto digest = store::sha256_file(os, root / kUdid / name);
        if (!digest || !store->journal_record(Record::Kept{std::string(kUdid) + "/" + name,
                                                           digest->size, digest->sha256, ""}))
          ::_exit(3);
      }
      if (!store->commit_journal()) ::_exit(3);
      auto verified = store->verify({}, token);
      if (!verified || !verified->passed()) ::_exit(3);
      hooked->set_hook([&](testkit::FsOp op, const store::Path& p) {
        if (c.kill_before(op, p)) report_and_wait(fd);
      });
      (void)store->publish(*verified);
      ::_exit(4);
    });
    ASSERT_TRUE(killed);
    const auto published = digests_of(root / kUdid);
    const fs::path retired = root / ".lumenrik-run.lk-part";
    EXPECT_EQ(fs::exists(retired), c.renamed);

    if (c.renamed) {
      // Published: the plan says what a start says of the folder, and that it is a snapshot.
      // It only looks: the retired folder is the start's to remove.
      const auto decision = try_plan(root);
      EXPECT_TRUE(fs::exists(retired));
      EXPECT_FALSE(fs::exists(store::state_dir(root)));
      ASSERT_FALSE(decision);
      const auto* not_empty = decision.error().get_if<store::StoreError::RunFolderNotEmpty>();
      ASSERT_NE(not_empty, nullptr) << decision.error().display();
      EXPECT_TRUE(not_empty->finished_snapshot);
      auto start = port.select_base(LiveStoreFixture::params(RequestedMode::Auto, "run-1"), token);
      ASSERT_FALSE(start);
      EXPECT_EQ(start.error().kind(), BackupError::Kind::DestinationNotEmpty);
      EXPECT_FALSE(fs::exists(retired));
    } else {
      const auto decision = plan_of(root);
      EXPECT_FALSE(fs::exists(retired));
      EXPECT_EQ(decision.mode, store::PlanMode::FinalizeOnly);
      ASSERT_TRUE(decision.resume_token);
      auto p = LiveStoreFixture::params(RequestedMode::Auto, "run-1");
      p.resume_token = decision.resume_token;
      auto plan = port.select_base(p, token);
      ASSERT_TRUE(plan) << plan.error().display();
      ASSERT_TRUE(plan->finalize);
      auto store = open_live_run(fsys, cache, "test", p, *plan, token);
      ASSERT_TRUE(store) << store.error().display();
      EXPECT_EQ((*store)->attempt(), 2u);
      auto verified = (*store)->verify({}, token);
      ASSERT_TRUE(verified && verified->passed());
      ASSERT_TRUE((*store)->publish(*verified));
      EXPECT_FALSE(fs::exists(store::state_dir(root)));
      EXPECT_FALSE(fs::exists(retired));
    }
    EXPECT_EQ(digests_of(root / kUdid), published);
  }
}

}  // namespace
}  // namespace lk::backup::live
