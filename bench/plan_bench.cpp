// plan_backup of a data-complete run (the device's manifest received, the run not completed)
// with 100,000 received files, against a plain C loop that stats the same files and reads
// Manifest.db once: no plan can judge the run with less. Counted through the plan's file system:
// the bytes read from the run's Manifest.db per plan, beside the file's size.
// The folder is built once and both sides run warm: dropping the page cache needs root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/snapshot/planner.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/forwarding_fs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lk::store;
using lk::Result;

// Measures planning against a backup folder whose journal tells of an attempt cut off after its
// manifest arrived. The fixture writes the folder, then a journal whose sizes, digests and times
// are read back from those files, and both benchmarks use that one static instance, built before
// their timed loops. The plan goes through a file system wrapper that tallies reads of one watched
// file, while the baseline goes straight to system calls. Both report the same counter names for
// database bytes, database size and file count, so their results can be read side by side.
constexpr int kFiles = 100000;
// Names the snapshot folder under the destination and also starts each path in the journal, so the
// two have to stay the same string.
const std::string kUdid(lk::testkit::kTestUdid);

// Counts what readers opened on one file read, by either read call.
class CountingFs : public lk::testkit::ForwardingFs {
 public:
  // The watched path must already be in lexically normal form, because open() normalizes only the
  // path it is asked for before comparing the two.
  CountingFs(const StoreFs& inner, Path watched)
      : ForwardingFs(inner), watched_(std::move(watched)) {}

  // Only a successful open of the watched file is counted and wrapped. A failed open is returned
  // as it came, and readers of other files are handed back unwrapped, so their reads carry no
  // counting cost.
  [[nodiscard]] Result<std::unique_ptr<FsReader>, IoError> open(const Path& p) const override {
    auto r = inner().open(p);
    if (!r || p.lexically_normal() != watched_) return r;
    opens_.fetch_add(1, std::memory_order_relaxed);
    // The reader keeps a reference to bytes_, so it must not outlive this object.
    return std::unique_ptr<FsReader>(std::make_unique<Reader>(std::move(*r), bytes_));
  }

  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t opens() const { return opens_.load(); }

 private:
  class Reader : public FsReader {
   public:
    Reader(std::unique_ptr<FsReader> inner, std::atomic<std::uint64_t>& bytes)
        : inner_(std::move(inner)), bytes_(bytes) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
      return counted(inner_->read(buf));
    }
    Result<std::size_t, IoError> read_at(std::uint64_t offset,
                                         std::span<std::uint8_t> buf) override {
      return counted(inner_->read_at(offset, buf));
    }
    Result<std::uint64_t, IoError> size() override { return inner_->size(); }
    lk::base::FmtResult describe(lk::base::Formatter& f) const override {
      return inner_->describe(f);
    }

   private:
    // Adds the number of bytes actually delivered, not the size of the buffer: a read that fills
    // 100 bytes of a 4096-byte buffer adds 100. A failed read adds nothing and its error passes
    // through unchanged.
    Result<std::size_t, IoError> counted(Result<std::size_t, IoError> n) {
      if (n) bytes_.fetch_add(*n, std::memory_order_relaxed);
      return n;
    }
    std::unique_ptr<FsReader> inner_;
    std::atomic<std::uint64_t>& bytes_;
  };

  Path watched_;
  // Mutable because open() is const yet has to count. Relaxed additions are enough, as only the
  // totals are used and no other data is ordered by them.
  mutable std::atomic<std::uint64_t> bytes_{0};
  mutable std::atomic<std::uint64_t> opens_{0};
};

struct Fixture {
  lk::testkit::TempDir dir{"lk-bench-plan"};
  Path root = dir / "dest";
  Path snapshot = root / kUdid;
  // Each path here is built from the member before it, so the declaration order matters. This one
  // is normalized to serve as the watched path.
  Path manifest_db = (snapshot / "Manifest.db").lexically_normal();
  std::uint64_t db_size = 0;
  std::vector<std::string> stat_paths;  // the received files and the metadata, for the C loop
  std::string error;

  Fixture() {
    auto spec = lk::testkit::BackupSpec::sample();
    // The sample's own items are dropped so that the loop below supplies exactly kFiles of them;
    // the benchmark later compares files_kept with that number.
    spec.items.clear();
    spec.with_messages_db = false;
    for (int i = 0; i < kFiles; ++i) {
      spec.items.push_back(lk::testkit::backup_item(
          "MediaDomain", "Library/SMS/Attachments/" + std::to_string(i) + ".jpg",
          "attachment " + std::to_string(i)));
    }
    // The folder has to exist before write_run, which hashes and stats the files in it.
    auto written = lk::testkit::write_backup_folder(snapshot, spec);
    if (auto e = write_run(written); !e.empty()) error = std::move(e);
    db_size = fs::file_size(manifest_db);
    // With the four metadata files added below, the baseline stats 100,004 paths.
    for (const auto& item : written.items) stat_paths.push_back(written.blob_path(item.file_id));
    for (const char* name : {"Manifest.db", "Manifest.plist", "Status.plist", "Info.plist"})
      stat_paths.push_back(snapshot / name);
  }

  // The journal as the run store leaves it once the device's part is done: the received files
  // landed in place; the device's metadata sent into its staging folder and moved into place;
  // Info.plist written by the run; the manifest received, the final status, the attempt cut off.
  std::string write_run(const lk::testkit::WrittenBackup& written) const {
    OsFs os;
    JournalHeader header;
    header.engine = "bench";
    header.run_folder_id = "00112233445566778899aabbccddeeff";
    header.udid = kUdid;
    header.keep_list = std::string(Profile{}.word());
    header.planned_mode = "full";
    fs::create_directories(state_dir(root));
    auto journal = create_journal(os, journal_path(root), header);
    if (!journal) return journal.error().display();
    std::vector<Record> records = {Record::AttemptStarted{1, "run", "2024-01-01T00:00:00Z", "full"},
                                   Record::Phase{PhaseMarker::UploadStarted}};
    // Appends a Kept record for one file, or returns an error text; empty means success. The
    // journal path and the host path are separate because the metadata is recorded under Snapshot/
    // although the folder already holds it at its final place. A blob whose id starts with ab is
    // recorded under ab/ followed by the full id.
    auto received = [&](const std::string& rel, const Path& host) -> std::string {
      auto digest = sha256_file(os, host);
      auto st = os.stat(host);
      // Three different misses end here after the digest check: the stat failed, it found no file,
      // or it gave no modification time.
      if (!digest || !st || !*st || !(*st)->modified) return "cannot read " + host.string();
      auto mtime = journal_time_text(static_cast<std::int64_t>((*st)->modified->intervals));
      records.push_back(
          Record::Kept{kUdid + "/" + rel, digest->size, digest->sha256, mtime.value_or("")});
      return {};
    };
    for (const auto& item : written.items) {
      const std::string rel = item.file_id.substr(0, 2) + "/" + item.file_id;
      if (auto e = received(rel, written.blob_path(item.file_id)); !e.empty()) return e;
    }
    for (const char* name : {"Manifest.db", "Manifest.plist", "Status.plist"}) {
      if (auto e = received(std::string("Snapshot/") + name, snapshot / name); !e.empty()) return e;
      // Each move follows the Kept record of the same file, so its source path is already known to
      // the journal at that point.
      records.push_back(Record::Moved{kUdid + "/Snapshot/" + name, kUdid + "/" + name});
    }
    auto info = sha256_file(os, snapshot / "Info.plist");
    if (!info) return info.error().display();
    records.push_back(Record::MetadataReplaced{kUdid + "/Info.plist", info->size, info->sha256});
    records.push_back(Record::Phase{PhaseMarker::ManifestReceived});
    records.push_back(Record::FinalStatus{0, std::string()});
    records.push_back(Record::AttemptEnded{1, "device.disconnected", true});
    // The records go in exactly the order they were gathered, and one commit follows the last of
    // them.
    for (const auto& r : records) {
      if (auto a = append_record(*journal, r); !a) return a.error().display();
    }
    if (auto c = commit_journal(*journal, os); !c) return c.error().display();
    return {};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PlanDataComplete(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  OsFs os;
  // Lives outside the loop, so its totals run over all the iterations and are divided by their
  // number at the end.
  CountingFs counting(os, f.manifest_db);
  lk::backup::ManifestFormat format;
  // One cache serves every plan in this loop, so the per-plan figures average the first plan with
  // those that find the cache already used.
  auto cache = std::make_shared<BaseCache>();
  lk::wire::CancelToken token;
  PlanRequest req;
  req.udid = kUdid;
  req.destination = PlanDestination{f.root, kUdid};
  req.free_space_floor = kPlanFreeSpaceFloor;
  for (auto _ : state) {
    auto d = plan_backup(counting, format, cache, req, token);
    if (!d) {
      state.SkipWithError(d.error().display().c_str());
      return;
    }
    // A plan that judged the run otherwise timed another path.
    if (d->mode != PlanMode::Resume || !d->resume_summary || !d->resume_summary->data_complete ||
        d->resume_summary->files_kept != static_cast<std::uint64_t>(kFiles)) {
      state.SkipWithError("the plan did not find the run data-complete with every file kept");
      return;
    }
    benchmark::DoNotOptimize(d);
  }
  const auto plans = static_cast<double>(state.iterations());
  // An average: 4 plans that read 6 MiB between them show 1.5 MiB each.
  state.counters["db_read_bytes"] = static_cast<double>(counting.bytes()) / plans;
  state.counters["db_opens"] = static_cast<double>(counting.opens()) / plans;
  state.counters["db_size"] = static_cast<double>(f.db_size);
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_PlanDataComplete)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatFilesReadDbOnce(benchmark::State& state) {
  auto& f = fixture();
  std::vector<char> buf(1 << 20);
  std::uint64_t db_read = 0;
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    for (const auto& p : f.stat_paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) bytes += static_cast<std::uint64_t>(st.st_size);
    }
    int fd = ::open(f.manifest_db.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open Manifest.db");
      return;
    }
    // Reads until end of file or an error. db_read keeps growing across iterations and is averaged
    // afterwards, whereas bytes starts again at zero each time.
    ssize_t n = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) db_read += static_cast<std::uint64_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["db_read_bytes"] =
      static_cast<double>(db_read) / static_cast<double>(state.iterations());
  state.counters["db_size"] = static_cast<double>(f.db_size);
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_StatFilesReadDbOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
