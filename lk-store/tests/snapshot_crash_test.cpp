// A whole run over a real base (seeding, an upload, the device's move, local
// completion, publishing), interrupted at every step that writes, then reopened
// and carried on. Whatever the interruption, the base keeps every byte, the
// finished snapshot is right and no part file is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "lk/store/fs/device_path.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/snapshot/completion.hpp"
#include "lk/store/snapshot/publish.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/store/snapshot/seeding.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "snapshot_fixture.hpp"

namespace lk::store {
namespace {

using testing::hash_tree;
using testing::kUdid;
using testing::part_files;
using testing::read_text;
using testing::sha_of;
using testkit::FsOp;

const std::string kChangedContent = "contacts, changed on the device";

template <class T>
StoreError err(Result<T, StoreError>& r) {
  return std::move(r.error());
}

#define TRY(expr)                                       \
  do {                                                  \
    auto&& lk_try_ = (expr);                            \
    if (!lk_try_) return make_unexpected(err(lk_try_)); \
  } while (0)

struct Run {
  Path root;
  testkit::WrittenBackup base;
  LinkPolicy policy;
  testkit::WrittenBackup device;  // the backup the device makes now: its Manifest.db and files
  std::string changed_id;         // the kept file the device sends anew
  // An earlier attempt received the changed file and was cut off; this attempt's device
  // removes its staging folder (parking the file) and local completion promotes it.
  bool park = false;
  backup::ManifestFormat format;
  mutable int resets = 0;

  std::string staged(const std::string& id) const {
    return fmt::format("{}/Snapshot/{}/{}", kUdid, id.substr(0, 2), id);
  }
  std::string final_place(const std::string& id) const {
    return fmt::format("{}/{}/{}", kUdid, id.substr(0, 2), id);
  }

  // Opens (or starts) the run and carries it on to publishing.
  Result<void, StoreError> go(const StoreFs& fs) const {
    SnapshotLocation location{root, kUdid};
    const Path folder = snapshot_dir(location);
    auto jst = fs.stat(journal_path(root));
    if (!jst) return make_unexpected(store_io_error("stat", journal_path(root), jst.error()));
    if (!*jst && std::filesystem::exists(folder / "Status.plist")) {
      return publish_run(fs, root);  // published already, only the clean-up may be left
    }
    std::optional<Journal> journal;
    if (*jst) {
      auto opened = open_journal(fs, journal_path(root));
      if (!opened && opened.error().is<StoreError::JournalCorrupt>()) {
        // Stopped before the journal's header reached the disk: nothing can be
        // resumed (R1), and the run starts over in a fresh folder.
        ++resets;
        TRY(remove_with_retry(fs, Removal::RemoveDirAll, state_dir(root)));
        TRY(remove_with_retry(fs, Removal::RemoveDirAll, folder));
        return go(fs);
      }
      TRY(opened);
      journal.emplace(std::move(opened->journal));
    } else {
      TRY(fs.create_dir_all(state_dir(root)).map_error([&](IoError e) {
        return store_io_error("create", state_dir(root), std::move(e));
      }));
      auto made = create_journal(fs, journal_path(root), test_header(kUdid, "incremental"));
      TRY(made);
      journal.emplace(std::move(*made));
    }
    Journal& j = *journal;
    if (!j.state().completed) {
      auto lock = acquire_run_lock(fs, root);
      TRY(lock);
      TRY(append_record(j, Record::AttemptStarted{j.state().current_attempt + 1, "run",
                                                  "2026-12-13T00:00:00Z", "incremental"}));
      TRY(commit_journal(j, fs));
      TRY(seed(fs, j));
      TRY(upload(fs, j, location));
      TRY(complete(fs, j, location));
      TRY(append_record(j, Record::Verification{true, "clean"}));
      TRY(append_record(j, Record::Completed{}));
      TRY(commit_journal(j, fs));
      // As the run store does: the journal's file goes before the lock, and before publishing.
      release_journal_file(j);
    }
    // A completed run's journal, opened only to be published, is held since its opening too.
    release_journal_file(j);
    return publish_run(fs, root);
  }

  Result<void, StoreError> seed(const StoreFs& fs, Journal& j) const {
    if (j.state().seeding_done) return {};
    SeedContext context{fs, 0, policy};
    SeedTarget target{root, kUdid};
    TRY(fs.create_dir_all(target.folder()).map_error([&](IoError e) {
      return store_io_error("create", target.folder(), std::move(e));
    }));
    auto links = choose_seed_method(context, target, base.folder);
    TRY(links);
    auto rows = load_manifest_rows(fs, format, Profile{}, base.folder / "Manifest.db", nullptr);
    TRY(rows);
    std::vector<std::string> ids;
    for (const RowFacts* row : collect_seed_entries(*rows)) ids.push_back(row->file_id);
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
      if (find_folded(j.state().files, final_place(id)) != nullptr) continue;
      TRY(fs.create_dir_all(target.folder() / id.substr(0, 2)).map_error([&](IoError e) {
        return store_io_error("create", target.folder(), std::move(e));
      }));
      auto seeded = seed_one_file(context, base.folder, target, id, *links);
      TRY(seeded);
      TRY(append_record(j, seeded->record));
    }
    TRY(append_record(j, Record::Phase{PhaseMarker::SeedingDone}));
    return commit_journal(j, fs);
  }

  bool moved_in(const Journal& j) const {
    const JournalFile* at_final = find_folded(j.state().files, final_place(changed_id));
    return at_final != nullptr && (at_final->origin.kind == FileOrigin::Kind::Kept ||
                                   at_final->origin.kind == FileOrigin::Kind::Promoted);
  }

  Result<void, StoreError> send(const StoreFs& fs, Journal& j, const SnapshotLocation& location,
                                const std::string& device_path, std::string_view content) const {
    auto host = resolve_device_path(location, device_path);
    return fs.create_dir_all(host->parent_path())
        .map_error([&](IoError e) { return store_io_error("create", *host, std::move(e)); })
        .and_then([&] { return write_file_atomic(fs, *host, as_bytes(content)); })
        .and_then([&] {
          return append_record(j, Record::Kept{device_path, content.size(), sha_of(content),
                                               "2026-12-13T00:00:00Z"})
              .map([](auto) {});
        })
        .and_then([&] { return commit_journal(j, fs); });
  }

  // The first attempt of the parking story: seeded, the changed file received, then cut off.
  Result<void, StoreError> interrupted_attempt(const StoreFs& fs) const {
    SnapshotLocation location{root, kUdid};
    TRY(fs.create_dir_all(state_dir(root)).map_error([&](IoError e) {
      return store_io_error("create", state_dir(root), std::move(e));
    }));
    auto made = create_journal(fs, journal_path(root), test_header(kUdid, "incremental"));
    TRY(made);
    TRY(append_record(*made, Record::AttemptStarted{1, "run", "2026-12-13T00:00:00Z", "full"}));
    TRY(seed(fs, *made));
    return send(fs, *made, location, staged(changed_id), kChangedContent);
  }

  // The device removes its staging folder, as it does before an upload and after
  // the moves.
  Result<void, StoreError> remove_staging(const StoreFs& fs, Journal& j,
                                          const SnapshotLocation& location) const {
    VirtualPaths virtual_paths;
    FileOpContext context{fs, location, virtual_paths, j, format, nullptr};
    auto removed = remove_device_paths(context, {fmt::format("{}/Snapshot", kUdid)});
    TRY(removed);
    if (!removed->is_ok())
      return make_unexpected(
          StoreError::JournalCorrupt{fmt::format("remove: {}", variant_name(removed->kind))});
    return {};
  }

  // The device sends the changed file and its new Manifest.db into the staging
  // folder, then moves the file into place.
  Result<void, StoreError> upload(const StoreFs& fs, Journal& j,
                                  const SnapshotLocation& location) const {
    const Path folder = snapshot_dir(location);
    if (park && !j.state().verdict) {
      TRY(remove_staging(fs, j, location));
    }
    // The device sends what the host does not have: a file parked under a record waits for
    // local completion; one whose record a stop lost is sent again.
    const bool parked = j.state().parked.contains(changed_id) &&
                        std::filesystem::exists(parked_dir(root) / changed_id);
    if (!parked && !moved_in(j)) {
      const JournalFile* kept = find_folded(j.state().files, staged(changed_id));
      if (kept == nullptr ||
          !std::filesystem::exists(folder / "Snapshot" / changed_id.substr(0, 2) / changed_id)) {
        TRY(send(fs, j, location, staged(changed_id), kChangedContent));
      }
      VirtualPaths virtual_paths;
      FileOpContext context{fs, location, virtual_paths, j, format, nullptr};
      auto moved = move_device_items(context, {{staged(changed_id), final_place(changed_id)}});
      TRY(moved);
      if (!moved->is_ok())
        return make_unexpected(
            StoreError::JournalCorrupt{fmt::format("move: {}", variant_name(moved->kind))});
    }
    if (!j.state().verdict) {
      if (!std::filesystem::exists(folder / "Manifest.db")) {
        auto db = read_whole_file_bounded(fs, device.folder / "Manifest.db");
        TRY(db);
        TRY(send(fs, j, location, fmt::format("{}/Snapshot/Manifest.db", kUdid),
                 std::string_view(reinterpret_cast<const char*>(db->data()), db->size())));
      }
      TRY(append_record(j, Record::DeviceVerdict{false, "RUN-UUID", "new", "finished", {}}));
      TRY(commit_journal(j, fs));
    }
    return {};
  }

  Result<void, StoreError> complete(const StoreFs& fs, Journal& j,
                                    const SnapshotLocation& location) const {
    const Path folder = snapshot_dir(location);
    const Path staging = folder / "Snapshot";
    std::vector<std::string> listing;
    auto st = fs.stat(staging);
    if (st && *st) TRY(list_folder_tree(fs, staging, "", listing));
    completion_order(listing);
    for (const auto& rel : listing) {
      auto to = device_path_to_host(folder, rel);
      TRY(fs.create_dir_all(to->parent_path()).map_error([&](IoError e) {
        return store_io_error("create", *to, std::move(e));
      }));
      TRY(rename_with_retry(fs, *device_path_to_host(staging, rel), *to));
      TRY(append_record(j, Record::Moved{fmt::format("{}/Snapshot/{}", kUdid, rel),
                                         fmt::format("{}/{}", kUdid, rel)}));
    }
    TRY(commit_journal(j, fs));
    TRY(remove_staging(fs, j, location));
    TRY(finalize_status_plist(fs, location, j, format));
    wire::CancelToken cancel;
    TRY(reconcile_with_manifest(fs, location, j, format, Profile{}, cancel));
    return {};
  }
};

struct CrashFixture {
  testing::FastTempDir dir;
  Run run;
  std::map<std::string, testing::TreeFile> base_before;

  CrashFixture(LinkPolicy policy, bool park) {
    run.root = dir / "dest";
    std::filesystem::create_directories(run.root);
    auto spec = testkit::BackupSpec::sample();
    run.base = testkit::write_backup_folder(dir / "base", spec);
    for (auto& item : spec.items) {
      if (item.relative_path == "Library/AddressBook/AddressBook.sqlitedb")
        item.content = kChangedContent;
    }
    run.device = testkit::write_backup_folder(dir / "device", spec);
    run.policy = policy;
    run.park = park;
    run.changed_id = testkit::file_id_of("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb");
    base_before = hash_tree(run.base.folder);
    if (park) {
      auto first = run.interrupted_attempt(OsFs());
      EXPECT_TRUE(first) << first.error().display();
    }
  }

  void expect_finished_and_base_intact() {
    SCOPED_TRACE("after going on");
    auto after = hash_tree(run.base.folder);
    ASSERT_EQ(after.size(), base_before.size());
    for (const auto& [rel, file] : base_before) {
      EXPECT_EQ(after[rel].sha256, file.sha256) << rel;
      EXPECT_EQ(after[rel].inode, file.inode) << rel;
    }
    // A link tried for the volume whose removal failed is no file of the run: the next try in
    // the folder, or a discard, takes it.
    std::vector<std::string> left = part_files(dir.path());
    std::erase_if(left, [](const std::string& p) {
      return is_link_probe_name(std::filesystem::path(p).filename().string());
    });
    EXPECT_EQ(left, std::vector<std::string>{});
    const Path folder = run.root / kUdid;
    EXPECT_FALSE(std::filesystem::exists(run.root / ".lumenrik-run"));
    EXPECT_FALSE(std::filesystem::exists(folder / "Snapshot"));
    for (const auto& item : run.base.items) {
      Path blob = folder / item.file_id.substr(0, 2) / item.file_id;
      bool kept = classify_file(item.relative_path, item.file_id).has_value();
      if (!kept || !item.blob_written) {
        EXPECT_FALSE(std::filesystem::exists(blob)) << item.relative_path;
        continue;
      }
      std::string want = item.file_id == run.changed_id
                             ? kChangedContent
                             : read_text(run.base.blob_path(item.file_id));
      EXPECT_EQ(read_text(blob), want) << item.relative_path;
    }
    EXPECT_EQ(read_text(folder / "Manifest.db"), read_text(run.device.folder / "Manifest.db"));
    auto status =
        run.format.parse_status_plist(*read_whole_file_bounded(OsFs(), folder / "Status.plist"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->snapshot_state.kind, SnapshotState::Kind::Finished);
    EXPECT_EQ(status->uuid, "RUN-UUID");
  }
};

class SnapshotCrash : public ::testing::TestWithParam<std::tuple<LinkPolicy, bool>> {
 protected:
  static LinkPolicy policy() { return std::get<0>(GetParam()); }
  static bool park() { return std::get<1>(GetParam()); }
  void SetUp() override {
    if (policy() != LinkPolicy::Copy) LK_NEEDS_HARD_LINKS();
  }
  // A clean run through a FaultFs that only counts: its calls and the bytes it wrote.
  static std::shared_ptr<testkit::FaultFs> counted_clean_run() {
    CrashFixture clean(policy(), park());
    auto counter = std::make_shared<testkit::FaultFs>();
    auto r = clean.run.go(*counter);
    EXPECT_TRUE(r) << r.error().display();
    return counter;
  }
  // A run on a file system that `arm` makes fail, then the same run on a healthy one, which
  // carries on to a finished snapshot and leaves the base intact.
  static void carries_on_after(const std::function<void(testkit::FaultFs&)>& arm) {
    CrashFixture f(policy(), park());
    auto fault = std::make_shared<testkit::FaultFs>();
    arm(*fault);
    (void)f.run.go(*fault);
    OsFs fs;
    auto again = f.run.go(fs);
    ASSERT_TRUE(again) << again.error().display();
    f.expect_finished_and_base_intact();
  }
};

TEST_P(SnapshotCrash, ACleanRunPublishesARightSnapshot) {
  CrashFixture f(policy(), park());
  OsFs fs;
  auto r = f.run.go(fs);
  ASSERT_TRUE(r) << r.error().display();
  f.expect_finished_and_base_intact();
}

// Each writing operation fails at its n-th call and from then on; the next run,
// on a healthy file system, carries on from what the journal says.
TEST_P(SnapshotCrash, EveryFailingStepCanBeCarriedOn) {
  std::map<FsOp, std::uint64_t> counts;
  const auto counter = counted_clean_run();
  ASSERT_FALSE(HasFailure());
  for (FsOp op :
       {FsOp::Create, FsOp::Write, FsOp::WriterSync, FsOp::Append, FsOp::Rename, FsOp::HardLink,
        FsOp::RemoveFile, FsOp::RemoveDirAll, FsOp::Sync, FsOp::CreateDirAll}) {
    counts[op] = counter->calls(op);
  }
  for (const auto& [op, count] : counts) {
    // The first and last calls and some between: every step kind is hit, the
    // loop stays short.
    std::set<std::uint32_t> calls;
    for (std::uint64_t k = 0; k < 8 && count > 0; ++k) calls.insert(1 + k * (count - 1) / 7);
    for (std::uint32_t nth : calls) {
      SCOPED_TRACE(fmt::format("op {} call {}", static_cast<int>(op), nth));
      carries_on_after([&](testkit::FaultFs& fault) { fault.fail(op, EIO, "", nth, 0); });
      if (HasFailure()) return;
    }
  }
}

// The named steps, each failing at its first and second call: a part file's write, the
// renames into place, out of the parked folder and of the state folder, the journal's appends
// and commits, a link of the seeding, the root's flush and the retired folder's deletion.
TEST_P(SnapshotCrash, NamedStepsCanBeCarriedOn) {
  struct Step {
    FsOp op;
    const char* path;
  };
  for (const Step& step :
       {Step{FsOp::Write, ".lk-part"}, Step{FsOp::Rename, ".lk-part"}, Step{FsOp::Rename, "parked"},
        Step{FsOp::Rename, ".lumenrik-run"}, Step{FsOp::Append, "journal.lkj"},
        Step{FsOp::WriterSync, ""}, Step{FsOp::HardLink, ""}, Step{FsOp::Sync, ""},
        Step{FsOp::RemoveDirAll, ".lumenrik-run.lk-part"}}) {
    for (std::uint32_t nth : {1u, 2u}) {
      SCOPED_TRACE(fmt::format("op {} on '{}' call {}", static_cast<int>(step.op), step.path, nth));
      carries_on_after(
          [&](testkit::FaultFs& fault) { fault.fail(step.op, EIO, step.path, nth, 0); });
      if (HasFailure()) return;
    }
  }
}

// The machine stops after a number of bytes reached the disk: the write that
// crosses the line lands in part, nothing after it happens.
TEST_P(SnapshotCrash, AStopAfterAnyNumberOfBytesCanBeCarriedOn) {
  const std::uint64_t total = counted_clean_run()->bytes_written();
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(total, 0u);
  const std::uint64_t step = std::max<std::uint64_t>(1, total / 24);
  for (std::uint64_t at = 0; at < total; at += step) {
    SCOPED_TRACE(fmt::format("stop after {} of {} bytes", at, total));
    carries_on_after([&](testkit::FaultFs& fault) { fault.crash_after_bytes(at); });
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SnapshotCrash,
    ::testing::Combine(::testing::Values(LinkPolicy::LinkOrCopy, LinkPolicy::Copy),
                       ::testing::Bool()),
    [](const auto& info) {
      return fmt::format("{}{}", std::get<0>(info.param) == LinkPolicy::Copy ? "Copies" : "Links",
                         std::get<1>(info.param) ? "Parked" : "");
    });

}  // namespace
}  // namespace lk::store
