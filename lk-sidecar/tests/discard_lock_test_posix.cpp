// A discard against a run folder whose lock another process holds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lk/sidecar/backend.hpp"
#include "lk/store/fs/os_fs.hpp"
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

}  // namespace
}  // namespace lk::sidecar
