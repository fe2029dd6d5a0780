// Whole backups of the simulated device through the built program, each against its reference
// measured in the same run on the same disk:
// - a full backup of 1 GiB in 1 MiB files, and one of 100,000 files of 4 KiB, from
//   "backup.start" to "backup.finished", against reading the same number of bytes over a
//   loopback socket plus `dd conv=fsync` writing them;
// - an incremental backup of the 100,000-file snapshot with nothing changed, against
//   `cp -al` of the same tree.
// Counters: seconds of each, MB/s or files/s, and the ratio program/reference (lower is better).
// The full backups also report two plain C loops writing the same files: one through a part file
// with fsync and a rename each (durability file by file), and one that writes them and then
// makes them durable with one syncfs, the reference of the store's batched durability.
// The folder is LK_BENCH_DIR when set, else the system's temporary folder.
// LK_BENCH_PROGRAM runs another build of the program in place of this tree's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lk/base/json.hpp"
#include "lk/testkit/backup_device.hpp"
#include "lk/testkit/backup_scripts.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = lk::base::Json;
using lk::testkit::BackupDeviceSim;
using lk::testkit::DeviceContents;

fs::path bench_dir(const std::string& name) {
  const char* env = std::getenv("LK_BENCH_DIR");
  fs::path base = env != nullptr ? fs::path(env) : fs::temp_directory_path();
  fs::path d = base / fmt::format("lk-backup-bench-{}-{}", ::getpid(), name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The run's phase durations, as counters named after the phases (seconds).
void phase_counters(benchmark::State& state, const Json& finished, const std::string& prefix) {
  const Json& d = finished["data"]["durations"];
  if (!d.is_object()) return;
  for (const auto& [phase, ms] : d.items())
    state.counters[prefix + phase + "_s"] = ms.get<double>() / 1000.0;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// LK_BENCH_PROGRAM names another build of the program, to compare two builds on one machine.
std::string program_path() {
  const char* env = std::getenv("LK_BENCH_PROGRAM");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(MORVEL_BIN);
}

// The program, driven until one run's "backup.finished".
class Program {
 public:
  explicit Program(std::uint16_t port)
      : p_({program_path(), "--usbmuxd", "127.0.0.1:" + std::to_string(port)},
           {{"USBMUXD_SOCKET_ADDRESS", std::nullopt}}) {
    send(R"({"id":"h","method":"hello","params":{"protocol":{"min":1,"max":1},"client":"bench"}})");
    (void)until([](const Json& j) { return j.value("id", "") == "h"; });
  }
  ~Program() {
    send(R"({"id":"bye","method":"shutdown","params":{"mode":"graceful"}})");
    (void)p_.wait(std::chrono::seconds(60));
  }
  void send(const std::string& line) { p_.write(line + "\n"); }
  template <class P>
  Json until(P pred) {
    for (;;) {
      auto line = p_.read_line(std::chrono::minutes(30));
      if (!line) return Json();
      Json j = Json::parse(*line);
      if (pred(j)) return j;
    }
  }
  // Seconds from the request to the run's end; the finished event, or the refusal, in `out`.
  double backup(const Json& params, Json& out) {
    fs::create_directories(params["snapshotPath"].get<std::string>());
    const auto t0 = Clock::now();
    send(Json{{"id", "s"}, {"method", "backup.start"}, {"params", params}}.dump());
    out = until([](const Json& j) {
      return j.value("event", "") == "backup.finished" ||
             (j.contains("error") && j.value("id", "") == "s");
    });
    return seconds_since(t0);
  }

 private:
  e2e::Process p_;
};

Json start_params(const std::string& udid, const fs::path& dest) {
  return Json{
      {"runId", dest.filename().string()}, {"udid", udid},
      {"snapshotPath", dest.string()},     {"criticalFreeBytes", 0},
      {"progressIntervalMs", 1000},        {"screening", {{"profile", "lumenrik-messages-v1"}}}};
}

// Reading `bytes` from a loopback socket that a thread fills.
double loopback_read(std::uint64_t bytes) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread writer([&] {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<std::uint8_t> buf(1u << 20);
    lk::testkit::generate_bytes(1, 0, buf);
    for (std::uint64_t sent = 0; sent < bytes;) {
      auto n = ::send(s, buf.data(), std::min<std::uint64_t>(buf.size(), bytes - sent), 0);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    ::close(s);
  });
  int c = ::accept(listener, nullptr, nullptr);
  const auto t0 = Clock::now();
  std::vector<std::uint8_t> buf(1u << 20);
  std::uint64_t got = 0;
  for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;)
    got += static_cast<std::uint64_t>(n);
  const double t = seconds_since(t0);
  writer.join();
  ::close(c);
  ::close(listener);
  benchmark::DoNotOptimize(got);
  return t;
}

// `dd conv=fsync` writing `bytes` into `folder`.
double dd_write(const fs::path& folder, std::uint64_t bytes) {
  const auto t0 = Clock::now();
  const std::string cmd = fmt::format("dd if=/dev/zero of={} bs=1M count={} conv=fsync status=none",
                                      (folder / "dd.out").string(), (bytes + (1u << 20) - 1) >> 20);
  if (std::system(cmd.c_str()) != 0) return -1;
  const double t = seconds_since(t0);
  fs::remove(folder / "dd.out");
  return t;
}

// The floor the store's durability sets: a plain C loop writing the same files, each through
// a part file with fsync and a rename into its two-digit folder.
double c_loop_files(const fs::path& folder, std::size_t files, std::uint64_t size) {
  std::vector<std::uint8_t> buf(size);
  lk::testkit::generate_bytes(7, 0, buf);
  for (int i = 0; i < 256; ++i) fs::create_directories(folder / fmt::format("{:02x}", i));
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = (folder / fmt::format("{:02x}/{:040x}", i % 256, i)).string();
    const std::string part = path + ".lk-part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const bool ok =
        ::write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(part.c_str(), path.c_str()) != 0) return -1;
  }
  const double t = seconds_since(t0);
  fs::remove_all(folder);
  return t;
}

// A plain C loop writing the same files into their two-digit folders, then one syncfs.
double c_loop_syncfs(const fs::path& folder, std::size_t files, std::uint64_t size) {
  std::vector<std::uint8_t> buf(size);
  lk::testkit::generate_bytes(7, 0, buf);
  for (int i = 0; i < 256; ++i) fs::create_directories(folder / fmt::format("{:02x}", i));
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = (folder / fmt::format("{:02x}/{:040x}", i % 256, i)).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const bool ok = ::write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
    ::close(fd);
    if (!ok) return -1;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dir >= 0 && ::syncfs(dir) == 0;
  if (dir >= 0) ::close(dir);
  const double t = seconds_since(t0);
  fs::remove_all(folder);
  return synced ? t : -1;
}

std::uint64_t total_bytes(const DeviceContents& c) {
  std::uint64_t n = 0;
  for (const auto& f : c.files) n += f.length();
  return n;
}

void full_backup(benchmark::State& state, std::size_t files, std::uint64_t size,
                 const std::string& name) {
  auto sim = BackupDeviceSim::start();
  const DeviceContents contents = DeviceContents::many(sim->udid(), files, size);
  lk::testkit::script_full_backup(*sim->add_script(), contents);
  const std::uint64_t bytes = total_bytes(contents);
  for (auto _ : state) {
    const fs::path dir = bench_dir(name);
    Program p(sim->port());
    Json finished;
    const double t = p.backup(start_params(sim->udid(), dir / "dest"), finished);
    if (finished["data"].value("outcome", "") != "completed") {
      state.SkipWithError(("the backup did not complete: " + finished.dump()).c_str());
      return;
    }
    const double loop = loopback_read(bytes);
    const double dd = dd_write(dir, bytes);
    // LK_BENCH_NO_FSYNC_LOOP=1 leaves out the file-by-file loop (minutes at 100,000 files).
    const char* skip = std::getenv("LK_BENCH_NO_FSYNC_LOOP");
    const double c_loop =
        skip != nullptr && *skip == '1' ? 0.0 : c_loop_files(dir / "c-loop", files, size);
    const double c_syncfs = c_loop_syncfs(dir / "c-syncfs", files, size);
    state.SetIterationTime(t);
    state.counters["program_s"] = t;
    state.counters["loopback_s"] = loop;
    state.counters["dd_fsync_s"] = dd;
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / t;
    state.counters["files_per_s"] = static_cast<double>(files) / t;
    state.counters["ratio_vs_ref"] = t / (loop + dd);
    state.counters["c_loop_fsync_s"] = c_loop;
    if (c_loop > 0) state.counters["ratio_vs_c_loop"] = t / c_loop;
    state.counters["c_loop_syncfs_s"] = c_syncfs;
    state.counters["ratio_vs_c_syncfs"] = t / c_syncfs;
    phase_counters(state, finished, "");
    fs::remove_all(dir);
  }
}

void BM_FullBackup1GiBIn1MiBFiles(benchmark::State& state) {
  full_backup(state, 1024, 1u << 20, "1gib");
}
BENCHMARK(BM_FullBackup1GiBIn1MiBFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FullBackup100kFilesOf4KiB(benchmark::State& state) {
  full_backup(state, 100000, 4096, "100k");
}
BENCHMARK(BM_FullBackup100kFilesOf4KiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The full backup is set-up; the incremental one with nothing changed is measured.
void BM_IncrementalNothingChanged100k(benchmark::State& state) {
  auto sim = BackupDeviceSim::start();
  const DeviceContents contents = DeviceContents::many(sim->udid(), 100000, 4096);
  lk::testkit::script_full_backup(*sim->add_script(), contents);
  lk::testkit::script_incremental_backup(*sim->add_script(), contents, contents);
  for (auto _ : state) {
    const fs::path dir = bench_dir("incr");
    Program p(sim->port());
    Json finished;
    (void)p.backup(start_params(sim->udid(), dir / "one"), finished);
    if (finished["data"].value("outcome", "") != "completed") {
      state.SkipWithError(("the full backup did not complete: " + finished.dump()).c_str());
      return;
    }
    const fs::path base = dir / "one" / sim->udid();
    Json params = start_params(sim->udid(), dir / "two");
    params["base"] = {{"snapshotPath", base.string()},
                      {"snapshotId", "one"},
                      {"keepList", "lumenrik-messages-v1"}};
    const double t = p.backup(params, finished);
    if (finished["data"].value("outcome", "") != "completed") {
      state.SkipWithError(("the incremental backup did not complete: " + finished.dump()).c_str());
      return;
    }
    const auto t0 = Clock::now();
    const std::string cmd = fmt::format("cp -al {} {}", base.string(), (dir / "cp-al").string());
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp -al failed");
      return;
    }
    const double cp = seconds_since(t0);
    state.SetIterationTime(t);
    state.counters["program_s"] = t;
    state.counters["cp_al_s"] = cp;
    state.counters["files_per_s"] = 100000.0 / t;
    state.counters["ratio_vs_cp_al"] = t / cp;
    phase_counters(state, finished, "");
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_IncrementalNothingChanged100k)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
