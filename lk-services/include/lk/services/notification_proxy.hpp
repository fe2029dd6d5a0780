// The client of the device's notification_proxy service: observe and post
// commands out, relayed notifications in, and an orderly close. Messages are
// frames of a 4-byte big-endian length and a property list; reading resumes a
// partly read frame on the next call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/base/time.hpp"
#include "lk/services/error.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/transport.hpp"

namespace lk::services {

inline constexpr std::string_view kNotificationProxyService = "com.apple.mobile.notification_proxy";
inline constexpr std::uint32_t kProxyFrameLimit = 16u << 20;

struct DeviceNotification {
  std::string name;
  std::chrono::system_clock::time_point received_at;

  base::FmtResult describe(base::Formatter& f) const;
};

// The body of a command frame: an XML dictionary of "Command" and, when given,
// "Name".
[[nodiscard]] Result<std::string, ServiceError> encode_proxy_command(
    std::string_view command, std::optional<std::string_view> name);
// What one received frame body means: a relayed name, nothing for a message
// that is dropped, or the error (ProxyDeath among them).
[[nodiscard]] Result<std::optional<std::string>, ServiceError> interpret_proxy_message(
    std::span<const std::uint8_t> body);

class NotificationProxy {
 public:
  static constexpr std::chrono::seconds kReadTimeout{1};
  // Commands carry no token; a device that stops reading must not hold a write
  // up for long.
  static constexpr std::chrono::seconds kWriteTimeout{1};
  static constexpr std::chrono::seconds kCloseBudget{1};

  explicit NotificationProxy(std::unique_ptr<wire::Transport> transport,
                             std::chrono::nanoseconds write_timeout = kWriteTimeout);
  NotificationProxy(NotificationProxy&&) noexcept = default;
  NotificationProxy& operator=(NotificationProxy&&) noexcept = default;
  NotificationProxy(const NotificationProxy&) = delete;
  NotificationProxy& operator=(const NotificationProxy&) = delete;

  [[nodiscard]] Result<void, ServiceError> send_command(std::string_view command,
                                                        std::optional<std::string_view> name);
  [[nodiscard]] Result<void, ServiceError> observe(std::string_view name) {
    return send_command("ObserveNotification", name);
  }
  [[nodiscard]] Result<void, ServiceError> post_notification(std::string_view name);
  // At most one message: a relayed notification, nothing (no complete frame
  // within the read time-out, or a message that is dropped), or the error.
  [[nodiscard]] Result<std::optional<DeviceNotification>, ServiceError> next_notification(
      const wire::CancelToken& token);
  // Sends "Shutdown" and waits up to 1 s for "ProxyDeath". Only the failure to
  // send is returned.
  [[nodiscard]] Result<void, ServiceError> close();

  // Within 1 ms and 1 s; a failure is logged and otherwise ignored.
  void set_read_timeout(std::chrono::nanoseconds timeout);
  [[nodiscard]] wire::Transport& transport() { return *transport_; }
  // Whether a frame has been started and not yet handed out.
  [[nodiscard]] bool in_frame() const { return body_.has_value() || header_progress_ > 0; }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  void attach(const wire::CancelToken& token);

  std::unique_ptr<wire::Transport> transport_;
  std::optional<std::vector<std::uint8_t>> body_;
  std::size_t body_progress_ = 0;
  std::uint32_t frame_limit_ = kProxyFrameLimit;
  std::size_t header_progress_ = 0;
  std::array<std::uint8_t, 4> header_{};
  std::optional<wire::CancelToken> attached_;
};

}  // namespace lk::services
