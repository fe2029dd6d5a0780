// The usbmuxd device watcher: one Listen connection kept open on the thread
// "usbmuxd-watcher", turned into WatchEvent values for the device registry, with a liveness
// probe and randomised, growing reconnect delays. The attached devices are kept in an ordered
// map shared with the owner.
#pragma once

#include <array>
#include <functional>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "lk/base/channel.hpp"
#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/base/sync.hpp"
#include "lk/base/time.hpp"
#include "lk/usbmux/config.hpp"
#include "lk/usbmux/device.hpp"
#include "lk/usbmux/error.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::usbmux {

struct WatchEvent {
  struct Reachable {};
  struct Lost {
    ProblemKind problem = ProblemKind::ConnectionRefused;
    std::string detail;
  };
  struct Attached {
    DeviceRecord record;
  };
  struct Detached {
    Udid udid;
    std::uint32_t device_id = 0;
  };
  std::variant<Reachable, Lost, Attached, Detached> v;

  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&v);
  }
  base::FmtResult describe(base::Formatter& f) const;
};

using DeviceMap = base::Mutex<std::map<std::uint32_t, DeviceRecord>>;

enum class ReportedState : std::uint8_t { Unreported, Reachable, Lost };
[[nodiscard]] std::string_view variant_name(ReportedState s);

struct WatcherSettings {
  base::Sender<WatchEvent> events;
  MuxConfig config;
  std::chrono::nanoseconds initial_delay = std::chrono::milliseconds(250);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds probe_interval = std::chrono::seconds(30);
  bool include_network = true;
  wire::CancelToken cancel;
  std::shared_ptr<DeviceMap> devices = std::make_shared<DeviceMap>();
  std::array<std::uint64_t, 2> jitter_keys{};
  ReportedState reachable = ReportedState::Unreported;
  // Called when an event finds the channel full and the watcher starts waiting for room (for
  // tests: the watcher then reads no more from usbmuxd).
  std::function<void()> on_full;
  // The device cap's warning was given (once per watcher).
  bool cap_warned = false;
};

// The events the watcher may hold for a receiver that does not keep up. When they are full
// the watcher waits and reads no more: usbmuxd's events wait in its socket, not in memory.
inline constexpr std::size_t kWatchEventCapacity = 64;
// Devices the watcher keeps at once. A host has a few dozen at most; a usbmuxd that announces
// ever new ids without detaching them gets the rest ignored, with a warning.
inline constexpr std::size_t kMaxWatchedDevices = 256;

// The backend's settings: a new channel of kWatchEventCapacity, the delays 250 ms / 5 s, the probe every
// 30 s, network devices included, a new root token, an empty map and fresh random keys.
[[nodiscard]] std::pair<WatcherSettings, base::Receiver<WatchEvent>> make_watcher_settings(
    const MuxConfig& config);

// The growing reconnect delay.
struct ReconnectDelay {
  std::chrono::nanoseconds initial;
  std::chrono::nanoseconds max;
  std::chrono::nanoseconds current;

  ReconnectDelay(std::chrono::nanoseconds i, std::chrono::nanoseconds m) : initial(i), max(m), current(i) {}
  // A Listen connection that had lived at least `max` starts the delays over.
  void connection_failed_after(std::chrono::nanoseconds uptime) {
    if (uptime >= max) current = initial;
  }
  void grow() { current = std::min(current * 2, max); }
};

// The hash of the monotonic reading, mod 401: the delay factor is 0.8 + j / 1000.
[[nodiscard]] std::uint32_t jitter_permille(const std::array<std::uint64_t, 2>& keys, base::Instant now);
[[nodiscard]] std::chrono::nanoseconds jittered_wait(std::chrono::nanoseconds delay, std::uint32_t j);

// Body of "usbmuxd-watcher"; returns when stopped or when the receiver is gone.
void run_usbmux_watcher(WatcherSettings settings);
// False when the receiver is gone; the watcher's token is then cancelled with Parent.
bool send_watch_event(WatcherSettings& settings, WatchEvent event);
// False when a send failed.
bool report_usbmuxd_lost(WatcherSettings& settings, ProblemKind problem, std::string detail);
// For log records: "abcd…wxyz", or one "*" per character up to 8 characters.
[[nodiscard]] std::string mask_identifier(std::string_view id);

// The owner's handle on a running watcher; dropping it stops the watcher.
class DeviceWatcher {
 public:
  DeviceWatcher(wire::CancelToken cancel, std::thread thread, std::shared_ptr<DeviceMap> devices)
      : cancel_(std::move(cancel)), thread_(std::move(thread)), devices_(std::move(devices)) {}
  // A moved-from handle no longer stops anything.
  DeviceWatcher(DeviceWatcher&& o) noexcept
      : cancel_(o.cancel_),
        thread_(std::exchange(o.thread_, std::nullopt)),
        devices_(o.devices_),
        owner_(std::exchange(o.owner_, false)) {}
  DeviceWatcher& operator=(DeviceWatcher&& o) noexcept;
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;
  ~DeviceWatcher() { stop(); }

  // Cancels with Shutdown and joins the thread if it is still held; a second stop only cancels.
  // Never fails, as it runs in the destructor.
  void stop() noexcept;

  [[nodiscard]] const wire::CancelToken& cancel() const { return cancel_; }
  [[nodiscard]] const std::shared_ptr<DeviceMap>& devices() const { return devices_; }
  base::FmtResult describe(base::Formatter& f) const;

 private:
  wire::CancelToken cancel_;
  std::optional<std::thread> thread_;
  std::shared_ptr<DeviceMap> devices_;
  bool owner_ = true;
};

// Starts "usbmuxd-watcher" with the given settings; a thread that cannot be created is a
// Transport error holding Io, and nothing runs.
[[nodiscard]] lk::Result<DeviceWatcher, MuxError> start_watcher(WatcherSettings settings);

// What the backend's watch_devices does: the backend's settings on a copy of `config`.
[[nodiscard]] lk::Result<std::pair<DeviceWatcher, base::Receiver<WatchEvent>>, MuxError> watch_devices(
    const MuxConfig& config);

}  // namespace lk::usbmux
