/*
 * Checks the AFC client, the exact-read routine and the error texts against a scripted in-memory
 * transport. Helpers build packets byte by byte, and the same builder serves for replies fed in
 * and for requests expected out. The tests follow packet numbering, the split between errors that
 * end a connection and errors that leave it usable, lock answers, cancellation and resumed reads.
 * Steps are consumed in order, so each script must match the sequence of reads the code makes.
 */
#include "lk/services/afc.hpp"

#include <gtest/gtest.h>

#include "lk/services/read.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace lk::services {
namespace {

using wire::IoError;
using wire::IoKind;
using testkit::MemoryTransport;
using Bytes = std::vector<std::uint8_t>;

// Lowest byte first: 48 becomes 30 00 00 00 00 00 00 00 in hexadecimal.
void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The header is 40 bytes: eight of magic and four 64-bit fields. The caller passes both lengths
// instead of having them computed, which lets the tests build packets whose lengths are wrong.
Bytes reply(std::uint64_t entire, std::uint64_t this_len, std::uint64_t packet, std::uint64_t op,
            const Bytes& payload = {}, const char* magic = "CFA6LPAA") {
  Bytes out(magic, magic + 8);
  put64(out, entire);
  put64(out, this_len);
  put64(out, packet);
  put64(out, op);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The entire length is 48, the 40-byte header plus the 8-byte code; the second length covers the
// header alone.
Bytes status(std::uint64_t packet, std::uint64_t code) {
  Bytes p;
  put64(p, code);
  return reply(48, 40, packet, afc_op::kStatus, p);
}

struct Client {
  MemoryTransport* t;
  AfcClient afc;
};

// The raw pointer lets a test inspect the transport after the client has taken ownership of it, so
// it is valid only as long as the client keeps that transport.
Client client_over(std::vector<MemoryTransport::Step> steps, std::size_t max_read = 0) {
  auto t = std::make_unique<MemoryTransport>(max_read);
  for (auto& s : steps) t->then(std::move(s));
  MemoryTransport* raw = t.get();
  return Client{raw, AfcClient(std::move(t))};
}

const Bytes kNoPayload;

TEST(AfcPacketTest, RequestsAreNumberedFromOneAndCarryTheirPayloadInTheHeader) {
  auto c = client_over(
      {status(1, 0), reply(48, 40, 2, afc_op::kFileHandle, Bytes{7, 0, 0, 0, 0, 0, 0, 0})});
  const Bytes payload = {1, 2, 3};
  ASSERT_TRUE(c.afc.afc_request(afc_op::kFileClose, payload, wire::CancelToken()).has_value());
  auto handle = c.afc.afc_request(afc_op::kFileOpen, kNoPayload, wire::CancelToken());
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->operation, afc_op::kFileHandle);
  EXPECT_EQ(handle->payload, (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));

  // A request counts its payload in both lengths: 40 + 3 gives 43 and 43. The second request has
  // no payload and carries 40 and 40 with packet number 2.
  Bytes want = reply(43, 43, 1, afc_op::kFileClose, payload);
  const Bytes second = reply(40, 40, 2, afc_op::kFileOpen);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(c.t->written(), want);
  EXPECT_EQ(c.afc.packets(), 2u);
}

// A poisoned client refuses later requests. That is expected where the reply stream can no longer
// be relied on, such as a wrong packet number or bad lengths. A well-framed status that merely
// reports an error leaves the client usable.
TEST(AfcPacketTest, RepliesAreCheckedAndOnlyStreamFailuresPoison) {
  struct Row {
    const char* name;
    Bytes reply;
    std::string text;
    bool poisons;
    bool eof_after = false;
  };
  Bytes max(kAfcMaxPayload, 0xAB);
  // Each row answers packet 1. The length 65577 is the 40-byte header plus the 65536-byte maximum
  // payload plus one, so it is the smallest length over the limit. The all-ones length checks that
  // a huge value is refused by the same rule.
  const Row rows[] = {
      {"wrong packet", status(2, 0), "unexpected service reply: AFC reply for packet 2, expected 1",
       true},
      {"bad magic", reply(48, 40, 1, 1, Bytes(8, 0), "CFA6LPAB"),
       "unexpected service reply: AFC reply without the CFA6LPAA magic", true},
      {"entire below this", reply(30, 40, 1, 1),
       "unexpected service reply: AFC reply lengths 30/40 are invalid", true},
      {"this below header", reply(48, 39, 1, 1),
       "unexpected service reply: AFC reply lengths 48/39 are invalid", true},
      {"payload one too many", reply(40 + kAfcMaxPayload + 1, 40, 1, 2),
       "unexpected service reply: AFC reply lengths 65577/40 are invalid", true},
      {"huge entire length", reply(~0ULL, 40, 1, 2),
       "unexpected service reply: AFC reply lengths 18446744073709551615/40 are invalid", true},
      {"unknown operation", reply(40, 40, 1, 5),
       "unexpected service reply: unexpected AFC reply operation 0x5", true},
      {"status without code", reply(44, 40, 1, 1, Bytes{0, 0, 0, 0}),
       "unexpected service reply: AFC status reply without a code", false},
      {"status 7", status(1, 7), "AFC error 7", false},
      {"closed mid-header", Bytes(kAfcMagic.begin(), kAfcMagic.end()),
       "connection closed by the peer", true, true},
  };
  for (const Row& row : rows) {
    // The second step is a good answer to packet 2. A usable client must consume it and succeed,
    // while a poisoned one must fail although the answer is waiting. The row with only the magic
    // needs an end of stream instead, so that the header breaks off after 8 of 40 bytes.
    SCOPED_TRACE(row.name);
    auto c = row.eof_after ? client_over({row.reply, MemoryTransport::EndOfStream{}})
                           : client_over({row.reply, status(2, 0)});
    auto r = c.afc.afc_request(afc_op::kFileClose, kNoPayload, wire::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), row.text);
    EXPECT_EQ(c.afc.failed(), row.poisons);
    auto next = c.afc.afc_request(afc_op::kFileClose, kNoPayload, wire::CancelToken());
    if (row.poisons) {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().display(),
                "unexpected service reply: the AFC connection failed earlier");
    } else {
      EXPECT_TRUE(next.has_value()) << next.error().display();
    }
  }

  // The largest payload is read whole, in pieces across read time-outs.
  Bytes big = reply(40 + kAfcMaxPayload, 40, 1, afc_op::kData, max);
  // The first cut, at 20 bytes, falls inside the header and the second, at 60000, inside the
  // payload. Reads are also capped at 4096 bytes, so the client has to join many pieces and
  // survive two time-outs within one request.
  auto c = client_over({Bytes(big.begin(), big.begin() + 20), MemoryTransport::TimedOut{},
                        Bytes(big.begin() + 20, big.begin() + 60000), MemoryTransport::TimedOut{},
                        Bytes(big.begin() + 60000, big.end())},
                       4096);
  auto r = c.afc.afc_request(afc_op::kFileOpen, kNoPayload, wire::CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->payload, max);
}

TEST(AfcPacketTest, LockAnswersBusyForStatus19AndStaysUsable) {
  auto c = client_over({status(1, kAfcStatusWouldBlock), status(2, 0), status(3, 22)});
  auto busy = c.afc.lock_file(9, false, wire::CancelToken());
  ASSERT_TRUE(busy.has_value());
  // Status 19 comes back as a value and not as an error, which is what lets the acquire loop retry
  // on it.
  EXPECT_EQ(*busy, LockAnswer::Busy);
  auto granted = c.afc.lock_file(9, true, wire::CancelToken());
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(*granted, LockAnswer::Granted);
  // Another non-zero status, here 22, is an error that keeps its code, yet the connection stays
  // usable.
  auto other = c.afc.lock_file(9, false, wire::CancelToken());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().afc_code(), std::optional<std::uint64_t>(22));
  EXPECT_FALSE(c.afc.failed());

  // The payload is the handle followed by a 64-bit operation, 6 to lock and 12 to unlock. Its 16
  // bytes bring both lengths to 56.
  Bytes lock_payload, unlock_payload;
  put64(lock_payload, 9);
  put64(lock_payload, 6);
  put64(unlock_payload, 9);
  put64(unlock_payload, 12);
  Bytes want = reply(56, 56, 1, afc_op::kFileLock, lock_payload);
  Bytes second = reply(56, 56, 2, afc_op::kFileLock, unlock_payload);
  want.insert(want.end(), second.begin(), second.end());
  // Three requests were written; only the first two are compared, so the output is cut to their
  // combined size.
  EXPECT_EQ(Bytes(c.t->written().begin(),
                  c.t->written().begin() + static_cast<std::ptrdiff_t>(want.size())),
            want);
}

// The two failures differ in their aftermath. A token cancelled beforehand stops the request
// before a byte is written, so the client stays usable. After a failed write the client is marked
// as failed.
TEST(AfcPacketTest, CancelledTokenAndFailedWritesAreTransportErrors) {
  wire::CancelToken cancelled;
  cancelled.cancel(wire::CancelReason::User);
  auto c = client_over({status(1, 0)});
  auto r = c.afc.afc_request(afc_op::kFileClose, kNoPayload, cancelled);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(c.afc.failed());  // nothing was sent
  EXPECT_TRUE(c.t->written().empty());

  auto w = client_over({});
  w.t->fail_writes(IoError::custom(IoKind::BrokenPipe, "broken pipe"));
  auto f = w.afc.afc_request(afc_op::kFileClose, kNoPayload, wire::CancelToken());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().display(), "I/O error: broken pipe");
  EXPECT_TRUE(w.afc.failed());
}

// The shortened value is what limits the unlock and close requests made while cleaning up a sync
// lock.
TEST(AfcPacketTest, ShorteningSetsOneSecond) {
  auto c = client_over({});
  EXPECT_EQ(c.afc.reply_timeout(), std::chrono::seconds(10));
  c.afc.shorten_afc_write_timeout();
  EXPECT_EQ(c.afc.reply_timeout(), std::chrono::seconds(1));
}

TEST(ServiceReadTest, KeepsProgressAcrossTimeoutsAndSortsFailures) {
  MemoryTransport t;
  // The first call reads 1 and 2, retries after the interruption, reads 3 and stops at the
  // time-out with progress 3. The second call needs only the 4, which lands in the last slot.
  t.then_bytes({1, 2})
      .then_error(IoError::custom(IoKind::Interrupted, "eintr"))
      .then_bytes({3})
      .then_timeout();
  t.then_bytes({4}).then_error(IoError::custom(IoKind::ConnectionReset, "reset"));
  std::array<std::uint8_t, 4> buf{};
  std::size_t progress = 0;
  wire::CancelToken token;
  auto a = service_read_exact(t, buf, progress, token);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, ReadFill::Incomplete);
  EXPECT_EQ(progress, 3u);
  auto b = service_read_exact(t, buf, progress, token);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, ReadFill::Complete);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

  // A new counter makes the buffer count as empty again, so the call reads on and meets the
  // scripted reset.
  std::size_t none = 0;
  auto io = service_read_exact(t, buf, none, token);
  EXPECT_EQ(io.error().display(), "I/O error: reset");
  // The transport fails with an ordinary I/O error here too, but as the token is now cancelled the
  // result must say cancelled.
  t.then_error(IoError::custom(IoKind::Aborted, "woken"));
  token.cancel(wire::CancelReason::User);
  auto cancelled = service_read_exact(t, buf, none, token);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  // The script is used up by now, and the transport then reads as closed. The fresh token keeps
  // the earlier cancel out of the result.
  auto closed = service_read_exact(t, buf, none, wire::CancelToken());
  EXPECT_TRUE(closed.error().is_transport(wire::TransportError::Kind::Closed));
}

TEST(ServiceErrorTest, Texts) {
  EXPECT_EQ(ServiceError::sync_lock_busy().display(), "the sync lock is held by another host");
  EXPECT_EQ(ServiceError::afc(19).display(), "AFC error 19");
  EXPECT_EQ(ServiceError::unexpected_reply("x").display(), "unexpected service reply: x");
  EXPECT_EQ(ServiceError::transport(wire::TransportError::frame_too_large(5, 4)).display(),
            "frame of 5 bytes exceeds the limit of 4");
  EXPECT_EQ(ServiceError::lockdown(lockdown::LockdownError::device("InvalidService")).display(),
            "lockdown error InvalidService");
  // The debug form differs from the display text: Afc(7) here, "AFC error 7" there.
  EXPECT_EQ(base::describe_string(ServiceError::afc(7)), "Afc(7)");
}

}  // namespace
}  // namespace lk::services
