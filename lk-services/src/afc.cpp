/*
 * Builds AFC request packets, reads and checks the replies, and turns status codes into errors or
 * lock answers. File lock and close both go through afc_request, which numbers the packet, writes
 * it, reads header and payload under one deadline and hands the result to interpret_afc_reply. The
 * free functions do no I/O; the client holds the packet counter and the failed flag. Once that
 * flag is set nothing here clears it, so the connection has to be replaced.
 */
#include "lk/services/afc.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lk/base/log.hpp"
#include "lk/services/read.hpp"
#include "lk/wire/deadline.hpp"

namespace lk::services {

namespace {

constexpr const char* kTarget = "lk_services::afc";

// Appends the low byte first whatever the host's byte order: 0x0102 becomes 02 01 followed by six
// zero bytes.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Starts at the highest byte and shifts it up as lower ones follow. The span must hold at least 8
// bytes; this is not checked here, so callers slice or test the size first.
std::uint64_t get_u64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

std::vector<std::uint8_t> u64_payload(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  put_u64(out, v);
  return out;
}

}  // namespace

base::FmtResult AfcReply::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "AfcReply")
      .field("operation", operation)
      .field("payload_len", payload.size())
      .finish();
}

// Both length fields count header plus payload and are equal, because no data follows outside the
// header payload. A lock request with a 16-byte payload carries 56 in each.
std::vector<std::uint8_t> encode_afc_packet(std::uint64_t packet, std::uint64_t operation,
                                            std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kAfcHeaderSize + payload.size());
  out.insert(out.end(), kAfcMagic.begin(), kAfcMagic.end());
  const std::uint64_t len = kAfcHeaderSize + payload.size();
  put_u64(out, len);
  put_u64(out, len);
  put_u64(out, packet);
  put_u64(out, operation);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Only splits the fields; the fixed span extent keeps every slice in bounds. The values stay
// unchecked until check_afc_reply_header sees them.
AfcHeader parse_afc_header(std::span<const std::uint8_t, kAfcHeaderSize> b) {
  AfcHeader h;
  std::copy_n(b.begin(), 8, h.magic.begin());
  h.entire_length = get_u64(b.subspan(8, 8));
  h.this_length = get_u64(b.subspan(16, 8));
  h.packet = get_u64(b.subspan(24, 8));
  h.operation = get_u64(b.subspan(32, 8));
  return h;
}

Result<std::uint64_t, ServiceError> check_afc_reply_header(const AfcHeader& h,
                                                           std::uint64_t expected_packet) {
  if (h.magic != kAfcMagic)
    return make_unexpected(ServiceError::unexpected_reply("AFC reply without the CFA6LPAA magic"));
  if (h.packet != expected_packet)
    return make_unexpected(ServiceError::unexpected_reply(
        fmt::format("AFC reply for packet {}, expected {}", h.packet, expected_packet)));
  // The subtraction is unsigned, so a length below 40 would wrap to a huge number; it is clamped
  // to 0 instead. Such a header is still refused below, since this_length cannot be both at least
  // 40 and no more than entire_length.
  const std::uint64_t payload =
      h.entire_length < kAfcHeaderSize ? 0 : h.entire_length - kAfcHeaderSize;
  // Accepts 40 <= this_length <= entire_length <= 65576. With lengths 48/40 the result is 8: the
  // payload is counted from entire_length, so bytes beyond this_length are read too and the next
  // reply starts at its own header.
  if (payload > kAfcMaxPayload || h.this_length < kAfcHeaderSize || h.entire_length < h.this_length)
    return make_unexpected(ServiceError::unexpected_reply(
        fmt::format("AFC reply lengths {}/{} are invalid", h.entire_length, h.this_length)));
  return payload;
}

Result<AfcReply, ServiceError> interpret_afc_reply(std::uint64_t operation,
                                                   std::vector<std::uint8_t> payload,
                                                   bool& poisons) {
  // Errors for a short status payload or a non-zero code leave this false: the reply was read
  // whole, so the next one still lines up.
  poisons = false;
  switch (operation) {
    case afc_op::kStatus: {
      if (payload.size() < 8)
        return make_unexpected(ServiceError::unexpected_reply("AFC status reply without a code"));
      const std::uint64_t code = get_u64(std::span<const std::uint8_t>(payload).first(8));
      if (code != 0) return make_unexpected(ServiceError::afc(code));
      return AfcReply{operation, std::move(payload)};
    }
    case afc_op::kData:
    case afc_op::kFileHandle:
      return AfcReply{operation, std::move(payload)};
    default:
      // An unknown operation means the peer's replies can no longer be relied on to match
      // requests, so the caller is told to stop using the stream.
      poisons = true;
      return make_unexpected(ServiceError::unexpected_reply(
          fmt::format("unexpected AFC reply operation {:#x}", operation)));
  }
}

AfcClient::AfcClient(std::unique_ptr<wire::Transport> transport,
                     std::chrono::nanoseconds reply_timeout)
    : transport_(std::move(transport)), reply_timeout_(reply_timeout) {}

// attached_ remembers the last token, so repeated requests with the same one register it with the
// transport once.
void AfcClient::attach(const wire::CancelToken& token) {
  // The caller's token must be able to wake a read blocked on this connection.
  if (attached_ && attached_->same_as(token)) return;
  transport_->attach_cancel(token);
  attached_ = token;
}

Result<AfcReply, ServiceError> AfcClient::afc_request(std::uint64_t operation,
                                                      std::span<const std::uint8_t> payload,
                                                      const wire::CancelToken& token) {
  // Both early refusals come before the counter moves or a byte is written, so a request cancelled
  // here leaves the client usable.
  if (failed_)
    return make_unexpected(ServiceError::unexpected_reply("the AFC connection failed earlier"));
  if (token.is_cancelled())
    return make_unexpected(ServiceError::transport(wire::TransportError::cancelled()));
  attach(token);
  // The request and its reply take several reads and writes: a cancel between two of them
  // must end the next one rather than wait out its slice.
  wire::CancelScope cancel_scope(*transport_, token);
  // Numbers start at 1 and rise by one per request; the reply must echo the number, which catches
  // a stale reply to an earlier request.
  const std::uint64_t packet = ++packet_;

  // From here on a failure may leave half a packet on the wire or a reply
  // unread.
  auto fail = [this](ServiceError e) {
    failed_ = true;
    return make_unexpected(std::move(e));
  };
  // A cancel can surface as an ordinary write error, so the token is asked first and the caller
  // sees Cancelled rather than an I/O failure.
  auto write_failure = [&token](wire::IoError e) {
    if (token.is_cancelled()) return ServiceError::transport(wire::TransportError::cancelled());
    return ServiceError::transport(wire::TransportError::io(std::move(e)));
  };

  const std::vector<std::uint8_t> bytes = encode_afc_packet(packet, operation, payload);
  if (auto w = transport_->write_all(bytes); !w) return fail(write_failure(std::move(w.error())));
  if (auto w = transport_->flush(); !w) return fail(write_failure(std::move(w.error())));

  // Started after the flush and shared by both reads: a header that takes 7 s of a 10 s time-out
  // leaves 3 s for the payload. Time spent writing is bounded by the transport's own write
  // time-out instead.
  const wire::Deadline deadline = wire::deadline_after(reply_timeout_);
  std::array<std::uint8_t, kAfcHeaderSize> raw{};
  if (auto r = afc_read_exact(*transport_, raw, deadline, token); !r)
    return fail(std::move(r.error()));
  const AfcHeader header = parse_afc_header(raw);
  auto payload_len = check_afc_reply_header(header, packet);
  if (!payload_len) return fail(std::move(payload_len.error()));

  // The length has passed the header check, so at most 65536 bytes are allocated.
  std::vector<std::uint8_t> body(static_cast<std::size_t>(*payload_len));
  if (auto r = afc_read_exact(*transport_, body, deadline, token); !r)
    return fail(std::move(r.error()));

  bool poisons = false;
  auto reply = interpret_afc_reply(header.operation, std::move(body), poisons);
  // A plain AFC status error does not set failed_, which lets a caller get Busy and try the lock
  // again on the same connection.
  if (!reply && poisons) failed_ = true;
  return reply;
}

Result<LockAnswer, ServiceError> AfcClient::lock_file(std::uint64_t handle, bool unlock,
                                                      const wire::CancelToken& token) {
  // The payload is the handle followed by the lock operation, 8 bytes each, in that order.
  std::vector<std::uint8_t> payload = u64_payload(handle);
  put_u64(payload, unlock ? kAfcUnlock : kAfcLockExclusive);
  auto reply = afc_request(afc_op::kFileLock, payload, token);
  if (reply) return LockAnswer::Granted;
  // Only this status becomes an answer. Other codes, and errors of other kinds, for which
  // afc_code() is empty, are passed on as failures.
  if (reply.error().afc_code() == std::optional<std::uint64_t>(kAfcStatusWouldBlock))
    return LockAnswer::Busy;
  return make_unexpected(std::move(reply.error()));
}

Result<void, ServiceError> AfcClient::close_file(std::uint64_t handle,
                                                 const wire::CancelToken& token) {
  auto reply = afc_request(afc_op::kFileClose, u64_payload(handle), token);
  if (!reply) return make_unexpected(std::move(reply.error()));
  return {};
}

void AfcClient::shorten_afc_write_timeout() {
  // Set before the transport call, so later requests wait at most 1 s for a reply even if the
  // write time-out cannot be changed.
  reply_timeout_ = kShortTimeout;
  if (auto r = transport_->set_write_timeout(kShortTimeout); !r) {
    LK_DEBUG(kTarget, "could not shorten the AFC write timeout",
             {"error", base::log::display(r.error())});
  }
}

// Tolerates a moved-from client, whose transport pointer is null.
base::FmtResult AfcClient::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "AfcClient")
      .field("transport", transport_ ? transport_->description() : std::string("<moved>"))
      .field("reply_timeout_ms",
             static_cast<std::int64_t>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(reply_timeout_).count()))
      .field("packet", packet_)
      .field("failed", failed_)
      .finish();
}

}  // namespace lk::services
