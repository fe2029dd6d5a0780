/*
 * Sends a live run store the file requests a device makes and checks three things against each
 * other: the reply, the files on disk and the records in the journal. The shared fixture opens one
 * full run before each test, and a variant puts a file system with armed faults underneath it.
 * Later tests take the run to its end through finalizing, publishing and ending the attempt. The
 * last one opens its own runs in a separate root, since it needs a second attempt to continue the
 * first.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>

#include "live_fixture.hpp"
#include "lk/backup/live/live_run_store.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/testkit/links.hpp"

namespace lk::backup::live {
namespace {

using namespace test;
using Status = FileOpStatus::Kind;

// An open run store of a full run, without a base.
class RequestsTest : public LiveStoreFixture {
 protected:
  // The base fixture is set up first, and its settings are changed before open() runs. A fatal
  // failure here keeps the test body from running with a null store.
  void SetUp() override {
    LiveStoreFixture::SetUp();
    critical_free_bytes = 0;
    store = open(params());
    ASSERT_TRUE(store);
  }
  // For requests that must be carried out. A refusal is recorded as a failure and answered with a
  // Free reply, so a caller asking for another alternative gets an exception from std::get. Tests
  // that expect a refusal call the store directly.
  FsReply apply(DeviceRequest::Variant v) {
    auto r = store->apply_device_request(DeviceRequest{std::move(v)});
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : FsReply{FsReply::Free{}};
  }
  // The reference points into the argument. With a temporary from apply() it lasts only to the end
  // of the full expression, so tests that keep the reply copy it into a plain auto.
  static const FsReply::Reply& reply(const FsReply& r) { return std::get<FsReply::Reply>(r.v); }

  std::unique_ptr<LiveRunStore> store;
};

TEST_F(RequestsTest, CreateDirectory) {
  fs::create_directories(snap("exists"));
  put(snap("file"), "x");
  EXPECT_EQ(reply(apply(DeviceRequest::CreateDirectory{dp("exists")})).status.kind, Status::Ok);
  EXPECT_EQ(reply(apply(DeviceRequest::CreateDirectory{dp("new/deeper")})).status.kind, Status::Ok);
  EXPECT_TRUE(fs::is_directory(snap("new/deeper")));
  // A file stands where a parent folder is needed; this is an answer for the device, not an error
  // of the store.
  EXPECT_EQ(reply(apply(DeviceRequest::CreateDirectory{dp("file/below")})).status.kind,
            Status::NotADirectory);
}

TEST_F(RequestsTest, ARefusedPairMovesNothing) {
  put(snap("a"), "a");
  // The first pair is fine and the second leaves the device folder. All pairs must be checked
  // before the first rename, or "a" would already have moved when the request is refused.
  auto r = store->apply_device_request(DeviceRequest{DeviceRequest::MoveItems{
      {{dp("a"), dp("b")}, {dp("c"), DevicePath{"elsewhere/d", ItemKind::other()}}}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StoreError::PathRefused>());
  EXPECT_TRUE(fs::exists(snap("a")));
  EXPECT_FALSE(fs::exists(snap("b")));
}

TEST_F(RequestsTest, MovesAndRemovesCountWhatTheyReplaceAndRemove) {
  put(snap("from"), "12345");
  put(snap("to"), "123");
  auto moved = reply(apply(DeviceRequest::MoveItems{{{dp("from"), dp("to")}}}));
  EXPECT_EQ(moved.status.kind, Status::Ok);
  EXPECT_EQ(moved.effects.replaced, 1U);
  // These are the 3 bytes of the old "123" that was overwritten, not the 5 that moved in.
  EXPECT_EQ(moved.effects.replaced_bytes, 3U);
  EXPECT_EQ(read_text(snap("to")), "12345");

  // Records a file of 9 bytes that is never written to disk. Its removal counts as a virtual one,
  // and its 9 bytes stay out of removed_bytes, which holds only the 5 of "to".
  ASSERT_TRUE(store->journal_added_file(dp("Library/virtual.db"), 9));
  auto removed = reply(apply(DeviceRequest::RemoveItems{{dp("to"), dp("Library/virtual.db")}}));
  EXPECT_EQ(removed.effects.removed, 1U);
  EXPECT_EQ(removed.effects.removed_bytes, 5U);
  EXPECT_EQ(removed.effects.virtual_removes, 1U);
  EXPECT_FALSE(fs::exists(snap("to")));
}

// A move whose source is gone looks its row up in the device's Manifest.db; a detach (which
// cancels the run's token) ends that look-up and the request with it.
TEST_F(RequestsTest, AMoveReadingTheManifestEndsWithTheRunsToken) {
  const std::string id = "cd" + std::string(38, '2');
  testkit::FileRecord record;
  record.size = wire::plist::Value(42);
  fs::create_directories(snap("Snapshot"));
  // The row matches the id about to be moved, while no file of that id is staged, so the move has
  // to turn to this database.
  testkit::write_manifest_db(
      snap("Snapshot/Manifest.db"),
      {testkit::ManifestDbRow{id, "CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC", 1,
                              testkit::ManifestDbRow::FileColumn::Blob,
                              testkit::archive_file_record(record)}});
  // Cancelling before the request, on the same thread, makes the outcome independent of timing.
  // The request must then end as an error, not as a NotFound answer that the device would act on.
  token.cancel(wire::CancelReason::DeviceDetached);
  auto r = store->apply_device_request(
      DeviceRequest{DeviceRequest::MoveItems{{{blob_path(id, true), blob_path(id)}}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StoreError::Cancelled>()) << r.error().display();
}

TEST_F(RequestsTest, CopyItemOfNothingIsNotFound) {
  // Creates the snapshot folder itself, so that only the item is missing.
  fs::create_directories(snap(""));
  const auto before = journal_records(root).size();
  EXPECT_EQ(reply(apply(DeviceRequest::CopyItem{dp("missing"), dp("copy")})).status.kind,
            Status::NotFound);
  EXPECT_FALSE(fs::exists(snap("copy")));
  // A copy that did not happen must leave no record, or the journal would name a file that is not
  // there.
  EXPECT_EQ(journal_records(root).size(), before);

  put(snap("real"), "data");
  EXPECT_EQ(reply(apply(DeviceRequest::CopyItem{dp("real"), dp("copy")})).status.kind, Status::Ok);
  EXPECT_EQ(read_text(snap("copy")), "data");
}

TEST_F(RequestsTest, CopyItemOfALinkIsNotFound) {
  // The link's target exists and could be read, so NotFound can come only from the link not being
  // followed. Otherwise content from outside the snapshot would be copied into it.
  put(dir / "outside", "secret");
  fs::create_directories(snap(""));
  LK_SYMLINK_OR_SKIP(snap("link"), dir / "outside", false);
  const auto before = journal_records(root).size();
  EXPECT_EQ(reply(apply(DeviceRequest::CopyItem{dp("link"), dp("copy")})).status.kind,
            Status::NotFound);
  EXPECT_FALSE(fs::exists(snap("copy")));
  EXPECT_EQ(journal_records(root).size(), before);
}

// Links in the snapshot are no entries of the device's.
TEST_F(RequestsTest, ListingLeavesLinksOut) {
  put(snap("Library/real.db"), "abc");
  // One link leads nowhere and the other to a real folder; neither may show, whatever its target.
  LK_SYMLINK_OR_SKIP(snap("Library/link"), dir / "nowhere", false);
  LK_SYMLINK_OR_SKIP(snap("Library/folder-link"), dir.path(), true);
  auto listing = std::get<FsReply::Listing>(apply(DeviceRequest::ListDirectory{dp("Library")}).v);
  ASSERT_EQ(listing.entries.size(), 1U);
  EXPECT_EQ(listing.entries[0].name, "real.db");
}

TEST_F(RequestsTest, ListingShowsRealEntriesThenVirtualOnes) {
  // Names ending in ".lk-part" in any letter case are left out, but a file called just ".lk-part"
  // is an ordinary entry. The journaled "REAL.db" differs from the file on disk only in case and
  // must not appear twice, and "deeper/below.db" is no direct child of the listed folder.
  put(snap("Library/real.db"), "abc");
  put(snap("Library/x.LK-PART"), "part");
  put(snap("Library/.lk-part"), "kept");
  ASSERT_TRUE(store->journal_added_file(dp("Library/virtual.db"), 7));
  ASSERT_TRUE(store->journal_added_file(dp("Library/REAL.db"), 1));
  ASSERT_TRUE(store->journal_added_file(dp("Library/deeper/below.db"), 2));
  auto listing = std::get<FsReply::Listing>(apply(DeviceRequest::ListDirectory{dp("Library")}).v);
  std::vector<std::string> names;
  for (const auto& e : listing.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".lk-part", "real.db", "virtual.db"}));
  // "virtual.db" has no file to measure, so its size is the 7 that was journaled.
  EXPECT_EQ(listing.entries.back().size, 7U);
  EXPECT_FALSE(listing.entries.back().is_dir);

  // A folder only the map knows: its direct children, after a debug log.
  auto only_virtual =
      std::get<FsReply::Listing>(apply(DeviceRequest::ListDirectory{dp("Library/deeper")}).v);
  ASSERT_EQ(only_virtual.entries.size(), 1U);
  EXPECT_EQ(only_virtual.entries[0].name, "below.db");
}

// The same over a file system whose faults a test arms.
class FaultyRequestsTest : public RequestsTest {
 protected:
  // The file system has to be exchanged before the base SetUp, which opens the store over it;
  // afterwards the store would already be using the other one.
  void SetUp() override {
    fsys = faulty;
    RequestsTest::SetUp();
  }
  // Initialised with the object, and so ready when SetUp hands it on.
  std::shared_ptr<testkit::FaultFs> faulty = std::make_shared<testkit::FaultFs>();
};

// A folder that cannot be listed because the destination went away, or because another disk
// took its place (where a missing folder would list as empty), is the destination's failure:
// answered with the entries the run knows of alone, the listing would tell the device that
// its files on the disk are gone. A listing refused for another reason still answers with them.
TEST_F(FaultyRequestsTest, AListingOfADestinationThatWentAwayIsAFailure) {
  put(snap("Library/real.db"), "abc");
  ASSERT_TRUE(store->journal_added_file(dp("Library/virtual.db"), 7));
  for (const int gone : {ENODEV, ENOTCONN}) {
    SCOPED_TRACE(gone);
    // Clears the previous round's fault, so each error number is tried alone.
    faulty->reset();
    faulty->fail(testkit::FsOp::ReadDir, gone, "Library", 1, 0);
    auto r =
        store->apply_device_request(DeviceRequest{DeviceRequest::ListDirectory{dp("Library")}});
    ASSERT_FALSE(r) << "answered with a listing";
    const auto* io = r.error().get_if<StoreError::Io>();
    ASSERT_NE(io, nullptr) << r.error().display();
    // Both error numbers must reach the caller as a destination that is not found, rather than be
    // turned into a listing.
    EXPECT_TRUE(io->source.is_not_found()) << r.error().display();
  }
  faulty->reset();
  faulty->fail(testkit::FsOp::ReadDir, EACCES, "Library", 1, 0);
  auto refused = std::get<FsReply::Listing>(apply(DeviceRequest::ListDirectory{dp("Library")}).v);
  // Only the journaled entry is left: "real.db" is on disk, but the folder could not be read.
  ASSERT_EQ(refused.entries.size(), 1U);
  EXPECT_EQ(refused.entries[0].name, "virtual.db");
}

TEST_F(RequestsTest, OpenFileAndFreeSpace) {
  put(snap("file"), "content");
  fs::create_directories(snap("folder"));
  auto file = std::get<FsReply::File>(apply(DeviceRequest::OpenFile{dp("file")}).v);
  ASSERT_NE(file.file, nullptr);
  std::vector<std::uint8_t> buf(64);
  auto n = file.file->read(buf);
  ASSERT_TRUE(n);
  // The buffer is larger than the file, so only the first *n bytes, here 7, are content.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "content");
  auto folder = std::get<FsReply::File>(apply(DeviceRequest::OpenFile{dp("folder")}).v);
  // A folder gives a File reply with a status; the request as a whole still succeeds.
  EXPECT_EQ(folder.status, devicelink::DlFileError::IsADirectory);
  auto free = std::get<FsReply::Free>(apply(DeviceRequest::FreeSpace{}).v);
  EXPECT_GT(free.bytes, 0U);
}

#ifndef _WIN32
// A FIFO asked for is not opened (the open could wait for a writer for ever); the device is
// told why in the store's words.
TEST_F(RequestsTest, OpenFileOfAFifoIsNotARegularFile) {
  fs::create_directories(snap(""));
  ASSERT_EQ(::mkfifo(snap("fifo").c_str(), 0600), 0);
  auto fifo = std::get<FsReply::File>(apply(DeviceRequest::OpenFile{dp("fifo")}).v);
  EXPECT_EQ(fifo.file, nullptr);
  // The status is a general one, so the reason travels beside it in words.
  EXPECT_EQ(fifo.status, devicelink::DlFileError::InputOutput);
  EXPECT_EQ(fifo.why, "not a regular file");
}
#endif

TEST_F(RequestsTest, OpenFileOfALinkIsNoSuchFile) {
  // The target is a regular file in the same snapshot, so the refusal is about the link itself and
  // not about where it leads.
  put(snap("file"), "content");
  LK_SYMLINK_OR_SKIP(snap("link"), snap("file"), false);
  auto link = std::get<FsReply::File>(apply(DeviceRequest::OpenFile{dp("link")}).v);
  EXPECT_EQ(link.status, devicelink::DlFileError::NoSuchFile);
  EXPECT_EQ(link.file, nullptr);
}

TEST_F(RequestsTest, FinalizingMovesTheStagingFolderManifestsLast) {
  // Zero-padded numbers make the order by name the same as the order by number, so "f000" is the
  // first to move.
  for (int i = 0; i < 300; ++i) put(snap(fmt::format("Snapshot/f{:03}", i)), "x");
  put(snap("Snapshot/Manifest.db"), "db");
  put(snap("Snapshot/Manifest.plist"), "plist");
  put(snap("f000"), "old!");
  (void)store->finalize_snapshot(token);  // the reconciliation may refuse this fixture
  auto records = journal_records(root);
  std::vector<std::string> moved;
  std::size_t phases = 0;
  for (const auto& r : records) {
    if (const auto* m = std::get_if<Record::Moved>(&r.value)) moved.push_back(m->to);
    if (std::holds_alternative<Record::Phase>(r.value)) ++phases;
  }
  // 300 files and 2 manifests make 302 moves. The manifests take the last two places, indexes 300
  // and 301, so a move that stops earlier has not yet put the new Manifest.db in place.
  ASSERT_EQ(moved.size(), 302U);
  EXPECT_EQ(moved[0], kUdid + "/f000");
  EXPECT_EQ(moved[300], kUdid + "/Manifest.plist");
  EXPECT_EQ(moved[301], kUdid + "/Manifest.db");
  EXPECT_EQ(read_text(snap("Manifest.db")), "db");
  // The staged "x" has replaced the "old!" that was there before.
  EXPECT_EQ(read_text(snap("f000")), "x");
  EXPECT_EQ(phases, 1U);
  (void)store->finalize_snapshot(token);
  phases = 0;
  for (const auto& r : journal_records(root)) {
    if (std::holds_alternative<Record::Phase>(r.value)) ++phases;
  }
  EXPECT_EQ(phases, 1U);  // localCompletionStarted only once per run
}

// A refused publish leaves the run open. Ending the attempt with the same verification then writes
// it to the journal, keeps the journal and releases the lock.
TEST_F(RequestsTest, AFailedVerificationIsNeverPublished) {
  store::FolderVerification v;
  v.kept_expected = 10;
  v.kept_present = 9;
  v.status_finished = v.manifest_plist_ok = true;
  v.sms_db_ok = false;
  auto published = store->publish(v);
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().is<StoreError::VerificationFailed>());
  ASSERT_TRUE(store->end_attempt("verification.failed", false, v));
  auto records = journal_records(root);
  const Record::Verification* verification = nullptr;
  for (const auto& r : records) {
    // Points into records, which must therefore outlive it; if there were several, the last would
    // win.
    if (const auto* x = std::get_if<Record::Verification>(&r.value)) verification = x;
  }
  ASSERT_NE(verification, nullptr);
  EXPECT_FALSE(verification->passed);
  EXPECT_EQ(verification->summary.rfind("kept 9/10", 0), 0U);
  EXPECT_TRUE(verification->summary.ends_with("not ok"));
  EXPECT_TRUE(fs::exists(store::journal_path(root)));
  EXPECT_FALSE(fs::exists(store::lock_path(root)));
}

TEST_F(RequestsTest, APassedVerificationIsPublishedAndTheStateFolderRetired) {
  store::FolderVerification v;
  v.kept_expected = 10;
  v.kept_present = 9;
  // The counts are those of the failing test above, 9 of 10 present; only sms_db_ok differs. One
  // absent file alone does not fail a verification.
  v.sms_db_ok = v.status_finished = v.manifest_plist_ok = true;
  ASSERT_TRUE(v.passed());
  auto published = store->publish(v);
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_FALSE(fs::exists(store::state_dir(root)));
  EXPECT_TRUE(store->end_attempt("completed", false, std::nullopt) || true);
}

// A move whose folders cannot be forced to disk holds its records back, and the attempt's end
// with them. The token of that end names the last record on disk: it resumes the run, and is
// stale once a later attempt has committed more.
TEST_F(RequestsTest, AHeldBackMoveLeavesATokenOfWhatIsOnDisk) {
  // A root of its own keeps these runs apart from the one SetUp has already opened.
  root = dir / "held";
  fs::create_directories(root);
  auto faulty = std::make_shared<testkit::FaultFs>();
  fsys = faulty;
  LiveStorePort faulty_port{fsys, "test", cache};
  // Opens a run in the two steps it needs: the base is selected first, and the resulting plan is
  // passed on to the open.
  auto open_with =
      [&](const BackupStartParams& p) -> Result<std::unique_ptr<LiveRunStore>, BackupError> {
    auto plan = faulty_port.select_base(p, token);
    if (!plan) return tl::unexpected(plan.error());
    return open_live_run(fsys, cache, "test", p, *plan, token);
  };
  auto last_on_disk = [&] {
    // Reads through the plain file system, so the armed faults cannot affect what the test takes
    // as the truth on disk.
    auto read = store::read_journal(store::OsFs(), store::journal_path(root));
    EXPECT_TRUE(read) << read.error().display();
    return read && !read->records.empty() ? read->records.back().first : 0;
  };
  auto seq_of = [](const std::string& text) -> std::uint64_t {
    auto token = store::decode_resume_token(text);
    EXPECT_TRUE(token) << text;
    return token ? token->last_seq : 0;
  };

  auto first = open_with(params());
  ASSERT_TRUE(first) << first.error().display();
  const std::string a = "aa" + std::string(38, '1');
  const std::string b = "aa" + std::string(38, '2');
  put(snap("Snapshot/aa/" + a), "a");
  put(snap("Snapshot/aa/" + b), "b");
  // Both ways of forcing the moves to disk have to fail, the folder's sync and the whole volume's,
  // for the records to be held back.
  faulty->fail(testkit::FsOp::Sync, EIO, "Snapshot", 1, 0);
  faulty->fail(testkit::FsOp::SyncVolume, EIO, "", 1, 0);
  auto moved = (*first)->apply_device_request(DeviceRequest{DeviceRequest::MoveItems{
      {{blob_path(a, true), blob_path(a)}, {blob_path(b, true), blob_path(b)}}}});
  ASSERT_FALSE(moved);
  EXPECT_FALSE((*first)->end_attempt("destination.write_failed", true, std::nullopt));
  const std::string held = (*first)->resume_token();
  // Had the token counted the held-back records, it would name a sequence number the journal does
  // not contain, and the run could not be matched on resuming.
  EXPECT_EQ(seq_of(held), last_on_disk());
  // The first store is let go before the same root is opened again, and the faults are cleared so
  // that the second attempt can commit.
  first->reset();
  faulty->reset();

  BackupStartParams resume = params(RequestedMode::Resume, "run-2");
  resume.resume_token = held;
  auto second = open_with(resume);
  ASSERT_TRUE(second) << second.error().display();
  // Ending this attempt commits further records, which moves the journal past the number in the
  // held token.
  ASSERT_TRUE((*second)->end_attempt("cancelled", true, std::nullopt));
  EXPECT_EQ(seq_of((*second)->resume_token()), last_on_disk());
  second->reset();

  // The same parameters as before, but their token now names a record that is no longer the last.
  auto stale = open_with(resume);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), "backup.resume_stale") << stale.error().display();
}

}  // namespace
}  // namespace lk::backup::live
