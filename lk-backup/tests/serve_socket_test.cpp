// The serve loop on a real DeviceLink connection over loopback, against the
// simulated mobilebackup2 service: the statuses the device receives, whether
// DLMessageDisconnect arrives, and back-pressure from a slow writer.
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

// While the writer takes nothing, the serve loop stops reading once 8 commands
// wait: the device cannot send the rest of its stream until the writer moves.
TEST(ServeOverSocket, ASlowWriterStallsTheDevice) {
  SimDevice device;
  auto sim = Mb2Sim::create(device.events());
  const std::size_t size = 48u << 20;
  std::vector<std::uint8_t> big(size);
  for (std::size_t i = 0; i < size; ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  UploadBytes batch;
  batch.file("/var/mobile/Library/SMS/sms.db", "UDID/Snapshot/3d/" + std::string(kSmsId))
      .data_blocks(big, 32768)
      .eof()
      .end();
  sim->upload(batch).expect_status().send_message(final_result_array(0)).expect_disconnect();
  auto channel = open_channel(device, sim);
  ServeRig rig;
  rig.writer.close_gate();
  auto serving =
      std::async(std::launch::async, [&] { return serve_device_link(rig.ctx, *channel); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rig.writer.queued() < 8 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(rig.writer.queued(), 8u);
  // The loop is blocked on the full channel, not reading: the device's stream is
  // not out yet and the queue stays at its bound.
  EXPECT_FALSE(device.events().wait_for(
      "mobilebackup2:send upload stream of " + std::to_string(batch.size()) + " bytes",
      std::chrono::milliseconds(300)));
  EXPECT_EQ(rig.writer.queued(), 8u);
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  rig.writer.open_gate();
  auto step = serving.get();
  ASSERT_NE(step.get<ServeStep::Finished>(), nullptr) << base::describe_string(step);
  ASSERT_TRUE(channel->disconnect().has_value());
  ASSERT_TRUE(sim->wait_finished());
  EXPECT_TRUE(sim->problems().empty());
  EXPECT_EQ(codes(*sim), (std::vector<std::int64_t>{0}));
  auto files = rig.writer.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].bytes == big, true);
  EXPECT_EQ(files[0].data_commands, 48u);
}

}  // namespace
}  // namespace lk::backup
