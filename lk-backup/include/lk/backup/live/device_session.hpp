// The objects a device session holds on the device side: the service session (notification_proxy
// and, for a backup, the AFC connection with the held sync lock) and the run's own detach watch.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lk/backup/engine/ports.hpp"
#include "lk/base/describe.hpp"
#include "lk/services/notification_proxy.hpp"
#include "lk/services/sync_lock.hpp"
#include "lk/usbmux/client.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::backup::live {

class LiveServiceSession final : public ServiceSession {
 public:
  LiveServiceSession(services::NotificationProxy proxy, std::optional<services::SyncLock> lock);
  // Dropped without shut_down: notification_proxy closes without "Shutdown" and the sync lock
  // releases itself best-effort; syncDidFinish is not posted.
  ~LiveServiceSession() override = default;

  [[nodiscard]] Result<std::optional<std::string>, services::ServiceError> next_notification(
      const wire::CancelToken& token) override;
  // Releases the sync lock, posts syncDidFinish, then closes notification_proxy, waiting at most
  // 1 s for ProxyDeath. Never fails; every step runs whatever the earlier ones gave.
  void shut_down() override;

  [[nodiscard]] bool holds_sync_lock() const { return lock_.has_value(); }

 private:
  std::optional<services::NotificationProxy> proxy_;
  std::optional<services::SyncLock> lock_;
};

class LiveDetachWatch final : public DetachWatch {
 public:
  explicit LiveDetachWatch(usbmux::MuxListener listener) : listener_(std::move(listener)) {}

  // Blocks until an event, a failure or a cancel of `token` (seen within a second).
  [[nodiscard]] Event next_event(const wire::CancelToken& token) override;

 private:
  usbmux::MuxListener listener_;
};

}  // namespace lk::backup::live
