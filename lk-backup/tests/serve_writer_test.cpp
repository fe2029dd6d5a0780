// The serve loop against the real writer thread over an in-memory run store:
// the batch, the device's request and the final result end up in the store and
// its journal in the order the device sent them.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes.hpp"
#include "lk/backup/engine/serve_loop.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "serve_test_doubles.hpp"

namespace lk::backup {
namespace {

using devicelink::DlMessage;
using ServeReporter = serve_testing::RecordingReporter;
using serve_testing::ScriptedChannel;
using serve_testing::TextFormats;
using testkit::UploadBytes;

constexpr std::string_view kWriterSmsId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";

TEST(ServeWithTheWriter, ABatchARequestAndTheFinalResultReachTheStore) {
  auto state = std::make_shared<testing::FakeRunStore::State>();
  GuardConfig guard{std::filesystem::temp_directory_path(), std::make_shared<store::OsFs>(), 0};
  auto writer = WriterThread::start(std::make_unique<testing::FakeRunStore>(state), guard, nullptr,
                                    serve_testing::fast_tuning());
  ASSERT_TRUE(writer.has_value());

  ServeReporter reporter;
  TextFormats formats;
  AttemptProgress progress(reporter, "incremental", 1, 100, nullptr, serve_testing::fast_tuning());
  wire::CancelToken token;
  ServeContext ctx(formats, WriterLink{&writer->sender(), &writer->events()}, progress, nullptr,
                   token);

  UploadBytes batch;
  batch.file("/var/mobile/Library/SMS/sms.db", "UDID/Snapshot/3d/" + std::string(kWriterSmsId))
      .data_blocks(std::vector<std::uint8_t>(3'000'000, 's'), 65536)
      .eof();
  batch.file("/var/mobile/Media/a.jpg", "UDID/Snapshot/aa/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")
      .data("jpeg")
      .eof();
  // The device cannot read this one: the writer fails it, no record is kept.
  batch
      .file("/var/mobile/Library/SMS/x",
            "UDID/Snapshot/ab/abababababababababababababababababababab")
      .data("half")
      .device_error("gone");
  batch.end();
  ScriptedChannel channel;
  channel.then_upload(batch.bytes());
  channel.then(DlMessage{DlMessage::CreateDirectory{"UDID/Snapshot/00", std::nullopt}});
  channel.then(DlMessage{DlMessage::MoveItems{{}, std::nullopt}});
  wire::plist::Dictionary final_result;
  final_result.insert_or_assign("ErrorCode", wire::plist::Integer::from_i64(0));
  channel.then(DlMessage{DlMessage::ProcessMessage{std::move(final_result)}});

  auto step = serve_device_link(ctx, channel);
  ASSERT_NE(step.get<ServeStep::Finished>(), nullptr) << base::describe_string(step);
  EXPECT_EQ(channel.status_codes(), (std::vector<std::int64_t>{0, 0, 0}));
  auto store = writer->stop();
  ASSERT_TRUE(store.has_value());

  ASSERT_EQ(state->files.size(), 1u);
  EXPECT_EQ(state->files.begin()->second.size(), 3'000'000u);
  EXPECT_TRUE(state->part_files.empty());
  // Kept file and added file, then the batch's uploadStarted record and the file the device
  // could not read; the move's marker; the final status.
  EXPECT_EQ(state->committed,
            (std::vector<std::string>{
                "kept UDID/Snapshot/3d/" + std::string(kWriterSmsId),
                "added UDID/Snapshot/aa/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 4", "record",
                "unreadable UDID/Snapshot/ab/abababababababababababababababababababab", "record",
                "request", "record"}));
  EXPECT_EQ(state->requests.size(), 2u);
  EXPECT_EQ(ctx.unreadable_ids,
            (std::vector<std::string>{"abababababababababababababababababababab"}));
  EXPECT_EQ(progress.counters.files_received, 3u);
  EXPECT_EQ(progress.counters.files_kept, 1u);
  EXPECT_EQ(progress.counters.files_failed, 1u);
  EXPECT_EQ(progress.counters.files_unreadable, 1u);
  EXPECT_EQ(progress.counters.files_discarded, 1u);
}

}  // namespace
}  // namespace lk::backup
