// The run journal's two costs. A commit (one record appended, written and forced to disk)
// against the raw system calls for the same bytes: open for appending, write, fsync, close;
// and a plain write + fsync on a file kept open. Replay of a 1M-line journal (decode, check,
// fold) against CRC-32C alone over the same bytes, the floor of any checked read.
// Files go to a folder under the current directory, so that fsync meets a real disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/crc32c.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"

namespace {

using namespace lk::store;

const std::filesystem::path& bench_root() {
  static const std::filesystem::path root = [] {
    auto p = std::filesystem::current_path() / "journal-bench-tmp";
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p / ".lumenrik-run");
    return p;
  }();
  return root;
}

JournalHeader bench_header() {
  JournalHeader h;
  h.engine = "0.1.0";
  h.run_folder_id = "0123456789abcdef4123856789abcdef";
  h.udid = "00008030-001A2B3C4D5E6F70";
  h.keep_list = "lumenrik-messages-v1";
  h.planned_mode = "full";
  return h;
}

std::string hex40(std::uint64_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(40, '0');
  for (int i = 39; i >= 0 && n != 0; --i, n >>= 4) s[static_cast<std::size_t>(i)] = kHex[n & 0xF];
  // Spread the blobs over the prefix folders like real file ids.
  s[0] = kHex[(n * 7) & 0xF];
  return s;
}

// A received file as the run store journals it: the ledger entry, then the landed file.
Record ledger_for(std::uint64_t n) {
  const std::string id = hex40(n * 2654435761u);
  return Record::Ledger{
      LedgerOp::Add{"00008030-001A2B3C4D5E6F70/Snapshot/" + id.substr(0, 2) + "/" + id, n * 17}};
}
Record kept_for(std::uint64_t n) {
  const std::string id = hex40(n * 2654435761u);
  return Record::Kept{"00008030-001A2B3C4D5E6F70/Snapshot/" + id.substr(0, 2) + "/" + id, n * 17,
                      std::string(64, 'c'), "2024-05-01T10:11:12.1234567Z"};
}

void BM_Commit(benchmark::State& state) {
  OsFs fs;
  const auto path = journal_path(bench_root());
  std::filesystem::remove(path);
  auto journal = create_journal(fs, path, bench_header());
  if (!journal) {
    state.SkipWithError("cannot create the journal");
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    (void)append_record(*journal, kept_for(++n));
    if (!commit_journal(*journal, fs)) {
      state.SkipWithError("commit failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Commit)->UseRealTime();

// The same line each time; its length is that of a committed record.
std::string sample_line() { return *encode_journal_line(1234, kept_for(1234)); }

void BM_RawOpenWriteFsyncClose(benchmark::State& state) {
  const auto path = bench_root() / ".lumenrik-run" / "raw-open.lkj";
  std::filesystem::remove(path);
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::close(fd);
  }
  const std::string line = sample_line();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("raw write failed");
      return;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOpenWriteFsyncClose)->UseRealTime();

void BM_RawWriteFsync(benchmark::State& state) {
  const auto path = bench_root() / ".lumenrik-run" / "raw-kept-open.lkj";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  const std::string line = sample_line();
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("raw write failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteFsync)->UseRealTime();

constexpr std::uint64_t kReplayLines = 1'000'000;

const std::string& replay_text() {
  static const std::string text = [] {
    std::string s = *encode_journal_line(0, Record(bench_header()));
    s +=
        *encode_journal_line(1, Record::AttemptStarted{1, "run-1", "2024-05-01T10:00:00Z", "full"});
    s += *encode_journal_line(2, Record::Phase{PhaseMarker::UploadStarted});
    std::uint64_t seq = 3;
    for (std::uint64_t n = 0; seq < kReplayLines; ++n) {
      s += *encode_journal_line(seq++, ledger_for(n));
      if (seq < kReplayLines) s += *encode_journal_line(seq++, kept_for(n));
    }
    return s;
  }();
  return text;
}

void BM_ReplayInMemory(benchmark::State& state) {
  const std::string& text = replay_text();
  for (auto _ : state) {
    auto read = parse_journal(std::vector<std::uint8_t>(text.begin(), text.end()));
    if (!read || read->records.size() != kReplayLines - 1) {
      state.SkipWithError("replay failed");
      return;
    }
    benchmark::DoNotOptimize(read->state.files.size());
    // Freeing a million records is the caller's cost, not the replay's.
    state.PauseTiming();
    read = lk::make_unexpected(StoreError(StoreError::Cancelled{}));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReplayLines));
}
BENCHMARK(BM_ReplayInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadJournalFile(benchmark::State& state) {
  const std::string& text = replay_text();
  OsFs fs;
  const auto path = bench_root() / ".lumenrik-run" / "replay.lkj";
  {
    auto w = fs.create(path);
    if (!w || !(*w)->write_all(std::string_view(text)) || !(*w)->sync()) {
      state.SkipWithError("cannot write the journal");
      return;
    }
  }
  for (auto _ : state) {
    auto read = read_journal(fs, path);
    if (!read || read->records.size() != kReplayLines - 1) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(read->state.files.size());
    state.PauseTiming();
    read = lk::make_unexpected(StoreError(StoreError::Cancelled{}));
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReplayLines));
}
BENCHMARK(BM_ReadJournalFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap bytes per file of the run state (the folded journal) at 100,000 files: kept in the
// staging folder with a verdict date, then moved to their places, and seeded from a base.
// Counted with the allocator's own statistics, so the figure includes its overhead.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_RunStateBytesPerFile(benchmark::State& state) {
  constexpr std::uint64_t kFiles = 100000;
  const std::string dev = "00008030-001A2B3C4D5E6F70";
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    double kept = 0, moved = 0, seeded = 0;
    {
      JournalState s;
      apply_record(s, Record::DeviceVerdict{true, "uuid", "", "", "2024-05-01T10:11:12Z"});
      for (std::uint64_t n = 0; n < kFiles; ++n) apply_record(s, kept_for(n));
      kept = static_cast<double>(heap_in_use() - before) / kFiles;
      for (std::uint64_t n = 0; n < kFiles; ++n) {
        const std::string id = hex40(n * 2654435761u);
        const std::string rest = "/" + id.substr(0, 2) + "/" + id;
        apply_record(s, Record::Moved{dev + "/Snapshot" + rest, dev + rest});
      }
      moved = static_cast<double>(heap_in_use() - before) / kFiles;
    }
    {
      JournalState s;
      for (std::uint64_t n = 0; n < kFiles; ++n) {
        const std::string id = hex40(n * 2654435761u);
        apply_record(s, Record::Seeded{dev + "/" + id.substr(0, 2) + "/" + id, n * 17, "link",
                                       std::string(64, 'c')});
      }
      seeded = static_cast<double>(heap_in_use() - before) / kFiles;
    }
    state.counters["kept_B_per_file"] = kept;
    state.counters["moved_B_per_file"] = moved;
    state.counters["seeded_B_per_file"] = seeded;
  }
}
BENCHMARK(BM_RunStateBytesPerFile)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Crc32cOverReplayText(benchmark::State& state) {
  const std::string& text = replay_text();
  for (auto _ : state) benchmark::DoNotOptimize(crc32c(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Crc32cOverReplayText)->Unit(benchmark::kMillisecond);

void BM_Crc32cTableOverReplayText(benchmark::State& state) {
  const std::string& text = replay_text();
  for (auto _ : state) benchmark::DoNotOptimize(crc32c_extend_table(0, text.data(), text.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Crc32cTableOverReplayText)->Unit(benchmark::kMillisecond);

}  // namespace
