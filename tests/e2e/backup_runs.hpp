// Backups through a built program against the simulated device, as the host drives them: the
// program, a device held mid-upload, and the checks every backup test makes (the snapshot
// against the device's bytes, a resumable end, a resume to the end). The Linux program and
// the Windows one under wine share them, and the scenarios of backup_common_test.cpp; each
// binary says how its program is started and how it names paths.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lk/base/json.hpp"
#include "lk/testkit/backup_device.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/backup_scripts.hpp"
#include "lk/testkit/snapshot_check.hpp"
#include "lk/testkit/tree_hash.hpp"
#include "process.hpp"

namespace e2e {

using Env = std::map<std::string, std::optional<std::string>>;

// How to start the program: its command line and what its environment changes.
struct Launch {
  std::vector<std::string> command;
  Env env;
};

// The program, driven as the host drives it: hello first; it can be killed or shut down in
// either mode by the test.
class Program {
 public:
  using Json = lk::base::Json;

  explicit Program(const Launch& launch) : p_(launch.command, launch.env) {
    Json hello = request(
        R"({"id":"h","method":"hello","params":{"protocol":{"min":1,"max":1},"client":"e2e"}})");
    if (!hello.contains("result")) {
      // What the program (or its launcher) said as it failed to start.
      using namespace std::chrono_literals;
      Finished f = p_.wait(5s);
      ended_ = true;
      ADD_FAILURE() << "no answer to hello: " << hello << "; exit " << f.exit_code
                    << "; stderr: " << f.err;
    }
  }
  ~Program() {
    if (!ended_) (void)shutdown("graceful");
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void send(const Json& line) { p_.write(line.dump() + "\n"); }
  // A line as it stands, JSON or not.
  void send_text(const std::string& line) { p_.write(line + "\n"); }
  Json request(const char* line) { return request(Json::parse(line)); }
  Json request(const Json& line) {
    send(line);
    return response(line["id"]);
  }
  Json response(const Json& id) {
    return wait([&](const Json& j) { return !j.contains("seq") && j["id"] == id; },
                "the answer to request " + id.dump());
  }
  // The next event `name` of run `run_id`.
  Json event(const std::string& name, const std::string& run_id) {
    return wait(
        [&](const Json& j) {
          return j.contains("seq") && j["event"] == name && j.value("runId", "") == run_id;
        },
        "event " + name + " of run " + run_id);
  }
  std::vector<Json> events(const std::string& name, const std::string& run_id) const {
    std::vector<Json> out;
    for (const auto& j : lines_)
      if (j.contains("seq") && j["event"] == name && j.value("runId", "") == run_id)
        out.push_back(j);
    return out;
  }
  // The messages of every log line read so far.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& j : lines_)
      if (j.contains("seq") && j["event"] == "log") out.push_back(j["data"].dump());
    return out;
  }
  // The next line that satisfies `pred`; null, and a failure that names `what`, when none
  // comes in time.
  template <class P>
  Json wait(P pred, const std::string& what) {
    for (;;) {
      for (; next_ < lines_.size(); ++next_)
        if (pred(lines_[next_])) return lines_[next_++];
      if (!read_one()) return timed_out(what);
    }
  }
  // The first line ever read that satisfies `pred`, reading more as needed; null, and a failure
  // that names `what`, at the time-out. It leaves the lines before it to wait(): device events
  // come in any order with a run's.
  template <class P>
  Json find(P pred, const std::string& what) {
    for (std::size_t i = 0;; ++i) {
      if (i == lines_.size() && !read_one()) return timed_out(what);
      if (pred(lines_[i])) return lines_[i];
    }
  }
  // The answer to the shutdown and the exit code.
  std::pair<Json, int> shutdown(const std::string& mode) {
    ended_ = true;
    Json answer =
        request(Json{{"id", "bye"}, {"method", "shutdown"}, {"params", {{"mode", mode}}}});
    return {answer, p_.wait().exit_code};
  }
  // SIGKILL of the process the test started, then its exit.
  void kill_hard() {
    ended_ = true;
    ::kill(p_.pid(), SIGKILL);
    (void)p_.wait();
  }
  // Sends `sig` to the process the test started, then its exit: the lines it wrote after those
  // already read, and its exit code (128 and the signal's number when the signal ended it).
  std::pair<std::vector<Json>, int> end_by_signal(int sig) {
    ended_ = true;
    ::kill(p_.pid(), sig);
    Finished f = p_.wait();
    std::vector<Json> rest(lines_.begin() + static_cast<std::ptrdiff_t>(next_), lines_.end());
    std::size_t from = 0;
    for (std::size_t nl; (nl = f.out.find('\n', from)) != std::string::npos; from = nl + 1)
      rest.push_back(Json::parse(f.out.substr(from, nl - from)));
    return {rest, f.exit_code};
  }
  [[nodiscard]] pid_t pid() const { return p_.pid(); }

 private:
  // A phase may write nothing for long: under wine on a loaded machine, local completion of
  // 3,000 staged files wrote no line for 25 s. A hang still fails, only later.
  static constexpr std::chrono::seconds kLineWait{120};

  bool read_one() {
    auto line = p_.read_line(kLineWait);
    if (!line) return false;
    lines_.push_back(Json::parse(*line));
    return true;
  }
  Json timed_out(const std::string& what) const {
    std::string last = lines_.empty() ? std::string("none") : lines_.back().dump();
    if (last.size() > 400) last = last.substr(0, 400) + "...";
    const std::string why = p_.output_ended()
                                ? std::string("the program's output ended")
                                : "no line came for " + std::to_string(kLineWait.count()) + " s";
    ADD_FAILURE() << why << " while waiting for " << what
                  << " (" << lines_.size() << " lines read, the last: " << last << ")";
    return Json();
  }

  Process p_;
  std::vector<Json> lines_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// Holds the device before it uploads file number `at` of its backup until released.
class Hold {
 public:
  explicit Hold(std::size_t at) : at_(at) {}
  std::function<void(std::size_t)> hook() {
    using namespace std::chrono_literals;
    return [self = self_.lock()](std::size_t i) {
      if (i != self->at_) return;
      std::unique_lock lk(self->m_);
      self->reached_ = true;
      self->cv_.notify_all();
      self->cv_.wait_for(lk, 60s, [&] { return self->open_; });
    };
  }
  bool wait_reached() {
    using namespace std::chrono_literals;
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 30s, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  static std::shared_ptr<Hold> make(std::size_t at) {
    auto h = std::make_shared<Hold>(at);
    h->self_ = h;
    return h;
  }

 private:
  std::size_t at_;
  std::weak_ptr<Hold> self_;
  std::mutex m_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

using lk::testkit::blob;

// The file number the device is held at: after the messages database, the contacts and the
// first attachment, before the large one.
constexpr std::size_t kMidUpload = 4;

// Backups of the sample device into folders below a temporary one.
class Backups : public ::testing::Test {
 protected:
  using Json = lk::base::Json;
  using DeviceContents = lk::testkit::DeviceContents;

  void TearDown() override {
    for (auto& h : holds_) h->release();
  }

  // What differs between the programs: each binary defines these for the one it drives.
  // How the program starts against the simulated usbmuxd at `port`.
  static Launch launch(std::uint16_t port);
  // A folder as the host names it to the program.
  static std::string host_path(const std::filesystem::path& p);
  // How an incremental backup reuses its base's files there: "link", or "copy" where the
  // volume claims no hard links.
  static std::string reuse_method();

  Launch program() const { return launch(sim->port()); }

  // Scripts a full backup held before file `hold_at`.
  std::shared_ptr<Hold> script_interrupted(std::size_t hold_at = kMidUpload) {
    auto hold = Hold::make(hold_at);
    holds_.push_back(hold);
    lk::testkit::ScriptShape held;
    held.before_file = hold->hook();
    lk::testkit::script_full_backup(*sim->add_script(), first, held, std::nullopt);
    return hold;
  }
  // The same, and a second connection that runs the same backup to its end whatever the
  // Backup request asks (a resume).
  std::shared_ptr<Hold> script_interrupted_then_whole(std::size_t hold_at = kMidUpload) {
    auto hold = script_interrupted(hold_at);
    whole_ = sim->add_script();
    lk::testkit::script_full_backup(*whole_, first, {}, std::nullopt);
    return hold;
  }

  // The request of a start; its id is "start-" and the run's id.
  Json start_request(const std::string& run_id, const std::filesystem::path& dest,
                     const Json& extra = {}) const {
    Json params = {{"runId", run_id},
                   {"udid", sim->udid()},
                   {"snapshotPath", host_path(dest)},
                   {"criticalFreeBytes", 0},
                   {"screening", {{"profile", "lumenrik-messages-v1"}}}};
    for (auto& [k, v] : extra.items()) params[k] = v;
    return Json{{"id", "start-" + run_id}, {"method", "backup.start"}, {"params", params}};
  }
  Json start(Program& p, const std::string& run_id, const std::filesystem::path& dest,
             const Json& extra = {}) {
    return p.request(start_request(run_id, dest, extra));
  }
  // Starts a run that the device holds at `hold`: the start's answer once the device is held,
  // null when the run was not accepted or never reached the hold.
  Json start_held(Program& p, const std::string& run_id, const std::filesystem::path& dest,
                  Hold& hold, const Json& extra = {}) {
    Json accepted = start(p, run_id, dest, extra);
    EXPECT_EQ(accepted["result"]["accepted"], true) << accepted;
    if (accepted["result"]["accepted"] != true) return Json();
    const bool held = hold.wait_reached();
    EXPECT_TRUE(held) << "the device was never held";
    return held ? accepted : Json();
  }
  // The host's cancel of a run the device holds; the run ends resumable and the device goes
  // on. The token of the run's end.
  std::string cancel_held(Program& p, const std::string& run_id, Hold& hold) {
    Json stopping = cancel(p, run_id);
    EXPECT_EQ(stopping["result"]["status"], "stopping") << stopping;
    const std::string token = expect_resumable(p.event("backup.finished", run_id), "cancelled");
    hold.release();
    return token;
  }
  // The host watches devices, as the app does: the program then tells of every attach and
  // detach it has seen.
  void watch_devices(Program& p) {
    Json watching = p.request(Json{{"id", "watch"}, {"method", "devices.watch"}});
    EXPECT_EQ(watching["result"]["service"], "up") << watching;
  }
  // Unplugs the device and returns once the watching program has seen it go.
  void detach_seen(Program& p) {
    const std::uint32_t id = sim->device_id();
    sim->detach();
    EXPECT_FALSE(device_event(p, "device.detached", id).is_null())
        << "the program never told of the detach of device " << id;
  }
  // Plugs the device in again and returns once the watching program has seen it come.
  void attach_seen(Program& p) {
    sim->attach();
    EXPECT_FALSE(device_event(p, "device.attached", sim->device_id()).is_null())
        << "the program never told of the attach of device " << sim->device_id();
  }
  Json device_event(Program& p, const std::string& name, std::uint32_t id) const {
    return p.find(
        [&](const Json& j) {
          return j.contains("seq") && j["event"] == name && j["data"].value("muxId", 0u) == id &&
                 j["data"].value("udid", "") == sim->udid();
        },
        "event " + name + " of device " + std::to_string(id));
  }
  Json plan(Program& p, const std::filesystem::path& dest, const Json& extra = {}) {
    Json params = {{"udid", sim->udid()},
                   {"snapshotPath", host_path(dest)},
                   {"screening", {{"profile", "lumenrik-messages-v1"}}}};
    for (auto& [k, v] : extra.items()) params[k] = v;
    return p.request(Json{
        {"id", "plan-" + std::to_string(++ids_)}, {"method", "backup.plan"}, {"params", params}});
  }
  Json discard(Program& p, const std::filesystem::path& dest, const Json& extra = {}) {
    Json params = {{"snapshotPath", host_path(dest)}};
    for (auto& [k, v] : extra.items()) params[k] = v;
    return p.request(Json{{"id", "discard-" + std::to_string(++ids_)},
                          {"method", "backup.discard"},
                          {"params", params}});
  }
  Json cancel(Program& p, const std::string& run_id) {
    return p.request(Json{{"id", "cancel-" + std::to_string(++ids_)},
                          {"method", "backup.cancel"},
                          {"params", {{"runId", run_id}}}});
  }
  std::filesystem::path dest(const std::string& name) const {
    std::filesystem::path d = dir / name;
    std::filesystem::create_directories(d);
    return d;
  }
  // The base entry of a plan or start: the snapshot of run `run_id` in `root`.
  Json base_of(const std::filesystem::path& root, const std::string& run_id) const {
    return {{"snapshotPath", host_path(root / sim->udid())},
            {"snapshotId", run_id},
            {"keepList", "lumenrik-messages-v1"}};
  }

  // Whether a plan answers with the run's lock: refused as busy, or a plan that rules the resume
  // out for it (R6).
  static bool lock_reason(Json answer) {
    if (answer.contains("error")) return answer["error"]["code"] == "busy.backup_running";
    for (const Json& r : answer["result"]["reasons"])
      if (r.value("code", "") == "R6") return true;
    return false;
  }
  // What a plan of a folder may answer while a backup starts there, runs or has just ended: a
  // plan, refused as busy, or, once the run is published, the finished snapshot.
  static void expect_plan_beside_a_run(const Json& answer) {
    if (answer.contains("result")) {
      EXPECT_TRUE(answer["result"].value("mode", Json()).is_string()) << answer;
      return;
    }
    Json e = answer.value("error", Json::object());
    const bool published =
        e["code"] == "destination.not_empty" && e["detail"]["finishedSnapshot"] == true;
    EXPECT_TRUE(lock_reason(answer) || published) << answer;
  }
  // What a start or a discard may answer then: refused as busy, or done where no run was yet
  // or is any more (whether it went on is the run's own end to tell).
  static void expect_done_or_busy(Json answer) {
    if (answer.contains("result")) return;
    EXPECT_EQ(answer["error"]["code"], "busy.backup_running") << answer;
  }
  // Calls `ask` until `done` says so, at most `rounds` times and for at most 90 seconds;
  // answers how many times it asked.
  static int keep_asking(const std::function<bool()>& done, const std::function<void()>& ask,
                         int rounds) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 90s;
    int asked = 0;
    while (asked < rounds && !done() && std::chrono::steady_clock::now() < until) {
      ask();
      ++asked;
    }
    return asked;
  }
  // Whether run `run_id` of program `p` has ended, as far as the lines read so far tell.
  static bool ended(const Program& p, const std::string& run_id) {
    return !p.events("backup.finished", run_id).empty();
  }
  // The end of run `run_id`, also when it was read while the program answered other requests.
  static Json finished_event(Program& p, const std::string& run_id) {
    const auto seen = p.events("backup.finished", run_id);
    return seen.empty() ? p.event("backup.finished", run_id) : seen.front();
  }

  // The snapshot holds exactly the kept files with the device's bytes, and the backup
  // folder's own files; the run's state folder is gone.
  void expect_snapshot(const std::filesystem::path& root, const DeviceContents& contents) {
    EXPECT_FALSE(std::filesystem::exists(root / ".lumenrik-run"));
    lk::testkit::expect_snapshot(root / sim->udid(), contents);
  }
  // A run that ended early: resumable with a token, its error's code as given.
  std::string expect_resumable(const Json& finished, const std::string& code) {
    // A copy: a member missing from a const object is no null but an abort of the whole binary.
    Json d = finished.is_object() ? finished.value("data", Json::object()) : Json::object();
    EXPECT_EQ(d["outcome"], code == "cancelled" ? "cancelled" : "failed") << finished;
    EXPECT_EQ(d["error"]["code"], code) << finished;
    EXPECT_EQ(d["resumable"], true) << finished;
    EXPECT_TRUE(d["resumeToken"].is_string()) << finished;
    EXPECT_EQ(d["error"]["detail"]["resumeToken"], d["resumeToken"]) << finished;
    return d["resumeToken"].is_string() ? d["resumeToken"].get<std::string>() : "";
  }
  // Resumes run `run_id` in `root` to its end as attempt `attempt` and checks the snapshot
  // against `contents` (null: `first`). The token is the one the run's end reported; a host
  // that never saw the end (the program was killed) takes the folder's current token from the
  // plan. `params` go with the plan and the start.
  void resume_to_the_end(Program& p, const std::string& run_id, const std::filesystem::path& root,
                         std::optional<std::string> token, int attempt = 2,
                         const Json& params = Json::object(),
                         const DeviceContents* contents = nullptr) {
    Json extra = params;
    if (token) extra["resumeToken"] = *token;
    Json planned = plan(p, root, extra);
    EXPECT_EQ(planned["result"]["mode"], "resume") << planned;
    ASSERT_TRUE(planned["result"]["resumeToken"].is_string()) << planned;
    if (token) {
      EXPECT_EQ(planned["result"]["resumeToken"], *token) << planned;
    } else {
      token = planned["result"]["resumeToken"].get<std::string>();
    }
    extra["resumeToken"] = *token;
    Json accepted = start(p, run_id, root, extra);
    ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
    EXPECT_EQ(accepted["result"]["planned"], "resume");
    EXPECT_EQ(accepted["result"]["attempt"], attempt);
    Json finished = p.event("backup.finished", run_id);
    ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
    EXPECT_TRUE(whole_->problems().empty()) << whole_->problems().front();
    expect_snapshot(root, contents != nullptr ? *contents : first);
  }

  std::unique_ptr<lk::testkit::BackupDeviceSim> sim = lk::testkit::BackupDeviceSim::start();
  lk::testkit::TempDir dir{"lk-e2e-backup"};
  DeviceContents first = DeviceContents::sample(sim->udid());
  std::shared_ptr<lk::testkit::Mb2Sim> whole_;
  std::vector<std::shared_ptr<Hold>> holds_;
  // Requests may be sent from more than one thread, each with its own program.
  std::atomic<int> ids_{0};
};

}  // namespace e2e
