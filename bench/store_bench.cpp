// What the store's file operations cost against the plain tools on the same disk, in one run:
// - a 1 GiB received file through the hashing writer (hash while writing, sync, rename) against
//   `dd bs=1M conv=fsync` writing the same size and `sha256sum` reading it (the goal: at least
//   0.8 of the slower of the two);
// - 4 KiB files (create, write, sync, rename) through write_file_atomic and the hashing writer
//   against a plain C loop doing the same system calls.
// The folder is LK_BENCH_DIR when set, else the system's temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"

namespace {

namespace fs = std::filesystem;
using lk::store::Bytes;

constexpr std::size_t kBig = std::size_t{1} << 30;
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr int kSmallFiles = 256;

fs::path bench_dir() {
  static const fs::path dir = [] {
    const char* env = std::getenv("LK_BENCH_DIR");
    fs::path base = env != nullptr ? fs::path(env) : fs::temp_directory_path();
    fs::path d = base / ("lk-store-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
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

void BM_HashingWriter1GiB(benchmark::State& state) {
  lk::store::OsFs os;
  fs::path target = bench_dir() / "big-hashed";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    auto w = lk::store::create_hashing_writer(os, "dev/big", target);
    if (!w) state.SkipWithError("create failed");
    for (std::size_t done = 0; done < kBig; done += kChunk) {
      if (!lk::store::write_hashing(*w, Bytes(chunk()))) state.SkipWithError("write failed");
    }
    auto finished = lk::store::finish_hashing_writer(std::move(*w), os);
    if (!finished) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(finished);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
  fs::remove(target);
}

void BM_DdConvFsync1GiB(benchmark::State& state) {
  fs::path target = bench_dir() / "big-dd";
  fs::path source = bench_dir() / "big-source";
  // dd copies a file of the same bytes, so it reads and writes as the writer's caller would.
  {
    std::FILE* f = std::fopen(source.c_str(), "wb");
    for (std::size_t done = 0; done < kBig; done += kChunk)
      std::fwrite(chunk().data(), 1, kChunk, f);
    std::fclose(f);
  }
  for (auto _ : state) {
    run(state,
        "dd if=" + source.string() + " of=" + target.string() + " bs=1M conv=fsync status=none");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
  fs::remove(target);
}

void BM_Sha256sum1GiB(benchmark::State& state) {
  fs::path source = bench_dir() / "big-source";
  for (auto _ : state) run(state, "sha256sum " + source.string() + " > /dev/null");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
  fs::remove(source);
}

std::vector<std::uint8_t> small_content() { return {chunk().begin(), chunk().begin() + 4096}; }

void BM_SmallFilesWriteFileAtomic(benchmark::State& state) {
  lk::store::OsFs os;
  fs::path dir = bench_dir() / "small-atomic";
  fs::create_directories(dir);
  auto data = small_content();
  for (auto _ : state) {
    for (int i = 0; i < kSmallFiles; ++i) {
      auto r = lk::store::write_file_atomic(os, dir / std::to_string(i), Bytes(data));
      if (!r) state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
  fs::remove_all(dir);
}

void BM_SmallFilesHashingWriter(benchmark::State& state) {
  lk::store::OsFs os;
  fs::path dir = bench_dir() / "small-hashed";
  fs::create_directories(dir);
  auto data = small_content();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);  // new files each round, as received files are
    fs::create_directories(dir);
    state.ResumeTiming();
    for (int i = 0; i < kSmallFiles; ++i) {
      auto w = lk::store::create_hashing_writer(os, "p", dir / std::to_string(i));
      if (!w || !lk::store::write_hashing(*w, Bytes(data))) state.SkipWithError("write failed");
      if (!lk::store::finish_hashing_writer(std::move(*w), os))
        state.SkipWithError("finish failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
  fs::remove_all(dir);
}

void BM_SmallFilesPlainC(benchmark::State& state) {
  fs::path dir = bench_dir() / "small-c";
  fs::create_directories(dir);
  auto data = small_content();
  for (auto _ : state) {
    for (int i = 0; i < kSmallFiles; ++i) {
      std::string target = (dir / std::to_string(i)).string();
      std::string part = target + ".part";
      int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 || ::write(fd, data.data(), data.size()) != 4096 || ::fsync(fd) != 0) {
        state.SkipWithError("write failed");
      }
      ::close(fd);
      if (::rename(part.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
  fs::remove_all(dir);
}

// dd writes the source the sha256sum run reads, so it goes first.
BENCHMARK(BM_HashingWriter1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DdConvFsync1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha256sum1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SmallFilesWriteFileAtomic)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SmallFilesHashingWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SmallFilesPlainC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
