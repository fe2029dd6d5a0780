// The base of every test backend: each operation answers as one this build lacks, so a fake
// overrides only what it scripts, and a new operation is added here once.
#pragma once

#include "lk/sidecar/backend.hpp"

namespace lk::sidecar::testing {

// The answer of an operation a fake does not script.
inline ErrorBody not_available(std::string_view operation) {
  // The operation's name leads the message, so "disk.space" gives "disk.space is not available in
  // this build" and a failing test shows which call was not scripted.
  return error_body(ErrorCode::Internal,
                    std::string(operation) + " is not available in this build");
}

// Refusals take the form each signature allows: device listing and watching give an Unresponsive
// problem, request operations give an ErrorBody naming the method. Arguments are ignored and
// callbacks are not called, so a fake that needs either must override the method.
class NotBuiltBackend : public Backend {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("NotBuiltBackend"); }
  // Reports success but keeps nothing: usbmuxd_endpoint() goes on returning its fixed text. A test
  // that changes the endpoint and reads it back must override both.
  Result<void, std::string> set_usbmuxd_endpoint(std::string_view) override { return {}; }
  std::string usbmuxd_endpoint() const override { return "127.0.0.1:27015"; }
  ServiceStatus read_buid(const wire::Deadline&, const wire::CancelToken&) const override {
    ServiceStatus s;
    // This method returns a plain status and has no error side, so the problem travels inside it,
    // next to the endpoint it concerns.
    s.endpoint = usbmuxd_endpoint();
    s.problem = ServiceProblem{ProblemKind::Unresponsive, "not built"};
    return s;
  }
  Result<std::vector<usbmux::DeviceRecord>, ServiceProblem> list_devices(
      const wire::Deadline&, const wire::CancelToken&) const override {
    return make_unexpected(ServiceProblem{ProblemKind::Unresponsive, "not built"});
  }
  Result<WatchStart, ServiceProblem> watch_devices() const override {
    return make_unexpected(ServiceProblem{ProblemKind::Unresponsive, "not built"});
  }
  Result<DeviceReading, ErrorBody> device_info(const usbmux::DeviceRecord&,
                                               const std::vector<DeviceInfoPart>&,
                                               const wire::CancelToken&) const override {
    return make_unexpected(not_available("device.info"));
  }
  Result<PairResult, ErrorBody> pair_device(const usbmux::DeviceRecord&, std::optional<WaitPolicy>,
                                            std::optional<std::string>, const wire::CancelToken&,
                                            const PairWaitCallback&) const override {
    return make_unexpected(not_available("device.pair"));
  }
  Result<DisableResult, ErrorBody> disable_encryption(const usbmux::DeviceRecord&,
                                                      base::SecretString, const wire::CancelToken&,
                                                      const ConfirmCallback&) const override {
    return make_unexpected(not_available("device.disable_encryption"));
  }
  Result<PlanDecision, ErrorBody> plan_backup(const BackupPlanParams&,
                                              const wire::CancelToken&) const override {
    return make_unexpected(not_available("backup.plan"));
  }
  // Fails without touching the reporter, so the run is not accepted and the failure belongs in the
  // answer to the request, not in a finished event. The error type is the engine's own, which is
  // why not_available() does not fit here.
  Result<backup::AttemptOutcome, backup::BackupError> start_backup(
      const StartRequest&, backup::RunReporter&, const wire::CancelToken&) const override {
    return make_unexpected(
        backup::BackupError::internal("backup.start is not available in this build"));
  }
  Result<std::uint64_t, ErrorBody> discard_run(const BackupDiscardParams&,
                                               const wire::CancelToken&) const override {
    // An error rather than a count of 0, which would read as a discard that found nothing to
    // remove.
    return make_unexpected(not_available("backup.discard"));
  }
  Result<DiskSpace, ErrorBody> disk_space(std::string_view) const override {
    return make_unexpected(not_available("disk.space"));
  }
};

}  // namespace lk::sidecar::testing
