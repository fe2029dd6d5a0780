// The DeviceLink connection over scripted reads: resumable frames, the frame
// limit and what an oversized frame leaves behind, the version exchange, what
// is sent, and the two closings.
#include <gtest/gtest.h>

#include "lk/testkit/device_log.hpp"
#include "test_util.hpp"

namespace lk::devicelink {
namespace {

using testing::Bytes;
using testing::frame;
using testing::frame_of;
using testkit::MemoryTransport;
using wire::TransportError;
using wire::plist::Array;
using wire::plist::Dictionary;
using wire::plist::Integer;
using wire::plist::Value;

// Braced items convert to Value one by one, so strings, numbers and dictionaries can be mixed in
// one DeviceLink message literal.
Value arr(std::initializer_list<Value> items) { return Value(Array(items)); }

// mem has to stay declared above c. The connection works on mem through Borrowed, and members are
// destroyed in reverse order, so the connection goes first. Tests script reads and inspect written
// bytes through t while c uses the same transport.
struct Fixture {
  MemoryTransport mem;
  MemoryTransport* t = &mem;
  DeviceLinkConnection c;
  explicit Fixture(std::size_t max_read = 0)
      : mem(max_read), c(std::make_unique<testing::Borrowed>(mem)) {}
};

// The frames the host wrote, decoded.
std::vector<Value> written_frames(const Bytes& b) {
  std::vector<Value> out;
  std::size_t p = 0;
  // The loop needs a whole four-byte length field to go on, so one to three stray bytes at the end
  // stop it and leave p short of the size.
  while (p + 4 <= b.size()) {
    // The length is big-endian: 00 00 01 02 gives 258. The bytes are widened before shifting
    // because a first byte of 0x80 or more shifted by 24 would not fit a signed 32-bit int.
    const std::size_t n = (std::size_t{b[p]} << 24) | (std::size_t{b[p + 1]} << 16) |
                          (std::size_t{b[p + 2]} << 8) | b[p + 3];
    out.push_back(*wire::decode_plist(std::span<const std::uint8_t>(b.data() + p + 4, n), 1 << 24));
    p += 4 + n;
  }
  // Catches stray bytes after the last frame, which the returned list alone would not show.
  EXPECT_EQ(p, b.size());
  return out;
}

// Each timeout makes receive_message return success with an empty optional, and the connection
// keeps the bytes it already has. The fourth call joins the pieces into one message, so a timeout
// in the middle of a frame costs nothing but another call.
TEST(ConnectionTest, FramesResumeAcrossReadTimeouts) {
  Fixture f(1);
  const Bytes whole =
      frame(arr({"DLMessageMoveFiles", Dictionary{{"a", "b"}}, Dictionary{}, 12.5}));
  // Cut inside the length field, at its end, and inside the body.
  f.t->then_bytes({whole.begin(), whole.begin() + 2}).then_timeout();
  // These two bytes complete the length, so the second timeout falls where the size is known but
  // no body byte has arrived.
  f.t->then_bytes({whole.begin() + 2, whole.begin() + 4}).then_timeout();
  f.t->then_bytes({whole.begin() + 4, whole.begin() + 20}).then_timeout();
  f.t->then_bytes({whole.begin() + 20, whole.end()});
  // Nothing has been received yet, so this one-second slice was set when the connection was built.
  EXPECT_EQ(f.t->read_timeout(), std::chrono::nanoseconds(std::chrono::seconds(1)));
  wire::CancelToken token;
  // The capture is a shared instance, so entries left by earlier tests would upset the count
  // below.
  testkit::LogCapture::instance().clear();
  for (int i = 0; i < 3; ++i) {
    auto r = f.c.receive_message(token);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(f.c.holds_partial_frame());
  }
  auto r = f.c.receive_message(token);
  ASSERT_TRUE(r.has_value() && r->has_value());
  // The device sent DLMessageMoveFiles. Both the kind and the logged name show it folded into the
  // MoveItems form.
  EXPECT_EQ((*r)->kind(), DlMessage::Kind::MoveItems);
  EXPECT_FALSE(f.c.holds_partial_frame());
  auto trace =
      testkit::LogCapture::instance().find("lk_devicelink::message", "DeviceLink message received");
  // Four calls give one entry, because the log line belongs to a completed message and not to a
  // read attempt.
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].fields["message_name"], "DLMessageMoveItems");
  // The logged size is the body alone, without the four-byte length field.
  EXPECT_EQ(trace[0].fields["bytes"], std::to_string(whole.size() - 4));
}

// Each bad frame is taken off the stream whole before its error is returned. The next call
// therefore starts at a length field, and the valid fourth message still arrives after three
// failures.
TEST(ConnectionTest, UndecodableAndUnparsableFramesAreConsumed) {
  Fixture f;
  f.t->then_bytes(frame_of({}));
  f.t->then_bytes(frame(Value(Dictionary{})));
  f.t->then_bytes(frame(arr({"DLMessageCopyItem", "a"})));
  f.t->then_bytes(frame(arr({"DLMessageDeviceReady"})));
  wire::CancelToken token;
  auto empty = f.c.receive_message(token);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), DeviceLinkError::Kind::Plist);
  EXPECT_EQ(f.c.receive_message(token).error().display(),
            "not a DeviceLink message: a dictionary instead of an array");
  EXPECT_EQ(f.c.receive_message(token).error().kind(), DeviceLinkError::Kind::BadArguments);
  auto ready = f.c.receive_message(token);
  ASSERT_TRUE(ready.has_value() && ready->has_value());
  EXPECT_EQ((*ready)->kind(), DlMessage::Kind::DeviceReady);
  // The script has run out by now, which the connection reports as a close by the peer.
  EXPECT_EQ(f.c.receive_message(token).error().display(), "connection closed by the peer");
}

TEST(ConnectionTest, FrameLimit) {
  {
    // 16 MiB exactly is a frame: its body is awaited (here the device closes
    // first).
    Fixture f;
    // 0x01000000 is 16777216, equal to the limit, so the length is accepted and the single body
    // byte is kept as a partial frame.
    f.t->then_bytes({0x01, 0x00, 0x00, 0x00, 'x'});
    auto r = f.c.receive_message(wire::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_transport(TransportError::Kind::Closed));
    EXPECT_TRUE(f.c.holds_partial_frame());
  }
  // One byte more leaves the stream out of step: nothing is read after it,
  // ever.
  Fixture f;
  // 0x01000001 is 16777217. A good frame is queued behind it so that any further read would show
  // up as a used script step.
  f.t->then_bytes({0x01, 0x00, 0x00, 0x01}).then_bytes(frame(arr({"DLMessageDeviceReady"})));
  wire::CancelToken token;
  auto r = f.c.receive_message(token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "frame of 16777217 bytes exceeds the limit of 16777216");
  EXPECT_TRUE(r.error().channel_unusable());
  EXPECT_TRUE(f.c.out_of_step());
  // Taken after the failure, so the comparison further down covers the repeated receives, the
  // receive with a deadline and the upload stream together.
  const std::size_t left = f.t->steps_left();
  for (int i = 0; i < 2; ++i) {
    auto again = f.c.receive_message(token);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is_transport(TransportError::Kind::FrameTooLarge));
  }
  EXPECT_FALSE(
      f.c.receive_with_deadline(wire::deadline_after(std::chrono::seconds(5)), token).has_value());
  // The upload stream reads through the same connection, so it has to refuse as well once the
  // stream is out of step.
  auto stream = f.c.upload_stream();
  EXPECT_FALSE(stream->next_event(token).has_value());
  EXPECT_EQ(f.t->steps_left(), left);
  // The device's unread bytes make the close a silent one.
  ASSERT_TRUE(f.c.disconnect().has_value());
  EXPECT_TRUE(f.c.is_closed());
}

TEST(ConnectionTest, VersionExchange) {
  struct Row {
    std::uint64_t major, minor;
    std::string error;  // empty: accepted
  };
  // The pair is compared with 400.0 major first: 300.7 passes because 300 is below 400 whatever
  // the minor, while 400.1 and 401.0 are both above.
  const Row rows[] = {{300, 7, ""},
                      {400, 0, ""},
                      {0, 0, ""},
                      {400, 1, "unsupported DeviceLink version 400.1"},
                      {401, 0, "unsupported DeviceLink version 401.0"}};
  for (const auto& row : rows) {
    Fixture f;
    f.t->then_bytes(frame(arr({"DLMessageVersionExchange", row.major, row.minor})));
    // An accepted exchange also waits for this message after replying. A rejected one ends before
    // reaching it.
    f.t->then_bytes(frame(arr({"DLMessageDeviceReady"})));
    auto r =
        f.c.exchange_versions(wire::deadline_after(std::chrono::seconds(5)), wire::CancelToken());
    if (row.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // The reply carries 400 for each accepted row, even when the device announced 300 or 0.
      EXPECT_EQ(written_frames(f.t->written()),
                std::vector<Value>{arr({"DLMessageVersionExchange", "DLVersionsOk", 400})});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), row.error);
      // A version that is too new is refused before any reply goes out.
      EXPECT_TRUE(f.t->written().empty());
    }
  }
  {
    Fixture f;
    f.t->then_bytes(frame(arr({"DLMessageDeviceReady"})));
    auto r = f.c.exchange_versions(wire::Deadline::none(), wire::CancelToken());
    EXPECT_EQ(r.error().display(),
              "not a DeviceLink message: expected DLMessageVersionExchange "
              "first, got DLMessageDeviceReady");
  }
  {
    Fixture f;
    f.t->then_bytes(frame(arr({"DLMessageVersionExchange", 400, 0})));
    f.t->then_bytes(frame(arr({"DLMessageVersionExchange", 400, 0})));
    auto r = f.c.exchange_versions(wire::Deadline::none(), wire::CancelToken());
    EXPECT_EQ(r.error().display(),
              "not a DeviceLink message: expected DLMessageDeviceReady, got "
              "DLMessageVersionExchange");
    EXPECT_EQ(written_frames(f.t->written()).size(),
              1u);  // DLVersionsOk went out first
  }
}

TEST(ConnectionTest, DeadlineAndCancel) {
  {
    Fixture f;
    f.t->then_bytes(frame(arr({"DLMessageDeviceReady"})));
    // The queued frame must survive the call: a deadline that has already passed is noticed before
    // the transport is read, so the step count stays the same.
    const std::size_t left = f.t->steps_left();
    auto r = f.c.receive_with_deadline(wire::Deadline::at_instant(base::MonoClock::now()),
                                       wire::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "deadline exceeded");
    EXPECT_EQ(f.t->steps_left(), left);
    // The one-second slice is still in force after a receive with a deadline, so later plain
    // receives keep their usual wait.
    EXPECT_EQ(f.t->read_timeout(), std::chrono::nanoseconds(std::chrono::seconds(1)));
  }
  {
    // A partial frame survives a cancel and is continued under a fresh token.
    Fixture f;
    const Bytes whole = frame(arr({"DLMessageDeviceReady"}));
    // Six bytes are the length field and two bytes of the body.
    f.t->then_bytes({whole.begin(), whole.begin() + 6})
        .then_timeout()
        .then_bytes({whole.begin() + 6, whole.end()});
    wire::CancelToken token;
    ASSERT_FALSE(f.c.receive_message(token)->has_value());
    token.cancel(wire::CancelReason::User);
    EXPECT_TRUE(f.c.receive_message(token).error().is_cancelled());
    // Both receive calls check the token, and neither drops the six bytes already held.
    EXPECT_TRUE(f.c.receive_with_deadline(wire::Deadline::none(), token).error().is_cancelled());
    auto r = f.c.receive_message(wire::CancelToken());
    ASSERT_TRUE(r.has_value() && r->has_value());
  }
  {
    // A read failure under a live token is the I/O error itself.
    Fixture f;
    wire::CancelToken token;
    f.t->then_error(wire::IoError::custom(wire::IoKind::ConnectionReset, "reset"));
    EXPECT_EQ(f.c.receive_message(token).error().display(), "I/O error: reset");
  }
}

TEST(ConnectionTest, StatusAndProcessMessages) {
  Fixture f;
  ASSERT_TRUE(f.c.send_status_response(DlStatus{}).has_value());
  ASSERT_TRUE(
      f.c.send_status_response(file_error_status(DlFileError::OperationNotSupported)).has_value());
  Dictionary payload{{"k", "v"}};
  ASSERT_TRUE(f.c.send_status_response(
                     DlStatus{payload, std::string(), DlFileError::MultiStatus, std::nullopt})
                  .has_value());
  ASSERT_TRUE(f.c.send_process_message(Dictionary{{"MessageName", "Backup"}}).has_value());
  auto frames = written_frames(f.t->written());
  ASSERT_EQ(frames.size(), 4u);
  // A default status still fills all four slots: code 0, the placeholder string for the missing
  // text and an empty dictionary for the missing payload.
  EXPECT_EQ(frames[0],
            arr({"DLMessageStatusResponse", 0, "___EmptyParameterString___", Dictionary{}}));
  EXPECT_EQ(frames[1], arr({"DLMessageStatusResponse", Integer::from_u64(UINT64_MAX),
                            "Operation not supported", Dictionary{}}));
  // 18446744073709551603 is 2^64 - 13, the unsigned 64-bit form of -13, just as UINT64_MAX is that
  // of -1.
  EXPECT_EQ(frames[2], arr({"DLMessageStatusResponse", Integer::from_u64(18446744073709551603ULL),
                            "", payload}));
  EXPECT_EQ(frames[3], arr({"DLMessageProcessMessage", Dictionary{{"MessageName", "Backup"}}}));
  // Codes above the signed range travel as 16-byte integers (marker 0x14).
  const Bytes one =
      frame(arr({"DLMessageStatusResponse", Integer::from_u64(UINT64_MAX), "x", Dictionary{}}));
  EXPECT_NE(std::find(one.begin(), one.end(), std::uint8_t{0x14}), one.end());

  // Set after the written frames were checked, since sends from here on fail.
  f.t->fail_writes(wire::IoError::custom(wire::IoKind::BrokenPipe, "pipe"));
  EXPECT_EQ(f.c.send_process_message(Dictionary{}).error().display(), "I/O error: pipe");
}

// A message carrying a secret goes out as the plain one would, and is gone from the caller's
// hands afterwards, also when the write fails and on a closed channel.
TEST(ConnectionTest, ASecretProcessMessageIsSentAsAnyOtherAndEmptiedEveryWay) {
  // Kept const as a reference copy, because each send empties the dictionary it is given and
  // message has to be refilled from it.
  const Dictionary request{{"MessageName", "ChangePassword"}, {"OldPassword", "pw"}};
  Fixture f;
  Dictionary message = request;
  ASSERT_TRUE(f.c.send_secret_process_message(message).has_value());
  EXPECT_TRUE(message.empty());
  auto frames = written_frames(f.t->written());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], arr({"DLMessageProcessMessage", request}));

  f.t->fail_writes(wire::IoError::custom(wire::IoKind::BrokenPipe, "pipe"));
  message = request;
  EXPECT_EQ(f.c.send_secret_process_message(message).error().display(), "I/O error: pipe");
  EXPECT_TRUE(message.empty());

  f.c.close_without_disconnect();
  message = request;
  EXPECT_FALSE(f.c.send_secret_process_message(message).has_value());
  EXPECT_TRUE(message.empty());
}

// disconnect first looks for unread device data with a short read. A timeout or end of stream
// means there is none and DLMessageDisconnect is sent; otherwise the channel is closed without
// writing. Both ways count as success.
TEST(ConnectionTest, DisconnectOnlyWhenNothingIsPending) {
  {
    Fixture f;
    f.t->then_timeout();
    ASSERT_TRUE(f.c.disconnect().has_value());
    EXPECT_EQ(written_frames(f.t->written()),
              std::vector<Value>{arr({"DLMessageDisconnect", "___EmptyParameterString___"})});
    // The one-millisecond time-out of that short read is left in place, as the channel is
    // finished.
    EXPECT_EQ(f.t->read_timeout(), std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  }
  {
    Fixture f;
    f.t->then_eof();  // the device already closed: nothing unread, so the
                      // message is sent
    ASSERT_TRUE(f.c.disconnect().has_value());
    EXPECT_FALSE(f.t->written().empty());
  }
  {
    Fixture f;
    f.t->then_bytes(frame(arr({"DLMessageDeviceReady"})));
    testkit::LogCapture::instance().clear();
    ASSERT_TRUE(f.c.disconnect().has_value());
    EXPECT_TRUE(f.t->written().empty());
    EXPECT_EQ(testkit::LogCapture::instance()
                  .find("lk_devicelink::connection",
                        "the device sent a message the host did not read; "
                        "closing without DLMessageDisconnect")
                  .size(),
              1u);
  }
  {
    Fixture f;
    // The length promises nine bytes and one arrives. The receive uses up the timeout step, so it
    // is the partial frame held by the connection, not a new read, that makes the close silent.
    f.t->then_bytes({0, 0, 0, 9, 1}).then_timeout();
    ASSERT_FALSE(f.c.receive_message(wire::CancelToken())->has_value());
    ASSERT_TRUE(f.c.disconnect().has_value());
    EXPECT_TRUE(f.t->written().empty());
    // After disconnect a send fails with the same error as a close by the peer, even though the
    // host closed the channel.
    EXPECT_EQ(f.c.send_status_response(DlStatus{}).error().display(),
              "connection closed by the peer");
  }
  {
    Fixture f;
    f.c.close_without_disconnect();
    EXPECT_TRUE(f.c.is_closed());
  }
}

}  // namespace
}  // namespace lk::devicelink
