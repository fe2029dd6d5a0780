// The serve loop receiving uploads from the scripted device over loopback, through the
// real writer thread into a run folder on disk, against a plain loopback read of the
// same stream, `dd conv=fsync` of the same number of bytes and `sha256sum` of them, measured in
// the same run: receiving a file costs a write and a hash of every byte.
//
// Each case reports MB/s (bytes_per_second), files/s, process CPU seconds per GB
// ("cpu_s_per_GB", the simulated device's sending thread included on both sides of the
// loopback comparison) and the peak resident memory above the size just before the
// transfer ("peak_MiB_over_idle"). The serve loop also reports the heap in use once done
// ("heap_after_MiB") and how much of it the run store frees ("store_state_MiB": its
// per-file state, which grows with the file count, unlike the transfer's buffers).
// BM_PlainFileLoop shows what landing each file durably (write, fsync, rename) costs alone.
// Cases: 1,024 files of 1 MiB and 100,000 of 4 KiB. LK_BENCH_DIR picks the folder (default:
// the current one).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lk/backup/engine/serve_loop.hpp"
#include "lk/backup/engine/writer.hpp"
#include "lk/backup/live/live_formats.hpp"
#include "lk/backup/live/live_run_store.hpp"
#include "lk/backup/live/live_store.hpp"
#include "lk/devicelink/connection.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "lk/wire/tcp.hpp"

namespace {

using namespace lk;
using namespace lk::backup;
namespace fs = std::filesystem;

constexpr std::size_t kBlock = 32768;        // data block size the device sends
constexpr std::size_t kFlushAt = 256 << 10;  // the device writes whole buffers of this size

const std::string kUdid(testkit::kTestUdid);

// ---- the workload ----

struct Workload {
  std::size_t file_size;
  std::size_t files;
  [[nodiscard]] std::uint64_t bytes() const {
    return static_cast<std::uint64_t>(file_size) * files;
  }
};

Workload workload_of(const benchmark::State& state) {
  return {static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1))};
}

const std::vector<std::uint8_t>& content() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(1 << 20);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<std::uint8_t>(x);
    }
    return b;
  }();
  return bytes;
}

// The upload stream of the workload (kept files under the messages domain), handed out in
// pieces of about kFlushAt bytes without ever holding more than one file and one piece.
void make_stream(const Workload& w,
                 const std::function<bool(std::span<const std::uint8_t>)>& emit) {
  std::vector<std::uint8_t> piece;
  piece.reserve(kFlushAt + w.file_size + 4096);
  auto put_u32 = [&](std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    piece.insert(piece.end(), b, b + 4);
  };
  auto put_text = [&](std::string_view s) {
    put_u32(static_cast<std::uint32_t>(s.size()));
    piece.insert(piece.end(), s.begin(), s.end());
  };
  const auto& data = content();
  for (std::size_t i = 0; i < w.files; ++i) {
    const std::string id = fmt::format("{:08x}{:032x}", i * 2654435761u % 0xFFFFFFFFu, i);
    put_text(fmt::format("/var/mobile/Library/SMS/Attachments/{:02x}/{}.bin", i % 256, i));
    put_text(fmt::format("{}/Snapshot/{}/{}", kUdid, id.substr(0, 2), id));
    const std::size_t offset = (i * 4096) % (data.size() - w.file_size + 1);
    for (std::size_t at = 0; at < w.file_size; at += kBlock) {
      const std::size_t n = std::min(kBlock, w.file_size - at);
      put_u32(static_cast<std::uint32_t>(n + 1));
      piece.push_back(0x0C);
      piece.insert(piece.end(), data.begin() + static_cast<std::ptrdiff_t>(offset + at),
                   data.begin() + static_cast<std::ptrdiff_t>(offset + at + n));
      if (piece.size() >= kFlushAt) {
        if (!emit(piece)) return;
        piece.clear();
      }
    }
    put_u32(1);
    piece.push_back(0x00);
  }
  put_u32(0);
  emit(piece);
}

std::uint64_t stream_size(const Workload& w) {
  std::uint64_t n = 0;
  make_stream(w, [&](std::span<const std::uint8_t> b) {
    n += b.size();
    return true;
  });
  return n;
}

// ---- measuring ----

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// Resident memory from now on: the high-water mark is reset to the current size.
struct PeakMemory {
  std::uint64_t idle_kib;
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    idle_kib = status_kib("VmRSS");
  }
  [[nodiscard]] double mib_over_idle() const {
    const std::uint64_t peak = status_kib("VmHWM");
    return peak > idle_kib ? static_cast<double>(peak - idle_kib) / 1024.0 : 0.0;
  }
};

void report(benchmark::State& state, const Workload& w, double cpu, double peak_mib) {
  const double gb = static_cast<double>(w.bytes()) * static_cast<double>(state.iterations()) / 1e9;
  state.SetBytesProcessed(static_cast<std::int64_t>(w.bytes() * state.iterations()));
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(w.files * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_GB"] = cpu / gb;
  state.counters["peak_MiB_over_idle"] = peak_mib;
}

fs::path scratch_root() {
  const char* where = std::getenv("LK_BENCH_DIR");
  return where ? fs::path(where) : fs::current_path();
}

// ---- the serve loop ----

class QuietReporter final : public RunReporter {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("QuietReporter"); }
  void on_accepted(std::string_view, std::string_view, std::uint32_t) override {}
  void on_phase(const Phase&, std::uint32_t) override {}
  void on_mode(const ModeReport&) override {}
  void on_progress(const ProgressSnapshot&) override {}
  void on_notice(const Notice&) override {}
  [[nodiscard]] bool wants_kept_files() const override { return false; }
  void on_kept_file(const KeptFileReport&) override {}
};

wire::plist::Array final_result() {
  wire::plist::Dictionary d;
  d.insert_or_assign("ErrorCode", wire::plist::Integer::from_i64(0));
  return wire::plist::Array{wire::plist::Value("DLMessageProcessMessage"),
                            wire::plist::Value(std::move(d))};
}

void BM_ServeUpload(benchmark::State& state) {
  const Workload w = workload_of(state);
  content();
  double cpu = 0;
  double peak = 0;
  double store_mib = 0;
  double heap_mib = 0;  // heap in use after the transfer, above the idle point
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = scratch_root() / fmt::format("serve-bench-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root);
    auto osfs = std::make_shared<store::OsFs>();
    BackupStartParams params;
    params.run_id = "bench";
    params.udid = kUdid;
    params.snapshot_path = root.string();
    params.mode = RequestedMode::Full;
    params.critical_free_bytes = 0;
    wire::CancelToken token;
    live::LiveStorePort port{osfs, "bench", nullptr};
    auto plan = port.select_base(params, token);
    if (!plan) return state.SkipWithError(plan.error().display().c_str());
    auto store = live::open_live_run(osfs, nullptr, "bench", params, *plan, token);
    if (!store) return state.SkipWithError(store.error().display().c_str());
    auto writer = WriterThread::start(std::move(*store), GuardConfig{root, osfs, 0});
    if (!writer) return state.SkipWithError(writer.error().display().c_str());

    testkit::SimDevice device;
    auto sim = testkit::Mb2Sim::create(device.events());
    sim->send_message(wire::plist::Array{wire::plist::Value("DLMessageUploadFiles"),
                                         wire::plist::Value(wire::plist::Dictionary{}),
                                         wire::plist::Value(0.5)})
        .step("stream the workload",
              [w](testkit::DeviceStream& s) {
                bool ok = true;
                make_stream(w, [&](std::span<const std::uint8_t> b) {
                  return ok = s.write_all(b.data(), b.size());
                });
                return ok;
              })
        .expect_status()
        .send_message(final_result())
        .expect_disconnect();
    auto transport = wire::TcpTransport::adopt(device.open_service(sim->spec()));
    if (!transport) return state.SkipWithError("no connection to the simulated device");
    devicelink::DeviceLinkConnection channel(std::move(*transport));

    QuietReporter reporter;
    live::LiveFormats formats(kUdid, InfoMode::Minimal);
    AttemptProgress progress(reporter, "full", 1, 500);
    ServeContext ctx(formats, WriterLink{&writer->sender(), &writer->events(), &writer->buffers()},
                     progress, nullptr, token);

    PeakMemory memory;
    const std::size_t heap_idle = ::mallinfo2().uordblks;
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    state.ResumeTiming();

    auto step = serve_device_link(ctx, channel);
    auto stopped = writer->stop();

    state.PauseTiming();
    cpu += cpu_seconds(RUSAGE_SELF) - cpu0;
    peak = std::max(peak, memory.mib_over_idle());
    if (step.get<ServeStep::Finished>() == nullptr)
      return state.SkipWithError(("serving ended: " + base::describe_string(step)).c_str());
    if (!stopped) return state.SkipWithError("the writer failed");
    if (progress.counters.files_kept != w.files)
      return state.SkipWithError(
          fmt::format("{} files kept of {}", progress.counters.files_kept, w.files).c_str());
    (void)channel.disconnect();
    (void)sim->wait_finished();
    // What the run store holds for the run (its ledger of kept paths and the like) grows
    // with the file count, unlike the transfer's buffers: shown apart.
    const std::size_t held = ::mallinfo2().uordblks;
    heap_mib =
        std::max(heap_mib, static_cast<double>(held - std::min(held, heap_idle)) / (1 << 20));
    stopped->reset();
    store_mib = std::max(
        store_mib, static_cast<double>(held - std::min(held, ::mallinfo2().uordblks)) / (1 << 20));
    fs::remove_all(root);
    state.ResumeTiming();
  }
  report(state, w, cpu, peak);
  state.counters["store_state_MiB"] = store_mib;
  state.counters["heap_after_MiB"] = heap_mib;
}

// ---- the references ----

std::pair<int, int> loopback_pair() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {client, server};
}

// The same stream, sent the same way, read into a 64 KiB buffer and dropped.
void BM_LoopbackRead(benchmark::State& state) {
  const Workload w = workload_of(state);
  content();
  double cpu = 0;
  double peak = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = loopback_pair();
    PeakMemory memory;
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    state.ResumeTiming();
    std::thread sender([&, tx = tx] {
      make_stream(w, [&](std::span<const std::uint8_t> b) {
        std::size_t at = 0;
        while (at < b.size()) {
          ssize_t n = ::send(tx, b.data() + at, b.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return false;
          at += static_cast<std::size_t>(n);
        }
        return true;
      });
      ::shutdown(tx, SHUT_WR);
    });
    std::vector<char> buf(64 << 10);
    for (;;) {
      ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    sender.join();
    state.PauseTiming();
    cpu += cpu_seconds(RUSAGE_SELF) - cpu0;
    peak = std::max(peak, memory.mib_over_idle());
    ::close(tx);
    ::close(rx);
    state.ResumeTiming();
  }
  if (total != stream_size(w) * state.iterations()) state.SkipWithError("short read");
  report(state, w, cpu, peak);
}

// `dd conv=fsync` writing the workload's byte count into one file in the same folder.
void BM_DdFsync(benchmark::State& state) {
  const Workload w = workload_of(state);
  const fs::path file = scratch_root() / fmt::format("serve-bench-dd-{}", ::getpid());
  const std::size_t bs = std::min<std::size_t>(w.file_size, 1 << 20);
  const std::string cmd = fmt::format("dd if=/dev/zero of={} bs={} count={} conv=fsync status=none",
                                      file.string(), bs, w.bytes() / bs);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file);
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("dd failed");
    state.PauseTiming();
    cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    fs::remove(file);
    state.ResumeTiming();
  }
  report(state, w, cpu, 0);
}

// `sha256sum` reading the workload's bytes from one file already in the page cache: the other
// half of what every received byte costs (the writer hashes each file as it writes it).
void BM_Sha256sum(benchmark::State& state) {
  const Workload w = workload_of(state);
  const auto& data = content();
  const fs::path file = scratch_root() / fmt::format("serve-bench-sha-{}", ::getpid());
  {
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t at = 0; at < w.bytes(); at += data.size()) {
      const auto n =
          static_cast<std::streamsize>(std::min<std::uint64_t>(data.size(), w.bytes() - at));
      out.write(reinterpret_cast<const char*>(data.data()), n);
    }
  }
  const std::string cmd = fmt::format("sha256sum {} >/dev/null", file.string());
  if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sha256sum failed");  // warm
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sha256sum failed");
    state.PauseTiming();
    cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    state.ResumeTiming();
  }
  fs::remove(file);
  report(state, w, cpu, 0);
}

// What durable small files cost on this disk: a plain loop creating, writing, syncing and
// renaming each file into place, the least any store that lands files one by one pays.
void BM_PlainFileLoop(benchmark::State& state) {
  const Workload w = workload_of(state);
  const auto& data = content();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = scratch_root() / fmt::format("serve-bench-loop-{}", ::getpid());
    fs::remove_all(root);
    for (int d = 0; d < 256; ++d) fs::create_directories(root / fmt::format("{:02x}", d));
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    state.ResumeTiming();
    for (std::size_t i = 0; i < w.files; ++i) {
      const fs::path target = root / fmt::format("{:02x}", i % 256) / fmt::format("{}", i);
      const std::string part = target.string() + ".part";
      int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return state.SkipWithError("open failed");
      for (std::size_t at = 0; at < w.file_size; at += 1 << 20) {
        const std::size_t n = std::min<std::size_t>(1 << 20, w.file_size - at);
        if (::write(fd, data.data(), n) != static_cast<ssize_t>(n)) std::abort();
      }
      if (::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
      if (::rename(part.c_str(), target.c_str()) != 0) std::abort();
    }
    state.PauseTiming();
    cpu += cpu_seconds(RUSAGE_SELF) - cpu0;
    fs::remove_all(root);
    state.ResumeTiming();
  }
  report(state, w, cpu, 0);
}

void workloads(benchmark::internal::Benchmark* b) {
  b->Args({1 << 20, 1024})->Args({4096, 100000})->Unit(benchmark::kMillisecond)->UseRealTime();
  b->Iterations(1);
}

BENCHMARK(BM_ServeUpload)->Apply(workloads);
BENCHMARK(BM_LoopbackRead)->Apply(workloads);
BENCHMARK(BM_DdFsync)->Apply(workloads);
BENCHMARK(BM_Sha256sum)->Apply(workloads);
BENCHMARK(BM_PlainFileLoop)->Apply(workloads);

}  // namespace
