/*
 * Runs the DeviceLink channel over one transport: each message travels as a 4-byte big-endian
 * length followed by a property list. Receiving can be interrupted at any byte, because the
 * header, the body and their progress counters live in the connection and the next attempt
 * continues from them. The send methods build one array, encode it completely and only then write
 * it. exchange_versions consumes the device's first message, so it has to run before any other
 * receive. disconnect and close_without_disconnect give up the transport, and later sends and
 * receives then answer with the closed error.
 */
#include "lk/devicelink/connection.hpp"

#include <fmt/format.h>

#include <chrono>

#include "lk/base/bytes.hpp"
#include "lk/base/log.hpp"

namespace lk::devicelink {

namespace {

using wire::TransportError;
using wire::plist::Array;
using wire::plist::Value;

constexpr std::string_view kTarget = "lk_devicelink::connection";
constexpr std::string_view kMessageTarget = "lk_devicelink::message";
// The read timeout in force outside receive_with_deadline, which replaces it for its own reads and
// puts it back afterwards.
constexpr std::chrono::seconds kRestTimeout{1};

DeviceLinkError closed_channel() { return DeviceLinkError::transport(TransportError::closed()); }

}  // namespace

// True once `buf` is full; false when a read timed out first, with `progress` counting the bytes
// already in place. The caller must pass the same buffer and counter again to continue: if 3 of 4
// header bytes arrive before a timeout, `progress` stays 3 and the next call asks for the last
// byte alone. An empty buffer is complete at once, without a read.
Result<bool, DeviceLinkError> read_exact_resumable(wire::Transport& transport,
                                                   std::span<std::uint8_t> buf,
                                                   std::size_t& progress,
                                                   const wire::CancelToken& token) {
  // subspan needs an offset within the buffer, so a counter left over from a longer buffer is
  // refused here.
  if (progress > buf.size())
    return make_unexpected(DeviceLinkError::raw_stream("reader progress beyond its buffer"));
  while (progress < buf.size()) {
    auto n = transport.read(buf.subspan(progress));
    if (!n) {
      switch (n.error().kind) {
        case wire::IoKind::Interrupted:
          continue;
        case wire::IoKind::WouldBlock:
        case wire::IoKind::TimedOut:
          return false;
        default:
          // A cancel can surface as an ordinary read failure; asking the token first reports it as
          // cancelled instead of as an I/O error.
          if (token.is_cancelled())
            return make_unexpected(DeviceLinkError::transport(TransportError::cancelled()));
          return make_unexpected(
              DeviceLinkError::transport(TransportError::io(std::move(n.error()))));
      }
    }
    // The loop asks for at least one byte each time, so a count of 0 means the end of the stream,
    // even in the middle of a frame.
    if (*n == 0) return make_unexpected(closed_channel());
    progress += std::min(*n, buf.size() - progress);
  }
  return true;
}

namespace {

template <class Body>
Result<void, DeviceLinkError> write_frame_body(wire::Transport& transport, const Body& body) {
  const std::uint64_t len = body.size();
  // Checked before the header goes out: a refused frame leaves nothing on the wire, and the device
  // stays in step.
  if (len > kSendFrameLimit)
    return make_unexpected(
        DeviceLinkError::transport(TransportError::frame_too_large(len, kSendFrameLimit)));
  // Most significant byte first: a body of 300 bytes gives 00 00 01 2C.
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  if (auto w = transport.write_all(header); !w)
    return make_unexpected(DeviceLinkError::transport(TransportError::io(std::move(w.error()))));
  if (auto w = transport.write_all(std::span<const std::uint8_t>(body.data(), body.size())); !w)
    return make_unexpected(DeviceLinkError::transport(TransportError::io(std::move(w.error()))));
  if (auto w = transport.flush(); !w)
    return make_unexpected(DeviceLinkError::transport(TransportError::io(std::move(w.error()))));
  return {};
}

}  // namespace

Result<void, DeviceLinkError> write_plist_frame(wire::Transport& transport, const Value& value) {
  auto body = wire::encode_plist_binary(value);
  if (!body) return make_unexpected(DeviceLinkError::plist(std::move(body.error())));
  return write_frame_body(transport, *body);
}

Result<void, DeviceLinkError> write_secret_plist_frame(wire::Transport& transport, Value& value) {
  auto body = wire::encode_plist_binary_sensitive(value);
  // Wiped before the encoding result is looked at, so that the failure path leaves no readable
  // value behind either.
  value.wipe();
  if (!body) return make_unexpected(DeviceLinkError::plist(std::move(body.error())));
  return write_frame_body(transport, *body);
}

Result<void, DeviceLinkError> DeviceLinkChannel::send_secret_process_message(
    wire::plist::Dictionary& message) {
  auto sent = send_process_message(message);
  Value(std::move(message)).wipe();
  message = wire::plist::Dictionary{};
  return sent;
}

// A timeout that cannot be set is logged and does not fail construction; receive_with_deadline
// sets its own before each attempt.
DeviceLinkConnection::DeviceLinkConnection(std::unique_ptr<wire::Transport> transport)
    : transport_(std::make_unique<ReadAheadTransport>(std::move(transport))) {
  if (auto r = transport_->set_read_timeout(kRestTimeout); !r)
    LK_DEBUG(kTarget, "could not set the DeviceLink read timeout",
             {"error", base::log::display(r.error())});
}

// Attaches the token once and skips the work while the same token keeps coming. Callers check
// `transport_` for null first.
void DeviceLinkConnection::watch(const wire::CancelToken& token) {
  if (watched_ && watched_->same_as(token)) return;
  transport_->attach_cancel(token);
  watched_ = token;
}

// One try at a whole frame; nothing when a read timed out before it was complete. An engaged
// `body_` means the header is done, so the next call goes straight on with the body. Otherwise it
// continues the header at `header_progress_`.
Result<std::optional<DlMessage>, DeviceLinkError> DeviceLinkConnection::receive_attempt(
    const wire::CancelToken& token) {
  if (transport_ == nullptr) return make_unexpected(closed_channel());
  if (token.is_cancelled())
    return make_unexpected(DeviceLinkError::transport(TransportError::cancelled()));
  // The body of an oversized frame was never read: its bytes would be taken for
  // lengths.
  if (oversized_)
    return make_unexpected(
        DeviceLinkError::transport(TransportError::frame_too_large(*oversized_, limit_)));
  watch(token);
  // The header and the body take several reads: a cancel between two of them must end the
  // next one rather than wait out its slice.
  wire::CancelScope cancel_scope(*transport_, token);
  if (!body_) {
    auto got = read_exact_resumable(*transport_, header_, header_progress_, token);
    if (!got) return make_unexpected(std::move(got.error()));
    if (!*got) return std::nullopt;
    // Reset as soon as the length is complete, so that the next frame's header starts at byte 0.
    header_progress_ = 0;
    const std::uint32_t n = base::read_be32(header_.data());
    if (n > limit_) {
      oversized_ = n;
      LK_WARN(kTarget,
              "DeviceLink frame too large; the channel is out of step and no "
              "longer usable",
              {"bytes", n}, {"limit", limit_});
      return make_unexpected(
          DeviceLinkError::transport(TransportError::frame_too_large(n, limit_)));
    }
    // A length of 0 is accepted here: the body counts as complete without a read, and the decoder
    // judges the empty input.
    body_.emplace(n);
    body_progress_ = 0;
  }
  auto got = read_exact_resumable(*transport_, *body_, body_progress_, token);
  if (!got) return make_unexpected(std::move(got.error()));
  if (!*got) return std::nullopt;
  // The frame state is cleared before decoding. A body that fails to decode or parse therefore
  // costs that one message, and the next receive starts at the following frame's header.
  std::vector<std::uint8_t> body = std::move(*body_);
  body_.reset();
  body_progress_ = 0;

  auto value = wire::decode_plist(std::span<const std::uint8_t>(body), wire::plist::kMessageLimit);
  if (!value) return make_unexpected(DeviceLinkError::plist(std::move(value.error())));
  auto message = parse_message(std::move(*value));
  if (!message) return make_unexpected(std::move(message.error()));
  LK_TRACE(kMessageTarget, "DeviceLink message received", {"message_name", message_name(*message)},
           {"bytes", body.size()});
  return std::optional<DlMessage>(std::move(*message));
}

// A single attempt under the timeout currently set. That timeout bounds each read, not the call,
// so a frame arriving in small pieces can take longer.
Result<std::optional<DlMessage>, DeviceLinkError> DeviceLinkConnection::receive_message(
    const wire::CancelToken& token) {
  return receive_attempt(token);
}

Result<DlMessage, DeviceLinkError> DeviceLinkConnection::receive_with_deadline(
    const wire::Deadline& deadline, const wire::CancelToken& token) {
  if (transport_ == nullptr) return make_unexpected(closed_channel());
  // The loop sits in a lambda so that each way out of it, failures included, passes through the
  // restoring of the timeout below.
  auto result = [&]() -> Result<DlMessage, DeviceLinkError> {
    for (;;) {
      // Cancel is tested before the deadline, so when both apply the caller sees the cancel.
      if (token.is_cancelled())
        return make_unexpected(DeviceLinkError::transport(TransportError::cancelled()));
      if (deadline.has_value() && wire::deadline_expired(deadline))
        return make_unexpected(DeviceLinkError::transport(TransportError::deadline_exceeded()));
      // Recomputed on each round, since an attempt that timed out has used up part of the time
      // left. Bytes from that attempt are kept, and the next one adds to them.
      if (auto r = transport_->set_read_timeout(wire::time_left(deadline)); !r) {
        if (token.is_cancelled())
          return make_unexpected(DeviceLinkError::transport(TransportError::cancelled()));
        return make_unexpected(
            DeviceLinkError::transport(TransportError::io(std::move(r.error()))));
      }
      auto got = receive_attempt(token);
      if (!got) return make_unexpected(std::move(got.error()));
      if (*got) return std::move(**got);
    }
  }();
  if (auto r = transport_->set_read_timeout(kRestTimeout); !r)
    LK_DEBUG(kTarget, "could not restore the DeviceLink read timeout",
             {"error", base::log::display(r.error())});
  return result;
}

Result<void, DeviceLinkError> DeviceLinkConnection::exchange_versions(
    const wire::Deadline& deadline, const wire::CancelToken& token) {
  auto first = receive_with_deadline(deadline, token);
  if (!first) {
    // Silence up to the deadline is reported as busy. If part of a frame did arrive, the device
    // was talking, and the deadline error is passed on unchanged.
    if (first.error().is_transport(TransportError::Kind::DeadlineExceeded) &&
        !holds_partial_frame())
      return make_unexpected(DeviceLinkError::busy());
    return make_unexpected(std::move(first.error()));
  }
  const auto* version = first->get<DlMessage::VersionExchange>();
  if (version == nullptr)
    return make_unexpected(DeviceLinkError::not_devicelink_message(
        fmt::format("expected DLMessageVersionExchange first, got {}", message_name(*first))));
  // Accepts anything up to exactly 400.0: 399.5 passes, while 400.1 and 401.0 are refused. The
  // answer below names 400 whatever lower version the device offered.
  if (version->major > 400 || (version->major == 400 && version->minor != 0)) {
    LK_WARN(kTarget, "DeviceLink version refused", {"major", version->major},
            {"minor", version->minor});
    return make_unexpected(DeviceLinkError::unsupported_version(version->major, version->minor));
  }
  const std::uint64_t major = version->major;
  const std::uint64_t minor = version->minor;
  if (auto w = write_plist_frame(*transport_, Value(Array{Value("DLMessageVersionExchange"),
                                                          Value("DLVersionsOk"), Value(400)}));
      !w)
    return make_unexpected(std::move(w.error()));
  auto ready = receive_with_deadline(deadline, token);
  if (!ready) return make_unexpected(std::move(ready.error()));
  if (ready->kind() != DlMessage::Kind::DeviceReady)
    return make_unexpected(DeviceLinkError::not_devicelink_message(
        fmt::format("expected DLMessageDeviceReady, got {}", message_name(*ready))));
  LK_DEBUG(kTarget, "DeviceLink version exchange done", {"major", major}, {"minor", minor});
  return {};
}

std::unique_ptr<UploadStream> DeviceLinkConnection::upload_stream() {
  // A spent or out-of-step channel hands out a stream that fails at once
  // without reading.
  return std::make_unique<UploadStream>(transport_.get(), out_of_step());
}

Result<DlStatus, DeviceLinkError> DeviceLinkConnection::send_files(const DownloadItems& items,
                                                                   const wire::CancelToken& token) {
  if (transport_ == nullptr) return make_unexpected(closed_channel());
  // Sending does not pass through receive_attempt, so the token has to be attached here for a
  // cancel to reach the transport.
  watch(token);
  return write_download_stream(*transport_, items, token);
}

Result<void, DeviceLinkError> DeviceLinkConnection::send_status_response(const DlStatus& status) {
  if (transport_ == nullptr) return make_unexpected(closed_channel());
  // A missing text is sent as the placeholder, not as the text of the kind; file_error_status is
  // what fills that in for failures.
  Value text = status.text ? Value(*status.text) : Value(kEmptyParameter);
  // The fourth element is always present: the integer if set, else the dictionary, else an empty
  // dictionary.
  Value payload = status.integer_payload ? Value(*status.integer_payload)
                  : status.payload       ? Value(*status.payload)
                                         : Value(wire::plist::Dictionary{});
  return write_plist_frame(*transport_, Value(Array{Value("DLMessageStatusResponse"),
                                                    Value(dl_file_error_wire_code(status.kind)),
                                                    std::move(text), std::move(payload)}));
}

Result<void, DeviceLinkError> DeviceLinkConnection::send_process_message(
    wire::plist::Dictionary message) {
  if (transport_ == nullptr) return make_unexpected(closed_channel());
  return write_plist_frame(
      *transport_, Value(Array{Value("DLMessageProcessMessage"), Value(std::move(message))}));
}

Result<void, DeviceLinkError> DeviceLinkConnection::send_secret_process_message(
    wire::plist::Dictionary& message) {
  // Built element by element: an initializer list would copy the message, and the copy would
  // be freed unwiped.
  Array frame;
  // Room for both elements up front, so that adding the message does not make the array
  // reallocate.
  frame.reserve(2);
  frame.emplace_back("DLMessageProcessMessage");
  frame.emplace_back(std::move(message));
  message = wire::plist::Dictionary{};
  Value value(std::move(frame));
  // Tested only after the message has been moved in, so a closed channel wipes it too and the
  // caller is left with an empty dictionary in either case.
  if (transport_ == nullptr) {
    value.wipe();
    return make_unexpected(closed_channel());
  }
  return write_secret_plist_frame(*transport_, value);
}

Result<void, DeviceLinkError> DeviceLinkConnection::disconnect() {
  if (transport_ == nullptr) return make_unexpected(closed_channel());
  // Taken out of the member first: whatever happens below, the channel is spent and the transport
  // is released on return.
  std::unique_ptr<ReadAheadTransport> transport = std::move(transport_);
  bool unread = holds_partial_frame() || out_of_step();
  if (!unread) {
    // The probe below should only notice bytes that are already there. If the timeout cannot be
    // shortened the probe is skipped, as it could wait much longer, and the disconnect message is
    // still sent.
    if (auto r = transport->set_read_timeout(std::chrono::milliseconds(1)); !r) {
      LK_DEBUG(kTarget, "could not shorten the DeviceLink read timeout",
               {"error", base::log::display(r.error())});
    } else {
      std::uint8_t byte = 0;
      auto n = transport->read(std::span<std::uint8_t>(&byte, 1));
      // One byte is proof enough of an unread message, and losing it does no harm because nothing
      // is read afterwards. A timeout, a failure or the end of the stream counts as nothing
      // unread.
      unread = n.has_value() && *n == 1;
    }
  }
  if (unread) {
    LK_DEBUG(kTarget,
             "the device sent a message the host did not read; "
             "closing without DLMessageDisconnect");
    return {};
  }
  return write_plist_frame(*transport,
                           Value(Array{Value("DLMessageDisconnect"), Value(kEmptyParameter)}));
}

// Destroys the transport without writing and drops a half-received frame. A stream from
// upload_stream borrows that transport, so it must be finished with before this call.
void DeviceLinkConnection::close_without_disconnect() {
  transport_.reset();
  body_.reset();
  header_progress_ = 0;
  body_progress_ = 0;
}

// The body is shown by its length, never its contents; no length means that the header is still
// being read.
base::FmtResult DeviceLinkConnection::describe(base::Formatter& f) const {
  std::optional<std::size_t> body_len;
  if (body_) body_len = body_->size();
  return base::DebugStruct(f, "DeviceLinkConnection")
      .field("transport", transport_ ? transport_->description() : std::string("closed"))
      .field("limit", limit_)
      .field("header_progress", header_progress_)
      .field("body_len", body_len)
      .field("body_progress", body_progress_)
      .field("oversized", oversized_)
      .finish();
}

}  // namespace lk::devicelink
