// A start and another program's discard of the same folder at the same moment. Whichever wins,
// what the loser made of the run's state goes with it: no state folder without a run, and no
// retired state folder, is left behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lk/backup/live/live_store.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "os_helpers.hpp"

namespace lk::sidecar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRacingUdid = "00008030-001A2B3C4D5E6F70";

// Lets two threads go on together once both have come.
class Together {
 public:
  void arrive() {
    std::unique_lock lk(m_);
    if (++n_ % 2 == 0) {
      ++generation_;
      cv_.notify_all();
      return;
    }
    const int g = generation_;
    cv_.wait(lk, [&] { return generation_ != g; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
  int generation_ = 0;
};

class StartBesideDiscard : public ::testing::Test {
 protected:
  ~StartBesideDiscard() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  backup::BackupStartParams params(std::string run_id, backup::RequestedMode mode) const {
    backup::BackupStartParams p;
    p.run_id = std::move(run_id);
    p.udid = std::string(kRacingUdid);
    p.snapshot_path = root.string();
    p.mode = mode;
    p.critical_free_bytes = 0;
    return p;
  }

  // The start as the engine makes it: the plan, then the run opened under its lock.
  Result<std::unique_ptr<backup::RunStore>, backup::BackupError> start(const std::string& run_id,
                                                                       backup::RequestedMode mode) {
    const auto p = params(run_id, mode);
    auto plan = port.select_base(p, token);
    if (!plan) return make_unexpected(std::move(plan.error()));
    return port.open_run(p, *plan, token);
  }

  // A run that a cancel ended: resumable, its state folder in place.
  void cancelled_run(const std::string& run_id) {
    auto store = start(run_id, backup::RequestedMode::Full);
    ASSERT_TRUE(store) << store.error().display();
    ASSERT_TRUE((*store)->end_attempt("cancelled", true, std::nullopt));
  }

  const fs::path root = testing::make_temp_folder("lk-start-discard-");
  wire::CancelToken token;
  // Two programs: each has its own file system.
  backup::live::LiveStorePort port{std::make_shared<store::OsFs>(), "0.1.0",
                                   std::make_shared<store::BaseCache>()};
  RealBackend other{usbmux::MuxConfig{}, nullptr, std::make_shared<store::OsFs>(), "0.1.0",
                    std::make_shared<store::BaseCache>()};
};

TEST_F(StartBesideDiscard, LeavesNoStateFolderWithoutARunBehind) {
  constexpr int kRounds = 200;
  int starts = 0;
  int discards = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (!fs::exists(store::journal_path(root))) {
      ASSERT_NO_FATAL_FAILURE(cancelled_run("setup-" + std::to_string(round)));
    }
    Together together;
    std::optional<Result<std::unique_ptr<backup::RunStore>, backup::BackupError>> started;
    std::optional<Result<std::uint64_t, ErrorBody>> discarded;
    std::thread discarding([&] {
      together.arrive();
      // Every other round the other program plans first, as a host does: the discard then comes
      // later in the start's course.
      if (round % 2 == 1) {
        BackupPlanParams plan;
        plan.udid = std::string(kRacingUdid);
        plan.snapshot_path = root.string();
        plan.screening.profile = std::string(backup::kScreeningProfile);
        (void)other.plan_backup(plan, token);
      }
      discarded = other.discard_run(BackupDiscardParams{root.string(), std::nullopt}, token);
    });
    together.arrive();
    started = start("run-" + std::to_string(round), backup::RequestedMode::Auto);
    discarding.join();
    if (*started) {
      ++starts;
      ASSERT_TRUE((**started)->end_attempt("cancelled", true, std::nullopt));
    } else {
      EXPECT_EQ(started->error().kind(), backup::BackupError::Kind::BackupRunning)
          << started->error().display();
    }
    if (*discarded) {
      ++discards;
    } else {
      EXPECT_EQ(discarded->error().code, ErrorCode::BusyBackupRunning)
          << discarded->error().message;
    }
    started.reset();
    // Both have answered: a state folder is a run's, with its journal; nothing is retired.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / store::kRetiredStateFolder)));
    if (fs::exists(fs::symlink_status(root / store::kStateFolder))) {
      EXPECT_TRUE(fs::exists(store::journal_path(root)));
    }
    if (::testing::Test::HasFailure()) break;
  }
  RecordProperty("starts", starts);
  RecordProperty("discards", discards);
}

}  // namespace
}  // namespace lk::sidecar
