// The DeviceLink channel against the simulated mobilebackup2 service over real sockets: the
// version exchange and Hello, the Backup request, uploads cut at awkward places, downloads,
// hostile input, and the two ways of closing; one run goes through the simulated usbmuxd and
// lockdown's StartService with TLS.
#include <gtest/gtest.h>

#include "lk/base/time.hpp"
#include "lk/devicelink/mb2.hpp"
#include "lk/lockdown/client.hpp"
#include "lk/lockdown/mux_port.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "lk/tls/connector.hpp"
#include "lk/wire/tcp.hpp"
#include "test_util.hpp"

namespace lk::devicelink {
namespace {

using testing::Bytes;
using testing::MemorySource;
using testing::pattern;
using testkit::Delivery;
using testkit::Mb2Download;
using testkit::Mb2Sim;
using testkit::SimDevice;
using testkit::UploadBytes;
using wire::plist::Array;
using wire::plist::Dictionary;
using wire::plist::Integer;
using wire::plist::Value;

// The deadline for steps that are expected to finish. It is long enough for a slow machine, while
// the rows that mean to run out of time use 100 or 150 ms.
constexpr auto kSoon = std::chrono::seconds(10);

std::unique_ptr<DeviceLinkConnection> open_channel(SimDevice& device,
                                                   const std::shared_ptr<Mb2Sim>& sim) {
  // The callers write the device's script before they come here, because the device may start on
  // it as soon as the service is opened.
  auto t = wire::TcpTransport::adopt(device.open_service(sim->spec()));
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
  // returning a pointer cannot do.
  EXPECT_TRUE(t.has_value());
  return std::make_unique<DeviceLinkConnection>(std::move(*t));
}

// Short read slices, so that reads cut by the device's pauses come back quickly.
void short_slices(DeviceLinkConnection& c) {
  // A slice that ends without data is no error for the readers below. They see an empty result and
  // use that moment to release the device's next piece.
  ASSERT_TRUE(c.transport()->set_read_timeout(std::chrono::milliseconds(20)).has_value());
}

// Every message and upload here is small: a reader that has waited this long waits for bytes
// that will never come (a bound that no longer holds, say), and gives up rather than hang.
constexpr auto kStuck = std::chrono::seconds(10);

// The next message; read time-outs release the device's next piece. A passed deadline after
// kStuck.
Result<DlMessage, DeviceLinkError> next_message(DeviceLinkConnection& c, Mb2Sim* sim = nullptr) {
  wire::CancelToken token;
  const auto until = base::MonoClock::now() + kStuck;
  for (;;) {
    // Three outcomes: an error, an empty optional when the read slice ended before a whole message
    // was there, or a message.
    auto r = c.receive_message(token);
    if (!r) return make_unexpected(std::move(r.error()));
    if (*r) return std::move(**r);
    // The clock is looked at only after an empty slice, so a message that did arrive is returned
    // even when it is late.
    if (base::MonoClock::now() >= until)
      return make_unexpected(DeviceLinkError::transport(wire::TransportError::deadline_exceeded()));
    // Needed only for scripts that pause between pieces; callers whose message arrives whole pass
    // no sim.
    if (sim) sim->release();
  }
}

// Every event of the upload as text, data joined per file; read time-outs release the device.
// "stuck" ends the list when the stream neither ended nor failed within kStuck.
std::vector<std::string> read_upload(UploadStream& s, Mb2Sim& sim, std::string* content = nullptr) {
  std::vector<std::string> out;
  wire::CancelToken token;
  // How a payload is divided into Data events depends on how the bytes arrive, so a list of single
  // events would differ from run to run. Only the sum is stable: blocks of 32768 and 70000 bytes
  // read as "data 102768", however they were cut.
  std::size_t joined = 0;
  const auto until = base::MonoClock::now() + kStuck;
  for (;;) {
    auto r = s.next_event(token);
    // Success without an event: the slice ended in the middle of something and the stream can be
    // asked again.
    if (r && !*r) {
      if (base::MonoClock::now() >= until) {
        out.push_back("stuck");
        return out;
      }
      sim.release();
      continue;
    }
    if (r && (*r)->is<UploadEvent::Data>()) {
      auto bytes = (*r)->get<UploadEvent::Data>()->bytes;
      joined += bytes.size();
      if (content) content->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      continue;
    }
    // The sum is written out before the event that ended the run of data, which keeps the list in
    // stream order. A file without payload gets no data line at all.
    if (joined > 0) out.push_back(fmt::format("data {}", joined));
    joined = 0;
    out.push_back(testing::event_text(r));
    // A failure ends the list as End does, and its text is already the last entry.
    if (!r || (*r)->is<UploadEvent::End>()) return out;
  }
}

TEST(SimChannelTest, VersionExchange) {
  struct Row {
    std::string name;
    std::function<void(Mb2Sim&)> script;
    std::chrono::milliseconds deadline;
    std::string error;  // empty: accepted
  };
  // Versions are ordered by major and then minor, with 400.0 the highest accepted: 300.7 passes in
  // spite of its larger minor, 400.1 does not. Where the script goes straight to expect_close, the
  // host must close without answering. The two silent rows differ in one point: with no byte
  // received the service counts as busy, with part of a frame received it is a plain missed
  // deadline.
  const std::vector<Row> rows = {
      {"400.0", [](Mb2Sim& s) { s.version_exchange(); }, kSoon, ""},
      {"300.7 byte by byte",
       [](Mb2Sim& s) {
         s.send_version(300, 7, Delivery::byte_by_byte()).expect_versions_ok().send_device_ready();
       },
       kSoon, ""},
      {"401.0", [](Mb2Sim& s) { s.send_version(401, 0).expect_close(); }, kSoon,
       "unsupported DeviceLink version 401.0"},
      {"400.1", [](Mb2Sim& s) { s.send_version(400, 1).expect_close(); }, kSoon,
       "unsupported DeviceLink version 400.1"},
      {"silence", [](Mb2Sim& s) { s.silence(); }, std::chrono::milliseconds(150),
       "the backup service did not start the DeviceLink exchange (busy)"},
      {"two bytes then silence",
       [](Mb2Sim& s) {
         s.send_raw(Bytes{0, 0}).silence();
       },
       std::chrono::milliseconds(150), "deadline exceeded"},
      {"ready first", [](Mb2Sim& s) { s.send_device_ready().expect_close(); }, kSoon,
       "not a DeviceLink message: expected DLMessageVersionExchange first, got "
       "DLMessageDeviceReady"},
      {"closed at once", [](Mb2Sim& s) { s.close(); }, kSoon, "connection closed by the peer"},
  };
  for (const auto& row : rows) {
    // Each row gets its own device and script, so events and problems of one row cannot show up in
    // the next.
    SimDevice device;
    auto sim = Mb2Sim::create(device.events());
    row.script(*sim);
    auto c = open_channel(device, sim);
    // The 150 ms start only in the call below. Without this wait they could run out before the two
    // bytes were sent, and the row would end with the busy error instead.
    if (row.name == "two bytes then silence") {
      ASSERT_TRUE(device.events().wait_for("mobilebackup2:send 2 raw bytes"));
    }
    auto r = c->exchange_versions(wire::deadline_after(row.deadline), wire::CancelToken());
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().display(), row.error) << row.name;
    }
    // Must come before wait_finished(): a script that ends in expect_close can finish only once
    // the host has closed.
    c->close_without_disconnect();
    ASSERT_TRUE(sim->wait_finished()) << row.name;
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(sim->problems().empty()) << row.name << ": " << sim->problems().front();
  }
}

TEST(SimChannelTest, Hello) {
  struct Row {
    std::string name;
    std::function<void(Mb2Sim&)> answer;
    std::string result;  // "2.1" or the error
  };
  // The dictionary is captured by value because the returned function runs later, when the
  // argument of this call is gone.
  auto reply = [](Dictionary d) { return [d](Mb2Sim& s) { s.expect_hello().answer_hello(d); }; };
  const std::vector<Row> rows = {
      {"good", [](Mb2Sim& s) { s.hello(2.1); }, "2.1"},
      {"good 2.0", [](Mb2Sim& s) { s.hello(2.0); }, "2"},
      {"refused", reply({{"MessageName", "Response"}, {"ErrorCode", 5}}),
       "mobilebackup2 Hello refused with ErrorCode 5"},
      {"wrong version",
       reply({{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 2.2}}),
       "bad arguments for DLMessageProcessMessage: Hello reply: the negotiated version was not "
       "offered"},
      {"integer version",
       reply({{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 2}}),
       "bad arguments for DLMessageProcessMessage: Hello reply: no real ProtocolVersion"},
      {"text error code",
       reply({{"MessageName", "Response"}, {"ErrorCode", "0"}, {"ProtocolVersion", 2.1}}),
       "bad arguments for DLMessageProcessMessage: Hello reply: no integer ErrorCode"},
      {"disconnect instead",
       [](Mb2Sim& s) {
         // A disconnect in place of the reply is reported as an unexpected message, not as an
         // orderly end.
         s.expect_hello().send_message(Array{"DLMessageDisconnect", "___EmptyParameterString___"});
       },
       "not a DeviceLink message: expected the Hello reply, got DLMessageDisconnect"},
  };
  for (const auto& row : rows) {
    SimDevice device;
    auto sim = Mb2Sim::create(device.events());
    // The exchange is scripted ahead of the row's own answer, in the order in which the host makes
    // its calls below.
    sim->version_exchange();
    row.answer(*sim);
    auto c = open_channel(device, sim);
    ASSERT_TRUE(c->exchange_versions(wire::deadline_after(kSoon), wire::CancelToken()).has_value());
    auto v = c->hello(wire::deadline_after(kSoon), wire::CancelToken());
    // Both outcomes are turned into text so that one column can hold them; a version of 2.0 prints
    // as "2".
    EXPECT_EQ(v ? fmt::format("{}", *v) : v.error().display(), row.result) << row.name;
    c->close_without_disconnect();
    ASSERT_TRUE(sim->wait_finished());
    EXPECT_TRUE(sim->problems().empty()) << row.name << ": " << sim->problems().front();
  }
}

TEST(SimChannelTest, HelloWithoutAnswerRunsIntoTheDeadline) {
  SimDevice device;
  auto sim = Mb2Sim::create(device.events());
  sim->version_exchange().expect_hello().silence();
  auto c = open_channel(device, sim);
  ASSERT_TRUE(c->exchange_versions(wire::deadline_after(kSoon), wire::CancelToken()).has_value());
  // The device reads the request and then says nothing, so only this deadline can end the call.
  auto v = c->hello(wire::deadline_after(std::chrono::milliseconds(100)), wire::CancelToken());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().display(), "deadline exceeded");
  // The short deadline must leave no trace on the socket: its read time-out is 1000 ms afterwards,
  // not the 100 ms of this call. The cast is valid because open_channel() put a TcpTransport
  // inside.
  EXPECT_EQ(static_cast<wire::TcpTransport&>(c->transport()->inner()).read_timeout_ms(), 1000u);
  c->close_without_disconnect();
  ASSERT_TRUE(sim->wait_finished());
  EXPECT_TRUE(sim->problems().empty());
}

TEST(SimChannelTest, UploadCutAtAwkwardPlacesThenStatusAndDisconnect) {
  SimDevice device;
  auto sim = Mb2Sim::create(device.events());
  // Two payload sizes, 32768 and 70000, so that one file consists of several large blocks and its
  // data spans many reads.
  const Bytes big = pattern(70000);
  const Bytes kib32 = pattern(32768);
  UploadBytes u;
  u.file("Library/SMS/sms.db", "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28")
      .data_blocks(pattern(5), 1)
      .eof();
  // The offset where the first file ends. The cuts are given relative to it, so they stay in place
  // when the first file's paths or data change.
  const std::size_t first_end = u.size();
  u.file("Media/a.jpg", "7a/7a11").data(kib32).data(big).eof();
  // One device error with a text and one without. After each of them the stream goes on with the
  // next file, and neither file is reported as complete.
  u.file("Media/b.jpg", "7b/7b22").device_error("the file went away").file("c", "d").device_error();
  u.end();
  // Inside the first length field, inside a path, inside a block header, in a payload, at a
  // block boundary, inside the end marker.
  std::vector<std::size_t> cuts = {2,           9, first_end - 3, first_end + 50, first_end + 20000,
                                   u.size() - 2};
  // Some offsets are computed from lengths, so sorting keeps the list ascending whatever the
  // contents above add up to.
  std::sort(cuts.begin(), cuts.end());
  // The script lists the device's side in the same order as the host calls below. Identifiers and
  // the force flag must match the request sent further down, or the sim reports a problem.
  sim->version_exchange().hello().expect_backup_request("00008030-TARGET", "00008030-SOURCE", true);
  sim->upload(u, Delivery::cut_at(cuts)).expect_status().expect_disconnect();

  auto c = open_channel(device, sim);
  ASSERT_TRUE(c->exchange_versions(wire::deadline_after(kSoon), wire::CancelToken()).has_value());
  ASSERT_TRUE(c->hello(wire::deadline_after(kSoon), wire::CancelToken()).has_value());
  ASSERT_TRUE(
      c->send_process_message(build_backup_request({"00008030-TARGET", "00008030-SOURCE", true}))
          .has_value());
  // Set only now, because the cuts begin with the upload; the handshake before it arrives without
  // pauses.
  short_slices(*c);
  auto m = next_message(*c, sim.get());
  ASSERT_TRUE(m.has_value()) << m.error().display();
  ASSERT_EQ(m->kind(), DlMessage::Kind::UploadFiles);
  EXPECT_EQ(m->template get<DlMessage::UploadFiles>()->progress, 0.5);
  std::string content;
  {
    // The stream lives only in this block, so it is gone before the connection sends the status.
    auto stream = c->upload_stream();
    EXPECT_EQ(read_upload(*stream, *sim, &content),
              (std::vector<std::string>{
                  "start Library/SMS/sms.db -> 3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28",
                  "data 5", "complete", "start Media/a.jpg -> 7a/7a11", "data 102768", "complete",
                  "start Media/b.jpg -> 7b/7b22", "error the file went away", "start c -> d",
                  "error ", "end"}));
  }
  // The content of all files joined in stream order, 5 + 32768 + 70000 bytes. Comparing the bytes
  // and not just the sums shows that no cut lost, doubled or swapped anything.
  Bytes want = pattern(5);
  want.insert(want.end(), kib32.begin(), kib32.end());
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(content, std::string(want.begin(), want.end()));
  // A default DlStatus means success: it arrives as code 0 with the placeholder text, as checked
  // below.
  ASSERT_TRUE(c->send_status_response(DlStatus{}).has_value());
  ASSERT_TRUE(c->disconnect().has_value());
  ASSERT_TRUE(sim->wait_finished());
  EXPECT_TRUE(sim->problems().empty()) << sim->problems().front();
  ASSERT_EQ(sim->statuses().size(), 1u);
  EXPECT_EQ(sim->statuses()[0].code, Integer::from_i64(0));
  EXPECT_EQ(sim->statuses()[0].text, "___EmptyParameterString___");
  // The script is done before the device notices that the host has closed. Without this wait the
  // list below could be missing its last line.
  ASSERT_TRUE(device.events().wait_for("mobilebackup2:host closed"));
  // The complete conversation in order. An additional message from the host, or one sent too
  // early, would show up here even if the script had let it pass.
  EXPECT_EQ(device.events().lines("mobilebackup2"),
            (std::vector<std::string>{
                "mobilebackup2:connected", "mobilebackup2:send DLMessageVersionExchange 400.0",
                "mobilebackup2:recv DLMessageVersionExchange DLVersionsOk 400",
                "mobilebackup2:send DLMessageDeviceReady", "mobilebackup2:recv Hello 2.0,2.1",
                "mobilebackup2:send DLMessageProcessMessage",
                "mobilebackup2:recv Backup MessageName,TargetIdentifier,SourceIdentifier,Options",
                "mobilebackup2:send DLMessageUploadFiles",
                fmt::format("mobilebackup2:send upload stream of {} bytes", u.size()),
                "mobilebackup2:recv status 0 ___EmptyParameterString___",
                "mobilebackup2:recv DLMessageDisconnect", "mobilebackup2:script done",
                "mobilebackup2:host closed"}));
}

TEST(SimChannelTest, UploadByteByByte) {
  SimDevice device;
  auto sim = Mb2Sim::create(device.events());
  UploadBytes u;
  // The empty data block must neither end the file nor produce an entry of its own; "data 5" comes
  // from "hello" alone.
  u.file("a", "b").data("hello").data("").eof().file("c", "d").device_error("no").end();
  // No exchange or Hello is scripted: receiving messages and uploads does not depend on them, so
  // the test starts at the upload.
  sim->upload(u, Delivery::byte_by_byte());
  auto c = open_channel(device, sim);
  short_slices(*c);
  ASSERT_EQ(next_message(*c)->kind(), DlMessage::Kind::UploadFiles);
  auto stream = c->upload_stream();
  EXPECT_EQ(read_upload(*stream, *sim),
            (std::vector<std::string>{"start a -> b", "data 5", "complete", "start c -> d",
                                      "error no", "end"}));
  c->close_without_disconnect();
  ASSERT_TRUE(sim->wait_finished());
}

TEST(SimChannelTest, AbruptCloses) {
  {
    // Mid-stream: the payload that arrived is handed out (30 bytes of the cut block too), then
    // the end of the connection fails the stream, so the file is never complete.
    SimDevice device;
    auto sim = Mb2Sim::create(device.events());
    UploadBytes u;
    // The second block announces a length of 5000 but only 30 payload bytes follow. The reader
    // passes on what it has without waiting for the whole block: 100 + 30 = 130.
    u.file("a", "b").data(pattern(100)).length(5000).raw(Bytes{0x0C}).raw(pattern(30));
    sim->upload(u).close();
    auto c = open_channel(device, sim);
    ASSERT_EQ(next_message(*c)->kind(), DlMessage::Kind::UploadFiles);
    auto stream = c->upload_stream();
    auto events = read_upload(*stream, *sim);
    EXPECT_EQ(events, (std::vector<std::string>{"start a -> b", "data 130",
                                                "fail connection closed by the peer"}));
    // The stream remembers its failure after the event has been handed out.
    EXPECT_TRUE(stream->failed());
  }
  {
    // Mid-frame.
    SimDevice device;
    auto sim = Mb2Sim::create(device.events());
    const Bytes whole = testing::frame(Value(Array{"DLMessageDeviceReady"}));
    // Seven bytes are the four of the length field and three of the message, so the frame's length
    // is known but its body is cut off.
    sim->send_raw(Bytes(whole.begin(), whole.begin() + 7)).close();
    auto c = open_channel(device, sim);
    auto m = next_message(*c);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().display(), "connection closed by the peer");
    // After a lost connection no later message can follow, unlike the unparsable message in
    // HostileInput, which leaves the channel usable.
    EXPECT_TRUE(m.error().channel_unusable());
  }
}

// A device that asks for `paths`, reads the download and its status, and disconnects.
std::shared_ptr<Mb2Sim> downloading_device(SimDevice& device, Array paths) {
  auto sim = Mb2Sim::create(device.events());
  // The trailing 0 and the empty dictionary are the ordinary form of the request. The device reads
  // a status after the files, so the host has to send one even when a file failed.
  sim->send_message(Array{"DLMessageDownloadFiles", std::move(paths), Dictionary{}, 1.0, 0})
      .expect_download()
      .expect_status()
      .expect_disconnect();
  return sim;
}

// Sends `items` and the status they earn, then disconnects; the device saw nothing wrong.
void answer_download(DeviceLinkConnection& c, Mb2Sim& sim, std::vector<DownloadItem> items) {
  // A file that cannot be read does not make this call fail. It is recorded in the returned
  // status, which is then sent to the device as it is.
  auto status = c.send_files(download_items(std::move(items)), wire::CancelToken());
  // A failed ASSERT leaves only this helper. Callers therefore check HasFatalFailure() before they
  // look at what the device received.
  ASSERT_TRUE(status.has_value()) << status.error().display();
  ASSERT_TRUE(c.send_status_response(*status).has_value());
  ASSERT_TRUE(c.disconnect().has_value());
  ASSERT_TRUE(sim.wait_finished());
  EXPECT_TRUE(sim.problems().empty()) << sim.problems().front();
}

TEST(SimChannelTest, DownloadWithAFailingFileAnswersMultiStatus) {
  SimDevice device;
  auto sim = downloading_device(device, Array{"empty", "broken", "a", "b"});
  auto c = open_channel(device, sim);
  auto m = next_message(*c);
  ASSERT_TRUE(m.has_value());
  const auto* request = m->get<DlMessage::DownloadFiles>();
  ASSERT_NE(request, nullptr);
  std::vector<DownloadItem> items;
  for (const auto& path : request->paths) {
    // The sizes sit around the block limit: nothing at all, one byte less than 32768, and exactly
    // 32768. The broken file is larger than a block.
    std::size_t size = path == "empty" ? 0 : path == "broken" ? 50000 : path == "a" ? 32767 : 32768;
    auto src = std::make_unique<MemorySource>(pattern(size));
    if (path == "broken")
      src->fail_read(1, wire::IoError::custom(wire::IoKind::PermissionDenied, "denied"));
    // Items are added in the order the device asked for, and the checks below index the received
    // files by that order.
    items.push_back(DownloadItem::open(path, std::move(src)));
  }
  answer_download(*c, *sim, std::move(items));
  if (HasFatalFailure()) return;

  ASSERT_EQ(sim->downloads().size(), 1u);
  // Held in a variable of its own so that the references taken below stay valid.
  const auto all = sim->downloads();
  const auto& files = all[0];
  ASSERT_EQ(files.size(), 4u);
  EXPECT_TRUE(files[0].complete);
  // A block's length includes its one code byte, so an empty file is just the closing block of
  // length 1.
  EXPECT_EQ(files[0].block_lengths, (std::vector<std::uint32_t>{1}));
  // The device is told a general text, not the "denied" of the source's own error.
  EXPECT_EQ(files[1].error_text, "Input/output error");
  // 32767 bytes and the code byte fill one block of 32768 exactly; the closing block of 1 follows.
  EXPECT_EQ(files[2].block_lengths, (std::vector<std::uint32_t>{32768, 1}));
  // One byte more no longer fits: 32767 bytes go into the first block, the last byte and its code
  // make a block of 2, then comes the closing 1. Both files follow the broken one, so its failure
  // did not stop the download.
  EXPECT_EQ(files[3].block_lengths, (std::vector<std::uint32_t>{32768, 2, 1}));
  EXPECT_EQ(files[3].data, pattern(32768));
  ASSERT_EQ(sim->statuses().size(), 1u);
  const auto statuses = sim->statuses();
  const auto& s = statuses[0];
  // Negative codes arrive as unsigned 64-bit numbers: this is 2^64 - 13, that is -13, and the
  // file's own code below is 2^64 - 11, that is -11.
  EXPECT_EQ(s.code, Integer::from_u64(18446744073709551603ULL));
  EXPECT_EQ(s.text, "Multi status");
  // Only the failed file is listed, under the path the device asked for; the three good ones are
  // not mentioned.
  EXPECT_EQ(s.payload,
            (Dictionary{{"broken",
                         Dictionary{{"DLFileErrorCode", Integer::from_u64(18446744073709551605ULL)},
                                    {"DLFileErrorString", "Input/output error"}}}}));
}

// The device reads a file past the bytes it keeps for inspection to its end, and counts it all.
TEST(SimChannelTest, DownloadLargerThanTheDeviceKeepsIsReadWhole) {
  SimDevice device;
  auto sim = downloading_device(device, Array{"big", "next"});
  auto c = open_channel(device, sim);
  auto m = next_message(*c);
  ASSERT_TRUE(m.has_value());
  // Derived from the sim's own limit, so the file stays 40000 bytes past it if that limit changes.
  const std::size_t size = Mb2Download::kKept + 40000;
  const Bytes big = pattern(size);
  std::vector<DownloadItem> items;
  items.push_back(DownloadItem::open("big", std::make_unique<MemorySource>(big)));
  items.push_back(DownloadItem::open("next", std::make_unique<MemorySource>(pattern(3))));
  answer_download(*c, *sim, std::move(items));
  if (HasFatalFailure()) return;
  const auto all = sim->downloads();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].size(), 2u);
  const auto& got = all[0][0];
  EXPECT_TRUE(got.complete);
  // Length and data differ on purpose: the length counts every byte received, the data stops at
  // kKept.
  EXPECT_EQ(got.length, size);
  EXPECT_EQ(got.data, Bytes(big.begin(), big.begin() + Mb2Download::kKept));
  // The small file after the big one shows that the device was still in step with the blocks when
  // the big one ended.
  EXPECT_EQ(all[0][1].data, pattern(3));
  EXPECT_EQ(all[0][1].length, 3u);
}

TEST(SimChannelTest, DisconnectBothWaysAndOnlyWhenNothingIsPending) {
  {
    // From the device.
    SimDevice device;
    auto sim = Mb2Sim::create(device.events());
    // Having read the device's disconnect, the host just closes; a DLMessageDisconnect in return
    // would break the script's expect_close.
    sim->send_message(Array{"DLMessageDisconnect", "___EmptyParameterString___"}).expect_close();
    auto c = open_channel(device, sim);
    auto m = next_message(*c);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->get<DlMessage::Disconnect>()->reason, "___EmptyParameterString___");
    c->close_without_disconnect();
    ASSERT_TRUE(sim->wait_finished());
    EXPECT_TRUE(sim->problems().empty());
  }
  {
    // The device has sent a message nobody read: the host closes without a word.
    SimDevice device;
    auto sim = Mb2Sim::create(device.events());
    sim->send_message(Array{"DLMessageGetFreeDiskSpace"}).expect_close();
    auto c = open_channel(device, sim);
    // The message must be on its way before disconnect() looks for pending input. Otherwise the
    // host could find nothing pending and send its own disconnect, which this script does not
    // expect.
    ASSERT_TRUE(device.events().wait_for("mobilebackup2:send DLMessageGetFreeDiskSpace"));
    // Holding the farewell back is not an error for the caller: the call still succeeds.
    ASSERT_TRUE(c->disconnect().has_value());
    ASSERT_TRUE(sim->wait_finished());
    EXPECT_TRUE(sim->problems().empty()) << sim->problems().front();
  }
}

TEST(SimChannelTest, HostileInput) {
  {
    // A path of 4097 bytes, a bad block code: the stream fails, the channel is the owner's
    // to end.
    for (auto bad : {UploadBytes().file(std::string(4097, 'p'), "h"),
                     UploadBytes().file("a", "b").block(0x07)}) {
      SimDevice device;
      auto sim = Mb2Sim::create(device.events());
      // After a broken stream the device must see only the close, neither a status nor a
      // disconnect.
      sim->upload(bad).expect_close();
      auto c = open_channel(device, sim);
      ASSERT_EQ(next_message(*c)->kind(), DlMessage::Kind::UploadFiles);
      auto stream = c->upload_stream();
      auto events = read_upload(*stream, *sim);
      // Only the common beginning is compared, since the two inputs break different rules and have
      // different details.
      EXPECT_TRUE(events.back().starts_with("fail raw stream violation: ")) << events.back();
      // The stream is given up before its connection is closed.
      stream.reset();
      c->close_without_disconnect();
      ASSERT_TRUE(sim->wait_finished());
    }
  }
  {
    // A message that is no array, then a good one; then an oversized frame, after which the
    // channel reads nothing and closes without DLMessageDisconnect.
    SimDevice device;
    auto sim = Mb2Sim::create(device.events());
    // The four raw bytes are a length field of 0x01000001 = 16777217, one more than the limit of
    // 16777216. No body follows, so the refusal has to come from the length alone.
    sim->send_value(Value(Dictionary{{"x", 1}}))
        .send_message(Array{"DLMessageGetFreeDiskSpace"})
        .send_raw(Bytes{0x01, 0x00, 0x00, 0x01})
        .send_message(Array{"DLMessageDeviceReady"})
        .expect_close();
    auto c = open_channel(device, sim);
    auto first = next_message(*c);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display(),
              "not a DeviceLink message: a dictionary instead of an array");
    // The frame itself was read to its end and only its content was wrong, so the next frame
    // starts where it should. The call after this one proves it.
    EXPECT_FALSE(first.error().channel_unusable());
    EXPECT_EQ(next_message(*c)->kind(), DlMessage::Kind::GetFreeDiskSpace);
    auto big = next_message(*c);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().display(), "frame of 16777217 bytes exceeds the limit of 16777216");
    EXPECT_TRUE(big.error().channel_unusable());
    // With the good message already sent, the next call shows that the error sticks. The channel
    // repeats FrameTooLarge instead of reading on, because it can no longer tell where a frame
    // begins.
    ASSERT_TRUE(device.events().wait_for("mobilebackup2:send DLMessageDeviceReady"));
    EXPECT_TRUE(next_message(*c).error().is_transport(wire::TransportError::Kind::FrameTooLarge));
    ASSERT_TRUE(c->disconnect().has_value());
    ASSERT_TRUE(sim->wait_finished());
    EXPECT_TRUE(sim->problems().empty()) << sim->problems().front();
  }
}

// The whole road: usbmuxd's tunnel, lockdown's StartService, TLS, then DeviceLink.
TEST(SimChannelTest, ThroughUsbmuxdAndLockdown) {
  auto mux_sim = testkit::UsbmuxdSim::start();
  ASSERT_NE(mux_sim, nullptr);
  testkit::MuxDevice attached;
  // The same id 4 ties together the attached device, its lockdown port, the service tunnels and
  // the host's connect calls below.
  attached.device_id = 4;
  mux_sim->attach(attached);
  SimDevice device;
  testkit::plug_lockdown(*mux_sim, 4, device);
  // The ports StartService hands out count up from 49152.
  for (std::uint16_t port = 49152; port < 49152 + 16; ++port)
    mux_sim->on_connect(4, port, testkit::device_tunnel(device, port));
  // Installed on the device instead of being opened directly, so that StartService can find it by
  // name; with ssl set, the service's connection has to go through TLS.
  auto sim = Mb2Sim::install(device, /*ssl=*/true);
  // The request carries no source and no options here, matching the std::nullopt and false given
  // to build_backup_request() below.
  sim->version_exchange().hello(2.0).expect_backup_request("udid-1");
  sim->upload(
      UploadBytes().file("Manifest.db", "udid-1/Manifest.db").data("SQLite format 3").eof().end());
  sim->expect_status().expect_disconnect();

  usbmux::MuxConfig config;
  config.endpoint = mux_sim->endpoint();
  const lockdown::MuxClientPort mux(usbmux::MuxClient{config});
  tls::DeviceTlsConnector connector(tls::CertPolicy::Strict);
  // The host uses the pair record of the test identity for the session and again for the service's
  // TLS.
  const auto record = *lockdown::parse_pair_record(testkit::test_identity().pair_record_bytes());
  wire::CancelToken token;
  auto client = lockdown::LockdownClient::connect(mux, 4, token);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  // The session comes before the service: the order is connect, start the session, then start the
  // service.
  ASSERT_TRUE(client->start_session(record, connector, token).has_value());
  // The mux and the device id are passed again because the service listens on a port of its own
  // and needs a second connection.
  auto service = client->start_service(mux, 4, testkit::kMb2Service, record, connector, token);
  ASSERT_TRUE(service.has_value()) << service.error().display();

  // The connection takes over the transport. From here the calls are those of the plain socket
  // tests, so DeviceLink does not need to know about TLS or the tunnel.
  DeviceLinkConnection c(std::move(service->transport));
  ASSERT_TRUE(c.exchange_versions(wire::deadline_after(kSoon), token).has_value());
  auto version = c.hello(wire::deadline_after(kSoon), token);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, 2.0);
  ASSERT_TRUE(
      c.send_process_message(build_backup_request({"udid-1", std::nullopt, false})).has_value());
  ASSERT_EQ(next_message(c)->kind(), DlMessage::Kind::UploadFiles);
  std::string content;
  {
    auto stream = c.upload_stream();
    EXPECT_EQ(read_upload(*stream, *sim, &content),
              (std::vector<std::string>{"start Manifest.db -> udid-1/Manifest.db", "data 15",
                                        "complete", "end"}));
  }
  // The 15 bytes are compared after their way through TLS and the tunnel, not just counted.
  EXPECT_EQ(content, "SQLite format 3");
  ASSERT_TRUE(c.send_status_response(DlStatus{}).has_value());
  ASSERT_TRUE(c.disconnect().has_value());
  ASSERT_TRUE(sim->wait_finished());
  EXPECT_TRUE(sim->problems().empty()) << sim->problems().front();
  // The close must reach the device through the tunnel as well, not merely end the host's side.
  EXPECT_TRUE(device.events().wait_for("mobilebackup2:host closed"));
}

}  // namespace
}  // namespace lk::devicelink
