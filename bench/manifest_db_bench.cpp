// The Manifest.db row walk (every Files row read and its file record decoded) on a generated
// 300,000-row database, against the sqlite3 command line selecting the same rows into
// /dev/null in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_folder.hpp"

namespace {

namespace fs = std::filesystem;
// Times a walk over a manifest database and sets it beside two other readers of the same rows and
// a loop that only decodes. The three readers share one fixture, whose database is generated on
// first use, before the timed loop starts; the decoding loop needs no database and works on a
// record held in memory. Each benchmark reports iterations times kRows as its items, so the rates
// compare row for row.
constexpr int kRows = 300000;

struct Fixture {
  lk::testkit::TempDir dir{"lk-bench-manifest"};
  fs::path db = dir / "Manifest.db";
  lk::store::OsFs files;
  Fixture() {
    std::vector<lk::testkit::ManifestDbRow> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      // The counter in the file name keeps each path distinct, while the modulo spreads the rows
      // over 500 folders of 600 files: row 1234 becomes Library/Data/folder234/file1234.dat.
      std::string path =
          "Library/Data/folder" + std::to_string(i % 500) + "/file" + std::to_string(i) + ".dat";
      lk::testkit::FileRecord rec;
      rec.size = lk::wire::plist::Value(1000 + i);
      rec.last_modified = lk::wire::plist::Value(1700000000 + i);
      rec.mode = lk::wire::plist::Value(0100644);
      // The 1 is the flags value that both SQL baselines filter on, so they select the rows the
      // walk is expected to count.
      rows.push_back({lk::testkit::file_id_of("HomeDomain", path), "HomeDomain", path, 1,
                      lk::testkit::ManifestDbRow::FileColumn::Blob,
                      lk::testkit::archive_file_record(rec)});
    }
    lk::testkit::write_manifest_db(db, rows);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RowWalk(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    auto r = lk::backup::for_each_file(
        f.files, f.db,
        [&](lk::backup::ManifestRow row) -> lk::Result<void, lk::backup::StoreError> {
          ++rows;
          if (row.meta) bytes += row.meta->size;
          return {};
        },
        nullptr);
    // The count must match exactly, since a walk that stopped early would otherwise pass for a
    // fast one.
    if (!r || rows != kRows) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RowWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3Cli(benchmark::State& state) {
  auto& f = fixture();
  std::string cmd = "sqlite3 -readonly '" + f.db.string() +
                    "' 'SELECT fileID, domain, relativePath, flags, file FROM Files WHERE "
                    "flags = 1' > /dev/null";
  for (auto _ : state) {
    // Each iteration also pays for starting a shell and the sqlite3 process; a nonzero status
    // covers a missing tool as well as a failed query.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed (scripts/setup)");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
// The work happens in a child process, which this process's CPU time would not show, so wall time
// is reported.
BENCHMARK(BM_Sqlite3Cli)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The decoding share of the walk: one file record decoded as often as the walk has rows.
void BM_DecodeRecordOnly(benchmark::State& state) {
  lk::testkit::FileRecord rec;
  rec.size = lk::wire::plist::Value(1234);
  rec.last_modified = lk::wire::plist::Value(1700000000);
  rec.mode = lk::wire::plist::Value(0100644);
  auto blob = lk::testkit::archive_file_record(rec);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (int i = 0; i < kRows; ++i) {
      auto m = lk::backup::decode_file_blob(blob);
      sum += m ? m->size : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DecodeRecordOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The floor: a plain C loop stepping the same query and touching every column.
void BM_PlainSqliteLoop(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE flags = 1", -1, &st,
        nullptr);
    std::uint64_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // SQLite turns the flags integer into text to give its length, so a value of 1 adds one
      // byte.
      for (int c = 0; c < 5; ++c) bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(st, c));
    }
    // The statement has to go first: sqlite3_close refuses a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainSqliteLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
