// The dispatcher: request intake on lk-stdin, the quick methods, the other requests on bounded
// pools of workers by kind (a backup on a thread of its own) with their deadlines kept by one
// timer thread, exactly one answer per registered request, and the ordered shutdown.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "lk/base/sync.hpp"
#include "lk/base/time.hpp"
#include "lk/sidecar/config.hpp"
#include "lk/sidecar/errors.hpp"
#include "lk/sidecar/lanes.hpp"
#include "lk/sidecar/log_layer.hpp"
#include "lk/sidecar/methods.hpp"
#include "lk/sidecar/registry.hpp"
#include "lk/sidecar/request.hpp"
#include "lk/sidecar/stdio.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::sidecar {

inline constexpr auto kGraceGraceful = std::chrono::milliseconds(4500);
inline constexpr auto kGraceNow = std::chrono::milliseconds(400);
inline constexpr auto kLeastDrain = std::chrono::milliseconds(50);
inline constexpr auto kShutdownPoll = std::chrono::milliseconds(10);
// Work in flight, by lane: workers, then requests that may wait for one. A request beyond
// them is answered at once as busy, so whatever the host sends, threads and memory stay bounded.
inline constexpr std::size_t kProbeWorkers = 8;
inline constexpr std::size_t kProbeQueue = 1024;
inline constexpr std::size_t kDeviceWorkers = 6;
inline constexpr std::size_t kDeviceQueue = 256;
inline constexpr std::size_t kStoreWorkers = 3;
inline constexpr std::size_t kStoreQueue = 256;
// "backup.start" threads alive at once: one runs, the others are refused or ending.
inline constexpr std::size_t kMaxStartThreads = 4;
inline constexpr std::size_t kMaxLine = 1048576;
inline constexpr std::size_t kMaxStored = kMaxLine + 1;  // room for a trailing carriage return
inline constexpr std::size_t kLeastLineBuffer = 4096;
inline constexpr std::size_t kMaxJsonDepth = 127;

struct InFlight {
  wire::CancelToken token;
  std::uint64_t generation = 0;
  base::FmtResult describe(base::Formatter& f) const;
};

// A claim on a registered request's answer.
struct Ticket {
  RequestId id;
  std::string key;
  std::uint64_t generation = 0;
  base::FmtResult describe(base::Formatter& f) const;
};

struct Shared : std::enable_shared_from_this<Shared> {
  Shared(SidecarConfig cfg, EventSink s, std::shared_ptr<DeviceRegistry> reg)
      : config(std::move(cfg)),
        sink(std::move(s)),
        registry(std::move(reg)),
        started(base::MonoClock::now()) {}

  SidecarConfig config;
  EventSink sink;
  std::shared_ptr<DeviceRegistry> registry;
  base::Mutex<std::unordered_map<std::string, InFlight>> in_flight;
  std::atomic<std::uint64_t> next_generation{1};
  std::atomic<bool> hello_done{false};
  base::Instant started;
  base::Mutex<std::optional<LogHandle>> log;
  std::atomic<bool> panicked{false};
  std::atomic<bool> suppress_run_events{false};
  std::atomic<std::uint64_t> runs_ending{0};
  // Answers taken out of the in-flight map and not yet queued: the shutdown waits for them, or
  // its own answer could overtake them and the closed queue drop them.
  std::atomic<std::uint64_t> answering{0};
  std::atomic<bool> stopping{false};
  base::Mutex<std::optional<std::uint8_t>> shutdown;  // the recorded exit code once shut down
  std::atomic<bool> encryption_running{false};
  // Bounded work off the input thread, one pool per `Lane` with a pool, and the one timer of
  // every deadline.
  std::array<std::unique_ptr<WorkPool>, kPoolLanes> pools{
      std::make_unique<WorkPool>("probe", kProbeWorkers, kProbeQueue),
      std::make_unique<WorkPool>("device", kDeviceWorkers, kDeviceQueue),
      std::make_unique<WorkPool>("store", kStoreWorkers, kStoreQueue)};
  DeadlineTimer timer;
  std::atomic<std::size_t> start_threads{0};
  // Concurrent probes share the usbmuxd exchange in flight.
  SingleFlight<ServiceStatus> status_flight;
  SingleFlight<Result<std::vector<usbmux::DeviceRecord>, ServiceProblem>> list_flight;

  base::FmtResult describe(base::Formatter& f) const;
};

// The pool of a lane that has one; null for the others.
[[nodiscard]] WorkPool* lane_pool(Shared& shared, Lane lane);

// request.invalid with {"reason": reason}.
[[nodiscard]] ErrorBody invalid_request(std::string message, std::string_view reason);
// The request id behind an in-flight key ("n:7", "s:abc"); none for a malformed key.
[[nodiscard]] std::optional<RequestId> key_to_id(std::string_view key);

// Overwrites, in place, the strings of the members "password", "oldPassword" and
// "newPassword" at any depth before a value is released.
void wipe_passwords(base::Json& value);
// Overwrites every string of a value in place, whatever member or element holds it.
void wipe_strings(base::Json& value);

// ---- answers ----

using Answer = std::variant<base::Json, ErrorBody>;

// What the deadline timer and the handler share about a request's deadline.
struct DeadlineInfo {
  std::shared_ptr<std::atomic<bool>> passed = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<base::Instant> at;
  base::Instant registered = base::MonoClock::now();  // when intake handed the request over
};

// Makes the detail an object (a detail of another kind becomes {}) holding "udid", unless it
// names one already.
void attach_udid(ErrorBody& body, const std::string& udid);
// Queues the answer when the ticket's entry is still registered; false when dropped.
bool answer_request(Shared& shared, const Ticket& ticket, Answer answer);
// cancelled "too many requests in flight; try again later", detail {"reason": "busy"} (and the
// udid when the request names a device): retryable.
[[nodiscard]] ErrorBody busy_error(const std::optional<std::string>& udid);
// device.timeout with the udid, else cancelled; detail {"reason": "timeout"}.
[[nodiscard]] ErrorBody deadline_error(const std::optional<std::string>& udid);
// Whole milliseconds of a timeout, saturating.
[[nodiscard]] std::uint64_t whole_millis(std::chrono::nanoseconds d);

// Registers the request, arms its deadline and hands it to its lane's pool ("backup.start" to a
// thread lk-req-{key} of its own); answers busy when the lane is full.
void spawn_request(Shared& shared, MethodCall call, RequestId id, std::string key,
                   std::optional<std::chrono::nanoseconds> timeout);

// A method handler's outcome: an answer, or none when it has answered by itself.
using HandlerResult = std::optional<Answer>;
HandlerResult handle_request(Shared& shared, MethodCall& call, const Ticket& ticket,
                             const wire::CancelToken& token, const DeadlineInfo& deadline);

// ---- routing ----

struct ShutdownAsk {
  RequestId id;
  bool now = false;
};

// Answers the quick methods here, hands "shutdown" back, starts a thread for the rest.
[[nodiscard]] std::optional<ShutdownAsk> route_request(
    Shared& shared, MethodCall call, const RequestId& id, const std::string& key,
    std::optional<std::chrono::nanoseconds> timeout);

// ---- intake and shutdown ----

// Only the first call acts; later calls answer their request, if any, and return the
// recorded code. 70 when a panic was caught, else 0.
int shut_down_dispatcher(Shared& shared, bool now, const std::optional<RequestId>& requesting);

// Reads and handles request lines until intake ends; returns the shutdown's exit code.
int read_requests(Shared& shared, HostInput& input);

}  // namespace lk::sidecar
