// The process-wide memory of devices: what was last read from each, the per-device locks,
// the running backup and the state of the device watch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "lk/base/channel.hpp"
#include "lk/base/json.hpp"
#include "lk/base/sync.hpp"
#include "lk/base/time.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/events.hpp"
#include "lk/sidecar/stdio.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::sidecar {

using DeviceId = std::uint32_t;

struct DeviceEntry {
  std::optional<Device> device;
  std::optional<DeviceFacts> facts;
  std::optional<TrustState> trust;
  std::optional<std::string> backup_run_id;
  base::FmtResult describe(base::Formatter& f) const;
};

struct Cached {
  DeviceEntry entry;
  std::optional<TrustDetail> trust_detail;
  std::optional<Encryption> encryption;
  base::FmtResult describe(base::Formatter& f) const;
};

// The moment a run starts to publish what it verified, after which nothing stops it. A host's
// cancel that comes first stops the run; one that comes after is told that no run is there to
// stop, and the run completes. One lock decides which came first, so a "stopping" answer is
// never followed by a completed run.
class RunSeal {
 public:
  // The host's cancel: false, with nothing cancelled, once the run is sealed. `answer` runs
  // before the token is cancelled: the host hears it before anything the run says as it stops.
  bool cancel(const wire::CancelToken& token, wire::CancelReason reason,
              const std::function<void()>& answer);
  // The run is about to publish: false when a host's cancel came first.
  bool seal();
  [[nodiscard]] bool sealed() const;
  base::FmtResult describe(base::Formatter& f) const;

 private:
  mutable std::mutex m_;
  bool sealed_ = false;
  bool cancelled_ = false;
};

struct ActiveRun {
  std::string run_id;
  std::string udid;  // as the host gave it
  std::string snapshot_path;
  wire::CancelToken token;
  std::optional<DeviceId> device_id;
  std::shared_ptr<RunSeal> seal = std::make_shared<RunSeal>();
  base::FmtResult describe(base::Formatter& f) const;
};

enum class ServiceState : std::uint8_t { Up, Down };
[[nodiscard]] std::string_view variant_name(ServiceState v);

// The running backup as the device watch needs it.
struct WatchBackup {
  std::string udid;
  std::optional<DeviceId> device_id;
  wire::CancelToken token;
  base::FmtResult describe(base::Formatter& f) const;
};

struct PendingDetach {
  DeviceId device_id = 0;
  std::string udid;
  base::Instant due;
  base::FmtResult describe(base::Formatter& f) const;
};

inline constexpr std::size_t kGoneKept = 256;

struct WatchState {
  bool app_watching = false;
  bool include_network = false;
  std::unique_ptr<WatchControl> control;  // present while the watch runs
  std::optional<std::thread> pump;        // lk-watch
  std::optional<ServiceState> service;
  std::map<DeviceId, usbmux::DeviceRecord> known;  // what usbmuxd reports attached
  // Ids whose detach finished, so a late report of them is not taken as an attach. usbmuxd
  // numbers attachments upwards: only the newest kGoneKept are kept.
  std::set<DeviceId> gone;
  std::vector<PendingDetach> pending;
  std::optional<WatchBackup> backup;
  base::FmtResult describe(base::Formatter& f) const;
};

// A per-device lock held for a whole exchange with one device.
// A flag under a plain mutex rather than a timed mutex: waiters wake for their cancel token
// in bounded steps, and ThreadSanitizer understands a condition variable where it misreads
// `try_lock_for`.
struct DeviceLock {
  std::mutex m;
  std::condition_variable freed;
  bool held = false;
  base::FmtResult describe(base::Formatter& f) const;
};

// Holds a device's lock; releases it when dropped.
class DeviceGuard {
 public:
  explicit DeviceGuard(std::shared_ptr<DeviceLock> lock) : lock_(std::move(lock)) {}
  DeviceGuard(DeviceGuard&&) noexcept = default;
  DeviceGuard& operator=(DeviceGuard&&) = delete;
  DeviceGuard(const DeviceGuard&) = delete;
  ~DeviceGuard();

 private:
  std::shared_ptr<DeviceLock> lock_;  // null once moved from
};

// Trimmed; a 24-digit hexadecimal serial gets a dash after the eighth character.
[[nodiscard]] std::string normalize_udid(std::string_view udid);
// Normalized forms equal, ASCII letters compared without case.
[[nodiscard]] bool udid_matches(std::string_view a, std::string_view b);
// The key of a device's lock: the normalized form, case-folded (full Unicode folding), so
// every spelling of one device shares one lock.
[[nodiscard]] std::string device_lock_key(std::string_view udid);

inline constexpr auto kDeviceLockStep = std::chrono::milliseconds(20);

// Among the records of `records` that name `udid`, a USB attachment before a network one,
// then the larger device id, then the later record; none when no record names it.
[[nodiscard]] std::optional<usbmux::DeviceRecord> choose_device(
    std::string_view udid, const std::vector<const usbmux::DeviceRecord*>& records);

// Starts a named thread; the registry starts lk-watch through one (tests replace it).
using ThreadStarter =
    std::function<Result<std::thread, std::error_code>(std::string, std::function<void()>)>;

inline constexpr auto kDetachGrace = std::chrono::milliseconds(150);
inline constexpr auto kWatchIdleWait = std::chrono::seconds(1);

class DeviceRegistry {
 public:
  explicit DeviceRegistry(std::shared_ptr<Backend> backend);

  // The output sink can be set once; false when it was set already.
  bool set_sink(EventSink sink);
  [[nodiscard]] const EventSink* sink() const;
  [[nodiscard]] Backend& backend() const;

  [[nodiscard]] std::shared_ptr<DeviceLock> device_lock(std::string_view udid) const;
  // Takes the device's lock in bounded steps so that the token is honoured while waiting;
  // none once the token is cancelled.
  [[nodiscard]] std::optional<DeviceGuard> lock_device(std::string_view udid,
                                                       const wire::CancelToken& token) const;

  [[nodiscard]] std::optional<ActiveRun> active_run() const;
  [[nodiscard]] bool active_run_matches(std::string_view udid) const;

  // Registers a run as the active one (with the watch's record and the cache's run id);
  // false when one is registered already.
  bool register_run(ActiveRun run);
  // The same, refusing with the registered run's id. The cache entry is marked before the
  // watch's record is set; a run without a device id takes the largest id among the USB
  // attachments the watch knows for its udid.
  [[nodiscard]] Result<void, std::string> try_register_run(ActiveRun run);
  // Releases what `register_run` recorded for this run id, tolerating any part that is
  // gone already (a graceful shutdown forgets the run first); then stops the watch when
  // nothing needs it.
  void release_run(std::string_view run_id);

  // True: the trust changed (a first reading always does).
  bool record_reading(std::string_view udid, std::optional<DeviceFacts> facts, TrustState trust,
                      std::optional<TrustDetail> detail, std::optional<Encryption> encryption);
  struct Reading {
    std::optional<DeviceFacts> facts;
    std::optional<TrustState> trust;
    std::optional<TrustDetail> trust_detail;
    std::optional<Encryption> encryption;
  };
  [[nodiscard]] Reading cached_reading(std::string_view udid) const;

  // The device a request names: from the watch's known devices, else from usbmuxd's list.
  [[nodiscard]] Result<usbmux::DeviceRecord, ErrorBody> resolve_device(
      std::string_view udid, const wire::CancelToken& token) const;
  // The host's view of a record, with the facts and trust filed under its normalized udid.
  [[nodiscard]] Device device_view(const usbmux::DeviceRecord& record) const;
  // The known devices in device-id order, while the watch runs and usbmuxd is up.
  [[nodiscard]] std::optional<std::vector<usbmux::DeviceRecord>> known_snapshot() const;
  [[nodiscard]] std::optional<ServiceState> service_state() const;

  // Starts the device watch unless it runs; a watcher that cannot start is logged and the
  // watch stays stopped, so that a later call tries again.
  void start_device_watch();
  void set_thread_starter(ThreadStarter starter);
  // "devices.watch": starts the host's watching and queues its events with the request's
  // id; true when usbmuxd is up.
  bool watch_for_host(bool include_network, const RequestId& id, const wire::CancelToken& token);

  // The host's wish for device events.
  void set_app_watching(bool on);
  // For tests and the watch start: installs a running watch.
  void install_watch(std::unique_ptr<WatchControl> control, std::optional<std::thread> pump);
  [[nodiscard]] bool watch_running() const;
  // Stops the watch unless the host watches devices or a backup is registered.
  void stop_device_watch();
  // The graceful shutdown's step: drops every registration that keeps the watch running
  // (the host's wish, the active run and the watch's record of it).
  void forget_for_shutdown();

  base::FmtResult describe(base::Formatter& f) const;

 private:
  struct Inner;
  explicit DeviceRegistry(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // The body of lk-watch.
  static void watch_loop(std::shared_ptr<Inner> inner, base::Receiver<usbmux::WatchEvent> events);
  static void apply_watch_event(Inner& in, WatchState& w, usbmux::WatchEvent event);
  // Finishes the pending detaches due by `due` (all of them without one); `watch` held.
  static void finish_detaches(Inner& in, WatchState& w, std::optional<base::Instant> due);
  static void service_seen_up(Inner& in, WatchState& w);
  static void emit(const Inner& in, Event event,
                   std::optional<RequestId> request_id = std::nullopt);
  static Device view_of(const Inner& in, const usbmux::DeviceRecord& record);

  struct Inner {
    ~Inner();
    std::shared_ptr<Backend> backend;
    base::OnceLock<EventSink> sink;
    base::Mutex<std::unordered_map<std::string, Cached>> cache;
    base::Mutex<std::optional<ActiveRun>> backup;
    base::Mutex<std::unordered_map<std::string, std::shared_ptr<DeviceLock>>> locks;
    base::Mutex<WatchState> watch;
    std::mutex watch_start;
    ThreadStarter start_thread;  // replaced only before the watch is first started
  };
  std::shared_ptr<Inner> inner_;
};

void emit_trust_changed(const EventSink& sink, std::string_view udid, TrustState trust,
                        std::optional<TrustDetail> detail);

}  // namespace lk::sidecar
