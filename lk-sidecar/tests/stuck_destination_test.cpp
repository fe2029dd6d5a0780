// A destination that stops answering mid-run (a share gone from the network, a FUSE driver
// stopped): one of the run's calls is held in the file system. The run still ends (on a
// cancel, or on its own after a longer wait) resumable with its token; another backup starts
// meanwhile; a shutdown ends the program; and once the destination answers again, the stuck
// thread changes nothing more and the resume finishes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "dispatch_harness.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/store/base_cache.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/testkit/backup_device.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/backup_scripts.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/snapshot_check.hpp"
#include "lk/tls/connector.hpp"

namespace lk::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testkit::FsOp;

class StuckDestination : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sim, nullptr);
    usbmux::MuxConfig mux;
    mux.endpoint = sim->mux().endpoint();
    real = std::make_shared<RealBackend>(
        std::move(mux), std::make_shared<tls::DeviceTlsConnector>(tls::CertPolicy::Strict), fault,
        "test", std::make_shared<store::BaseCache>());
    h.backend->start = [r = real](const StartRequest& request, backup::RunReporter& reporter,
                                  const wire::CancelToken& token) {
      return r->start_backup(request, reporter, token);
    };
    h.backend->plan = [r = real](const BackupPlanParams& params) {
      return r->plan_backup(params, wire::CancelToken());
    };
    h.hello();
  }
  void TearDown() override {
    for (auto& hang : hangs) hang->release();
    EXPECT_TRUE(real->attempt_threads()->wait_none(base::MonoClock::now() + 60s))
        << "an attempt's thread still runs after its file system answered again";
  }

  // A backup of the sample device scripted on the device's side.
  void script_backup() {
    testkit::script_full_backup(*sim->add_script(), contents, {}, std::nullopt);
  }
  // The first file the device uploads is held in the file system until released.
  std::shared_ptr<testkit::FsHang> hang_first_upload() {
    hangs.push_back(fault->hang(FsOp::Create, "/Snapshot/", 1, 1));
    return hangs.back();
  }

  fs::path dest(const std::string& name) {
    fs::path d = dir / name;
    fs::create_directories(d);
    return d;
  }
  Json start(const std::string& run_id, const fs::path& root, Json extra = Json::object()) {
    Json params = {{"runId", run_id},
                   {"udid", sim->udid()},
                   {"snapshotPath", root.string()},
                   {"criticalFreeBytes", 0},
                   {"screening", {{"profile", "lumenrik-messages-v1"}}}};
    for (auto& [k, v] : extra.items()) params[k] = v;
    const std::string id = "start-" + std::to_string(++ids);
    h.send(Json{{"id", id}, {"method", "backup.start"}, {"params", params}}.dump());
    return h.response(Json(id));
  }
  Json request(const std::string& method, Json params) {
    const std::string id = method + "-" + std::to_string(++ids);
    h.send(Json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
    return h.response(Json(id));
  }
  Json finished(const std::string& run_id) {
    return h.wait_line([&](const Json& j) {
      return j.contains("seq") && j["event"] == "backup.finished" && j["runId"] == run_id;
    });
  }
  // How many backup.finished events the run has had.
  std::size_t finishes(const std::string& run_id) {
    std::size_t n = 0;
    for (const Json& j : h.lines())
      n += j.contains("seq") && j["event"] == "backup.finished" && j["runId"] == run_id ? 1 : 0;
    return n;
  }

  // The resume with the token the host was told completes with the device's bytes.
  void resume_to_its_end(const fs::path& root, const std::string& token) {
    Json resumed = start("run-1", root, {{"resumeToken", token}});
    ASSERT_EQ(resumed["result"]["accepted"], true) << resumed;
    EXPECT_EQ(resumed["result"]["planned"], "resume");
    Json again = h.wait_line(
        [&](const Json& j) {
          return j.contains("seq") && j["event"] == "backup.finished" && j["runId"] == "run-1";
        },
        1);
    ASSERT_EQ(again["data"]["outcome"], "completed") << again;
    testkit::expect_snapshot(root / sim->udid(), contents);
    EXPECT_FALSE(fs::exists(store::state_dir(root)));
  }

  std::unique_ptr<testkit::BackupDeviceSim> sim = testkit::BackupDeviceSim::start();
  testkit::TempDir dir{"lk-stuck"};
  testkit::DeviceContents contents = testkit::DeviceContents::sample(sim ? sim->udid() : "x");
  std::shared_ptr<testkit::FaultFs> fault = std::make_shared<testkit::FaultFs>();
  std::shared_ptr<RealBackend> real;
  testing::Harness h;
  std::vector<std::shared_ptr<testkit::FsHang>> hangs;
  int ids = 0;
};

struct StuckCase {
  const char* name;
  bool cancel;
  StuckBounds bounds;
  const char* outcome;
  const char* code;
  const char* message_has;
};

class StuckRuns : public StuckDestination, public ::testing::WithParamInterface<StuckCase> {};

// The run ends within its bound, resumable with the token of its last commit; the folder stays
// busy while the call is stuck, another folder takes a backup meanwhile; once the call returns
// nothing more is written by the stuck attempt, no second end is told, and the resume finishes
// with the device's files.
TEST_P(StuckRuns, TheRunEndsResumableAnotherStartsAndTheResumeFinishesOnceItAnswers) {
  const StuckCase& c = GetParam();
  real->set_stuck_bounds(c.bounds);
  script_backup();  // the stuck run
  script_backup();  // the other folder's
  script_backup();  // the resume
  auto hang = hang_first_upload();
  const fs::path root = dest("stuck");
  ASSERT_EQ(start("run-1", root)["result"]["accepted"], true);
  ASSERT_TRUE(hang->wait_held(60s)) << "the first upload never reached the file system";
  const auto asked = base::MonoClock::now();
  if (c.cancel) {
    EXPECT_EQ(request("backup.cancel", {{"runId", "run-1"}})["result"]["status"], "stopping");
  }
  Json ended = finished("run-1");
  ASSERT_FALSE(ended.is_null()) << "the stuck run never ended";
  const auto took = base::MonoClock::now() - asked;
  EXPECT_LT(took, (c.cancel ? c.bounds.after_cancel : c.bounds.quick) + 8s);
  EXPECT_EQ(ended["data"]["outcome"], c.outcome) << ended;
  EXPECT_EQ(ended["data"]["error"]["code"], c.code) << ended;
  EXPECT_NE(ended["data"]["error"]["message"].get<std::string>().find(c.message_has),
            std::string::npos)
      << ended;
  ASSERT_EQ(ended["data"]["resumable"], true) << ended;
  ASSERT_TRUE(ended["data"]["resumeToken"].is_string()) << ended;
  const std::string token = ended["data"]["resumeToken"];
  EXPECT_EQ(ended["data"]["error"]["detail"]["resumeToken"], token) << ended;

  // The stuck attempt still holds its folder; another one takes a whole backup.
  Json busy = start("run-1", root, {{"resumeToken", token}});
  EXPECT_EQ(busy["error"]["retryable"], true) << busy;
  const fs::path other = dest("other");
  ASSERT_EQ(start("run-2", other)["result"]["accepted"], true);
  Json done = finished("run-2");
  ASSERT_EQ(done["data"]["outcome"], "completed") << done;
  testkit::expect_snapshot(other / sim->udid(), contents);

  hang->release();
  ASSERT_TRUE(real->attempt_threads()->wait_none(base::MonoClock::now() + 60s))
      << "the stuck attempt never ended once its call returned";
  EXPECT_EQ(finishes("run-1"), 1u);
  EXPECT_TRUE(fs::exists(store::state_dir(root))) << "the stuck attempt published";

  Json planned = request("backup.plan", {{"udid", sim->udid()},
                                         {"snapshotPath", root.string()},
                                         {"resumeToken", token},
                                         {"screening", {{"profile", "lumenrik-messages-v1"}}}});
  EXPECT_EQ(planned["result"]["mode"], "resume") << planned;
  EXPECT_EQ(planned["result"]["resumeToken"], token) << planned;
  resume_to_its_end(root, token);
}

INSTANTIATE_TEST_SUITE_P(
    , StuckRuns,
    ::testing::Values(StuckCase{"cancelled", true, StuckBounds{1s, 10min, 10min}, "cancelled",
                                "cancelled", "cancelled"},
                      StuckCase{"stopped_answering", false, StuckBounds{10min, 3s, 10min}, "failed",
                                "destination.write_failed", "the destination stopped answering"}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

struct StuckCommitCase {
  const char* name;
  FsOp held;   // the journal's call that does not return
  bool fails;  // once it returns, it fails
  bool lands;  // the commit's lines are in the journal all the same
};

class StuckCommits : public StuckDestination,
                     public ::testing::WithParamInterface<StuckCommitCase> {};

// The call that does not return is the journal's own commit: the run is told over with the token
// of the commit before it. Whether the stuck commit then lands, fails before writing, or fails
// with its lines written, the token told resumes the run, which finishes verified.
TEST_P(StuckCommits, TheTokenToldResumesTheRunWhicheverWayTheCommitEnds) {
  const StuckCommitCase& c = GetParam();
  real->set_stuck_bounds(StuckBounds{1s, 10min, 10min});
  script_backup();  // the stuck run
  script_backup();  // the resume
  // The header's line, the attempt's start, then the first commit of the accepted run.
  hangs.push_back(fault->hang(c.held, "journal.lkj", 3, 1));
  const auto hang = hangs.back();
  if (c.fails) fault->fail(c.held, EIO, "journal.lkj", 3, 1);
  const fs::path root = dest("stuck");
  ASSERT_EQ(start("run-1", root)["result"]["accepted"], true);
  ASSERT_TRUE(hang->wait_held(60s)) << "the run's journal commit never reached the file system";
  EXPECT_EQ(request("backup.cancel", {{"runId", "run-1"}})["result"]["status"], "stopping");
  Json ended = finished("run-1");
  ASSERT_FALSE(ended.is_null()) << "the stuck run never ended";
  EXPECT_EQ(ended["data"]["outcome"], "cancelled") << ended;
  ASSERT_EQ(ended["data"]["resumable"], true) << ended;
  ASSERT_TRUE(ended["data"]["resumeToken"].is_string()) << ended;
  const std::string token = ended["data"]["resumeToken"];
  const auto told = store::decode_resume_token(token);
  ASSERT_TRUE(told) << token;

  hang->release();
  ASSERT_TRUE(real->attempt_threads()->wait_none(base::MonoClock::now() + 60s))
      << "the stuck attempt never ended once its call returned";
  EXPECT_EQ(finishes("run-1"), 1u);
  auto journal = store::read_journal(store::OsFs(), store::journal_path(root));
  ASSERT_TRUE(journal) << journal.error().display();
  const std::uint64_t last = journal->records.empty() ? 0 : journal->records.back().first;
  if (c.lands) {
    EXPECT_GT(last, told->last_seq) << "the stuck commit left nothing in the journal";
  } else {
    EXPECT_EQ(last, told->last_seq);
  }

  resume_to_its_end(root, token);
}

INSTANTIATE_TEST_SUITE_P(
    , StuckCommits,
    ::testing::Values(StuckCommitCase{"write_lands", FsOp::Write, false, true},
                      StuckCommitCase{"write_fails", FsOp::Write, true, false},
                      StuckCommitCase{"flush_lands", FsOp::WriterSync, false, true},
                      StuckCommitCase{"flush_fails_after_the_write", FsOp::WriterSync, true, true}),
    [](const ::testing::TestParamInfo<StuckCommitCase>& info) {
      return std::string(info.param.name);
    });

// A shutdown while a run's call is stuck ends the program within its grace period, the run
// cancelled by it.
TEST_F(StuckDestination, AShutdownEndsTheProgramWhileACallIsStuck) {
  real->set_stuck_bounds(StuckBounds{1s, 10min, 10min});
  script_backup();
  auto hang = hang_first_upload();
  ASSERT_EQ(start("run-1", dest("stuck"))["result"]["accepted"], true);
  ASSERT_TRUE(hang->wait_held(60s)) << "the first upload never reached the file system";
  const auto asked = base::MonoClock::now();
  h.send(R"({"id":"bye","method":"shutdown","params":{"mode":"graceful"}})");
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_LT(base::MonoClock::now() - asked, 4500ms + 3s);
  Json ended = finished("run-1");
  EXPECT_EQ(ended["data"]["outcome"], "cancelled") << ended;
  EXPECT_EQ(ended["data"]["resumable"], true) << ended;
}

}  // namespace
}  // namespace lk::sidecar
