// One upload exchange at a time: what reaches the writer, how every file is
// counted, and how the batch is answered and ends.
#include "lk/backup/engine/upload.hpp"

#include <gtest/gtest.h>

#include "lk/backup/engine/serve_loop.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "serve_test_doubles.hpp"

namespace lk::backup {
namespace {

using devicelink::DlFileError;
using serve_testing::ScriptedChannel;
using serve_testing::ServeRig;
using testkit::LogCapture;
using testkit::UploadBytes;

// Files sent under this id are kept by these tests' screening, and early_read_kind accepts it only
// together with the path Library/SMS/sms.db.
constexpr std::string_view kUploadSmsId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
// The counterpart that is not kept: wherever a file with this id is fully received in an accepted
// batch, it ends up discarded.
constexpr std::string_view kOtherId = "0123456789abcdef0123456789abcdef01234567";

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t v = 'x') {
  return std::vector<std::uint8_t>(n, v);
}

// Builds the host path of a backup blob, with the first two characters of the id as its folder:
// "3d0d..." gives "UDID/Snapshot/3d/3d0d...", or "UDID/3d/3d0d..." when staged is false.
std::string blob(std::string_view id, bool staged = true) {
  return std::string(staged ? "UDID/Snapshot/" : "UDID/") + std::string(id.substr(0, 2)) + "/" +
         std::string(id);
}

class UploadTest : public ::testing::Test {
 protected:
  // The log capture is one instance shared by the whole process, so without this clear log_count
  // would also count lines left by earlier tests.
  void SetUp() override { LogCapture::instance().clear(); }
  // Runs exactly one exchange: it queues the stream on the scripted channel, takes the resulting
  // message and passes it to serve_message. The double dereference assumes that a message did
  // arrive. Tests that need a broken or cancelled stream do these steps by hand.
  ServeStep upload(const UploadBytes& stream) {
    channel.then_upload(stream.bytes());
    auto message = channel.receive_message(rig.token);
    return serve_message(rig.ctx, channel, std::move(**message));
  }
  // Counts only records logged under the serve target, so the same words logged under another
  // target don't add to the result.
  std::size_t log_count(std::string_view message) {
    return LogCapture::instance().find("lk_backup::serve", message).size();
  }

  ServeRig rig;
  ScriptedChannel channel;
};

TEST_F(UploadTest, KeptDiscardedAndMetadataFilesAreSortedAndAnswered) {
  // One file of each sort: a kept blob, a blob that is screened out, and a metadata file outside
  // the Snapshot folder.
  UploadBytes s;
  s.file("/var/mobile/Library/SMS/sms.db", blob(kUploadSmsId)).data("sms").eof();
  s.file("/var/mobile/Media/DCIM/1.JPG", blob(kOtherId)).data("photo bytes").eof();
  s.file("meta", "UDID/Status.plist").data("incremental").eof();
  s.end();
  auto step = upload(s);
  ASSERT_TRUE(step.is_continue()) << base::describe_string(step);
  // The batch gets a single answer, not one per file, and it equals a default-built status.
  ASSERT_EQ(channel.statuses.size(), 1u);
  EXPECT_EQ(channel.statuses[0], devicelink::DlStatus{});

  // Only the two kept files have their bytes at the writer, in the order the device sent them.
  auto files = rig.writer.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].target.text, blob(kUploadSmsId));
  EXPECT_EQ(std::string(files[0].bytes.begin(), files[0].bytes.end()), "sms");
  EXPECT_EQ(files[1].target.text, "UDID/Status.plist");
  const auto log = rig.writer.log();
  // The discarded photo still leaves a trace at the writer: its target and its size, 11 for "photo
  // bytes", without its content.
  EXPECT_NE(std::find(log.begin(), log.end(), "added " + blob(kOtherId) + " 11"), log.end());

  const auto& c = rig.progress.counters;
  EXPECT_EQ(c.files_received, 3u);
  // The metadata file counts as kept, so the two are sms.db and Status.plist.
  EXPECT_EQ(c.files_kept, 2u);
  EXPECT_EQ(c.files_discarded, 1u);
  // Discarded bytes count as received too: 3 for "sms", 11 for "photo bytes" and 11 for
  // "incremental".
  EXPECT_EQ(c.bytes_received, 3u + 11u + 11u);
  EXPECT_EQ(rig.ctx.screening.discarded_bytes, 11u);
  EXPECT_TRUE(rig.progress.required_seen.sms_db);
  // The upload marker is committed at the end of the first batch.
  auto committed = rig.writer.committed();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0], store::Record(store::Record::Phase{store::PhaseMarker::UploadStarted}));
  // The early-read file is reported once the batch is committed.
  ASSERT_EQ(rig.reporter.kept.size(), 1u);
  EXPECT_EQ(rig.reporter.kept[0].kind, EarlyReadFile::SmsDb);
  EXPECT_EQ(rig.reporter.kept[0].size, 3u);
  // The first Status.plist settles the device's verdict.
  ASSERT_TRUE(rig.ctx.device_verdict.has_value());
  EXPECT_FALSE(rig.ctx.device_verdict->is_full_backup);
  auto staged = rig.writer.staged();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].kind_word(), "deviceVerdict");
}

// The third file's target is refused: files one and two go on, the rest of the
// batch is skipped, the device is answered -1 and the session ends.
TEST_F(UploadTest, ARefusedTargetEndsTheBatchAfterTheAnswer) {
  // The first two files are acceptable. The third is the one refused, and the last two check that
  // nothing after it is handled, neither the good target nor the second bad one.
  UploadBytes s;
  s.file("/var/mobile/Library/SMS/a", blob(kUploadSmsId)).data("one").eof();
  s.file("/var/mobile/Library/SMS/b", "UDID/Status.plist").data("full").eof();
  s.file("/var/mobile/Library/SMS/c", "OTHER/escape").data("three").eof();
  s.file("/var/mobile/Library/SMS/d", blob(kOtherId)).data("four").eof();
  s.file("/var/mobile/Library/SMS/e", "../../outside").data("five").eof();
  s.end();
  auto step = upload(s);
  const auto* failed = step.get<ServeStep::Failed>();
  ASSERT_NE(failed, nullptr) << base::describe_string(step);
  // The link itself still works after a refusal, so the disconnect is not skipped, unlike after a
  // cancelled stream.
  EXPECT_FALSE(failed->skip_disconnect);
  EXPECT_TRUE(failed->resumable);
  EXPECT_EQ(failed->error,
            BackupError::protocol_error("the device sent a file outside the backup folder"));
  EXPECT_EQ(channel.status_codes(), (std::vector<std::int64_t>{-1}));
  EXPECT_EQ(channel.statuses[0].text, "Operation not supported");
  EXPECT_EQ(rig.writer.files().size(), 2u);
  // One line although two targets lie outside the folder: "../../outside" belongs to the skipped
  // rest and is not reported by itself. The notice below names the first target for the same
  // reason.
  EXPECT_EQ(log_count("upload target refused"), 1u);
  EXPECT_EQ(rig.reporter.notice_kinds(), (std::vector<NoticeKind>{NoticeKind::PathRejected}));
  EXPECT_EQ(rig.reporter.notices[0].path, "OTHER/escape");
  // The refused file and the two after it count as discarded: 1 + 2 = 3. The two before it stay
  // counted as kept.
  EXPECT_EQ(rig.progress.counters.files_discarded, 3u);
  EXPECT_EQ(rig.progress.counters.files_kept, 2u);
  EXPECT_EQ(rig.progress.counters.host_errors, 1u);
}

TEST_F(UploadTest, MetadataCaptureStopsAtEightMebibytes) {
  // 8 * 1024 * 1024 bytes. The loop tries the exact limit and one byte more, because the limit
  // itself must still be read.
  const std::size_t cap = 8'388'608;
  for (std::size_t size : {cap, cap + 1}) {
    // Each size needs its own rig, since the first Status.plist settles the verdict for good. The
    // log is cleared here as well because SetUp runs once per test, not once per pass.
    ServeRig r;
    ScriptedChannel ch;
    LogCapture::instance().clear();
    // Blanks pad the text to the exact size, while the "full-" copied over the start gives the
    // reader something to parse.
    auto content = bytes_of(size, ' ');
    const std::string head = "full-";
    std::copy(head.begin(), head.end(), content.begin());
    UploadBytes s;
    s.file("meta", "UDID/Status.plist").data_blocks(content, 65536).eof().end();
    ch.then_upload(s.bytes());
    auto message = ch.receive_message(r.token);
    auto step = serve_message(r.ctx, ch, std::move(**message));
    ASSERT_TRUE(step.is_continue());
    auto files = r.writer.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].bytes.size(), size) << "the file is written whole either way";
    const bool captured = size == cap;
    // The verdict shows whether the content was read: at 8388608 bytes it is set, at 8388609 the
    // file is only passed on to the writer and the verdict stays empty.
    EXPECT_EQ(r.ctx.device_verdict.has_value(), captured) << size;
    auto warnings = LogCapture::instance().find("lk_backup::serve",
                                                "an uploaded metadata file is too large to read");
    ASSERT_EQ(warnings.size(), captured ? 0u : 1u);
    if (!captured) {
      EXPECT_EQ(warnings[0].fields.at("cap"), "8388608");
    }
  }
}

// Data reaches the writer in buffers of 1 MiB, not in the stream's pieces.
TEST_F(UploadTest, DataIsBufferedToOneMebibyte) {
  struct Case {
    std::size_t size;
    std::vector<std::string> expect;
  };
  // All cases send pieces of 4000 bytes. For 2097153 bytes, 262 pieces make 1048000, still under
  // 1048576, so the 263rd is added and 1052000 go out together; the remaining 1045153 follow at
  // the end of the file. The exact 1 MiB case also checks that no empty data entry comes before
  // the finish.
  const std::vector<Case> cases = {
      {1'048'575, {"data 1048575", "finish"}},
      {1'048'576, {"data 1048576", "finish"}},
      // Pieces are gathered until the buffer holds 1 MiB or more, then sent whole.
      {2'097'153, {"data 1052000", "data 1045153", "finish"}},
  };
  for (const auto& c : cases) {
    ServeRig r;
    ScriptedChannel ch;
    UploadBytes s;
    s.file("/var/mobile/Library/SMS/sms.db", blob(kUploadSmsId))
        .data_blocks(bytes_of(c.size), 4000)
        .eof()
        .end();
    ch.then_upload(s.bytes());
    auto message = ch.receive_message(r.token);
    ASSERT_TRUE(serve_message(r.ctx, ch, std::move(**message)).is_continue());
    auto log = r.writer.log();
    std::vector<std::string> got;
    // Other entries in the writer's log are left out, so the comparison covers just the sizes and
    // order of the data and the finish after it.
    for (const auto& l : log)
      if (l.starts_with("data") || l == "finish") got.push_back(l);
    EXPECT_EQ(got, c.expect) << c.size;
    // However the data was cut up, the writer must end with every byte of the file.
    EXPECT_EQ(r.writer.files()[0].bytes.size(), c.size);
  }
}

// Sends three files that each end in a device error. All are counted as received and unreadable,
// but the discarded one goes into files_discarded and the two kept ones into files_failed, so 1 +
// 2 = 3. The batch still continues, as one unreadable file is no reason to end it.
TEST_F(UploadTest, DeviceErrorsCountUnreadableFiles) {
  UploadBytes s;
  // A discarded file the device cannot read: unreadable and discarded, no ledger record.
  s.file("/var/mobile/Media/a.jpg", blob(kOtherId)).data("par").device_error("gone");
  // The messages database the device cannot read: never listed as unreadable.
  s.file("/var/mobile/Library/SMS/sms.db", blob(kUploadSmsId)).data("x").device_error("locked");
  // Another kept blob: listed.
  s.file("/var/mobile/Library/AddressBook/AddressBook.sqlitedb",
         blob("31bb7ba8914766d4ba40d6dfb6113c8b614be442"))
      .device_error("busy");
  s.end();
  auto step = upload(s);
  ASSERT_TRUE(step.is_continue()) << base::describe_string(step);
  const auto& c = rig.progress.counters;
  EXPECT_EQ(c.files_unreadable, 3u);
  EXPECT_EQ(c.files_discarded, 1u);
  EXPECT_EQ(c.files_failed, 2u);
  EXPECT_EQ(c.files_received, 3u);
  // Just the address book's id is listed: the photo was not wanted anyway, and the messages
  // database is left out even though it counts as failed.
  EXPECT_EQ(rig.ctx.unreadable_ids,
            (std::vector<std::string>{"31bb7ba8914766d4ba40d6dfb6113c8b614be442"}));
  // An "added" entry is for a discarded file that arrived completely; the photo broke off after
  // "par", so it must not get one.
  for (const auto& l : rig.writer.log()) EXPECT_FALSE(l.starts_with("added")) << l;
  std::vector<std::string> reasons;
  for (const auto& n : rig.reporter.notices)
    if (n.kind == NoticeKind::FileFailed) reasons.push_back(n.reason);
  // Notices cover the two kept files only, while the log line below appears for all three.
  EXPECT_EQ(reasons, (std::vector<std::string>{"device_error", "device_error"}));
  EXPECT_EQ(log_count("the device could not read a file (0x0B)"), 3u);
}

TEST_F(UploadTest, AStreamThatBreaksWithAFileOpenAbortsIt) {
  UploadBytes s;
  // Neither the file nor the batch is ended here, so the connection closes while the writer still
  // has sms.db open.
  s.file("/var/mobile/Library/SMS/sms.db", blob(kUploadSmsId)).data("partial");
  channel.then_upload(s.bytes(), /*then_eof=*/true);
  auto message = channel.receive_message(rig.token);
  auto step = serve_message(rig.ctx, channel, std::move(**message));
  EXPECT_EQ(base::describe_string(step), "LinkLost { text: \"connection closed by the peer\" }");
  // The writer is stopped before its log is read, so that "abort" is checked as the final entry
  // and nothing can follow it.
  rig.writer.stop();
  auto log = rig.writer.log();
  EXPECT_EQ(log.back(), "abort");
  // A lost link gets no answer, and no batch may stay marked as started.
  EXPECT_TRUE(channel.statuses.empty());
  EXPECT_FALSE(rig.ctx.batch_started.has_value());
}

TEST_F(UploadTest, ACancelledStreamAbortsTheOpenFileAndSkipsTheDisconnect) {
  // The file is left open, as in the broken stream test, but the connection stays up, so it is the
  // token that has to end the exchange.
  UploadBytes s;
  s.file("/var/mobile/Library/SMS/sms.db", blob(kUploadSmsId)).data("partial");
  channel.then_upload(s.bytes());
  // The stream then waits; the run is cancelled from the first progress report.
  rig.reporter.on_progress_hook = [&] { rig.token.cancel(wire::CancelReason::User); };
  auto message = channel.receive_message(rig.token);
  auto step = serve_message(rig.ctx, channel, std::move(**message));
  // With the stream cut in the middle of a batch, the step asks for the disconnect to be skipped,
  // and no status is sent either.
  EXPECT_EQ(base::describe_string(step), "Cancelled { skip_disconnect: true }");
  rig.writer.stop();
  EXPECT_EQ(rig.writer.log().back(), "abort");
  EXPECT_TRUE(channel.statuses.empty());
}

// Both manifest files arrive, which would complete the pair if the plist were plain. An encrypted
// one must instead end the run, and trying again can't help, so the failure is not resumable.
TEST_F(UploadTest, AnEncryptedManifestEndsTheBatchWithoutAManifestMarker) {
  UploadBytes s;
  s.file("meta", "UDID/Snapshot/Manifest.db").data("db").eof();
  s.file("meta", "UDID/Snapshot/Manifest.plist").data("encrypted").eof();
  s.end();
  auto step = upload(s);
  const auto* failed = step.get<ServeStep::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->resumable);
  EXPECT_EQ(failed->error, BackupError::encryption_enabled("run"));
  // The batch itself was received without trouble, so the device gets 0; the failure is the host's
  // decision and shows only in the step.
  EXPECT_EQ(channel.status_codes(), (std::vector<std::int64_t>{0}));
  for (const auto& r : rig.writer.committed())
    EXPECT_NE(r, store::Record(store::Record::Phase{store::PhaseMarker::ManifestReceived}));
}

TEST_F(UploadTest, ThePlainManifestPairQueuesItsMarkerWhicheverComesLast) {
  // The marker needs both files. Here the plist comes first, so the database completes the pair.
  UploadBytes s;
  s.file("meta", "UDID/Snapshot/Manifest.plist").data("plain").eof();
  s.file("meta", "UDID/Snapshot/Manifest.db").data("db").eof();
  s.end();
  ASSERT_TRUE(upload(s).is_continue());
  auto committed = rig.writer.committed();
  // The first record is the uploadStarted marker of the first batch; the manifest marker follows
  // it, and only once.
  ASSERT_EQ(committed.size(), 2u);
  EXPECT_EQ(committed[1],
            store::Record(store::Record::Phase{store::PhaseMarker::ManifestReceived}));
  EXPECT_TRUE(rig.progress.required_seen.manifest_db);
}

// Two Status.plist files in one batch, both for a full backup, where the run had started as
// incremental. The first one changes the mode and is staged as the verdict; the second must not
// repeat the mode report or the staged record.
TEST_F(UploadTest, TheDeviceChoosingFullAmendsTheModeOnce) {
  UploadBytes s;
  s.file("meta", "UDID/Status.plist").data("full").eof();
  s.file("meta", "UDID/Status.plist").data("full-second").eof();
  s.end();
  ASSERT_TRUE(upload(s).is_continue());
  ASSERT_EQ(rig.reporter.modes.size(), 1u);
  ASSERT_EQ(rig.mode_report.reasons.size(), 1u);
  EXPECT_EQ(rig.mode_report.reasons[0],
            (ModeReason{"incremental", "device_chose_full", "the device chose a full backup"}));
  EXPECT_EQ(rig.mode_report.effective, true);
  EXPECT_EQ(rig.progress.mode, "full");
  // The verdict keeps the first file's value, while last_status_plist moves on to the newest.
  EXPECT_EQ(rig.ctx.device_verdict->uuid, "full");
  EXPECT_EQ(rig.ctx.last_status_plist->uuid, "full-second");
  EXPECT_EQ(rig.writer.staged().size(), 1u);
}

TEST_F(UploadTest, NoSpaceFailsTheBatchAfterTheAnswer) {
  // The failure is keyed by the file's id and must be in place before the upload starts. Its 4096
  // bytes come back in the critical_space error below.
  rig.writer.fail_files.emplace(std::string(kUploadSmsId), WriteFailure::no_space(4096));
  UploadBytes s;
  s.file("/var/mobile/Library/SMS/sms.db", blob(kUploadSmsId)).data("data").eof().end();
  auto step = upload(s);
  const auto* failed = step.get<ServeStep::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, BackupError::critical_space(4096));
  // The device is answered even though the run is about to fail, so the batch is completed on the
  // link first.
  EXPECT_EQ(channel.statuses.size(), 1u);
  EXPECT_EQ(rig.progress.counters.files_failed, 1u);
  // The batch's free value comes last.
  EXPECT_EQ(rig.progress.free_bytes, 123456u);
}

TEST(UploadRules, DomainsOfDevicePaths) {
  // The cases cover paths with and without /private, a leading ".b/7" part that is skipped, and
  // backslashes as separators. Attachments below Library/SMS belong to MediaDomain, not
  // HomeDomain, so the more specific path has to win. Paths too short to hold a folder give
  // "other".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/private/var/mobile/Library/SMS/Attachments/0a/x.jpg", "MediaDomain"},
      {"/var/mobile/Library/Preferences/a.plist", "HomeDomain"},
      {"/private/var/preferences/a.plist", "SystemPreferencesDomain"},
      {"/private/var/Managed Preferences/mobile/a.plist", "ManagedPreferencesDomain"},
      {".b/7/var/mobile/Media/DCIM/100APPLE/IMG_1.JPG", "CameraRollDomain"},
      {"\\var\\mobile\\Containers\\Data\\Application\\x", "AppDomain"},
      {".b/7", "other"},
      {"ab", "other"},
      {"/var/tmp/x", "other"},
  };
  for (const auto& [path, domain] : cases) EXPECT_EQ(device_path_domain(path), domain) << path;
}

// Both the id and the path must match. The path may lack its leading folders, but the match has to
// start at a folder name: "XLibrary/SMS/sms.db" ends in the right text and is still refused.
TEST(UploadRules, EarlyReadFilesMatchTheirPathIgnoringCase) {
  EXPECT_EQ(early_read_kind(kUploadSmsId, "/var/mobile/Library/SMS/sms.db"), EarlyReadFile::SmsDb);
  EXPECT_EQ(early_read_kind(kUploadSmsId, "library/sms/SMS.DB"), EarlyReadFile::SmsDb);
  EXPECT_EQ(early_read_kind(kUploadSmsId, "/var/mobile/XLibrary/SMS/sms.db"), std::nullopt);
  EXPECT_EQ(early_read_kind(kOtherId, "/var/mobile/Library/SMS/sms.db"), std::nullopt);
}

TEST(UploadRules, SummaryLinesOnlyWhenSomethingHappened) {
  // This test has no fixture and so no SetUp, which means it must clear the shared log itself.
  LogCapture::instance().clear();
  UploadSummary summary;
  // One fixed time is used for all calls, so last_line_at can be compared exactly.
  const auto now = base::MonoClock::now();
  // Nothing has been counted yet, so no line is written and its time stays unset.
  upload_summary(summary, std::nullopt, now);
  EXPECT_FALSE(summary.last_line_at.has_value());
  // Two finished files of 5 and 7 bytes give the 12 bytes in the line below. The 9 bytes of the
  // file still streaming are reported separately and not added to the total.
  account_upload_file(summary, CurrentUpload{"HomeDomain", 5, FileState::Kept},
                      UploadOutcome::Kept);
  account_upload_file(summary, CurrentUpload{"MediaDomain", 7, FileState::NotKept},
                      UploadOutcome::Discarded);
  summary.batches = 1;
  upload_summary(summary, InFlight{"AppDomain", 9}, now);
  EXPECT_EQ(summary.last_line_at, now);
  // Writing a line starts the counts again, so each line covers only what came since the one
  // before.
  EXPECT_EQ(summary.files, 0u);
  auto lines = LogCapture::instance().find(
      "lk_backup::serve",
      "Received 2 files (1 kept, 1 discarded, 0 unreadable), 12 bytes, in 1 upload batch(es); "
      "domains: HomeDomain, MediaDomain; the batch is still streaming a file from AppDomain (9 "
      "bytes so far)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("in_flight_bytes"), "9");
  // A batch without files is enough for another line. Its "domains: none" and zero bytes show that
  // the first line cleared the domains and sizes as well.
  summary.batches = 1;
  upload_summary(summary, std::nullopt, now);
  EXPECT_EQ(LogCapture::instance()
                .find("lk_backup::serve",
                      "Received 0 files (0 kept, 0 discarded, 0 unreadable), 0 bytes, in 1 upload "
                      "batch(es); domains: none")
                .size(),
            1u);
}

}  // namespace
}  // namespace lk::backup
