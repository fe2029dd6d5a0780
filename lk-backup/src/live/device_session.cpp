/*
 * Wraps the device's notification proxy, with an optional sync lock, and the usbmux listener for
 * the code that drives a live session. LiveServiceSession hands out notification names until
 * shut_down, which releases the lock through the proxy and then closes the proxy. LiveDetachWatch
 * turns mux messages into detach events.
 */
#include "lk/backup/live/device_session.hpp"

#include "lk/base/log.hpp"

namespace lk::backup::live {

namespace {

constexpr const char* kTarget = "lk_backup::live";
constexpr auto kWatchSlice = std::chrono::seconds(1);

}  // namespace

LiveServiceSession::LiveServiceSession(services::NotificationProxy proxy,
                                       std::optional<services::SyncLock> lock)
    : proxy_(std::move(proxy)), lock_(std::move(lock)) {}

Result<std::optional<std::string>, services::ServiceError> LiveServiceSession::next_notification(
    const wire::CancelToken& token) {
  if (!proxy_) {
    return make_unexpected(services::ServiceError::transport(wire::TransportError::closed()));
  }
  auto next = proxy_->next_notification(token);
  if (!next) return make_unexpected(std::move(next.error()));
  // An empty optional is a success without a notification, distinct from the error above.
  if (!*next) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*next)->name));
}

void LiveServiceSession::shut_down() {
  // The proxy is emptied below, so a second call does nothing.
  if (!proxy_) return;
  if (lock_) {
    // Fresh tokens and short time-outs inside: a cancelled or vanished device still gets its
    // lock back, or costs a second per step at most.
    auto released = lock_->release(*proxy_);
    // Dropped whether or not the release worked, so it is not tried twice.
    lock_.reset();
    if (!released) {
      LK_WARN(kTarget, "releasing the sync lock failed",
              {"error", base::log::display(released.error())});
    }
  }
  auto closed = proxy_->close();
  proxy_.reset();
  if (!closed) {
    LK_DEBUG(kTarget, "closing notification_proxy failed",
             {"error", base::log::display(closed.error())});
  }
}

DetachWatch::Event LiveDetachWatch::next_event(const wire::CancelToken& token) {
  for (;;) {
    auto event = usbmux::read_mux_event(listener_, token, kWatchSlice);
    // The error is dropped here: the caller learns only that the watch ended, not why.
    if (!event) return Event{Event::Kind::Ended, 0};
    if (!*event) continue;
    if (const auto* gone = (*event)->get<usbmux::MuxEvent::Detached>()) {
      return Event{Event::Kind::Detached, gone->device_id};
    }
    // Only Detached carries a device id; the 0 here and in Ended is a filler, so check the kind
    // first.
    return Event{Event::Kind::Other, 0};
  }
}

}  // namespace lk::backup::live
