// A host that floods morvel.exe beside a backup, as a host with a polling bug does: status
// probes, device lists and readings, free space, plans of the running folder and of another,
// pings, cancels of earlier ids, malformed lines and unknown methods, paced for as long as the
// backup runs. Every request is answered once and never as an internal fault, a busy answer
// says the host may try again, the backup ends verified and keeps its pace against the same backup
// alone, and the program's threads and memory stay bounded. Under wine every thread of the
// program is a thread of the wine process the test started, so /proc tells them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup_runs.hpp"
#include "program.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = lk::base::Json;
using e2e::Program;

// A number of /proc/<pid>/status ("Threads:", "VmHWM:" in KiB); 0 when unreadable.
std::size_t proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  return 0;
}

// Samples the program's thread count every 20 ms until stopped; the peak seen.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid)
      : peak_(proc_status(pid, "Threads:")), t_([this, pid] {
          std::unique_lock lk(m_);
          while (!cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return stop_; }))
            peak_ = std::max(peak_, proc_status(pid, "Threads:"));
        }) {}
  ~ThreadPeak() { (void)stop(); }
  ThreadPeak(const ThreadPeak&) = delete;
  ThreadPeak& operator=(const ThreadPeak&) = delete;
  std::size_t stop() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
    return peak_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::size_t peak_;
  std::thread t_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The kinds of flood line, in the order they repeat, with the deadline each one has by default.
enum Kind { Status, List, PlanRunning, PlanOther, Ping, Cancel, Malformed, Unknown, Space, Info };
constexpr int kKinds = 10;
constexpr std::chrono::milliseconds kDeadline[kKinds] = {
    std::chrono::milliseconds(3000), std::chrono::milliseconds(2000), {}, {}, {}, {}, {}, {},
    std::chrono::milliseconds(1000), std::chrono::milliseconds(5000)};

}  // namespace

namespace e2e {

class WinFlood : public Backups {};

TEST_F(WinFlood, AFloodBesideABackupIsAnsweredOnceEachAndTheBackupKeepsItsPace) {
  using namespace std::chrono_literals;
  // Enough files that the backup takes seconds under wine, so that the flood runs through its
  // phases and the comparison of times is not lost in the start's noise.
  const DeviceContents contents = DeviceContents::many(sim->udid(), 600, 4096);
  lk::testkit::script_full_backup(*sim->add_script(), contents);
  lk::testkit::script_full_backup(*sim->add_script(), contents);
  // Lines a second, and at most this many: the flood ends with the backup.
  constexpr double kRate = 1000;
  constexpr std::size_t kMaxLines = 120'000;

  // The same backup alone in a program of its own.
  double alone_s = 0;
  Json alone_phases;
  std::size_t alone_threads = 0;
  std::size_t alone_kib = 0;
  {
    Program p(program());
    ThreadPeak threads(p.pid());
    const auto t0 = Clock::now();
    Json accepted = start(p, "run-alone", dest("alone"));
    ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
    Json done = p.event("backup.finished", "run-alone");
    alone_s = seconds(Clock::now() - t0);
    alone_phases = done["data"].value("durations", Json());
    alone_threads = threads.stop();
    alone_kib = proc_status(p.pid(), "VmHWM:");
    ASSERT_EQ(done["data"]["outcome"], "completed") << done;
  }

  Program p(program());
  const auto root = dest("flooded");
  const std::string root_shown = host_path(root);
  const std::string other_shown = host_path(dest("other"));
  const std::string space = Json(root_shown).dump();
  auto plan_of = [&](const std::string& id, const std::string& d) {
    return Json{{"id", id},
                {"method", "backup.plan"},
                {"params",
                 {{"udid", sim->udid()},
                  {"snapshotPath", d},
                  {"screening", {{"profile", "lumenrik-messages-v1"}}}}}}
        .dump();
  };
  auto line_of = [&](std::size_t i) -> std::string {
    const std::string id = "f" + std::to_string(i);
    switch (static_cast<Kind>(i % kKinds)) {
      case Status:
        return R"({"id":")" + id + R"(","method":"service.status"})";
      case List:
        return R"({"id":")" + id + R"(","method":"devices.list"})";
      case PlanRunning:
        return plan_of(id, root_shown);
      case PlanOther:
        return plan_of(id, other_shown);
      case Ping:
        return R"({"id":")" + id + R"(","method":"$/ping"})";
      case Cancel:  // of the plan of the running folder sent just before
        return R"({"id":")" + id + R"(","method":"$/cancel","params":{"id":"f)" +
               std::to_string(i - 3) + R"("}})";
      case Malformed:
        return R"({"id":")" + id + R"(","method")";
      case Unknown:
        return R"({"id":")" + id + R"(","method":"no.such.method"})";
      case Space:
        return R"({"id":")" + id + R"(","method":"disk.space","params":{"path":)" + space + "}}";
      case Info:
        return R"({"id":")" + id + R"(","method":"device.info","params":{"udid":")" + sim->udid() +
               R"("}})";
    }
    return {};
  };

  std::vector<std::atomic<std::int64_t>> sent_at(kMaxLines);  // steady ns of each line's send
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> stop{false};
  ThreadPeak threads(p.pid());
  const auto t0 = Clock::now();
  p.send(start_request("run-f", root));
  std::thread sender([&] {
    for (std::size_t i = 0; i < kMaxLines && !stop.load(); ++i) {
      // Paced in steps of 10 ms: what the host had sent by now at the rate.
      if (i % static_cast<std::size_t>(kRate / 100) == 0)
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(i / kRate)));
      sent_at[i].store(Clock::now().time_since_epoch().count());
      sent.store(i + 1);
      p.send_text(line_of(i));
    }
    // Answered on the input thread after every line before it has been taken in.
    p.send_text(R"({"id":"last","method":"$/ping"})");
  });

  std::vector<std::uint8_t> answers(kMaxLines, 0);
  std::size_t answered = 0;
  std::size_t nulls = 0;
  std::size_t busy = 0;
  std::vector<std::string> problems;
  std::vector<Clock::duration> late(kKinds, Clock::duration::zero());  // latest past a deadline
  std::vector<std::vector<double>> latency_ms(kKinds);  // from the send to the answer
  double flooded_s = -1;
  Json start_answer;
  bool last = false;
  auto problem = [&](const std::string& what, const Json& j) {
    if (problems.size() < 20) problems.push_back(what + ": " + j.dump());
  };
  Json end = p.wait(
      [&](const Json& j) {
        const auto now = Clock::now();
        if (j.contains("seq")) {
          if (j["event"] == "backup.finished" && j.value("runId", "") == "run-f") {
            flooded_s = seconds(now - t0);
            stop.store(true);
          }
        } else if (j["id"].is_null()) {
          ++nulls;
        } else if (j["id"] == "start-run-f") {
          start_answer = j;
          if (!j.contains("result")) stop.store(true);
        } else if (j["id"] == "last") {
          last = true;
        } else if (const std::string id = j["id"].get<std::string>(); id.starts_with("f")) {
          const std::size_t i = std::stoul(id.substr(1));
          if (i >= sent.load() || answers[i]++ > 0) {
            problem("answered twice or never asked", j);
            return false;
          }
          ++answered;
          const auto asked = Clock::time_point(Clock::duration(sent_at[i].load()));
          latency_ms[i % kKinds].push_back(
              std::chrono::duration<double, std::milli>(now - asked).count());
          const auto deadline = kDeadline[i % kKinds];
          if (deadline.count() > 0)
            late[i % kKinds] = std::max(late[i % kKinds], now - asked - deadline);
          if (j.contains("error")) {
            const Json& e = j["error"];
            if (e["code"] == "internal") problem("internal", j);
            if (e["detail"].is_object() && e["detail"].value("reason", "") == "busy") {
              ++busy;
              if (e["retryable"] != true) problem("busy but not retryable", j);
            }
          }
          switch (static_cast<Kind>(i % kKinds)) {
            case Ping:
            case Cancel:
            case Status:
              if (!j.contains("result")) problem("no result", j);
              break;
            case Unknown:
              if (!j.contains("error")) problem("an unknown method with a result", j);
              break;
            case PlanRunning:  // unless its cancel came first, or its lane was full
              if (j.value("error", Json::object()).value("code", "") != "cancelled")
                expect_plan_beside_a_run(j);
              break;
            default:
              break;
          }
        }
        const std::size_t asked = sent.load();
        return last && flooded_s >= 0 &&
               answered == asked - (asked + kKinds - 1 - Malformed) / kKinds;
      },
      "the run's end and an answer to every flood request");
  const std::size_t threads_peak = threads.stop();
  const std::size_t flooded_kib = proc_status(p.pid(), "VmHWM:");
  sender.join();
  ASSERT_FALSE(end.is_null()) << answered << " of " << sent.load() << " lines answered";
  ASSERT_EQ(start_answer["result"]["accepted"], true) << start_answer;
  p.request(Json{{"id", "sync"}, {"method", "$/ping"}});

  const std::size_t lines = sent.load();
  EXPECT_TRUE(problems.empty()) << problems.size()
                                << " (at most 20 kept), the first: " << problems.front();
  EXPECT_EQ(nulls, (lines + kKinds - 1 - Malformed) / kKinds) << "answers to malformed lines";
  Json done = finished_event(p, "run-f");
  EXPECT_EQ(done["data"]["outcome"], "completed") << done;
  expect_snapshot(root, contents);

  const double rate = static_cast<double>(lines) / flooded_s;
  std::string lateness;
  for (int k = 0; k < kKinds; ++k)
    if (kDeadline[k].count() > 0)
      lateness += " " + std::to_string(k) + ":" + std::to_string(seconds(late[k]));
  // The 99th percentile and the largest latency of the answers of each kind, in ms.
  std::string latencies;
  for (int k = 0; k < kKinds; ++k) {
    auto& v = latency_ms[k];
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    latencies += " " + std::to_string(k) + ":" + std::to_string(v[v.size() * 99 / 100]) + "/" +
                 std::to_string(v.back());
  }
  std::printf(
      "flood beside a backup: alone %.2f s (peak %zu threads, %zu KiB), flooded %.2f s (x%.2f) "
      "with %zu lines at %.0f a second (%zu busy), peak %zu threads, %zu KiB; seconds past the "
      "deadline by kind:%s; latency p99/max (ms) by kind:%s; phases (ms) alone %s, flooded %s\n",
      alone_s, alone_threads, alone_kib, flooded_s, flooded_s / alone_s, lines, rate, busy,
      threads_peak, flooded_kib, lateness.c_str(), latencies.c_str(), alone_phases.dump().c_str(),
      done["data"].value("durations", Json()).dump().c_str());
  EXPECT_GE(rate, kRate / 4) << "the flood came too slowly to tell anything";
  RecordProperty("alone_s", std::to_string(alone_s));
  RecordProperty("flooded_s", std::to_string(flooded_s));
  // The pace is measured on whatever box runs the tests, beside whatever else runs there: on a
  // shared, loaded one the same backup alone took from 4 to 15 s from one run to the next, and
  // the flood's own work (a millisecond or more of wine's server calls per plan) slowed the
  // backup by 1.0 to 3.5 times at this rate. Twice its time alone is checked where the box is
  // the test's own (LK_E2E_STRICT_PACE=1); everywhere the flood must not stall the backup.
  const char* strict = std::getenv("LK_E2E_STRICT_PACE");
  const double allowed = strict != nullptr && std::string(strict) == "1" ? 2 : 6;
  EXPECT_LE(flooded_s, allowed * alone_s) << "alone " << alone_s << " s";
  // Pooled workers and one deadline timer: a few dozen threads beyond the backup's own.
  EXPECT_LE(threads_peak, alone_threads + 40) << "alone the program peaked at " << alone_threads;
  EXPECT_LE(flooded_kib, alone_kib + 256 * 1024) << "alone the program peaked at " << alone_kib;
  for (int k = 0; k < kKinds; ++k)
    EXPECT_LE(late[k], std::chrono::seconds(1)) << "kind " << k << " answered past its deadline";
}

}  // namespace e2e
