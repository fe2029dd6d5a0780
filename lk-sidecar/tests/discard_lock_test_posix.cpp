// A discard against a run folder whose lock another process holds, or whose journal a reader
// holds a read lock on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "lk/sidecar/backend.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/testkit/run_lock_holder_posix.hpp"
#include "os_helpers.hpp"

namespace lk::sidecar {
namespace {

namespace fs = std::filesystem;
using LockHolder = testkit::RunLockHolder;

TEST(Discard, ARunLockHeldByAnotherProcessRefusesAndRemovesNothing) {
  const fs::path root = testing::make_temp_folder("lk-discard-held-");
  fs::create_directories(root / "U");
  std::ofstream(root / "U" / "x.lk-part") << "part";
  fs::create_directories(root / store::kStateFolder);
  std::ofstream(store::journal_path(root)) << "journal";
  RealBackend backend(usbmux::MuxConfig{}, nullptr, std::make_shared<store::OsFs>(), "0.1.0",
                      std::make_shared<store::BaseCache>());
  const BackupDiscardParams params{root.string(), std::nullopt};
  {
    LockHolder other(root);
    ASSERT_TRUE(other.acquired());
    auto r = backend.discard_run(params, wire::CancelToken());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::BusyBackupRunning);
    EXPECT_EQ(r.error().message, "resume rejected by R6Lock: the run folder's lock is held");
    EXPECT_TRUE(fs::exists(root / "U" / "x.lk-part"));
    EXPECT_TRUE(fs::exists(store::journal_path(root)));
    EXPECT_TRUE(fs::exists(store::lock_path(root)));
    EXPECT_EQ(store::run_lock_held(store::OsFs(), root).value(), true) << "the holder kept it";
  }
  // Once the holder has let go, the same discard goes through.
  auto r = backend.discard_run(params, wire::CancelToken());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(fs::exists(root / "U" / "x.lk-part"));
  EXPECT_FALSE(fs::exists(root / store::kStateFolder));
  fs::remove_all(root);
}

// A reader that takes a read lock on the journal of an unfinished run (a backup tool copying
// it, say) is no run: no holder of the store takes one. A plan beside it offers the resume, and a
// discard removes the run; neither answers that a run is at work.
TEST(Discard, AReadLockOnTheJournalIsNoRun) {
  struct Case {
    const char* what;
    int command;
  };
  for (const Case c :
       {Case{"a lock of the open file", F_OFD_SETLK}, Case{"a lock of the process", F_SETLK}}) {
    SCOPED_TRACE(c.what);
    const fs::path root = testing::make_temp_folder("lk-discard-read-lock-");
    store::JournalHeader h;
    h.engine = "0.1.0";
    h.run_folder_id = std::string(32, 'a');
    h.udid = "DEV-1";
    h.keep_list = "lumenrik-messages-v1";
    h.planned_mode = "full";
    auto line = store::encode_journal_line(0, store::Record(h));
    ASSERT_TRUE(line);
    fs::create_directories(root / store::kStateFolder);
    std::ofstream(store::journal_path(root), std::ios::binary) << *line;
    const int reader = ::open(store::journal_path(root).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(reader, c.command, &fl), 0) << std::strerror(errno);

    store::OsFs osfs;
    auto held = store::run_journal_held(osfs, root);
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_FALSE(*held);
    RealBackend backend(usbmux::MuxConfig{}, nullptr, std::make_shared<store::OsFs>(), "0.1.0",
                        std::make_shared<store::BaseCache>());
    wire::CancelToken token;
    BackupPlanParams plan;
    plan.udid = "DEV-1";
    plan.snapshot_path = root.string();
    plan.screening.profile = "lumenrik-messages-v1";
    auto planned = backend.plan_backup(plan, token);
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ(planned->mode, store::PlanMode::Resume);
    auto removed = backend.discard_run(BackupDiscardParams{root.string(), std::nullopt}, token);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(fs::exists(root / store::kStateFolder));
    ::close(reader);
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace lk::sidecar
