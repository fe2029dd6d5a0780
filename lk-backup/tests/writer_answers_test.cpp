// The writer's confirmations applied one by one: counters, the device's verdict
// from Status.plist, and the checks of the answer order.
#include "lk/backup/engine/writer_answers.hpp"

#include <gtest/gtest.h>

#include "lk/testkit/device_log.hpp"
#include "serve_test_doubles.hpp"

namespace lk::backup {
namespace {

using serve_testing::ServeRig;
using testkit::LogCapture;

// Feeds single writer events to handle_writer_event on a fresh ServeRig and reads the effects back
// from the rig's counters, batch, screening, mode report and reporter. A PendingFile pushed
// beforehand is the record that an answer is matched with; tests that push none take the path
// without a record. LogCapture is one shared instance, so the tests that count log lines clear it
// first. The last test checks apart how a file operation's status maps to a DeviceLink error.
DevicePath status_plist() {
  return DevicePath{"UDID/Status.plist", ItemKind::metadata_file(MetadataFile::Status, false)};
}

KeptOutcome kept(std::uint64_t size) {
  KeptOutcome k;
  k.size = size;
  k.target = "/dest/x";
  return k;
}

WriterEvent done(DevicePath p, Result<KeptOutcome, WriteFailure> r) {
  return WriterEvent{WriterEvent::FileDone{std::move(p), std::move(r)}};
}

// An empty `capture` leaves the record's optional capture unset, so such a record offers no text
// to read a verdict from.
PendingFile pending(DevicePath p, std::string capture = {}) {
  PendingFile f;
  f.target = std::move(p);
  f.category = ScreeningCategory::K1Metadata;
  if (!capture.empty()) f.capture.emplace(capture.begin(), capture.end());
  return f;
}

TEST(WriterAnswers, AConfirmationWithoutARecordIsStillCounted) {
  ServeRig rig;
  handle_writer_event(rig.ctx, done(status_plist(), kept(10)));
  handle_writer_event(rig.ctx, done(status_plist(), make_unexpected(WriteFailure::write("disk"))));
  const auto& c = rig.progress.counters;
  // Both answers count as received, the failed one too: 2 = 1 kept + 1 failed.
  EXPECT_EQ(c.files_received, 2u);
  EXPECT_EQ(c.files_kept, 1u);
  EXPECT_EQ(c.files_failed, 1u);
  // Without a record there is neither a category to screen nor a captured body to take the
  // device's verdict from.
  EXPECT_FALSE(rig.ctx.screening.any());
  EXPECT_FALSE(rig.ctx.device_verdict.has_value());
  ASSERT_EQ(rig.reporter.notices.size(), 1u);
  EXPECT_EQ(rig.reporter.notices[0].reason, "write_error");
}

TEST(WriterAnswers, AnswersOutOfOrderAreLoggedAndUsed) {
  LogCapture::instance().clear();
  ServeRig rig;
  DevicePath other{"UDID/Snapshot/Manifest.db",
                   ItemKind::metadata_file(MetadataFile::ManifestDb, true)};
  // The waiting record names Manifest.db while the answer names Status.plist; this mismatch is
  // what gets logged.
  rig.ctx.batch.pending_files.push_back(pending(other));
  handle_writer_event(rig.ctx, done(status_plist(), kept(1)));
  auto errors = LogCapture::instance().find("lk_backup::serve", "the writer answered out of order");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].fields.at("path"), "UDID/Status.plist");
  EXPECT_TRUE(rig.ctx.batch.pending_files.empty());
  // The mismatched record is still consumed, and its K1Metadata category is counted in slot 0.
  EXPECT_EQ(rig.ctx.screening.rules[0].files, 1u);
}

TEST(WriterAnswers, ReplacedAndRecountedBytesNeverTakeTheSnapshotBelowZero) {
  ServeRig rig;
  auto k = kept(5);
  k.replaced_bytes = 100;
  k.recounted_bytes = 7;
  // The 100 replaced bytes alone exceed these 50, so a plain unsigned subtraction would wrap to a
  // huge number; the count has to stop at 0. bytes_written still grows by the full 5.
  rig.progress.counters.bytes_snapshot = 50;
  handle_writer_event(rig.ctx, done(status_plist(), k));
  EXPECT_EQ(rig.progress.counters.bytes_snapshot, 0u);
  EXPECT_EQ(rig.progress.counters.files_replaced, 1u);
  EXPECT_EQ(rig.progress.counters.bytes_written, 5u);
}

// One row: `planned` and `resuming` set up the rig, `status` is the captured text, and the rest is
// expected. A planned "resume" that meets "full" gains reason R8 but keeps its mode word, while a
// planned "full" that meets "incremental" changes its word without a reason.
struct ModeCase {
  std::string planned;
  bool resuming;
  std::string status;
  std::vector<ModeReason> reasons;
  std::string mode_word;
};

TEST(WriterAnswers, TheDevicesChoiceAmendsTheModeReport) {
  const std::vector<ModeCase> cases = {
      {"incremental",
       false,
       "full",
       {{"incremental", "device_chose_full", "the device chose a full backup"}},
       "full"},
      {"resume", true, "full", {{"resume", "R8", "the device chose a full backup"}}, "resume"},
      {"full", false, "full", {}, "full"},
      {"full", false, "incremental", {}, "incremental"},
  };
  for (const auto& c : cases) {
    // A new rig for each row keeps reasons and reported modes from piling up across rows.
    ServeRig rig(c.planned);
    rig.ctx.resuming = c.resuming;
    rig.ctx.batch.pending_files.push_back(pending(status_plist(), c.status));
    handle_writer_event(rig.ctx, done(status_plist(), kept(4)));
    EXPECT_EQ(rig.mode_report.reasons, c.reasons) << c.planned << " " << c.status;
    EXPECT_EQ(rig.progress.mode, c.mode_word) << c.planned << " " << c.status;
    // The mode is reported once even in rows where no reason is added.
    EXPECT_EQ(rig.reporter.modes.size(), 1u);
    EXPECT_EQ(rig.mode_report.effective, c.status == "full");
  }
}

TEST(WriterAnswers, AnUnreadableStatusPlistChangesNothing) {
  LogCapture::instance().clear();
  ServeRig rig;
  // The capture is present but unreadable, so the handler gets as far as reading it; the failure
  // may leave only a log line.
  rig.ctx.batch.pending_files.push_back(pending(status_plist(), "garbage"));
  handle_writer_event(rig.ctx, done(status_plist(), kept(7)));
  EXPECT_FALSE(rig.ctx.device_verdict.has_value());
  EXPECT_TRUE(rig.reporter.modes.empty());
  EXPECT_EQ(LogCapture::instance()
                .find("lk_backup::serve", "an uploaded Status.plist could not be read")
                .size(),
            1u);
}

TEST(WriterAnswers, NoSpaceSetsTheVerdictAndTheFreeBytes) {
  ServeRig rig;
  handle_writer_event(rig.ctx, done(status_plist(), make_unexpected(WriteFailure::no_space(99))));
  const auto* space = std::get_if<BatchVerdict::CriticalSpace>(&rig.ctx.batch.verdict.value);
  // get_if gives null for another verdict, so the test must stop here before `space` is
  // dereferenced.
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->free, 99u);
  EXPECT_EQ(rig.progress.free_bytes, 99u);
}

TEST(WriterAnswers, EventsOutsideARoundTripAreDropped) {
  LogCapture::instance().clear();
  ServeRig rig;
  // An Ack confirms no file, so it must leave files_received at 0.
  handle_writer_event(rig.ctx, WriterEvent{WriterEvent::Ack{{}}});
  EXPECT_EQ(
      LogCapture::instance().find("lk_backup::serve", "writer event outside a round trip").size(),
      1u);
  EXPECT_EQ(rig.progress.counters.files_received, 0u);
}

TEST(WriterAnswers, ReplyKinds) {
  using devicelink::DlFileError;
  EXPECT_EQ(reply_kind(FileOpStatus::ok()), DlFileError::Ok);
  // The refusal's text plays no part in the expected kind.
  EXPECT_EQ(reply_kind(FileOpStatus::refused("why")), DlFileError::OperationNotSupported);
  EXPECT_EQ(reply_kind(FileOpStatus::of(FileOpStatus::Kind::IsADirectory)),
            DlFileError::IsADirectory);
  EXPECT_EQ(reply_kind(FileOpStatus::of(FileOpStatus::Kind::Io)), DlFileError::InputOutput);
}

}  // namespace
}  // namespace lk::backup
