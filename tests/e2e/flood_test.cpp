// Floods both ways. A host that stops reading while usbmuxd floods attach and detach events:
// every stage waits on the next (output queue, watch loop, watcher channel, usbmuxd socket), so
// the program's memory stays bounded and usbmuxd ends up waiting on it. A host that sends far
// more than the program can do beside a backup: every request is answered once, the program's
// threads stay bounded, status probes share usbmuxd exchanges, and the backup ends whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "backup_runs.hpp"
#include "host.hpp"
#include "lk/base/json.hpp"
#include "lk/testkit/usbmuxd.hpp"

namespace {

using lk::testkit::MuxDevice;
using lk::testkit::UsbmuxdSim;

// A "VmHWM:" or "VmRSS:" line of /proc/<pid>/status, in KiB; 0 when unreadable.
std::size_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

TEST(Watch, AStalledHostKeepsMemoryBoundedUnderAFloodingUsbmuxd) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  // Freed blocks count as freed: the sanitizer's quarantine would otherwise hold them.
  e2e::Host host(sim->port(), std::chrono::seconds(20),
                 {{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}});
  ASSERT_TRUE(host.request(R"({"id":"w","method":"devices.watch"})").contains("result"));
  const pid_t pid = host.pid();
  const std::size_t before_kib = status_kib(pid, "VmRSS:");
  ASSERT_GT(before_kib, 0u);

  // The host reads nothing from here on. Unbounded, these events would take hundreds of MiB.
  constexpr std::uint32_t kPlugs = 100'000;
  std::atomic<std::uint32_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    MuxDevice d;
    // Long serials make long event lines, so the output queue fills after few events.
    const std::string serial(2000, 'A');
    for (std::uint32_t i = 0; i < kPlugs && !stop.load(); ++i) {
      d.device_id = 1000 + i;
      d.serial = serial + std::to_string(i);
      sim->attach(d);
      sim->detach(d.device_id);
      sent.store(i + 1);
    }
  });

  // Waits until the flood stalls (the program stopped reading usbmuxd) or ends; progress is
  // the only thing to watch, so this looks at it once every 100 ms.
  std::uint32_t last = 0;
  int quiet = 0;
  for (int step = 0; step < 600 && quiet < 15; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint32_t now = sent.load();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  const std::size_t peak_kib = status_kib(pid, "VmHWM:");
  EXPECT_LT(sent.load(), kPlugs) << "usbmuxd never had to wait on the program";
  EXPECT_LT(peak_kib - before_kib, 96u * 1024) << "peak " << peak_kib << " KiB from " << before_kib;

  // The host reads again: the program catches up, and the flood sees its stop.
  stop.store(true);
  host.sync();
  flood.join();
}

}  // namespace

namespace e2e {

TEST_F(Backups, AFloodOfRequestsBesideABackupIsAnsweredOnceEachAndTheBackupEndsWhole) {
  using namespace std::chrono_literals;
  using lk::testkit::MuxAnswer;
  // usbmuxd is slow to say who it is: a probe each would pile up connections and threads.
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines / 10 + 10; ++i)
    sim->mux().script("ReadBUID", MuxAnswer::normal().delayed(200ms));
  auto hold = script_interrupted(1);
  Program p(program());
  const auto root = dest("flooded");
  const auto other = dest("other");
  ASSERT_FALSE(start_held(p, "run-f", root, *hold).is_null());
  const std::size_t threads_before = status_kib(p.pid(), "Threads:");

  auto plan_of = [&](const std::string& id, const std::filesystem::path& d) {
    return Json{{"id", id},
                {"method", "backup.plan"},
                {"params",
                 {{"udid", sim->udid()},
                  {"snapshotPath", host_path(d)},
                  {"screening", {{"profile", "lumenrik-messages-v1"}}}}}}
        .dump();
  };
  std::map<std::string, int> expected;  // id -> 0, answers counted as they come
  int malformed = 0;
  int statuses = 0;
  std::size_t threads_peak = threads_before;
  for (int i = 0; i < kLines; ++i) {
    const std::string id = "f" + std::to_string(i);
    std::string line;
    switch (i % 10) {
      case 0:
        line = R"({"id":")" + id + R"(","method":"service.status"})";
        ++statuses;
        break;
      case 1:
        line = R"({"id":")" + id + R"(","method":"devices.list"})";
        break;
      case 2:
        line = plan_of(id, root);
        break;
      case 3:
        line = plan_of(id, other);
        break;
      case 4:
        line = R"({"id":")" + id + R"(","method":"$/ping"})";
        break;
      case 5:
        line = R"({"id":")" + id + R"(","method":"$/cancel","params":{"id":"f)" +
               std::to_string(i - 3) + R"("}})";
        break;
      case 6:
        line = R"({"id":")" + id + R"(","method")";
        ++malformed;
        break;
      case 7:
        line = R"({"id":")" + id + R"(","method":"no.such.method"})";
        break;
      case 8:
        line = R"({"id":")" + id + R"(","method":"disk.space","params":{"path":)" +
               Json(host_path(root)).dump() + "}}";
        break;
      case 9:
        line = R"({"id":")" + id + R"(","method":"device.info","params":{"udid":")" +
               sim->udid() + R"("}})";
        break;
    }
    if (i % 10 != 6) expected[id] = 0;
    p.send_text(line);
    if (i == kLines / 2) hold->release();
    if (i % 100 == 0) threads_peak = std::max(threads_peak, status_kib(p.pid(), "Threads:"));
  }

  // Every request answered once (a malformed line with a null id), and the run's end.
  std::size_t answered = 0;
  std::size_t nulls = 0;
  std::vector<std::string> problems;
  bool finished = false;
  Json end = p.wait(
      [&](const Json& j) {
        if (j.contains("seq")) {
          finished = finished ||
                     (j["event"] == "backup.finished" && j.value("runId", "") == "run-f");
        } else if (j["id"].is_null()) {
          ++nulls;
        } else if (auto it = expected.find(j["id"].get<std::string>()); it != expected.end()) {
          if (++it->second == 1) ++answered;
          else problems.push_back("answered twice: " + j.dump());
          if (j.contains("error") && j["error"]["code"] == "internal") problems.push_back(j.dump());
        }
        return finished && answered == expected.size();
      },
      "every flood request's answer and the run's end");
  ASSERT_FALSE(end.is_null());
  p.request(Json{{"id", "sync"}, {"method", "$/ping"}});
  EXPECT_TRUE(problems.empty()) << problems.size() << ", the first: " << problems.front();
  for (const auto& [id, n] : expected) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(nulls, static_cast<std::size_t>(malformed));

  Json done = finished_event(p, "run-f");
  EXPECT_EQ(done["data"]["outcome"], "completed") << done;
  expect_snapshot(root, first);
  // Probes shared usbmuxd's answers, and the work in flight held few threads.
  std::size_t buid_asks = 0;
  for (const auto& r : sim->mux().requests()) buid_asks += r.command == "ReadBUID" ? 1 : 0;
  EXPECT_LE(buid_asks * 4, static_cast<std::size_t>(statuses))
      << buid_asks << " usbmuxd exchanges for " << statuses << " status probes";
  EXPECT_LE(threads_peak, threads_before + 24) << "threads from " << threads_before;
}

}  // namespace e2e
