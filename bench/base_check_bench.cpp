// check_base on a base with 20,000 kept files: the first inspection (digest of Manifest.db,
// SQLite's quick check, the kept-file scan) against a cached one of the unchanged base, with
// a plain C loop that stats every kept blob as the reference for the scan.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/snapshot/base_check.hpp"
#include "lk/testkit/backup_folder.hpp"

namespace {

namespace fs = std::filesystem;
// Times check_base and a bare stat loop over one folder on disk that fixture() writes at its first
// call and all the benchmarks share. Both check_base benchmarks go through run_check and differ
// only in the BaseCache they hand it. Each benchmark calls fixture() before its loop, which keeps
// the writing of the folder out of the measured time.
constexpr int kKept = 20000;

// dir must stay declared ahead of base and dest, because their initialisers read it and members
// are built in declaration order.
struct Fixture {
  lk::testkit::TempDir dir{"lk-bench-base"};
  fs::path base = dir / "base";
  fs::path dest = dir / "dest";
  lk::testkit::WrittenBackup written;
  Fixture() {
    // The generated items are added to those the sample already has, so kKept counts only the
    // added ones.
    auto spec = lk::testkit::BackupSpec::sample();
    for (int i = 0; i < kKept; ++i) {
      spec.items.push_back(lk::testkit::backup_item(
          "MediaDomain", "Library/SMS/Attachments/" + std::to_string(i) + ".jpg",
          "attachment " + std::to_string(i)));
    }
    written = lk::testkit::write_backup_folder(base, spec);
    fs::create_directories(dest);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

lk::store::BaseSpec spec() {
  return {fixture().base.string(), "snap", "lumenrik-messages-v1", std::nullopt};
}

void run_check(benchmark::State& state, const std::shared_ptr<lk::store::BaseCache>& cache) {
  // Static, so only the first call pays for building these two; the context and the token are made
  // anew in each call and are part of the timing.
  static lk::store::OsFs os;
  static lk::backup::ManifestFormat format;
  lk::store::BaseCheckContext ctx{os, format, lk::store::Profile{},
                                  std::string(lk::testkit::kTestUdid), cache};
  lk::wire::CancelToken token;
  auto r = lk::store::check_base(ctx, spec(), fixture().dest, lk::store::LinkPolicy::LinkOrCopy,
                                 1000, token);
  if (!r) state.SkipWithError(r.error().display().c_str());
  benchmark::DoNotOptimize(r);
}

void BM_CheckBaseFirst(benchmark::State& state) {
  fixture();
  // A new cache per iteration keeps one round from reusing the result of the round before.
  for (auto _ : state) run_check(state, std::make_shared<lk::store::BaseCache>());
}
BENCHMARK(BM_CheckBaseFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckBaseCached(benchmark::State& state) {
  fixture();
  auto cache = std::make_shared<lk::store::BaseCache>();
  // Fills the cache before the timed loop, so that even the first iteration finds an entry.
  run_check(state, cache);
  for (auto _ : state) run_check(state, cache);
}
BENCHMARK(BM_CheckBaseCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainStatLoop(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    for (const auto& item : f.written.items) {
      struct stat st {};
      if (::stat(f.written.blob_path(item.file_id).c_str(), &st) == 0) bytes += st.st_size;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PlainStatLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
