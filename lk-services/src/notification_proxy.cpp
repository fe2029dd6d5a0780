/*
 * Exchanges property lists with the device's notification proxy, each one behind a four-byte
 * big-endian length. Sending encodes a command as XML, then writes the header, the body and a
 * flush. Receiving can be resumed: the header, the body and their progress counters live in the
 * object, so a read time-out returns nothing and the next call goes on from the same byte. A
 * finished body goes to the interpreter, which yields a name, nothing or an error. Closing sends
 * Shutdown and then drains messages through the same receive path until the session ends or a time
 * budget runs out.
 */
#include "lk/services/notification_proxy.hpp"

#include <limits>

#include "lk/base/log.hpp"
#include "lk/services/read.hpp"
#include "lk/wire/deadline.hpp"
#include "lk/wire/plist.hpp"
#include "lk/base/bytes.hpp"

namespace lk::services {

namespace {

constexpr const char* kTarget = "lk_services::notification_proxy";

using wire::plist::Dictionary;
using wire::plist::Value;

}  // namespace

base::FmtResult DeviceNotification::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DeviceNotification").field("name", name).finish_non_exhaustive();
}

// Command goes in before Name. Without a name the key is left out altogether, as for Shutdown.
Result<std::string, ServiceError> encode_proxy_command(std::string_view command,
                                                       std::optional<std::string_view> name) {
  Dictionary d;
  d.insert_or_assign("Command", Value(std::string(command)));
  if (name) d.insert_or_assign("Name", Value(std::string(*name)));
  auto xml = wire::encode_plist_xml(Value(std::move(d)));
  if (!xml) return make_unexpected(ServiceError::plist(std::move(xml.error())));
  return std::move(*xml);
}

// There are three outcomes: a relayed name, an empty optional for a dictionary with another
// command or none, and an error. ProxyDeath is reported as an UnexpectedReply error, and close()
// depends on that kind to recognise the end of the session.
Result<std::optional<std::string>, ServiceError> interpret_proxy_message(
    std::span<const std::uint8_t> body) {
  auto value = wire::decode_plist(body, wire::plist::kMessageLimit);
  if (!value) return make_unexpected(ServiceError::plist(std::move(value.error())));
  const Dictionary* d = value->as_dictionary();
  if (d == nullptr)
    return make_unexpected(
        ServiceError::unexpected_reply("notification_proxy sent a non-dictionary"));
  // A missing key and a value that is not a string both end as a null pointer, so an integer
  // Command is handled like an absent one.
  const Value* cv = d->find("Command");
  const std::string* command = cv != nullptr ? cv->as_string() : nullptr;
  if (command != nullptr && *command == "ProxyDeath")
    return make_unexpected(
        ServiceError::unexpected_reply("notification_proxy closed (ProxyDeath)"));
  if (command != nullptr && *command == "RelayNotification") {
    const Value* nv = d->find("Name");
    const std::string* name = nv != nullptr ? nv->as_string() : nullptr;
    if (name == nullptr)
      return make_unexpected(ServiceError::unexpected_reply("RelayNotification without a Name"));
    LK_DEBUG(kTarget, "notification received", {"name", *name});
    return std::optional<std::string>(*name);
  }
  LK_DEBUG(
      kTarget, "unexpected notification_proxy message",
      {"command", command != nullptr ? std::string_view(*command) : std::string_view("<none>")});
  return std::optional<std::string>();
}

NotificationProxy::NotificationProxy(std::unique_ptr<wire::Transport> transport,
                                     std::chrono::nanoseconds write_timeout)
    : transport_(std::move(transport)) {
  // Failures to set either time-out are only logged, so construction still succeeds.
  if (auto r = transport_->set_read_timeout(kReadTimeout); !r) {
    LK_DEBUG(kTarget, "could not set the notification_proxy read timeout",
             {"error", base::log::display(r.error())});
  }
  if (auto r = transport_->set_write_timeout(write_timeout); !r) {
    LK_DEBUG(kTarget, "could not set the notification_proxy write timeout",
             {"error", base::log::display(r.error())});
  }
}

// The token is remembered so that polling again with the same one does not attach it again on each
// call.
void NotificationProxy::attach(const wire::CancelToken& token) {
  if (attached_ && attached_->same_as(token)) return;
  transport_->attach_cancel(token);
  attached_ = token;
}

Result<void, ServiceError> NotificationProxy::send_command(std::string_view command,
                                                           std::optional<std::string_view> name) {
  auto body = encode_proxy_command(command, name);
  if (!body) return make_unexpected(std::move(body.error()));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t len = body->size();
  // The length field has 32 bits. A larger body is refused before the first byte is written, so no
  // partial frame goes out.
  if (len > kMax)
    return make_unexpected(
        ServiceError::transport(wire::TransportError::frame_too_large(len, kMax)));
  // Highest byte first: a body of 300 bytes, 0x12C, gets the header 00 00 01 2C.
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  auto io = [](wire::IoError e) {
    return make_unexpected(ServiceError::transport(wire::TransportError::io(std::move(e))));
  };
  if (auto w = transport_->write_all(header); !w) return io(std::move(w.error()));
  if (auto w = transport_->write_all(
          std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
      !w)
    return io(std::move(w.error()));
  if (auto w = transport_->flush(); !w) return io(std::move(w.error()));
  return {};
}

Result<void, ServiceError> NotificationProxy::post_notification(std::string_view name) {
  auto r = send_command("PostNotification", name);
  if (r) LK_DEBUG(kTarget, "notification posted", {"name", name});
  return r;
}

// An empty optional means that the frame is not complete yet or that its message was no
// notification; in both cases the caller simply calls again.
Result<std::optional<DeviceNotification>, ServiceError> NotificationProxy::next_notification(
    const wire::CancelToken& token) {
  if (token.is_cancelled())
    return make_unexpected(ServiceError::transport(wire::TransportError::cancelled()));
  attach(token);
  // A cancel between the reads of the header and the body ends the next read at once.
  wire::CancelScope cancel_scope(*transport_, token);
  // body_ also serves as the state: while it is empty the header is still being read, and once it
  // is set a resumed call goes straight to the body.
  if (!body_) {
    auto got = service_read_exact(*transport_, header_, header_progress_, token);
    if (!got) return make_unexpected(std::move(got.error()));
    if (*got == ReadFill::Incomplete) return std::nullopt;
    // If this stayed at 4, the next frame's header would count as already read and the old length
    // would be used again.
    header_progress_ = 0;
    const std::uint32_t len = base::read_be32(header_.data());
    // The length is checked before the buffer is allocated, so the peer's number cannot demand
    // more memory than the limit.
    if (len > frame_limit_)
      return make_unexpected(
          ServiceError::transport(wire::TransportError::frame_too_large(len, frame_limit_)));
    body_.emplace(len);
    body_progress_ = 0;
  }
  auto got = service_read_exact(*transport_, *body_, body_progress_, token);
  if (!got) return make_unexpected(std::move(got.error()));
  if (*got == ReadFill::Incomplete) return std::nullopt;
  // The frame state is cleared before the message is interpreted, so a body that turns out to be
  // bad does not stand in the way of the next frame.
  std::vector<std::uint8_t> body = std::move(*body_);
  body_.reset();
  body_progress_ = 0;

  auto name = interpret_proxy_message(body);
  if (!name) return make_unexpected(std::move(name.error()));
  if (!*name) return std::nullopt;
  return DeviceNotification{std::move(**name), std::chrono::system_clock::now()};
}

// The value is kept between one millisecond and kReadTimeout, so a remaining budget of zero
// becomes 1 ms.
void NotificationProxy::set_read_timeout(std::chrono::nanoseconds timeout) {
  const auto clamped =
      std::clamp<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(1), kReadTimeout);
  if (auto r = transport_->set_read_timeout(clamped); !r) {
    LK_DEBUG(kTarget, "could not set the notification_proxy read timeout",
             {"error", base::log::display(r.error())});
  }
}

// Only a failure to send Shutdown is returned. Whatever happens while waiting for the device to
// finish still counts as a successful close.
Result<void, ServiceError> NotificationProxy::close() {
  if (auto sent = send_command("Shutdown", std::nullopt); !sent) return sent;
  const wire::CancelToken fresh;  // a cancelled session still closes in order
  const wire::Deadline budget = wire::deadline_after(kCloseBudget);
  for (;;) {
    if (wire::deadline_expired(budget)) {
      LK_DEBUG(kTarget, "no ProxyDeath before the close budget ran out");
      break;
    }
    // Each pass shortens the time-out to what is left, so a silent read does not run far past the
    // budget.
    set_read_timeout(wire::time_left(budget));
    auto next = next_notification(fresh);
    // Success also covers time-outs and unrelated messages; the deadline check at the top is what
    // ends a run of these.
    if (next) continue;  // notifications that arrive now are dropped
    // ProxyDeath arrives as this kind, and so do malformed replies such as a non-dictionary; they
    // all end the wait without a log line.
    if (next.error().kind() == ServiceError::Kind::UnexpectedReply) break;
    LK_DEBUG(kTarget, "notification_proxy ended while closing",
             {"error", base::log::display(next.error())});
    break;
  }
  return {};
}

base::FmtResult NotificationProxy::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "NotificationProxy")
      .field("transport", transport_ ? transport_->description() : std::string("<moved>"))
      .field("header_progress", header_progress_)
      .field("body_len", body_ ? body_->size() : std::size_t{0})
      .field("body_progress", body_progress_)
      .field("frame_limit", frame_limit_)
      .finish();
}

}  // namespace lk::services
