// The serve loop against a scripted channel and an in-memory writer: what each
// request is answered, which requests reach the store, and how serving ends.
#include "lk/backup/engine/serve_loop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lk/testkit/device_log.hpp"
#include "serve_test_doubles.hpp"

namespace lk::backup {
namespace {

using devicelink::DeviceLinkError;
using devicelink::DlFileError;
using devicelink::DlMessage;
using serve_testing::ScriptedChannel;
using serve_testing::ServeRig;
using testkit::LogCapture;
using wire::plist::Dictionary;
using wire::plist::Integer;

// Holds an ErrorCode and nothing else, which is enough for the loop to return Finished. Scripts
// put it last so that serving ends instead of waiting for another message.
DlMessage loop_final_result(std::int64_t code = 0) {
  Dictionary d;
  d.insert_or_assign("ErrorCode", Integer::from_i64(code));
  return DlMessage{DlMessage::ProcessMessage{std::move(d)}};
}

// Counts since the last clear of the shared log, so a test that uses it must start from an empty
// log.
std::size_t refusals() {
  return LogCapture::instance().find("lk_backup::serve", "device path refused").size();
}

// The log capture is one instance shared by the tests, so it is cleared before each of them, while
// the rig and the channel are built anew. serve returns only when the loop ends, so a script needs
// a message or an error that ends it, or an on_idle that does.
class ServeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }
  ServeStep serve() { return serve_device_link(rig.ctx, channel); }

  ServeRig rig;
  ScriptedChannel channel;
};

// A nonzero device code is still a finished run: -4 comes back in the step and in the journal
// record, not as Failed. The final message itself gets no status reply.
TEST_F(ServeLoopTest, FinalResultIsJournaledAndEndsServing) {
  channel.then(loop_final_result(-4));
  auto step = serve();
  const auto* finished = step.get<ServeStep::Finished>();
  ASSERT_NE(finished, nullptr) << base::describe_string(step);
  EXPECT_EQ(finished->result.code, -4);
  auto committed = rig.writer.committed();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0], store::Record(store::Record::FinalStatus{-4, std::nullopt}));
  EXPECT_TRUE(channel.statuses.empty());
}

// An empty dictionary is a well-formed message with no ErrorCode. The stream is still in step, so
// skip_disconnect stays false, unlike after a framing failure.
TEST_F(ServeLoopTest, UnreadableFinalMessageFailsResumably) {
  channel.then(DlMessage{DlMessage::ProcessMessage{Dictionary{}}});
  auto step = serve();
  const auto* failed = step.get<ServeStep::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->skip_disconnect);
  EXPECT_TRUE(failed->resumable);
  EXPECT_EQ(failed->error.display(), "protocol error: final message: no ErrorCode");
}

// By default the answer is a fixed number and the writer isn't asked, which the empty request list
// shows. The query also moves the phase to DeviceDeciding.
TEST_F(ServeLoopTest, FreeSpaceIsLargeUnlessTheActualValueIsAsked) {
  channel.then(DlMessage{DlMessage::GetFreeDiskSpace{}}).then(loop_final_result());
  serve();
  ASSERT_EQ(channel.statuses.size(), 1u);
  EXPECT_EQ(channel.statuses[0].kind, DlFileError::Ok);
  EXPECT_EQ(channel.statuses[0].integer_payload, Integer::from_u64(21'990'232'555'520ULL));
  EXPECT_TRUE(rig.writer.requests().empty());
  EXPECT_EQ(rig.progress.phase->kind, RunPhase::DeviceDeciding);
}

TEST_F(ServeLoopTest, ActualFreeSpaceAnswersTheStoreOrGeneric) {
  rig.ctx.free_space_actual = true;
  int calls = 0;
  // The first query gets 777 and the second fails. That failure is answered with a generic error
  // and counted once, and the loop goes on to the final message; a store error for CreateDirectory
  // ends serving instead, as WriterErrorsEndServingWithoutAReply shows.
  rig.writer.fs = [&](const DeviceRequest&) -> Result<FsReply, BackupError> {
    if (++calls == 1) return FsReply{FsReply::Free{777}};
    return make_unexpected(BackupError::destination_write_failed("x"));
  };
  channel.then(DlMessage{DlMessage::GetFreeDiskSpace{}})
      .then(DlMessage{DlMessage::GetFreeDiskSpace{}})
      .then(loop_final_result());
  serve();
  ASSERT_EQ(channel.statuses.size(), 2u);
  EXPECT_EQ(channel.statuses[0].integer_payload, Integer::from_u64(777));
  EXPECT_EQ(channel.statuses[1].kind, DlFileError::OperationNotSupported);
  EXPECT_EQ(channel.statuses[1].text, "Operation not supported");
  EXPECT_EQ(rig.progress.counters.host_errors, 1u);
}

// Of 150, 40, NaN and infinity, the first sets percent to the cap of 100 and the 40 can't lower
// it. The raw value follows the 40, and the two values that aren't finite leave it there. A bad
// percentage doesn't fail its request: all four are answered 0.
TEST_F(ServeLoopTest, DeviceProgressIsClampedAndNeverGoesDown) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  channel.then(DlMessage{DlMessage::CreateDirectory{"UDID/Snapshot", 150.0}});
  channel.then(DlMessage{DlMessage::CreateDirectory{"UDID/Snapshot", 40.0}});
  channel.then(DlMessage{DlMessage::CreateDirectory{"UDID/Snapshot", nan}});
  channel.then(DlMessage{
      DlMessage::CreateDirectory{"UDID/Snapshot", std::numeric_limits<double>::infinity()}});
  channel.then(loop_final_result());
  serve();
  EXPECT_EQ(rig.progress.percent, 100.0);
  EXPECT_EQ(rig.progress.device_percent_raw, 40.0);
  EXPECT_EQ(channel.status_codes(), (std::vector<std::int64_t>{0, 0, 0, 0}));
}

// Every device path is checked before anything reaches the store; a refused one
// is answered "Operation not supported" and serving goes on.
TEST_F(ServeLoopTest, RefusedPathsNeverReachTheStore) {
  // This path lies outside the device's own folder, and the next one inside it. Pairing them in
  // one request shows that a single refused path refuses the whole request.
  const std::string bad = "OTHER/evil";
  const std::string good = "UDID/Snapshot/ab";
  channel.then(DlMessage{DlMessage::CreateDirectory{bad, std::nullopt}})
      .then(DlMessage{DlMessage::ContentsOfDirectory{"UDID/../x"}})
      .then(DlMessage{DlMessage::RemoveItems{{good, bad}, std::nullopt}})
      .then(DlMessage{DlMessage::MoveItems{{{good, good}, {bad, good}}, std::nullopt}})
      .then(DlMessage{DlMessage::CopyItem{bad, bad}})
      .then(DlMessage{DlMessage::CopyItem{good, "UDID/a:b"}})
      .then(loop_final_result());
  LogCapture::instance().clear();
  auto step = serve();
  ASSERT_NE(step.get<ServeStep::Finished>(), nullptr);
  EXPECT_EQ(channel.status_codes(), (std::vector<std::int64_t>{-1, -1, -1, -1, -1, -1}));
  for (const auto& s : channel.statuses) EXPECT_EQ(s.text, "Operation not supported");
  // Nothing was sent even for the requests that also held a good path, so no request was carried
  // out in part.
  EXPECT_TRUE(rig.writer.requests().empty());
  // One each, two for the copy with both refused, one for the pair's refused source.
  EXPECT_EQ(refusals(), 7u);
  // Errors are counted per request and refusals per path: six requests give 6 here, while the log
  // and the notices each show 7.
  EXPECT_EQ(rig.progress.counters.host_errors, 6u);
  std::size_t rejected = 0;
  for (auto k : rig.reporter.notice_kinds()) rejected += k == NoticeKind::PathRejected;
  EXPECT_EQ(rejected, 7u);
}

TEST_F(ServeLoopTest, DownloadStreamsGoodPathsAndMarksRefusedOnes) {
  rig.writer.fs = [](const DeviceRequest& r) -> Result<FsReply, BackupError> {
    // std::get throws on any other alternative, so this also checks that a download asks the
    // writer for nothing but OpenFile.
    const auto& open = std::get<DeviceRequest::OpenFile>(r.v);
    if (open.target.text.ends_with("missing"))
      return FsReply{FsReply::File{nullptr, DlFileError::NoSuchFile, {}}};
    return FsReply{FsReply::Listing{}};  // not a file: answered as I/O
  };
  channel
      .then(DlMessage{
          DlMessage::DownloadFiles{{"UDID/Manifest.db", "../x", "UDID/missing"}, std::nullopt}})
      .then(loop_final_result());
  serve();
  // The refused path stays in the list in its place, so each error below lines up with the path
  // the device asked for.
  EXPECT_EQ(channel.downloads,
            (std::vector<std::string>{"UDID/Manifest.db", "../x", "UDID/missing"}));
  EXPECT_EQ(channel.download_errors,
            (std::vector<DlFileError>{DlFileError::InputOutput, DlFileError::OperationNotSupported,
                                      DlFileError::NoSuchFile}));
  // Three paths but two requests: "../x" is refused before the writer is asked to open it.
  EXPECT_EQ(rig.writer.requests().size(), 2u);
  // One status closes the whole download. MultiStatus says that some files failed, and those
  // failures don't add to host_errors.
  ASSERT_EQ(channel.statuses.size(), 1u);
  EXPECT_EQ(channel.statuses[0].kind, DlFileError::MultiStatus);
  EXPECT_EQ(rig.progress.counters.host_errors, 0u);
}

// The five answers map in order: a refusal to -1, NotFound to -6, NoSpace to -15, a reply of the
// wrong type (Free for a removal) to -11, and success to 0. The first four count as host errors.
TEST_F(ServeLoopTest, StoreOutcomesBecomeReplyCodes) {
  std::vector<FsReply> answers;
  answers.push_back(FsReply{FsReply::Reply{FileOpStatus::refused("parked elsewhere"), {}}});
  answers.push_back(FsReply{FsReply::Reply{FileOpStatus::of(FileOpStatus::Kind::NotFound), {}}});
  answers.push_back(FsReply{FsReply::Reply{FileOpStatus::of(FileOpStatus::Kind::NoSpace), {}}});
  answers.push_back(FsReply{FsReply::Free{1}});
  FsEffects fx;
  fx.removed = 2;
  fx.removed_bytes = 1000;  // more than the snapshot holds: stops at 0
  fx.virtual_removes = 3;
  answers.push_back(FsReply{FsReply::Reply{FileOpStatus::ok(), fx}});
  std::size_t next = 0;
  rig.writer.fs = [&](const DeviceRequest&) -> Result<FsReply, BackupError> {
    // Answers are taken by position with no bounds check, so the script must hold no more store
    // requests than there are answers, five of each here.
    return std::move(answers[next++]);
  };
  rig.progress.counters.bytes_snapshot = 10;
  for (int i = 0; i < 5; ++i)
    channel.then(DlMessage{DlMessage::RemoveItems{{"UDID/Snapshot/ab"}, std::nullopt}});
  channel.then(loop_final_result());
  serve();
  EXPECT_EQ(channel.status_codes(), (std::vector<std::int64_t>{-1, -6, -15, -11, 0}));
  // The store's own reason, "parked elsewhere", doesn't reach the device; it gets the generic
  // text.
  EXPECT_EQ(channel.statuses[0].text, "Operation not supported");
  EXPECT_EQ(rig.progress.counters.host_errors, 4u);
  EXPECT_EQ(rig.progress.counters.files_removed, 2u);
  // Removing 1000 bytes from a count of 10 gives 0, where plain unsigned subtraction would wrap to
  // a huge number.
  EXPECT_EQ(rig.progress.counters.bytes_snapshot, 0u);
  EXPECT_EQ(rig.ctx.screening.virtual_removes, 3u);
}

// The two commits are the marker from the first move and the final status, so the second move adds
// neither a marker nor another "moving" phase. All three requests still reach the writer, although
// their lists are empty.
TEST_F(ServeLoopTest, MovesCommitTheirMarkerOnceAndRemovalsMoveOnlyAfterUploads) {
  channel.then(DlMessage{DlMessage::RemoveItems{{}, std::nullopt}});
  channel.then(DlMessage{DlMessage::MoveItems{{}, std::nullopt}});
  channel.then(DlMessage{DlMessage::MoveItems{{}, std::nullopt}});
  channel.then(loop_final_result());
  rig.ctx.free_space_actual = false;
  auto step = serve();
  ASSERT_NE(step.get<ServeStep::Finished>(), nullptr);
  EXPECT_EQ(rig.reporter.phase_words(), (std::vector<std::string>{"moving"}));
  auto committed = rig.writer.committed();
  ASSERT_EQ(committed.size(), 2u);
  EXPECT_EQ(committed[0], store::Record(store::Record::Phase{store::PhaseMarker::MovesStarted}));
  EXPECT_EQ(rig.writer.requests().size(), 3u);
}

TEST_F(ServeLoopTest, ListingsCarryTypeSizeAndDate) {
  rig.writer.fs = [](const DeviceRequest&) -> Result<FsReply, BackupError> {
    FsReply::Listing l;
    l.entries.push_back(
        ListedEntry{"ab", true, 0, base::SystemTime::from_unix_seconds(1'000'000'000)});
    l.entries.push_back(ListedEntry{"Status.plist", false, 42, std::nullopt});
    return FsReply{std::move(l)};
  };
  channel.then(DlMessage{DlMessage::ContentsOfDirectory{"UDID"}}).then(loop_final_result());
  const auto before = base::SystemTime::now();
  serve();
  ASSERT_EQ(channel.statuses.size(), 1u);
  const auto& payload = *channel.statuses[0].payload;
  const auto* dir = payload.find("ab")->as_dictionary();
  EXPECT_EQ(*dir->find("DLFileType"), wire::plist::Value(std::string("DLFileTypeDirectory")));
  const auto* file = payload.find("Status.plist")->as_dictionary();
  EXPECT_EQ(*file->find("DLFileType"), wire::plist::Value(std::string("DLFileTypeRegular")));
  EXPECT_EQ(*file->find("DLFileSize"), wire::plist::Value(Integer::from_u64(42)));
  // No modification time: the current time stands in.
  auto date = file->find("DLFileModificationDate")->as_date();
  ASSERT_TRUE(date.has_value());
  // The one second of slack allows for the date being held in seconds, where the two conversions
  // could round apart.
  EXPECT_GE(date->seconds + 1, wire::plist::Date::from_system_time(before).seconds);
}

struct EndCase {
  const char* name;
  // A function rather than a value, because the vector copies its entries from the initializer
  // list; this way each error is built when its case runs and needn't be copyable.
  std::function<DeviceLinkError()> error;
  std::string expect;  // the step's debug form
};

// How a failed receive ends serving. An oversized frame is a protocol failure
// that leaves the stream out of step, so the teardown never writes to it.
TEST_F(ServeLoopTest, ReceiveFailuresEndServing) {
  // The flag differs by cause: a cancelled wait leaves the disconnect due, while an oversized
  // frame or a desync skips it. A closed connection gives LinkLost, which carries no flag at all.
  const std::vector<EndCase> cases = {
      {"closed", [] { return DeviceLinkError::transport(wire::TransportError::closed()); },
       "LinkLost { text: \"connection closed by the peer\" }"},
      {"frame too large",
       [] {
         return DeviceLinkError::transport(
             wire::TransportError::frame_too_large(20'000'000, 16'777'216));
       },
       "Failed { skip_disconnect: true, resumable: true, error: ProtocolError(\"frame of "
       "20000000 bytes exceeds the limit of 16777216\") }"},
      {"cancelled", [] { return DeviceLinkError::transport(wire::TransportError::cancelled()); },
       "Cancelled { skip_disconnect: false }"},
      {"desync", [] { return DeviceLinkError::transport(wire::TransportError::desync("x")); },
       "Failed { skip_disconnect: true, resumable: true, error: ProtocolError(\"stream "
       "desynchronised: x\") }"},
  };
  // Each case gets its own rig and channel, so nothing that one ending leaves behind can affect
  // the next.
  for (const auto& c : cases) {
    ServeRig r;
    ScriptedChannel ch;
    ch.then_error(c.error());
    auto step = serve_device_link(r.ctx, ch);
    EXPECT_EQ(base::describe_string(step), c.expect) << c.name;
  }
}

// Bad arguments arrive as a receive error, yet unlike the cases above they don't end serving. They
// give the same notice kind as an unknown message, and the purge request is also answered -1, so
// host_errors reaches 3.
TEST_F(ServeLoopTest, BadArgumentsAndUnknownMessagesAreAnsweredAndServingGoesOn) {
  channel.then_error(DeviceLinkError::bad_arguments("DLMessageMoveItems", "not an array"));
  channel.then(DlMessage{DlMessage::Unknown{"DLMessageFancy", {}}});
  channel.then(DlMessage{DlMessage::PurgeDiskSpace{4096}});
  channel.then(loop_final_result());
  auto step = serve();
  ASSERT_NE(step.get<ServeStep::Finished>(), nullptr);
  EXPECT_EQ(channel.status_codes(), (std::vector<std::int64_t>{-1, -1, -1}));
  EXPECT_EQ(rig.reporter.notice_kinds(),
            (std::vector<NoticeKind>{NoticeKind::UnknownMessage, NoticeKind::UnknownMessage,
                                     NoticeKind::PurgeRequested}));
  EXPECT_EQ(rig.reporter.notices[1].name, "DLMessageFancy");
  EXPECT_EQ(rig.reporter.notices[2].bytes, 4096u);
  EXPECT_EQ(rig.progress.counters.host_errors, 3u);
}

// A handshake message is well formed but out of place once the loop runs, so it fails the run and
// skips the disconnect. A Disconnect from the device is an ending of its own, not a failure.
TEST_F(ServeLoopTest, HandshakeAndDisconnectEndServing) {
  channel.then(DlMessage{DlMessage::DeviceReady{}});
  auto step = serve();
  const auto* failed = step.get<ServeStep::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->skip_disconnect);
  EXPECT_EQ(failed->error.display(),
            "protocol error: DeviceLink handshake message inside the message loop");

  ServeRig r;
  ScriptedChannel ch;
  ch.then(DlMessage{DlMessage::Disconnect{}});
  EXPECT_NE(serve_device_link(r.ctx, ch).get<ServeStep::DeviceDisconnected>(), nullptr);
}

// The request is read normally and it is the reply that can't be sent, so the loop stops on the
// send error and needs no final message in the script.
TEST_F(ServeLoopTest, FailedStatusReplyIsALostLinkUnlessCancelled) {
  channel.fail_status = DeviceLinkError::raw_stream("boom");
  channel.then(DlMessage{DlMessage::GetFreeDiskSpace{}});
  auto step = serve();
  EXPECT_EQ(base::describe_string(step), "LinkLost { text: \"raw stream violation: boom\" }");

  // The same failure caused by a cancel gives Cancelled, with skip_disconnect true. A cancel
  // during a receive leaves it false; here it broke off a write, so another message must not
  // follow on that stream.
  ServeRig r;
  ScriptedChannel ch;
  ch.fail_status = DeviceLinkError::transport(wire::TransportError::cancelled());
  ch.then(DlMessage{DlMessage::GetFreeDiskSpace{}});
  EXPECT_EQ(base::describe_string(serve_device_link(r.ctx, ch)),
            "Cancelled { skip_disconnect: true }");
}

TEST_F(ServeLoopTest, CancelWhileWaitingEndsWithDisconnectStillDue) {
  // The script is empty, so the loop goes idle at once. Cancelling from inside the wait is what
  // ends it; without this the test would have nothing to stop serving.
  channel.on_idle = [&] { rig.token.cancel(wire::CancelReason::User); };
  auto step = serve();
  EXPECT_EQ(base::describe_string(step), "Cancelled { skip_disconnect: false }");
  // The after-loop commit ran.
  EXPECT_EQ(rig.writer.log().back(), "commit 0");
}

TEST_F(ServeLoopTest, WriterErrorsEndServingWithoutAReply) {
  // MoveItems commits its marker before it is answered, so a failing commit ends serving with no
  // status sent. The writer's cancelled error becomes a Cancelled step, not Failed.
  rig.writer.fail_commit = BackupError::cancelled();
  channel.then(DlMessage{DlMessage::MoveItems{{}, std::nullopt}});
  EXPECT_EQ(base::describe_string(serve()), "Cancelled { skip_disconnect: false }");
  EXPECT_TRUE(channel.statuses.empty());

  ServeRig r;
  ScriptedChannel ch;
  // Here the request itself fails, not a commit. An error from the writer is different from a
  // reply with a bad status: the reply would be turned into a code for the device, while the error
  // ends serving and is handed on unchanged.
  r.writer.fs = [](const DeviceRequest&) -> Result<FsReply, BackupError> {
    return make_unexpected(BackupError::destination_busy("/x"));
  };
  ch.then(DlMessage{DlMessage::CreateDirectory{"UDID/Snapshot", std::nullopt}});
  auto step = serve_device_link(r.ctx, ch);
  const auto* failed = step.get<ServeStep::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->skip_disconnect);
  EXPECT_EQ(failed->error, BackupError::destination_busy("/x"));
  EXPECT_TRUE(ch.statuses.empty());
}

// The writer is stopped before the loop starts, so the first request meets a closed channel.
// Sending and receiving report that with the same text, so the check holds whichever of them
// notices first.
TEST_F(ServeLoopTest, AWriterThatIsGoneFailsTheRequest) {
  rig.writer.stop();
  channel.then(DlMessage{DlMessage::CreateDirectory{"UDID/Snapshot", std::nullopt}});
  auto step = serve();
  const auto* failed = step.get<ServeStep::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.display(), "internal error: the writer thread ended unexpectedly");
}

// Everything before the first slash is replaced and the rest kept, so "a/b/c" keeps "/b/c" and
// "a/" keeps its slash. A path with no slash is taken to be the folder alone and is masked whole.
TEST(MaskDevicePath, ReplacesTheDeviceFolder) {
  EXPECT_EQ(mask_device_path("abc"), "<UDID>");
  EXPECT_EQ(mask_device_path("a/b/c"), "<UDID>/b/c");
  EXPECT_EQ(mask_device_path("a/"), "<UDID>/");
}

}  // namespace
}  // namespace lk::backup
