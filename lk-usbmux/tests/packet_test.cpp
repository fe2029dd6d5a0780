/*
 * Exercises the parts of the usbmux client that need no daemon: reading and writing packets,
 * classifying replies, tags, duration text, hashing, reconnect delays and masking. The reader
 * tests script a MemoryTransport with bytes, time-outs, an error or an end of stream, and pull
 * packets through a PacketReader that keeps partial data between calls. A packet body then passes
 * through decode_mux_body and check_mux_result, which tells a result from plain data. The
 * remaining tests feed fixed inputs to small functions and compare exact values or texts.
 */
#include "lk/usbmux/packet.hpp"

#include <gtest/gtest.h>

#include "lk/testkit/usbmuxd.hpp"
#include "lk/usbmux/client.hpp"
#include "lk/usbmux/device.hpp"
#include "lk/usbmux/siphash.hpp"
#include "lk/usbmux/watcher.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace lk::usbmux {
namespace {

namespace plist = wire::plist;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testkit::mux_packet;
using testkit::mux_plist_packet;

// The number is signed so that tests can also build a reply with a negative one.
plist::Dictionary result_dict(std::int64_t n) {
  return plist::Dictionary{{"MessageType", plist::Value("Result")}, {"Number", plist::Value(n)}};
}

// Reads until a packet or an error, the way callers loop over read time-outs.
lk::Result<MuxPacket, MuxError> read_packet(PacketReader& r, wire::Transport& t) {
  // The limit of 100 rounds makes a reader that never completes a packet fail the test instead of
  // hanging it.
  for (int i = 0; i < 100; ++i) {
    // There are three outcomes: an error, an empty optional when the packet is not complete yet,
    // or the packet itself.
    auto got = read_mux_packet(r, t);
    if (!got) return make_unexpected(got.error());
    if (*got) return std::move(**got);
  }
  return make_unexpected(MuxError::protocol("no packet"));
}

TEST(PacketReader, HeaderChecks) {
  struct Row {
    std::uint32_t length, version, message;
    std::string error;  // empty: the header passes
  };
  // The length includes the 16-byte header, so 15 is too short and 16 means an empty body. The
  // largest length allowed is 1048576, one below the second row.
  const Row rows[] = {
      {15, 1, 8, "usbmuxd protocol violation: packet length 15 out of range"},
      {1048577, 1, 8, "usbmuxd protocol violation: packet length 1048577 out of range"},
      {16, 0, 8, "usbmuxd protocol violation: unexpected packet version 0 message 8"},
      {16, 1, 7, "usbmuxd protocol violation: unexpected packet version 1 message 7"},
      {16, 1, 8, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    testkit::MemoryTransport t;
    // Only a header is sent, even where its length claims a body of a megabyte. The refusal
    // therefore has to come from the header alone, before any body is read.
    t.then_bytes(mux_packet(row.length, row.version, row.message, 9, {}));
    PacketReader r;
    auto got = read_packet(r, t);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->tag, 9u);
      EXPECT_TRUE(got->body.empty());
      // An empty body is no property list.
      EXPECT_EQ(decode_mux_body(got->body).error().kind(), MuxError::Kind::Plist);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), row.error);
      // A reader read again after a header error stays refused.
      EXPECT_EQ(read_mux_packet(r, t).error().display(), "usbmuxd protocol violation: short packet header");
    }
  }
}

TEST(PacketReader, AssemblesAPacketSplitOverReadsWithTimeOuts) {
  const Bytes packet = mux_plist_packet(result_dict(0), 77);
  testkit::MemoryTransport t(3);  // at most 3 bytes per read
  // The cuts fall at byte 10, inside the 16-byte header, and at byte 40, inside the body. The
  // reader has to keep its partial data across a time-out in both stages.
  t.then_bytes(Bytes(packet.begin(), packet.begin() + 10)).then_timeout();
  t.then_bytes(Bytes(packet.begin() + 10, packet.begin() + 40)).then_timeout();
  t.then_bytes(Bytes(packet.begin() + 40, packet.end()));
  t.then_bytes(mux_plist_packet(result_dict(1), 78));
  PacketReader r;
  int nothing_yet = 0;
  std::optional<MuxPacket> first;
  while (!first) {
    auto got = read_mux_packet(r, t);
    ASSERT_TRUE(got) << got.error().display();
    if (*got) first = std::move(**got);
    else ++nothing_yet;
  }
  // Each scripted time-out shows up as one empty result. The short reads of 3 bytes do not,
  // because the reader goes on reading after them.
  EXPECT_EQ(nothing_yet, 2);
  EXPECT_EQ(first->tag, 77u);
  auto reply = check_mux_result(decode_mux_body(first->body).value());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result()->number, 0u);
  // Nothing of the next packet was taken by the first.
  auto second = read_packet(r, t);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tag, 78u);
}

TEST(PacketReader, EndOfStreamAndReadErrors) {
  testkit::MemoryTransport closed;
  // Three bytes are less than a header, yet the end of the stream is reported as a closed
  // connection and not as a protocol violation.
  closed.then_bytes({1, 2, 3}).then_eof();
  PacketReader r;
  EXPECT_EQ(read_packet(r, closed).error().display(), "connection closed by the peer");

  testkit::MemoryTransport aborted;
  // An aborted read has to come out as a cancellation, so that callers can tell it from a broken
  // connection.
  aborted.then_error(wire::IoError::custom(wire::IoKind::Aborted, "aborted"));
  PacketReader r2;
  EXPECT_TRUE(read_packet(r2, aborted).error().is_cancelled());
}

TEST(CheckMuxResult, Classification) {
  struct Row {
    plist::Dictionary reply;
    std::string expect;  // describe of the reply, or the error text
  };
  // Numbers 3 and 4 share the meaning ConnectionRefused, but the raw number is kept beside it. An
  // unlisted number such as 7 becomes Other. A dictionary without MessageType is taken as data,
  // while a MessageType of the wrong type is an error.
  const Row rows[] = {
      {result_dict(0), "Result(Ok, 0)"},
      {result_dict(3), "Result(ConnectionRefused, 3)"},
      {result_dict(4), "Result(ConnectionRefused, 4)"},
      {result_dict(6), "Result(BadVersion, 6)"},
      {result_dict(7), "Result(Other(7), 7)"},
      {plist::Dictionary{{"BUID", plist::Value("x")}}, "Data { keys: [\"BUID\"] }"},
      {result_dict(-1), "usbmuxd protocol violation: Result without a valid Number"},
      {plist::Dictionary{{"MessageType", plist::Value("Result")}}, "usbmuxd protocol violation: Result without a valid Number"},
      {plist::Dictionary{{"MessageType", plist::Value("Result")}, {"Number", plist::Value("0")}},
       "usbmuxd protocol violation: Result without a valid Number"},
      {plist::Dictionary{{"MessageType", plist::Value(1)}}, "usbmuxd protocol violation: MessageType is not a string"},
      {plist::Dictionary{{"MessageType", plist::Value("Attached")}},
       "usbmuxd protocol violation: unexpected Attached message instead of a reply"},
  };
  for (const Row& row : rows) {
    auto got = check_mux_result(row.reply);
    EXPECT_EQ(got ? base::describe_string(*got) : got.error().display(), row.expect);
  }
  // 2 to the power of 63 is one more than a signed 64-bit integer can hold, so this Number is
  // positive and still invalid.
  const plist::Dictionary huge{{"MessageType", plist::Value("Result")},
                               {"Number", plist::Value(plist::Integer::from_u64(1ULL << 63))}};
  EXPECT_FALSE(check_mux_result(huge));
}

TEST(ResultErrors, CommandErrorsAndTexts) {
  // Of these results, only the refused connection puts the port into its text; the others are
  // called with 0.
  EXPECT_EQ(result_error(MuxResult::from_number(3), 62078).display(), "device refused port 62078");
  EXPECT_EQ(result_error(MuxResult::from_number(7), 0).display(), "pair record storage failed (errno 7)");
  EXPECT_EQ(result_error(MuxResult::from_number(6), 0).display(), "usbmuxd rejected protocol version 1");
  EXPECT_EQ(result_error(MuxResult::from_number(5), 0).display(), "usbmuxd could not parse the request");
  EXPECT_EQ(result_error(MuxResult::from_number(1), 0).display(), "usbmuxd rejected the command");
  EXPECT_EQ(result_error(MuxResult::from_number(2), 0).display(), "device not attached");
}

TEST(EncodeMuxPacket, SizeLimitIsOnTheWholePacket) {
  // Grow a string until the body has the wanted size; XML text of 'a's grows one byte each.
  auto body_of = [](std::size_t n) {
    // base is the encoded size with an empty string, so n - base letters bring the body to exactly
    // n bytes. n must not be smaller than base, or the unsigned subtraction wraps.
    const std::size_t base = plist::encode_plist_xml(plist::Value(plist::Dictionary{{"k", plist::Value("")}}))->size();
    return plist::Dictionary{{"k", plist::Value(std::string(n - base, 'a'))}};
  };
  // A body of 1048560 bytes and the 16-byte header make 1048576, the largest packet. One more byte
  // is refused, and the error names the size of the body, not of the packet.
  auto ok = encode_mux_packet(body_of(1048560), 5);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->size(), 1048576u);
  // The header is little-endian with the length at offset 0, version at 4, message at 8 and tag at
  // 12. 1048576 is 0x100000, so its three low bytes are enough to rebuild it.
  EXPECT_EQ((*ok)[0] | ((*ok)[1] << 8) | ((*ok)[2] << 16), 1048576);
  EXPECT_EQ((*ok)[4], 1);
  EXPECT_EQ((*ok)[8], 8);
  EXPECT_EQ((*ok)[12], 5);
  auto too_big = encode_mux_packet(body_of(1048561), 5);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "usbmuxd protocol violation: request of 1048561 bytes is too large");
}

TEST(Tags, WrapSkipsZero) {
  // The counter starts at the last 32-bit value. After handing that out it wraps, and 0 is passed
  // over, so the next tag is 1.
  std::atomic<std::uint32_t> counter{0xFFFFFFFFu};
  EXPECT_EQ(take_tag(counter), 0xFFFFFFFFu);
  EXPECT_EQ(take_tag(counter), 1u);
  EXPECT_EQ(take_tag(counter), 2u);
  // This function takes no counter, so its first value depends on earlier callers; the test
  // compares neighbouring tags instead of fixed ones.
  const auto a = next_mux_tag();
  EXPECT_NE(a, 0u);
  EXPECT_EQ(next_mux_tag(), a + 1);
}

TEST(FormatDuration, LargestFittingUnit) {
  // The largest unit that gives at least one whole is chosen and the rest becomes a fraction:
  // 1500ms prints as 1.5s, while 250ms stays in milliseconds.
  EXPECT_EQ(format_duration(5s), "5s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(0ns), "0ns");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(1500ns), "1.5µs");
  EXPECT_EQ(format_duration(999ns), "999ns");
}

TEST(SipHash, ReferenceVectorsAndJitterRange) {
  // The published SipHash-2-4 vectors (key 00..0f) check the shared rounds.
  Bytes msg;
  for (std::uint8_t i = 0; i < 15; ++i) msg.push_back(i);
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash(2, 4, k0, k1, {}), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg), 0xa129ca6149be45e5ULL);
  // One compression and three finalisation rounds must hash differently from two and four, which
  // shows that the round counts have an effect.
  EXPECT_NE(siphash13(k0, k1, msg), siphash(2, 4, k0, k1, msg));

  // The input depends on the clock, so only the range can be checked, not a particular value.
  for (int i = 0; i < 200; ++i) {
    const auto j = jitter_permille({k0, k1}, base::MonoClock::now() + std::chrono::nanoseconds(i * 7919));
    EXPECT_LE(j, 400u);
  }
  // The jitter is added to 800 permille, so a wait lies between 80% and 120% of the delay: 250ms *
  // 800 / 1000 = 200ms, 250ms * 1200 / 1000 = 300ms and 1s * 801 / 1000 = 801ms.
  EXPECT_EQ(jittered_wait(250ms, 0), 200ms);
  EXPECT_EQ(jittered_wait(250ms, 400), 300ms);
  EXPECT_EQ(jittered_wait(1s, 1), 801ms);
}

TEST(ReconnectDelay, DoublesToTheMaximumAndRestartsAfterALongConnection) {
  ReconnectDelay d(250ms, 5s);
  std::vector<std::chrono::nanoseconds> seen;
  for (int i = 0; i < 7; ++i) {
    // Recorded before growing, so the first entry is the initial delay. Doubling 4s would give 8s,
    // which is cut to the maximum of 5s.
    seen.push_back(d.current);
    d.grow();
  }
  EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{250ms, 500ms, 1s, 2s, 4s, 5s, 5s}));
  d.connection_failed_after(2s);
  EXPECT_EQ(d.current, 5s);
  // Two steps bring this delay to 1s. A connection of 2s outlasts it and still changes nothing;
  // one of 6s, longer than the 5s maximum, goes back to 250ms.
  ReconnectDelay e(250ms, 5s);
  e.grow();
  e.grow();
  e.connection_failed_after(2s);
  EXPECT_EQ(e.current, 1s);
  e.connection_failed_after(6s);
  EXPECT_EQ(e.current, 250ms);
}

TEST(MaskIdentifier, Table) {
  // Up to eight characters become as many stars; longer identifiers keep their first and last four
  // around an ellipsis. Characters are counted, not bytes, so a multi-byte letter is never cut in
  // half.
  EXPECT_EQ(mask_identifier(""), "");
  EXPECT_EQ(mask_identifier("abc"), "***");
  EXPECT_EQ(mask_identifier("12345678"), "********");
  EXPECT_EQ(mask_identifier("123456789"), "1234\u20266789");
  EXPECT_EQ(mask_identifier("00008030-001A2B3C4D5E6F70"), "0000\u20266F70");
  EXPECT_EQ(mask_identifier("ä1234567"), "********");     // 8 characters, 9 bytes
  EXPECT_EQ(mask_identifier("äöü123456"), "äöü1\u20263456");  // 9 characters
}

// A packet may carry a pair record: its rendering counts the body's bytes and never shows them.
TEST(PacketRendering, ShowsByteCountsNeverBodies) {
  // The length of 19 is the 16-byte header plus the three body bytes.
  MuxPacket p{19, 1, 8, 4, {'k', 'e', 'y'}};
  EXPECT_EQ(base::describe_string(p),
            "MuxPacket { length: 19, version: 1, message: 8, tag: 4, body_bytes: 3 }");
  // For data replies the key names are shown, but not the values behind them.
  MuxReply r{MuxReply::Data{plist::Dictionary{
      {"PairRecordData", plist::Value(plist::Data{'s', 'e', 'c', 'r', 'e', 't'})}}}};
  EXPECT_EQ(base::describe_string(r), "Data { keys: [\"PairRecordData\"] }");
}

}  // namespace
}  // namespace lk::usbmux
