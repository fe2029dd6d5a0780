#include "lk/store/snapshot/planner.hpp"

#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/placeholder_fs.hpp"
#include "lk/testkit/snapshot_check.hpp"
#include "lk/testkit/tree_hash.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

namespace fs = std::filesystem;
using testkit::BackupSpec;
using KitTempDir = testkit::TempDir;
using testkit::write_bytes;

const std::string kPlannerUdid(testkit::kTestUdid);
const std::string kFolderId = "00112233445566778899aabbccddeeff";

std::vector<std::string> texts(const std::vector<ModeReason>& reasons) {
  std::vector<std::string> out;
  for (const auto& r : reasons) {
    out.push_back(r.code + "|" + r.detail + "|" + std::string(plan_mode_word(r.mode)));
  }
  return out;
}

Record started(std::uint32_t n, std::string at = "2024-01-01T00:00:00Z") {
  return Record::AttemptStarted{n, "run", std::move(at), "incremental"};
}
Record phase(PhaseMarker m) { return Record::Phase{m}; }

class PlannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_written = testkit::write_backup_folder(base, BackupSpec::sample());
    fs::create_directories(root);
  }
  BaseSpec base_spec() const {
    return BaseSpec{base.string(), "snap-1", "lumenrik-messages-v1", std::nullopt};
  }
  PlanRequest request(bool with_base = true) const {
    PlanRequest r;
    r.udid = kPlannerUdid;
    r.destination = PlanDestination{root, kPlannerUdid};
    if (with_base) r.base = base_spec();
    r.free_space_floor = 1000;
    return r;
  }
  Result<PlanDecision, StoreError> plan(const PlanRequest& r, const StoreFs* fsys = nullptr) {
    return plan_backup(fsys ? *fsys : os, format, cache, r, token);
  }
  // How the plan refuses a run folder that cannot go on, as "R<n>|detail" ("other run" for a
  // token of another run folder); "" when it answers a decision or fails otherwise.
  std::string refusal(const PlanRequest& r) {
    auto d = plan(r);
    if (d) return "";
    if (d.error().is<StoreError::ResumeOtherRun>()) return "other run";
    const auto* refused = d.error().get_if<StoreError::ResumeRejected>();
    if (refused == nullptr) return "failed: " + d.error().display();
    return std::string(short_code(refused->check)) + "|" + refused->detail;
  }
  PlanDecision plan_ok(const PlanRequest& r, const StoreFs* fsys = nullptr) {
    auto d = plan(r, fsys);
    EXPECT_TRUE(d) << d.error().display();
    return d ? std::move(*d) : PlanDecision{};
  }
  // The journal's record of a metadata file this run wrote, as it is on disk now (`rel` beneath
  // the device folder); a file that is not there is recorded as one byte "x".
  Record written_here(const std::string& rel) const {
    const Path at = root / kPlannerUdid / rel;
    auto digest = sha256_file(os, at);
    if (!digest) return Record::MetadataReplaced{kPlannerUdid + "/" + rel, 1, sha_text("x")};
    return Record::MetadataReplaced{kPlannerUdid + "/" + rel, digest->size, digest->sha256};
  }
  static std::string sha_text(const std::string& bytes) {
    Sha256 h;
    h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size()));
    return hex_digest(h.finish());
  }
  // A run interrupted during the transfer of an incremental backup.
  void interrupted(std::vector<Record> extra = {},
                   JournalHeader header = test_header(kPlannerUdid, "incremental")) {
    std::vector<Record> records = {started(1), phase(PhaseMarker::SeedingDone),
                                   phase(PhaseMarker::UploadStarted),
                                   Record::AttemptEnded{1, "device.disconnected", true}};
    records.insert(records.end(), extra.begin(), extra.end());
    write_journal(root, header, records);
  }
  // The snapshot of a completed run, verified or not.
  void completed(std::vector<Record> extra = {}, bool info_written = false) {
    testkit::write_backup_folder(root / kPlannerUdid, BackupSpec::sample());
    std::vector<Record> records = {started(1), phase(PhaseMarker::UploadStarted)};
    for (const char* name : {"Status.plist", "Manifest.plist", "Manifest.db"})
      records.push_back(written_here(name));
    if (info_written) records.push_back(written_here("Info.plist"));
    records.insert(records.end(), extra.begin(), extra.end());
    records.push_back(Record::Completed{});
    write_journal(root, test_header(kPlannerUdid, "full"), records);
  }

  KitTempDir dir;
  Path base = dir / "base";
  Path root = dir / "dest";
  testkit::WrittenBackup base_written;
  OsFs os;
  backup::ManifestFormat format;
  std::shared_ptr<BaseCache> cache = std::make_shared<BaseCache>();
  wire::CancelToken token;
};

TEST_F(PlannerTest, WithoutDestination) {
  LK_NEEDS_HARD_LINKS();
  auto r = request(false);
  r.destination.reset();
  auto d = plan_ok(r);
  EXPECT_EQ(d.mode, PlanMode::Full);
  EXPECT_EQ(texts(d.reasons), std::vector<std::string>{"no_base|no base was proposed|incremental"});

  r.base = base_spec();
  d = plan_ok(r);
  EXPECT_EQ(d.mode, PlanMode::Incremental);
  EXPECT_TRUE(d.reasons.empty());
  ASSERT_TRUE(d.base);
  EXPECT_EQ(d.base->spec.snapshot_id, "snap-1");
  EXPECT_EQ(d.reuse_files, 3u);
  EXPECT_EQ(d.reuse_method, ReuseMethod::Link);
  EXPECT_FALSE(fs::exists(dir / ".lumenrik-plan"));  // the data root is never created
  std::uint64_t meta = 0;
  for (auto n : {"Info.plist", "Status.plist", "Manifest.plist", "Manifest.db"}) {
    meta += fs::file_size(base / n);
  }
  EXPECT_EQ(d.extra_disk_bytes, meta);

  r.link_policy = LinkPolicy::Copy;
  d = plan_ok(r);
  EXPECT_EQ(d.reuse_method, ReuseMethod::Copy);
  EXPECT_EQ(d.extra_disk_bytes, meta + d.reuse_bytes);

  // link_or_copy where links are impossible: copies, without a reason.
  testkit::FaultFs nolinks;
  nolinks.set_volume_info(VolumeInfo{"fake", 1, false, false});
  r.link_policy = LinkPolicy::LinkOrCopy;
  d = plan_ok(r, &nolinks);
  EXPECT_EQ(d.mode, PlanMode::Incremental);
  EXPECT_EQ(d.reuse_method, ReuseMethod::Copy);
  EXPECT_TRUE(d.reasons.empty());
  r.link_policy = LinkPolicy::Link;
  d = plan_ok(r, &nolinks);
  EXPECT_EQ(d.mode, PlanMode::Full);
  EXPECT_EQ(texts(d.reasons),
            std::vector<std::string>{
                "B9|the destination volume does not support hard links|incremental"});
}

TEST_F(PlannerTest, ADestinationWithoutJournal) {
  auto d = plan_ok(request(false));
  EXPECT_EQ(d.mode, PlanMode::Full);
  EXPECT_EQ(texts(d.reasons),
            (std::vector<std::string>{"R1|no journal|resume",
                                      "no_base|no base was proposed|incremental"}));
  d = plan_ok(request());
  EXPECT_EQ(d.mode, PlanMode::Incremental);
  EXPECT_EQ(texts(d.reasons), std::vector<std::string>{"R1|no journal|resume"});

  fs::create_directories(state_dir(root));
  write_bytes(journal_path(root), "garbage\n");
  d = plan_ok(request(false));
  ASSERT_FALSE(d.reasons.empty());
  EXPECT_EQ(d.reasons[0].code, "R1");
  EXPECT_NE(d.reasons[0].detail, "no journal");
}

// Without a run, a folder is planned for only when a start would take it: a folder that holds
// anything else is refused as a start refuses it, and one that holds a published snapshot says
// so, for a host that missed the end of the run that made it.
TEST_F(PlannerTest, AFolderWithoutARunMustBeEmpty) {
  struct Case {
    const char* what;
    std::function<void()> make;
    bool finished_snapshot;
    std::vector<std::string> placeholders = {};  // shown as a sync engine's, relative
  };
  BackupSpec moving = BackupSpec::sample();
  moving.snapshot_state = "moving";
  const Case cases[] = {
      {"a published snapshot",
       [&] { testkit::write_backup_folder(root / kPlannerUdid, BackupSpec::sample()); }, true},
      {"a published snapshot beside a state folder a killed start left",
       [&] {
         testkit::write_backup_folder(root / kPlannerUdid, BackupSpec::sample());
         fs::create_directories(state_dir(root));
         write_bytes(lock_path(root), "4242 run-0\n");
       },
       true},
      {"a snapshot that was never finished",
       [&] { testkit::write_backup_folder(root / kPlannerUdid, moving); }, false},
      {"a finished Status.plist without Manifest.db",
       [&] {
         testkit::write_backup_folder(root / kPlannerUdid, BackupSpec::sample());
         fs::remove(root / kPlannerUdid / "Manifest.db");
       },
       false},
      {"a file of another name", [&] { write_bytes(root / "notes.txt", "x"); }, false},
      {"a published snapshot in a sync engine's placeholders",
       [&] { testkit::write_backup_folder(root / kPlannerUdid, BackupSpec::sample()); },
       true,
       {kPlannerUdid, kPlannerUdid + "/Manifest.db", kPlannerUdid + "/Status.plist"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root);
    c.make();
    testkit::PlaceholderFs shown(os);
    for (const std::string& p : c.placeholders) shown.mark(root / p);
    auto refused = plan(request(), &shown);
    ASSERT_FALSE(refused);
    const auto* not_empty = refused.error().get_if<StoreError::RunFolderNotEmpty>();
    ASSERT_NE(not_empty, nullptr) << refused.error().display();
    EXPECT_EQ(not_empty->finished_snapshot, c.finished_snapshot);
    EXPECT_EQ(not_empty->detail, c.finished_snapshot ? "the folder holds a finished snapshot"
                                                     : "the folder holds other files");
  }
}

TEST_F(PlannerTest, ACompletedRunThatVerifiesIsOnlyFinalized) {
  completed();
  auto r = request();
  r.resume_token = encode_resume_token(ResumeToken{*parse_run_folder_id(kFolderId), 6});
  auto d = plan_ok(r);
  EXPECT_EQ(d.mode, PlanMode::FinalizeOnly);
  EXPECT_TRUE(d.reasons.empty());
  // The token with which a start only publishes the run: the folder's id, its last record.
  EXPECT_EQ(d.resume_token, encode_resume_token(ResumeToken{*parse_run_folder_id(kFolderId), 6}));
  ASSERT_TRUE(d.resume_state);
  EXPECT_EQ(d.resume_state->last_seq, 6u);
  EXPECT_FALSE(d.resume_summary);
  EXPECT_FALSE(d.base);

  // A token of another run folder is refused as the start refuses it.
  r.resume_token =
      encode_resume_token(ResumeToken{*parse_run_folder_id("ffeeddccbbaa99887766554433221100"), 6});
  EXPECT_EQ(refusal(r), "other run");
  r.resume_token = "not a token";
  EXPECT_EQ(refusal(r), "other run");

  fs::remove(root / kPlannerUdid / "Manifest.db");
  EXPECT_EQ(refusal(request(false)), "R1|the run already completed");

  // A run that wrote Info.plist is whole only with it: a later run takes no snapshot without it
  // as its base.
  fs::remove_all(root);
  completed({}, true);
  EXPECT_EQ(plan_ok(request(false)).mode, PlanMode::FinalizeOnly);
  fs::remove(root / kPlannerUdid / "Info.plist");
  EXPECT_EQ(refusal(request(false)), "R1|the run already completed");

  // A Manifest.db in place that is not the one the run received (the base's seeded copy) is
  // never called verified, however well the snapshot matches it.
  fs::remove_all(root);
  const auto db = fs::file_size(root.parent_path() / "base" / "Manifest.db");
  completed({Record::Seeded{kPlannerUdid + "/Manifest.db", db, "link", ""}});
  EXPECT_EQ(refusal(request(false)), "R1|the run already completed");

  // A kept file that the device could not read is missing as it was when the run completed:
  // excused by the journal's record of the device's report, the run is only finalized; without
  // that record it is not.
  const std::string contacts = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported unreadable" : "not reported");
    fs::remove_all(root);
    std::vector<Record> extra;
    if (reported) extra.push_back(Record::Unreadable{kPlannerUdid + "/Snapshot/31/" + contacts});
    completed(extra);
    ASSERT_TRUE(fs::remove(root / kPlannerUdid / "31" / contacts));
    if (reported) {
      EXPECT_EQ(plan_ok(request(false)).mode, PlanMode::FinalizeOnly);
    } else {
      EXPECT_EQ(refusal(request(false)), "R1|the run already completed");
    }
  }
}

// A state folder that publishing renamed but did not get to delete, beside the destination's
// snapshot or the proposed base's, is left to the start and the discard: the plan writes
// nothing, and judges the destination as the start, which removes it first, will find it. One
// in which a run holds the lock stays for the start as well, and both answer as for a held lock.
TEST_F(PlannerTest, RetiredStateFoldersLeftBehindAreOnlyLookedAt) {
  for (const Path& folder : {root, base}) {
    fs::create_directories(folder / ".lumenrik-run.lk-part" / "parked");
    write_bytes(folder / ".lumenrik-run.lk-part" / "journal.lkj", "old journal\n");
    write_bytes(folder / ".lumenrik-run.lk-part" / "parked" / "p1", "parked");
    write_bytes(folder / ".lumenrik-run.lk-part" / "lock", "1 run\n");
  }
  const auto root_before = testkit::hash_tree(root);
  const auto base_before = testkit::hash_tree(base);
  auto d = plan_ok(request());
  EXPECT_EQ(d.mode, PlanMode::Incremental);
  testkit::expect_same_tree(root_before, testkit::hash_tree(root));
  testkit::expect_same_tree(base_before, testkit::hash_tree(base));

  // Taken in the state folder, the lock goes with it when it is moved aside.
  fs::remove_all(root / ".lumenrik-run.lk-part");
  auto held = acquire_run_lock(os, root);
  ASSERT_TRUE(held) << held.error().display();
  fs::rename(root / ".lumenrik-run", root / ".lumenrik-run.lk-part");
  auto refused = plan(request());
  ASSERT_FALSE(refused);
  // Whoever holds it is at work here (publishing, a discard): the lock's answer, as the start's.
  const auto* owned = refused.error().get_if<StoreError::ResumeRejected>();
  ASSERT_NE(owned, nullptr) << refused.error().display();
  EXPECT_EQ(owned->check, ResumeCheck::R6Lock);
  EXPECT_TRUE(fs::exists(root / ".lumenrik-run.lk-part" / "lock"));
}

TEST_F(PlannerTest, ResumeChecksInTheirOrder) {
  auto token_of = [](std::string id, std::uint64_t seq) {
    return encode_resume_token(ResumeToken{*parse_run_folder_id(id), seq});
  };
  auto five = std::vector<Record>{};
  for (std::uint32_t n = 2; n <= 5; ++n) {
    five.push_back(started(n));
    five.push_back(phase(PhaseMarker::UploadStarted));
  }
  auto four = std::vector<Record>(five.begin(), five.begin() + 6);
  // Attempts that each receive a file the run did not hold (one the profile does not keep),
  // however many, never reach the cap.
  auto moving_on = std::vector<Record>{};
  for (std::uint32_t n = 2; n <= 9; ++n) {
    moving_on.push_back(started(n));
    moving_on.push_back(phase(PhaseMarker::UploadStarted));
    moving_on.push_back(Record::Ledger{LedgerOp::Add{kPlannerUdid + "/f" + std::to_string(n), 1}});
    moving_on.push_back(Record::AttemptEnded{n, "device.disconnected", true});
  }
  auto stalled_again = moving_on;
  for (std::uint32_t n = 10; n <= 13; ++n) {
    stalled_again.push_back(started(n));
    stalled_again.push_back(phase(PhaseMarker::UploadStarted));
    stalled_again.push_back(Record::Ledger{LedgerOp::Add{kPlannerUdid + "/f9", 1}});
  }
  struct Case {
    const char* name;
    std::function<void(PlanRequest&)> setup;
    std::string want;  // "resume", or how the plan refuses the folder
  };
  std::vector<Case> cases = {
      {"resumable", [&](PlanRequest&) { interrupted(); }, "resume"},
      {"udid in other case",
       [&](PlanRequest& r) {
         interrupted();
         r.udid = "00008030-001a2b3c4d5e6f70";
       },
       "resume"},
      {"another device",
       [&](PlanRequest&) { interrupted({}, test_header("other", "incremental")); },
       "refused R2|another device"},
      {"another keep list",
       [&](PlanRequest&) {
         auto h = test_header(kPlannerUdid, "incremental");
         h.keep_list = "LUMENRIK-MESSAGES-V1";
         interrupted({}, h);
       },
       "refused R2|another keep list"},
      {"not resumable",
       [&](PlanRequest&) {
         interrupted({started(2), Record::AttemptEnded{2, "busy.locked", false}});
       },
       "refused R7|the previous attempt ended as not resumable (busy.locked)"},
      {"four transfers", [&](PlanRequest&) { interrupted(four); }, "resume"},
      {"five transfers", [&](PlanRequest&) { interrupted(five); },
       "refused R9|5 attempts reached the transfer without receiving anything new"},
      {"nine transfers, each with something new", [&](PlanRequest&) { interrupted(moving_on); },
       "resume"},
      {"then five without", [&](PlanRequest&) { interrupted(stalled_again); },
       "refused R9|5 attempts reached the transfer without receiving anything new"},
      {"the cap before the end's own word",
       [&](PlanRequest&) {
         auto records = five;
         records.push_back(Record::AttemptEnded{5, "device.disconnected", false});
         interrupted(records);
       },
       "refused R9|5 attempts reached the transfer without receiving anything new"},
      {"token of this run, other sequence",
       [&](PlanRequest& r) {
         interrupted();
         r.resume_token = token_of(kFolderId, 999);
       },
       "resume"},
      {"token of another run",
       [&](PlanRequest& r) {
         interrupted();
         r.resume_token = token_of("ffeeddccbbaa99887766554433221100", 4);
       },
       "other run"},
      {"token that does not decode",
       [&](PlanRequest& r) {
         interrupted();
         r.resume_token = "not a token";
       },
       "other run"},
      {"header id that is no id",
       [&](PlanRequest& r) {
         auto h = test_header(kPlannerUdid, "incremental");
         h.run_folder_id = "+0112233445566778899aabbccddeeff";
         interrupted({}, h);
         r.resume_token = token_of(kFolderId, 4);
       },
       "other run"},
      {"newer complete at the same instant",
       [&](PlanRequest& r) {
         interrupted();
         r.newest_complete_at =
             static_cast<std::int64_t>(base::parse_timestamp("2024-01-01T00:00:00Z")->intervals);
       },
       "resume"},
      {"newer complete one tick later",
       [&](PlanRequest& r) {
         interrupted();
         r.newest_complete_at =
             static_cast<std::int64_t>(base::parse_timestamp("2024-01-01T00:00:00Z")->intervals) +
             1;
       },
       "refused R5|a newer complete snapshot exists"},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.setup(r);
    // A run folder that cannot go on is refused as the start refuses it: no mode is offered,
    // though the base would pass.
    auto planned = plan(r);
    std::string got =
        planned ? std::string(planned->mode == PlanMode::Resume ? "resume" : "?") : refusal(r);
    if (got != "resume" && got != "other run" && !got.starts_with("failed")) got = "refused " + got;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(PlannerTest, AHeldLockIsAnotherProcessesRun) {
  // Taken by a start that has not written its journal yet: whatever the plan offered, the
  // start would be refused as busy, and so is the plan.
  auto lock = acquire_run_lock(os, root);
  ASSERT_TRUE(lock);
  for (const char* journal : {"", "half a header"}) {
    if (*journal != '\0') write_bytes(journal_path(root), journal);
    auto refused = plan(request());
    ASSERT_FALSE(refused) << journal;
    const auto* rejected = refused.error().get_if<StoreError::ResumeRejected>();
    ASSERT_NE(rejected, nullptr) << refused.error().display();
    EXPECT_EQ(rejected->check, ResumeCheck::R6Lock);
    EXPECT_EQ(rejected->detail, "another process owns the run folder");
  }

  interrupted();
  EXPECT_EQ(refusal(request()), "R6|another process owns the run folder");
  ASSERT_TRUE(lock->release());
  EXPECT_EQ(plan_ok(request()).mode, PlanMode::Resume);
}

// No start continues a run whose verification failed until a discard takes it: the plan says so
// rather than offer a mode the start refuses.
TEST_F(PlannerTest, FailedVerificationIsRefusedAsTheStartRefusesIt) {
  interrupted({Record::Verification{false, "kept 1/2"}});
  auto refused = plan(request());
  ASSERT_FALSE(refused);
  const auto* rejected = refused.error().get_if<StoreError::ResumeRejected>();
  ASSERT_NE(rejected, nullptr) << refused.error().display();
  EXPECT_EQ(rejected->check, ResumeCheck::R7VerificationFailed);
  EXPECT_EQ(rejected->detail, "the previous attempt failed verification");
}

TEST_F(PlannerTest, AResumeThatNeedsItsBase) {
  interrupted();
  EXPECT_EQ(refusal(request(false)),
            "R3|the folder needs its base again, which is unusable (no base was passed)");

  BackupSpec moving = BackupSpec::sample();
  moving.snapshot_state = "moving";
  write_bytes(base / "Status.plist", testkit::status_plist_bytes(moving));
  EXPECT_EQ(refusal(request()),
            "R3|the folder needs its base again, which is unusable (B3: SnapshotState is moving)");

  // A device that sends everything needs no base, even when one is proposed.
  write_journal(root, test_header(kPlannerUdid, "full"),
                {started(1), phase(PhaseMarker::UploadStarted)});
  auto d = plan_ok(request());
  EXPECT_EQ(d.mode, PlanMode::Resume);
  EXPECT_FALSE(d.base);
}

TEST_F(PlannerTest, AnAcceptedResumeCarriesItsState) {
  // One kept file present and intact, the metadata in place or staged; one ledger add; a final
  // status.
  auto kept_path = kPlannerUdid + "/ab/" + std::string(38, 'a') + "ab";
  fs::create_directories(root / kPlannerUdid / "ab");
  write_bytes(*device_path_to_host(root, kept_path), "12345");
  write_bytes(root / kPlannerUdid / "Manifest.db", "db");
  fs::create_directories(root / kPlannerUdid / "Snapshot");
  write_bytes(root / kPlannerUdid / "Snapshot" / "Manifest.plist", "plist");
  write_bytes(root / kPlannerUdid / "Status.plist", "status");
  interrupted({written_here("Manifest.db"), written_here("Snapshot/Manifest.plist"),
               written_here("Status.plist"), started(2), phase(PhaseMarker::UploadStarted),
               Record::Kept{kept_path, 5, std::string(64, '0'), ""},
               Record::Ledger{LedgerOp::Add{kPlannerUdid + "/Snapshot/x", 9}},
               phase(PhaseMarker::ManifestReceived), Record::FinalStatus{-4, "device said no"},
               Record::AttemptEnded{2, "device.error", true}});
  auto d = plan_ok(request());
  ASSERT_EQ(d.mode, PlanMode::Resume);
  EXPECT_TRUE(d.reasons.empty());
  ASSERT_TRUE(d.resume_state && d.resume_summary);
  const auto& rs = *d.resume_state;
  EXPECT_TRUE(rs.run_folder_id_known);
  EXPECT_EQ(d.resume_token, encode_resume_token(ResumeToken{rs.run_folder_id, rs.last_seq}));
  EXPECT_EQ(rs.last_seq, 14u);
  EXPECT_EQ(rs.final_status_code, -4);
  EXPECT_EQ(rs.final_status_description, "device said no");
  EXPECT_FALSE(rs.kept_check.first_problem);
  const auto& s = *d.resume_summary;
  EXPECT_EQ(s.files_kept, 1u);
  EXPECT_EQ(s.bytes_kept, 5u);
  EXPECT_EQ(d.reuse_files, 1u);
  EXPECT_EQ(s.files_discarded, 1u);
  EXPECT_EQ(s.attempts, 2u);
  EXPECT_EQ(s.phase_reached, 3);
  EXPECT_TRUE(s.data_complete);
  EXPECT_FALSE(s.device_sends_everything);
  EXPECT_EQ(s.last_end_reason, "device.error");
  ASSERT_TRUE(d.base);  // an incremental run needs its base again
  EXPECT_EQ(rs.first_attempt_at,
            static_cast<std::int64_t>(base::parse_timestamp("2024-01-01T00:00:00Z")->intervals));
}

// With the data complete only local completion is left, which reads the metadata files (in
// place or staged) and the received files. When one of them is gone, no attempt without the
// device can finish: the resume resets the root (R4) and plans the transfer again, never
// offering a run with nothing to transfer that cannot end.
TEST_F(PlannerTest, DataCompleteButLostForLocalCompletionPlansTheTransferAgain) {
  const std::string kept_path = kPlannerUdid + "/ab/" + std::string(38, 'a') + "ab";
  const std::string staged_path = kPlannerUdid + "/Snapshot/ab/" + std::string(38, 'a') + "ab";
  struct Case {
    const char* what;
    std::vector<std::string> present;  // beneath the snapshot folder
    bool verdict;
    std::string lost;           // empty: the data is complete
    bool info_written = false;  // the run wrote Info.plist
    bool kept_staged = false;   // the received file's record names the staging folder
    bool db_seeded = false;     // the Manifest.db in place is the base's seeded copy
    // The received file's move into place was refused here (held): 1 while its source is still
    // staged, 2 once the device removed its staging folder (the base's file in place).
    int refused = 0;
  };
  const std::vector<std::string> all = {"Manifest.db", "Snapshot/Manifest.plist", "Status.plist",
                                        "ab/" + std::string(38, 'a') + "ab", "Info.plist"};
  const Case cases[] = {
      {"everything in place or staged", all, false, ""},
      {"Manifest.db gone",
       {all[1], all[2], all[3]},
       false,
       kPlannerUdid + "/Manifest.db is missing"},
      {"Manifest.plist gone",
       {all[0], all[2], all[3]},
       false,
       kPlannerUdid + "/Manifest.plist is missing"},
      {"Status.plist gone without a verdict",
       {all[0], all[1], all[3]},
       false,
       kPlannerUdid + "/Status.plist is missing"},
      {"Status.plist gone, written from the verdict", {all[0], all[1], all[3]}, true, ""},
      {"a received file gone",
       {all[0], all[1], all[2]},
       false,
       "kept file " + kept_path + " is missing or changed"},
      // A move cut short before its batch committed: local completion finds the file in place.
      {"a staged file moved into place without its record", all, false, "", false, true},
      {"a staged file gone from both places",
       {all[0], all[1], all[2]},
       false,
       "kept file " + staged_path + " is missing or changed",
       false,
       true},
      {"Info.plist that the run wrote, in place", all, false, "", true},
      // The device's own was removed after its move was refused: seeding's copy is not it.
      {"Manifest.db in place the base's seeded copy", all, false,
       kPlannerUdid + "/Manifest.db is missing", false, false, true},
      {"Info.plist that the run wrote, gone",
       {all[0], all[1], all[2], all[3]},
       false,
       kPlannerUdid + "/Info.plist is missing",
       true},
      {"a refused move whose source is still staged",
       {all[0], all[1], all[2], "Snapshot/ab/" + std::string(38, 'a') + "ab"},
       false,
       "",
       false,
       true,
       false,
       1},
      // Killed after the refusal and the removal: the base's file in place is not the device's.
      {"a refused move whose source the device removed",
       {all[0], all[1], all[2], all[3]},
       false,
       kept_path + " was refused here (" + kept_path +
           " is held) and is no longer where the "
           "device sent it",
       false,
       true,
       false,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / kPlannerUdid);
    for (const auto& rel : c.present) {
      fs::create_directories((root / kPlannerUdid / rel).parent_path());
      write_bytes(root / kPlannerUdid / rel, rel.ends_with(all[3]) ? "12345" : "x");
    }
    std::vector<Record> records = {
        Record::Kept{c.kept_staged ? staged_path : kept_path, 5, std::string(64, '0'), ""}};
    if (c.refused != 0) {
      records.insert(records.begin(), Record::Seeded{kept_path, 5, "link", std::nullopt});
      records.push_back(Record::Refused{staged_path, kept_path, kept_path + " is held", true});
    }
    if (c.refused == 2) records.push_back(Record::Removed{staged_path});
    records.push_back(phase(PhaseMarker::ManifestReceived));
    records.push_back(Record::FinalStatus{0, ""});
    for (const auto& rel : {all[0], all[1], all[2]})
      records.insert(records.begin(), written_here(rel));
    if (c.db_seeded)
      records.push_back(Record::Seeded{kPlannerUdid + "/Manifest.db", 1, "link", std::nullopt});
    if (c.info_written)
      records.insert(records.begin(), Record::MetadataReplaced{kPlannerUdid + "/Info.plist", 1,
                                                               std::string(64, '0')});
    if (c.verdict)
      records.insert(records.begin(),
                     Record::DeviceVerdict{false, "uuid", "new", "finished", std::nullopt});
    interrupted(records);
    auto d = plan_ok(request());
    ASSERT_EQ(d.mode, PlanMode::Resume);
    ASSERT_TRUE(d.resume_state && d.resume_summary);
    const auto& rs = *d.resume_state;
    const auto& s = *d.resume_summary;
    EXPECT_EQ(s.data_complete, c.lost.empty());
    EXPECT_EQ(s.phase_reached, c.lost.empty() ? 3 : 1);
    EXPECT_EQ(rs.final_status_code.has_value(), c.lost.empty());
    if (c.lost.empty()) {
      EXPECT_FALSE(rs.kept_check.first_problem);
    } else {
      ASSERT_TRUE(rs.kept_check.first_problem);
      EXPECT_EQ(rs.kept_check.first_problem->first, ResumeCheck::R4Metadata);
      EXPECT_EQ(rs.kept_check.first_problem->second, c.lost);
    }
  }
}

// Judging a run whose data is complete takes the metadata files by their journal records and
// sizes: the plan does not read Manifest.db for a digest, however large it is.
TEST_F(PlannerTest, ThePlanOfADataCompleteRunDoesNotReadManifestDb) {
  fs::create_directories(root / kPlannerUdid);
  for (const char* name : {"Manifest.db", "Manifest.plist", "Status.plist"})
    write_bytes(root / kPlannerUdid / name, std::string(4096, 'm'));
  std::vector<Record> records;
  for (const char* name : {"Manifest.db", "Manifest.plist", "Status.plist"})
    records.push_back(written_here(name));
  records.push_back(phase(PhaseMarker::ManifestReceived));
  interrupted(records);
  std::uint32_t opened = 0;
  testkit::FaultFs counting(std::make_shared<OsFs>());
  counting.before(testkit::FsOp::Open, kPlannerUdid + "/Manifest.db", 1, 0, [&] { ++opened; });
  auto d = plan_ok(request(), &counting);
  ASSERT_EQ(d.mode, PlanMode::Resume);
  ASSERT_TRUE(d.resume_summary);
  EXPECT_TRUE(d.resume_summary->data_complete);
  EXPECT_EQ(opened, 0u);
}

TEST_F(PlannerTest, KeptProblemsTravelAndAnUnfinishedResetNamesTheCode) {
  interrupted({Record::Kept{kPlannerUdid + "/cd/gone", 3, std::string(64, '0'), ""},
               Record::ResetStarted{"R8", true}});
  auto d = plan_ok(request());
  ASSERT_EQ(d.mode, PlanMode::Resume);
  ASSERT_TRUE(d.resume_state->kept_check.first_problem);
  EXPECT_EQ(d.resume_state->kept_check.first_problem->first, ResumeCheck::R8DeviceVerdict);
  EXPECT_EQ(d.resume_state->kept_check.first_problem->second,
            "an earlier reset of the root did not finish");

  // The base fails: the kept-file problem's code leads the rejection.
  fs::remove(base / "Status.plist");
  EXPECT_EQ(refusal(request()),
            "R8|the folder needs its base again, which is unusable (B2: Status.plist is missing)");
}

TEST_F(PlannerTest, AChangedStatusPlistIsKeptBesideAMissingKeptFileBeforeIt) {
  // Seeding recorded Status.plist; it has changed since (same length, other bytes). A received
  // file that sorts before it ("…/ab/…" < "…/status.plist") is missing.
  const Path status = root / kPlannerUdid / "Status.plist";
  fs::create_directories(root / kPlannerUdid);
  write_bytes(status, "status");
  auto digest = sha256_file(os, status);
  ASSERT_TRUE(digest);
  write_bytes(status, "statuS");
  interrupted({Record::Seeded{kPlannerUdid + "/Status.plist", 6, "copy", digest->sha256},
               Record::Kept{kPlannerUdid + "/ab/" + std::string(38, 'b') + "ab", 3,
                            std::string(64, '0'), ""}});
  auto d = plan_ok(request());
  ASSERT_EQ(d.mode, PlanMode::Resume);
  const auto& problem = d.resume_state->kept_check.first_problem;
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->first, ResumeCheck::R4Metadata);
  EXPECT_EQ(problem->second, kPlannerUdid + "/Status.plist does not match its fingerprint");

  // A base that fails rejects the resume under the metadata file's code.
  fs::remove(base / "Status.plist");
  EXPECT_EQ(refusal(request()),
            "R4|the folder needs its base again, which is unusable (B2: Status.plist is missing)");
}

TEST_F(PlannerTest, CancelledAndFailedSteps) {
  interrupted({Record::Kept{kPlannerUdid + "/cd/gone", 3, std::string(64, '0'), ""}});
  token.cancel(wire::CancelReason::User);
  auto d = plan(request());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is<StoreError::Cancelled>());

  wire::CancelToken fresh;
  token = fresh;
  testkit::FaultFs faulty;
  faulty.fail(testkit::FsOp::Stat, EIO, "journal.lkj");
  d = plan(request(), &faulty);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is<StoreError::Io>()) << d.error().display();
}

}  // namespace
}  // namespace lk::store
