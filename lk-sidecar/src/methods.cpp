/*
 * Answers questions about a request from its method: how it is treated, which deadline applies,
 * which device it names and which host paths it carries. A constexpr table holds one row per
 * method; method_info indexes it by enum value, and request_udid, default_deadline and
 * chosen_deadline build on that lookup. host_paths works apart from the table and switches on the
 * method itself. The udid accessors and host_paths hand out pointers into the MethodCall, so the
 * call must outlive them.
 */
#include "lk/sidecar/methods.hpp"

#include <array>

namespace lk::sidecar {

namespace {

// The pointer leads into the call's own params. M must be the method the call holds, which
// request_udid ensures by picking the row from call.method().
template <Method M>
constexpr const std::string* udid_of(const MethodCall& call) {
  return &call.get<M>().udid;
}

// Negative on purpose: default_deadline turns a value below zero into "no deadline", so 0 would
// still count as a deadline.
constexpr std::int64_t kNone = -1;
using T = Treatment;
using P = PreparedAnswer;
using L = Lane;

// In Method order.
constexpr std::array<MethodInfo, kMethodCount> kMethods{{
    {Method::Hello, T::Quick, kNone, false, P::None, false, nullptr, L::None},
    {Method::Ping, T::Quick, kNone, false, P::None, false, nullptr, L::None},
    {Method::Cancel, T::Quick, kNone, false, P::None, false, nullptr, L::None},
    {Method::Shutdown, T::Shutdown, kNone, false, P::None, false, nullptr, L::None},
    {Method::LogConfigure, T::Quick, kNone, false, P::None, false, nullptr, L::None},
    {Method::ServiceStatus, T::Threaded, 3000, true, P::ServiceStatus, false, nullptr, L::Probe},
    {Method::DevicesList, T::Threaded, 2000, true, P::DevicesList, false, nullptr, L::Probe},
    {Method::DevicesWatch, T::Threaded, kNone, true, P::None, false, nullptr, L::Device},
    {Method::DevicesUnwatch, T::Quick, kNone, false, P::None, false, nullptr, L::None},
    {Method::DeviceInfo, T::Threaded, 5000, true, P::DeadlineError, false,
     &udid_of<Method::DeviceInfo>, L::Device},
    {Method::DeviceEncryption, T::Threaded, 5000, true, P::DeadlineError, false,
     &udid_of<Method::DeviceEncryption>, L::Device},
    {Method::DevicePair, T::Threaded, kNone, true, P::None, false, &udid_of<Method::DevicePair>,
     L::Device},
    {Method::DeviceDisableEncryption, T::Threaded, kNone, true, P::None, true,
     &udid_of<Method::DeviceDisableEncryption>, L::Device},
    {Method::BackupPlan, T::Threaded, kNone, true, P::None, false, &udid_of<Method::BackupPlan>,
     L::Store},
    // Never a deadline: the request is answered at acceptance, and the run may take hours.
    {Method::BackupStart, T::Threaded, kNone, false, P::None, false, &udid_of<Method::BackupStart>,
     L::Run},
    {Method::BackupCancel, T::Quick, kNone, false, P::None, false, nullptr, L::None},
    {Method::BackupDiscard, T::Threaded, kNone, true, P::None, false, nullptr, L::Store},
    {Method::DiskSpace, T::Threaded, 1000, true, P::DeadlineError, false, nullptr, L::Store},
}};

// method_info uses the enum value as an index, so a misplaced row would describe another method.
// Checking this at compile time turns a wrong order into a build error.
constexpr bool in_method_order() {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (static_cast<std::size_t>(kMethods[i].method) != i) return false;
  return true;
}
static_assert(in_method_order());

}  // namespace

const MethodInfo& method_info(Method m) { return kMethods[static_cast<std::size_t>(m)]; }

// Copies the udid, so the result may outlive the call; a row without an accessor gives nullopt.
std::optional<std::string> request_udid(const MethodCall& call) {
  const MethodInfo& info = method_info(call.method());
  if (info.udid == nullptr) return std::nullopt;
  return *info.udid(call);
}

// Pairs each path's wire name with a pointer to the string inside the call. The bindings below are
// references for that reason: pointing into a local copy would dangle. A method without a case
// yields an empty list, so a new path parameter needs one here.
std::vector<HostPath> host_paths(const MethodCall& call) {
  std::vector<HostPath> paths;
  auto snapshot_and_base = [&](const std::string* snapshot, const std::optional<BaseSpec>& base) {
    if (snapshot != nullptr) paths.push_back({"snapshotPath", snapshot});
    if (base) paths.push_back({"base.snapshotPath", &base->snapshot_path});
  };
  switch (call.method()) {
    case Method::Hello:
      if (const auto& file = call.get<Method::Hello>().log.file)
        paths.push_back({"log.file", &*file});
      break;
    case Method::LogConfigure:
      if (const auto& file = call.get<Method::LogConfigure>().file)
        paths.push_back({"file", &*file});
      break;
    case Method::BackupPlan: {
      const auto& p = call.get<Method::BackupPlan>();
      snapshot_and_base(p.snapshot_path ? &*p.snapshot_path : nullptr, p.base);
      break;
    }
    case Method::BackupStart: {
      const auto& p = call.get<Method::BackupStart>();
      snapshot_and_base(&p.snapshot_path, p.base);
      break;
    }
    case Method::BackupDiscard:
      paths.push_back({"snapshotPath", &call.get<Method::BackupDiscard>().snapshot_path});
      break;
    case Method::DiskSpace:
      paths.push_back({"path", &call.get<Method::DiskSpace>().path});
      break;
    default:
      break;
  }
  return paths;
}

std::optional<std::chrono::nanoseconds> default_deadline(Method m) {
  const MethodInfo& info = method_info(m);
  if (info.default_deadline_ms < 0) return std::nullopt;
  return std::chrono::milliseconds(info.default_deadline_ms);
}

// A method that is not Threaded gets no deadline, even if the request gave a timeout. Otherwise an
// accepted timeout wins over the table: DiskSpace without one gets 1000 ms, BackupPlan without one
// gets none.
std::optional<std::chrono::nanoseconds> chosen_deadline(
    Method m, std::optional<std::chrono::nanoseconds> timeout) {
  const MethodInfo& info = method_info(m);
  if (info.treatment != Treatment::Threaded) return std::nullopt;
  if (timeout && info.takes_timeout) return timeout;
  return default_deadline(m);
}

}  // namespace lk::sidecar
