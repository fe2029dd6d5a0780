/*
 * Checks framing over a scripted transport, together with the error texts and the timeout
 * conversion. A frame is a four-byte big-endian length followed by the body. The tests queue
 * bytes, timeouts, errors and closes in a MemoryTransport, then call read_frame() with a
 * FrameReader that keeps partial progress between calls. An empty result means no complete frame
 * yet, so the same reader must be used again to continue.
 */
#include "lk/wire/frame.hpp"

#ifdef _WIN32
#include <winsock2.h>
// windows.h after Winsock, which it would otherwise shadow with the old one.
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>

#include "lk/testkit/memory_transport.hpp"

namespace lk::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testkit::MemoryTransport;

// Builds the expected wire form by hand, without write_frame(), so a mistake there cannot hide
// itself: "second" becomes 0, 0, 0, 6 and then its six bytes.
Bytes frame_of(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads until a complete body or an error; counts the passes that found no data.
Result<Bytes, TransportError> read_one(FrameReader& r, Transport& t, int* empty_passes = nullptr) {
  for (;;) {
    auto got = read_frame(r, t);
    if (!got) return make_unexpected(got.error());
    // Two layers are unwrapped here: the Result, then the optional that stays empty while the
    // frame is incomplete.
    if (*got) return std::move(**got);
    if (empty_passes) ++*empty_passes;
  }
}

// The first frame has 24 bytes, four of header and 20 of body. The script cuts it after byte 2,
// inside the header, and after byte 9, five bytes into the body, so progress must survive in both
// places.
TEST(ReadFrame, TimeOutsInTheHeaderAndTheBodyLoseNothing) {
  const Bytes first = frame_of(text_bytes("<plist>first</plist>"));
  const Bytes second = frame_of(text_bytes("second"));
  MemoryTransport t;
  t.then_bytes({first.begin(), first.begin() + 2})
      .then_timeout()
      .then_bytes({first.begin() + 2, first.begin() + 9})
      .then_timeout()
      .then_timeout()
      .then_bytes({first.begin() + 9, first.end()})
      .then_bytes(second);
  FrameReader r(16 * 1024 * 1024);

  auto pass = read_frame(r, t);
  ASSERT_TRUE(pass);
  // A timeout is a success without a body, not an error; in_frame() tells it apart from an idle
  // stream, since two header bytes are already held.
  EXPECT_FALSE(*pass);
  EXPECT_TRUE(r.in_frame());
  int empty = 0;
  auto body = read_one(r, t, &empty);
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, text_bytes("<plist>first</plist>"));
  // The script has three timeouts, but the pass above already used up the first.
  EXPECT_EQ(empty, 2);
  EXPECT_FALSE(r.in_frame());
  auto next = read_one(r, t);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, text_bytes("second"));
}

TEST(ReadFrame, ByteByByteFramesAndAnEmptyBody) {
  // A length of zero is a complete frame. It must come back as a present but empty body, which
  // differs from the empty optional of a timeout.
  Bytes stream = frame_of({});
  Bytes a = frame_of(text_bytes("abc"));
  stream.insert(stream.end(), a.begin(), a.end());
  MemoryTransport t(/*max_read=*/1);
  t.then_bytes(stream);
  FrameReader r(16);
  auto empty = read_one(r, t);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto abc = read_one(r, t);
  ASSERT_TRUE(abc);
  EXPECT_EQ(*abc, text_bytes("abc"));
  // The script has run out between two frames, and that end of stream is reported as Closed as
  // well.
  auto end = read_frame(r, t);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), TransportError::Kind::Closed);
}

TEST(ReadFrame, OversizeIsRefusedOnEveryLaterCall) {
  MemoryTransport t;
  // The header reads 0x01000001, which is 16,777,217: one more than the limit set below.
  t.then_bytes({0x01, 0x00, 0x00, 0x01}).then_bytes(frame_of(text_bytes("never read")));
  FrameReader r(16'777'216);
  // The first call reads the header; the later ones must repeat the same error without reading on,
  // because the stream's position can no longer be trusted to be at a frame start.
  for (int call = 0; call < 3; ++call) {
    auto got = read_frame(r, t);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TransportError::Kind::FrameTooLarge);
    EXPECT_EQ(got.error().len(), 16'777'217u);
    EXPECT_EQ(got.error().limit(), 16'777'216u);
    EXPECT_EQ(got.error().display(), "frame of 16777217 bytes exceeds the limit of 16777216");
  }
  EXPECT_EQ(t.steps_left(), 1u) << "nothing past the header may be consumed";
}

TEST(ReadFrame, PeerClosingInsideAFrameIsClosed) {
  const Bytes f = frame_of(text_bytes("body"));
  // Two bytes end inside the header; six end after the header and two of the four body bytes.
  for (std::size_t cut : {std::size_t{2}, std::size_t{6}}) {
    MemoryTransport t;
    t.then_bytes({f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut)}).then_eof();
    FrameReader r(1024);
    auto got = read_one(r, t);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TransportError::Kind::Closed) << "cut at " << cut;
    EXPECT_TRUE(is_disconnect(got.error()));
  }
}

TEST(ReadFrame, ReadErrorsAreClassified) {
  const Bytes f = frame_of(text_bytes("ok"));
  {
    MemoryTransport t;  // an interrupted read is repeated within the same call
    t.then_bytes({f.begin(), f.begin() + 3})
        .then_error(IoError::from_errno(EINTR))
        .then_bytes({f.begin() + 3, f.end()});
    FrameReader r(1024);
    auto got = read_frame(r, t);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, text_bytes("ok"));
  }
  {
    MemoryTransport t;  // ended by a waker
    // On the read side ECANCELED turns into Cancelled and is no longer an Io error, so it does not
    // count as a disconnect.
    t.then_error(IoError::from_errno(ECANCELED));
    FrameReader r(1024);
    auto got = read_frame(r, t);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "cancelled");
    EXPECT_FALSE(is_disconnect(got.error()));
  }
  {
    MemoryTransport t;
    t.then_error(IoError::from_errno(ECONNRESET));
    FrameReader r(1024);
    auto got = read_frame(r, t);
    ASSERT_FALSE(got);
    // Stops the test unless the kind is Io, since io_error() is dereferenced on the next line.
    ASSERT_EQ(got.error().kind(), TransportError::Kind::Io);
    EXPECT_EQ(got.error().io_error()->kind, IoKind::ConnectionReset);
    EXPECT_TRUE(is_disconnect(got.error()));
    EXPECT_EQ(got.error().display(), "I/O error: " + IoError::from_errno(ECONNRESET).text);
  }
}

TEST(WriteFrame, WritesTheLengthThenTheBody) {
  MemoryTransport t;
  ASSERT_TRUE(write_frame(t, text_bytes("hi")));
  // An empty body still sends its four length bytes.
  ASSERT_TRUE(write_frame(t, {}));
  EXPECT_EQ(t.written(), (Bytes{0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0}));
}

// Unlike read_frame(), which maps ECANCELED to Cancelled, the write side leaves it as an Io error.
TEST(WriteFrame, FailuresAreIoEvenWhenAborted) {
  MemoryTransport t;
  t.fail_writes(IoError::from_errno(ECANCELED));
  auto r = write_frame(t, text_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Io);
}

TEST(WriteFrame, BodyOfFourGibibytesIsRefusedBeforeAnythingIsWritten) {
  // 2^32 is one more than the largest length four bytes can hold, 4,294,967,295. The shift needs a
  // 64-bit size_t.
  const std::size_t len = std::size_t{1} << 32;
  // Address space only: the check must come before any byte is touched.
#ifdef _WIN32
  void* p = ::VirtualAlloc(nullptr, len, MEM_RESERVE, PAGE_NOACCESS);
  if (p == nullptr) GTEST_SKIP() << "no room for a 4 GiB reservation";
#else
  // PROT_NONE makes any access to the body fault, so reading even one byte before the length check
  // would crash the test.
  void* p = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no room for a 4 GiB reservation";
#endif
  MemoryTransport t;
  auto r = write_frame(t, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), len));
#ifdef _WIN32
  ::VirtualFree(p, 0, MEM_RELEASE);
#else
  ::munmap(p, len);
#endif
  // The mapping is released before this point because a failed ASSERT returns from the test at
  // once and would leak it.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "frame of 4294967296 bytes exceeds the limit of 4294967295");
  EXPECT_TRUE(t.written().empty());
}

TEST(TransportError, DisplayTextsAndDisconnects) {
  struct Row {
    TransportError e;
    const char* text;
    bool disconnect;
  };
  // The system texts and numbers in the non-Windows rows are those of Linux; the Windows rows
  // leave the text null and compare with the error's own text.
  const Row rows[] = {
      {TransportError::io(IoError::custom(IoKind::Other, "boom")), "I/O error: boom", false},
#ifdef _WIN32
      {TransportError::io(IoError::from_os(WSAECONNRESET)), nullptr, true},
      {TransportError::io(IoError::from_os(ERROR_OPERATION_ABORTED)), nullptr, false},
#else
      {TransportError::io(IoError::from_errno(EPIPE)), "I/O error: Broken pipe (os error 32)",
       true},
#endif
      {TransportError::io(IoError::custom(IoKind::UnexpectedEof, "eof")), "I/O error: eof", true},
#ifndef _WIN32
      {TransportError::io(IoError::from_errno(ECONNABORTED)),
       "I/O error: Software caused connection abort (os error 103)", true},
#endif
      {TransportError::closed(), "connection closed by the peer", true},
      {TransportError::cancelled(), "cancelled", false},
      {TransportError::deadline_exceeded(), "deadline exceeded", false},
      {TransportError::frame_too_large(5, 4), "frame of 5 bytes exceeds the limit of 4", false},
      {TransportError::desync("lost"), "stream desynchronised: lost", false},
      {TransportError::invalid_endpoint("x"), "invalid endpoint x", false},
      {TransportError::unsupported_endpoint("UNIX:/p"),
       "endpoint not supported on this platform: UNIX:/p", false},
  };
  for (const auto& r : rows) {
    // System texts (nullptr) depend on the system's language; their form is fixed.
    const std::string want = r.text != nullptr ? r.text : "I/O error: " + r.e.io_error()->text;
    EXPECT_EQ(format_transport_error(r.e), want);
    EXPECT_EQ(is_disconnect(r.e), r.disconnect) << want;
  }
  EXPECT_EQ(base::describe_string(TransportError::frame_too_large(5, 4)),
            "FrameTooLarge { len: 5, limit: 4 }");
  EXPECT_EQ(base::describe_string(TransportError::desync("lost")), "Desync(\"lost\")");
}

// No timeout is passed on as 0, so a real duration of zero has to be refused or it would mean
// waiting without limit. Fractions round up for the same reason: 1 ns becomes 1 ms and 1,500 us
// become 2 ms.
TEST(TimeoutMillis, RoundsUpSaturatesAndRefusesZero) {
  using namespace std::chrono;
  EXPECT_EQ(timeout_millis(std::nullopt).value(), 0u);
  EXPECT_EQ(timeout_millis(microseconds(1500)).value(), 2u);
  EXPECT_EQ(timeout_millis(milliseconds(1)).value(), 1u);
  EXPECT_EQ(timeout_millis(nanoseconds(1)).value(), 1u);
  // 200 years are about 6.3 * 10^12 ms, far beyond 32 bits, so the result stops at the largest
  // value instead of wrapping to a short timeout.
  EXPECT_EQ(timeout_millis(hours(24 * 365 * 200)).value(), 4'294'967'295u);
  auto zero = timeout_millis(nanoseconds(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, IoKind::InvalidInput);
  EXPECT_EQ(zero.error().text, "cannot set a 0 duration timeout");
}

}  // namespace
}  // namespace lk::wire
