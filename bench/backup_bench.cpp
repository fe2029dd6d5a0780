// Whole backups of the simulated device through the built program, each against its reference
// measured in the same run on the same disk:
// - a full backup of 1 GiB in 1 MiB files, and one of 100,000 files of 4 KiB, from
//   "backup.start" to "backup.finished", against reading the same number of bytes over a
//   loopback socket plus `dd conv=fsync` writing them;
// - an incremental backup of the 100,000-file snapshot with nothing changed, against
//   `cp -al` of the same tree, with its peak resident memory (VmHWM), and against a floor that
//   adds to `cp -al` what the exchange itself costs: the Manifest.db both ways over loopback
//   (made durable on arrival) and the sqlite3 command line reading it.
// Counters: seconds of each, MB/s or files/s, and the ratio program/reference (lower is better).
// The full backups also report plain C loops writing the same files: one through a part file
// with fsync and a rename each (durability file by file), one that writes them and then makes
// them durable with one syncfs, the reference of the store's batched durability, and the
// protocol floor, which pays the durable waits that the device's exchange forces per batch,
// split into its receiving and moving halves beside the program's phases of those names.
// The scale runs (full, then incremental with nothing changed, at 1,000, 10,000 and 100,000
// files) give seconds per file and the program's peak resident memory (VmHWM) for each size,
// so that growth per 10x can be read against linear. With LK_BENCH_10GIB=1 a full backup of
// 10 GiB in 1 MiB files reports its peak memory too, against `dd conv=fsync` of the same bytes.
// With LK_BENCH_WINDOWS_EXE naming morvel.exe, the WineVsLinux benchmarks take the same full
// backups through it under wine against this build's program (bench/windows-backup-bench).
// The folder is LK_BENCH_DIR when set, else the system's temporary folder.
// LK_BENCH_PROGRAM runs another build of the program in place of this tree's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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

// CPU seconds a process has used so far, all its threads together (user and system), from
// /proc/<pid>/stat; -1 where it cannot be read. Unlike wall time, little moved by other load.
double cpu_seconds_of(const std::string& pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The name in parentheses may hold spaces: fields are counted after its closing one.
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0;
  unsigned long stime = 0;
  if (p == nullptr ||
      std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
          2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using Env = std::map<std::string, std::optional<std::string>>;

// LK_BENCH_PROGRAM names another build of the program, to compare two builds on one machine.
std::string program_path() {
  const char* env = std::getenv("LK_BENCH_PROGRAM");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(MORVEL_BIN);
}

// The program, driven until one run's "backup.finished".
class Program {
 public:
  explicit Program(std::uint16_t port)
      : Program({program_path()}, port, {{"USBMUXD_SOCKET_ADDRESS", std::nullopt}}) {}
  // `command` starts the program (a launcher and its argument, or the program alone).
  Program(std::vector<std::string> command, std::uint16_t port, const Env& env)
      : p_(with_endpoint(std::move(command), port), env) {
    send(R"({"id":"h","method":"hello","params":{"protocol":{"min":1,"max":1},"client":"bench"}})");
    (void)until([](const Json& j) { return j.value("id", "") == "h"; });
  }
  ~Program() { (void)shutdown(); }
  // Asks for a graceful shutdown and waits for the exit; its code.
  int shutdown() {
    if (ended_) return exit_code_;
    ended_ = true;
    send(R"({"id":"bye","method":"shutdown","params":{"mode":"graceful"}})");
    exit_code_ = p_.wait(std::chrono::seconds(60)).exit_code;
    return exit_code_;
  }
  void send(const std::string& line) { p_.write(line + "\n"); }
  // The program's peak resident memory so far, in MiB (VmHWM).
  [[nodiscard]] double peak_mib() const {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/status", p_.pid()).c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    double kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
    std::fclose(f);
    return kib / 1024.0;
  }
  [[nodiscard]] pid_t pid() const { return p_.pid(); }
  // CPU seconds the program has used so far (see cpu_seconds_of).
  [[nodiscard]] double cpu_seconds() const { return cpu_seconds_of(std::to_string(p_.pid())); }
  // Starts the peak over from the present size ("5" to clear_refs); false where the kernel
  // refuses.
  [[nodiscard]] bool reset_peak() const {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/clear_refs", p_.pid()).c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
  }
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
  // The destination folder exists (the caller makes it when the program names it otherwise).
  double backup(const Json& params, Json& out) {
    const auto t0 = Clock::now();
    send(Json{{"id", "s"}, {"method", "backup.start"}, {"params", params}}.dump());
    out = until([](const Json& j) {
      return j.value("event", "") == "backup.finished" ||
             (j.contains("error") && j.value("id", "") == "s");
    });
    return seconds_since(t0);
  }

 private:
  static std::vector<std::string> with_endpoint(std::vector<std::string> c, std::uint16_t port) {
    c.insert(c.end(), {"--usbmuxd", "127.0.0.1:" + std::to_string(port)});
    return c;
  }

  e2e::Process p_;
  bool ended_ = false;
  int exit_code_ = -1;
};

// `shown`: the destination as the program names it (by default its own path).
// The run's outcome from its finished event; empty for a refusal or a program that ended.
std::string outcome_of(const Json& finished) {
  const auto data = finished.find("data");
  if (data == finished.end() || !data->is_object()) return {};
  return data->value("outcome", "");
}

Json start_params(const std::string& udid, const fs::path& dest, const std::string& shown = {}) {
  return Json{{"runId", dest.filename().string()},
              {"udid", udid},
              {"snapshotPath", shown.empty() ? dest.string() : shown},
              {"criticalFreeBytes", 0},
              {"progressIntervalMs", 1000},
              {"screening", {{"profile", "lumenrik-messages-v1"}}}};
}

// A socket listening on loopback; its address in `a`.
int loopback_listener(sockaddr_in& a) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  return listener;
}

// Reading `bytes` from a loopback socket that a thread fills.
double loopback_read(std::uint64_t bytes) {
  sockaddr_in a{};
  const int listener = loopback_listener(a);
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

// `file`'s bytes through a loopback socket: read and sent by a thread, received here and, with
// `into` named, written there and made durable with fsync (else dropped). -1 on a failure.
double loopback_file(const fs::path& file, const std::optional<fs::path>& into) {
  sockaddr_in a{};
  const int listener = loopback_listener(a);
  const auto t0 = Clock::now();
  std::thread sender([&] {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && in >= 0) {
      std::vector<std::uint8_t> buf(1u << 20);
      for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
        if (::send(s, buf.data(), static_cast<std::size_t>(n), 0) != n) break;
    }
    if (in >= 0) ::close(in);
    ::close(s);
  });
  int c = ::accept(listener, nullptr, nullptr);
  int out = into ? ::open(into->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -2;
  bool ok = c >= 0 && out != -1;
  std::vector<std::uint8_t> buf(1u << 20);
  for (ssize_t n; ok && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;)
    ok = out < 0 || ::write(out, buf.data(), static_cast<std::size_t>(n)) == n;
  if (out >= 0) ok = ::fsync(out) == 0 && ok;
  const double t = seconds_since(t0);
  sender.join();
  if (out >= 0) ::close(out);
  if (c >= 0) ::close(c);
  ::close(listener);
  return ok ? t : -1;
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

enum class CLoop { FsyncEach, SyncfsAtEnd };

// The references of the store's durability: a plain C loop writing the same files into their
// two-digit folders, either each through a part file with fsync and a rename (durability file
// by file, the floor before batching) or each straight to its name and then one syncfs.
double c_loop(const fs::path& folder, std::size_t files, std::uint64_t size, CLoop mode) {
  std::vector<std::uint8_t> buf(size);
  lk::testkit::generate_bytes(7, 0, buf);
  for (int i = 0; i < 256; ++i) fs::create_directories(folder / fmt::format("{:02x}", i));
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = (folder / fmt::format("{:02x}/{:040x}", i % 256, i)).string();
    const std::string part = mode == CLoop::FsyncEach ? path + ".lk-part" : path;
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const bool ok = ::write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size()) &&
                    (mode != CLoop::FsyncEach || ::fsync(fd) == 0);
    ::close(fd);
    if (!ok) return -1;
    if (mode == CLoop::FsyncEach && ::rename(part.c_str(), path.c_str()) != 0) return -1;
  }
  bool synced = true;
  if (mode == CLoop::SyncfsAtEnd) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    synced = dir >= 0 && ::syncfs(dir) == 0;
    if (dir >= 0) ::close(dir);
  }
  const double t = seconds_since(t0);
  fs::remove_all(folder);
  return synced ? t : -1;
}

// The least work that the device's exchange and the durability promise force, as a plain C
// loop. The device blocks after each upload of 256 files until it is answered, and the answer
// waits until those files' bytes and names are durable and one record each is journaled; then
// it blocks on each move of 1000 pairs until the renames are durable and journaled. So every
// batch pays its own waits where the one-syncfs loop pays one for everything: this is what the
// program can reach without weakening what it promises. File system work only (no socket, no
// digest), with the program's layout: part files in the staging tree's two-hex-digit folders,
// renamed to their names there, then moved into the final folders of the same names.
// Names are made durable with one syncfs per batch: an fsync of each touched folder (a batch
// touches ~160 of 256 folders, a move up to 512) took 2.2x as long on ext4.
struct ProtocolFloor {
  double receiving_s = -1;
  double moving_s = -1;
};

ProtocolFloor protocol_floor(const fs::path& folder, const std::vector<std::string>& ids,
                             std::uint64_t size) {
  constexpr std::size_t kUpload = 256;
  constexpr std::size_t kMove = 1000;
  std::vector<std::uint8_t> buf(size);
  lk::testkit::generate_bytes(7, 0, buf);
  fs::create_directories(folder / "Snapshot");
  const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int staging = ::openat(root, "Snapshot", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int journal =
      ::openat(root, "journal", O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  std::vector<int> stage_dirs(256, -1), final_dirs(256, -1);
  auto close_all = [&] {
    for (int fd : stage_dirs) ::close(fd);
    for (int fd : final_dirs) ::close(fd);
    for (int fd : {journal, staging, root}) ::close(fd);
  };
  auto fail = [&] {
    close_all();
    return ProtocolFloor{};
  };
  if (root < 0 || staging < 0 || journal < 0) return fail();
  // Folders are opened where they are made: the program keeps them open too.
  auto folder_of = [](std::vector<int>& dirs, int parent, const std::string& id) {
    const int n = std::stoi(id.substr(0, 2), nullptr, 16);
    if (dirs[n] < 0) {
      (void)::mkdirat(parent, id.substr(0, 2).c_str(), 0755);
      dirs[n] = ::openat(parent, id.substr(0, 2).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return dirs[n];
  };
  // One record per file, about the size of the program's Kept records.
  auto journal_batch = [&](std::size_t first, std::size_t end, const char* what) {
    std::string text;
    for (std::size_t i = first; i < end; ++i)
      text += fmt::format("{{\"{}\":\"{}/{}\",\"size\":{},\"sha256\":\"{:064x}\"}}\n", what,
                          ids[i].substr(0, 2), ids[i], size, i);
    return ::write(journal, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
           ::fdatasync(journal) == 0;
  };

  auto t0 = Clock::now();
  for (std::size_t first = 0; first < ids.size(); first += kUpload) {
    const std::size_t end = std::min(ids.size(), first + kUpload);
    for (std::size_t i = first; i < end; ++i) {
      const int dir = folder_of(stage_dirs, staging, ids[i]);
      const std::string part = ids[i] + ".lk-part";
      const int fd = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return fail();
      const bool ok = ::write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
      ::close(fd);
      if (!ok) return fail();
    }
    if (::syncfs(root) != 0) return fail();
    for (std::size_t i = first; i < end; ++i) {
      const int dir = folder_of(stage_dirs, staging, ids[i]);
      const std::string part = ids[i] + ".lk-part";
      if (::renameat(dir, part.c_str(), dir, ids[i].c_str()) != 0) return fail();
    }
    if (::syncfs(root) != 0 || !journal_batch(first, end, "kept")) return fail();
  }
  const double receiving = seconds_since(t0);

  t0 = Clock::now();
  for (std::size_t first = 0; first < ids.size(); first += kMove) {
    const std::size_t end = std::min(ids.size(), first + kMove);
    for (std::size_t i = first; i < end; ++i) {
      if (::renameat(folder_of(stage_dirs, staging, ids[i]), ids[i].c_str(),
                     folder_of(final_dirs, root, ids[i]), ids[i].c_str()) != 0)
        return fail();
    }
    if (::syncfs(root) != 0 || !journal_batch(first, end, "moved")) return fail();
  }
  const ProtocolFloor out{receiving, seconds_since(t0)};
  close_all();
  return out;
}

std::vector<std::string> file_ids(const DeviceContents& c) {
  std::vector<std::string> ids;
  ids.reserve(c.files.size());
  for (const auto& f : c.files) ids.push_back(f.file_id());
  return ids;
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
    fs::create_directories(dir / "dest");
    const double t = p.backup(start_params(sim->udid(), dir / "dest"), finished);
    if (outcome_of(finished) != "completed") {
      state.SkipWithError(("the backup did not complete: " + finished.dump()).c_str());
      return;
    }
    const double loop = loopback_read(bytes);
    const double dd = dd_write(dir, bytes);
    // LK_BENCH_NO_FSYNC_LOOP=1 leaves out the file-by-file loop (minutes at 100,000 files).
    const char* skip = std::getenv("LK_BENCH_NO_FSYNC_LOOP");
    const double c_fsync = skip != nullptr && *skip == '1'
                               ? 0.0
                               : c_loop(dir / "c-loop", files, size, CLoop::FsyncEach);
    const double c_syncfs = c_loop(dir / "c-syncfs", files, size, CLoop::SyncfsAtEnd);
    const std::vector<std::string> ids = file_ids(contents);
    const ProtocolFloor floor = protocol_floor(dir / "c-protocol", ids, size);
    fs::remove_all(dir / "c-protocol");
    state.SetIterationTime(t);
    state.counters["program_s"] = t;
    state.counters["loopback_s"] = loop;
    state.counters["dd_fsync_s"] = dd;
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / t;
    state.counters["files_per_s"] = static_cast<double>(files) / t;
    state.counters["ratio_vs_ref"] = t / (loop + dd);
    state.counters["c_loop_fsync_s"] = c_fsync;
    if (c_fsync > 0) state.counters["ratio_vs_c_loop"] = t / c_fsync;
    state.counters["c_loop_syncfs_s"] = c_syncfs;
    state.counters["ratio_vs_c_syncfs"] = t / c_syncfs;
    if (floor.receiving_s >= 0 && floor.moving_s >= 0) {
      const double protocol = floor.receiving_s + floor.moving_s;
      state.counters["c_loop_protocol_s"] = protocol;
      state.counters["c_loop_protocol_receiving_s"] = floor.receiving_s;
      state.counters["c_loop_protocol_moving_s"] = floor.moving_s;
      state.counters["ratio_vs_protocol_floor"] = t / protocol;
      const Json& d = finished["data"]["durations"];
      if (d.is_object() && d.contains("receiving") && d.contains("moving")) {
        state.counters["ratio_receiving_vs_floor"] =
            d["receiving"].get<double>() / 1000.0 / floor.receiving_s;
        state.counters["ratio_moving_vs_floor"] =
            d["moving"].get<double>() / 1000.0 / floor.moving_s;
      }
    }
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

// The same at a tenth of the size: quick enough to repeat while profiling.
void BM_FullBackup10kFilesOf4KiB(benchmark::State& state) {
  full_backup(state, 10000, 4096, "10k");
}
BENCHMARK(BM_FullBackup10kFilesOf4KiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    (void)p.backup(start_params(sim->udid(), dir / "one"), finished);
    if (outcome_of(finished) != "completed") {
      state.SkipWithError(("the full backup did not complete: " + finished.dump()).c_str());
      return;
    }
    const double full_peak = p.peak_mib();
    const bool own_peak = p.reset_peak();
    const fs::path base = dir / "one" / sim->udid();
    Json params = start_params(sim->udid(), dir / "two");
    params["base"] = {{"snapshotPath", base.string()},
                      {"snapshotId", "one"},
                      {"keepList", "lumenrik-messages-v1"}};
    const double t = p.backup(params, finished);
    if (outcome_of(finished) != "completed") {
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
    // What the exchange makes any host pay beside the links: the base's Manifest.db goes to the
    // device and the new one comes back to be made durable (both over loopback here), and the
    // new one is read for verification (the sqlite3 command line selecting its rows).
    const fs::path manifest = base / "Manifest.db";
    const double down = loopback_file(manifest, std::nullopt);
    const double up = loopback_file(manifest, dir / "Manifest.db.up");
    const auto t1 = Clock::now();
    const std::string query = fmt::format(
        "sqlite3 -readonly '{}' 'SELECT fileID, domain, relativePath, flags, file FROM Files' "
        ">/dev/null",
        (dir / "Manifest.db.up").string());
    const double read = std::system(query.c_str()) == 0 ? seconds_since(t1) : -1;
    state.SetIterationTime(t);
    state.counters["program_s"] = t;
    state.counters["cp_al_s"] = cp;
    state.counters["files_per_s"] = 100000.0 / t;
    state.counters["ratio_vs_cp_al"] = t / cp;
    state.counters["floor_manifest_down_s"] = down;
    state.counters["floor_manifest_up_s"] = up;
    state.counters["floor_sqlite3_read_s"] = read;
    if (down >= 0 && up >= 0 && read >= 0) {
      state.counters["floor_s"] = cp + down + up + read;
      state.counters["ratio_vs_floor"] = t / (cp + down + up + read);
    }
    // The incremental run's own peak where the kernel could start it over, else the process's.
    state.counters["full_peak_MiB"] = full_peak;
    state.counters[own_peak ? "peak_MiB" : "process_peak_MiB"] = p.peak_mib();
    phase_counters(state, finished, "");
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_IncrementalNothingChanged100k)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A full backup of 10 GiB in 1 MiB files, with the program's peak memory: it needs 10 GiB of
// room under the bench folder and minutes, so it runs only with LK_BENCH_10GIB=1.
void BM_FullBackup10GiBIn1MiBFiles(benchmark::State& state) {
  constexpr std::size_t kFiles = 10240;
  auto sim = BackupDeviceSim::start();
  const DeviceContents contents = DeviceContents::many(sim->udid(), kFiles, 1u << 20);
  lk::testkit::script_full_backup(*sim->add_script(), contents);
  const std::uint64_t bytes = total_bytes(contents);
  for (auto _ : state) {
    const fs::path dir = bench_dir("10gib");
    fs::create_directories(dir / "dest");
    double t = 0;
    double peak = 0;
    {
      Program p(sim->port());
      Json finished;
      t = p.backup(start_params(sim->udid(), dir / "dest"), finished);
      if (outcome_of(finished) != "completed") {
        state.SkipWithError(("the backup did not complete: " + finished.dump()).c_str());
        fs::remove_all(dir);
        return;
      }
      peak = p.peak_mib();
    }
    fs::remove_all(dir);  // room for the reference's copy
    fs::create_directories(dir);
    const double dd = dd_write(dir, bytes);
    state.SetIterationTime(t);
    state.counters["program_s"] = t;
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / t;
    state.counters["dd_fsync_s"] = dd;
    state.counters["ratio_vs_dd"] = t / dd;
    state.counters["peak_MiB"] = peak;
    fs::remove_all(dir);
  }
}
[[maybe_unused]] const bool kTenGiB = [] {
  const char* on = std::getenv("LK_BENCH_10GIB");
  if (on != nullptr && *on == '1') {
    benchmark::RegisterBenchmark("BM_FullBackup10GiBIn1MiBFiles", BM_FullBackup10GiBIn1MiBFiles)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

// The reference of the full backup's growth, per file: the protocol floor at the same size.
// LK_BENCH_NO_SETTLE_LOOP=1 leaves it out.
void settle_reference(benchmark::State& state, const DeviceContents& contents) {
  const char* skip = std::getenv("LK_BENCH_NO_SETTLE_LOOP");
  if (skip != nullptr && *skip == '1') return;
  const std::vector<std::string> ids = file_ids(contents);
  const fs::path dir = bench_dir(fmt::format("settle-{}", ids.size()));
  const ProtocolFloor ref = protocol_floor(dir, ids, 4096);
  fs::remove_all(dir);
  const double n = static_cast<double>(ids.size());
  state.counters["ref_receiving_us_per_file"] = ref.receiving_s * 1e6 / n;
  state.counters["ref_moving_us_per_file"] = ref.moving_s * 1e6 / n;
}

// One program runs a full backup of `files` files of 4 KiB, then an incremental one with
// nothing changed on top of it; each reported per file (wall, the program's CPU time and that of
// the simulated device, which runs in this process), with its phases and the peak memory after
// each, and then the protocol floor at the same size.
// LK_BENCH_SCALE_FULL_ONLY=1 leaves out the incremental, so that a profiler or counter wrapped
// around the program (LK_BENCH_PROGRAM) sees the full backup alone.
void BM_Scale(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const char* full_only_env = std::getenv("LK_BENCH_SCALE_FULL_ONLY");
  const bool full_only = full_only_env != nullptr && *full_only_env == '1';
  auto sim = BackupDeviceSim::start();
  const DeviceContents contents = DeviceContents::many(sim->udid(), files, 4096);
  lk::testkit::script_full_backup(*sim->add_script(), contents);
  lk::testkit::script_incremental_backup(*sim->add_script(), contents, contents);
  const double n = static_cast<double>(files);
  for (auto _ : state) {
    const fs::path dir = bench_dir(fmt::format("scale-{}", files));
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    Program p(sim->port());
    Json finished;
    const double cpu0 = p.cpu_seconds();
    const double device0 = cpu_seconds_of("self");
    const double full = p.backup(start_params(sim->udid(), dir / "one"), finished);
    if (outcome_of(finished) != "completed") {
      state.SkipWithError(("the full backup did not complete: " + finished.dump()).c_str());
      return;
    }
    const double cpu1 = p.cpu_seconds();
    const double device1 = cpu_seconds_of("self");
    state.counters["full_s"] = full;
    state.counters["full_us_per_file"] = full * 1e6 / n;
    state.counters["full_cpu_us_per_file"] = (cpu1 - cpu0) * 1e6 / n;
    state.counters["full_device_cpu_us_per_file"] = (device1 - device0) * 1e6 / n;
    state.counters["full_peak_MiB"] = p.peak_mib();
    phase_counters(state, finished, "full_");
    if (full_only) {
      state.SetIterationTime(full);
      fs::remove_all(dir);
      settle_reference(state, contents);
      continue;
    }
    Json params = start_params(sim->udid(), dir / "two");
    params["base"] = {{"snapshotPath", (dir / "one" / sim->udid()).string()},
                      {"snapshotId", "one"},
                      {"keepList", "lumenrik-messages-v1"}};
    const double incr = p.backup(params, finished);
    if (outcome_of(finished) != "completed") {
      state.SkipWithError(("the incremental backup did not complete: " + finished.dump()).c_str());
      return;
    }
    state.SetIterationTime(full + incr);
    state.counters["incr_s"] = incr;
    state.counters["incr_us_per_file"] = incr * 1e6 / n;
    state.counters["incr_cpu_us_per_file"] = (p.cpu_seconds() - cpu1) * 1e6 / n;
    state.counters["incr_device_cpu_us_per_file"] = (cpu_seconds_of("self") - device1) * 1e6 / n;
    state.counters["incr_peak_MiB"] = p.peak_mib();
    phase_counters(state, finished, "incr_");
    fs::remove_all(dir);
    settle_reference(state, contents);
  }
}
BENCHMARK(BM_Scale)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);
// Full backups through the Windows program under wine against this build's program: the same
// simulated device (native, over loopback) with the same contents, destinations on the same
// disk, runs alternating Linux, Windows; medians, and the ratio Windows/Linux taken pair by
// pair. Each run is a fresh program: hello, backup.start until backup.finished, shutdown.
// Counters: the backup (request to "backup.finished") and the whole session (start to exit).
// Only full backups compare like for like: wine's volumes report no hard-link support, so
// there the program seeds an incremental backup by copying.
// LK_BENCH_WINDOWS_EXE names morvel.exe (without it these skip); LK_BENCH_PAIRS the pairs (5).
const Env& wine_env() {
  static const Env env = {{"WINEDEBUG", "-all"},
                          {"LANG", "C.UTF-8"},
                          {"LC_ALL", "C.UTF-8"},
                          {"USBMUXD_SOCKET_ADDRESS", std::nullopt}};
  return env;
}

std::string wine_path(const fs::path& p) {
  std::string out = e2e::run({"winepath", "-w", p.string()}, "", wine_env()).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void wine_vs_linux(benchmark::State& state, std::size_t files, std::uint64_t size,
                   const std::string& name) {
  const char* exe = std::getenv("LK_BENCH_WINDOWS_EXE");
  if (exe == nullptr || *exe == '\0') {
    state.SkipWithError("LK_BENCH_WINDOWS_EXE names no morvel.exe");
    return;
  }
  const char* pairs_env = std::getenv("LK_BENCH_PAIRS");
  const int pairs = pairs_env != nullptr ? std::max(1, std::atoi(pairs_env)) : 5;
  auto sim = BackupDeviceSim::start();
  const DeviceContents contents = DeviceContents::many(sim->udid(), files, size);
  // The one script serves every run: once none is left, the device runs the last again.
  lk::testkit::script_full_backup(*sim->add_script(), contents);
  const std::uint64_t bytes = total_bytes(contents);
  // One wineserver for the whole run, and wine's own services started, so that no sample pays
  // for starting them. Not through a pipe: those services keep the first wine process's
  // standard streams open for as long as they live.
  (void)std::system("LANG=C.UTF-8 LC_ALL=C.UTF-8 wineserver -p 300");
  (void)std::system(
      fmt::format("WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8 wine '{}' --version >/dev/null 2>&1",
                  exe)
          .c_str());

  for (auto _ : state) {
    const fs::path dir = bench_dir(name);
    std::vector<double> backup[2], session[2], ratio, session_ratio;
    Json last[2];
    for (int i = 0; i < pairs; ++i) {
      for (int w : {0, 1}) {
        const fs::path dest = dir / fmt::format("{}-{}", w == 1 ? "windows" : "linux", i);
        fs::create_directories(dest);
        const std::string shown = w == 1 ? wine_path(dest) : dest.string();
        ::sync();  // the previous run's removal does not land in this one
        const auto t0 = Clock::now();
        auto p = w == 1 ? std::make_unique<Program>(std::vector<std::string>{"wine", exe},
                                                    sim->port(), wine_env())
                        : std::make_unique<Program>(sim->port());
        Json finished;
        const double t = p->backup(start_params(sim->udid(), dest, shown), finished);
        const int code = p->shutdown();
        p.reset();
        const double whole = seconds_since(t0);
        if (outcome_of(finished) != "completed" || code != 0) {
          state.SkipWithError(fmt::format("{} run {} did not complete (exit {}): {}",
                                          w == 1 ? "windows" : "linux", i, code, finished.dump())
                                  .c_str());
          return;
        }
        backup[w].push_back(t);
        session[w].push_back(whole);
        last[w] = finished;
        fmt::print(stderr, "{} {}: backup {:.3f} s, session {:.3f} s\n", name,
                   w == 1 ? "windows" : "linux  ", t, whole);
        fs::remove_all(dest);
      }
      ratio.push_back(backup[1].back() / backup[0].back());
      session_ratio.push_back(session[1].back() / session[0].back());
    }
    state.SetIterationTime(median(backup[1]));
    state.counters["pairs"] = pairs;
    state.counters["linux_s"] = median(backup[0]);
    state.counters["windows_s"] = median(backup[1]);
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["linux_session_s"] = median(session[0]);
    state.counters["windows_session_s"] = median(session[1]);
    state.counters["session_ratio"] = median(session_ratio);
    state.counters["windows_MB_per_s"] = static_cast<double>(bytes) / 1e6 / median(backup[1]);
    phase_counters(state, last[0], "linux_");
    phase_counters(state, last[1], "windows_");
    fs::remove_all(dir);
  }
}

void BM_WineVsLinuxFull1GiBIn1MiBFiles(benchmark::State& state) {
  wine_vs_linux(state, 1024, 1u << 20, "wine-1gib");
}
BENCHMARK(BM_WineVsLinuxFull1GiBIn1MiBFiles)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_WineVsLinuxFull10kFilesOf4KiB(benchmark::State& state) {
  wine_vs_linux(state, 10000, 4096, "wine-10k");
}
BENCHMARK(BM_WineVsLinuxFull10kFilesOf4KiB)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A host flooding the program beside a full backup of 10,000 files of 4 KiB: 2,000 lines a
// second for 30 s (status probes, device lists, device readings, free space, plans of the running
// and of another folder, pings, cancels of earlier ids, malformed lines and unknown methods),
// against the same backup alone in a fresh program. Counters: the backup's seconds both ways and
// their ratio (flooded/alone), the flooded program's peak threads and peak memory (VmHWM, MiB),
// the 99th percentile and the largest answer latency of the flood (ms), its requests and the
// ones refused as busy, and the 99th percentile without the device readings, which wait for the
// device (their deadline is 5 s). LK_BENCH_FLOOD_SECONDS and LK_BENCH_FLOOD_RATE change the
// flood; with LK_BENCH_FLOOD_WINDOWS_EXE naming morvel.exe, both programs are it under wine.
std::size_t threads_of(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "Threads: %zu", &n) == 1) break;
  std::fclose(f);
  return n;
}

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

void BM_FloodBeside10kFileBackup(benchmark::State& state) {
  auto sim = BackupDeviceSim::start();
  const DeviceContents contents = DeviceContents::many(sim->udid(), 10000, 4096);
  lk::testkit::script_full_backup(*sim->add_script(), contents);
  lk::testkit::script_full_backup(*sim->add_script(), contents);
  const double flood_s = env_number("LK_BENCH_FLOOD_SECONDS", 30);
  const double rate = env_number("LK_BENCH_FLOOD_RATE", 2000);
  const char* exe = std::getenv("LK_BENCH_FLOOD_WINDOWS_EXE");
  const bool wine = exe != nullptr && *exe != '\0';
  auto program = [&] {
    return wine ? std::make_unique<Program>(std::vector<std::string>{"wine", exe}, sim->port(),
                                            wine_env())
                : std::make_unique<Program>(sim->port());
  };
  auto shown = [&](const fs::path& d) { return wine ? wine_path(d) : d.string(); };
  for (auto _ : state) {
    const fs::path dir = bench_dir("flood");
    fs::create_directories(dir / "alone");
    fs::create_directories(dir / "flooded");
    fs::create_directories(dir / "other");
    double alone = 0;
    {
      auto p = program();
      Json finished;
      alone = p->backup(start_params(sim->udid(), dir / "alone", shown(dir / "alone")), finished);
      if (outcome_of(finished) != "completed") {
        state.SkipWithError(("the lone backup did not complete: " + finished.dump()).c_str());
        return;
      }
    }

    auto owned = program();
    Program& p = *owned;
    const std::string flooded_shown = shown(dir / "flooded");
    const std::string other_shown = shown(dir / "other");
    const std::size_t total = static_cast<std::size_t>(flood_s * rate);
    std::vector<std::atomic<std::int64_t>> sent_ns(total);
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> sending{true};
    std::atomic<std::size_t> threads_peak{threads_of(p.pid())};
    auto plan_line = [&](const std::string& id, const std::string& d) {
      return Json{{"id", id},
                  {"method", "backup.plan"},
                  {"params",
                   {{"udid", sim->udid()},
                    {"snapshotPath", d},
                    {"screening", {{"profile", "lumenrik-messages-v1"}}}}}}
          .dump();
    };
    const auto t0 = Clock::now();
    p.send(Json{{"id", "s"},
                {"method", "backup.start"},
                {"params", start_params(sim->udid(), dir / "flooded", flooded_shown)}}
               .dump());
    std::thread sender([&] {
      const auto start = Clock::now();
      for (std::size_t i = 0; i < total; ++i) {
        // Paced in steps of 10 ms: what the host had sent by now, at the rate.
        if (i % static_cast<std::size_t>(std::max(1.0, rate / 100)) == 0)
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(i) / rate)));
        const std::string id = "f" + std::to_string(i);
        std::string line;
        switch (i % 10) {
          case 0:
          case 5:
            line = R"({"id":")" + id + R"(","method":"service.status"})";
            break;
          case 1:
            line = R"({"id":")" + id + R"(","method":"devices.list"})";
            break;
          case 2:
            line = plan_line(id, flooded_shown);
            break;
          case 3:
            line = plan_line(id, other_shown);
            break;
          case 4:
            line = R"({"id":")" + id + R"(","method":"$/ping"})";
            break;
          case 6:
            line = R"({"id":")" + id + R"(","method":"$/cancel","params":{"id":"f)" +
                   std::to_string(i >= 4 ? i - 4 : 0) + R"("}})";
            break;
          case 7:
            line = R"({"id":")" + id + R"(","method)";  // not JSON: answered with a null id
            break;
          case 8:
            line = R"({"id":")" + id + R"(","method":"no.such.method"})";
            break;
          case 9:
            line = R"({"id":")" + id + R"(","method":"device.info","params":{"udid":")" +
                   sim->udid() + R"("}})";
            break;
        }
        sent_ns[i].store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count());
        sent.store(i + 1);
        p.send(line);
      }
      sending.store(false);
    });
    std::thread sampler([&] {
      while (sending.load()) {
        threads_peak.store(std::max(threads_peak.load(), threads_of(p.pid())));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });

    std::vector<double> latency_ms;
    latency_ms.reserve(total);
    std::vector<double> latency_ms_not_device;  // without the device readings
    std::vector<std::uint8_t> answers(total, 0);
    std::size_t expected = total - total / 10;  // every line but the malformed ones
    std::size_t answered = 0;
    std::size_t twice = 0;
    std::size_t busy = 0;
    std::size_t internal = 0;
    double backup_s = -1;
    Json finished;
    (void)p.until([&](const Json& j) {
      const auto now = Clock::now();
      if (j.contains("seq")) {
        if (j.value("event", "") == "backup.finished") {
          backup_s = std::chrono::duration<double>(now - t0).count();
          finished = j;
        }
      } else if (j["id"].is_string() && j["id"].get<std::string>().starts_with("f")) {
        const std::size_t i = std::stoul(j["id"].get<std::string>().substr(1));
        if (i < total && answers[i]++ == 0) {
          ++answered;
          const auto at = Clock::time_point(std::chrono::nanoseconds(sent_ns[i].load()));
          latency_ms.push_back(std::chrono::duration<double, std::milli>(now - at).count());
          if (i % 10 != 9) latency_ms_not_device.push_back(latency_ms.back());
        } else {
          ++twice;
        }
        if (j.contains("error")) {
          const Json& e = j["error"];
          if (e["code"] == "internal") ++internal;
          if (e["detail"].is_object() && e["detail"].value("reason", "") == "busy") ++busy;
        }
      } else if (j["id"] == "s" && j.contains("error")) {
        finished = j;
        backup_s = 0;
      }
      return backup_s >= 0 && !sending.load() && answered >= expected;
    });
    sender.join();
    sampler.join();
    const double peak_mib = p.peak_mib();
    if (outcome_of(finished) != "completed") {
      state.SkipWithError(("the flooded backup did not complete: " + finished.dump()).c_str());
      return;
    }
    auto p99_of = [](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? -1.0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
    };
    const double p99 = p99_of(latency_ms);
    state.counters["p99_latency_ms_not_device"] = p99_of(latency_ms_not_device);
    state.SetIterationTime(backup_s);
    state.counters["alone_s"] = alone;
    state.counters["flooded_s"] = backup_s;
    state.counters["ratio_flooded_vs_alone"] = backup_s / alone;
    state.counters["peak_threads"] = static_cast<double>(threads_peak.load());
    state.counters["peak_mib"] = peak_mib;
    state.counters["p99_latency_ms"] = p99;
    state.counters["max_latency_ms"] = latency_ms.empty() ? -1 : latency_ms.back();
    state.counters["requests"] = static_cast<double>(expected);
    state.counters["answered_twice"] = static_cast<double>(twice);
    state.counters["busy"] = static_cast<double>(busy);
    state.counters["internal"] = static_cast<double>(internal);
    (void)p.shutdown();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_FloodBeside10kFileBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
