// What receiving through the live run store costs against the plain tools on the same disk, in
// one run:
// - 1 GiB in 1 MiB files and 100,000 files of 4 KiB, each begun, written and finished through
//   `LiveRunStore` (part file, hash while writing, sync, rename, a Kept record) with the journal
//   committed once per batch (4 or 32 files of 1 MiB, 64 files of 4 KiB), against `dd bs=1M
//   conv=fsync` writing the same bytes and `sha256sum` reading them (the goal: at least 0.8 of
//   the slower of the two), and for the small files also a plain C loop of open, write, fsync,
//   close and rename per file, the floor that per-file durability sets;
// - ListDirectory over 10,000 real entries (against an opendir/readdir/fstatat loop), over
//   100,000 virtual entries, and over a small folder while 100,000 virtual entries lie elsewhere.
// The folder is LK_BENCH_DIR when set, else the system's temporary folder; LK_BENCH_SMALL_FILES
// overrides the number of small files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lk/backup/live/live_run_store.hpp"
#include "lk/backup/live/live_store.hpp"
#include "lk/store/fs/os_fs.hpp"

namespace {

namespace fs = std::filesystem;
namespace live = lk::backup::live;
using lk::backup::DevicePath;
using lk::backup::ItemKind;

constexpr std::string_view kUdid = "00008030-001A2B3C4D5E6F70";
constexpr std::size_t kBig = std::size_t{1} << 30;
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kSmall = 4096;
constexpr int kBigBatch = 4;
constexpr int kSmallBatch = 64;
constexpr int kRealEntries = 10'000;
constexpr int kVirtualEntries = 100'000;

fs::path bench_dir() {
  static const fs::path dir = [] {
    const char* env = std::getenv("LK_BENCH_DIR");
    fs::path base = env != nullptr ? fs::path(env) : fs::temp_directory_path();
    fs::path d = base / ("lk-live-store-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

int small_files() {
  const char* env = std::getenv("LK_BENCH_SMALL_FILES");
  return env != nullptr ? std::atoi(env) : 100'000;
}

const std::vector<std::uint8_t>& chunk() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kChunk);
    std::mt19937_64 rng(42);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return data;
}

void run(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

// A new full run in a fresh destination.
std::unique_ptr<live::LiveRunStore> open_run(const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root);
  auto os = std::make_shared<lk::store::OsFs>();
  lk::backup::BackupStartParams p;
  p.run_id = "bench";
  p.udid = std::string(kUdid);
  p.snapshot_path = root.string();
  p.mode = lk::backup::RequestedMode::Full;
  p.critical_free_bytes = 0;
  lk::wire::CancelToken token;
  auto plan = live::LiveStorePort(os, "bench", nullptr).select_base(p, token);
  if (!plan) return nullptr;
  auto store = live::open_live_run(os, nullptr, "bench", p, *plan, token);
  return store ? std::move(*store) : nullptr;
}

// Blob ids spread over the 256 blob folders as the device's are.
DevicePath blob(int i) {
  const std::string id = fmt::format("{:02x}{:038x}", i % 256, i);
  return DevicePath{fmt::format("{}/{}/{}", kUdid, id.substr(0, 2), id), ItemKind::blob(id, false)};
}

DevicePath in_device(std::string_view rest) {
  return DevicePath{fmt::format("{}/{}", kUdid, rest), ItemKind::other()};
}

// Receives `files` files of `size` bytes, committing the journal after every `batch` files.
void receive(benchmark::State& state, int files, std::size_t size, int batch) {
  const fs::path root = bench_dir() / "receive";
  const std::span<const std::uint8_t> data(chunk().data(), size);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_run(root);
    if (!store) state.SkipWithError("open failed");
    state.ResumeTiming();
    for (int i = 0; i < files && store; ++i) {
      if (!store->begin_file(blob(i)) || !store->write_file_data(data) || !store->finish_file()) {
        state.SkipWithError("receiving failed");
        break;
      }
      if ((i + 1) % batch == 0 && !store->commit_journal()) state.SkipWithError("commit failed");
    }
    if (store && !store->commit_journal()) state.SkipWithError("commit failed");
    state.PauseTiming();
    if (store) (void)store->end_attempt("bench", false, std::nullopt);
    store.reset();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * files * static_cast<std::int64_t>(size));
  state.SetItemsProcessed(state.iterations() * files);
}

void write_source(const fs::path& source, std::size_t bytes) {
  std::FILE* f = std::fopen(source.c_str(), "wb");
  for (std::size_t done = 0; done < bytes; done += kChunk) {
    std::fwrite(chunk().data(), 1, std::min(kChunk, bytes - done), f);
  }
  std::fclose(f);
}

void dd(benchmark::State& state, const fs::path& source, std::size_t bytes) {
  const fs::path target = bench_dir() / "dd-target";
  for (auto _ : state) {
    run(state,
        "dd if=" + source.string() + " of=" + target.string() + " bs=1M conv=fsync status=none");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  fs::remove(target);
}

void sha256sum(benchmark::State& state, const fs::path& source, std::size_t bytes) {
  for (auto _ : state) run(state, "sha256sum " + source.string() + " > /dev/null");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The argument is the number of files per batch, one journal commit each.
void BM_Receive1GiBIn1MiBFiles(benchmark::State& state) {
  receive(state, static_cast<int>(kBig / kChunk), kChunk, static_cast<int>(state.range(0)));
}

void BM_DdConvFsync1GiB(benchmark::State& state) {
  const fs::path source = bench_dir() / "big-source";
  write_source(source, kBig);
  dd(state, source, kBig);
}

void BM_Sha256sum1GiB(benchmark::State& state) {
  const fs::path source = bench_dir() / "big-source";
  sha256sum(state, source, kBig);
  fs::remove(source);
}

void BM_ReceiveSmallFiles(benchmark::State& state) {
  receive(state, small_files(), kSmall, kSmallBatch);
}

// The same bytes as one file: what the disk and the hash can do without per-file costs.
void BM_DdConvFsyncSmallFilesBytes(benchmark::State& state) {
  const fs::path source = bench_dir() / "small-source";
  const std::size_t bytes = static_cast<std::size_t>(small_files()) * kSmall;
  write_source(source, bytes);
  dd(state, source, bytes);
}

void BM_Sha256sumSmallFilesBytes(benchmark::State& state) {
  const fs::path source = bench_dir() / "small-source";
  sha256sum(state, source, static_cast<std::size_t>(small_files()) * kSmall);
  fs::remove(source);
}

// One durable file at a time with no hashing and no journal: the floor that per-file
// durability sets.
void plain_c_files(benchmark::State& state, int files, std::size_t size) {
  const fs::path dir = bench_dir() / "plain-c";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    for (int i = 0; i < 256; ++i) fs::create_directories(dir / fmt::format("{:02x}", i));
    state.ResumeTiming();
    for (int i = 0; i < files; ++i) {
      const std::string target = (dir / fmt::format("{:02x}/{:038x}", i % 256, i)).string();
      const std::string part = target + ".lk-part";
      int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 || ::write(fd, chunk().data(), size) != static_cast<ssize_t>(size) ||
          ::fsync(fd) != 0) {
        state.SkipWithError("write failed");
      }
      ::close(fd);
      if (::rename(part.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * files * static_cast<std::int64_t>(size));
  state.SetItemsProcessed(state.iterations() * files);
  fs::remove_all(dir);
}

void BM_SmallFilesPlainC(benchmark::State& state) { plain_c_files(state, small_files(), kSmall); }
void BM_1MiBFilesPlainC1GiB(benchmark::State& state) {
  plain_c_files(state, static_cast<int>(kBig / kChunk), kChunk);
}

// One run store holding a folder of real files, a folder of virtual entries and a small folder.
struct Listing {
  fs::path root = bench_dir() / "listing";
  std::unique_ptr<live::LiveRunStore> store;
  Listing() {
    store = open_run(root);
    if (!store) return;
    const fs::path snapshot = root / std::string(kUdid) / "Library";
    fs::create_directories(snapshot / "real");
    fs::create_directories(snapshot / "small");
    for (int i = 0; i < kRealEntries; ++i) {
      std::ofstream(snapshot / "real" / fmt::format("file-{:05}", i)) << "x";
    }
    for (int i = 0; i < 3; ++i) std::ofstream(snapshot / "small" / fmt::format("f{}", i)) << "x";
    for (int i = 0; i < kVirtualEntries; ++i) {
      if (!store->journal_added_file(in_device(fmt::format("Library/virtual/v-{:06}", i)), 10)) {
        store.reset();
        return;
      }
    }
    if (!store->commit_journal()) store.reset();
  }
  ~Listing() {
    if (store) (void)store->end_attempt("bench", false, std::nullopt);
    store.reset();
    fs::remove_all(root);
  }
};

Listing& listing() {
  static Listing l;
  return l;
}

void list(benchmark::State& state, std::string_view folder, std::size_t expected) {
  auto& l = listing();
  if (!l.store) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    auto reply = l.store->apply_device_request(
        lk::backup::DeviceRequest{lk::backup::DeviceRequest::ListDirectory{in_device(folder)}});
    const auto* entries = reply ? std::get_if<lk::backup::FsReply::Listing>(&reply->v) : nullptr;
    if (entries == nullptr || entries->entries.size() != expected) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(entries->entries.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(expected));
}

void BM_ListReal10k(benchmark::State& state) { list(state, "Library/real", kRealEntries); }
void BM_ListVirtual100k(benchmark::State& state) {
  list(state, "Library/virtual", kVirtualEntries);
}
void BM_ListSmallBeside100kVirtual(benchmark::State& state) { list(state, "Library/small", 3); }

void BM_ReaddirFstatat10k(benchmark::State& state) {
  auto& l = listing();
  const fs::path folder = l.root / std::string(kUdid) / "Library" / "real";
  for (auto _ : state) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) {
      state.SkipWithError("opendir failed");
      break;
    }
    std::size_t n = 0;
    struct stat st {};
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && !e->d_name[2])))
        continue;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
    }
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRealEntries);
}

// dd writes the source the sha256sum run reads, so it goes first.
BENCHMARK(BM_Receive1GiBIn1MiBFiles)
    ->Arg(kBigBatch)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_1MiBFilesPlainC1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DdConvFsync1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha256sum1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReceiveSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SmallFilesPlainC)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DdConvFsyncSmallFilesBytes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Sha256sumSmallFilesBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ListReal10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ReaddirFstatat10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ListVirtual100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ListSmallBeside100kVirtual)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
