// What the dispatcher needs to know of each method, in one table: where it is answered, its
// default deadline, what the watchdog answers at that deadline, whether its params hold a
// secret and which device it names. Routing, deadlines, prepared answers, error details and
// intake's redaction all read it, so a new method is described in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/sidecar/request.hpp"

namespace lk::sidecar {

enum class Treatment : std::uint8_t {
  Quick,     // answered on the input thread
  Shutdown,  // handed back to intake
  Threaded,  // a thread of its own, under a token and maybe a deadline
};

// Where a request off the input thread runs. Each pool has its own bound, so a flood of one
// kind neither starves another nor grows without end.
enum class Lane : std::uint8_t {
  None,    // answered on the input thread
  Probe,   // usbmuxd status and device list: short, shared exchanges
  Device,  // readings of, and flows with, one device
  Store,   // plans, discards and free space on a destination
  Run,     // a backup: a thread of its own for the whole run
};
inline constexpr std::size_t kPoolLanes = 3;  // Probe, Device, Store

// What the watchdog answers when the deadline passes before the handler.
enum class PreparedAnswer : std::uint8_t {
  None,           // the handler's late error becomes the deadline error
  ServiceStatus,  // an unreachable status naming the deadline
  DevicesList,    // an empty list naming the deadline
  DeadlineError,  // device.timeout with the udid, else cancelled
};

struct MethodInfo {
  Method method;
  Treatment treatment;
  std::int64_t default_deadline_ms;  // negative: none
  bool takes_timeout;                // "timeoutMs" replaces the default
  PreparedAnswer prepared;
  bool secret_params;  // never rendered; shown as "<redacted>" whole
  // The device the request names (error details, the deadline error); null when none.
  const std::string* (*udid)(const MethodCall&);
  Lane lane;
};

[[nodiscard]] const MethodInfo& method_info(Method m);

// The udid of the request's params, when its method names a device.
[[nodiscard]] std::optional<std::string> request_udid(const MethodCall& call);

// A file-system path that the host names in a request, with the key the host knows it by.
struct HostPath {
  std::string_view field;  // "snapshotPath", "base.snapshotPath", "path", "file", "log.file"
  const std::string* path;
};

// Every file-system path the request's params name (none for most methods).
[[nodiscard]] std::vector<HostPath> host_paths(const MethodCall& call);

// The default deadline of a method when the request names none.
[[nodiscard]] std::optional<std::chrono::nanoseconds> default_deadline(Method m);

// The deadline a request runs under: its own timeout where the method takes one, else the
// method's default.
[[nodiscard]] std::optional<std::chrono::nanoseconds> chosen_deadline(
    Method m, std::optional<std::chrono::nanoseconds> timeout);

}  // namespace lk::sidecar
