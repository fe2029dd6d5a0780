/*
 * Drives the steps that finish a backup run over a real folder: ordering and listing the
 * snapshot's files, settling Status.plist, and matching the blob folders against Manifest.db. Each
 * test puts files on disk through RunFixture, appends the journal records that explain where those
 * files came from, and then calls one step. The result is checked in three places that have to
 * agree: the files, the journal's records and state, and the returned report or error. For
 * promotion, a blob is received in attempt 1, attempt 2 parks it by removing the staging folder,
 * and the reconciliation may then bring it back to its final place.
 */
#include "lk/store/snapshot/completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "lk/store/snapshot/manifest_memo.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "snapshot_fixture.hpp"

namespace lk::store {
namespace {

using testing::read_text;
using testing::RunFixture;
using testing::sha_of;
using testing::write_text;

// The two ids stand for the two outcomes under the default Profile{}: the first file is kept, the
// second is one the profile discards. Tests that need a rule mismatch or a parked file that must
// stay parked use the second.
const std::string kKeptId = testkit::file_id_of("HomeDomain", "Library/SMS/Attachments/a.jpg");
const std::string kDropId = testkit::file_id_of("CameraRollDomain", "Media/DCIM/IMG.HEIC");

// A blob lies in a folder named by the first two characters of its id, so "ab12..." gives
// "ab/ab12...". The result is relative to the snapshot folder; with "Snapshot/" put before it, it
// names the staged copy.
std::string place(const std::string& id) { return id.substr(0, 2) + "/" + id; }

// All rows share one size and the domain HomeDomain, even the row for kDropId, whose id was
// computed from another domain. A test that stores files of different lengths therefore has rows
// that do not fit all of them.
void write_manifest(RunFixture& f, const std::vector<std::pair<std::string, std::string>>& rows,
                    std::uint64_t size) {
  std::vector<testkit::ManifestDbRow> out;
  for (const auto& [id, rel] : rows) {
    testkit::FileRecord rec;
    rec.size = wire::plist::Value(size);
    rec.last_modified = wire::plist::Value(std::int64_t{1700000000});
    out.push_back(testkit::ManifestDbRow{id, "HomeDomain", rel, 1,
                                         testkit::ManifestDbRow::FileColumn::Blob,
                                         testkit::archive_file_record(rec)});
  }
  testkit::write_manifest_db(f.host("Manifest.db"), out);
}

// Manifest.db is recognised whatever its letter case. Plain byte order would put "MANIFEST.DB"
// first, since capitals sort before small letters, yet it has to come last, after Manifest.plist.
TEST(CompletionOrder, MetadataLast) {
  std::vector<std::string> paths = {"b", "MANIFEST.DB", "a/x", "Manifest.plist", "a"};
  completion_order(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/x", "b", "Manifest.plist", "MANIFEST.DB"}));
}

// Names come back relative to the listed folder, because the prefix passed in is empty, and
// folders themselves are not entries: "ab" shows up only as part of "ab/x".
TEST(ListFolderTree, RegularFilesWithoutPartFiles) {
  RunFixture f;
  write_text(f.host("Snapshot/ab/x"), "x");
  write_text(f.host("Snapshot/Manifest.db.lk-part"), "p");
  write_text(f.host("Snapshot/Manifest.db"), "m");
  // A name that is nothing but the suffix has no file it could be a part of, so it counts as an
  // ordinary file and has to be listed.
  write_text(f.host("Snapshot/.lk-part"), "kept");
  std::vector<std::string> out;
  ASSERT_TRUE(list_folder_tree(*f.fs, f.host("Snapshot"), "", out));
  // A directory gives its entries in no fixed order, so the list is sorted before it is compared;
  // "." sorts before "M", and "M" before "a".
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{".lk-part", "Manifest.db", "ab/x"}));
}

// Each block has a fixture of its own and differs in two things: what the journal says about
// Status.plist, and whether a device verdict is there. A finished file is left alone when the
// journal holds its exact bytes as received; otherwise the UUID comes from the verdict.
TEST(FinalizeStatusPlist, SourcesOfTheBackupIdentity) {
  {  // already finished, as the device sent it: untouched, nothing journaled
    RunFixture f;
    testkit::BackupSpec spec;
    auto bytes = testkit::status_plist_bytes(spec);
    testkit::write_bytes(f.host("Status.plist"), bytes);
    const std::string text(bytes.begin(), bytes.end());
    // Size and hash are those of the bytes on disk, which is what shows the file to be the one the
    // device sent.
    ASSERT_TRUE(append_record(*f.journal, Record::Kept{f.device("Status.plist"), bytes.size(),
                                                       sha_of(text), ""}));
    ASSERT_TRUE(finalize_status_plist(*f.fs, f.location, *f.journal, f.format));
    EXPECT_EQ(read_text(f.host("Status.plist")), text);
    EXPECT_TRUE(f.records_of<Record::MetadataReplaced>().empty());
  }
  {  // finished, but the base's seeded copy: written anew from the device's verdict
    RunFixture f;
    testkit::BackupSpec spec;
    // The file and the verdict carry different UUIDs, so the parsed result shows which of the two
    // was used.
    spec.status_uuid = "FROM-BASE";
    auto bytes = testkit::status_plist_bytes(spec);
    testkit::write_bytes(f.host("Status.plist"), bytes);
    // The file is complete and readable, but a Seeded record says it came from the base, so its
    // UUID belongs to an earlier backup and must not be taken over.
    ASSERT_TRUE(append_record(*f.journal, Record::Seeded{f.device("Status.plist"), bytes.size(),
                                                         "link", ""}));
    ASSERT_TRUE(append_record(*f.journal,
                              Record::DeviceVerdict{false, "FROM-VERDICT", "new", "finished", {}}));
    ASSERT_TRUE(finalize_status_plist(*f.fs, f.location, *f.journal, f.format));
    auto parsed = f.format.parse_status_plist(*read_whole_file_bounded(*f.fs, f.host("Status.plist")));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuid, "FROM-VERDICT");
    EXPECT_EQ(f.records_of<Record::MetadataReplaced>().size(), 1u);
  }
  {  // finished, but not the file the journal recorded (the device sent it as the program was
     // killed, before its record): written anew from the device's verdict
    RunFixture f;
    testkit::BackupSpec spec;
    spec.snapshot_state = "uploading";
    auto uploading = testkit::status_plist_bytes(spec);
    const std::string first(uploading.begin(), uploading.end());
    // The journal gets the size and hash of the "uploading" bytes. The same spec is then changed
    // and written again, so the file on disk is finished but no longer matches its record.
    ASSERT_TRUE(append_record(*f.journal, Record::Kept{f.device("Status.plist"), uploading.size(),
                                                       sha_of(first), ""}));
    spec.snapshot_state = "finished";
    spec.status_uuid = "SENT-UNRECORDED";
    testkit::write_bytes(f.host("Status.plist"), testkit::status_plist_bytes(spec));
    ASSERT_TRUE(append_record(*f.journal,
                              Record::DeviceVerdict{false, "FROM-VERDICT", "new", "uploading", {}}));
    ASSERT_TRUE(finalize_status_plist(*f.fs, f.location, *f.journal, f.format));
    auto parsed = f.format.parse_status_plist(*read_whole_file_bounded(*f.fs, f.host("Status.plist")));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuid, "FROM-VERDICT");
    EXPECT_EQ(f.records_of<Record::MetadataReplaced>().size(), 1u);
  }
  {  // nothing to take the UUID from
    // With neither a file nor a verdict there is no UUID to write, and the step has to fail with
    // an error instead of making one up.
    RunFixture f;
    auto r = finalize_status_plist(*f.fs, f.location, *f.journal, f.format);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "journal corrupt: no device verdict and no "
              "readable Status.plist to take the backup "
              "UUID from");
  }
  {  // an unfinished file and a verdict: the verdict wins
    RunFixture f;
    testkit::BackupSpec spec;
    spec.snapshot_state = "uploading";
    spec.status_uuid = "FROM-FILE";
    testkit::write_bytes(f.host("Status.plist"), testkit::status_plist_bytes(spec));
    ASSERT_TRUE(append_record(*f.journal,
                              Record::DeviceVerdict{false, "FROM-VERDICT", "new", "finished", {}}));
    ASSERT_TRUE(finalize_status_plist(*f.fs, f.location, *f.journal, f.format));
    auto bytes = read_whole_file_bounded(*f.fs, f.host("Status.plist"));
    auto parsed = f.format.parse_status_plist(*bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuid, "FROM-VERDICT");
    EXPECT_FALSE(parsed->is_full_backup);
    EXPECT_EQ(parsed->snapshot_state.kind, SnapshotState::Kind::Finished);
    EXPECT_EQ(parsed->version, "3.3");
    auto replaced = f.records_of<Record::MetadataReplaced>();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].path, testing::kUdid + "/Status.plist");
    // The record must carry the hash of the new bytes. A hash of the file that was replaced would
    // make the journal disagree with the disk.
    EXPECT_EQ(replaced[0].sha256, sha_of(read_text(f.host("Status.plist"))));
  }
}

// One run meets every kind of entry at once, so the counts also show that no file is counted under
// two headings.
TEST(ReconcileWithManifest, PromotesRemovesAndReports) {
  RunFixture f(1);
  // Attempt 1 received the kept blob and the discarded one; attempt 2 parked
  // them.
  const std::string content = "attachment";
  f.receive("Snapshot/" + place(kKeptId), content);
  f.receive("Snapshot/" + place(kDropId), content);
  f.start_attempt(2);
  // Removing the staging folder is what parks the two blobs: they were received in attempt 1 and
  // the removal comes in attempt 2.
  ASSERT_TRUE(remove_device_paths(f.context(), {f.device("Snapshot")}));
  // The kept one's place holds a seeded copy, still as seeded.
  write_text(f.host(place(kKeptId)), "old seeded copy");
  // The record gives the 15 bytes and the hash of "old seeded copy", so the file can be recognised
  // as untouched since seeding and may give way to the parked one.
  ASSERT_TRUE(append_record(
      *f.journal, Record::Seeded{f.device(place(kKeptId)), 15, "copy", sha_of("old seeded copy")}));
  const std::string orphan = std::string(40, 'e');
  // Differs from the id of the manifest's third row in letter case alone. It must be left in
  // place, not removed as a file without a row.
  const std::string upper = "AB" + std::string(38, 'C');
  write_text(f.host("ee/" + orphan), "no row");
  write_text(f.host("ab/" + upper), "upper");
  // An id of forty "d" belongs in the folder "dd". Found under "ab" it is left alone, although no
  // row names it.
  write_text(f.host("ab/" + std::string(40, 'd')), "wrong folder");
  write_text(f.host(place(kDropId)), "discarded but here");
  write_manifest(f,
                 {{kKeptId, "Library/SMS/Attachments/a.jpg"},
                  {kDropId, "Media/DCIM/IMG.HEIC"},
                  {std::string(38, 'c').insert(0, "ab"), "Library/SMS/Attachments/b.jpg"}},
                 content.size());
  wire::CancelToken cancel;
  auto report = reconcile_with_manifest(*f.fs, f.location, *f.journal, f.format, Profile{}, cancel);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->promoted, 1u);
  // The sizes can be followed by hand: "attachment" is 10 bytes promoted, "old seeded copy" 15
  // bytes replaced, and "no row" 6 bytes removed.
  EXPECT_EQ(report->promoted_bytes, content.size());
  EXPECT_EQ(report->replaced, 1u);
  EXPECT_EQ(report->replaced_bytes, 15u);
  EXPECT_EQ(report->removed, 1u);
  EXPECT_EQ(report->removed_bytes, 6u);
  EXPECT_EQ(report->rule_mismatches, 1u);
  // The discarded file in its final place is reported by its id, not counted as removed: the one
  // removal is the orphan's.
  EXPECT_EQ(report->rule_mismatch_ids, std::vector<std::string>{kDropId});
  EXPECT_EQ(read_text(f.host(place(kKeptId))), content);
  // The promotion is journaled under the name it was parked as, and the file
  // is parked no more; the discarded twin still is.
  std::string kept_parked_as;
  // The parked name is looked up by the path the blob was parked from, since the Promoted record
  // refers to the parked name and not to the staged path.
  for (const auto& p : f.records_of<Record::Parked>())
    if (p.from == f.device("Snapshot/" + place(kKeptId))) kept_parked_as = p.parked_as;
  ASSERT_FALSE(kept_parked_as.empty());
  EXPECT_EQ(f.records_of<Record::Promoted>(),
            (std::vector<Record::Promoted>{{kept_parked_as, f.device(place(kKeptId))}}));
  EXPECT_FALSE(std::filesystem::exists(parked_dir(f.dir.path()) / kept_parked_as));
  ASSERT_EQ(f.journal->state().parked.size(), 1u);
  EXPECT_EQ(f.journal->state().parked.begin()->second.from, f.device("Snapshot/" + place(kDropId)));
  EXPECT_FALSE(std::filesystem::exists(f.host("ee/" + orphan)));
  EXPECT_TRUE(std::filesystem::exists(f.host("ab/" + upper)));
  EXPECT_TRUE(std::filesystem::exists(f.host("ab/" + std::string(40, 'd'))));
  // The discarded file's parked twin is never promoted.
  EXPECT_TRUE(std::filesystem::exists(parked_dir(f.dir.path()) / kDropId));
  auto removed = f.records_of<Record::Removed>();
  ASSERT_FALSE(removed.empty());
  // Removing the staging folder earlier in the test left a Removed record too, so the orphan's is
  // looked for at the end of the list.
  EXPECT_EQ(removed.back().path, f.device("ee/" + orphan));
}

// In both passes a parked file with the right id and the row's 12 bytes is at hand, and still must
// not replace what is in the final place.
TEST(ReconcileWithManifest, LeavesReceivedFilesAndLoneLinksAlone) {
  for (bool received : {true, false}) {
    SCOPED_TRACE(received ? "received" : "single link");
    RunFixture f(1);
    f.receive("Snapshot/" + place(kKeptId), "parked bytes");
    f.start_attempt(2);
    ASSERT_TRUE(remove_device_paths(f.context(), {f.device("Snapshot")}));
    if (received) {
      // "received now" has 12 bytes just like "parked bytes", so size cannot settle it; what
      // counts is that the device sent this file in the current attempt.
      f.receive(place(kKeptId), "received now");
    } else {
      // Written as a plain file, so no second hard link to its data exists, while the record says
      // it was seeded as a link and gives no hash to compare with.
      write_text(f.host(place(kKeptId)), "a seeded link");
      ASSERT_TRUE(
          append_record(*f.journal, Record::Seeded{f.device(place(kKeptId)), 13, "link", {}}));
    }
    write_manifest(f, {{kKeptId, "Library/SMS/Attachments/a.jpg"}}, 12);
    wire::CancelToken cancel;
    auto report =
        reconcile_with_manifest(*f.fs, f.location, *f.journal, f.format, Profile{}, cancel);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->promoted, 0u);
    EXPECT_TRUE(std::filesystem::exists(parked_dir(f.dir.path()) / kKeptId));
  }
}

// A parked file that is gone already (a crash after its promotion, before
// the record): the promotion is only recorded when the target holds exactly
// the parked bytes; nothing is counted either way, and no target is touched.
TEST(ReconcileWithManifest, AParkedFileAlreadyGoneIsRecordedOnlyWhenTheTargetHoldsIt) {
  struct Row {
    const char* name;
    std::optional<std::string> target;
    bool recorded;
  };
  const Row rows[] = {
      {"target holds the parked bytes", "parked bytes", true},
      {"target with other bytes", "other bytes!", false},
      {"no target", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture f(1);
    f.receive("Snapshot/" + place(kKeptId), "parked bytes");
    f.start_attempt(2);
    ASSERT_TRUE(remove_device_paths(f.context(), {f.device("Snapshot")}));
    const auto parked = f.records_of<Record::Parked>();
    ASSERT_EQ(parked.size(), 1u);
    // The removal returns true only if there was something to remove, so this also proves that the
    // file had been parked before the crash is imitated.
    ASSERT_TRUE(std::filesystem::remove(parked_dir(f.dir.path()) / parked[0].parked_as));
    if (row.target) write_text(f.host(place(kKeptId)), *row.target);
    write_manifest(f, {{kKeptId, "Library/SMS/Attachments/a.jpg"}}, 12);
    wire::CancelToken cancel;
    auto report =
        reconcile_with_manifest(*f.fs, f.location, *f.journal, f.format, Profile{}, cancel);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->promoted, 0u);
    EXPECT_EQ(report->replaced, 0u);
    const std::vector<Record::Promoted> expected =
        row.recorded
            ? std::vector<Record::Promoted>{{parked[0].parked_as, f.device(place(kKeptId))}}
            : std::vector<Record::Promoted>{};
    EXPECT_EQ(f.records_of<Record::Promoted>(), expected);
    // Without a Promoted record the entry stays in the journal's state although its file is gone;
    // with the record it is cleared.
    EXPECT_EQ(f.journal->state().parked.empty(), row.recorded);
    if (row.target) {
      EXPECT_EQ(read_text(f.host(place(kKeptId))), *row.target);
    } else {
      EXPECT_FALSE(std::filesystem::exists(f.host(place(kKeptId))));
    }
  }
}

// Completion keeps its listing of the blob folders for verification only while every entry
// there is a file that its row names exactly (anything else is verification's to report), and
// hands it out once, at the journal sequence it was taken at.
TEST(ReconcileWithManifest, KeepsItsListingOnlyWhereVerificationCouldTakeItAsItIs) {
  // Shares the folder "ab" with most of the entries the cases add, so the odd entry lies beside a
  // file that is in order.
  const std::string other = "ab" + std::string(38, 'c');
  // A row whose file is there only under its name in capitals (no twin to clash with where
  // names ignore case).
  const std::string shouted = "ab" + std::string(38, 'f');
  struct Case {
    const char* name;
    // Adds the one entry that sets the case apart; it runs once the two good files and the
    // manifest are in place.
    std::function<void(RunFixture&)> add;
    bool kept;
  };
  const Case cases[] = {
      {"files named by their rows", [](RunFixture&) {}, true},
      {"a name in capitals",
       [](RunFixture& f) { write_text(f.host("ab/AB" + std::string(38, 'F')), "upper"); }, false},
      {"a part file",
       [&](RunFixture& f) { write_text(f.host("ab/" + other + ".lk-part"), "part"); }, false},
      {"a folder in a blob folder",
       [](RunFixture& f) { std::filesystem::create_directories(f.host("ab/inner")); }, false},
      {"a file in another id's folder",
       [](RunFixture& f) { write_text(f.host("ab/" + std::string(40, 'd')), "elsewhere"); }, false},
      {"a file without a row, removed",
       [](RunFixture& f) { write_text(f.host("ee/" + std::string(40, 'e')), "no row"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    write_text(f.host(place(kKeptId)), "kept");
    write_text(f.host(place(other)), "other!");
    write_manifest(f,
                   {{kKeptId, "Library/SMS/Attachments/a.jpg"},
                    {other, "Library/SMS/Attachments/b.jpg"},
                    {shouted, "Library/SMS/Attachments/c.jpg"}},
                   4);
    c.add(f);
    ManifestMemo memo;
    wire::CancelToken cancel;
    auto report =
        reconcile_with_manifest(*f.fs, f.location, *f.journal, f.format, Profile{}, cancel, &memo);
    ASSERT_TRUE(report) << report.error().display();
    // Read after the reconciliation, so that records the reconciliation itself appended do not
    // make its own listing look stale.
    const std::uint64_t seq = f.journal->next_seq();
    auto listing = memo.take_listing(seq);
    ASSERT_EQ(listing.has_value(), c.kept);
    // The first call empties the memo, whatever it held, so asking again at the same sequence must
    // give nothing.
    EXPECT_FALSE(memo.take_listing(seq));
    if (!listing) continue;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (const auto& e : listing->files) files.emplace_back(e.row->file_id.text(), e.len);
    // In the order of the ids, which verification and the base cache take it in.
    auto want = std::vector<std::pair<std::string, std::uint64_t>>{{kKeptId, 4}, {other, 6}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
    // The binary search needs the folder names to be sorted, so this holds the listing to that
    // order as well.
    EXPECT_TRUE(std::binary_search(listing->folders.begin(), listing->folders.end(), "ab"));

    // Anything journaled since makes it stale.
    auto again =
        reconcile_with_manifest(*f.fs, f.location, *f.journal, f.format, Profile{}, cancel, &memo);
    // The earlier take left the memo empty. This second run fills it again; without it the last
    // check would pass for want of any listing, not because the listing is stale.
    ASSERT_TRUE(again);
    ASSERT_TRUE(append_record(*f.journal, Record::Removed{f.device("ab/gone")}));
    EXPECT_FALSE(memo.take_listing(f.journal->next_seq()));
  }
}

// The blob folders are listed while Manifest.db is decoded: a listing that fails is the error
// of its folder, and an unreadable Manifest.db still comes first.
TEST(ReconcileWithManifest, AListingThatFailsIsItsFoldersError) {
  struct Case {
    const char* name;
    std::string fails;  // the listing that fails, by its path's end
    bool manifest;
    // An empty string stands for the snapshot folder itself, and no value means that the error
    // must not be a listing error at all.
    std::optional<std::string> list_error_at;
  };
  const std::string kept_folder = kKeptId.substr(0, 2);
  const Case cases[] = {
      {"a blob folder", "/" + kept_folder, true, kept_folder},
      {"the snapshot folder", testing::kUdid, true, ""},
      {"the snapshot folder, no Manifest.db", testing::kUdid, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    // A second blob folder whose listing works, so the error has to name the folder that failed
    // and not just any one of them.
    write_text(f.host("00/" + std::string(40, '0')), "no row");
    write_text(f.host(place(kKeptId)), "kept");
    if (c.manifest) write_manifest(f, {{kKeptId, "Library/SMS/Attachments/a.jpg"}}, 4);
    auto fault = std::make_shared<testkit::FaultFs>();
    fault->fail(testkit::FsOp::ReadDir, EIO, c.fails, 1, 0);
    // The faulty file system goes in after the files and the manifest are written, so it affects
    // nothing but the reconciliation.
    f.fs = fault;
    wire::CancelToken cancel;
    auto report =
        reconcile_with_manifest(*f.fs, f.location, *f.journal, f.format, Profile{}, cancel);
    ASSERT_FALSE(report);
    const auto* io = report.error().get_if<StoreError::Io>();
    if (!c.list_error_at) {
      // With Manifest.db missing as well, the error may be of any kind except a failed listing,
      // because the unreadable manifest is reported first.
      EXPECT_TRUE(io == nullptr || io->op != "list") << report.error().display();
      continue;
    }
    ASSERT_NE(io, nullptr) << report.error().display();
    EXPECT_EQ(io->op, "list");
    EXPECT_EQ(io->path, c.list_error_at->empty() ? snapshot_dir(f.location) : f.host(*c.list_error_at));
    // The system's error code has to come through unchanged, so that a caller can tell one I/O
    // failure from another.
    EXPECT_EQ(io->source, IoError::from_posix_errno(EIO));
  }
}

TEST(ReconcileWithManifest, ACancelledTokenStopsIt) {
  RunFixture f;
  write_manifest(f, {{kKeptId, "Library/SMS/Attachments/a.jpg"}}, 1);
  wire::CancelToken cancel;
  // The token is cancelled before the call, so even a small manifest that could be read in full
  // must end in Cancelled and not in a report.
  cancel.cancel(wire::CancelReason::User);
  auto report = reconcile_with_manifest(*f.fs, f.location, *f.journal, f.format, Profile{}, cancel);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().is<StoreError::Cancelled>());
}

}  // namespace
}  // namespace lk::store
