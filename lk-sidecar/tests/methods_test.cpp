// The method table: where each method runs and under which deadline.
#include "lk/sidecar/methods.hpp"

#include <gtest/gtest.h>

namespace lk::sidecar {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Methods, DeadlinesByMethodAndRequest) {
  const std::optional<nanoseconds> none;
  // Seven milliseconds equals none of the defaults below, so a deadline of 7 ms can only have come
  // from the request.
  const nanoseconds asked = milliseconds(7);
  // by_default is the deadline when the request names none, with_timeout the one when it asks for
  // 7 ms. DevicePair has no default but honours a request; Hello ignores the timeout and stays
  // without a deadline.
  struct Row {
    Method method;
    Treatment treatment;
    std::optional<nanoseconds> by_default;
    std::optional<nanoseconds> with_timeout;
  };
  for (const Row& r : std::vector<Row>{
           {Method::Hello, Treatment::Quick, none, none},
           {Method::BackupCancel, Treatment::Quick, none, none},
           {Method::Shutdown, Treatment::Shutdown, none, none},
           {Method::ServiceStatus, Treatment::Threaded, milliseconds(3000), asked},
           {Method::DevicesList, Treatment::Threaded, milliseconds(2000), asked},
           {Method::DeviceInfo, Treatment::Threaded, milliseconds(5000), asked},
           {Method::DiskSpace, Treatment::Threaded, milliseconds(1000), asked},
           {Method::DevicePair, Treatment::Threaded, none, asked},
           {Method::BackupPlan, Treatment::Threaded, none, asked},
           // The run may take hours; its request is answered at acceptance.
           {Method::BackupStart, Treatment::Threaded, none, none},
       }) {
    SCOPED_TRACE(method_name(r.method));
    EXPECT_EQ(method_info(r.method).treatment, r.treatment);
    EXPECT_EQ(chosen_deadline(r.method, std::nullopt), r.by_default);
    EXPECT_EQ(chosen_deadline(r.method, asked), r.with_timeout);
  }
}

TEST(Methods, OnlyTheEncryptionPasswordIsSecretAndDeviceMethodsNameTheirUdid) {
  // Walking the methods by number relies on the enum running from 0 to kMethodCount - 1 without
  // gaps. A new method is thus checked without being listed here, and has to be non-secret unless
  // this test changes.
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    const auto m = static_cast<Method>(i);
    EXPECT_EQ(method_info(m).secret_params, m == Method::DeviceDisableEncryption) << method_name(m);
  }
  auto call = MethodCall::make<Method::DeviceInfo>(DeviceInfoParams{"U-1", std::nullopt, false});
  EXPECT_EQ(request_udid(call), "U-1");
  // DiskSpace names a path and no device, so there is no udid to report, rather than an empty one.
  auto disk = MethodCall::make<Method::DiskSpace>(DiskSpaceParams{"/x"});
  EXPECT_EQ(request_udid(disk), std::nullopt);
}

}  // namespace
}  // namespace lk::sidecar
