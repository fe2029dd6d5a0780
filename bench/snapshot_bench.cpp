// Seeding, hashed copies and completion moves against the plain tools on the
// same disk, in one run:
// - seeding 100,000 small files by hard links, each journaled as Seeded and the
// journal
//   committed, against `cp -al` of the same tree (goal: at most 1.5 times its
//   time);
// - seeding 5,000 small files by hashed copies (part file, sync, rename)
// against `cp -a` of
//   the same tree followed by `sha256sum` of every copy;
// - local completion's moves of 100,000 staged files into place, each journaled
// as Moved,
//   against a plain C loop of rename(2) over the same listing.
// The folder is LK_BENCH_DIR when set, else the system's temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/snapshot/completion.hpp"
#include "lk/store/snapshot/seeding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lk::store;

constexpr int kLinkFiles = 100000;
constexpr int kCopyFiles = 5000;
// Must stay equal to kLinkFiles: the move benchmarks share the "base-links" folder with the
// seeding ones, and make_base keeps whichever count asked for that folder first.
constexpr int kMoveFiles = 100000;

// The process id in the name keeps two runs at once apart. Everything these benchmarks write lies
// below this folder, so cleanup() can remove it as a whole.
fs::path bench_root() {
  const char *env = std::getenv("LK_BENCH_DIR");
  fs::path base = env != nullptr ? fs::path(env) : fs::temp_directory_path();
  return base / ("lk-snapshot-bench-" + std::to_string(::getpid()));
}

fs::path bench_dir() {
  fs::path d = bench_root();
  fs::create_directories(d);
  return d;
}

// The product wraps modulo 2^32, and because the multiplier is odd, different indexes still give
// different ids. Index 1 gives 9e3779b1 and index 2 wraps to 3c6ef362, both padded on the left
// with zeros to 40 digits.
std::string id_of(int i) { return fmt::format("{:040x}", static_cast<unsigned>(i) * 2654435761u); }

// A base data root of `n` small files in their two-digit folders.
const std::vector<std::string> &make_base(const fs::path &folder, int n) {
  // Remembers the ids per folder, so the files are written once per process and later benchmarks
  // reuse them. Map entries don't move when others are added, so a returned reference stays valid.
  static std::map<std::string, std::vector<std::string>> made;
  auto &ids = made[folder.string()];
  // A folder already made is returned as it is, whatever `n` says this time.
  if (!ids.empty()) return ids;
  for (int i = 0; i < n; ++i) ids.push_back(id_of(i));
  // Sorting puts ids with the same first two digits next to each other, which lets the callers
  // create a folder just when the prefix changes.
  std::sort(ids.begin(), ids.end());
  for (const auto &id : ids) {
    fs::create_directories(folder / id.substr(0, 2));
    std::FILE *f = std::fopen((folder / id.substr(0, 2) / id).c_str(), "wb");
    // The id is part of the text, so no two files have the same content. Each file is 66 bytes
    // long.
    std::fprintf(f, "content of %s, a small file\n", id.c_str());
    std::fclose(f);
  }
  return ids;
}

// A non-zero exit status marks the benchmark as failed, but control still returns to the caller,
// which goes on to its next statement.
void shell(benchmark::State &state, const std::string &command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

JournalHeader header() {
  JournalHeader h;
  h.engine = "bench";
  h.run_folder_id = "00112233445566778899aabbccddeeff";
  h.udid = "bench";
  h.keep_list = "lumenrik-messages-v1";
  h.planned_mode = "incremental";
  return h;
}

// Does one complete seeding run: it opens a fresh journal, settles the method once, then seeds
// each id and appends its record, and commits at the end. All of this is timed. The caller clears
// "dest" afterwards so the next run starts from nothing.
void seed_all(benchmark::State &state, const fs::path &base, const std::vector<std::string> &ids,
              LinkPolicy policy) {
  OsFs os;
  const fs::path root = bench_dir() / "dest";
  fs::create_directories(state_dir(root));
  auto journal = create_journal(os, journal_path(root), header());
  if (!journal) return state.SkipWithError("journal");
  SeedContext context{os, 0, policy};
  SeedTarget target{root, "snap"};
  auto links = choose_seed_method(context, target, base);
  if (!links) return state.SkipWithError("method");
  std::string prefix;
  for (const auto &id : ids) {
    // The empty starting prefix differs from the first id's two digits, so the first folder is
    // created too.
    if (id.compare(0, 2, prefix) != 0) {
      prefix = id.substr(0, 2);
      if (!os.create_dir_all(target.folder() / prefix)) return state.SkipWithError("mkdir");
    }
    auto seeded = seed_one_file(context, base, target, id, *links);
    if (!seeded) return state.SkipWithError(seeded.error().display().c_str());
    // The record comes from the seeding result, so it is appended after the file has been dealt
    // with, and a failed seed leaves no record.
    if (!append_record(*journal, seeded->record)) return state.SkipWithError("append");
  }
  // One commit covers the records of the whole run, so its cost is spread over all the files.
  if (!commit_journal(*journal, os)) state.SkipWithError("commit");
}

// Expects a running timer and leaves it running, so the deletion isn't measured. It is needed
// between iterations: with "dest" still there, `cp -al base dest` would put its copy inside it
// instead of creating it.
void clear_dest(benchmark::State &state) {
  state.PauseTiming();
  fs::remove_all(bench_dir() / "dest");
  state.ResumeTiming();
}

void BM_SeedLinks100k(benchmark::State &state) {
  const fs::path base = bench_dir() / "base-links";
  // Called before the loop, so writing the base files is not part of the measurement.
  const auto &ids = make_base(base, kLinkFiles);
  for (auto _ : state) {
    seed_all(state, base, ids, LinkPolicy::Link);
    clear_dest(state);
  }
  state.SetItemsProcessed(state.iterations() * kLinkFiles);
}

void BM_CpAl100k(benchmark::State &state) {
  const fs::path base = bench_dir() / "base-links";
  make_base(base, kLinkFiles);
  for (auto _ : state) {
    shell(state, fmt::format("cp -al '{}' '{}'", base.string(), (bench_dir() / "dest").string()));
    clear_dest(state);
  }
  state.SetItemsProcessed(state.iterations() * kLinkFiles);
}

void BM_SeedCopies5k(benchmark::State &state) {
  const fs::path base = bench_dir() / "base-copies";
  const auto &ids = make_base(base, kCopyFiles);
  for (auto _ : state) {
    seed_all(state, base, ids, LinkPolicy::Copy);
    clear_dest(state);
  }
  state.SetItemsProcessed(state.iterations() * kCopyFiles);
}

void BM_CpASha256sum5k(benchmark::State &state) {
  const fs::path base = bench_dir() / "base-copies";
  make_base(base, kCopyFiles);
  const fs::path dest = bench_dir() / "dest";
  for (auto _ : state) {
    // The shell runs each stage only if the one before succeeded. Null-separated names pass
    // through xargs, which may split them over several sha256sum processes.
    shell(state, fmt::format("cp -a '{}' '{}' && cd '{}' && find . -type f -print0 | xargs -0 "
                             "sha256sum > /dev/null",
                             base.string(), dest.string(), dest.string()));
    clear_dest(state);
  }
  state.SetItemsProcessed(state.iterations() * kCopyFiles);
}

// The floor under any durable copy: a plain C loop reading each file, writing it to a part
// file, fsync(2) and rename(2), without hashing.
void BM_PlainDurableCopies5k(benchmark::State &state) {
  const fs::path base = bench_dir() / "base-copies";
  const auto &ids = make_base(base, kCopyFiles);
  const fs::path dest = bench_dir() / "dest";
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    std::string prefix;
    for (const auto &id : ids) {
      if (id.compare(0, 2, prefix) != 0) {
        prefix = id.substr(0, 2);
        fs::create_directories(dest / prefix);
      }
      std::string from = (base / prefix / id).string();
      std::string to = (dest / prefix / id).string();
      std::string part = to + ".lk-part";
      int in = ::open(from.c_str(), O_RDONLY);
      int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      ssize_t n = 0;
      while ((n = ::read(in, buf.data(), buf.size())) > 0) {
        if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) n = -1;
      }
      // The order matters: syncing before the rename means the final name doesn't appear until the
      // content has been flushed.
      if (n < 0 || ::fsync(out) != 0 || ::rename(part.c_str(), to.c_str()) != 0)
        return state.SkipWithError("copy");
      ::close(in);
      ::close(out);
    }
    clear_dest(state);
  }
  state.SetItemsProcessed(state.iterations() * kCopyFiles);
}

// A staging folder of 100,000 files and their places, made before the timing.
struct Staged {
  fs::path folder;
  // The parent of `folder`, so a move takes a file one level up, from snap/Snapshot/<prefix>/<id>
  // to snap/<prefix>/<id>.
  fs::path snapshot;
  std::vector<std::string> rel;
};
// Removes the previous iteration's "dest" itself, so its callers don't use clear_dest. It must be
// called with the timer running, which it pauses and resumes.
Staged stage(benchmark::State &state) {
  state.PauseTiming();
  Staged s{bench_dir() / "dest" / "snap" / "Snapshot", bench_dir() / "dest" / "snap", {}};
  fs::remove_all(bench_dir() / "dest");
  const fs::path base = bench_dir() / "base-links";
  make_base(base, kMoveFiles);
  // The staged files are hard links to the base, so renaming them leaves the base intact for the
  // next iteration. The "/." copies the base's contents, which puts the prefix folders directly
  // under the staging folder.
  shell(state, fmt::format("mkdir -p '{}' && cp -al '{}/.' '{}'", s.folder.string(), base.string(),
                           s.folder.string()));
  state.ResumeTiming();
  return s;
}

void BM_CompletionMoves100k(benchmark::State &state) {
  OsFs os;
  for (auto _ : state) {
    Staged s = stage(state);
    const fs::path root = bench_dir() / "dest";
    // Has to follow stage(), which deletes "dest" along with any earlier journal.
    fs::create_directories(state_dir(root));
    auto journal = create_journal(os, journal_path(root), header());
    if (!journal) return state.SkipWithError("journal");
    std::vector<std::string> listing;
    if (!list_folder_tree(os, s.folder, "", listing)) return state.SkipWithError("list");
    completion_order(listing);
    fs::path made;
    for (const auto &rel : listing) {
      fs::path to = s.snapshot / rel;
      // Skips the create call while successive files share a parent; a parent that comes up again
      // later is just requested again.
      if (to.parent_path() != made) {
        made = to.parent_path();
        if (!os.create_dir_all(made)) return state.SkipWithError("mkdir");
      }
      if (!rename_with_retry(os, s.folder / rel, to)) return state.SkipWithError("rename");
      // Appended after the rename succeeded, with both paths relative to `root` rather than to the
      // staging folder.
      if (!append_record(*journal, Record::Moved{"snap/Snapshot/" + rel, "snap/" + rel}))
        return state.SkipWithError("append");
    }
    if (!commit_journal(*journal, os)) return state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * kMoveFiles);
}

void BM_PlainRenameLoop100k(benchmark::State &state) {
  for (auto _ : state) {
    Staged s = stage(state);
    // stage() has restarted the timer, so it is paused again while the path strings are built. The
    // timed part is then just the mkdir and rename calls.
    state.PauseTiming();
    std::vector<std::pair<std::string, std::string>> moves;
    for (const auto &id : make_base(bench_dir() / "base-links", kMoveFiles)) {
      std::string rel = id.substr(0, 2) + "/" + id;
      moves.emplace_back((s.folder / rel).string(), (s.snapshot / rel).string());
    }
    state.ResumeTiming();
    std::string made;
    for (const auto &[from, to] : moves) {
      std::string parent = to.substr(0, to.rfind('/'));
      // The mkdir result is not looked at: an existing folder is fine, and one that couldn't be
      // made shows up as a failed rename.
      if (parent != made) {
        made = parent;
        ::mkdir(made.c_str(), 0777);
      }
      if (std::rename(from.c_str(), to.c_str()) != 0) return state.SkipWithError("rename");
    }
  }
  state.SetItemsProcessed(state.iterations() * kMoveFiles);
}

void cleanup() {
  // With an error code the removal reports failure without throwing, which matters because this
  // runs from a destructor at exit.
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
}

// Wall time is used because much of the work is waiting for the disk or happens in child
// processes, which this process's CPU time would miss. The fixed iteration count keeps the library
// from repeating such long runs.
BENCHMARK(BM_SeedLinks100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpAl100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SeedCopies5k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CpASha256sum5k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainDurableCopies5k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CompletionMoves100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainRenameLoop100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Its destructor runs when the process exits normally, after all benchmarks, because the base
// folders are shared between them and can't be removed by any single one.
struct Cleanup {
  ~Cleanup() { cleanup(); }
} cleanup_at_exit;

}  // namespace
