#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "live_fixture.hpp"
#include "lk/backup/live/live_run_store.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/file_key.hpp"
#include "lk/testkit/links.hpp"
#include "lk/testkit/placeholder_fs.hpp"

namespace lk::backup::live {
namespace {

using namespace test;

// The sample backup as the base; runs are incremental unless a test says otherwise.
class SeedingTest : public LiveStoreFixture {
 protected:
  void SetUp() override {
    LiveStoreFixture::SetUp();
    BackupStartParams unused;
    with_base(unused);
  }
  BackupStartParams params(RequestedMode mode = RequestedMode::Incremental,
                           std::string run_id = "run-1") {
    auto p = LiveStoreFixture::params(mode, std::move(run_id));
    with_base(p);
    return p;
  }
  // An incremental run whose store works through `through`.
  std::unique_ptr<LiveRunStore> open_through(std::shared_ptr<store::StoreFs> through,
                                             std::optional<BackupStartParams> with = {}) {
    auto p = with ? std::move(*with) : params();
    auto plan = port.select_base(p, token);
    EXPECT_TRUE(plan);
    if (!plan) return nullptr;
    auto store = open_live_run(std::move(through), cache, "test", p, *plan, token, {});
    EXPECT_TRUE(store) << store.error().display();
    return store ? std::move(*store) : nullptr;
  }

  // One attempt whose seeding meets a folder flush that fails with EIO where `match` is on the
  // path: the seeding fails with "flush" and the attempt ends as one that can be resumed.
  void seed_with_a_failing_flush(std::string_view match,
                                 std::optional<BackupStartParams> with = {}) {
    auto faulty = std::make_shared<testkit::FaultFs>();
    faulty->fail(testkit::FsOp::Sync, EIO, std::string(match), 1, 0);
    auto store = open_through(faulty, std::move(with));
    ASSERT_TRUE(store);
    auto failed = store->seed_from_base(token, {});
    ASSERT_FALSE(failed);
    const auto* io = failed.error().get_if<StoreError::Io>();
    ASSERT_NE(io, nullptr) << failed.error().display();
    EXPECT_EQ(io->op, "flush");
    (void)store->end_attempt("destination.write_failed", true, std::nullopt);
  }
};

TEST_F(SeedingTest, SeedsTheMetadataAndTheKeptFilesByLinks) {
  auto store = open(params());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->needs_seeding());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto report = store->seed_from_base(token, [&](std::uint64_t files, std::uint64_t bytes) {
    progress.emplace_back(files, bytes);
  });
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_FALSE(store->needs_seeding());
  // Linked where the volume claims links, else copied (wine's volumes claim none).
  const bool links = testkit::volume_claims_hard_links(root);
  EXPECT_EQ(report->method, links ? ReuseMethod::Link : ReuseMethod::Copy);
  // The messages database, the contacts database, preferences.
  EXPECT_EQ(report->copied, links ? 0U : 3U);
  EXPECT_EQ(report->linked, links ? 3U : 0U);
  std::uint64_t counted = 0;
  for (auto n : {"Status.plist", "Manifest.plist", "Manifest.db"})
    counted += fs::file_size(base / n);
  EXPECT_EQ(report->snapshot_only_bytes, counted);  // Info.plist left out
  ASSERT_EQ(progress.size(), 3U);
  EXPECT_EQ(progress.back().first, 3U);
  EXPECT_EQ(progress.back().second, report->bytes_reused);
  for (int i = 0; i < 256; ++i) {
    EXPECT_TRUE(fs::is_directory(root / kUdid / fmt::format("{:02x}", i)));
  }
  auto records = journal_records(root);
  EXPECT_EQ(seeded_paths(records).size(), 7U);
  ASSERT_TRUE(std::holds_alternative<Record::Phase>(records.back().value));
  int shared = 0;
  for (const auto& id : kept_ids) {
    const auto a = testkit::file_key(root / kUdid / id.substr(0, 2) / id);
    if (!a) continue;  // discarded
    const auto b = testkit::file_key(base / id.substr(0, 2) / id);
    ASSERT_TRUE(b) << id;
    EXPECT_EQ(a == b, links) << id;
    ++shared;
  }
  EXPECT_EQ(shared, 3);
  // Seeding supplied the messages database; the engine reads its digest from the journal
  // state or the file.
  auto sms = store->describe_seeded_file(EarlyReadFile::SmsDb, token);
  ASSERT_TRUE(sms);
  ASSERT_TRUE(*sms);
  EXPECT_EQ((*sms)->size, fs::file_size(base / kept_ids[0].substr(0, 2) / kept_ids[0]));
  auto wal = store->describe_seeded_file(EarlyReadFile::SmsDbWal, token);
  ASSERT_TRUE(wal);
  EXPECT_FALSE(*wal);

  // The manifest presented to the device lists the two discarded rows virtually, once.
  ASSERT_TRUE(store->prepare_presented_manifest(token));
  auto virtual_count = [&] {
    std::size_t n = 0;
    for (const auto& [k, e] : store->kept_paths().entries()) {
      n += e.origin.kind == store::LedgerOrigin::Kind::Discarded ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(virtual_count(), 2U);
  ASSERT_TRUE(store->prepare_presented_manifest(token));
  EXPECT_EQ(virtual_count(), 2U);
}

// Records the folders forced to disk and, per journal commit, the lines it carried.
class DurabilityLog : public testkit::ForwardingFs {
 public:
  DurabilityLog(std::shared_ptr<const store::StoreFs> inner, store::Path journal)
      : ForwardingFs(std::move(inner)), journal_(std::move(journal)) {}

  struct Event {
    std::optional<store::Path> synced;  // a folder, or the volume when empty
    std::string committed;              // the lines of a journal commit
  };
  std::vector<Event>& events() const { return events_; }

  [[nodiscard]] Result<void, store::IoError> sync(const store::Path& p) const override {
    auto r = ForwardingFs::sync(p);
    if (r) events_.push_back(Event{p, {}});
    return r;
  }
  [[nodiscard]] Result<void, store::IoError> sync_volume(const store::Path& p) const override {
    auto r = ForwardingFs::sync_volume(p);
    if (r) events_.push_back(Event{store::Path(), {}});
    return r;
  }
  [[nodiscard]] Result<std::unique_ptr<store::FsWriter>, store::IoError> append(
      const store::Path& p) const override {
    auto w = ForwardingFs::append(p);
    if (!w || p != journal_) return w;
    return std::unique_ptr<store::FsWriter>(std::make_unique<Writer>(std::move(*w), events_));
  }
  // A new journal goes on through the writer of its part file.
  [[nodiscard]] Result<std::unique_ptr<store::FsWriter>, store::IoError> create(
      const store::Path& p) const override {
    auto w = ForwardingFs::create(p);
    if (!w || p != store::part_path(journal_)) return w;
    return std::unique_ptr<store::FsWriter>(std::make_unique<Writer>(std::move(*w), events_));
  }

 private:
  class Writer : public store::FsWriter {
   public:
    Writer(std::unique_ptr<store::FsWriter> inner, std::vector<Event>& events)
        : inner_(std::move(inner)), events_(events) {}
    Result<std::size_t, store::IoError> write(store::Bytes bytes) override {
      auto n = inner_->write(bytes);
      if (n) text_.append(reinterpret_cast<const char*>(bytes.data()), *n);
      return n;
    }
    Result<void, store::IoError> flush() override { return inner_->flush(); }
    Result<void, store::IoError> sync() override {
      auto r = inner_->sync();
      if (r) events_.push_back(Event{std::nullopt, std::exchange(text_, {})});
      return r;
    }
    base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }

   private:
    std::unique_ptr<store::FsWriter> inner_;
    std::vector<Event>& events_;
    std::string text_;
  };

  store::Path journal_;
  mutable std::vector<Event> events_;
};

// Fails the test for every seeded record that was committed before the folder of its name was
// forced to disk (or the whole volume); the number of records looked at.
std::size_t expect_names_on_disk_before_records(const DurabilityLog& log, const fs::path& root) {
  std::vector<store::Path> synced;
  bool volume = false;
  std::size_t checked = 0;
  for (const auto& e : log.events()) {
    if (e.synced) {
      if (e.synced->empty()) volume = true;
      synced.push_back(*e.synced);
      continue;
    }
    std::istringstream lines(e.committed);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"kind\":\"seeded\"") == std::string::npos) continue;
      const auto at = line.find("\"path\":\"") + 8;
      const std::string path = line.substr(at, line.find('"', at) - at);
      const store::Path folder = (root / fs::path(path)).parent_path();
      EXPECT_TRUE(volume || std::find(synced.begin(), synced.end(), folder) != synced.end())
          << path << " committed before " << folder.string() << " was forced to disk";
      ++checked;
    }
    synced.clear();
    volume = false;
  }
  return checked;
}

// A seeded file's record is committed only once its name is on disk: the folder it was linked
// or copied into is forced to disk (or the whole volume) after it and before the commit.
TEST_F(SeedingTest, NoSeededRecordIsCommittedBeforeItsFolderIsOnDisk) {
  auto log = std::make_shared<DurabilityLog>(fsys, store::journal_path(root));
  auto store = open_through(log);
  ASSERT_TRUE(store);
  log->events().clear();
  auto report = store->seed_from_base(token, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(expect_names_on_disk_before_records(*log, root), 7U);  // four metadata, three blobs
}

// A folder of seeded names that cannot be flushed fails the seeding, and none of the records
// waiting on it is committed, not even by the end of the attempt; the resumed run seeds them.
TEST_F(SeedingTest, AFolderThatCannotBeFlushedCommitsNoSeededRecord) {
  seed_with_a_failing_flush(kUdid);
  EXPECT_EQ(seeded_paths(journal_records(root)).size(), 0U);
  auto p = params(RequestedMode::Resume);
  p.run_id = "run-2";
  auto store = open(p);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->needs_seeding());
  auto report = store->seed_from_base(token, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(seeded_paths(journal_records(root)).size(), 7U);
}

TEST_F(SeedingTest, CopyPolicyCopiesEveryFile) {
  auto p = params();
  p.link_policy = LinkPolicy::Copy;
  auto store = open(p);
  ASSERT_TRUE(store);
  auto report = store->seed_from_base(token, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->method, ReuseMethod::Copy);
  EXPECT_EQ(report->copied, 3U);
  EXPECT_EQ(report->linked, 0U);
  // The copy's digest was journaled; a copy whose length changed since is no seeded file.
  auto sms = store->describe_seeded_file(EarlyReadFile::SmsDb, token);
  ASSERT_TRUE(sms && *sms);
  { std::ofstream(root / kUdid / kept_ids[0].substr(0, 2) / kept_ids[0], std::ios::app) << "x"; }
  auto changed = store->describe_seeded_file(EarlyReadFile::SmsDb, token);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

TEST_F(SeedingTest, AnInterruptedSeedingResumesWithoutSeedingTwice) {
  {
    auto store = open(params());
    ASSERT_TRUE(store);
    wire::CancelToken stop;
    auto report = store->seed_from_base(stop, [&](std::uint64_t files, std::uint64_t) {
      if (files == 1) stop.cancel(wire::CancelReason::User);
    });
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is<StoreError::Cancelled>());
    EXPECT_TRUE(store->needs_seeding());
    ASSERT_TRUE(store->end_attempt("cancelled", true, std::nullopt));
  }
  EXPECT_EQ(seeded_paths(journal_records(root)).size(), 5U);  // four metadata files, one blob
  auto p = params(RequestedMode::Resume);
  p.run_id = "run-2";
  auto store = open(p);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->needs_seeding());
  std::uint64_t last = 0;
  auto report =
      store->seed_from_base(token, [&](std::uint64_t files, std::uint64_t) { last = files; });
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(last, 3U);
  EXPECT_EQ(report->linked + report->copied, 3U);
  EXPECT_EQ(report->linked, testkit::volume_claims_hard_links(root) ? 3U : 0U);
  auto paths = seeded_paths(journal_records(root));
  EXPECT_EQ(paths.size(), 7U);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
}

TEST_F(SeedingTest, AManifestChangedSinceValidationIsRefusedAndRemoved) {
  auto store = open(params());
  ASSERT_TRUE(store);
  { std::ofstream(base / "Manifest.db", std::ios::app) << "x"; }
  auto report = store->seed_from_base(token, {});
  ASSERT_FALSE(report);
  const auto* rejected = report.error().get_if<StoreError::BaseRejected>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->check, store::BaseCheck::B5ManifestDb);
  EXPECT_EQ(rejected->detail, "Manifest.db changed since validation");
  EXPECT_FALSE(fs::exists(root / kUdid / "Manifest.db"));
}

TEST_F(SeedingTest, AFullRunNeedsNoSeedingAndPresentsNothingVirtually) {
  auto p = params(RequestedMode::Full);
  p.base.reset();
  auto store = open(p);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->needs_seeding());
  ASSERT_TRUE(store->prepare_presented_manifest(token));
  EXPECT_EQ(store->kept_paths().size(), 0U);
}

// Also where a sync engine has made the snapshot's folders placeholders: they are folders.
TEST_F(SeedingTest, AnUnfinishedFullResetIsFinishedKeepingTheStagingFolder) {
  for (const bool placeholders : {false, true}) {
    SCOPED_TRACE(placeholders ? "placeholders" : "plain folders");
    fs::remove_all(root);
    fs::create_directories(root);
    auto p = params(RequestedMode::Full);
    p.base.reset();
    {
      auto first = open(p);
      ASSERT_TRUE(first);
      ASSERT_TRUE(first->journal_record(Record::ResetStarted{"R3", true}));
      ASSERT_TRUE(first->end_attempt("device.disconnected", true, std::nullopt));
    }
    testkit::write_bytes(root / kUdid / "Status.plist", "old");
    fs::create_directories(root / kUdid / "ab");
    testkit::write_bytes(root / kUdid / "ab" / "blob", "old");
    fs::create_directories(root / kUdid / "SNAPSHOT" / "cd");
    testkit::write_bytes(root / kUdid / "SNAPSHOT" / "cd" / "staged", "keep");
    auto shown = std::make_shared<testkit::PlaceholderFs>(std::make_shared<store::OsFs>());
    if (placeholders) {
      shown->mark(root / kUdid);
      for (const char* rel : {"Status.plist", "ab", "SNAPSHOT", "SNAPSHOT/cd"})
        shown->mark(root / kUdid / rel);
    }

    auto resume = params(RequestedMode::Resume);
    resume.base.reset();
    resume.run_id = "run-2";
    auto store = open_through(shown, resume);
    ASSERT_TRUE(store);
    ASSERT_TRUE(std::holds_alternative<ResetRoot>(store->pending_work()));
    ASSERT_TRUE(store->needs_seeding());
    auto report = store->seed_from_base(token, {});
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, SeedOutcome{});
    EXPECT_FALSE(store->needs_seeding());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(store->pending_work()));
    EXPECT_FALSE(fs::exists(root / kUdid / "Status.plist"));
    EXPECT_FALSE(fs::exists(root / kUdid / "ab"));
    EXPECT_TRUE(fs::exists(root / kUdid / "SNAPSHOT" / "cd" / "staged"));
    std::size_t started = 0, done = 0;
    for (const auto& r : journal_records(root)) {
      started += std::holds_alternative<Record::ResetStarted>(r.value) ? 1 : 0;
      done += std::holds_alternative<Record::ResetDone>(r.value) ? 1 : 0;
    }
    EXPECT_EQ(started, 1U);  // finished, not started again
    EXPECT_EQ(done, 1U);
  }
}

TEST_F(SeedingTest, AnIncrementalResetParksTheIntactReceivedFiles) {
  const std::string intact_id = "ab" + std::string(38, '1');
  const std::string changed_id = "ab" + std::string(38, '2');
  auto blob = [&](const std::string& id) {
    return DevicePath{kUdid + "/ab/" + id, ItemKind::blob(id, false)};
  };
  auto staged = [&](const std::string& id) {
    return DevicePath{kUdid + "/Snapshot/ab/" + id, ItemKind::blob(id, true)};
  };
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  {
    auto store = open(params());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->seed_from_base(token, {}));
    for (const auto& id : {intact_id, changed_id}) {
      ASSERT_TRUE(store->begin_file(id == intact_id ? staged(id) : blob(id)));
      ASSERT_TRUE(store->write_file_data(bytes("received " + id)));
      ASSERT_TRUE(store->finish_file());
    }
    ASSERT_TRUE(store->commit_journal());
    ASSERT_TRUE(store->end_attempt("device.disconnected", true, std::nullopt));
  }
  // The snapshot's Status.plist no longer matches what seeding recorded: the root is reset.
  { std::ofstream(root / kUdid / "Status.plist", std::ios::app) << "x"; }
  {
    // Same length and time, other bytes: only its digest tells.
    const auto changed = root / kUdid / "ab" / changed_id;
    const auto when = fs::last_write_time(changed);
    std::string text = "received " + changed_id;
    text[0] = 'R';
    testkit::write_bytes(changed, text);
    fs::last_write_time(changed, when);
  }
  auto p = params(RequestedMode::Resume);
  p.run_id = "run-2";
  auto store = open(p);
  ASSERT_TRUE(store);
  const auto* reset = std::get_if<ResetRoot>(&store->pending_work());
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->check, store::ResumeCheck::R4Metadata);
  EXPECT_FALSE(reset->full);
  auto report = store->seed_from_base(token, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->seeded(), 3U);
  const auto parked = store::parked_dir(root);
  EXPECT_TRUE(fs::exists(parked / intact_id));
  EXPECT_FALSE(fs::exists(parked / changed_id));
  EXPECT_FALSE(fs::exists(root / kUdid / "Snapshot" / "ab" / intact_id));
  EXPECT_FALSE(fs::exists(root / kUdid / "ab" / changed_id));
  std::vector<std::string> parked_from;
  for (const auto& r : journal_records(root)) {
    if (const auto* x = std::get_if<Record::Parked>(&r.value)) parked_from.push_back(x->from);
  }
  EXPECT_EQ(parked_from, std::vector<std::string>{kUdid + "/Snapshot/ab/" + intact_id});

  // Without the device's staged Manifest.db to fit it against, the parked file is not promoted:
  // the move answers NotFound and reports no promotion, though the survey found the file.
  auto moved = store->apply_device_request(
      DeviceRequest{DeviceRequest::MoveItems{{{staged(intact_id), blob(intact_id)}}}});
  ASSERT_TRUE(moved) << moved.error().display();
  const auto& answer = std::get<FsReply::Reply>(moved->v);
  EXPECT_EQ(answer.status.kind, FileOpStatus::Kind::NotFound);
  EXPECT_EQ(answer.effects.promoted, 0U);
  EXPECT_EQ(answer.effects.promoted_bytes, 0U);
  EXPECT_TRUE(fs::exists(parked / intact_id));
}

// A received file parked by a reset is journaled only once the parked folder holding its new
// name is on disk. A flush that fails commits no Parked record and no ResetStarted, now or when
// the attempt ends, and the run resumes into the same reset.
TEST_F(SeedingTest, ParkedFilesAreOnDiskBeforeTheirRecords) {
  const std::string id = "ab" + std::string(38, '1');
  const DevicePath staged{kUdid + "/Snapshot/ab/" + id, ItemKind::blob(id, true)};
  const std::string text = "received " + id;
  {
    auto store = open(params());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->seed_from_base(token, {}));
    ASSERT_TRUE(store->begin_file(staged));
    ASSERT_TRUE(store->write_file_data(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    ASSERT_TRUE(store->finish_file());
    ASSERT_TRUE(store->commit_journal());
    ASSERT_TRUE(store->end_attempt("device.disconnected", true, std::nullopt));
  }
  // The snapshot's Status.plist no longer matches what seeding recorded: the root is reset.
  { std::ofstream(root / kUdid / "Status.plist", std::ios::app) << "x"; }
  auto resume = params(RequestedMode::Resume);
  resume.run_id = "run-2";
  const auto parked_records = [&] {
    std::size_t parked = 0;
    std::size_t started = 0;
    for (const auto& r : journal_records(root)) {
      parked += std::holds_alternative<Record::Parked>(r.value) ? 1 : 0;
      started += std::holds_alternative<Record::ResetStarted>(r.value) ? 1 : 0;
    }
    return std::pair{parked, started};
  };
  seed_with_a_failing_flush("parked", resume);
  EXPECT_TRUE(fs::exists(store::parked_dir(root) / id));
  EXPECT_EQ(parked_records(), (std::pair<std::size_t, std::size_t>{0, 0}));

  auto log = std::make_shared<DurabilityLog>(fsys, store::journal_path(root));
  auto store = open_through(log, resume);
  ASSERT_TRUE(store);
  ASSERT_NE(std::get_if<ResetRoot>(&store->pending_work()), nullptr);
  log->events().clear();
  auto report = store->seed_from_base(token, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(parked_records(), (std::pair<std::size_t, std::size_t>{1, 1}));
  bool parked_folder_synced = false;
  bool checked = false;
  for (const auto& e : log.get()->events()) {
    if (e.synced) {
      if (e.synced->empty() || *e.synced == store::parked_dir(root)) parked_folder_synced = true;
      continue;
    }
    if (e.committed.find("\"kind\":\"parked\"") == std::string::npos) continue;
    EXPECT_TRUE(parked_folder_synced) << "Parked committed before its folder was forced to disk";
    checked = true;
  }
  EXPECT_TRUE(checked);
}

// A base whose kept files fill most prefix folders: seeding links folders on helper threads
// while the seeding thread journals, so what is journaled is checked for order and
// completeness, against the files on disk.
class ManyFoldersSeedingTest : public SeedingTest {
 protected:
  static constexpr int kExtra = 600;
  void SetUp() override {
    LiveStoreFixture::SetUp();
    auto spec = testkit::BackupSpec::sample();
    for (int i = 0; i < kExtra; ++i) {
      spec.items.push_back(testkit::backup_item(
          "HomeDomain", fmt::format("Library/SMS/Attachments/a{}.jpg", i), fmt::format("{}", i)));
      extra_ids.push_back(spec.items.back().file_id.empty()
                              ? testkit::file_id_of("HomeDomain", spec.items.back().relative_path)
                              : spec.items.back().file_id);
    }
    std::sort(extra_ids.begin(), extra_ids.end());
    written = testkit::write_backup_folder(base, spec);
    for (const auto& item : written.items) {
      if (item.blob_written) kept_ids.push_back(item.file_id);
    }
    BackupStartParams unused;
    with_base(unused);
  }
  // The file ids of the journal's seeded blobs, in journal order.
  std::vector<std::string> seeded_ids() const {
    std::vector<std::string> out;
    for (const auto& path : seeded_paths(journal_records(root))) {
      const std::string id = path.substr(path.rfind('/') + 1);
      if (id.size() == 40) out.push_back(id);
    }
    return out;
  }
  fs::path in_snapshot(const std::string& id) const { return root / kUdid / id.substr(0, 2) / id; }
  fs::path in_base(const std::string& id) const { return base / id.substr(0, 2) / id; }
  bool linked(const std::string& id) const {
    const auto a = testkit::file_key(in_snapshot(id));
    const auto b = testkit::file_key(in_base(id));
    return a && b && *a == *b;
  }
  static constexpr std::size_t kKept = kExtra + 3;
  std::vector<std::string> extra_ids;
};

TEST_F(ManyFoldersSeedingTest, EveryFolderIsLinkedAndJournaledInOrderAfterItsNames) {
  if (!testkit::volume_claims_hard_links(root)) GTEST_SKIP() << "the volume claims no links";
  auto log = std::make_shared<DurabilityLog>(fsys, store::journal_path(root));
  auto store = open_through(log);
  ASSERT_TRUE(store);
  log->events().clear();
  std::vector<std::uint64_t> progress;
  auto report = store->seed_from_base(
      token, [&](std::uint64_t files, std::uint64_t) { progress.push_back(files); });
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->linked, kKept);
  EXPECT_EQ(report->copied, 0U);
  ASSERT_EQ(progress.size(), kKept);
  for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], i + 1);
  const auto ids = seeded_ids();
  ASSERT_EQ(ids.size(), kKept);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) EXPECT_TRUE(linked(id)) << id;
  EXPECT_EQ(expect_names_on_disk_before_records(*log, root), kKept + 4);
}

// What an interrupted attempt may leave: links it made but did not journal, and another file
// where a link belongs. Seeding takes the links as they are and replaces the other file.
TEST_F(ManyFoldersSeedingTest, LinksLeftUnjournaledAreTakenAndOtherFilesReplaced) {
  if (!testkit::volume_claims_hard_links(root)) GTEST_SKIP() << "the volume claims no links";
  auto store = open(params());
  ASSERT_TRUE(store);
  for (std::size_t i = 0; i < extra_ids.size(); i += 5) {
    fs::create_directories(in_snapshot(extra_ids[i]).parent_path());
    fs::create_hard_link(in_base(extra_ids[i]), in_snapshot(extra_ids[i]));
  }
  const std::string& other = extra_ids[extra_ids.size() / 2 + 1];
  fs::create_directories(in_snapshot(other).parent_path());
  std::ofstream(in_snapshot(other)) << "another file";
  auto report = store->seed_from_base(token, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->linked, kKept);
  const auto ids = seeded_ids();
  ASSERT_EQ(ids.size(), kKept);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (const auto& id : ids) EXPECT_TRUE(linked(id)) << id;
}

// A base file gone since the check ends seeding with the link's error at its place: the files
// before it are journaled, none after it, and a resume seeds the rest once each.
TEST_F(ManyFoldersSeedingTest, AFileGoneFromTheBaseStopsSeedingAtItsPlaceAndAResumeFinishes) {
  if (!testkit::volume_claims_hard_links(root)) GTEST_SKIP() << "the volume claims no links";
  const std::string& gone = extra_ids[extra_ids.size() / 2];
  const fs::path aside = dir / "aside";
  {
    auto store = open(params());
    ASSERT_TRUE(store);
    fs::rename(in_base(gone), aside);
    auto report = store->seed_from_base(token, {});
    ASSERT_FALSE(report);
    const auto* io = report.error().get_if<StoreError::Io>();
    ASSERT_NE(io, nullptr) << report.error().display();
    EXPECT_EQ(io->op, "link");
    ASSERT_TRUE(store->end_attempt("failed", true, std::nullopt));
  }
  const auto before = seeded_ids();
  EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
  EXPECT_TRUE(before.empty() || before.back() < gone);
  fs::rename(aside, in_base(gone));
  auto p = params(RequestedMode::Resume);
  p.run_id = "run-2";
  auto store = open(p);
  ASSERT_TRUE(store);
  auto report = store->seed_from_base(token, {});
  ASSERT_TRUE(report) << report.error().display();
  const auto ids = seeded_ids();
  ASSERT_EQ(ids.size(), kKept);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // Every kept file before the gone one was journaled by the failed attempt.
  EXPECT_EQ(before.size(),
            static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), gone) - ids.begin()));
  for (const auto& id : ids) EXPECT_TRUE(linked(id)) << id;
}

}  // namespace
}  // namespace lk::backup::live
