// Interrupted attempts through the live ports against the simulated device. An attempt that
// received files the run did not hold yet does not count toward the attempt cap; one that
// received nothing new does, and the attempt that reaches the cap ends the run without a token.
// The plan and a start then answer alike, and a discard leaves the folder to a new backup.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../serve_test_doubles.hpp"
#include "lk/backup/engine/attempt.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/backup/live/live_store.hpp"
#include "lk/store/base_cache.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/snapshot/planner.hpp"
#include "lk/store/snapshot/publish.hpp"
#include "lk/testkit/backup_device.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/backup_scripts.hpp"
#include "lk/testkit/snapshot_check.hpp"
#include "lk/tls/connector.hpp"

namespace lk::backup {
namespace {

namespace fs = std::filesystem;
using testkit::DeviceContents;

std::string cap_outcome_text(const Result<AttemptOutcome, BackupError>& r) {
  if (!r) return "not accepted: " + r.error().display();
  return std::string(wire_word(r->outcome)) + (r->error ? ": " + r->error->display() : "");
}

class AttemptCapTest : public ::testing::Test {
 protected:
  EngineParts parts() const {
    EngineParts p;
    p.engine_version = "test";
    p.mux.endpoint = sim->mux().endpoint();
    p.tls = std::make_shared<tls::DeviceTlsConnector>(tls::CertPolicy::Strict);
    p.fs = os;
    p.base_cache = cache;
    return p;
  }
  BackupStartParams request(const fs::path& root, std::optional<std::string> token = {}) const {
    fs::create_directories(root);
    BackupStartParams p;
    p.run_id = "run-" + root.filename().string();
    p.udid = sim->udid();
    p.snapshot_path = root.string();
    p.critical_free_bytes = 0;
    p.screening.profile = std::string(kScreeningProfile);
    p.resume_token = std::move(token);
    return p;
  }
  // An attempt that the device's unplugging ends before it uploads file `cut` (counted from its
  // first upload). One file a batch: every file before the cut is journaled when it comes.
  Result<AttemptOutcome, BackupError> cut_at(const fs::path& root, std::size_t cut,
                                             std::optional<std::string> token) {
    wire::CancelToken run;
    testkit::ScriptShape shape;
    shape.files_per_batch = 1;
    shape.before_file = [run, cut](std::size_t i) {
      if (i == cut) run.cancel(wire::CancelReason::DeviceDetached);
    };
    testkit::script_full_backup(*sim->add_script(), contents, shape, std::nullopt);
    return run_attempt(parts(), request(root, std::move(token)), reporter, run);
  }
  // An attempt whose device sends the whole backup.
  Result<AttemptOutcome, BackupError> whole(const fs::path& root,
                                            std::optional<std::string> token) {
    testkit::script_full_backup(*sim->add_script(), contents, {}, std::nullopt);
    wire::CancelToken run;
    return run_attempt(parts(), request(root, std::move(token)), reporter, run);
  }
  // What "backup.plan" asks the planner for the folder, without a base.
  Result<store::PlanDecision, store::StoreError> plan(const fs::path& root) {
    store::PlanRequest r;
    r.udid = sim->udid();
    r.destination = store::PlanDestination{root, sim->udid()};
    r.free_space_floor = 0;
    return store::plan_backup(*os, format, cache, r, wire::CancelToken());
  }

  std::unique_ptr<testkit::BackupDeviceSim> sim = testkit::BackupDeviceSim::start();
  const DeviceContents contents = DeviceContents::sample(sim ? sim->udid() : "none");
  testkit::TempDir dir{"lk-attempt-cap"};
  std::shared_ptr<store::OsFs> os = std::make_shared<store::OsFs>();
  std::shared_ptr<store::BaseCache> cache = std::make_shared<store::BaseCache>();
  ManifestFormat format;
  serve_testing::RecordingReporter reporter;
};

// Five attempts in a row cut short, each after one more file than the last: each ends resumable
// with its token, and the sixth resumes with the last token and completes verified.
TEST_F(AttemptCapTest, AttemptsThatReceiveSomethingNewNeverReachTheCap) {
  ASSERT_NE(sim, nullptr);
  const fs::path root = dir / "moving-on";
  std::optional<std::string> token;
  for (std::size_t n = 1; n <= 5; ++n) {
    SCOPED_TRACE("attempt " + std::to_string(n));
    auto cut = cut_at(root, n + 1, token);
    ASSERT_TRUE(cut) << cap_outcome_text(cut);
    EXPECT_EQ(cut->outcome, Outcome::Failed) << cap_outcome_text(cut);
    ASSERT_TRUE(cut->error);
    EXPECT_EQ(cut->error->code(), "device.disconnected") << cap_outcome_text(cut);
    EXPECT_TRUE(cut->resumable);
    ASSERT_TRUE(cut->resume_token);
    token = cut->resume_token;
  }
  auto last = whole(root, token);
  ASSERT_TRUE(last) << cap_outcome_text(last);
  ASSERT_EQ(last->outcome, Outcome::Completed) << cap_outcome_text(last);
  EXPECT_EQ(last->mode.planned, "resume");
  EXPECT_FALSE(fs::exists(store::state_dir(root)));
  testkit::expect_snapshot(root / sim->udid(), contents);
}

// Every attempt cut at the same file: the first brings the files before it, the next ones
// nothing new. The one that makes five without progress ends the run: not resumable, no
// token. The plan then refuses the folder as a start in mode auto (or with the last token
// offered) refuses it; a discard takes the run with its snapshot folder, after which the plan
// offers a full backup and a start makes it.
TEST_F(AttemptCapTest, AttemptsWithoutProgressEndTheRunAndEveryAnswerAgrees) {
  ASSERT_NE(sim, nullptr);
  const fs::path root = dir / "stalled";
  std::optional<std::string> token;
  std::optional<std::string> last_offered;
  for (std::uint32_t n = 1; n <= store::kStalledAttemptCap + 1; ++n) {
    SCOPED_TRACE("attempt " + std::to_string(n));
    auto cut = cut_at(root, 3, token);
    ASSERT_TRUE(cut) << cap_outcome_text(cut);
    ASSERT_EQ(cut->outcome, Outcome::Failed) << cap_outcome_text(cut);
    const bool last = n == store::kStalledAttemptCap + 1;
    EXPECT_EQ(cut->resumable, !last);
    EXPECT_EQ(cut->resume_token.has_value(), !last);
    if (cut->resume_token) last_offered = token = cut->resume_token;
  }

  auto planned = plan(root);
  ASSERT_FALSE(planned) << store::plan_mode_word(planned->mode);
  const auto* refused = planned.error().get_if<store::StoreError::ResumeRejected>();
  ASSERT_NE(refused, nullptr) << planned.error().display();
  EXPECT_EQ(refused->check, store::ResumeCheck::R9Attempts);
  for (const auto& asked : {std::optional<std::string>(), last_offered}) {
    SCOPED_TRACE(asked ? "with the last token offered" : "in mode auto");
    live::LiveStorePort port(os, "test", cache);
    auto start = port.select_base(request(root, asked), wire::CancelToken());
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().code(), "backup.resume_unusable");
    EXPECT_EQ(start.error().display(), BackupError::resume_unusable("R9").display());
  }

  auto lock = store::acquire_run_lock(*os, root);
  ASSERT_TRUE(lock) << lock.error().display();
  auto discarded = store::discard_state_folder(*os, root, *lock);
  ASSERT_TRUE(discarded && *discarded) << (discarded ? "busy" : discarded.error().display());
  EXPECT_GT(**discarded, 0u);
  EXPECT_FALSE(fs::exists(store::state_dir(root)));
  EXPECT_FALSE(fs::exists(root / sim->udid()));

  planned = plan(root);
  ASSERT_TRUE(planned) << planned.error().display();
  EXPECT_EQ(planned->mode, store::PlanMode::Full);
  auto fresh = whole(root, std::nullopt);
  ASSERT_TRUE(fresh) << cap_outcome_text(fresh);
  ASSERT_EQ(fresh->outcome, Outcome::Completed) << cap_outcome_text(fresh);
  EXPECT_EQ(fresh->mode.planned, "full");
  testkit::expect_snapshot(root / sim->udid(), contents);
}

}  // namespace
}  // namespace lk::backup
