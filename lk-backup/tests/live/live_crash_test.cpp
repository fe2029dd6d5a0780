// An attempt killed with SIGKILL while it seeds or receives: the next attempt cuts the
// journal's torn tail, sweeps the part files, finishes what it can and never touches the base.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "lk/backup/live/live_run_store.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_folder.hpp"

namespace lk::backup::live {
namespace {

namespace fs = std::filesystem;

const std::string kUdid(testkit::kTestUdid);

// Maps each regular file's path, relative to the folder, to its SHA-256. A file that cannot be
// hashed is entered as "?", so it still shows up in a comparison; directories, even empty ones,
// are not recorded.
std::map<std::string, std::string> digests_of(const fs::path& folder) {
  store::OsFs os;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    auto d = store::sha256_file(os, e.path());
    out[fs::relative(e.path(), folder).string()] = d ? d->sha256 : "?";
  }
  return out;
}

// The folder must exist: the iterator throws when it cannot open it.
bool any_part_file(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().filename().string().ends_with(".lk-part")) return true;
  }
  return false;
}

// The base is written and hashed before any attempt starts, so every later digest can be compared
// with its untouched state. A killed child works on a forked copy of this fixture: only what it
// left on disk, and its bytes on the pipe, reach the parent.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_backup_folder(base, testkit::BackupSpec::sample());
    base_before = digests_of(base);
  }
  BackupStartParams params(RequestedMode mode, std::string run_id) const {
    BackupStartParams p;
    p.run_id = std::move(run_id);
    p.udid = kUdid;
    p.snapshot_path = root.string();
    p.mode = mode;
    p.critical_free_bytes = 0;
    p.base = store::BaseSpec{base.string(), "snap-1", "lumenrik-messages-v1", {}};
    return p;
  }
  // Yields null when either choosing the base or opening the run fails, which a child turns into
  // an exit code and the parent into a failed assertion.
  std::unique_ptr<LiveRunStore> open(const BackupStartParams& p) {
    LiveStorePort port{fsys, "test", nullptr};
    auto plan = port.select_base(p, token);
    if (!plan) return nullptr;
    auto s = open_live_run(fsys, nullptr, "test", p, *plan, token);
    return s ? std::move(*s) : nullptr;
  }
  // Runs `work` in a child, lets it report `reports` steps over a pipe, then kills it.
  void kill_during(const std::function<void(int report_fd)>& work, int reports) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      work(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    char c = 0;
    // Each read blocks until the child reports. If the child exits early, the read returns 0 and
    // the loop ends; that works only because the parent has already closed its own write end.
    for (int i = 0; i < reports; ++i) {
      if (::read(fds[0], &c, 1) != 1) break;
    }
    ::kill(pid, SIGKILL);
    // Reaping the child means it is gone before the caller opens the same destination.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
  }

  // Must stay ahead of root and base, whose initializers use it.
  testkit::TempDir dir;
  fs::path root = dir / "dest";
  fs::path base = dir / "base";
  std::map<std::string, std::string> base_before;
  std::shared_ptr<store::StoreFs> fsys = std::make_shared<store::OsFs>();
  wire::CancelToken token;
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
          // Each round fills its files with another letter, 'a', 'b' then 'c', under the same ids.
          std::vector<std::uint8_t> chunk(4096, static_cast<std::uint8_t>('a' + round));
          // Has no end of its own: the loop stops at the kill or at a failed step.
          for (int i = 0;; ++i) {
            const std::string id = fmt::format("{:040x}", i);
            DevicePath path{fmt::format("{}/{}/{}", kUdid, id.substr(0, 2), id),
                            ItemKind::blob(id, false)};
            if (!store->begin_file(path)) ::_exit(4);
            if (!store->write_file_data(chunk)) ::_exit(4);
            // Reports come on odd i, after the data is written and before the file is finished.
            // Round 0 waits for 5 of them, i = 1, 3, 5, 7, 9, so files 0 to 8 are finished and
            // committed by then.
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
    // Every open counts as an attempt, the child's and this check's: round 0 gives 1 and 2, round
    // 1 gives 3 and 4, so the checks see 2, 4 and 6.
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
  // The first progress call never returned in the child, so its seeding cannot have completed and
  // the resumed run must still ask for it.
  ASSERT_TRUE(store->needs_seeding());
  auto report = store->seed_from_base(token, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->seeded(), 3U);
  EXPECT_FALSE(any_part_file(root / kUdid));
  EXPECT_EQ(digests_of(base), base_before);
}

}  // namespace
}  // namespace lk::backup::live
