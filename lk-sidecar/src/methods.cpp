#include "lk/sidecar/methods.hpp"

#include <array>

namespace lk::sidecar {

namespace {

template <Method M>
constexpr const std::string* udid_of(const MethodCall& call) {
  return &call.get<M>().udid;
}

constexpr std::int64_t kNone = -1;
using T = Treatment;
using P = PreparedAnswer;

// In Method order.
constexpr std::array<MethodInfo, kMethodCount> kMethods{{
    {Method::Hello, T::Quick, kNone, false, P::None, false, nullptr},
    {Method::Ping, T::Quick, kNone, false, P::None, false, nullptr},
    {Method::Cancel, T::Quick, kNone, false, P::None, false, nullptr},
    {Method::Shutdown, T::Shutdown, kNone, false, P::None, false, nullptr},
    {Method::LogConfigure, T::Quick, kNone, false, P::None, false, nullptr},
    {Method::ServiceStatus, T::Threaded, 3000, true, P::ServiceStatus, false, nullptr},
    {Method::DevicesList, T::Threaded, 2000, true, P::DevicesList, false, nullptr},
    {Method::DevicesWatch, T::Threaded, kNone, true, P::None, false, nullptr},
    {Method::DevicesUnwatch, T::Quick, kNone, false, P::None, false, nullptr},
    {Method::DeviceInfo, T::Threaded, 5000, true, P::DeadlineError, false,
     &udid_of<Method::DeviceInfo>},
    {Method::DeviceEncryption, T::Threaded, 5000, true, P::DeadlineError, false,
     &udid_of<Method::DeviceEncryption>},
    {Method::DevicePair, T::Threaded, kNone, true, P::None, false, &udid_of<Method::DevicePair>},
    {Method::DeviceDisableEncryption, T::Threaded, kNone, true, P::None, true,
     &udid_of<Method::DeviceDisableEncryption>},
    {Method::BackupPlan, T::Threaded, kNone, true, P::None, false, &udid_of<Method::BackupPlan>},
    // Never a deadline: the request is answered at acceptance, and the run may take hours.
    {Method::BackupStart, T::Threaded, kNone, false, P::None, false, &udid_of<Method::BackupStart>},
    {Method::BackupCancel, T::Quick, kNone, false, P::None, false, nullptr},
    {Method::BackupDiscard, T::Threaded, kNone, true, P::None, false, nullptr},
    {Method::DiskSpace, T::Threaded, 1000, true, P::DeadlineError, false, nullptr},
}};

constexpr bool in_method_order() {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (static_cast<std::size_t>(kMethods[i].method) != i) return false;
  return true;
}
static_assert(in_method_order());

}  // namespace

const MethodInfo& method_info(Method m) { return kMethods[static_cast<std::size_t>(m)]; }

std::optional<std::string> request_udid(const MethodCall& call) {
  const MethodInfo& info = method_info(call.method());
  if (info.udid == nullptr) return std::nullopt;
  return *info.udid(call);
}

std::optional<std::chrono::nanoseconds> default_deadline(Method m) {
  const MethodInfo& info = method_info(m);
  if (info.default_deadline_ms < 0) return std::nullopt;
  return std::chrono::milliseconds(info.default_deadline_ms);
}

std::optional<std::chrono::nanoseconds> chosen_deadline(
    Method m, std::optional<std::chrono::nanoseconds> timeout) {
  const MethodInfo& info = method_info(m);
  if (info.treatment != Treatment::Threaded) return std::nullopt;
  if (timeout && info.takes_timeout) return timeout;
  return default_deadline(m);
}

}  // namespace lk::sidecar
