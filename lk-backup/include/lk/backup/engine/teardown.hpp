// What the device session leans on to explain a failure and to let the device
// go: the presence probe, the report of a failed setup step, the run's own
// detach watch and the teardown that releases the device within a budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "lk/backup/engine/errors.hpp"
#include "lk/backup/engine/notifications.hpp"
#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/base/channel.hpp"
#include "lk/devicelink/connection.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::backup {

// What a probe concluded about the device.
enum class PresenceVerdict : std::uint8_t { Gone, Present, Unknown };
[[nodiscard]] std::string_view variant_name(PresenceVerdict verdict);

struct Presence {
  PresenceVerdict verdict = PresenceVerdict::Unknown;
  DetachEvidence evidence = DetachEvidence::NoAnswer;
  friend bool operator==(const Presence&, const Presence&) = default;
};

// Waits up to `deadline` (looking every `step`) for the run to be cancelled as
// detached, then asks usbmuxd once under a token that nothing cancels. A run
// cancelled for any other reason stops the wait at once.
[[nodiscard]] Presence probe_device_presence(
    DevicePort& device, std::string_view udid, std::optional<std::uint32_t> known_device_id,
    const wire::CancelToken& run_cancel, std::chrono::nanoseconds deadline,
    std::chrono::nanoseconds step = std::chrono::milliseconds(20));

// What report_setup_failure needs of the session.
struct SetupReportContext {
  DevicePort* device = nullptr;
  std::string_view udid;
  std::chrono::nanoseconds probe_deadline = std::chrono::seconds(1);
  std::chrono::nanoseconds probe_step = std::chrono::milliseconds(20);
};

struct SetupReport {
  BackupError error;
  std::optional<PresenceVerdict> verdict;
  std::optional<DetachEvidence> evidence;
};

// Turns a failed setup step into the session's error, explained by the
// device's presence where the error alone cannot tell.
[[nodiscard]] SetupReport report_setup_failure(const SetupReportContext& context,
                                               SetupFailure failure,
                                               const wire::CancelToken& run_cancel);

// The body of "lk-backup-watch": cancels the run with DeviceDetached when its
// device is detached; ends without touching the run when the watch ends. Owns
// everything it touches; nothing joins it.
void watch_thread(std::unique_ptr<DetachWatch> watch, wire::CancelToken watch_token,
                  std::uint32_t device_id, wire::CancelToken run_cancel);

// The body of "lk-backup-teardown": closes a channel in an unknown state first,
// stops and joins the notification thread (which releases the device's
// services), then sends DLMessageDisconnect on a usable channel, then signals.
void teardown_thread(std::unique_ptr<devicelink::DeviceLinkChannel> channel,
                     NotificationHandle notifications, bool skip_disconnect,
                     base::Sender<std::monostate> done);

// Hands channel and notifications to "lk-backup-teardown" and waits for it at
// most `budget`; a late teardown goes on by itself.
void tear_down_session(std::unique_ptr<devicelink::DeviceLinkChannel> channel,
                       NotificationHandle notifications, bool skip_disconnect,
                       std::chrono::nanoseconds budget,
                       const ThreadStarter& start = default_thread_starter());

}  // namespace lk::backup
