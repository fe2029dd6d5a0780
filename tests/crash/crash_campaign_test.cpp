// Crash campaign: the program is killed at its Nth durable step (fsync, rename, link, unlink,
// mkdir and their relatives under the destination, counted by the preloaded lk-crashshim)
// during a full and during an incremental backup, either just after that call or in place of
// it. A new program then goes on as a host that never saw the run's end does: it asks
// "backup.plan" for the folder and starts with the plan's current resume token (or, with no
// run to resume, starts afresh). Every step must end in a finished snapshot that holds exactly
// the device's files, byte for byte, with no part file or state folder left, and the base of
// the incremental backup must be untouched (bytes, inodes and modification times).
//
// First an uninterrupted backup counts the steps. ctest runs a sample of them: the first and
// last steps (opening the run folder; completing and publishing), a stride through the rest
// and a few seeded-random ones. scripts/crash-campaign runs every step in both kill modes.
// Environment (all optional): LK_CRASH_STEPS = "sample" (default), "all" or a list such as
// "3,17,40"; LK_CRASH_MODES = "after,instead" (default); LK_CRASH_SEED for the random points;
// LK_CRASH_JOBS = steps run side by side (default 1); LK_CRASH_KEEP = 1 keeps the folders of
// failed steps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lk/base/json.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_device.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/backup_scripts.hpp"
#include "lk/testkit/tree_hash.hpp"
#include "process.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = lk::base::Json;
using lk::testkit::BackupDeviceSim;
using lk::testkit::DeviceContents;
using Clock = std::chrono::steady_clock;

constexpr auto kRunLimit = 120s;
constexpr const char* kRunId = "crash-run";

using Env = std::map<std::string, std::optional<std::string>>;

enum class Kill { After, Instead };

const char* word(Kill k) { return k == Kill::After ? "after" : "instead"; }

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The shim's environment for one program; `at` 0 only counts.
Env shim_env(const fs::path& root, const fs::path& trace, unsigned long at, Kill mode) {
  std::string preload = LK_CRASHSHIM;
#ifdef LK_ASAN_RUNTIME
  // The sanitizer's runtime must come first among the loaded libraries.
  preload = std::string(LK_ASAN_RUNTIME) + ":" + preload;
#endif
  Env env = {{"USBMUXD_SOCKET_ADDRESS", std::nullopt},
             {"LD_PRELOAD", preload},
             {"LK_CRASHSHIM_PREFIX", root.string()},
             {"LK_CRASHSHIM_TRACE", trace.string()},
             {"LK_CRASHSHIM_MODE", word(mode)}};
  if (at != 0) env["LK_CRASHSHIM_AT"] = std::to_string(at);
  return env;
}

// One counted step as the shim traced it, its paths relative to the destination.
struct Step {
  unsigned long n = 0;
  std::string call;    // "rename .lumenrik-run/journal.lkj.lk-part -> .lumenrik-run/journal.lkj"
  std::string result;  // "ok", "err <errno>", or "killed" when the kill replaced the call
};

// The destination itself shows as "."; paths outside it stay whole.
std::string relative_to(std::string text, const std::string& root) {
  for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
    const bool inside = text.compare(at + root.size(), 1, "/") == 0;
    text.replace(at, root.size() + (inside ? 1 : 0), inside ? "" : ".");
  }
  return text;
}

struct Trace {
  std::vector<Step> steps;
  std::optional<unsigned long> killed_at;
};

Trace read_trace(const fs::path& file, const fs::path& root) {
  Trace t;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("kill ", 0) == 0) {
      t.killed_at = std::stoul(line.substr(5));
      continue;
    }
    // "<n> <call> <result> <paths>", the result being "ok", "killed" or "err <errno>".
    std::istringstream in_line(line);
    Step st;
    std::string name;
    in_line >> st.n >> name >> st.result;
    if (st.result == "err") {
      std::string no;
      in_line >> no;
      st.result += " " + no;
    }
    std::string paths;
    std::getline(in_line >> std::ws, paths);
    st.call = name + " " + relative_to(paths, root);
    t.steps.push_back(std::move(st));
  }
  return t;
}

// One program as a host drives it; every failure is a text for the step's report.
class Session {
 public:
  Session(std::uint16_t port, Env env)
      : p_({MORVEL_BIN, "--usbmuxd", "127.0.0.1:" + std::to_string(port)}, std::move(env)) {}

  bool hello() {
    auto r = request(Json::parse(
        R"({"id":"h","method":"hello","params":{"protocol":{"min":1,"max":1},"client":"crash"}})"));
    return r && r->contains("result");
  }
  std::optional<Json> request(const Json& line) {
    p_.write(line.dump() + "\n");
    const Json id = line["id"];
    return wait([&](const Json& j) { return !j.contains("seq") && j["id"] == id; }, 30s);
  }
  // The run's "backup.finished", or nothing when the program ended (or the limit passed).
  std::optional<Json> finished(std::chrono::seconds limit = kRunLimit) {
    return wait(
        [](const Json& j) {
          return j.contains("seq") && j["event"] == "backup.finished" &&
                 j.value("runId", "") == kRunId;
        },
        limit);
  }
  [[nodiscard]] bool ended() const { return ended_; }
  int exit_code() { return p_.wait(30s).exit_code; }
  int shutdown() {
    p_.write(R"({"id":"bye","method":"shutdown","params":{"mode":"graceful"}})"
             "\n");
    return p_.wait(30s).exit_code;
  }

 private:
  template <class P>
  std::optional<Json> wait(P pred, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || ended_) return std::nullopt;
      auto line = p_.read_line(left);
      if (!line) {
        // Before the deadline, nothing means the end of the program's output.
        if (Clock::now() < deadline) ended_ = true;
        return std::nullopt;
      }
      Json j = Json::parse(*line, nullptr, false);
      if (!j.is_discarded() && pred(j)) return j;
    }
  }

  Process p_;
  bool ended_ = false;
};

// A backup to run again and again: what the device holds, its script, the base.
struct Scenario {
  std::string name;
  DeviceContents contents;  // what the device holds now: the snapshot must equal it
  std::function<void(lk::testkit::Mb2Sim&)> script;
  std::optional<Json> base;           // the "base" param of an incremental backup
  std::optional<fs::path> base_tree;  // the base's snapshot folder
  std::string manifest_db_sha;
  std::string manifest_plist_sha;
  std::set<std::string> folders;  // the folders of an uninterrupted run's snapshot
};

std::string sha_of(const std::vector<std::uint8_t>& bytes) {
  lk::testkit::TempDir d("lk-crash-sha");
  const fs::path p = d / "f";
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  lk::store::OsFs os;
  auto digest = lk::store::sha256_file(os, p, nullptr);
  return digest ? digest->sha256 : "";
}

Json start_line(const Scenario& s, const std::string& udid, const fs::path& root,
                const std::optional<std::string>& token) {
  Json params = {{"runId", kRunId},
                 {"udid", udid},
                 {"snapshotPath", root.string()},
                 {"criticalFreeBytes", 0},
                 {"screening", {{"profile", "lumenrik-messages-v1"}}}};
  if (s.base) params["base"] = *s.base;
  if (token) params["resumeToken"] = *token;
  return Json{{"id", "start"}, {"method", "backup.start"}, {"params", params}};
}

Json plan_line(const Scenario& s, const std::string& udid, const fs::path& root) {
  Json params = {{"udid", udid},
                 {"snapshotPath", root.string()},
                 {"screening", {{"profile", "lumenrik-messages-v1"}}}};
  if (s.base) params["base"] = *s.base;
  return Json{{"id", "plan"}, {"method", "backup.plan"}, {"params", params}};
}

std::string brief(const Json& j) {
  std::string text = j.dump();
  return text.size() > 600 ? text.substr(0, 600) + "..." : text;
}

// The folders under `folder`, relative to it.
std::set<std::string> folders_of(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink())
      out.insert(fs::relative(it->path(), folder).string());
  }
  return out;
}

// What is wrong with the destination `root` after the run: its snapshot must hold exactly the
// device's kept files and the backup folder's own files, with nothing else anywhere.
std::vector<std::string> check_destination(const Scenario& s, const fs::path& root) {
  std::vector<std::string> wrong;
  const std::string udid = s.contents.udid;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.path().filename() != udid)
      wrong.push_back("stray entry in the destination: " + e.path().filename().string());
  }
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 8 && name.ends_with(".lk-part"))
      wrong.push_back("part file left: " + fs::relative(it->path(), root).string());
  }
  const fs::path snap = root / udid;
  if (!fs::is_directory(snap)) {
    wrong.push_back("no snapshot folder");
    return wrong;
  }
  auto files = lk::testkit::hash_tree(snap);
  std::map<std::string, std::string> want = {{"Manifest.db", s.manifest_db_sha},
                                             {"Manifest.plist", s.manifest_plist_sha},
                                             {"Status.plist", ""},
                                             {"Info.plist", ""}};
  for (const auto* f : s.contents.kept()) {
    const std::string id = f->file_id();
    want[id.substr(0, 2) + "/" + id] = f->sha256();
  }
  for (const auto& [rel, sha] : want) {
    auto it = files.find(rel);
    if (it == files.end()) {
      wrong.push_back("missing from the snapshot: " + rel);
    } else if (!sha.empty() && it->second.sha256 != sha) {
      wrong.push_back("other bytes than the device's: " + rel);
    }
  }
  for (const auto& [rel, f] : files) {
    if (!want.count(rel)) wrong.push_back("stray file in the snapshot: " + rel);
  }
  for (const auto& d : folders_of(snap)) {
    if (!s.folders.count(d)) wrong.push_back("stray folder in the snapshot: " + d);
  }
  return wrong;
}

std::vector<std::string> check_base(const Scenario& s,
                                    const std::map<std::string, lk::testkit::TreeFile>& before) {
  std::vector<std::string> wrong;
  if (!s.base_tree) return wrong;
  const auto after = lk::testkit::hash_tree(*s.base_tree);
  for (const auto& [rel, f] : before) {
    auto it = after.find(rel);
    if (it == after.end()) {
      wrong.push_back("base file gone: " + rel);
    } else if (it->second.sha256 != f.sha256) {
      wrong.push_back("base file changed bytes: " + rel);
    } else if (it->second.inode != f.inode) {
      wrong.push_back("base file replaced (other inode): " + rel);
    } else if (it->second.mtime_ns != f.mtime_ns) {
      wrong.push_back("base file touched (other mtime): " + rel);
    }
  }
  for (const auto& [rel, f] : after) {
    if (!before.count(rel)) wrong.push_back("new file in the base: " + rel);
  }
  return wrong;
}

// One step of the campaign, as reported.
struct Outcome {
  unsigned long n = 0;
  Kill mode = Kill::After;
  std::string at;        // the traced call the program died at
  std::string recovery;  // how the host went on
  bool reached = true;   // the program died at the step (a shorter run never reaches it)
  std::vector<std::string> problems;
};

std::string describe(const Outcome& o) {
  std::ostringstream out;
  out << "step " << o.n << " (" << word(o.mode) << " `" << o.at << "`)";
  if (!o.recovery.empty()) out << ", " << o.recovery;
  return out.str();
}

// Runs one backup until it completes (the campaign's reference run) or, with `at`, until the
// program kills itself there; then checks the destination.
class Campaign {
 public:
  Campaign(Scenario s, fs::path work) : s_(std::move(s)), work_(std::move(work)) {}

  // The uninterrupted run: its steps, in order. Fails the test when it does not complete.
  std::vector<Step> count() {
    const fs::path root = fresh_root("count");
    auto sim = BackupDeviceSim::start();
    if (!sim) {
      ADD_FAILURE() << "no simulated device";
      return {};
    }
    s_.script(*sim->add_script());
    const fs::path trace = root.parent_path() / "trace";
    Session p(sim->port(), shim_env(root, trace, 0, Kill::After));
    EXPECT_TRUE(p.hello());
    auto accepted = p.request(start_line(s_, sim->udid(), root, std::nullopt));
    EXPECT_TRUE(accepted && (*accepted)["result"]["accepted"] == true)
        << (accepted ? brief(*accepted) : "no answer");
    auto fin = p.finished();
    EXPECT_TRUE(fin && (*fin)["data"]["outcome"] == "completed")
        << (fin ? brief(*fin) : "no backup.finished");
    EXPECT_EQ(p.shutdown(), 0);
    s_.folders = folders_of(root / sim->udid());
    for (const auto& w : check_destination(s_, root)) ADD_FAILURE() << "uninterrupted run: " << w;
    auto t = read_trace(trace, root);
    fs::remove_all(root.parent_path());
    return t.steps;
  }

  Outcome kill_and_recover(unsigned long n, Kill mode) {
    Outcome o;
    o.n = n;
    o.mode = mode;
    const fs::path root = fresh_root(std::string(word(mode)) + "-" + std::to_string(n));
    const fs::path trace = root.parent_path() / "trace";
    auto sim = BackupDeviceSim::start();
    if (!sim) {
      o.problems.push_back("no simulated device");
      return o;
    }
    // One script for the killed program and one for the program that goes on; both the same.
    std::vector<std::shared_ptr<lk::testkit::Mb2Sim>> scripts;
    for (int i = 0; i < 2; ++i) {
      scripts.push_back(sim->add_script());
      s_.script(*scripts.back());
    }
    {
      Session p(sim->port(), shim_env(root, trace, n, mode));
      if (!p.hello()) o.problems.push_back("the killed program did not answer hello");
      (void)p.request(start_line(s_, sim->udid(), root, std::nullopt));
      if (auto fin = p.finished()) {
        o.reached = false;
        o.at = "never reached: " + std::string((*fin)["data"].value("outcome", "?"));
        (void)p.shutdown();
        fs::remove_all(root.parent_path());
        return o;
      }
      const int code = p.exit_code();
      if (code != 128 + SIGKILL) o.problems.push_back("exit code " + std::to_string(code));
    }
    auto t = read_trace(trace, root);
    for (const auto& st : t.steps)
      if (st.n == n)
        o.at = st.call + (st.result.rfind("err", 0) == 0 ? " (" + st.result + ")" : "");
    if (t.killed_at != n) o.problems.push_back("the shim did not kill at the step");

    const int used = sim->connections();
    recover(*sim, root, o);
    if (used < 2) {
      const auto& script = scripts[static_cast<std::size_t>(used)];
      if (sim->connections() > used && !script->problems().empty())
        o.problems.push_back("device script: " + script->problems().front());
    }
    for (auto& w : check_destination(s_, root)) o.problems.push_back(std::move(w));
    if (o.problems.empty() || env_or("LK_CRASH_KEEP", "") != "1")
      fs::remove_all(root.parent_path());
    return o;
  }

  [[nodiscard]] const Scenario& scenario() const { return s_; }

 private:
  fs::path fresh_root(const std::string& name) {
    const fs::path root = work_ / (s_.name + "-" + name) / "dest";
    fs::remove_all(root.parent_path());
    fs::create_directories(root);
    return fs::canonical(root);
  }

  // A host that never saw the run's end: the plan's current token, else a fresh start; a
  // folder whose snapshot was published before the kill needs nothing.
  void recover(BackupDeviceSim& sim, const fs::path& root, Outcome& o) {
    Session p(sim.port(), {{"USBMUXD_SOCKET_ADDRESS", std::nullopt}});
    if (!p.hello()) {
      o.problems.push_back("the next program did not answer hello");
      return;
    }
    auto planned = p.request(plan_line(s_, sim.udid(), root));
    // A folder whose snapshot was published before the kill needs nothing; the plan says so.
    if (planned && planned->contains("error") &&
        (*planned)["error"]["code"] == "destination.not_empty" &&
        (*planned)["error"]["detail"]["finishedSnapshot"] == true &&
        !fs::exists(root / ".lumenrik-run")) {
      o.recovery = "published before the kill (plan: a finished snapshot)";
      // A retired state folder left behind is no run, and a plan leaves it where it is: the host
      // tidies the folder with a discard, which must leave the snapshot whole.
      if (fs::exists(root / ".lumenrik-run.lk-part")) {
        o.recovery += ", its retired state folder discarded";
        auto discarded = p.request(Json{{"id", "discard"},
                                        {"method", "backup.discard"},
                                        {"params", {{"snapshotPath", root.string()}}}});
        if (!discarded || !discarded->contains("result"))
          o.problems.push_back("backup.discard: " + (discarded ? brief(*discarded) : "no answer"));
      }
      (void)p.shutdown();
      return;
    }
    if (!planned || !planned->contains("result")) {
      o.recovery = "plan failed";
      o.problems.push_back("backup.plan: " + (planned ? brief(*planned) : "no answer"));
      return;
    }
    const Json& plan = (*planned)["result"];
    const std::string mode = plan.value("mode", "?");
    std::optional<std::string> token;
    if (plan["resumeToken"].is_string()) token = plan["resumeToken"].get<std::string>();
    o.recovery = "plan " + mode + (token ? " with token" : " without token");
    if (mode == "resume" || mode == "finalize_only") {
      if (!token) o.problems.push_back("plan " + mode + " gives no resume token: " + brief(plan));
    }
    auto accepted = p.request(start_line(s_, sim.udid(), root, token));
    if (!accepted || (*accepted)["result"]["accepted"] != true) {
      o.problems.push_back("backup.start refused: " + (accepted ? brief(*accepted) : "no answer"));
      (void)p.shutdown();
      return;
    }
    o.recovery += ", started " + (*accepted)["result"].value("planned", std::string("?"));
    auto fin = p.finished();
    if (!fin) {
      o.problems.push_back("no backup.finished");
    } else if ((*fin)["data"]["outcome"] != "completed") {
      o.problems.push_back("backup.finished: " + brief((*fin)["data"]));
    }
    const int code = p.shutdown();
    if (code != 0) o.problems.push_back("the next program exited with " + std::to_string(code));
  }

  Scenario s_;
  fs::path work_;
};

struct Plan {
  std::vector<std::pair<unsigned long, Kill>> steps;
  std::string description;
};

std::vector<Kill> modes() {
  std::vector<Kill> out;
  const std::string text = env_or("LK_CRASH_MODES", "after,instead");
  if (text.find("after") != std::string::npos) out.push_back(Kill::After);
  if (text.find("instead") != std::string::npos) out.push_back(Kill::Instead);
  return out;
}

// The steps to kill at. A call that failed in the uninterrupted run (a folder that was there,
// a part file that was not) changed nothing, so a kill there leaves the state of the step
// before; and a kill in place of an fsync leaves what a kill after it leaves (a killed process
// loses nothing the kernel holds). Neither is run.
Plan choose(const std::vector<Step>& steps) {
  Plan plan;
  const unsigned long total = steps.size();
  const std::string which = env_or("LK_CRASH_STEPS", "sample");
  const auto sync = [&](unsigned long n) {
    return steps[n - 1].call.rfind("fsync", 0) == 0 || steps[n - 1].call.rfind("fdatasync", 0) == 0;
  };
  std::set<std::pair<unsigned long, Kill>> picked;
  const auto pick = [&](unsigned long n, Kill m) {
    if (n < 1 || n > total || steps[n - 1].result != "ok") return;
    picked.emplace(n, m == Kill::Instead && sync(n) ? Kill::After : m);
  };
  if (which == "sample") {
    // Opening the run folder and the end of the run (committing the completion, publishing,
    // retiring) hold the narrowest windows: every step there, after the call. A stride through
    // the middle and two seeded-random points take turns at the two kinds of kill.
    for (unsigned long n = 1; n <= std::min(total, 5UL); ++n) pick(n, Kill::After);
    for (unsigned long n = total > 7 ? total - 6 : 1; n <= total; ++n) pick(n, Kill::After);
    const unsigned long stride = std::max(1UL, total / 5);
    bool instead = false;
    for (unsigned long n = stride; n + 6 < total; n += stride, instead = !instead)
      pick(n, instead ? Kill::Instead : Kill::After);
    const unsigned long seed = std::stoul(env_or("LK_CRASH_SEED", "20261214"));
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<unsigned long> any(1, std::max(1UL, total));
    for (int i = 0; i < 2; ++i) pick(any(rng), rng() % 2 ? Kill::Instead : Kill::After);
    plan.description =
        "a sample (stride " + std::to_string(stride) + ", seed " + std::to_string(seed) + ")";
  } else {
    std::set<unsigned long> ns;
    if (which == "all") {
      for (unsigned long n = 1; n <= total; ++n) ns.insert(n);
    } else {
      std::stringstream in(which);
      std::string item;
      while (std::getline(in, item, ','))
        if (!item.empty()) ns.insert(std::stoul(item));
    }
    for (auto n : ns)
      for (auto m : modes()) pick(n, m);
    plan.description = which == "all" ? "all steps" : "steps " + which;
  }
  plan.steps.assign(picked.begin(), picked.end());
  return plan;
}

// Kills and recovers at every chosen step, `LK_CRASH_JOBS` at a time, and reports each failed
// step as one test failure naming the call and the file.
void run_campaign(Campaign& c) {
  const auto t0 = Clock::now();
  const auto steps = c.count();
  ASSERT_FALSE(steps.empty()) << "the uninterrupted run made no durable step";
  if (::testing::Test::HasFailure()) return;
  const auto base_before = c.scenario().base_tree ? lk::testkit::hash_tree(*c.scenario().base_tree)
                                                  : std::map<std::string, lk::testkit::TreeFile>{};
  const Plan plan = choose(steps);
  const int jobs = std::max(1, std::stoi(env_or("LK_CRASH_JOBS", "1")));

  std::vector<Outcome> outcomes(plan.steps.size());
  std::atomic<std::size_t> next{0};
  std::mutex base_m;
  auto worker = [&] {
    for (std::size_t i = next++; i < plan.steps.size(); i = next++) {
      outcomes[i] = c.kill_and_recover(plan.steps[i].first, plan.steps[i].second);
      const Step& same = steps[outcomes[i].n - 1];
      if (outcomes[i].reached && outcomes[i].at.rfind(same.call, 0) != 0) {
        outcomes[i].recovery +=
            "; the uninterrupted run's step " + std::to_string(same.n) + " was `" + same.call + "`";
      }
      std::lock_guard lk(base_m);
      for (auto& w : check_base(c.scenario(), base_before)) outcomes[i].problems.push_back(w);
    }
  };
  std::vector<std::thread> pool;
  for (int j = 0; j < jobs; ++j) pool.emplace_back(worker);
  for (auto& t : pool) t.join();

  std::size_t failed = 0, unreached = 0;
  for (const auto& o : outcomes) {
    if (!o.reached) ++unreached;
    if (o.problems.empty()) continue;
    ++failed;
    std::string text;
    for (const auto& p : o.problems) text += "\n    " + p;
    ADD_FAILURE() << c.scenario().name << " backup, " << describe(o) << ":" << text;
  }
  const auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "[crash campaign] %s backup: %zu durable steps; killed at %s: "
      "%zu runs, %zu recovered, %zu failed, %zu not reached; %.1f s\n",
      c.scenario().name.c_str(), steps.size(), plan.description.c_str(), outcomes.size(),
      outcomes.size() - failed - unreached, failed, unreached, secs);
  if (env_or("LK_CRASH_VERBOSE", "") == "1") {
    for (const auto& st : steps)
      std::printf("  step %lu: %s (%s)\n", st.n, st.call.c_str(), st.result.c_str());
    for (const auto& o : outcomes)
      std::printf("  %s %s\n", o.problems.empty() ? "ok    " : "FAILED", describe(o).c_str());
  }
  std::fflush(stdout);
}

class CrashCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_or("LK_CRASH_KEEP", "") != "1") return;
    // Kept folders must outlive the test's temporary folder.
    kept_ = fs::temp_directory_path() / ("lk-crash-kept-" + std::to_string(::getpid()));
    fs::create_directories(kept_);
    std::printf("[crash campaign] failed steps are kept in %s\n", kept_.c_str());
  }
  [[nodiscard]] fs::path work() const { return kept_.empty() ? dir.path() : kept_; }

  lk::testkit::TempDir dir{"lk-crash"};
  fs::path kept_;
};

TEST_F(CrashCampaign, AFullBackupKilledAtItsDurableStepsIsResumedToTheDevicesFiles) {
  Scenario s;
  s.name = "full";
  s.contents = DeviceContents::sample(std::string(lk::testkit::kTestUdid));
  s.script = [contents = s.contents](lk::testkit::Mb2Sim& m) {
    lk::testkit::script_full_backup(m, contents, {}, std::nullopt);
  };
  s.manifest_db_sha = sha_of(s.contents.manifest_db());
  s.manifest_plist_sha = sha_of(s.contents.manifest_plist());
  Campaign c(std::move(s), work());
  run_campaign(c);
}

TEST_F(CrashCampaign, AnIncrementalBackupKilledAtItsDurableStepsIsResumedAndLeavesTheBase) {
  // The base: a full backup of the device as it was, made without the shim.
  auto sim = BackupDeviceSim::start();
  ASSERT_NE(sim, nullptr);
  const DeviceContents first = DeviceContents::sample(sim->udid());
  lk::testkit::script_full_backup(*sim->add_script(), first);
  const fs::path base_root = dir / "base";
  fs::create_directories(base_root);
  {
    Session p(sim->port(), {{"USBMUXD_SOCKET_ADDRESS", std::nullopt}});
    ASSERT_TRUE(p.hello());
    Scenario plain;
    auto accepted = p.request(start_line(plain, sim->udid(), base_root, std::nullopt));
    ASSERT_TRUE(accepted && (*accepted)["result"]["accepted"] == true);
    auto fin = p.finished();
    ASSERT_TRUE(fin && (*fin)["data"]["outcome"] == "completed") << (fin ? brief(*fin) : "");
    ASSERT_EQ(p.shutdown(), 0);
  }
  Scenario s;
  s.name = "incremental";
  s.contents = first.changed();
  s.script = [first, now = s.contents](lk::testkit::Mb2Sim& m) {
    lk::testkit::script_incremental_backup(m, first, now, {}, std::nullopt);
  };
  s.base_tree = base_root / sim->udid();
  s.base = Json{{"snapshotPath", s.base_tree->string()},
                {"snapshotId", "base-1"},
                {"keepList", "lumenrik-messages-v1"}};
  s.manifest_db_sha = sha_of(s.contents.manifest_db());
  s.manifest_plist_sha = sha_of(s.contents.manifest_plist());
  Campaign c(std::move(s), work());
  run_campaign(c);
}

}  // namespace
}  // namespace e2e
