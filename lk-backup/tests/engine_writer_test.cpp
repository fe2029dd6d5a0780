// The writer thread alone: commands in, events out, against the in-memory run
// store, with the free-space guard reading a scripted file system and a manual
// clock.
#include <gtest/gtest.h>

#include <cerrno>

#include "fakes.hpp"
#include "lk/backup/engine/writer.hpp"
#include "lk/testkit/fault_fs.hpp"

namespace lk::backup {
namespace {

using testing::FakeRunStore;
using testing::StoreOp;
using testkit::FaultFs;
using testkit::FsOp;
using C = WriterCommand;
using SE = store::StoreError;

// The figure the guard reports when it has never had a successful measurement.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Set tuning, defer, settle_failures and the scripted free space before start(), which builds the
// store and the writer thread from them. The state is shared with the store, so a test can still
// read it after the writer has taken or destroyed the store.
struct WriterTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FaultFs> fs = std::make_shared<FaultFs>();
  std::shared_ptr<FakeRunStore::State> state =
      std::make_shared<FakeRunStore::State>();
  // Does not own the store: start() hands that to the writer. Tests use the pointer to plant
  // faults, and it is good only while the writer, or whoever got the store back from stop(), keeps
  // it alive.
  FakeRunStore *store = nullptr;
  EngineTuning tuning;
  std::optional<WriterThread> writer;
  // The store keeps finished files for one settle (as the live store does).
  bool defer = false;
  // Names of files whose settle fails. They matter only with defer set, since otherwise a file is
  // finished at once and never settled.
  std::vector<std::string> settle_failures;

  // The store is configured and its raw pointer taken before the move, because afterwards the
  // writer thread owns it. A failed assertion in here leaves only this helper, not the test that
  // called it.
  void start(std::uint64_t threshold = 1000) {
    auto owned = std::make_unique<FakeRunStore>(state);
    owned->defer_files = defer;
    owned->settle_failures = settle_failures;
    store = owned.get();
    auto w = WriterThread::start(
        std::move(owned), GuardConfig{"/dest", fs, threshold}, clock, tuning);
    ASSERT_TRUE(w);
    writer.emplace(std::move(*w));
  }
  // Some tests stop the writer themselves and leave it in place; the second stop then gives an
  // error, which is dropped here.
  void TearDown() override {
    if (writer)
      (void)writer->stop();
  }

  void send(C::Variant command) {
    ASSERT_TRUE(send_writer_command(writer->sender(),
                                    WriterCommand{std::move(command)}));
  }
  // Queues the commands of one whole file and returns without waiting; its answer is read with
  // file_done(). A size of 0 sends no FileData, so the store's write operation is not called for
  // an empty file.
  void file(std::string name, std::size_t size) {
    send(C::BeginFile{DevicePath{std::move(name), ItemKind::other()}});
    if (size)
      send(C::FileData{base::ByteBuffer(size, 7)});
    send(C::FinishFile{});
  }
  WriterEvent next() {
    // The ten seconds keep a silent writer from hanging the test. The outer result fails when the
    // writer has ended and the inner optional may be empty, so both are checked before the event
    // is moved out.
    auto e = recv_writer_answer(writer->events(), seconds(10));
    EXPECT_TRUE(e && *e) << "no writer event";
    return e && *e ? std::move(**e) : WriterEvent{WriterEvent::Ack{}};
  }
  // Every command sent so far has been carried out once this returns.
  void sync() {
    // Commands are carried out in order, so the Ack of this one proves that the earlier ones are
    // done. No other event may be waiting, as the next one read has to be the Ack, and anything
    // staged so far is committed too.
    send(C::CommitRecords{});
    auto e = next();
    ASSERT_TRUE(std::holds_alternative<WriterEvent::Ack>(e.v))
        << base::describe_string(e);
  }
  WriterEvent::FileDone file_done() {
    auto e = next();
    EXPECT_TRUE(std::holds_alternative<WriterEvent::FileDone>(e.v))
        << base::describe_string(e);
    auto *d = std::get_if<WriterEvent::FileDone>(&e.v);
    // After a wrong event the expectation has already failed; an aborted result lets the caller go
    // on without following a null pointer.
    return d ? std::move(*d)
             : WriterEvent::FileDone{{}, unexpected(WriteFailure::aborted())};
  }
  // Read each waiting FileDone before calling this: the next event has to be the BatchDone.
  WriterEvent::BatchDone end_batch() {
    send(C::EndBatch{});
    auto e = next();
    EXPECT_TRUE(std::holds_alternative<WriterEvent::BatchDone>(e.v))
        << base::describe_string(e);
    auto *b = std::get_if<WriterEvent::BatchDone>(&e.v);
    return b ? std::move(*b) : WriterEvent::BatchDone{};
  }
  std::uint64_t measurements() const { return fs->calls(FsOp::FreeSpace); }
  // Counts every call since the state was made, failed ones included; tests that replace the state
  // start again from zero.
  std::uint32_t calls(StoreOp op) const {
    return state->calls[static_cast<std::size_t>(op)];
  }
};

TEST_F(WriterTest, OneFileDonePerFileInOrderAndOneCommitPerBatch) {
  // 5000 bytes is above the threshold of 1000 but far below the threshold plus the default byte
  // limit, so no file may start on the measurement of an earlier one.
  fs->set_free_space({5000, 10000});
  start();
  file("a", 3);
  file("b", 0);
  file("c", 2);
  for (const char *name : {"a", "b", "c"}) {
    auto done = file_done();
    EXPECT_EQ(done.path.text, name);
    ASSERT_TRUE(done.result);
  }
  auto batch = end_batch();
  // An empty status means that the batch had no failure; fatal is kept apart from it because a
  // failed file does not end the run.
  EXPECT_FALSE(batch.status);
  EXPECT_FALSE(batch.fatal);
  EXPECT_EQ(batch.free, 5000u);
  EXPECT_EQ(state->commits, 1u);
  EXPECT_EQ(state->committed,
            (std::vector<std::string>{"kept a", "kept b", "kept c"}));
  EXPECT_EQ(state->files["a"].size(), 3u);
  EXPECT_EQ(measurements(), 3u); // once per file
}

TEST_F(WriterTest, FilesSettledTogetherAreAnsweredInOrderBeforeTheirBatchEnds) {
  defer = true;
  settle_failures = {"b"};
  start();
  file("a", 3);
  file("b", 1);
  file("c", 2);
  // A failure of a later file is answered after the files finished before it.
  send(C::BeginFile{DevicePath{"d", ItemKind::other()}});
  send(C::AbortFile{});
  file("e", 1);
  send(C::EndBatch{});
  std::vector<std::string> order;
  // Reads until the batch ends, so a FileDone that is missing, doubled or out of place shows up in
  // the list compared below.
  for (;;) {
    auto e = next();
    if (auto *b = std::get_if<WriterEvent::BatchDone>(&e.v)) {
      EXPECT_EQ(b->status, BatchStatus::Io); // b's failed settle
      EXPECT_FALSE(b->fatal);
      break;
    }
    auto *d = std::get_if<WriterEvent::FileDone>(&e.v);
    ASSERT_NE(d, nullptr) << base::describe_string(e);
    std::string seen = d->path.text;
    // Every kind other than Write is written as aborted here.
    if (!d->result)
      seen += d->result.error().kind == WriteFailure::Kind::Write ? " write"
                                                                  : " aborted";
    order.push_back(seen);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"a", "b write", "c", "d aborted", "e"}));
  // The first settle stages a and c in one call and b's refusal is journaled after it returns,
  // which is why "refused b" follows "kept c" and comes before "kept e".
  EXPECT_EQ(state->settles, 2u); // before d's failure, then at the batch's end
  EXPECT_EQ(state->commits, 1u);
  // The file that did not land is journaled as refused; the one the device could not read is
  // no loss here.
  EXPECT_EQ(state->committed,
            (std::vector<std::string>{"kept a", "kept c", "refused b", "kept e"}));
}

TEST_F(WriterTest, AFullGroupOfFilesSettlesWithoutWaitingForTheBatchEnd) {
  defer = true;
  start();
  // Exactly the size of a group: the 256th finished file makes the writer settle, though no
  // EndBatch has been sent. With one file fewer the answers below would not come.
  for (int i = 0; i < 256; ++i)
    file("f" + std::to_string(i), 1);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(file_done().path.text, "f" + std::to_string(i));
  EXPECT_EQ(state->settles, 1u);
  // Any other command settles what waits before it is carried out.
  file("g", 1);
  send(C::StageRecords{});
  EXPECT_EQ(file_done().path.text, "g");
  EXPECT_EQ(state->settles, 2u);
  EXPECT_FALSE(end_batch().status);
  // The 256 files of the group and g; the empty StageRecords added no line of its own.
  EXPECT_EQ(state->committed.size(), 257u);
}

TEST_F(WriterTest, FilesWaitingWhenTheWriterEndsAreSettledAndCommitted) {
  defer = true;
  start();
  file("a", 1);
  (void)writer->stop();
  // The store goes with the writer, but the shared state outlives both and can still be read.
  writer.reset();
  EXPECT_EQ(state->settles, 1u);
  EXPECT_EQ(state->committed, (std::vector<std::string>{"kept a"}));
}

TEST_F(WriterTest,
       TheGuardLetsEqualFreeSpacePassAndFailsOneByteBelowForTheRestOfTheBatch) {
  // One measurement for each file that gets as far as the guard: 1000 equals the threshold and
  // passes, 999 is one byte short, and 5000 serves the next batch.
  fs->script_free_space({{1000, 0}, {999, 0}, {5000, 0}});
  start(1000);
  file("equal", 1);
  ASSERT_TRUE(file_done().result);
  send(C::BeginFile{DevicePath{"below", ItemKind::other()}});
  send(C::FileData{base::ByteBuffer(4, 1)}); // dropped
  send(C::FinishFile{});                              // no second FileDone
  // The answer is given when the guard refuses the BeginFile. The data and the FinishFile that
  // follow belong to a file already answered, so they bring no further event.
  auto below = file_done();
  EXPECT_EQ(below.path.text, "below");
  ASSERT_FALSE(below.result);
  EXPECT_EQ(below.result.error(), WriteFailure::no_space(999));
  EXPECT_FALSE(state->part_files.count("below"));
  // Refused at once: no measurement, no file started.
  file("later", 1);
  auto later = file_done();
  ASSERT_FALSE(later.result);
  EXPECT_EQ(later.result.error(), WriteFailure::no_space(999));
  EXPECT_EQ(measurements(), 2u);
  // Only "equal" reached the store, with one begin and one write; both refused files were answered
  // without calling it.
  EXPECT_EQ(calls(StoreOp::BeginFile), 1u);
  EXPECT_EQ(calls(StoreOp::WriteFileData), 1u);
  auto batch = end_batch();
  EXPECT_EQ(batch.status, BatchStatus::NoSpace);
  EXPECT_FALSE(batch.fatal);
  // The batch reports the last successful measurement, which here is the one that fired the guard.
  EXPECT_EQ(batch.free, 999u);
  // The next batch measures again.
  file("next", 1);
  EXPECT_TRUE(file_done().result);
  EXPECT_FALSE(end_batch().status);
}

TEST_F(WriterTest, FreeSpaceIsMeasuredAgainAfterTheByteLimitOrTheInterval) {
  tuning.guard_bytes = 1000;
  // Pins the default limit, since this test replaces it with a small one.
  EXPECT_EQ(EngineTuning{}.guard_bytes, 268435456u);
  fs->set_free_space({5000, 0});
  start();
  send(C::BeginFile{DevicePath{"big", ItemKind::other()}});
  send(C::FileData{base::ByteBuffer(999, 0)});
  // The measurement happens on the writer's thread, so the test has to wait for it before it reads
  // the count or moves the clock.
  sync();
  EXPECT_EQ(measurements(), 1u);
  // The 999 bytes so far were one short of the limit; this byte makes 1000, and the count starts
  // again after the measurement.
  send(C::FileData{base::ByteBuffer(1, 0)});
  sync();
  EXPECT_EQ(measurements(), 2u);
  // One millisecond short of the interval. Only two bytes are written from here to the third
  // measurement, so the time alone is what makes it due.
  clock->advance(milliseconds(4999));
  send(C::FileData{base::ByteBuffer(1, 0)});
  sync();
  EXPECT_EQ(measurements(), 2u);
  clock->advance(milliseconds(1));
  send(C::FileData{base::ByteBuffer(1, 0)});
  sync();
  EXPECT_EQ(measurements(), 3u);
  // A failed measurement keeps the last value.
  fs->fail(FsOp::FreeSpace, EIO);
  // The interval is due again, so this write does try to measure; the failure neither fails the
  // file nor replaces the 5000.
  clock->advance(seconds(5));
  send(C::FileData{base::ByteBuffer(1, 0)});
  send(C::FinishFile{});
  EXPECT_TRUE(file_done().result);
  EXPECT_EQ(end_batch().free, 5000u);
}

// Far above the threshold a file starts on the last measurement until the byte
// limit or the interval is due; close to it every file is measured for.
TEST_F(WriterTest, FilesFarAboveTheThresholdShareAMeasurement) {
  tuning.guard_bytes = 1000;
  // Room for the threshold, the byte limit and 15 bytes.
  const std::uint64_t far = 1000 + 1000 + 15;
  // The script serves a, c, d and e in turn. A file may share a measurement while what is left of
  // it covers 1000 + 1000: for b that is 2015 - 10 = 2005, enough, and for c it is 2015 - 20 =
  // 1995, too little.
  fs->script_free_space({{far, 0}, {far, 0}, {1500, 0}, {999, 0}});
  start(1000);
  file("a", 10);
  file("b", 10);
  EXPECT_TRUE(file_done().result);
  EXPECT_TRUE(file_done().result);
  // Read only after both answers, when the writer has dealt with both files.
  EXPECT_EQ(measurements(), 1u);
  // 20 bytes written since the measurement leave too little room: measured.
  file("c", 80);
  EXPECT_TRUE(file_done().result);
  EXPECT_EQ(measurements(), 2u);
  // The interval passed: measured; 1500 is close, so the next file is measured
  // for too, and fails.
  clock->advance(seconds(5));
  file("d", 1);
  EXPECT_TRUE(file_done().result);
  file("e", 1);
  auto e = file_done();
  ASSERT_FALSE(e.result);
  EXPECT_EQ(e.result.error(), WriteFailure::no_space(999));
  EXPECT_EQ(measurements(), 4u);
}

TEST_F(WriterTest, AFirstMeasurementThatFailsCountsAsUnlimited) {
  fs->fail(FsOp::FreeSpace, EIO);
  // With this threshold only a figure at the very top of the range passes, so the file's success
  // shows that the failed measurement was not taken as zero or as some small number.
  start(kMax - 1);
  file("a", 1);
  EXPECT_TRUE(file_done().result);
  EXPECT_EQ(end_batch().free, kMax);
}

TEST_F(WriterTest, AGuardThatFiresWhileWritingFailsTheFile) {
  tuning.guard_bytes = 10;
  // The first figure lets the file begin. The second is read once the 10 bytes of the limit are
  // written and is below the threshold.
  fs->script_free_space({{5000, 0}, {10, 0}});
  start(1000);
  send(C::BeginFile{DevicePath{"a", ItemKind::other()}});
  send(C::FileData{base::ByteBuffer(10, 0)});
  // No FinishFile was sent: the guard answers for the file while it is still open.
  auto done = file_done();
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error(), WriteFailure::no_space(10));
  // The store has to be told as well, or the part file would stay open after its failure was
  // reported.
  EXPECT_EQ(calls(StoreOp::AbortFile), 1u);
}

TEST_F(WriterTest, StoreFailuresOfAFileAreClassified) {
  struct Case {
    std::string name;
    SE error;
    WriteFailure failure;
    // Empty when the failure leaves the batch's status alone, as a cancelled file does.
    std::optional<BatchStatus> status;
  };
  // An error that carries no figure is reported with the guard's 4000, while CriticalSpace brings
  // its own 12. ENOSPC inside an Io error counts as want of space, not as a failed write.
  const Case cases[] = {
      {"no space", SE::NoSpace{}, WriteFailure::no_space(4000),
       BatchStatus::NoSpace},
      {"disk full", SE::Io{"write", "/d/a", store::IoError::from_posix_errno(ENOSPC)},
       WriteFailure::no_space(4000), BatchStatus::NoSpace},
      {"critical space", SE::CriticalSpace{12}, WriteFailure::no_space(12),
       BatchStatus::NoSpace},
      {"cancelled", SE::Cancelled{}, WriteFailure::aborted(), std::nullopt},
      {"other", SE::JournalCorrupt{"x"},
       WriteFailure::write("journal corrupt: x"), BatchStatus::Io},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs->set_free_space({4000, 0});
    // A fresh state for each case keeps the counts, files and journal lines of one case out of the
    // next.
    state = std::make_shared<FakeRunStore::State>();
    start();
    store->fail(StoreOp::WriteFileData, c.error);
    file("a", 1);
    auto done = file_done();
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error().kind, c.failure.kind);
    EXPECT_EQ(done.result.error().free, c.failure.free);
    EXPECT_EQ(end_batch().status, c.status);
    (void)writer->stop();
    writer.reset();
  }
}

// A volume that refuses a write for want of space is measured as it refuses: the guard's
// sample from before the file tells how much was free then, not now. Where that measurement
// fails, the failure names no figure; the rest of the batch is refused with the same one.
TEST_F(WriterTest, AFullVolumeIsNamedWithTheSpaceFreeWhenItRefused) {
  struct Case {
    std::string name;
    SE error;
    bool measurable;
    std::optional<std::uint64_t> free;
  };
  const Case cases[] = {
      {"disk full, measured", SE::Io{"write", "/d/a", store::IoError::from_posix_errno(ENOSPC)},
       true, 3},
      {"no space, measured", SE::NoSpace{}, true, 3},
      {"disk full, not measurable",
       SE::Io{"write", "/d/a", store::IoError::from_posix_errno(ENOSPC)}, false, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs = std::make_shared<FaultFs>();
    // The first figure is measured as the file begins, the second as the store refuses the write.
    // They lie far apart so that reporting the stale one would be seen.
    fs->script_free_space({{990019584, 0}, {3, 0}});
    // The first measurement still works and the one at the refusal fails, so there is no honest
    // figure to report.
    if (!c.measurable)
      fs->fail(FsOp::FreeSpace, EIO, "", 2, 0);
    state = std::make_shared<FakeRunStore::State>();
    // A threshold of 2 lets 3 free bytes pass the guard, so the failures come from the store and
    // not from the guard.
    start(2);
    store->fail(StoreOp::WriteFileData, c.error);
    file("a", 1);
    auto done = file_done();
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error(), WriteFailure::no_space(c.free));
    // Refused because of a's failure: the planted error has been used up by now, so a write that
    // reached the store would succeed.
    file("b", 1);
    auto later = file_done();
    ASSERT_FALSE(later.result);
    EXPECT_EQ(later.result.error(), WriteFailure::no_space(c.free));
    auto batch = end_batch();
    EXPECT_EQ(batch.status, BatchStatus::NoSpace);
    // Unlike the failure, the batch still gives the last figure that was measured, so 990019584
    // remains when the second measurement failed.
    EXPECT_EQ(batch.free, c.measurable ? 3u : 990019584u);
    // A journal commit that the full volume refuses ends the batch with the same measurement.
    store->fail(StoreOp::CommitJournal, c.error);
    // An empty file makes no write, which leaves the commit at the end of the batch as the step
    // that fails.
    file("c", 0);
    EXPECT_TRUE(file_done().result);
    auto failed = end_batch();
    ASSERT_TRUE(failed.fatal);
    EXPECT_EQ(*failed.fatal, BackupError::critical_space(c.free));
    (void)writer->stop();
    writer.reset();
  }
}

TEST_F(WriterTest, AFileStillOpenIsAbortedByTheNextBeginOrTheEndOfTheBatch) {
  start();
  send(C::BeginFile{DevicePath{"a", ItemKind::other()}});
  // Beginning b without finishing a aborts a, so a's answer comes first; b stays open until the
  // EndBatch below.
  send(C::BeginFile{DevicePath{"b", ItemKind::other()}});
  auto a = file_done();
  EXPECT_EQ(a.path.text, "a");
  EXPECT_EQ(a.result.error(), WriteFailure::aborted());
  auto batch_end = [&] {
    send(C::EndBatch{});
    auto b = file_done();
    EXPECT_EQ(b.path.text, "b");
    EXPECT_EQ(b.result.error(), WriteFailure::aborted());
    auto e = next();
    return std::get<WriterEvent::BatchDone>(e.v);
  };
  EXPECT_FALSE(batch_end().status); // Aborted leaves the status alone
}

TEST_F(WriterTest, APartFileThatCannotBeDeletedIsStillReported) {
  start();
  // Both the finish and the removal that follows it fail, yet the file gets its one FileDone and
  // the batch ends in the ordinary way.
  store->fail(StoreOp::AbortFile,
              SE::Io{"remove", "/d/a", store::IoError::from_posix_errno(EACCES)});
  store->fail(StoreOp::FinishFile, SE::JournalCorrupt{"x"});
  file("a", 1);
  auto done = file_done();
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().kind, WriteFailure::Kind::Write);
  EXPECT_EQ(end_batch().status, BatchStatus::Io);
}

TEST_F(WriterTest, TheFirstJournalErrorOfABatchIsItsFatalError) {
  start();
  // Two failures in one batch: the added file's line is refused first, then the commit at the
  // batch's end. The later one must not hide the first.
  store->fail(StoreOp::JournalAddedFile, SE::JournalCorrupt{"first"});
  store->fail(StoreOp::CommitJournal, SE::JournalCorrupt{"second"});
  send(C::JournalAddedFile{DevicePath{"x", ItemKind::other()}, 5});
  send(C::StageRecords{{store::Record{}}});
  auto batch = end_batch();
  EXPECT_EQ(batch.status, BatchStatus::Io);
  ASSERT_TRUE(batch.fatal);
  EXPECT_EQ(batch.fatal->display(), "writing failed: journal: first");
  // The staged record waits for the next commit.
  auto next_batch = end_batch();
  // The commit was tried in the failed batch and used up its single fault; had it been skipped,
  // this batch would be the fatal one.
  EXPECT_FALSE(next_batch.fatal);
  EXPECT_EQ(state->committed, std::vector<std::string>{"record"});
}

TEST_F(WriterTest, AcknowledgedCommandsCommitOnlyWhatIsStaged) {
  start();
  send(C::CommitRecords{});
  EXPECT_TRUE(std::get<WriterEvent::Ack>(next().v).result);
  // With nothing staged the command is acknowledged without a commit.
  EXPECT_EQ(state->commits, 0u);
  send(C::WriteMetadataFile{DevicePath{"Info.plist", ItemKind::other()},
                            {1, 2}});
  EXPECT_TRUE(std::get<WriterEvent::Ack>(next().v).result);
  EXPECT_EQ(state->commits, 1u);
  // The second of the three records fails. The first stays staged, the third is never tried, and
  // no commit follows.
  store->fail(StoreOp::JournalRecord, SE::JournalCorrupt{"x"}, 2);
  send(C::CommitRecords{{store::Record{}, store::Record{}, store::Record{}}});
  auto ack = std::get<WriterEvent::Ack>(next().v);
  ASSERT_FALSE(ack.result);
  EXPECT_EQ(calls(StoreOp::JournalRecord), 2u); // the rest dropped
  EXPECT_EQ(state->commits, 1u);
}

TEST_F(WriterTest, DeviceRequestsThatChangeTheSnapshotAreCommittedFirst) {
  start();
  send(C::FsRequest{DeviceRequest{
      DeviceRequest::ListDirectory{DevicePath{"d", ItemKind::folder()}}}});
  EXPECT_TRUE(std::get<WriterEvent::Fs>(next().v).result);
  // Listing a directory changes nothing in the snapshot, so its answer needs no commit.
  EXPECT_EQ(state->commits, 0u);
  send(C::FsRequest{DeviceRequest{
      DeviceRequest::RemoveItems{{DevicePath{"d", ItemKind::other()}}}}});
  EXPECT_TRUE(std::get<WriterEvent::Fs>(next().v).result);
  EXPECT_EQ(state->commits, 1u);
  // The store carries out the next request and only the commit fails. The answer is then an error,
  // so the device is not told of a change the journal does not hold.
  store->fail(StoreOp::CommitJournal, SE::JournalCorrupt{"x"});
  send(C::FsRequest{DeviceRequest{DeviceRequest::RemoveItems{}}});
  auto fs_answer = std::get<WriterEvent::Fs>(next().v);
  ASSERT_FALSE(fs_answer.result);
  EXPECT_EQ(fs_answer.result.error().display(), "writing failed: journal: x");
}

TEST_F(WriterTest,
       DroppingTheSendersAbortsTheOpenFileCommitsAndReturnsTheStore) {
  start();
  send(C::BeginFile{DevicePath{"a", ItemKind::other()}});
  send(C::FileData{{1, 2, 3}});
  send(C::StageRecords{{store::Record{}}});
  // No EndBatch is sent: the end of the commands alone makes the writer clean up, commit and give
  // the store back.
  auto back = writer->stop();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get(), store);
  // Events sent before the writer ended can still be read after stop().
  auto done = recv_writer_answer(writer->events(), seconds(10));
  ASSERT_TRUE(done && *done);
  auto &d = std::get<WriterEvent::FileDone>((*done)->v);
  EXPECT_EQ(d.result.error(), WriteFailure::aborted());
  EXPECT_TRUE(state->part_files.empty());
  // The staged record is committed even though the file that was open is thrown away.
  EXPECT_EQ(state->committed, std::vector<std::string>{"record"});
  // Then the end of the writer, and nothing more.
  auto end = recv_writer_answer(writer->events(), seconds(10));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().display(),
            "internal error: the writer thread ended unexpectedly");
  auto again = writer->stop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "internal error: writer already stopped");
  EXPECT_FALSE(send_writer_command(std::optional<WriterSender>(),
                                   WriterCommand{C::EndBatch{}}));
}

TEST_F(WriterTest, ACommandToAWriterThatEndedIsRefused) {
  // A writer ends with a sender still alive only when it panics.
  start();
  store->throw_on(StoreOp::BeginFile);
  // The copy keeps the command channel open after stop() has let go of its own sender, so the
  // refusal below comes from the dead thread and not from a missing sender.
  WriterSender copy = writer->sender();
  send(C::BeginFile{DevicePath{"a", ItemKind::other()}});
  ASSERT_FALSE(writer->stop());
  auto r = send_writer_command(copy, WriterCommand{C::EndBatch{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "internal error: the writer thread ended unexpectedly");
}

TEST_F(WriterTest, AWriterThatPanicsStillReleasesTheRunStore) {
  start();
  store->throw_on(StoreOp::BeginFile);
  send(C::BeginFile{DevicePath{"a", ItemKind::other()}});
  auto r = writer->stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal error: the writer thread panicked");
  // Read only after stop(), when the thread has finished and its store is gone.
  EXPECT_TRUE(state->destroyed);
}

TEST_F(WriterTest,
       WaitingForAnAcknowledgementTicksProgressAndDropsOtherEvents) {
  // The wait wakes after each slice to tick progress, so a short one keeps the test quick.
  tuning.writer_slice = milliseconds(10);
  // Built on the test's thread, which is also the one that waits for the Ack, so the reporter's
  // thread check holds.
  testing::RecordingReporter reporter;
  AttemptProgress progress{reporter, "full", 1, 500, clock, tuning};
  start();
  file("a", 1); // its FileDone is dropped
  send(C::CommitRecords{});
  EXPECT_TRUE(wait_for_ack(writer->events(), progress));
  auto back = writer->stop();
  ASSERT_TRUE(back);
  // Nothing can arrive any more, so the wait has to return an error instead of ticking for ever.
  auto ended = wait_for_ack(writer->events(), progress);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(),
            "internal error: the writer thread ended unexpectedly");
}

} // namespace
} // namespace lk::backup
