// The result objects of the service and device methods, built from plain records. Objects
// are maps, so their members are written in byte order of their keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lk/base/json.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/events.hpp"

namespace lk::sidecar {

struct DeviceList {
  std::vector<Device> devices;
  std::optional<ServiceProblem> problem;
};

struct DeviceInfoAnswer {
  std::string udid;  // as the request gave it
  std::optional<DeviceFacts> facts;
  TrustState trust = TrustState::Unknown;
  std::optional<TrustDetail> trust_detail;
  std::optional<Encryption> encryption;
  std::optional<std::uint64_t> used_storage_bytes;
  std::optional<std::uint64_t> free_storage_bytes;
  bool stale = false;
  bool certificate_mismatch = false;
};

[[nodiscard]] base::Json service_status_result(const ServiceStatus& status);
[[nodiscard]] base::Json devices_list_result(const DeviceList& list);
[[nodiscard]] base::Json device_info_result(const DeviceInfoAnswer& info);
[[nodiscard]] base::Json encryption_result(const Encryption& encryption, bool stale);
[[nodiscard]] base::Json encryption_json(const Encryption& encryption);
[[nodiscard]] base::Json device_json(const Device& device);
void put_problem(base::Json& object, const std::optional<ServiceProblem>& problem);
[[nodiscard]] base::Json trust_word(TrustState trust);
[[nodiscard]] base::Json trust_reason_word(TrustReason reason);
[[nodiscard]] base::Json udid_detail(const std::optional<std::string>& udid);

// The prepared answers of "service.status" and "devices.list" at the request's deadline.
[[nodiscard]] base::Json timed_out_status(const std::string& endpoint, std::uint64_t timeout_ms);
[[nodiscard]] base::Json timed_out_devices(std::uint64_t timeout_ms);

// The problem text of a usbmuxd call cut short by the request's deadline.
[[nodiscard]] std::string deadline_problem_text(std::uint64_t timeout_ms);

}  // namespace lk::sidecar
