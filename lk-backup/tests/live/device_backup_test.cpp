// Whole attempts through the live ports against the simulated usbmuxd and device: lockdown,
// notification_proxy, the sync lock over AFC and mobilebackup2 running a full backup and then
// an incremental one seeded from it. The snapshots must hold the device's bytes and the base
// must come out of the second run unchanged.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "../serve_test_doubles.hpp"
#include "lk/backup/engine/attempt.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/backup/live/live_device.hpp"
#include "lk/backup/live/live_formats.hpp"
#include "lk/backup/live/live_store.hpp"
#include "lk/base/text.hpp"
#include "lk/store/base_cache.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/snapshot/planner.hpp"
#include "lk/testkit/backup_device.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/backup_scripts.hpp"
#include "lk/testkit/busy_open_files_fs.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/file_time.hpp"
#include "lk/testkit/forwarding_fs.hpp"
#include "lk/testkit/links.hpp"
#include "lk/testkit/open_file_rule_fs.hpp"
#include "lk/testkit/snapshot_check.hpp"
#include "lk/testkit/tree_hash.hpp"
#include "lk/tls/connector.hpp"

namespace lk::backup {
namespace {

namespace fs = std::filesystem;
using testkit::blob;
using testkit::DeviceContents;
using testkit::expect_snapshot;
using testkit::hash_tree;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string outcome_text(const Result<AttemptOutcome, BackupError>& r) {
  if (!r) return "not accepted: " + r.error().display();
  return std::string(wire_word(r->outcome)) + (r->error ? ": " + r->error->display() : "");
}

// OsFs that keeps, per folder, the names made in it (files created, copied, moved or linked
// there, folders made) since the folder was last flushed or the volume synced. When a journal
// write holding the completion is forced to disk, it notes which names beneath `watched` (or
// `watched` itself) were still unflushed: a power cut then could lose them from a snapshot the
// journal calls complete. Without `volume_sync` the volume cannot be synced as a whole, as on
// Windows.
class NameLedgerFs final : public testkit::ForwardingFs {
 public:
  NameLedgerFs(const fs::path& watched, bool volume_sync)
      : ForwardingFs(std::make_shared<store::OsFs>()),
        state_(std::make_shared<State>()),
        volume_sync_(volume_sync) {
    state_->watched = watched.lexically_normal();
  }
  bool completion_seen() const {
    std::lock_guard g(state_->mutex);
    return state_->completion_seen;
  }
  std::vector<std::string> unflushed_at_completion() const {
    std::lock_guard g(state_->mutex);
    return state_->unflushed;
  }

  base::FmtResult describe(base::Formatter& f) const override { return f.write("NameLedgerFs"); }
  Result<void, store::IoError> create_dir_all(const store::Path& p) const override {
    std::vector<store::Path> made;
    for (store::Path q = p.lexically_normal(); q.has_relative_path(); q = q.parent_path()) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(q, ec))) break;
      made.push_back(q);
    }
    auto r = inner().create_dir_all(p);
    if (r) {
      for (const auto& q : made) named(q);
    }
    return r;
  }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> create(
      const store::Path& p) const override {
    auto w = inner().create(p);
    if (!w) return w;
    named(p);
    // A new journal goes on through the writer of its part file.
    if (p.filename() != "journal.lkj.lk-part") return w;
    return std::unique_ptr<store::FsWriter>(std::make_unique<JournalWriter>(std::move(*w), state_));
  }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> append(
      const store::Path& p) const override {
    auto w = inner().append(p);
    if (!w || p.filename() != "journal.lkj") return w;
    return std::unique_ptr<store::FsWriter>(std::make_unique<JournalWriter>(std::move(*w), state_));
  }
  Result<void, store::IoError> rename(const store::Path& from,
                                      const store::Path& to) const override {
    auto r = inner().rename(from, to);
    if (r) named(to);
    return r;
  }
  Result<void, store::IoError> rename_new(const store::Path& from,
                                          const store::Path& to) const override {
    auto r = inner().rename_new(from, to);
    if (r) named(to);
    return r;
  }
  Result<void, store::LinkFailure> hard_link(const store::Path& from,
                                             const store::Path& to) const override {
    auto r = inner().hard_link(from, to);
    if (r) named(to);
    return r;
  }
  Result<std::uint64_t, store::IoError> copy_file(const store::Path& from,
                                                  const store::Path& to) const override {
    auto r = inner().copy_file(from, to);
    if (r) named(to);
    return r;
  }
  Result<void, store::IoError> sync(const store::Path& p) const override {
    auto r = inner().sync(p);
    if (r) {
      std::lock_guard g(state_->mutex);
      state_->pending.erase(p.lexically_normal());
    }
    return r;
  }
  Result<void, store::IoError> sync_volume(const store::Path& p) const override {
    if (!volume_sync_) return StoreFs::sync_volume(p);
    auto r = inner().sync_volume(p);
    if (r) {
      std::lock_guard g(state_->mutex);
      state_->pending.clear();
    }
    return r;
  }
  // Not passed on: seeding's links through a folder held open would not reach the ledger.
  Result<std::unique_ptr<store::FsFolder>, store::IoError> open_folder(
      const store::Path& p) const override {
    return StoreFs::open_folder(p);
  }

 private:
  struct State {
    std::mutex mutex;
    fs::path watched;
    std::map<fs::path, std::set<std::string>> pending;  // folder -> names made since its flush
    bool completion_seen = false;
    std::vector<std::string> unflushed;

    // Called with the mutex held.
    void note_unflushed() {
      completion_seen = true;
      for (const auto& [folder, names] : pending) {
        const auto rel = folder.lexically_relative(watched);
        const bool beneath = !rel.empty() && *rel.begin() != "..";
        for (const auto& name : names) {
          if (!beneath && folder / name != watched) continue;
          std::error_code ec;
          if (fs::exists(fs::symlink_status(folder / name, ec)))
            unflushed.push_back(
                (folder / name).lexically_relative(watched.parent_path()).generic_string());
        }
      }
    }
  };
  // The journal's appends: the completion is committed when the write holding it is synced.
  class JournalWriter final : public store::FsWriter {
   public:
    JournalWriter(std::unique_ptr<store::FsWriter> inner, std::shared_ptr<State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}
    Result<std::size_t, store::IoError> write(store::Bytes b) override {
      auto n = inner_->write(b);
      if (n) written_.append(reinterpret_cast<const char*>(b.data()), *n);
      return n;
    }
    Result<void, store::IoError> flush() override { return inner_->flush(); }
    Result<void, store::IoError> sync() override {
      auto r = inner_->sync();
      if (r && written_.find("\"kind\":\"completed\"") != std::string::npos) {
        std::lock_guard g(state_->mutex);
        state_->note_unflushed();
      }
      return r;
    }
    base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }

   private:
    std::unique_ptr<store::FsWriter> inner_;
    std::shared_ptr<State> state_;
    std::string written_;
  };

  void named(const store::Path& p) const {
    const store::Path n = p.lexically_normal();
    std::lock_guard g(state_->mutex);
    state_->pending[n.parent_path()].insert(n.filename().string());
  }

  std::shared_ptr<State> state_;
  bool volume_sync_;
};

class DeviceBackupTest : public ::testing::Test {
 protected:
  EngineParts parts() const {
    EngineParts p;
    p.engine_version = "test";
    p.mux.endpoint = sim->mux().endpoint();
    p.tls = std::make_shared<tls::DeviceTlsConnector>(tls::CertPolicy::Strict);
    p.fs = std::make_shared<store::OsFs>();
    p.base_cache = cache;
    return p;
  }
  BackupStartParams request(const fs::path& dest) const {
    fs::create_directories(dest);
    BackupStartParams p;
    p.run_id = "run-" + dest.filename().string();
    p.udid = sim->udid();
    p.snapshot_path = dest.string();
    p.critical_free_bytes = 0;
    p.screening.profile = std::string(kScreeningProfile);
    return p;
  }

  // The next start into `root` plans a resume, with the device or (where the data is complete)
  // without it; the resume completes, leaves no state folder and holds the device's files.
  void resume_completes(const EngineParts& p, const fs::path& root, const DeviceContents& contents,
                        const std::optional<std::string>& resume_token, bool device) {
    live::LiveStorePort port(p.fs, p.engine_version, p.base_cache);
    BackupStartParams again = request(root);
    again.resume_token = resume_token;
    auto plan = port.select_base(again, token);
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_EQ(plan->planned, PlannedMode::Resume);
    ASSERT_TRUE(plan->resume);
    EXPECT_EQ(plan->resume->device_part_over(), !device);
    std::shared_ptr<testkit::Mb2Sim> resend;
    if (device) {
      resend = sim->add_script();
      testkit::script_full_backup(*resend, contents, {}, std::nullopt);
    }
    const int connections = sim->connections();
    auto second = run_attempt(p, again, reporter, token);
    ASSERT_TRUE(second && second->outcome == Outcome::Completed) << outcome_text(second);
    EXPECT_EQ(sim->connections(), connections + (device ? 1 : 0));
    if (resend) {
      EXPECT_TRUE(resend->problems().empty()) << resend->problems().front();
    }
    EXPECT_FALSE(fs::exists(store::state_dir(root)));
    expect_snapshot(root / sim->udid(), contents);
  }

  std::unique_ptr<testkit::BackupDeviceSim> sim = testkit::BackupDeviceSim::start();
  testkit::TempDir dir{"lk-devbackup"};
  std::shared_ptr<store::BaseCache> cache = std::make_shared<store::BaseCache>();
  serve_testing::RecordingReporter reporter;
  wire::CancelToken token;
};

TEST_F(DeviceBackupTest, AFullBackupThenAnIncrementalOneThroughTheLivePorts) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents first = DeviceContents::sample(sim->udid());
  const DeviceContents second = first.changed();
  auto full_script = sim->add_script();
  testkit::script_full_backup(*full_script, first);
  auto inc_script = sim->add_script();
  testkit::script_incremental_backup(*inc_script, first, second);

  const fs::path one = dir / "one";
  auto full = run_attempt(parts(), request(one), reporter, token);
  ASSERT_TRUE(full && full->outcome == Outcome::Completed) << outcome_text(full);
  EXPECT_TRUE(full_script->problems().empty()) << full_script->problems().front();
  EXPECT_EQ(full->mode.planned, "full");
  EXPECT_EQ(full->counters.host_errors, 0u);
  EXPECT_EQ(full->device_is_full_backup, std::optional<bool>(true));
  // The kept blobs, and the metadata files: Status.plist twice, Manifest.db, Manifest.plist.
  EXPECT_EQ(full->counters.files_kept, first.kept().size() + 4);
  const fs::path snap1 = one / sim->udid();
  expect_snapshot(snap1, first);
  EXPECT_FALSE(fs::exists(one / ".lumenrik-run"));
  // The sync lock was given back and the phases ran in order.
  EXPECT_EQ(sim->afc().holder("/com.apple.itunes.lock_sync"), std::nullopt);
  const std::vector<std::string> phases = reporter.phase_words();
  const std::vector<std::string> want_phases = {"connecting",      "negotiated", "requested",
                                                "device_deciding", "receiving",  "moving",
                                                "verifying"};
  std::vector<std::string> seen;
  for (const auto& p : phases)
    if (std::find(want_phases.begin(), want_phases.end(), p) != want_phases.end() &&
        (seen.empty() || seen.back() != p))
      seen.push_back(p);
  EXPECT_EQ(seen, want_phases);
  const auto base_before = hash_tree(snap1);

  const fs::path two = dir / "two";
  BackupStartParams second_request = request(two);
  second_request.base =
      store::BaseSpec{snap1.string(), "snap-1", std::string(kScreeningProfile), std::nullopt};
  auto inc = run_attempt(parts(), second_request, reporter, token);
  ASSERT_TRUE(inc && inc->outcome == Outcome::Completed) << outcome_text(inc);
  EXPECT_TRUE(inc_script->problems().empty()) << inc_script->problems().front();
  EXPECT_EQ(inc->mode.planned, "incremental");
  EXPECT_EQ(inc->counters.host_errors, 0u);
  // Every request of the device was answered with success; the listing names what seeding
  // put in the device folder.
  const auto statuses = inc_script->statuses();
  for (const auto& s : statuses) EXPECT_EQ(s.code.bits(), 0u) << s.text;
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_TRUE(statuses[2].payload.contains("Manifest.db"))
      << testkit::plist_text(wire::plist::Value(statuses[2].payload));
  EXPECT_EQ(inc->device_is_full_backup, std::optional<bool>(false));
  const fs::path snap2 = two / sim->udid();
  expect_snapshot(snap2, second);
  // Unchanged kept files are links to the base's where the volume claims links (else copies);
  // the changed one is new; the base is intact.
  const auto now = hash_tree(snap2);
  const auto* contacts = first.find("Library/AddressBook/AddressBook.sqlitedb");
  EXPECT_EQ(now.at(blob(*contacts)).inode == base_before.at(blob(*contacts)).inode,
            testkit::volume_claims_hard_links(two));
  const auto* movie = first.find("Library/SMS/Attachments/1b/01/VID_0002.MOV");
  EXPECT_NE(now.at(blob(*movie)).inode, base_before.at(blob(*movie)).inode);
  testkit::expect_same_tree(base_before, hash_tree(snap1));
  EXPECT_EQ(sim->connections(), 2);
}

// A share that refuses to rename or remove a file anyone holds open, the program's own handles
// included (a user-space SMB client): the journal, the lock and every part file are closed
// before they move or go, so a full and an incremental backup complete verified there, leave no
// state folder and hold nothing open afterwards.
TEST_F(DeviceBackupTest, AShareThatRefusesToMoveOpenFilesBacksUpFullAndIncremental) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents first = DeviceContents::sample(sim->udid());
  const DeviceContents second = first.changed();
  auto share = std::make_shared<testkit::BusyOpenFilesFs>();
  EngineParts p = parts();
  p.fs = share;
  auto full_script = sim->add_script();
  testkit::script_full_backup(*full_script, first);
  const fs::path one = dir / "share-one";
  auto full = run_attempt(p, request(one), reporter, token);
  ASSERT_TRUE(full && full->outcome == Outcome::Completed) << outcome_text(full);
  EXPECT_TRUE(full_script->problems().empty()) << full_script->problems().front();
  EXPECT_EQ(full->mode.planned, "full");
  const fs::path snap1 = one / sim->udid();
  expect_snapshot(snap1, first);
  EXPECT_FALSE(fs::exists(store::state_dir(one)));
  EXPECT_FALSE(fs::exists(one / ".lumenrik-run.lk-part"));
  EXPECT_TRUE(share->open_paths().empty());
  const auto base_before = hash_tree(snap1);

  auto inc_script = sim->add_script();
  testkit::script_incremental_backup(*inc_script, first, second);
  const fs::path two = dir / "share-two";
  BackupStartParams req = request(two);
  req.base =
      store::BaseSpec{snap1.string(), "snap-1", std::string(kScreeningProfile), std::nullopt};
  auto inc = run_attempt(p, req, reporter, token);
  ASSERT_TRUE(inc && inc->outcome == Outcome::Completed) << outcome_text(inc);
  EXPECT_TRUE(inc_script->problems().empty()) << inc_script->problems().front();
  EXPECT_EQ(inc->mode.planned, "incremental");
  expect_snapshot(two / sim->udid(), second);
  EXPECT_FALSE(fs::exists(store::state_dir(two)));
  EXPECT_FALSE(fs::exists(two / ".lumenrik-run.lk-part"));
  EXPECT_TRUE(share->open_paths().empty());
  testkit::expect_same_tree(base_before, hash_tree(snap1));
}

// On such a share a run that an attempt left unfinished resumes: the attempt lets go of its
// journal and its lock, and the resume takes both again and finishes.
TEST_F(DeviceBackupTest, AShareThatRefusesToMoveOpenFilesResumesAnInterruptedRun) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  const fs::path root = dir / "share-resume";
  auto faulty = std::make_shared<testkit::FaultFs>();
  auto share = std::make_shared<testkit::BusyOpenFilesFs>(faulty);
  EngineParts p = parts();
  p.fs = share;
  const std::string id = contents.kept().back()->file_id();
  faulty->fail(testkit::FsOp::Rename, EIO,
               "Snapshot/" + id.substr(0, 2) + "/" + id + std::string(store::kPartSuffix), 1, 0);
  testkit::script_full_backup(*sim->add_script(), contents);
  auto first = run_attempt(p, request(root), reporter, token);
  ASSERT_TRUE(first && first->outcome == Outcome::Failed) << outcome_text(first);
  EXPECT_TRUE(first->resumable);
  EXPECT_FALSE(fs::exists(store::lock_path(root)));
  EXPECT_TRUE(share->open_paths().empty());
  faulty->reset();
  ASSERT_NO_FATAL_FAILURE(resume_completes(p, root, contents, first->resume_token, true));
  EXPECT_TRUE(share->open_paths().empty());
}

// Files of every date a device may store back up whole: those a file time holds (1601, 1900,
// before and at 1970, 9999), those it does not (before 1601, past 64-bit ticks, infinite, not a
// number, the year 1) and values that are no number or date at all (a text, data, a
// dictionary, an array, a boolean). A date the program cannot use is no date; the file is
// judged by its size. In the incremental one file of each date changes with its size and date kept
// (the device sends it), and one stays as it was (the device does not): both snapshots hold the
// device's bytes and verify.
TEST_F(DeviceBackupTest, FilesOfEveryDateBackUpFullAndIncremental) {
  ASSERT_NE(sim, nullptr);
  using wire::plist::Value;
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, Value> dates[] = {
      {"1601", Value(std::int64_t{-11644473600})},
      {"1900", Value(std::int64_t{-2208988800})},
      {"before 1970", Value(std::int64_t{-1})},
      {"1970", Value(std::int64_t{0})},
      {"9999", Value(std::int64_t{253402300799})},
      {"9999 as a date", Value(wire::plist::Date{252423993599.0})},
      {"before 1601", Value(std::int64_t{-14831769600})},
      {"before 1601 as a real", Value(-14831769600.5)},
      {"past 64-bit ticks", Value(std::int64_t{1000000000000})},
      {"beyond signed 64 bits", Value(std::numeric_limits<std::uint64_t>::max())},
      {"infinite", Value(inf)},
      {"minus infinite", Value(-inf)},
      {"not a number", Value(std::nan(""))},
      {"0001-01-01", Value(wire::plist::Date{-63113904000.0})},
      {"a text", Value("2023-11-14")},
      {"data", Value(wire::plist::Data{0x41, 0x9a, 0x3b})},
      {"a dictionary", Value(wire::plist::Dictionary{{"NS.time", Value(721692000.0)}})},
      {"an array", Value(wire::plist::Array{Value(1700000000)})},
      {"a boolean", Value(true)},
  };
  DeviceContents first;
  first.udid = sim->udid();
  first.files.push_back(DeviceContents::sample(sim->udid()).files.front());  // the messages
  std::map<std::string, std::string> date_of;  // file id -> the date's name
  int n = 0;
  for (const auto& [name, date] : dates) {
    for (const char* kind : {"changes", "stays"}) {
      testkit::DeviceFile f;
      f.domain = "MediaDomain";
      f.relative_path = fmt::format("Library/SMS/Attachments/{:02x}/{}/IMG.HEIC", n++, kind);
      f.size = 3000 + static_cast<std::uint64_t>(n);
      f.seed = static_cast<std::uint64_t>(n);
      f.last_modified_value = date;
      date_of[f.file_id()] = fmt::format("{} ({})", name, kind);
      first.files.push_back(std::move(f));
    }
  }
  DeviceContents second = first;
  second.uuid = "0B4C8D2E-5A6F-4B7C-8D9E-0F1A2B3C4D5E";
  for (auto& f : second.files) {
    if (f.relative_path.ends_with("/changes/IMG.HEIC")) f.seed += 1000;
  }
  auto named = [&](const std::optional<FolderVerification>& v) -> std::string {
    if (!v || !v->first_problem) return "";
    const auto it = date_of.find(v->first_problem->subject);
    return v->first_problem->kind + " " +
           (it == date_of.end() ? v->first_problem->subject : it->second);
  };

  auto full_script = sim->add_script();
  testkit::script_full_backup(*full_script, first);
  const fs::path one = dir / "one";
  auto full = run_attempt(parts(), request(one), reporter, token);
  ASSERT_TRUE(full) << outcome_text(full);
  ASSERT_EQ(full->outcome, Outcome::Completed) << outcome_text(full) << named(full->verification);
  const fs::path snap1 = one / sim->udid();
  expect_snapshot(snap1, first);
  const auto base_before = hash_tree(snap1);

  auto inc_script = sim->add_script();
  testkit::script_incremental_backup(*inc_script, first, second);
  const fs::path two = dir / "two";
  BackupStartParams second_request = request(two);
  second_request.base =
      store::BaseSpec{snap1.string(), "snap-1", std::string(kScreeningProfile), std::nullopt};
  auto inc = run_attempt(parts(), second_request, reporter, token);
  ASSERT_TRUE(inc) << outcome_text(inc);
  ASSERT_EQ(inc->outcome, Outcome::Completed) << outcome_text(inc) << named(inc->verification);
  EXPECT_EQ(inc->mode.planned, "incremental");
  EXPECT_TRUE(inc_script->problems().empty()) << inc_script->problems().front();
  const fs::path snap2 = two / sim->udid();
  expect_snapshot(snap2, second);
  // What the device sent is a file of this run; what it did not is the base's.
  const auto now = hash_tree(snap2);
  for (const auto& f : second.files) {
    if (!f.relative_path.starts_with("Library/SMS/Attachments/")) continue;
    const bool changed = f.relative_path.ends_with("/changes/IMG.HEIC");
    if (changed || testkit::volume_claims_hard_links(two)) {
      EXPECT_EQ(now.at(blob(f)).inode == base_before.at(blob(f)).inode, !changed)
          << date_of[f.file_id()];
    }
  }
  testkit::expect_same_tree(base_before, hash_tree(snap1));
}

// A Manifest.db from the device with a fileID that is not 40 hexadecimal digits is the device's
// failure, naming the row, never the program's: the attempt ends with the device's answer and
// can be resumed, and the next attempt asks the device again rather than reading the same file
// without it. Where the device then sends a good Manifest.db, the resume completes.
TEST_F(DeviceBackupTest, AManifestDbWithABadFileIdIsTheDevicesFailureAndTheDeviceIsAskedAgain) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents good = DeviceContents::sample(sim->udid());
  const std::string bads[] = {"..", "../x", "a\\b", std::string("a\0b", 3), std::string(39, 'a')};
  int n = 0;
  for (const auto& bad : bads) {
    SCOPED_TRACE(base::quoted(bad));
    DeviceContents faulty = good;
    faulty.odd_row_ids = {bad};
    auto script = sim->add_script();
    testkit::script_full_backup(*script, faulty);
    const fs::path root = dir / fmt::format("bad-id-{}", n++);
    auto first = run_attempt(parts(), request(root), reporter, token);
    ASSERT_TRUE(first) << outcome_text(first);
    ASSERT_EQ(first->outcome, Outcome::Failed);
    ASSERT_TRUE(first->error);
    EXPECT_EQ(first->error->kind(), BackupError::Kind::ProtocolError) << first->error->display();
    EXPECT_EQ(first->error->code(), "service.protocol_error");
    EXPECT_NE(first->error->display().find("a fileID is not 40 hex digits: " + base::quoted(bad)),
              std::string::npos)
        << first->error->display();
    EXPECT_TRUE(first->resumable);
    ASSERT_NO_FATAL_FAILURE(resume_completes(parts(), root, good, first->resume_token, true));
  }
}

// Reports the phases and cancels the run as it enters one.
class CancelAtPhase : public serve_testing::RecordingReporter {
 public:
  CancelAtPhase(wire::CancelToken token, RunPhase at) : token_(std::move(token)), at_(at) {}
  void on_phase(const Phase& phase, std::uint32_t attempt) override {
    RecordingReporter::on_phase(phase, attempt);
    if (phase.kind == at_) token_.cancel(wire::CancelReason::User);
  }

 private:
  wire::CancelToken token_;
  RunPhase at_;
};

// Answers the run's question before it publishes as `answer` says, once verification passed.
class AsksBeforePublishing : public serve_testing::RecordingReporter {
 public:
  explicit AsksBeforePublishing(std::function<bool()> answer) : answer_(std::move(answer)) {}
  bool begin_publishing() override {
    ++asked;
    return answer_();
  }
  int asked = 0;

 private:
  std::function<bool()> answer_;
};

// Publishing is the point of no return. A host's cancel that comes before it stops the run,
// however little is left (the run verified, only publishing to do): the attempt ends cancelled
// and resumable, and the resume completes without the device. One that comes after it stops
// nothing: the run completes, as the host is told then.
TEST_F(DeviceBackupTest, ACancelStopsTheRunUntilItBeginsToPublish) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  for (const bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "the cancel comes first" : "the cancel comes too late");
    const fs::path root = dir / (cancel_first ? "cancel-first" : "cancel-late");
    wire::CancelToken run_token;
    AsksBeforePublishing asks([&] {
      EXPECT_TRUE(fs::exists(store::state_dir(root))) << "asked after publishing";
      run_token.cancel(wire::CancelReason::User);
      return !cancel_first;
    });
    testkit::script_full_backup(*sim->add_script(), contents);
    auto run = run_attempt(parts(), request(root), asks, run_token);
    ASSERT_TRUE(run) << outcome_text(run);
    EXPECT_EQ(asks.asked, 1);
    ASSERT_TRUE(!asks.phases.empty());
    EXPECT_EQ(asks.phases.back().kind, RunPhase::Verifying);
    if (!cancel_first) {
      ASSERT_EQ(run->outcome, Outcome::Completed) << outcome_text(run);
      EXPECT_FALSE(fs::exists(store::state_dir(root)));
      expect_snapshot(root / sim->udid(), contents);
      continue;
    }
    ASSERT_EQ(run->outcome, Outcome::Cancelled) << outcome_text(run);
    EXPECT_TRUE(run->resumable);
    ASSERT_TRUE(run->resume_token);
    EXPECT_TRUE(fs::exists(store::state_dir(root)));
    ASSERT_NO_FATAL_FAILURE(resume_completes(parts(), root, contents, run->resume_token, false));
  }
}

// An attempt stopped after the device sent everything but before anything read its
// Manifest.db leaves a run that needs no device; when the start then finds that file
// unreadable, it answers with the device's failure and journals that the device must be asked
// again, which the next plan and start do.
TEST_F(DeviceBackupTest, AnUnreadableManifestDbFoundWhenTheRunResumesWithoutTheDeviceIsAskedAgain) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents good = DeviceContents::sample(sim->udid());
  DeviceContents faulty = good;
  faulty.odd_row_ids = {".."};
  auto script = sim->add_script();
  testkit::script_full_backup(*script, faulty);
  const fs::path root = dir / "stopped";
  wire::CancelToken stopped;
  CancelAtPhase stopper(stopped, RunPhase::Verifying);
  auto first = run_attempt(parts(), request(root), stopper, stopped);
  ASSERT_TRUE(first) << outcome_text(first);
  ASSERT_EQ(first->outcome, Outcome::Cancelled) << outcome_text(first);

  live::LiveStorePort port(parts().fs, "test", cache);
  auto plan = port.select_base(request(root), token);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_TRUE(plan->resume);
  ASSERT_TRUE(plan->resume->device_part_over());
  auto again = run_attempt(parts(), request(root), reporter, token);
  ASSERT_FALSE(again) << outcome_text(again);
  EXPECT_EQ(again.error().kind(), BackupError::Kind::ProtocolError) << again.error().display();
  EXPECT_NE(again.error().display().find("a fileID is not 40 hex digits"), std::string::npos)
      << again.error().display();
  ASSERT_NO_FATAL_FAILURE(resume_completes(parts(), root, good, std::nullopt, true));
}

// Reports the phases and, as the run enters one, does something to the destination.
class ActAtPhase : public serve_testing::RecordingReporter {
 public:
  ActAtPhase(RunPhase at, std::function<void()> act) : at_(at), act_(std::move(act)) {}
  void on_phase(const Phase& phase, std::uint32_t attempt) override {
    RecordingReporter::on_phase(phase, attempt);
    if (phase.kind == at_ && act_) std::exchange(act_, nullptr)();
  }

 private:
  RunPhase at_;
  std::function<void()> act_;
};

// The run's Manifest.db changed in place by the destination after the run received it (another
// database of the same size, as SQLite's whole pages make common, or the same one damaged) is
// never published: the destination is named, the run stays resumable, and the resume asks the
// device again and completes with its bytes. Changed while the attempt verifies, or while the
// run is stopped with the file's size and time kept, it is found by its digest; with its time
// changed, the plan sees it and the resume goes to the device at once.
TEST_F(DeviceBackupTest, AManifestDbTheDestinationChangedIsNeverPublishedAndTheDeviceIsAskedAgain) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents good = DeviceContents::sample(sim->udid());
  DeviceContents fewer = good;
  fewer.files.pop_back();
  const auto other_db = fewer.manifest_db();
  ASSERT_EQ(other_db.size(), good.manifest_db().size());
  auto put_other = [&](const fs::path& db) {
    std::ofstream(db, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(other_db.data()),
               static_cast<std::streamsize>(other_db.size()));
  };
  auto damage = [](const fs::path& db) {
    std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
    f.write("not a database!!", 16);
  };
  enum class When { Verifying, Stopped, StoppedTimeChanged };
  struct Case {
    const char* name;
    When when;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"another database as the attempt verifies", When::Verifying, put_other},
      {"the database damaged as the attempt verifies", When::Verifying, damage},
      {"another database while stopped, size and time kept", When::Stopped, put_other},
      {"the database damaged while stopped, size and time kept", When::Stopped, damage},
      {"another database while stopped, its time changed", When::StoppedTimeChanged, put_other},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / fmt::format("changed-{}", n++);
    const fs::path db = root / sim->udid() / "Manifest.db";
    auto script = sim->add_script();
    testkit::script_full_backup(*script, good);
    std::optional<std::string> token_after;
    if (c.when == When::Verifying) {
      ActAtPhase changer(RunPhase::Verifying, [&] { c.change(db); });
      auto first = run_attempt(parts(), request(root), changer, token);
      ASSERT_TRUE(first) << outcome_text(first);
      ASSERT_EQ(first->outcome, Outcome::Failed) << outcome_text(first);
      ASSERT_TRUE(first->error);
      EXPECT_EQ(first->error->kind(), BackupError::Kind::DestinationWriteFailed)
          << first->error->display();
      EXPECT_NE(first->error->display().find(store::path_text(db)), std::string::npos)
          << first->error->display();
      EXPECT_TRUE(first->resumable);
      token_after = first->resume_token;
    } else {
      wire::CancelToken stopped;
      CancelAtPhase stopper(stopped, RunPhase::Verifying);
      auto first = run_attempt(parts(), request(root), stopper, stopped);
      ASSERT_TRUE(first) << outcome_text(first);
      ASSERT_EQ(first->outcome, Outcome::Cancelled) << outcome_text(first);
      const auto at = testkit::file_time(db);
      ASSERT_TRUE(at);
      c.change(db);
      ASSERT_TRUE(testkit::set_file_time(
          db, c.when == When::Stopped ? *at : testkit::FileTime{at->seconds - 3600, 0}));
      if (c.when == When::Stopped) {
        auto again = run_attempt(parts(), request(root), reporter, token);
        const std::string text = again ? (again->error ? again->error->display() : std::string())
                                       : again.error().display();
        const auto kind = again
                              ? (again->error ? again->error->kind() : BackupError::Kind::Internal)
                              : again.error().kind();
        ASSERT_TRUE(!again || again->outcome == Outcome::Failed) << outcome_text(again);
        EXPECT_EQ(kind, BackupError::Kind::DestinationWriteFailed) << text;
        EXPECT_NE(text.find(store::path_text(db)), std::string::npos) << text;
        if (again) {
          EXPECT_TRUE(again->resumable);
          token_after = again->resume_token;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(resume_completes(parts(), root, good, token_after, true));
  }
}

// The device's own endings: ErrorCode 3 or 17 before any upload is tried once more (the next
// connection runs the backup through); 208 is a locked device, reported with the device's
// final result and the state of the snapshot it had begun.
TEST_F(DeviceBackupTest, TheDevicesErrorCodesThroughTheLivePorts) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  EngineParts p = parts();
  live::LiveDevice device(usbmux::MuxClient{p.mux}, p.tls);
  live::LiveStorePort store(p.fs, p.engine_version, p.base_cache);
  live::LiveFormats formats(sim->udid(), InfoMode::Minimal);
  AttemptEnvironment env;
  env.tuning.setup_retry_delay = std::chrono::milliseconds(50);
  for (std::int64_t code : {3, 17, 208}) {
    SCOPED_TRACE(code);
    auto ending = sim->add_script();
    testkit::script_failed_backup(*ending, contents, code, code == 208, true);
    std::shared_ptr<testkit::Mb2Sim> retried;
    if (code != 208) {
      retried = sim->add_script();
      testkit::script_full_backup(*retried, contents);
    }
    const int connections = sim->connections();
    serve_testing::RecordingReporter seen;
    const fs::path root = dir / ("code-" + std::to_string(code));
    auto r =
        run_attempt_on(AttemptPorts{&device, &store, &formats}, request(root), seen, token, env);
    ASSERT_TRUE(r.has_value()) << outcome_text(r);
    EXPECT_TRUE(ending->problems().empty()) << ending->problems().front();
    if (code == 208) {
      EXPECT_EQ(r->outcome, Outcome::Failed);
      ASSERT_TRUE(r->error.has_value());
      EXPECT_EQ(r->error->kind(), BackupError::Kind::DeviceLocked);
      EXPECT_TRUE(r->resumable);
      ASSERT_TRUE(r->device_error.has_value());
      EXPECT_EQ(r->device_error->code, 208);
      EXPECT_EQ(r->snapshot_state, std::optional<std::string>("uploading"));
      EXPECT_EQ(sim->connections(), connections + 1);
    } else {
      EXPECT_EQ(r->outcome, Outcome::Completed) << outcome_text(r);
      EXPECT_TRUE(retried->problems().empty()) << retried->problems().front();
      EXPECT_EQ(seen.notice_kinds(), std::vector<NoticeKind>{NoticeKind::SnapshotRetry});
      EXPECT_EQ(sim->connections(), connections + 2);
      expect_snapshot(root / sim->udid(), contents);
    }
  }
}

// A run is journaled complete only when every name in its snapshot is on disk: the links and
// copies of seeding (also those an earlier attempt made), the moves out of the staging folder
// and the received files, whether the volume syncs as a whole or only folder by folder.
TEST_F(DeviceBackupTest, NoNameOfTheSnapshotIsLeftUnflushedWhenTheRunIsJournaledComplete) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents first = DeviceContents::sample(sim->udid());
  const DeviceContents second = first.changed();
  for (bool volume_sync : {true, false}) {
    SCOPED_TRACE(volume_sync ? "the volume syncs as a whole" : "folders sync one by one");
    const std::string tag = volume_sync ? "volume" : "folders";
    auto expect_flushed = [&](const NameLedgerFs& ledger) {
      EXPECT_TRUE(ledger.completion_seen());
      EXPECT_EQ(ledger.unflushed_at_completion(), std::vector<std::string>{});
    };
    EngineParts p = parts();

    auto full_script = sim->add_script();
    testkit::script_full_backup(*full_script, first);
    const fs::path one = dir / ("full-" + tag);
    auto full_fs = std::make_shared<NameLedgerFs>(one / sim->udid(), volume_sync);
    p.fs = full_fs;
    auto full = run_attempt(p, request(one), reporter, token);
    ASSERT_TRUE(full && full->outcome == Outcome::Completed) << outcome_text(full);
    expect_flushed(*full_fs);

    // An incremental run whose first attempt seeds and then fails; the second finishes it.
    auto failing = sim->add_script();
    testkit::script_failed_backup(*failing, second, 208, true, false);
    auto inc_script = sim->add_script();
    testkit::script_incremental_backup(*inc_script, first, second);
    const fs::path two = dir / ("inc-" + tag);
    auto inc_fs = std::make_shared<NameLedgerFs>(two / sim->udid(), volume_sync);
    p.fs = inc_fs;
    BackupStartParams inc_request = request(two);
    inc_request.base = store::BaseSpec{(one / sim->udid()).string(), "snap-1",
                                       std::string(kScreeningProfile), std::nullopt};
    auto failed = run_attempt(p, inc_request, reporter, token);
    ASSERT_TRUE(failed && failed->outcome == Outcome::Failed && failed->resumable)
        << outcome_text(failed);
    ASSERT_TRUE(failed->resume_token);
    EXPECT_FALSE(inc_fs->completion_seen());
    inc_request.mode = RequestedMode::Resume;
    inc_request.resume_token = failed->resume_token;
    auto inc = run_attempt(p, inc_request, reporter, token);
    ASSERT_TRUE(inc && inc->outcome == Outcome::Completed) << outcome_text(inc);
    EXPECT_TRUE(inc_script->problems().empty()) << inc_script->problems().front();
    expect_flushed(*inc_fs);
    expect_snapshot(two / sim->udid(), second);
  }
}

// OsFs on which folders stop flushing when publishing asks the snapshot folder's volume to sync
// (nothing else asks it of the snapshot folder itself), answering `err`; a volume of its own.
class PublishFlushFs final : public testkit::ForwardingFs {
 public:
  PublishFlushFs(fs::path snapshot, int err, std::uint64_t serial)
      : ForwardingFs(std::make_shared<store::OsFs>()),
        snapshot_(snapshot.lexically_normal()),
        err_(err),
        serial_(serial) {}
  void heal() const { healed_ = true; }
  bool refused() const { return refused_; }

  base::FmtResult describe(base::Formatter& f) const override { return f.write("PublishFlushFs"); }
  Result<void, store::IoError> sync_volume(const store::Path& p) const override {
    if (!healed_ && p.lexically_normal() == snapshot_) {
      failing_ = true;
      return tl::unexpected(store::IoError::from_posix_errno(err_));
    }
    return inner().sync_volume(p);
  }
  Result<void, store::IoError> sync(const store::Path& p) const override {
    if (failing_ && !healed_) {
      refused_ = true;
      return tl::unexpected(store::IoError::from_posix_errno(err_));
    }
    return inner().sync(p);
  }
  Result<store::VolumeInfo, store::IoError> volume_info(const store::Path& p) const override {
    auto info = inner().volume_info(p);
    if (info) info->serial = serial_;
    return info;
  }

 private:
  fs::path snapshot_;
  int err_;
  std::uint64_t serial_;
  mutable std::atomic<bool> failing_{false};
  mutable std::atomic<bool> refused_{false};
  mutable std::atomic<bool> healed_{false};
};

// Publishing flushes every name of the snapshot before the run is journaled complete: a flush
// that fails leaves no Verification or Completed record and a run that resumes and publishes;
// a volume that cannot flush folders at all completes the run, and says so once.
TEST_F(DeviceBackupTest, AFlushThatFailsAtPublishingLeavesTheRunResumable) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  for (int err : {EIO, EINVAL}) {
    SCOPED_TRACE(::testing::Message() << "errno " << err);
    const fs::path root = dir / ("publish-" + std::to_string(err));
    auto flaky =
        std::make_shared<PublishFlushFs>(root / sim->udid(), err, testkit::unused_volume_serial());
    EngineParts p = parts();
    p.fs = flaky;
    auto script = sim->add_script();
    testkit::script_full_backup(*script, contents);
    testkit::LogCapture::instance().clear();
    auto first = run_attempt(p, request(root), reporter, token);
    ASSERT_TRUE(first) << outcome_text(first);
    EXPECT_TRUE(flaky->refused());
    const auto told = testkit::LogCapture::instance().find(
        "lk_store::util",
        "this volume cannot flush folders: new names may not survive a power loss");
    std::size_t completed = 0;
    std::size_t verified = 0;
    auto count = [&] {
      completed = 0;
      verified = 0;
      auto read = store::read_journal(store::OsFs(), store::journal_path(root));
      ASSERT_TRUE(read) << read.error().display();
      for (const auto& [seq, r] : read->records) {
        completed += std::holds_alternative<store::Record::Completed>(r.value) ? 1 : 0;
        verified += std::holds_alternative<store::Record::Verification>(r.value) ? 1 : 0;
      }
    };
    if (err != EIO) {
      EXPECT_EQ(first->outcome, Outcome::Completed) << outcome_text(first);
      EXPECT_EQ(told.size(), 1u);
      EXPECT_FALSE(fs::exists(store::state_dir(root)));
      expect_snapshot(root / sim->udid(), contents);
      continue;
    }
    EXPECT_EQ(told.size(), 0u);
    ASSERT_EQ(first->outcome, Outcome::Failed) << outcome_text(first);
    ASSERT_TRUE(first->resumable && first->resume_token);
    count();
    EXPECT_EQ(completed, 0u);
    EXPECT_EQ(verified, 0u);

    flaky->heal();
    BackupStartParams again = request(root);
    again.mode = RequestedMode::Resume;
    again.resume_token = first->resume_token;
    auto second = run_attempt(p, again, reporter, token);
    ASSERT_TRUE(second && second->outcome == Outcome::Completed) << outcome_text(second);
    EXPECT_FALSE(fs::exists(store::state_dir(root)));
    expect_snapshot(root / sim->udid(), contents);
  }
}

// A run whose data is complete but which stopped before publishing loses the Info.plist it
// wrote (a user, a cleaner). Only a device session writes one, so the run keeps a copy beside
// its journal: completion puts it back without the device, and the received data is never
// given up for it. Where the copy is gone too, the plan asks the device again.
TEST_F(DeviceBackupTest, AnInfoPlistLostBeforeTheResumeIsWrittenAgain) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  for (const bool copy_lost : {false, true}) {
    SCOPED_TRACE(copy_lost ? "the run's copy lost too" : "the run's copy kept");
    const fs::path root = dir / fmt::format("lost-info-{}", copy_lost);
    const fs::path snap = root / sim->udid();
    auto flaky = std::make_shared<PublishFlushFs>(snap, EIO, testkit::unused_volume_serial());
    EngineParts p = parts();
    p.fs = flaky;
    auto script = sim->add_script();
    testkit::script_full_backup(*script, contents);
    auto first = run_attempt(p, request(root), reporter, token);
    ASSERT_TRUE(first && first->outcome == Outcome::Failed && first->resumable)
        << outcome_text(first);
    flaky->heal();
    const std::string written = file_text(snap / "Info.plist");
    ASSERT_TRUE(fs::remove(snap / "Info.plist"));
    if (copy_lost) {
      ASSERT_TRUE(fs::remove(store::info_copy_path(root)));
    }
    ASSERT_NO_FATAL_FAILURE(resume_completes(p, root, contents, first->resume_token, copy_lost));
    ASSERT_TRUE(fs::is_regular_file(snap / "Info.plist"));
    if (!copy_lost) {
      EXPECT_EQ(file_text(snap / "Info.plist"), written);
    }
  }
}

// A move of the device's batch that the destination refuses for good (a folder made immutable,
// a file another program holds), after which the device removes its staging folder, metadata and
// all, and reports success: the data is complete by the journal, yet what local completion reads
// is gone. The attempt's error names the refused move (busy where another program held the
// file); the plan does not offer a resume with nothing to transfer: the device sends again, and
// the resume completes.
TEST_F(DeviceBackupTest, ARunThatLostWhatLocalCompletionReadsIsTransferredAgain) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  const std::pair<int, BackupError::Kind> cases[] = {
      {EACCES, BackupError::Kind::DestinationWriteFailed},
      {EBUSY, BackupError::Kind::DestinationBusy}};
  for (const auto& [err, kind] : cases) {
    SCOPED_TRACE(::testing::Message() << "errno " << err);
    const fs::path root = dir / fmt::format("refused-move-{}", err);
    const fs::path snap = root / sim->udid();
    auto faulty = std::make_shared<testkit::FaultFs>();
    EngineParts p = parts();
    p.fs = faulty;
    const std::string id = contents.kept().front()->file_id();
    faulty->fail(testkit::FsOp::Rename, err, sim->udid() + "/" + id.substr(0, 2) + "/" + id, 1, 0);
    auto script = sim->add_script();
    testkit::script_full_backup(*script, contents);
    auto first = run_attempt(p, request(root), reporter, token);
    ASSERT_TRUE(first) << outcome_text(first);
    ASSERT_EQ(first->outcome, Outcome::Failed) << outcome_text(first);
    // Its error names the refused move.
    ASSERT_TRUE(first->error);
    const std::string said = first->error->display();
    // Where a file held open refuses its replacement as access denied (Windows), a denial that
    // outlasts the retries is a holder's.
    const bool held =
        kind == BackupError::Kind::DestinationBusy || faulty->denial_may_be_deletion();
    EXPECT_EQ(first->error->kind(),
              held ? BackupError::Kind::DestinationBusy : BackupError::Kind::DestinationWriteFailed)
        << said;
    EXPECT_NE(said.find(id), std::string::npos) << said;
    EXPECT_TRUE(first->resumable);
    EXPECT_FALSE(fs::exists(snap / "Manifest.db"));
    EXPECT_FALSE(fs::exists(snap / "Snapshot" / "Manifest.db"));
    faulty->reset();
    ASSERT_NO_FATAL_FAILURE(resume_completes(p, root, contents, std::nullopt, true));
  }
}

// The device moves its manifests into place first, then the blobs; the move of one blob is
// refused for good (another program holds it, or access is denied), which ends the device's
// batch, and the device goes on to remove its staging folder and reports success. What the
// refusal left out is the destination's failure, never a failed verification: the attempt
// names the refused file (busy where it was held), can be resumed, and its resume completes.
// Where the removal of the staging folder was refused too, what is still staged is moved into
// place by local completion, without the device; where the device removed it, it is sent again.
TEST_F(DeviceBackupTest, AMoveRefusedAfterTheManifestsEndsTheAttemptResumable) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  struct Case {
    const char* what;
    int err;
    bool staging_removed;
    BackupError::Kind kind;
    bool manifest_held = false;
  };
  const Case cases[] = {
      {"held, the staging folder kept", EBUSY, false, BackupError::Kind::DestinationBusy},
      {"denied, the staging folder kept", EACCES, false, BackupError::Kind::DestinationWriteFailed},
      {"held, the staging folder removed", EBUSY, true, BackupError::Kind::DestinationBusy},
      // Nothing moved at all: every file is still staged, and completion needs no device.
      {"the staged Manifest.db held, the staging folder kept", EBUSY, false,
       BackupError::Kind::DestinationBusy, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir / fmt::format("refused-{}", n++);
    const fs::path snap = root / sim->udid();
    auto faulty = std::make_shared<testkit::FaultFs>();
    EngineParts p = parts();
    p.fs = faulty;
    const std::string id =
        c.manifest_held ? std::string("Manifest.db") : contents.kept().front()->file_id();
    faulty->fail(testkit::FsOp::Rename, c.err,
                 c.manifest_held ? sim->udid() + "/Manifest.db"
                                 : sim->udid() + "/" + id.substr(0, 2) + "/" + id,
                 1, 0);
    if (!c.staging_removed) faulty->fail(testkit::FsOp::RemoveDirAll, c.err, "/Snapshot", 1, 0);
    auto script = sim->add_script();
    testkit::ScriptShape shape;
    shape.manifests_moved_first = true;
    testkit::script_full_backup(*script, contents, shape);
    auto first = run_attempt(p, request(root), reporter, token);
    ASSERT_TRUE(first) << outcome_text(first);
    ASSERT_EQ(first->outcome, Outcome::Failed) << outcome_text(first);
    ASSERT_TRUE(first->error);
    const std::string said = first->error->display();
    const bool held =
        c.kind == BackupError::Kind::DestinationBusy || faulty->denial_may_be_deletion();
    EXPECT_EQ(first->error->kind(),
              held ? BackupError::Kind::DestinationBusy : BackupError::Kind::DestinationWriteFailed)
        << said;
    EXPECT_NE(said.find(id), std::string::npos) << said;
    EXPECT_TRUE(first->resumable);
    ASSERT_TRUE(first->resume_token);
    EXPECT_EQ(fs::exists(snap / "Manifest.db"), !c.manifest_held);
    if (!c.manifest_held) {
      EXPECT_EQ(fs::exists(snap / "Snapshot" / id.substr(0, 2) / id), !c.staging_removed);
    }
    faulty->reset();
    ASSERT_NO_FATAL_FAILURE(
        resume_completes(p, root, contents, first->resume_token, c.staging_removed));
  }
}

// A device names every file of its backup in one MoveItems. A cancel of the run while the store
// works through that batch (a shutdown here) ends the attempt at the next pair: cancelled and
// resumable, what was moved committed, the rest still staged. The device's data being all
// there, local completion finishes the run without it.
TEST_F(DeviceBackupTest, ACancelDuringALongBatchOfMovesEndsTheAttemptAtTheNextPair) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::many(sim->udid(), 200, 16);
  const fs::path root = dir / "long-move";
  const fs::path snap = root / sim->udid();
  auto faulty = std::make_shared<testkit::FaultFs>();
  EngineParts p = parts();
  p.fs = faulty;
  wire::CancelToken run;
  const std::string id = contents.files[20].file_id();
  faulty->before(testkit::FsOp::Rename, sim->udid() + "/" + id.substr(0, 2) + "/" + id, 1, 1,
                 [&] { run.cancel(wire::CancelReason::Shutdown); });
  auto script = sim->add_script();
  testkit::ScriptShape one_batch;
  one_batch.pairs_per_move = 0;
  testkit::script_full_backup(*script, contents, one_batch);
  auto first = run_attempt(p, request(root), reporter, run);
  ASSERT_TRUE(first) << outcome_text(first);
  ASSERT_EQ(first->outcome, Outcome::Cancelled) << outcome_text(first);
  EXPECT_TRUE(first->resumable);
  ASSERT_TRUE(first->resume_token);
  EXPECT_TRUE(fs::exists(snap / id.substr(0, 2) / id));
  std::size_t staged = 0;
  for (const auto& f : contents.kept())
    if (fs::exists(snap / "Snapshot" / f->file_id().substr(0, 2) / f->file_id())) ++staged;
  EXPECT_GT(staged, 0u) << "the batch went on after the cancel";
  faulty->reset();
  ASSERT_NO_FATAL_FAILURE(resume_completes(p, root, contents, first->resume_token, false));
}

// An incremental whose one change, the messages database, the destination cannot move into
// place: another program holds the staged new copy, or the seeded old copy that the move
// replaces (a reader that shares no deleting, as a scanner on Windows). The device's batch ends
// at that pair; it removes its staging folder (all but what is held) and reports success.
// Seeding put the base's Manifest.db in place, and the snapshot would verify against it with
// the old messages: the attempt is never completed on the device's word. It ends busy, naming
// the held file, resumable; once the hold goes the resume gives the device's new data, from
// what is still staged or from the device again, and the base is untouched throughout.
TEST_F(DeviceBackupTest,
       AnIncrementalWhoseChangeCannotBeMovedIntoPlaceIsNeverCompletedWithOldData) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents first = DeviceContents::sample(sim->udid());
  const DeviceContents second = first.messages_grew();
  const testkit::DeviceFile* sms = second.find("Library/SMS/sms.db");
  ASSERT_NE(sms, nullptr);
  const std::string id = sms->file_id();

  const fs::path base_root = dir / "base";
  auto full_script = sim->add_script();
  testkit::script_full_backup(*full_script, first);
  auto full = run_attempt(parts(), request(base_root), reporter, token);
  ASSERT_TRUE(full && full->outcome == Outcome::Completed) << outcome_text(full);
  const fs::path base_snap = base_root / sim->udid();
  const auto base_before = hash_tree(base_snap);

  struct Case {
    const char* what;
    bool staged_held;
    bool manifests_first;
  };
  const Case cases[] = {
      {"the staged new copy held", true, false},
      {"the staged new copy held, the manifests moved first", true, true},
      {"the seeded old copy held", false, false},
      {"the seeded old copy held, the manifests moved first", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir / fmt::format("held-{}", n++);
    const fs::path snap = root / sim->udid();
    const fs::path staged = snap / "Snapshot" / id.substr(0, 2) / id;
    const fs::path in_place = snap / id.substr(0, 2) / id;
    auto rules = std::make_shared<testkit::OpenFileRuleFs>(true);
    if (c.staged_held) {
      // Taken the moment the device's copy lands, before the device asks for the move.
      rules->after_rename = [&rules = *rules, staged](const store::Path&, const store::Path& to) {
        if (to.lexically_normal() == staged.lexically_normal()) rules.hold_for_reading(staged);
      };
    } else {
      rules->hold_for_reading(in_place);
    }
    EngineParts p = parts();
    p.fs = rules;
    BackupStartParams req = request(root);
    req.base =
        store::BaseSpec{base_snap.string(), "snap-1", std::string(kScreeningProfile), std::nullopt};
    testkit::ScriptShape shape;
    shape.manifests_moved_first = c.manifests_first;
    auto script = sim->add_script();
    testkit::script_incremental_backup(*script, first, second, shape);
    auto attempt = run_attempt(p, req, reporter, token);
    ASSERT_TRUE(attempt) << outcome_text(attempt);
    ASSERT_EQ(attempt->outcome, Outcome::Failed) << outcome_text(attempt);
    ASSERT_TRUE(attempt->error);
    const std::string said = attempt->error->display();
    EXPECT_EQ(attempt->error->kind(), BackupError::Kind::DestinationBusy) << said;
    EXPECT_NE(said.find(store::path_text(c.staged_held ? staged : in_place)), std::string::npos)
        << said;
    EXPECT_TRUE(attempt->resumable);
    ASSERT_TRUE(attempt->resume_token);
    EXPECT_TRUE(fs::exists(store::state_dir(root)));

    rules->after_rename = nullptr;
    rules->let_go_of_reader(c.staged_held ? staged : in_place);
    live::LiveStorePort port(p.fs, p.engine_version, p.base_cache);
    BackupStartParams again = req;
    again.resume_token = attempt->resume_token;
    auto plan = port.select_base(again, token);
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_EQ(plan->planned, PlannedMode::Resume);
    ASSERT_TRUE(plan->resume);
    // A held staged file kept the staging folder: completion moves it without the device. The
    // one the device removed after its move was refused only the device can send again.
    const bool device = !c.staged_held;
    EXPECT_EQ(plan->resume->device_part_over(), !device);
    std::shared_ptr<testkit::Mb2Sim> resend;
    if (device) {
      resend = sim->add_script();
      testkit::script_incremental_backup(*resend, first, second);
    }
    auto resumed = run_attempt(p, again, reporter, token);
    ASSERT_TRUE(resumed && resumed->outcome == Outcome::Completed) << outcome_text(resumed);
    if (resend) {
      EXPECT_TRUE(resend->problems().empty()) << resend->problems().front();
    }
    EXPECT_FALSE(fs::exists(store::state_dir(root)));
    expect_snapshot(snap, second);
    testkit::expect_same_tree(base_before, hash_tree(base_snap));
  }
}

// A file the device sends that cannot be landed here (another program holds the name its part
// file is renamed to, past the retries) is a failure here as a refused move is: the attempt
// ends busy naming it, resumable, never verified without it; only the device can send it
// again, and the resume has it do so.
TEST_F(DeviceBackupTest, AnUploadRefusedHereEndsTheAttemptBusyAndIsSentAgain) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  const fs::path root = dir / "refused-upload";
  auto faulty = std::make_shared<testkit::FaultFs>();
  EngineParts p = parts();
  p.fs = faulty;
  const std::string id = contents.kept().back()->file_id();
  faulty->fail(testkit::FsOp::Rename, EBUSY,
               "Snapshot/" + id.substr(0, 2) + "/" + id + std::string(store::kPartSuffix), 1, 0);
  auto script = sim->add_script();
  testkit::script_full_backup(*script, contents);
  auto first = run_attempt(p, request(root), reporter, token);
  ASSERT_TRUE(first) << outcome_text(first);
  ASSERT_EQ(first->outcome, Outcome::Failed) << outcome_text(first);
  ASSERT_TRUE(first->error);
  const std::string said = first->error->display();
  EXPECT_EQ(first->error->kind(), BackupError::Kind::DestinationBusy) << said;
  EXPECT_NE(said.find(id), std::string::npos) << said;
  EXPECT_FALSE(first->verification);
  EXPECT_TRUE(first->resumable);
  faulty->reset();
  ASSERT_NO_FATAL_FAILURE(resume_completes(p, root, contents, first->resume_token, true));
}

// Drops the trailing "attemptEnded" and "resetStarted" lines of the run's journal: what a kill
// before the end of the attempt leaves.
void cut_attempt_end(const fs::path& root) {
  const fs::path journal = store::journal_path(root);
  std::ifstream in(journal, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  in.close();
  while (!lines.empty() && (lines.back().find("\"attemptEnded\"") != std::string::npos ||
                            lines.back().find("\"resetStarted\"") != std::string::npos))
    lines.pop_back();
  std::ofstream out(journal, std::ios::binary | std::ios::trunc);
  for (const auto& line : lines) out << line << '\n';
}

// The device sends the messages database anew and the destination refuses to land it (another
// program holds the name its part file takes), then the device moves the copy still staged
// into place: a copy an earlier attempt left, or one the device sent earlier in the same
// attempt. That copy is not what the device sent last: the run is never completed with it. The
// attempt ends busy and resumable, and the next one asks the device again and holds its bytes.
TEST_F(DeviceBackupTest, ARefusedLandingIsNeverMadeGoodByAnEarlierCopy) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents first = DeviceContents::sample(sim->udid());
  const DeviceContents second = first.messages_grew();
  const testkit::DeviceFile* sms = second.find("Library/SMS/sms.db");
  ASSERT_NE(sms, nullptr);
  const std::string id = sms->file_id();
  const std::string part =
      "Snapshot/" + id.substr(0, 2) + "/" + id + std::string(store::kPartSuffix);
  for (const bool resumed : {true, false}) {
    SCOPED_TRACE(resumed ? "a resumed attempt" : "within one attempt");
    const fs::path root = dir / (resumed ? "stale-resumed" : "stale-twice");
    const fs::path snap = root / sim->udid();
    const fs::path staged = snap / "Snapshot" / id.substr(0, 2) / id;
    auto faulty = std::make_shared<testkit::FaultFs>();
    EngineParts p = parts();
    p.fs = faulty;
    if (resumed) {
      // The first attempt stages every file of the device's and stops before its manifests.
      wire::CancelToken stopped;
      testkit::ScriptShape stop;
      stop.before_file = [&stopped, at = first.files.size() + 1](std::size_t i) {
        if (i == at) stopped.cancel(wire::CancelReason::User);
      };
      testkit::script_full_backup(*sim->add_script(), first, stop);
      auto one = run_attempt(p, request(root), reporter, stopped);
      ASSERT_TRUE(one && one->outcome == Outcome::Cancelled) << outcome_text(one);
      ASSERT_EQ(file_text(staged), *first.find("Library/SMS/sms.db")->content);
      live::LiveStorePort port(p.fs, p.engine_version, p.base_cache);
      auto plan = port.select_base(request(root), token);
      ASSERT_TRUE(plan && plan->resume) << (plan ? "no resume" : plan.error().display());
      ASSERT_FALSE(plan->resume->device_part_over());
      faulty->fail(testkit::FsOp::Rename, EBUSY, part, 1, 0);
      testkit::script_full_backup(*sim->add_script(), second, {}, std::nullopt);
    } else {
      // The device sends the file again after everything else, with more messages.
      const std::string again = testkit::messages_db_content(7);
      testkit::ScriptShape shape;
      shape.before_moves = [&](testkit::Mb2Sim& s) {
        testkit::UploadBytes bytes;
        bytes.file(sms->device_path(), sim->udid() + "/Snapshot/" + id.substr(0, 2) + "/" + id)
            .data_blocks(
                std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()), 65536)
            .eof()
            .end();
        s.upload(bytes).expect_status();
      };
      faulty->fail(testkit::FsOp::Rename, EBUSY, part, 2, 0);
      testkit::script_full_backup(*sim->add_script(), second, shape);
    }
    auto refused = run_attempt(p, request(root), reporter, token);
    ASSERT_TRUE(refused) << outcome_text(refused);
    ASSERT_EQ(refused->outcome, Outcome::Failed) << outcome_text(refused);
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->kind(), BackupError::Kind::DestinationBusy)
        << refused->error->display();
    EXPECT_NE(refused->error->display().find(id), std::string::npos) << refused->error->display();
    EXPECT_TRUE(refused->resumable);
    ASSERT_TRUE(refused->resume_token);
    EXPECT_TRUE(fs::exists(store::state_dir(root)));
    faulty->reset();
    ASSERT_NO_FATAL_FAILURE(resume_completes(p, root, second, refused->resume_token, true));
  }
}

// The device reports a file it could not read, then moves the copy of it still staged into
// place: a copy an earlier attempt left, or one it sent earlier in the same attempt. That copy
// is not what this run's device sent: the run completes as one that never had the file, with it
// excused and absent, never with the earlier bytes.
TEST_F(DeviceBackupTest, AnEarlierCopyOfAFileTheDeviceCouldNotReadIsNeverPublished) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents first = DeviceContents::sample(sim->udid());
  DeviceContents second = first;
  const std::string name = "Library/SMS/Attachments/0a/00/IMG_0001.HEIC";
  for (auto& f : second.files)
    if (f.relative_path == name) f.unreadable = true;
  const testkit::DeviceFile* lost = first.find(name);
  ASSERT_NE(lost, nullptr);
  const std::string id = lost->file_id();
  const std::string staged_path = sim->udid() + "/Snapshot/" + id.substr(0, 2) + "/" + id;
  const std::string home_path = sim->udid() + "/" + id.substr(0, 2) + "/" + id;
  // The device moves the file it could not read into place all the same.
  const auto move_it = [&](testkit::Mb2Sim& s) {
    s.send_message(wire::plist::Array{
                       wire::plist::Value("DLMessageMoveItems"),
                       wire::plist::Value(wire::plist::Dictionary::from_entries(
                           {wire::plist::DictEntry{staged_path, wire::plist::Value(home_path)}})),
                       wire::plist::Value(wire::plist::Dictionary{}), wire::plist::Value(70.0)})
        .expect_status();
  };
  for (const bool resumed : {true, false}) {
    SCOPED_TRACE(resumed ? "a resumed attempt" : "within one attempt");
    const fs::path root = dir / (resumed ? "unreadable-resumed" : "unreadable-twice");
    const fs::path staged = root / sim->udid() / "Snapshot" / id.substr(0, 2) / id;
    BackupStartParams req = request(root);
    testkit::ScriptShape shape;
    if (resumed) {
      // The first attempt stages every file of the device's and stops before its manifests.
      // One file a batch: the device has heard that each landed before it goes on.
      wire::CancelToken stopped;
      testkit::ScriptShape stop;
      stop.files_per_batch = 1;
      stop.before_file = [&stopped, at = first.files.size() + 1](std::size_t i) {
        if (i == at) stopped.cancel(wire::CancelReason::User);
      };
      testkit::script_full_backup(*sim->add_script(), first, stop);
      auto one = run_attempt(parts(), req, reporter, stopped);
      ASSERT_TRUE(one && one->outcome == Outcome::Cancelled) << outcome_text(one);
      ASSERT_EQ(file_text(staged).size(), lost->length());
      req.resume_token = one->resume_token;
      shape.before_moves = move_it;
      testkit::script_full_backup(*sim->add_script(), second, shape, std::nullopt);
    } else {
      // The device sends the file, then again with a read error in its place; its moves take
      // the first copy into place.
      shape.before_moves = [&](testkit::Mb2Sim& s) {
        testkit::UploadBytes bytes;
        bytes.file(lost->device_path(), staged_path).device_error("unreadable").end();
        s.upload(bytes).expect_status();
      };
      testkit::script_full_backup(*sim->add_script(), first, shape);
    }
    auto run = run_attempt(parts(), req, reporter, token);
    ASSERT_TRUE(run) << outcome_text(run);
    ASSERT_EQ(run->outcome, Outcome::Completed) << outcome_text(run);
    ASSERT_TRUE(run->verification);
    EXPECT_EQ(run->verification->excused, 1u);
    EXPECT_EQ(run->verification->missing, 0u);
    EXPECT_FALSE(fs::exists(store::state_dir(root)));
    expect_snapshot(root / sim->udid(), second);
  }
}

// Files the device could not read are excused as the attempt that heard the device's report
// excuses them, however the run then stops once the device's part is over (a cancel as
// verification begins, a kill there): the resume without the device completes as the
// uninterrupted run does.
TEST_F(DeviceBackupTest, UnreadableFilesAreExcusedAfterAnyStop) {
  ASSERT_NE(sim, nullptr);
  DeviceContents contents = DeviceContents::sample(sim->udid());
  for (auto& f : contents.files)
    if (f.relative_path == "Library/SMS/Attachments/0a/00/IMG_0001.HEIC") f.unreadable = true;
  struct Case {
    const char* what;
    std::optional<RunPhase> stop;
    bool killed;
  };
  const Case cases[] = {
      {"uninterrupted", std::nullopt, false},
      {"cancelled as verification begins", RunPhase::Verifying, false},
      {"killed as verification begins", RunPhase::Verifying, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir / fmt::format("unreadable-{}", n++);
    testkit::script_full_backup(*sim->add_script(), contents);
    wire::CancelToken stopped;
    CancelAtPhase stopper(stopped, c.stop.value_or(RunPhase::Verifying));
    auto run = c.stop ? run_attempt(parts(), request(root), stopper, stopped)
                      : run_attempt(parts(), request(root), reporter, token);
    ASSERT_TRUE(run) << outcome_text(run);
    if (c.stop) {
      ASSERT_EQ(run->outcome, Outcome::Cancelled) << outcome_text(run);
      if (c.killed) cut_attempt_end(root);
      live::LiveStorePort port(parts().fs, "test", cache);
      auto plan = port.select_base(request(root), token);
      ASSERT_TRUE(plan) << plan.error().display();
      ASSERT_TRUE(plan->resume);
      ASSERT_TRUE(plan->resume->device_part_over());
      const int connections = sim->connections();
      run = run_attempt(parts(), request(root), reporter, token);
      ASSERT_TRUE(run) << outcome_text(run);
      EXPECT_EQ(sim->connections(), connections);
    }
    ASSERT_EQ(run->outcome, Outcome::Completed) << outcome_text(run);
    ASSERT_TRUE(run->verification);
    EXPECT_EQ(run->verification->excused, 1u);
    EXPECT_EQ(run->verification->missing, 0u);
    EXPECT_FALSE(fs::exists(store::state_dir(root)));
    expect_snapshot(root / sim->udid(), contents);
  }
}

// A device that asks for what cannot be done: downloads, removals, folders and moves outside
// its folder or into the run's state folder, a copy of a folder into itself, a move onto the
// folder that holds its source, the move of a file it never sent. Each is answered with a file
// error and touches nothing; none is the destination's failure, and the backup completes
// verified with the device's files.
TEST_F(DeviceBackupTest, ADeviceAskingForWhatCannotBeDoneStillCompletesVerified) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  const fs::path root = dir / "asks" / "dest";
  const fs::path outside = dir / "asks" / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "the host's own";
  const std::string udid = sim->udid();
  using wire::plist::Array;
  using wire::plist::Dictionary;
  using wire::plist::Value;
  const auto paths = [](std::vector<std::string> list) {
    Array out;
    for (auto& p : list) out.emplace_back(std::move(p));
    return Value(std::move(out));
  };
  const auto moves = [](std::string from, std::string to) {
    return Value(
        Dictionary::from_entries({wire::plist::DictEntry{std::move(from), Value(std::move(to))}}));
  };
  testkit::ScriptShape shape;
  shape.before_moves = [&](testkit::Mb2Sim& s) {
    s.send_message(Array{Value("DLMessageDownloadFiles"),
                         paths({udid + "/../outside/keep", "other/keep",
                                udid + "/../.lumenrik-run/journal.lkj"}),
                         Value(Dictionary{}), Value(61.0)})
        .expect_download()
        .expect_status();
    s.send_message(Array{Value("DLMessageRemoveItems"),
                         paths({udid + "/../outside", "../.lumenrik-run"}), Value(Dictionary{}),
                         Value(62.0)})
        .expect_status();
    s.send_message(Array{Value("DLMessageCreateDirectory"), Value(udid + "/../outside/made"),
                         Value(Dictionary{}), Value(63.0)})
        .expect_status();
    s.send_message(
         Array{Value("DLMessageMoveItems"),
               moves(udid + "/Snapshot/Manifest.db", udid + "/../.lumenrik-run/journal.lkj"),
               Value(Dictionary{}), Value(64.0)})
        .expect_status();
    s.send_message(Array{Value("DLMessageCopyItem"), Value(udid + "/Snapshot"),
                         Value(udid + "/Snapshot/copy")})
        .expect_status();
    s.send_message(Array{Value("DLMessageMoveItems"),
                         moves(udid + "/Snapshot/Manifest.plist", udid + "/Snapshot"),
                         Value(Dictionary{}), Value(65.0)})
        .expect_status();
    s.send_message(Array{Value("DLMessageMoveItems"),
                         moves(udid + "/Snapshot/ff/never-sent", udid + "/ff/never-sent"),
                         Value(Dictionary{}), Value(66.0)})
        .expect_status();
  };
  auto script = sim->add_script();
  testkit::script_full_backup(*script, contents, shape);
  const auto outside_before = hash_tree(outside);
  auto run = run_attempt(parts(), request(root), reporter, token);
  ASSERT_TRUE(run && run->outcome == Outcome::Completed) << outcome_text(run);
  EXPECT_TRUE(script->problems().empty()) << script->problems().front();
  // Every one of those requests was answered with a file error, and nothing else was.
  const auto statuses = script->statuses();
  std::size_t refused = 0;
  for (const auto& st : statuses) refused += st.code.to_string() != "0" ? 1 : 0;
  EXPECT_EQ(refused, 7u);
  expect_snapshot(root / udid, contents);
  testkit::expect_same_tree(outside_before, hash_tree(outside));
  EXPECT_FALSE(fs::exists(root / udid / "Snapshot"));
  EXPECT_FALSE(fs::exists(store::state_dir(root)));
}

// A destination that dies mid-run: a FUSE volume whose driver is killed answers every call
// "not connected"; a volume that turns read-only on an error refuses every change; a failing
// disk answers every call with an I/O error, its run lock's look included. The run ends
// at once, resumable from its last commit with its token, whatever the end of the attempt
// could not journal; once the volume answers again, the resume finishes with the device's files.
TEST_F(DeviceBackupTest, ADestinationThatDiesEndsTheRunResumableWithItsToken) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  struct Case {
    const char* what;
    int err;
    bool reads_too;
    BackupError::Kind kind;
  };
  const Case cases[] = {
      {"not connected", ENOTCONN, true, BackupError::Kind::DestinationNotFound},
      {"read-only", EROFS, false, BackupError::Kind::DestinationWriteFailed},
      {"failing every call", EIO, true, BackupError::Kind::DestinationWriteFailed},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir / fmt::format("dies-{}", n++);
    auto faulty = std::make_shared<testkit::FaultFs>();
    EngineParts p = parts();
    p.fs = faulty;
    testkit::ScriptShape shape;
    shape.before_file = [&faulty, err = c.err, reads = c.reads_too](std::size_t i) {
      if (i == 3) faulty->die(err, reads);
    };
    auto script = sim->add_script();
    testkit::script_full_backup(*script, contents, shape);
    auto first = run_attempt(p, request(root), reporter, token);
    ASSERT_TRUE(first) << outcome_text(first);
    ASSERT_EQ(first->outcome, Outcome::Failed) << outcome_text(first);
    ASSERT_TRUE(first->error);
    EXPECT_EQ(first->error->kind(), c.kind) << outcome_text(first);
    EXPECT_TRUE(first->resumable);
    ASSERT_TRUE(first->resume_token);
    faulty->reset();
    ASSERT_NO_FATAL_FAILURE(resume_completes(p, root, contents, first->resume_token, true));
  }
}

// A program killed after the device removed what a refused move had left staged, before the
// attempt could end: the journal alone tells what the run holds. The plan never calls the data
// complete with the base's old file in place of the device's new one; the resume asks the
// device again and the snapshot holds its bytes, the base untouched.
TEST_F(DeviceBackupTest, AKillAfterARefusedMoveAndTheRemovalOfItsSourceIsSentAgain) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents first = DeviceContents::sample(sim->udid());
  const DeviceContents second = first.messages_grew();
  const std::string id = second.find("Library/SMS/sms.db")->file_id();
  const fs::path base_root = dir / "kill-base";
  testkit::script_full_backup(*sim->add_script(), first);
  auto full = run_attempt(parts(), request(base_root), reporter, token);
  ASSERT_TRUE(full && full->outcome == Outcome::Completed) << outcome_text(full);
  const fs::path base_snap = base_root / sim->udid();
  const auto base_before = hash_tree(base_snap);

  const fs::path root = dir / "kill";
  const fs::path snap = root / sim->udid();
  auto rules = std::make_shared<testkit::OpenFileRuleFs>(true);
  rules->hold_for_reading(snap / id.substr(0, 2) / id);
  EngineParts p = parts();
  p.fs = rules;
  BackupStartParams req = request(root);
  req.base =
      store::BaseSpec{base_snap.string(), "snap-1", std::string(kScreeningProfile), std::nullopt};
  // The manifests go into place first: only the messages database is left out.
  testkit::ScriptShape shape;
  shape.manifests_moved_first = true;
  testkit::script_incremental_backup(*sim->add_script(), first, second, shape);
  auto attempt = run_attempt(p, req, reporter, token);
  ASSERT_TRUE(attempt && attempt->outcome == Outcome::Failed) << outcome_text(attempt);
  rules->let_go_of_reader(snap / id.substr(0, 2) / id);

  // What a kill before the attempt's end leaves: its journal without what the end adds.
  const fs::path journal = store::journal_path(root);
  std::ifstream in(journal, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  in.close();
  while (!lines.empty() && (lines.back().find("\"attemptEnded\"") != std::string::npos ||
                            lines.back().find("\"resetStarted\"") != std::string::npos))
    lines.pop_back();
  {
    std::ofstream out(journal, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
  }

  live::LiveStorePort port(p.fs, p.engine_version, p.base_cache);
  auto plan = port.select_base(req, token);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->planned, PlannedMode::Resume);
  ASSERT_TRUE(plan->resume);
  EXPECT_FALSE(plan->resume->device_part_over());
  auto resend = sim->add_script();
  testkit::script_incremental_backup(*resend, first, second);
  auto resumed = run_attempt(p, req, reporter, token);
  ASSERT_TRUE(resumed && resumed->outcome == Outcome::Completed) << outcome_text(resumed);
  EXPECT_TRUE(resend->problems().empty()) << resend->problems().front();
  expect_snapshot(snap, second);
  testkit::expect_same_tree(base_before, hash_tree(base_snap));
}

// The destination goes away during a run, as a disk pulled does (its mount point left bare):
// between two received files, at a move of the device's, or as the lock is checked at a commit.
// Nothing is made where it was, the run ends at once with the destination not found (not a
// lock that another program took), resumable from its last commit; once the folder is back,
// the plan offers the resume and it finishes.
TEST_F(DeviceBackupTest, ADestinationThatGoesAwayEndsTheRunAndIsNeverMadeAgain) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents contents = DeviceContents::sample(sim->udid());
  const std::string id = contents.kept().front()->file_id();
  struct Case {
    const char* what;
    testkit::FsOp op;
    std::string path;
    std::uint32_t nth;
    bool device_again;  // the data was not complete yet
  };
  const Case cases[] = {
      {"between two received files", testkit::FsOp::Create, "/Snapshot/", 3, true},
      {"at a move of the device's", testkit::FsOp::Rename,
       sim->udid() + "/" + id.substr(0, 2) + "/" + id, 1, false},
      // Where the lease is read before the lock is taken (Windows), the take looks once more.
      {"as the lock is checked at a commit", testkit::FsOp::FileIdentity, ".lumenrik-run/lock",
       store::OsFs().probe_blocks_takers() ? 4u : 3u, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir / fmt::format("gone-{}", n);
    const fs::path away = dir / fmt::format("away-{}", n++);
    auto faulty = std::make_shared<testkit::FaultFs>();
    EngineParts p = parts();
    p.fs = faulty;
    faulty->before(c.op, c.path, c.nth, 1, [&] { fs::rename(root, away); });
    auto script = sim->add_script();
    testkit::script_full_backup(*script, contents);
    auto first = run_attempt(p, request(root), reporter, token);
    ASSERT_TRUE(first) << outcome_text(first);
    ASSERT_EQ(first->outcome, Outcome::Failed) << outcome_text(first);
    EXPECT_EQ(first->error->kind(), BackupError::Kind::DestinationNotFound) << outcome_text(first);
    EXPECT_TRUE(first->resumable);
    ASSERT_TRUE(first->resume_token);
    EXPECT_FALSE(fs::exists(root));
    ASSERT_TRUE(fs::exists(store::journal_path(away)));
    faulty->reset();
    fs::rename(away, root);
    ASSERT_NO_FATAL_FAILURE(
        resume_completes(p, root, contents, first->resume_token, c.device_again));
  }
}

// A volume that claims hard links by its kind and refuses them (a FUSE driver of a volume
// without links): the plan asks the volume as the run's seeding meets it, so both copy and count
// the copies' bytes; a run that must link is refused the base by plan and start alike (B9).
TEST_F(DeviceBackupTest, AVolumeThatRefusesTheLinksItClaimsIsPlannedAsItIsSeeded) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents first = DeviceContents::sample(sim->udid());
  const DeviceContents second = first.changed();
  testkit::script_full_backup(*sim->add_script(), first);
  const fs::path one = dir / "one";
  auto full = run_attempt(parts(), request(one), reporter, token);
  ASSERT_TRUE(full && full->outcome == Outcome::Completed) << outcome_text(full);
  const fs::path snap1 = one / sim->udid();
  const auto base_before = hash_tree(snap1);

  auto faulty = std::make_shared<testkit::FaultFs>();
  faulty->set_volume_info(
      store::VolumeInfo{"fuseblk", testkit::unused_volume_serial(), true, false});
  faulty->fail(testkit::FsOp::HardLink, EPERM, "", 1, 0);
  EngineParts p = parts();
  p.fs = faulty;
  const fs::path two = dir / "two";
  BackupStartParams start = request(two);
  start.base =
      store::BaseSpec{snap1.string(), "snap-1", std::string(kScreeningProfile), std::nullopt};
  auto plan_with = [&](const fs::path& root, LinkPolicy policy) {
    store::PlanRequest r;
    r.udid = sim->udid();
    r.destination = store::PlanDestination{root, sim->udid()};
    r.base = start.base;
    r.link_policy = policy;
    const ManifestFormat format;
    return store::plan_backup(*faulty, format, cache, r, token);
  };
  auto planned = plan_with(two, LinkPolicy::LinkOrCopy);
  ASSERT_TRUE(planned) << planned.error().display();
  ASSERT_EQ(planned->mode, store::PlanMode::Incremental);
  ASSERT_TRUE(planned->base);
  EXPECT_EQ(planned->reuse_method, std::optional(store::ReuseMethod::Copy));
  std::uint64_t metadata = 0;
  for (const char* name : {"Info.plist", "Status.plist", "Manifest.plist", "Manifest.db"})
    metadata += fs::file_size(snap1 / name);
  EXPECT_EQ(planned->extra_disk_bytes, metadata + planned->base->kept.kept_bytes);

  testkit::script_incremental_backup(*sim->add_script(), first, second);
  auto inc = run_attempt(p, start, reporter, token);
  ASSERT_TRUE(inc && inc->outcome == Outcome::Completed) << outcome_text(inc);
  ASSERT_TRUE(inc->mode.base);
  EXPECT_EQ(inc->mode.base->method, ReuseMethod::Copy);
  EXPECT_EQ(inc->mode.base->reused_files, planned->reuse_files);
  EXPECT_EQ(inc->mode.base->reused_bytes, planned->reuse_bytes);
  expect_snapshot(two / sim->udid(), second);
  const auto* contacts = first.find("Library/AddressBook/AddressBook.sqlitedb");
  EXPECT_NE(hash_tree(two / sim->udid()).at(blob(*contacts)).inode,
            base_before.at(blob(*contacts)).inode);
  testkit::expect_same_tree(base_before, hash_tree(snap1));

  // With links required, the base is refused before anything is written, by both.
  const fs::path three = dir / "three";
  fs::create_directories(three);
  auto must_link = plan_with(three, LinkPolicy::Link);
  ASSERT_TRUE(must_link) << must_link.error().display();
  EXPECT_EQ(must_link->mode, store::PlanMode::Full);
  ASSERT_FALSE(must_link->reasons.empty());
  EXPECT_EQ(must_link->reasons.back().code, "B9");
  live::LiveStorePort port(p.fs, p.engine_version, p.base_cache);
  BackupStartParams linked = request(three);
  linked.base = start.base;
  linked.link_policy = LinkPolicy::Link;
  auto selected = port.select_base(linked, token);
  ASSERT_TRUE(selected) << selected.error().display();
  EXPECT_EQ(selected->planned, PlannedMode::Full);
  ASSERT_FALSE(selected->reasons.empty());
  EXPECT_EQ(selected->reasons.back().code, "B9");
  linked.mode = RequestedMode::Incremental;
  auto refused = port.select_base(linked, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BackupError::Kind::BaseUnusable);
  EXPECT_EQ(refused.error().text(), "B9");
  EXPECT_TRUE(fs::is_empty(three));
  // Each says which of B9's causes it is: here, links.
  EXPECT_EQ(must_link->reasons.back().detail, "the destination volume does not support hard links");
  EXPECT_EQ(refused.error().base_cause(), kB9LinksUnsupported);
  EXPECT_EQ(refused.error().display(), "the base is unusable (B9: links unsupported)");

  // The other cause: the copies that seeding would make do not fit.
  faulty->set_free_space(store::FreeSpace{1, 1ull << 40});
  auto crowded_plan = plan_with(three, LinkPolicy::LinkOrCopy);
  ASSERT_TRUE(crowded_plan) << crowded_plan.error().display();
  EXPECT_EQ(crowded_plan->mode, store::PlanMode::Full);
  ASSERT_FALSE(crowded_plan->reasons.empty());
  EXPECT_EQ(crowded_plan->reasons.back().code, "B9");
  EXPECT_TRUE(
      crowded_plan->reasons.back().detail.starts_with("the copies do not fit: 1 bytes free"))
      << crowded_plan->reasons.back().detail;
  linked.link_policy = LinkPolicy::LinkOrCopy;
  auto crowded = port.select_base(linked, token);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().text(), "B9");
  EXPECT_EQ(crowded.error().base_cause(), kB9NoRoom);
  EXPECT_EQ(crowded.error().display(), "the base is unusable (B9: the copies do not fit)");
  EXPECT_TRUE(fs::is_empty(three));
}

}  // namespace
}  // namespace lk::backup

namespace lk::backup {
namespace {

// A kept file of the base cut short or emptied after a plan (and the verification before it)
// found the base good: the start does not take the remembered check for the base as it is now.
// Seeding finds the file other than its row says and refuses the base (B7, B8) before the
// device is asked for anything; the run is given up without a token, the destination left as
// the start found it, and every later plan and start in the same program answers as a new
// program would: the base refused, a full backup.
TEST_F(DeviceBackupTest, ABaseDamagedAfterItsPlanIsRefusedByTheStartAndByEveryRetry) {
  ASSERT_NE(sim, nullptr);
  const DeviceContents first = DeviceContents::sample(sim->udid());
  testkit::script_full_backup(*sim->add_script(), first);
  const fs::path one = dir / "one";
  auto full = run_attempt(parts(), request(one), reporter, token);
  ASSERT_TRUE(full && full->outcome == Outcome::Completed) << outcome_text(full);
  const fs::path snap1 = one / sim->udid();
  const testkit::DeviceFile* movie = first.find("Library/SMS/Attachments/1b/01/VID_0002.MOV");
  ASSERT_NE(movie, nullptr);
  const fs::path victim = snap1 / blob(*movie);
  const std::string whole = file_text(victim);
  const auto stamp = fs::last_write_time(victim);

  struct Case {
    const char* name;
    std::uint64_t left;  // bytes the file keeps
    const char* check;
  };
  for (const Case& c : {Case{"cut", whole.size() / 2, "B7"}, Case{"emptied", 0, "B8"}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / c.name;
    BackupStartParams start = request(root);
    start.base =
        store::BaseSpec{snap1.string(), "snap-1", std::string(kScreeningProfile), std::nullopt};
    auto plan = [&] {
      store::PlanRequest r;
      r.udid = sim->udid();
      r.destination = store::PlanDestination{root, sim->udid()};
      r.base = start.base;
      const ManifestFormat format;
      return store::plan_backup(*parts().fs, format, cache, r, token);
    };
    auto before = plan();
    ASSERT_TRUE(before) << before.error().display();
    ASSERT_EQ(before->mode, store::PlanMode::Incremental);

    // Damaged in place; Manifest.db and Status.plist keep their stamps, so the cache's key holds.
    fs::resize_file(victim, c.left);
    fs::last_write_time(victim, stamp);

    const int connections = sim->connections();
    auto refused = run_attempt(parts(), start, reporter, token);
    ASSERT_TRUE(refused) << outcome_text(refused);
    EXPECT_EQ(refused->mode.planned, "incremental");
    EXPECT_EQ(refused->outcome, Outcome::Failed);
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->kind(), BackupError::Kind::BaseUnusable) << outcome_text(refused);
    EXPECT_EQ(refused->error->text(), c.check);
    EXPECT_FALSE(refused->resumable);
    EXPECT_FALSE(refused->resume_token);
    EXPECT_EQ(sim->connections(), connections);
    EXPECT_FALSE(fs::exists(root / sim->udid()));
    EXPECT_EQ(fs::file_size(victim), c.left);

    // The same answers as a program that never saw the base good.
    auto after = plan();
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->mode, store::PlanMode::Full);
    ASSERT_FALSE(after->reasons.empty());
    EXPECT_EQ(after->reasons.back().code, c.check);
    start.mode = RequestedMode::Incremental;
    auto again = run_attempt(parts(), start, reporter, token);
    ASSERT_FALSE(again) << outcome_text(again);
    EXPECT_EQ(again.error().kind(), BackupError::Kind::BaseUnusable);
    EXPECT_EQ(again.error().text(), c.check);
    start.mode = RequestedMode::Auto;
    testkit::script_full_backup(*sim->add_script(), first);
    auto instead = run_attempt(parts(), start, reporter, token);
    ASSERT_TRUE(instead && instead->outcome == Outcome::Completed) << outcome_text(instead);
    EXPECT_EQ(instead->mode.planned, "full");
    expect_snapshot(root / sim->udid(), first);

    // Mended, with its Status.plist touched: a base the cache has not seen.
    std::ofstream(victim, std::ios::binary | std::ios::trunc) << whole;
    fs::last_write_time(victim, stamp);
    fs::last_write_time(snap1 / "Status.plist",
                        fs::last_write_time(snap1 / "Status.plist") + std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace lk::backup
