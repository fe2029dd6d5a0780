// Files an earlier attempt received into the staging folder: set aside in "parked" by a reset or
// a removal, found again after an interrupted park, and promoted back by a later move.
#include <gtest/gtest.h>

#include "live_fixture.hpp"
#include "lk/backup/live/live_run_store.hpp"

namespace lk::backup::live {
namespace {

using namespace test;
using Status = FileOpStatus::Kind;

std::string content_of(const std::string& id) { return "received " + id; }

class ParkingTest : public LiveStoreFixture {
 protected:
  const std::string intact_id = "ab" + std::string(38, '1');
  const std::string other_id = "ab" + std::string(38, '2');

  // A run over the base, unless it and the run it continues are full runs.
  BackupStartParams run(RequestedMode mode, std::string run_id, const fs::path& at,
                        bool based = true) {
    auto p = params(mode, std::move(run_id));
    p.snapshot_path = at.string();
    if (based) with_base(p);
    return p;
  }
  // A first attempt that seeds (incremental) and receives both ids into the staging folder.
  void first_attempt(RequestedMode mode, const fs::path& at) {
    fs::create_directories(at);
    auto store = open(run(mode, "run-1", at, mode != RequestedMode::Full));
    ASSERT_TRUE(store);
    if (store->needs_seeding()) {
      ASSERT_TRUE(store->seed_from_base(token, {}));
    }
    for (const auto& id : {intact_id, other_id}) {
      ASSERT_TRUE(store->begin_file(blob_path(id, true)));
      ASSERT_TRUE(store->write_file_data(bytes_of(content_of(id))));
      ASSERT_TRUE(store->finish_file());
    }
    ASSERT_TRUE(store->commit_journal());
    ASSERT_TRUE(store->end_attempt("device.disconnected", true, std::nullopt));
  }
  // The next attempt, after the snapshot's Manifest.plist changed so that the root is reset
  // (checked before the staged files, whose absence would otherwise be the first problem).
  std::unique_ptr<LiveRunStore> reset_attempt(const fs::path& at) {
    { std::ofstream(at / kUdid / "Manifest.plist", std::ios::app) << "x"; }
    auto store = open(run(RequestedMode::Resume, "run-2", at));
    if (!store) return nullptr;
    EXPECT_TRUE(std::holds_alternative<ResetRoot>(store->pending_work()));
    auto seeded = store->seed_from_base(token, {});
    EXPECT_TRUE(seeded) << seeded.error().display();
    return store;
  }
  static std::vector<std::string> parked_from(const fs::path& at) {
    std::vector<std::string> out;
    for (const auto& r : journal_records(at)) {
      if (const auto* x = std::get_if<Record::Parked>(&r.value)) out.push_back(x->from);
    }
    return out;
  }
  // The staged Manifest.db the device uploads before it moves files into place.
  static void write_staged_manifest(const fs::path& at, const std::string& id,
                                    std::string relative_path, std::int64_t size) {
    std::vector<testkit::ManifestDbRow> out;
    {
      testkit::FileRecord record;
      record.size = wire::plist::Value(size);
      record.last_modified = wire::plist::Value(std::int64_t{1700000000});
      out.push_back(testkit::ManifestDbRow{id, "HomeDomain", std::move(relative_path), 1,
                                           testkit::ManifestDbRow::FileColumn::Blob,
                                           testkit::archive_file_record(record)});
    }
    fs::create_directories(at / kUdid / "Snapshot");
    testkit::write_manifest_db(at / kUdid / "Snapshot" / "Manifest.db", out);
  }
};

TEST_F(ParkingTest, AFileAnInterruptedParkMovedIsFoundAgainAndJournaled) {
  first_attempt(RequestedMode::Incremental, root);
  // The interrupted reset renamed both files into "parked" and journaled neither; one of them
  // has changed there since (same length, other bytes).
  const auto parked = store::parked_dir(root);
  fs::create_directories(parked);
  for (const auto& id : {intact_id, other_id}) {
    fs::rename(root / kUdid / "Snapshot" / "ab" / id, parked / id);
  }
  std::string changed = content_of(other_id);
  changed[0] = 'R';
  put(parked / other_id, changed);

  auto store = reset_attempt(root);
  ASSERT_TRUE(store);
  EXPECT_EQ(parked_from(root), std::vector<std::string>{kUdid + "/Snapshot/ab/" + intact_id});
  EXPECT_EQ(read_text(parked / intact_id), content_of(intact_id));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(store->pending_work()));
}

// An interrupted park moved both received files away, so their places are empty; the blob folder
// "ab" and the staging folder sort before Status.plist, and the blob folder before every metadata
// file. A metadata file that changed as well must still reset the root, not be reused.
TEST_F(ParkingTest, AChangedMetadataFileResetsTheRootThoughAMovedFileSortsFirst) {
  for (const std::string name : {"Status.plist", "Manifest.plist", "Manifest.db"}) {
    SCOPED_TRACE(name);
    const fs::path at = dir / ("dest-" + name);
    fs::create_directories(at);
    {
      auto store = open(run(RequestedMode::Incremental, "run-1", at));
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->seed_from_base(token, {}));
      for (const auto& [id, staged] : {std::pair{intact_id, true}, std::pair{other_id, false}}) {
        ASSERT_TRUE(store->begin_file(blob_path(id, staged)));
        ASSERT_TRUE(store->write_file_data(bytes_of(content_of(id))));
        ASSERT_TRUE(store->finish_file());
      }
      ASSERT_TRUE(store->commit_journal());
      ASSERT_TRUE(store->end_attempt("device.disconnected", true, std::nullopt));
    }
    const auto parked = store::parked_dir(at);
    fs::create_directories(parked);
    fs::rename(at / kUdid / "Snapshot" / "ab" / intact_id, parked / intact_id);
    fs::rename(at / kUdid / "ab" / other_id, parked / other_id);
    { std::ofstream(at / kUdid / name, std::ios::app) << "x"; }

    auto store = open(run(RequestedMode::Resume, "run-2", at));
    ASSERT_TRUE(store);
    const auto* reset = std::get_if<ResetRoot>(&store->pending_work());
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->check, store::ResumeCheck::R4Metadata);
    EXPECT_FALSE(reset->full);
    auto seeded = store->seed_from_base(token, {});
    ASSERT_TRUE(seeded) << seeded.error().display();

    // Both moved files are found again; the changed file is replaced by the base's.
    EXPECT_EQ(parked_from(at), (std::vector<std::string>{kUdid + "/ab/" + other_id,
                                                         kUdid + "/Snapshot/ab/" + intact_id}));
    const auto records = journal_records(at);
    std::vector<Record::ResetStarted> resets;
    for (const auto& r : records) {
      if (const auto* x = std::get_if<Record::ResetStarted>(&r.value)) resets.push_back(*x);
    }
    EXPECT_EQ(resets, (std::vector<Record::ResetStarted>{{"R4", false}}));
    EXPECT_EQ(count_of<Record::ResetDone>(records), 1U);
    EXPECT_EQ(read_text(at / kUdid / name), read_text(base / name));
  }
}

TEST_F(ParkingTest, AMoveOfAParkedFilePromotesItWhenItFitsTheStagedRow) {
  struct Case {
    const char* what;
    std::string relative_path;  // the staged Manifest.db's row for the file
    std::int64_t row_size;
    Status status;
    bool promoted;
  };
  const std::int64_t size = static_cast<std::int64_t>(content_of(intact_id).size());
  const Case cases[] = {
      {"the row fits", "Library/Notes/a.txt", size, Status::Ok, true},
      // The pair succeeds as a move of what the device believes is there; nothing came back
      // from "parked", so nothing counts as promoted.
      {"an ordinary row of another size", "Library/Notes/a.txt", size + 1, Status::Ok, false},
      {"the messages database of another size", "Library/SMS/sms.db", size + 1, Status::NotFound,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = dir / fmt::format("r{}", n++);
    first_attempt(RequestedMode::Incremental, at);
    auto store = reset_attempt(at);
    ASSERT_TRUE(store);
    const auto parked_file = store::parked_dir(at) / intact_id;
    ASSERT_TRUE(fs::exists(parked_file));
    write_staged_manifest(at, intact_id, c.relative_path, c.row_size);

    // Moved in the device's own letter case.
    auto from = blob_path(intact_id, true);
    from.text = kUdid + "/SNAPSHOT/ab/" + intact_id;
    auto moved = store->apply_device_request(
        DeviceRequest{DeviceRequest::MoveItems{{{from, blob_path(intact_id)}}}});
    ASSERT_TRUE(moved) << moved.error().display();
    const auto& answer = std::get<FsReply::Reply>(moved->v);
    EXPECT_EQ(answer.status.kind, c.status);
    EXPECT_EQ(answer.effects.promoted, c.promoted ? 1U : 0U);
    EXPECT_EQ(answer.effects.promoted_bytes, c.promoted ? static_cast<std::uint64_t>(size) : 0U);
    const auto target = at / kUdid / "ab" / intact_id;
    EXPECT_EQ(fs::exists(target), c.promoted);
    EXPECT_NE(fs::exists(parked_file), c.promoted);
    if (c.promoted) {
      EXPECT_EQ(read_text(target), content_of(intact_id));
    }
    const auto records = journal_records(at);
    EXPECT_EQ(count_of<Record::Promoted>(records), c.promoted ? 1U : 0U);
    for (const auto& r : records) {
      if (const auto* p = std::get_if<Record::Promoted>(&r.value)) {
        EXPECT_EQ(p->parked_as, intact_id);
        EXPECT_EQ(p->to, kUdid + "/ab/" + intact_id);
      }
    }
  }
}

// A removal parks what an earlier attempt received; the bytes it parked count once, and not
// for a path the device named itself or one this run's counters already hold.
TEST_F(ParkingTest, RemovalsCountTheBytesTheyParkOnce) {
  const std::uint64_t each = content_of(intact_id).size();
  struct Case {
    const char* what;
    RequestedMode mode;
    std::string remove;
    std::uint64_t removed, removed_bytes, parked_bytes;
    std::size_t parked;
  };
  const Case cases[] = {
      {"the staging folder", RequestedMode::Incremental, "Snapshot", 0, 0, 2 * each, 2},
      {"the blob folder", RequestedMode::Incremental, "Snapshot/ab", 0, 0, 2 * each, 2},
      {"the file itself", RequestedMode::Incremental, "Snapshot/ab/" + intact_id, 1, each, 0, 1},
      {"known paths of a full run", RequestedMode::Full, "Snapshot", 0, 0, 0, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = dir / fmt::format("r{}", n++);
    first_attempt(c.mode, at);
    auto store = open(run(RequestedMode::Resume, "run-2", at, c.mode != RequestedMode::Full));
    ASSERT_TRUE(store);
    ASSERT_TRUE(std::holds_alternative<std::monostate>(store->pending_work()));
    auto removed =
        store->apply_device_request(DeviceRequest{DeviceRequest::RemoveItems{{dp(c.remove)}}});
    ASSERT_TRUE(removed) << removed.error().display();
    const auto& answer = std::get<FsReply::Reply>(removed->v);
    EXPECT_EQ(answer.status.kind, Status::Ok);
    EXPECT_EQ(answer.effects.removed, c.removed);
    EXPECT_EQ(answer.effects.removed_bytes, c.removed_bytes);
    EXPECT_EQ(answer.effects.parked_bytes, c.parked_bytes);
    EXPECT_EQ(parked_from(at).size(), c.parked);
    EXPECT_TRUE(fs::exists(store::parked_dir(at) / intact_id));
    EXPECT_FALSE(fs::exists(at / kUdid / "Snapshot" / "ab" / intact_id));
  }
}

}  // namespace
}  // namespace lk::backup::live
