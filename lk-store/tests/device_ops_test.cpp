/*
 * Puts the device's remove, move and copy requests to a RunFixture and checks what each leaves
 * behind: the answer, the files, the journal records and the virtual paths. A FileOpStatus is an
 * answer the device gets, even when it is a failure; a StoreError means that the request ends
 * without one. Several tests follow a blob over two attempts: received under the staging folder,
 * parked when that folder is removed, and promoted when a later move asks for it and its row in
 * the staged Manifest.db still fits. The last tests watch the order of work, since changed folders
 * have to be flushed before the journal says they changed.
 */
#include "lk/store/snapshot/device_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "lk/store/fs/device_path.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/forwarding_fs.hpp"
#include "snapshot_fixture.hpp"
#include "warning_log.hpp"

namespace lk::store {
namespace {

using testing::read_text;
using testing::RunFixture;
using testing::sha_of;
using testing::write_text;
using testkit::FsOp;
using Kind = FileOpStatus::Kind;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Forty characters each, with different first pairs, so that the two blobs lie in different
// folders, "ab" and "cd".
const std::string kIdA = "ab" + std::string(38, '1');
const std::string kIdB = "cd" + std::string(38, '2');

// For kIdA this gives "Snapshot/ab/ab111...", the place a blob is first sent to; final_place gives
// the same path without the staging folder.
std::string staged(const std::string& id) { return "Snapshot/" + id.substr(0, 2) + "/" + id; }
std::string final_place(const std::string& id) { return id.substr(0, 2) + "/" + id; }

// The device's new Manifest.db in its staging folder, one row per (id, relative
// path, size).
void write_staged_manifest(
    RunFixture& f, const std::vector<std::tuple<std::string, std::string, std::uint64_t>>& rows,
    std::int64_t mtime = 1700000000) {
  std::vector<testkit::ManifestDbRow> out;
  for (const auto& [id, rel, size] : rows) {
    testkit::FileRecord rec;
    rec.size = wire::plist::Value(size);
    // The default of 1700000000 seconds is 2023-11-14T22:13:20Z, the moment that the database
    // cases further down set their verdict dates against.
    rec.last_modified = wire::plist::Value(mtime);
    out.push_back(testkit::ManifestDbRow{id, "HomeDomain", rel, 1,
                                         testkit::ManifestDbRow::FileColumn::Blob,
                                         testkit::archive_file_record(rec)});
  }
  testkit::write_manifest_db(f.host("Snapshot/Manifest.db"), out);
}

// To be found, a path has to be a staged blob, received and not seeded, in an attempt before the
// current one. Each path that is turned down below breaks one of these conditions.
TEST(ParkedRecordFor, OnlyStagedBlobsReceivedInAnEarlierAttempt) {
  RunFixture f(1);
  f.receive(staged(kIdA), "earlier");
  f.receive(final_place(kIdB), "final place");
  // A second blob in the staging folder, also from attempt 1, but copied from the base instead of
  // sent by the device.
  ASSERT_TRUE(append_record(*f.journal, Record::Seeded{f.device(staged(kIdB)), 4, "link", {}}));
  f.start_attempt(2);
  f.receive(staged("ef" + std::string(38, '3')), "this attempt");
  const auto& state = f.journal->state();
  auto parked = parked_record_for(state, f.device(staged(kIdA)));
  ASSERT_TRUE(parked);
  // The parked name is the bare id, without the staging folder or the two-character folder.
  EXPECT_EQ(parked->parked_as, kIdA);
  EXPECT_EQ(parked->sha256, sha_of("earlier"));
  EXPECT_EQ(parked->size, 7u);
  // Upper-case spelling of the same path.
  std::string upper = f.device("SNAPSHOT/AB/" + kIdA);
  // Looked up by a key that ignores letter case, since the device may spell a path differently
  // from one request to the next.
  EXPECT_TRUE(parked_record_for(state, upper));
  EXPECT_FALSE(parked_record_for(state, f.device(final_place(kIdB))));
  EXPECT_FALSE(parked_record_for(state, f.device(staged(kIdB))));  // seeded
  EXPECT_FALSE(parked_record_for(state, f.device(staged("ef" + std::string(38, '3')))));
  EXPECT_FALSE(parked_record_for(state, f.device("Snapshot/Status.plist")));
}

TEST(RemoveDevicePaths, ParksWhatAnEarlierAttemptReceivedAndDeletesTheRest) {
  RunFixture f(1);
  f.receive(staged(kIdA), "earlier");
  f.start_attempt(2);
  // Received after attempt 2 began, so the removal is the device's last word on it and it is
  // deleted with the rest.
  f.receive(staged(kIdB), "now");
  write_text(f.host("Snapshot/Manifest.db"), "db");
  auto status = remove_device_paths(f.context(), {f.device("Snapshot")});
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, FileOpStatus::ok());
  EXPECT_FALSE(std::filesystem::exists(f.host("Snapshot")));
  EXPECT_EQ(read_text(parked_dir(f.dir.path()) / kIdA), "earlier");
  EXPECT_FALSE(std::filesystem::exists(parked_dir(f.dir.path()) / kIdB));
  auto parked = f.records_of<Record::Parked>();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].from, f.device(staged(kIdA)));
  // One record for the requested path covers the whole folder; neither the deleted blob nor the
  // database inside gets a record of its own.
  EXPECT_EQ(f.records_of<Record::Removed>(),
            (std::vector<Record::Removed>{Record::Removed{f.device("Snapshot")}}));
}

// The five paths take five ways: outside the device folder, failing on disk, deleted, not there,
// and virtual. None of them keeps the later ones from being handled.
TEST(RemoveDevicePaths, GoesOnAfterAFailureAndAnswersTheLastOne) {
  RunFixture f;
  testkit::FaultFs fault(f.fs);
  write_text(f.host("full"), "x");
  write_text(f.host("fine"), "y");
  f.virtual_paths.insert(f.device("virt/a"), {}, 3, std::nullopt);
  fault.fail(FsOp::RemoveFile, ENOSPC, "full");
  auto status = remove_device_paths(
      f.context(&fault),
      {"elsewhere/x", f.device("full"), f.device("fine"), f.device("missing"), f.device("VIRT")});
  ASSERT_TRUE(status);
  // The refusal of "elsewhere/x" came first and is replaced by the later failure. The missing path
  // comes later still and does not change the answer, so removing what is not there counts as
  // done.
  EXPECT_EQ(status->kind, Kind::NoSpace);
  EXPECT_TRUE(std::filesystem::exists(f.host("full")));
  EXPECT_FALSE(std::filesystem::exists(f.host("fine")));
  // The request named the folder above the virtual file, and in capitals, so the ledger has to
  // match by prefix and without regard to letter case.
  EXPECT_EQ(f.virtual_paths.size(), 0u);
  EXPECT_EQ(f.records_of<Record::Ledger>().size(), 1u);
  // Only "fine" was really deleted. The virtual path is covered by its Ledger record, and the
  // failed and missing paths leave none.
  EXPECT_EQ(f.records_of<Record::Removed>().size(), 1u);

  // The same path on its own, so that no later failure hides the refusal and its text can be
  // compared.
  auto refused = remove_device_paths(f.context(), {"elsewhere/x"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, FileOpStatus::refused("outside the device folder"));
}

// Unlike a removal, a batch of moves ends at its first failure: "c" stays put although its own
// move would have worked.
TEST(MoveDeviceItems, StopsAtTheFirstFailureAndCommitsWhatCameBefore) {
  RunFixture f;
  write_text(f.host("a"), "a");
  write_text(f.host("c"), "c");
  auto status = move_device_items(f.context(), Pairs{{f.device("a"), f.device("dir/a2")},
                                                     {f.device("missing"), f.device("m")},
                                                     {f.device("c"), f.device("c2")}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, Kind::NotFound);
  EXPECT_EQ(read_text(f.host("dir/a2")), "a");
  EXPECT_TRUE(std::filesystem::exists(f.host("c")));
  EXPECT_EQ(f.records_of<Record::Moved>(),
            (std::vector<Record::Moved>{Record::Moved{f.device("a"), f.device("dir/a2")}}));
}

// What the device asks that cannot be done (a source it never sent, a move onto the folder that
// holds its source, a copy into itself) is its own error: answered, and nothing journaled. What
// the destination fails (a file the run received gone, a rename or copy that fails) is journaled
// as a refusal of the pair when it happens, with what it failed on.
TEST(MoveDeviceItems, OnlyWhatTheDestinationFailsIsJournaledAsARefusal) {
  struct Case {
    const char* what;
    // Takes the file system as an argument because the fixture and the faults around it are made
    // anew for each case.
    std::function<Result<FileOpStatus, StoreError>(RunFixture&, const StoreFs&)> request;
    Kind kind;
    // No value means that nothing may be journaled. Otherwise only the reason is compared, as a
    // part of the recorded one; the two paths are the same in all refusals here.
    std::optional<Record::Refused> refusal;
  };
  const std::vector<Case> cases = {
      {"a move of a file the device never sent",
       [](RunFixture& f, const StoreFs& fs) {
         return move_device_items(f.context(&fs), Pairs{{f.device(staged(kIdA)), f.device("x")}});
       },
       Kind::NotFound, std::nullopt},
      {"a move onto the folder that holds its source",
       [](RunFixture& f, const StoreFs& fs) {
         // Clearing "dir" to make room would take the file to be moved away with it, so the
         // request contradicts itself and is not the destination's failure.
         write_text(f.host("dir/sub/file"), "keep me");
         return move_device_items(f.context(&fs),
                                  Pairs{{f.device("dir/sub/file"), f.device("dir")}});
       },
       Kind::Io, std::nullopt},
      {"a copy into itself",
       [](RunFixture& f, const StoreFs& fs) {
         write_text(f.host("dir/a"), "a");
         return copy_device_item(f.context(&fs), f.device("dir"), f.device("dir/copy"));
       },
       Kind::Io, std::nullopt},
      {"a move of a received file that is gone",
       [](RunFixture& f, const StoreFs& fs) {
         f.receive(staged(kIdA), "sent");
         // Deleted behind the journal's back. The journal still says the file was received, so its
         // absence is a loss at the destination and not a mistake of the device.
         std::filesystem::remove(f.host(staged(kIdA)));
         return move_device_items(f.context(&fs),
                                  Pairs{{f.device(staged(kIdA)), f.device(final_place(kIdA))}});
       },
       Kind::NotFound,
       Record::Refused{"", "", "the file to move is gone", false}},
      {"a move the destination fails",
       [](RunFixture& f, const StoreFs& fs) {
         f.receive(staged(kIdA), "sent");
         return move_device_items(f.context(&fs),
                                  Pairs{{f.device(staged(kIdA)), f.device(final_place(kIdA))}});
       },
       Kind::Io, Record::Refused{"", "", "", false}},
      {"a copy the destination fails",
       [](RunFixture& f, const StoreFs& fs) {
         f.receive(staged(kIdA), "sent");
         return copy_device_item(f.context(&fs), f.device(staged(kIdA)),
                                 f.device(final_place(kIdA)));
       },
       Kind::Io, Record::Refused{"", "", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunFixture f;
    testkit::FaultFs fault(f.fs);
    // Both faults are set in every case, but they apply to the final place of kIdA. The cases that
    // use other names pass them by, and the one whose source is gone stops before it could meet
    // them.
    fault.fail(FsOp::Rename, EIO, final_place(kIdA), 1, 0);
    fault.fail(FsOp::Create, EIO, final_place(kIdA), 1, 0);
    auto status = c.request(f, fault);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->kind, c.kind);
    // The flag in the answer has to agree with the journal: set exactly when the destination is
    // what failed.
    EXPECT_EQ(status->here, c.refusal.has_value());
    auto refusals = f.records_of<Record::Refused>();
    if (!c.refusal) {
      EXPECT_TRUE(refusals.empty());
      continue;
    }
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].path, f.device(staged(kIdA)));
    EXPECT_EQ(refusals[0].to, f.device(final_place(kIdA)));
    // An empty expected reason is found in any text, so for the rename and copy faults this check
    // is the one that demands a reason.
    EXPECT_FALSE(refusals[0].why.empty());
    EXPECT_NE(refusals[0].why.find(c.refusal->why), std::string::npos) << refusals[0].why;
    EXPECT_FALSE(refusals[0].held);
    // The refusal is also kept in the journal's state, under the destination's path folded for
    // letter case, so that it can be found by the place that went without its file.
    EXPECT_TRUE(f.journal->state().refused.contains(fold_path_key(f.device(final_place(kIdA)))));
  }
}

// A cancel heard between two pairs ends the batch: the pair under way is done and journaled with
// the ones before it, the rest stays where the device put it, and nothing is answered.
TEST(MoveDeviceItems, ACancelEndsTheBatchAtTheNextPairWithWhatWasMovedCommitted) {
  RunFixture f;
  testkit::FaultFs fault(f.fs);
  wire::CancelToken token;
  f.cancel = &token;
  for (const char* name : {"a", "b", "c"}) write_text(f.host(name), name);
  // The hook runs just before the rename of "b", when that pair is already under way, so the
  // cancel can take effect at "c" at the earliest.
  fault.before(FsOp::Rename, "/b", 1, 1, [&] { token.cancel(wire::CancelReason::Shutdown); });
  auto status = move_device_items(f.context(&fault), Pairs{{f.device("a"), f.device("a2")},
                                                           {f.device("b"), f.device("b2")},
                                                           {f.device("c"), f.device("c2")}});
  // The result is an error and not a status: the device is told nothing, although two of its moves
  // are done and journaled.
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is<StoreError::Cancelled>()) << status.error().display();
  EXPECT_EQ(read_text(f.host("a2")), "a");
  EXPECT_EQ(read_text(f.host("b2")), "b");
  EXPECT_EQ(read_text(f.host("c")), "c");
  EXPECT_FALSE(std::filesystem::exists(f.host("c2")));
  EXPECT_EQ(f.records_of<Record::Moved>(),
            (std::vector<Record::Moved>{Record::Moved{f.device("a"), f.device("a2")},
                                        Record::Moved{f.device("b"), f.device("b2")}}));
}

TEST(MoveDeviceItems, ReplacesAFolderThroughTheTrash) {
  RunFixture f;
  write_text(f.host("file"), "file");
  write_text(f.host("folder/inside"), "old");
  // Takes the first name in the trash, so the replaced folder has to be given another one and
  // cannot collide with a leftover.
  write_text(trash_dir(f.dir.path()) / "t0", "an earlier leftover");
  auto status = move_device_items(f.context(), Pairs{{f.device("file"), f.device("folder")}});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, FileOpStatus::ok());
  EXPECT_EQ(read_text(f.host("folder")), "file");
  // The old folder must not stay in the trash once the move is done.
  EXPECT_FALSE(std::filesystem::exists(trash_dir(f.dir.path()) / "t1"));
  EXPECT_EQ(f.records_of<Record::Moved>().size(), 1u);
}

// The replaced folder would go to the trash with the source inside it, and the device's file would
// be lost. The check therefore has to look at the whole chain of folders above the source.
TEST(MoveDeviceItems, AMoveOntoAFolderHoldingItsSourceIsRefused) {
  RunFixture f;
  write_text(f.host("dir/sub/file"), "keep me");
  // Two of the targets are spelled in other letter cases: where names ignore case, "DIR" is the
  // same folder as "dir".
  for (const auto& to : {f.device("dir"), f.device("DIR"), f.device("Dir/Sub")}) {
    auto status = move_device_items(f.context(), Pairs{{f.device("dir/sub/file"), to}});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, Kind::Io) << to;
  }
  EXPECT_EQ(read_text(f.host("dir/sub/file")), "keep me");
  EXPECT_TRUE(f.records_of<Record::Moved>().empty());
  // Not even the trash folder was made, which shows that the request was turned down before any
  // step on disk.
  EXPECT_FALSE(std::filesystem::exists(trash_dir(f.dir.path())));
}

TEST(MoveDeviceItems, ADoneMoveIsJournaledEvenWhenTheTrashStays) {
  RunFixture f;
  testkit::FaultFs fault(f.fs);
  write_text(f.host("new/x"), "new");
  write_text(f.host("old/y"), "old");
  // The old folder has already left its place when this fails, and the new one has taken it; what
  // fails is the clearing up afterwards.
  fault.fail(FsOp::RemoveDirAll, EIO, "trash", 1, 0);
  auto status = move_device_items(f.context(&fault), Pairs{{f.device("new"), f.device("old")}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, Kind::Io);
  EXPECT_EQ(read_text(f.host("old/x")), "new");
  // The answer is a failure, but the record has to be there: a journal without it would still
  // place the files under "new".
  EXPECT_EQ(f.records_of<Record::Moved>(),
            (std::vector<Record::Moved>{Record::Moved{f.device("new"), f.device("old")}}));
}

// Each pair is looked at when its turn comes, so a pair sees what the earlier pairs of its batch
// did: a source they moved there, a folder they moved away from above it, a folder they made.
TEST(MoveDeviceItems, APairSeesWhatTheEarlierPairsOfItsBatchDid) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // each holds its own name
    std::vector<std::pair<std::string, std::string>> moves;
    std::string path;  // holds `content` after the batch
    std::string content;
  };
  const std::vector<Case> cases = {
      {"moved there", {"a"}, {{"a", "b"}, {"b", "c"}}, "c", "a"},
      {"its folder moved there", {"x/f"}, {{"x", "y"}, {"y/f", "g"}}, "g", "x/f"},
      {"a folder made there", {"a", "b"}, {{"a", "d/x"}, {"b", "d"}}, "d", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunFixture f;
    // With its own name as its content, a file can be recognised wherever the batch has taken it.
    for (const auto& file : c.files) write_text(f.host(file), file);
    Pairs pairs;
    for (const auto& [from, to] : c.moves) pairs.emplace_back(f.device(from), f.device(to));
    // One look for each pair, in the same order, so the sizes have to match.
    std::vector<MoveLook> looks(pairs.size());
    auto status = move_device_items(f.context(), pairs, looks);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, FileOpStatus::ok());
    EXPECT_EQ(read_text(f.host(c.path)), c.content);
    EXPECT_EQ(f.records_of<Record::Moved>().size(), c.moves.size());
    for (const auto& look : looks) {
      EXPECT_TRUE(look.reached);
      EXPECT_TRUE(look.from);
    }
  }
}

// The looks tell a caller what each pair met: the destination's file when one was replaced,
// nothing when the name was free; a pair after the first failure is not reached. A file
// system whose rename cannot refuse a name in use gets the same answers.
TEST(MoveDeviceItems, TellsWhatEachPairFoundAtItsEnds) {
  for (const bool plain_rename : {false, true}) {
    SCOPED_TRACE(plain_rename ? "plain rename" : "rename that refuses a name in use");
    RunFixture f;
    testkit::ForwardingFs plain(f.fs);
    write_text(f.host("a"), "a");
    write_text(f.host("b"), "b");
    write_text(f.host("old"), "three");
    write_text(f.host("c"), "c");
    // The pairs in turn: onto a free name, over a file that is there, from a source that is
    // missing, and one that comes after the failure and must stay untouched.
    const Pairs pairs{{f.device("a"), f.device("new/a")},
                      {f.device("b"), f.device("old")},
                      {f.device("gone"), f.device("g")},
                      {f.device("c"), f.device("c2")}};
    std::vector<MoveLook> looks(pairs.size());
    auto status = move_device_items(plain_rename ? f.context(&plain) : f.context(), pairs, looks);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, Kind::NotFound);
    EXPECT_EQ(read_text(f.host("new/a")), "a");
    EXPECT_EQ(read_text(f.host("old")), "b");
    EXPECT_TRUE(looks[0].reached && looks[0].from);
    EXPECT_FALSE(looks[0].to);
    ASSERT_TRUE(looks[1].to);
    EXPECT_EQ(looks[1].to->kind, EntryKind::File);
    // Five bytes is the length of "three", the file that was replaced. The file now under that
    // name has one byte, so the look must have been taken before the move.
    EXPECT_EQ(looks[1].to->len, 5u);
    // Reached but without a source is how a caller tells the pair that failed from the pairs
    // behind it.
    EXPECT_TRUE(looks[2].reached);
    EXPECT_FALSE(looks[2].from);
    EXPECT_FALSE(looks[3].reached);
    EXPECT_TRUE(std::filesystem::exists(f.host("c")));
  }
}

// Attempt 1 received the blob, attempt 2 parked it by removing the staging
// folder, and the device now moves its staged path into the final place.
struct ParkedFixture : RunFixture {
  // The content and the verdict's date are what decide whether the parked file may be used again,
  // so each test gives its own; with no date no verdict is journaled at all.
  explicit ParkedFixture(std::string content, std::optional<std::string> verdict_date = {})
      : RunFixture(1) {
    if (verdict_date) {
      // The checks here are EXPECT and not ASSERT, because a fatal GoogleTest assertion returns
      // from its function and cannot be used in a constructor.
      EXPECT_TRUE(append_record(
          *journal, Record::DeviceVerdict{false, "U", "new", "finished", verdict_date}));
    }
    // The order matters: the blob has to be received before attempt 2 starts and the staging
    // folder removed after that, or the removal deletes it instead of parking it.
    receive(staged(kIdA), content);
    start_attempt(2);
    EXPECT_TRUE(remove_device_paths(context(), {device("Snapshot")}));
    // The removal took the staging folder away. It is made again for the new Manifest.db, as it
    // would be when the device starts over.
    std::filesystem::create_directories(host("Snapshot"));
  }
  Result<FileOpStatus, StoreError> move_in() {
    return move_device_items(context(), Pairs{{device(staged(kIdA)), device(final_place(kIdA))}});
  }
};

TEST(MoveDeviceItems, PromotesAParkedFileThatFitsItsNewRow) {
  ParkedFixture f("photo bytes");
  // The row says 11 bytes, the length of "photo bytes". No verdict date is needed, since the file
  // is not a database.
  write_staged_manifest(f, {{kIdA, "Library/SMS/Attachments/a.jpg", 11}});
  auto status = f.move_in();
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, FileOpStatus::ok());
  EXPECT_EQ(read_text(f.host(final_place(kIdA))), "photo bytes");
  EXPECT_FALSE(std::filesystem::exists(parked_dir(f.dir.path()) / kIdA));
  EXPECT_EQ(f.records_of<Record::Promoted>().size(), 1u);
  // The parked entry is used up by the promotion, so a second move cannot find it again.
  EXPECT_TRUE(f.journal->state().parked.empty());
}

TEST(MoveDeviceItems, DoesNotPromoteWhatNoLongerFits) {
  // The length is given because the header has a zero byte after its first 15 characters, where a
  // plain C string would end: 15, the zero byte and " and pages" make 26.
  std::string db("SQLite format 3\0 and pages", 26);
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t row_size;
    std::optional<std::string> date;
  };
  // The row's time is 2023-11-14T22:13:20Z.
  for (const Case& k : {Case{"other size", "photo bytes", 12, {}},
                        Case{"database not newer", db, 26, "2023-11-14T22:13:20Z"},
                        Case{"database without date", db, 26, {}}}) {
    SCOPED_TRACE(k.name);
    ParkedFixture f(k.content, k.date);
    // In the first case the row says 12 where the file has 11 bytes. In the database cases the
    // size fits, so the date alone is what holds the promotion back.
    write_staged_manifest(f, {{kIdA, "Library/SMS/sms.db", k.row_size}});
    auto status = f.move_in();
    ASSERT_TRUE(status);
    // The device hears that the file is not there, as if nothing had been parked, while the parked
    // copy stays where it is.
    EXPECT_EQ(status->kind, Kind::NotFound);
    EXPECT_TRUE(std::filesystem::exists(parked_dir(f.dir.path()) / kIdA));
  }
  // One second past the row's time is enough, while the same second was not: the verdict has to be
  // strictly later than the row before a database is taken back.
  ParkedFixture newer(db, "2023-11-14T22:13:21Z");
  write_staged_manifest(newer, {{kIdA, "Library/SMS/sms.db", 26}});
  auto status = newer.move_in();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, FileOpStatus::ok());
}

// Several parked files in one batch, named in other letter cases: each is found by its own
// source and promoted once; a later move of a promoted source finds nothing parked.
TEST(MoveDeviceItems, PromotesEachParkedFileOfABatchOnce) {
  RunFixture f(1);
  f.receive(staged(kIdA), "photo bytes");
  f.receive(staged(kIdB), "other bytes");
  f.start_attempt(2);
  ASSERT_TRUE(remove_device_paths(f.context(), {f.device("Snapshot")}));
  ASSERT_EQ(f.journal->state().parked.size(), 2u);
  std::filesystem::create_directories(f.host("Snapshot"));
  write_staged_manifest(f, {{kIdA, "Library/SMS/Attachments/a.jpg", 11},
                            {kIdB, "Library/SMS/Attachments/b.jpg", 11}});
  std::string upper_a = f.device(staged(kIdA));
  // The whole path is put in capitals, device folder included. The cast is needed because toupper
  // is undefined for a negative char.
  for (auto& c : upper_a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The pairs come in the opposite order to the receiving, and both files have 11 bytes, so a
  // mix-up would pass the size check and show only in the contents below.
  auto status = move_device_items(f.context(), Pairs{{f.device(staged(kIdB)), f.device("b")},
                                                     {upper_a, f.device(final_place(kIdA))}});
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, FileOpStatus::ok());
  EXPECT_EQ(read_text(f.host(final_place(kIdA))), "photo bytes");
  EXPECT_EQ(read_text(f.host("b")), "other bytes");
  EXPECT_EQ(f.records_of<Record::Promoted>().size(), 2u);
  EXPECT_TRUE(f.journal->state().parked.empty());

  // The same source once more: its parked file has been used, so no third promotion may be
  // recorded and the file already in place must stay as it is.
  auto again = move_device_items(f.context(), Pairs{{upper_a, f.device("elsewhere")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(f.records_of<Record::Promoted>().size(), 2u);
  EXPECT_EQ(read_text(f.host(final_place(kIdA))), "photo bytes");
}

// The device asks to move a blob that was not stored. Its row names a file the profile discards,
// so the move is answered as done and the ledger remembers the path.
TEST(MoveDeviceItems, AMissingBlobTheProfileDiscardsBecomesVirtual) {
  RunFixture f;
  write_staged_manifest(f, {{kIdB, "Media/DCIM/100APPLE/IMG_0001.HEIC", 42}});
  // An older file in the final place has to go, or the snapshot would keep contents that the
  // device has just replaced.
  write_text(f.host(final_place(kIdB)), "stale");
  auto status =
      move_device_items(f.context(), Pairs{{f.device(staged(kIdB)), f.device(final_place(kIdB))}});
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, FileOpStatus::ok());
  EXPECT_FALSE(std::filesystem::exists(f.host(final_place(kIdB))));
  EXPECT_TRUE(f.virtual_paths.is_covered(f.device(final_place(kIdB))));
  auto ledger = f.records_of<Record::Ledger>();
  ASSERT_EQ(ledger.size(), 1u);
  // The size of 42 comes from the manifest's row, as there is no file on disk to measure.
  EXPECT_EQ(ledger[0].op, LedgerOp(LedgerOp::Add{f.device(final_place(kIdB)), 42}));
  EXPECT_EQ(f.records_of<Record::Removed>().size(), 1u);

  // Moving the virtual path again moves only the ledger.
  ASSERT_TRUE(move_device_items(f.context(), Pairs{{f.device(final_place(kIdB)), f.device("x")}}));
  // Covered under the new name and no longer under the old one: a virtual path can be in one place
  // at a time, just like a file.
  EXPECT_TRUE(f.virtual_paths.is_covered(f.device("x")));
  EXPECT_FALSE(f.virtual_paths.is_covered(f.device(final_place(kIdB))));
}

// The look-ups of the device's Manifest.db run under the requests' token: a cancelled run ends
// the batch instead of reading the database.
TEST(MoveDeviceItems, AManifestLookUpStopsWithTheToken) {
  // Nothing lies at the staged path, so the move depends on the blob's row, and the token is
  // already cancelled when the batch starts.
  RunFixture f;
  write_staged_manifest(f, {{kIdB, "Media/DCIM/100APPLE/IMG_0001.HEIC", 42}});
  wire::CancelToken token;
  token.cancel(wire::CancelReason::DeviceDetached);
  f.cancel = &token;
  auto status =
      move_device_items(f.context(), Pairs{{f.device(staged(kIdB)), f.device(final_place(kIdB))}});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is<StoreError::Cancelled>()) << status.error().display();
  // A cut-off look-up must not be taken for an answer: neither the ledger nor the journal may say
  // that the file is virtual.
  EXPECT_FALSE(f.virtual_paths.is_covered(f.device(final_place(kIdB))));
  EXPECT_TRUE(f.records_of<Record::Ledger>().empty());
}

// Copying a folder to a place inside itself would go on meeting its own output. The targets are
// the folder itself, a child in another letter case and a deeper path whose parent does not exist.
TEST(CopyDeviceItem, ACopyIntoItselfIsRefusedBeforeAnythingIsMade) {
  RunFixture f;
  write_text(f.host("dir/a"), "a");
  for (const auto& to : {f.device("dir"), f.device("DIR/copy"), f.device("dir/sub/deeper")}) {
    auto status = copy_device_item(f.context(), f.device("dir"), to);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, Kind::Io) << to;
  }
  EXPECT_FALSE(std::filesystem::exists(f.host("dir/copy")));
  // The parent folder of the third target must not have been made either, so the check comes
  // before any folder is created.
  EXPECT_FALSE(std::filesystem::exists(f.host("dir/sub")));
}

TEST(CopyDeviceItem, CopiesFilesFoldersAndTheirVirtualPaths) {
  RunFixture f;
  write_text(f.host("dir/a"), "a");
  write_text(f.host("dir/s/b"), "b");
  // A file that exists in the ledger alone. Copying the files on disk would miss it, so the copy
  // has to enter it under the new folder as well.
  f.virtual_paths.insert(f.device("dir/v"), {}, 5, std::nullopt);
  auto folder = copy_device_item(f.context(), f.device("dir"), f.device("copy"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, FileOpStatus::ok());
  EXPECT_EQ(read_text(f.host("copy/s/b")), "b");
  EXPECT_TRUE(f.virtual_paths.is_covered(f.device("copy/v")));
  // A single record for the virtual path inside the folder; the two real files add none to the
  // ledger.
  EXPECT_EQ(f.records_of<Record::Ledger>().size(), 1u);
  auto file = copy_device_item(f.context(), f.device("dir/a"), f.device("other/a"));
  ASSERT_TRUE(file);
  EXPECT_EQ(read_text(f.host("other/a")), "a");
  auto missing = copy_device_item(f.context(), f.device("nothing"), f.device("n2"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, Kind::NotFound);
}

// Watches the order of a request's steps as a crash would see them: every folder whose entries
// changed must be forced to disk (or the volume synced) before the journal is appended to, and
// before the answer.
// Changes inside the trash are left out: nothing depends on where a trashed item is.
class SyncOrderFs final : public testkit::ForwardingFs {
 public:
  // The journal's path tells when records are about to be written, and the trash's path which
  // changes to leave out; all calls go on to the inner file system.
  SyncOrderFs(std::shared_ptr<const StoreFs> inner, Path journal, Path trash)
      : ForwardingFs(std::move(inner)), journal_(std::move(journal)), trash_(std::move(trash)) {}

  [[nodiscard]] std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }
  // Folders changed and not yet synced: none may be left when the device gets its answer.
  [[nodiscard]] std::vector<std::string> unsynced() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& p : pending_) {
      // A folder that is gone has nothing left to flush; its removal was noted as a change of its
      // parent.
      if (std::filesystem::exists(p)) out.push_back(p.string());
    }
    return out;
  }

  Result<void, IoError> create_dir_all(const Path& p) const override {
    // Collected before the call, because afterwards the new folders look like those that were
    // there. For "x/y" with neither present this holds "x/y" and then "x".
    std::vector<Path> missing;
    for (Path at = p; !at.empty() && !std::filesystem::exists(at); at = at.parent_path())
      missing.push_back(at);
    auto r = ForwardingFs::create_dir_all(p);
    // Runs whether or not the call worked, since a failed call may still have made some of the
    // folders.
    for (const auto& m : missing) {
      if (in_trash(m)) continue;
      // Both are marked: the folder that is new, and its parent, which holds the entry leading to
      // it.
      changed(m);
      changed(m.parent_path());
    }
    return r;
  }
  Result<void, IoError> rename(const Path& from, const Path& to) const override {
    auto r = ForwardingFs::rename(from, to);
    if (r) {
      // A rename changes two folders, the one left and the one entered. Flushing just one could,
      // after a crash, show the file under both names or under neither.
      changed(from.parent_path());
      changed(to.parent_path());
    }
    return r;
  }
  Result<void, IoError> rename_new(const Path& from, const Path& to) const override {
    auto r = ForwardingFs::rename_new(from, to);
    if (r) {
      changed(from.parent_path());
      changed(to.parent_path());
    }
    return r;
  }
  Result<void, IoError> remove_file(const Path& p) const override {
    auto r = ForwardingFs::remove_file(p);
    if (r) changed(p.parent_path());
    return r;
  }
  Result<void, IoError> remove_dir_all(const Path& p) const override {
    auto r = ForwardingFs::remove_dir_all(p);
    if (r) changed(p.parent_path());
    return r;
  }
  Result<void, IoError> sync(const Path& p) const override {
    auto r = ForwardingFs::sync(p);
    std::lock_guard lock(mutex_);
    // Erased by the same normalised form that changed() stores; another spelling of the path would
    // leave the folder pending.
    if (r) pending_.erase(p.lexically_normal());
    return r;
  }
  Result<void, IoError> sync_volume(const Path& p) const override {
    auto r = ForwardingFs::sync_volume(p);
    std::lock_guard lock(mutex_);
    // One sync of the volume stands for all the folders at once, which suits a request that
    // touched many of them.
    if (r) pending_.clear();
    return r;
  }
  Result<std::unique_ptr<FsWriter>, IoError> append(const Path& p) const override {
    // Opening the journal for appending is taken as the moment of the commit: a folder still
    // pending here could be lost in a crash while its record survives.
    if (p.lexically_normal() == journal_.lexically_normal()) {
      // The lock ends with this block, so it is not held while the call goes on to the inner file
      // system.
      std::lock_guard lock(mutex_);
      // A folder removed since is answered for by its parent.
      for (const auto& folder : pending_) {
        if (std::filesystem::exists(folder))
          faults_.push_back("committed before " + folder.string() + " was synced");
      }
    }
    return ForwardingFs::append(p);
  }

 private:
  [[nodiscard]] bool in_trash(const Path& path) const {
    auto rel = path.lexically_normal().lexically_relative(trash_.lexically_normal());
    // For the trash itself the relative path is ".", for "t0" inside it "t0", and for a neighbour
    // it starts with "..". The trash folder therefore counts as inside, and making it does not
    // mark its parent.
    return !rel.empty() && *rel.begin() != "..";
  }
  void changed(const Path& folder) const {
    if (in_trash(folder)) return;
    auto n = folder.lexically_normal();
    // Takes the lock itself, so a caller must not hold it already: a std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard lock(mutex_);
    pending_.insert(std::move(n));
  }

  Path journal_;
  Path trash_;
  // Mutable, like the two members below, because the file system interface is const throughout and
  // the watcher still has to take notes.
  mutable std::mutex mutex_;
  mutable std::set<Path> pending_;
  mutable std::vector<std::string> faults_;
};

// Moves, removals, parking, promotion and copies: what a request changed is on disk before the
// record saying so, in folders made on the way, through the trash, and past the point where the
// volume is synced as a whole.
TEST(DeviceOpsDurability, ChangedFoldersReachTheDiskBeforeTheirRecords) {
  struct Case {
    const char* name;
    // Prepares its files straight on disk and makes the request through the given context, so the
    // preparation is not seen by the watcher.
    std::function<Result<FileOpStatus, StoreError>(RunFixture&, const FileOpContext&)> run;
  };
  std::vector<Case> cases{
      {"a file into new folders",
       [](RunFixture& f, const FileOpContext& c) {
         write_text(f.host("a"), "a");
         return move_device_items(c, Pairs{{f.device("a"), f.device("x/y/a2")}});
       }},
      {"a file into a folder that is there",
       [](RunFixture& f, const FileOpContext& c) {
         write_text(f.host("a"), "a");
         std::filesystem::create_directories(f.host("there"));
         return move_device_items(c, Pairs{{f.device("a"), f.device("there/a")}});
       }},
      {"a folder into a folder that is there",
       [](RunFixture& f, const FileOpContext& c) {
         write_text(f.host("from/inner/x"), "x");
         std::filesystem::create_directories(f.host("there"));
         return move_device_items(c, Pairs{{f.device("from/inner"), f.device("there/inner")}});
       }},
      {"a folder over a folder",
       [](RunFixture& f, const FileOpContext& c) {
         write_text(f.host("new/x"), "new");
         write_text(f.host("old/y"), "old");
         return move_device_items(c, Pairs{{f.device("new"), f.device("old")}});
       }},
      {"files across many folders",
       [](RunFixture& f, const FileOpContext& c) {
         Pairs pairs;
         // Eight moves touch sixteen folders, s0 to s7 and t0 to t7, as well as the folder in
         // which the new ones are made.
         for (int i = 0; i < 8; ++i) {
           write_text(f.host(fmt::format("s{}/f", i)), "f");
           pairs.emplace_back(f.device(fmt::format("s{}/f", i)), f.device(fmt::format("t{}/f", i)));
         }
         return move_device_items(c, pairs);
       }},
      {"removed files and folders",
       [](RunFixture& f, const FileOpContext& c) {
         write_text(f.host("d/f"), "f");
         write_text(f.host("e/g"), "g");
         return remove_device_paths(c, {f.device("d/f"), f.device("e")});
       }},
      {"parked by a removal",
       [](RunFixture& f, const FileOpContext& c) {
         f.receive(staged(kIdA), "earlier");
         f.start_attempt(2);
         return remove_device_paths(c, {f.device("Snapshot")});
       }},
      {"promoted by a move",
       [](RunFixture& f, const FileOpContext& c) {
         f.receive(staged(kIdA), "photo bytes");
         f.start_attempt(2);
         // Uses the fixture's own context and not the watched one: the parking is preparation
         // here, and the promotion is what is being watched.
         EXPECT_TRUE(remove_device_paths(f.context(), {f.device("Snapshot")}));
         std::filesystem::create_directories(f.host("Snapshot"));
         write_staged_manifest(f, {{kIdA, "Library/SMS/Attachments/a.jpg", 11}});
         return move_device_items(c, Pairs{{f.device(staged(kIdA)), f.device(final_place(kIdA))}});
       }},
      {"a copy into a new folder",
       [](RunFixture& f, const FileOpContext& c) {
         write_text(f.host("a"), "a");
         return copy_device_item(c, f.device("a"), f.device("n/a"));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunFixture f;
    SyncOrderFs watched(f.fs, journal_path(f.dir.path()), trash_dir(f.dir.path()));
    auto status = k.run(f, f.context(&watched));
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(*status, FileOpStatus::ok());
    // Compared with an empty list, and not just tested for being empty, so that a failure prints
    // which folder was late.
    EXPECT_EQ(watched.faults(), std::vector<std::string>{});
    EXPECT_EQ(watched.unsynced(), std::vector<std::string>{});
  }
}

// A folder that cannot be forced to disk fails the request: the change stands on disk, but no
// record of it is committed, now or by a later commit, and the journal reopens at its last
// commit (as after a crash). A volume that cannot flush folders at all is borne, and said once.
TEST(DeviceOpsDurability, AFolderThatCannotBeFlushedHoldsBackTheRecords) {
  struct Request {
    const char* name;
    const char* folder;  // the folder whose flush fails
    // The number goes into the file's name, so that the second request of a pass has a file of its
    // own to work on.
    std::function<Result<FileOpStatus, StoreError>(RunFixture&, const FileOpContext&, int)> run;
    std::function<std::size_t(RunFixture&)> records;
  };
  const std::vector<Request> requests{
      {"a move", "moved-into",
       [](RunFixture& f, const FileOpContext& c, int i) {
         const std::string name = "f" + std::to_string(i);
         write_text(f.host(name), "a");
         std::filesystem::create_directories(f.host("moved-into"));
         return move_device_items(c, Pairs{{f.device(name), f.device("moved-into/" + name)}});
       },
       [](RunFixture& f) { return f.records_of<Record::Moved>().size(); }},
      {"a removal", "removed-from",
       [](RunFixture& f, const FileOpContext& c, int i) {
         const std::string name = "removed-from/f" + std::to_string(i);
         write_text(f.host(name), "a");
         return remove_device_paths(c, {f.device(name)});
       },
       [](RunFixture& f) { return f.records_of<Record::Removed>().size(); }},
  };
  testing::WarningLog& log = testing::WarningLog::installed();
  const std::string told = "this volume cannot flush folders";
  for (const auto& request : requests) {
    // EIO is a flush that went wrong and has to stop the request. EINVAL and ENOSYS are how a file
    // system says that it does not offer the operation, and these are tolerated.
    for (int err : {EIO, EINVAL, ENOSYS}) {
      SCOPED_TRACE(::testing::Message() << request.name << ", errno " << err);
      RunFixture f;
      testkit::FaultFs fault(f.fs);
      // A serial not used before makes each pass a volume of its own, so the warning is due again
      // and an earlier pass cannot have used it up.
      fault.set_volume_info(VolumeInfo{"share", testkit::unused_volume_serial(), false, false});
      fault.fail(FsOp::Sync, err, request.folder, 1, 0);
      (void)log.take();
      // Two requests on one volume, to show that the second one works as well and does not repeat
      // the warning.
      for (int i = 0; i < 2; ++i) {
        auto status = request.run(f, f.context(&fault), i);
        if (err != EIO) {
          ASSERT_TRUE(status) << status.error().display();
          EXPECT_EQ(*status, FileOpStatus::ok());
          continue;
        }
        ASSERT_FALSE(status);
        const auto* io = status.error().get_if<StoreError::Io>();
        ASSERT_NE(io, nullptr) << status.error().display();
        EXPECT_EQ(io->op, "flush");
        EXPECT_NE(path_text(io->path).find(request.folder), std::string::npos);
        // The commit goes through the fixture's file system, without the fault, and still has to
        // fail: once a flush has failed, the waiting records must not slip in with a later commit.
        EXPECT_FALSE(commit_journal(*f.journal, *f.fs)) << "a later commit carries the records";
        break;
      }
      const auto lines = log.take();
      const auto warned = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(told) != std::string::npos;
      });
      EXPECT_EQ(warned, err == EIO ? 0 : 1);
      // None after EIO, though the file has been moved or deleted on disk; two where the volume
      // cannot flush folders, one for each request.
      EXPECT_EQ(request.records(f), err == EIO ? 0u : 2u);
      // Opened from the file, not from memory, so it shows that the failed request left a journal
      // that can still be read.
      auto reopened = open_journal(*f.fs, journal_path(f.dir.path()));
      ASSERT_TRUE(reopened) << reopened.error().display();
    }
  }
}

}  // namespace
}  // namespace lk::store
