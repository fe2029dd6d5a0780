// The serve loop on a real DeviceLink connection over loopback, against the
// simulated mobilebackup2 service: the statuses the device receives, whether
// DLMessageDisconnect arrives, and back-pressure from a slow writer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "lk/backup/engine/serve_loop.hpp"
#include "lk/devicelink/connection.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "lk/wire/tcp.hpp"
#include "serve_test_doubles.hpp"

namespace lk::backup {
namespace {

using devicelink::DeviceLinkConnection;
using serve_testing::ServeRig;
using testkit::Mb2Sim;
using testkit::SimDevice;
using testkit::UploadBytes;
using wire::plist::Array;
using wire::plist::Dictionary;
using wire::plist::Integer;
using wire::plist::Value;

constexpr std::string_view kSmsId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";

std::unique_ptr<DeviceLinkConnection> open_channel(SimDevice& device,
                                                   const std::shared_ptr<Mb2Sim>& sim) {
  auto t = wire::TcpTransport::adopt(device.open_service(sim->spec()));
  EXPECT_TRUE(t.has_value());
  return std::make_unique<DeviceLinkConnection>(std::move(*t));
}

Array final_result_array(std::int64_t code) {
  Dictionary d;
  d.insert_or_assign("ErrorCode", Integer::from_i64(code));
  return Array{Value("DLMessageProcessMessage"), Value(std::move(d))};
}

std::vector<std::int64_t> codes(const Mb2Sim& sim) {
  std::vector<std::int64_t> out;
  // Failure codes travel as their two's-complement bit pattern.
  for (const auto& s : sim.statuses()) out.push_back(static_cast<std::int64_t>(s.code.bits()));
  return out;
}

TEST(ServeOverSocket, ABackupFromUploadToFinalResult) {
  SimDevice device;
  auto sim = Mb2Sim::create(device.events());
  std::vector<std::uint8_t> sms(100'000, 's');
  UploadBytes batch;
  batch.file("meta", "UDID/Status.plist").data("incremental").eof();
  batch.file("/var/mobile/Library/SMS/sms.db", "UDID/Snapshot/3d/" + std::string(kSmsId))
      .data_blocks(sms, 32768)
      .eof();
  batch.file("/var/mobile/Media/a.jpg", "UDID/Snapshot/aa/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")
      .data("jpeg")
      .eof();
  batch.end();
  sim->send_message(Array{Value("DLMessageCreateDirectory"), Value("UDID/Snapshot"),
                          Value(Dictionary{}), Value(5.0)})
      .expect_status()
      .upload(batch)
      .expect_status()
      .send_message(Array{Value("DLMessageGetFreeDiskSpace")})
      .expect_status()
      .send_message(Array{Value("DLMessageRemoveItems"), Value(Array{Value("../escape")}),
                          Value(Dictionary{}), Value(50.0)})
      .expect_status()
      .send_message(final_result_array(0))
      .expect_disconnect();
  auto channel = open_channel(device, sim);
  ServeRig rig;
  auto step = serve_device_link(rig.ctx, *channel);
  ASSERT_NE(step.get<ServeStep::Finished>(), nullptr) << base::describe_string(step);
  ASSERT_TRUE(channel->disconnect().has_value());
  ASSERT_TRUE(sim->wait_finished());
  EXPECT_TRUE(sim->problems().empty()) << sim->problems().front();
  EXPECT_EQ(codes(*sim), (std::vector<std::int64_t>{0, 0, 0, -1}));
  EXPECT_EQ(sim->statuses()[2].integer_payload, Integer::from_u64(21'990'232'555'520ULL));

  auto files = rig.writer.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].bytes, sms);
  EXPECT_EQ(rig.progress.counters.files_received, 3u);
  EXPECT_EQ(rig.progress.counters.files_discarded, 1u);
  EXPECT_EQ(rig.progress.percent, 50.0);
  EXPECT_EQ(rig.reporter.phase_words(),
            (std::vector<std::string>{"device_deciding", "receiving", "moving"}));
}

std::vector<std::uint8_t> numbered(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 16));
  return out;
}

std::string kept_target(int n) { return fmt::format("UDID/Snapshot/{:02x}/{:040x}", n, n); }

// A kept file's bytes go from the socket into its buffer, which moves to the writer whole: over a
// real connection, pieces cut anywhere by the socket land in the right file, every buffer but a
// file's last holds 1 MiB to 1 MiB + 64 KiB, and small, empty, screened-out and unreadable files
// around large ones are not disturbed.
TEST(ServeOverSocket, KeptBytesReachTheWriterWholeInMebibyteBuffers) {
  SimDevice device;
  auto sim = Mb2Sim::create(device.events());
  struct Sent {
    std::string device_path;
    std::vector<std::uint8_t> bytes;
    std::size_t block;
    bool unreadable = false;
  };
  const std::vector<Sent> sent = {
      {"/var/mobile/Library/SMS/a", numbered((1u << 20) + 1, 1), 32768},
      {"/var/mobile/Library/SMS/b", numbered(4096, 2), 4096},
      {"/var/mobile/Library/SMS/c", numbered(2'621'440, 3), 150000},
      {"/var/mobile/Media/DCIM/d.JPG", numbered(300'000, 4), 32768},
      {"/var/mobile/Library/SMS/e", numbered(1'500'000, 5), 65536, true},
      {"/var/mobile/Library/SMS/f", {}, 1},
      {"/var/mobile/Library/SMS/g", numbered(3 << 20, 6), 1 << 20},
  };
  UploadBytes batch;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    batch.file(sent[i].device_path, kept_target(static_cast<int>(i)));
    if (!sent[i].bytes.empty()) batch.data_blocks(sent[i].bytes, sent[i].block);
    if (sent[i].unreadable)
      batch.device_error("locked");
    else
      batch.eof();
  }
  batch.end();
  sim->upload(batch).expect_status().send_message(final_result_array(0)).expect_disconnect();
  auto channel = open_channel(device, sim);
  ServeRig rig;
  auto step = serve_device_link(rig.ctx, *channel);
  ASSERT_NE(step.get<ServeStep::Finished>(), nullptr) << base::describe_string(step);
  ASSERT_TRUE(channel->disconnect().has_value());
  ASSERT_TRUE(sim->wait_finished());
  EXPECT_TRUE(sim->problems().empty()) << sim->problems().front();

  auto files = rig.writer.files();
  ASSERT_EQ(files.size(), sent.size() - 1) << "the screened-out file is not written";
  std::size_t f = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].device_path.find("Media") != std::string::npos) continue;
    const auto& got = files[f++];
    EXPECT_EQ(got.target.text, kept_target(static_cast<int>(i)));
    if (sent[i].unreadable) {
      EXPECT_TRUE(got.aborted) << i;
      EXPECT_FALSE(got.finished) << i;
      continue;
    }
    EXPECT_TRUE(got.finished) << i;
    EXPECT_TRUE(got.bytes == sent[i].bytes) << "file " << i << ": " << got.bytes.size() << " of "
                                            << sent[i].bytes.size() << " bytes, or others";
  }
  // The buffers' sizes, file by file, from the writer's log.
  std::vector<std::vector<std::size_t>> chunks;
  for (const auto& line : rig.writer.log()) {
    if (line.starts_with("begin")) chunks.emplace_back();
    if (line.starts_with("data ")) chunks.back().push_back(std::stoul(line.substr(5)));
  }
  for (const auto& file : chunks) {
    for (std::size_t k = 0; k + 1 < file.size(); ++k) {
      EXPECT_GE(file[k], kWriterBufferBytes);
      EXPECT_LT(file[k], kWriterBufferBytes + devicelink::kUploadChunk);
    }
  }
  EXPECT_EQ(rig.progress.counters.bytes_received, [&] {
    std::uint64_t n = 0;
    for (const auto& s : sent) n += s.bytes.size();
    return n;
  }());
}

// One 48 MiB kept file streams from the device while the writer takes nothing: started, it
// returns once the serve loop is held on the writer's full channel of 8 commands. Whatever a
// test leaves, the end lets the loop go.
struct GatedUpload {
  explicit GatedUpload(bool device_finishes) {
    batch.file("/var/mobile/Library/SMS/sms.db", "UDID/Snapshot/3d/" + std::string(kSmsId))
        .data_blocks(bytes, 32768)
        .eof()
        .end();
    auto& script = sim->upload(batch);
    if (device_finishes)
      script.expect_status().send_message(final_result_array(0)).expect_disconnect();
    channel = open_channel(device, sim);
    rig.writer.close_gate();
    serving =
        std::async(std::launch::async, [this] { return serve_device_link(rig.ctx, *channel); });
  }
  ~GatedUpload() {
    rig.token.cancel(wire::CancelReason::User);
    rig.writer.open_gate();
    if (serving.valid()) serving.wait();
  }

  SimDevice device;
  std::shared_ptr<Mb2Sim> sim = Mb2Sim::create(device.events());
  std::vector<std::uint8_t> bytes = numbered(48u << 20, 9);
  UploadBytes batch;
  std::unique_ptr<DeviceLinkConnection> channel;
  ServeRig rig;
  std::future<ServeStep> serving;
};

// A run cancelled while a large file streams: the file in flight is aborted, nothing of it is
// finished, and no status goes to the device.
TEST(ServeOverSocket, ACancelWithAChunkInFlightAbortsTheFile) {
  GatedUpload up(false);
  ASSERT_TRUE(up.rig.writer.wait_queued(8, std::chrono::seconds(20)));
  up.rig.token.cancel(wire::CancelReason::User);
  up.rig.writer.open_gate();
  auto step = up.serving.get();
  EXPECT_NE(step.get<ServeStep::Cancelled>(), nullptr) << base::describe_string(step);
  auto files = up.rig.writer.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].aborted);
  EXPECT_FALSE(files[0].finished);
  EXPECT_GE(files[0].bytes.size(), 7 * kWriterBufferBytes);
  EXPECT_TRUE(std::equal(files[0].bytes.begin(), files[0].bytes.end(), up.bytes.begin()));
  EXPECT_TRUE(up.sim->statuses().empty());
}

// While the writer takes nothing, the serve loop stops reading once 8 commands
// wait: the device cannot send the rest of its stream until the writer moves.
TEST(ServeOverSocket, ASlowWriterStallsTheDevice) {
  GatedUpload up(true);
  ASSERT_TRUE(up.rig.writer.wait_queued(8, std::chrono::seconds(20)));
  // The loop is blocked on the full channel, not reading: the device's stream is
  // not out yet and the queue stays at its bound.
  EXPECT_FALSE(up.device.events().wait_for(
      "mobilebackup2:send upload stream of " + std::to_string(up.batch.size()) + " bytes",
      std::chrono::milliseconds(300)));
  EXPECT_EQ(up.rig.writer.queued(), 8u);
  EXPECT_EQ(up.serving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  up.rig.writer.open_gate();
  auto step = up.serving.get();
  ASSERT_NE(step.get<ServeStep::Finished>(), nullptr) << base::describe_string(step);
  ASSERT_TRUE(up.channel->disconnect().has_value());
  ASSERT_TRUE(up.sim->wait_finished());
  EXPECT_TRUE(up.sim->problems().empty());
  EXPECT_EQ(codes(*up.sim), (std::vector<std::int64_t>{0}));
  auto files = up.rig.writer.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].bytes == up.bytes, true);
  EXPECT_EQ(files[0].data_commands, 48u);
}

}  // namespace
}  // namespace lk::backup
