#include "lk/sidecar/backend.hpp"

#include "lk/wire/endpoint.hpp"

namespace lk::sidecar {

base::FmtResult ServiceStatus::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "ServiceStatus")
      .field("reachable", reachable)
      .field("latency_ms", latency_ms)
      .field("endpoint", endpoint)
      .field("problem", problem)
      .finish();
}

base::FmtResult DiskSpace::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DiskSpace").field("free_bytes", free_bytes).field("total_bytes", total_bytes).finish();
}

ErrorBody not_available(std::string_view operation) {
  return error_body(ErrorCode::Internal, std::string(operation) + " is not available in this build");
}

base::FmtResult RealBackend::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "RealBackend")
      .field("mux", mux_)
      .field("fs", base::DescribeWith{[&](base::Formatter& g) { return fs_->describe(g); }})
      .field("engine_version", engine_version_)
      .field("base_cache", base_cache_)
      .finish();
}

Result<void, std::string> RealBackend::set_usbmuxd_endpoint(std::string_view text) {
  auto parsed = wire::parse_endpoint(text);
  if (!parsed) return make_unexpected(parsed.error().display());
  set_mux_endpoint(std::move(*parsed));
  return {};
}

std::string RealBackend::usbmuxd_endpoint() const { return mux_config().endpoint.text(); }

ServiceStatus RealBackend::read_buid(const wire::Deadline&, const wire::CancelToken&) const {
  ServiceStatus s;
  s.endpoint = usbmuxd_endpoint();
  s.problem = ServiceProblem{ProblemKind::Unresponsive, "the usbmuxd probe is not available in this build"};
  return s;
}

Result<std::uint64_t, ErrorBody> RealBackend::discard_run(const BackupDiscardParams&, const wire::CancelToken&) const {
  return make_unexpected(not_available("backup.discard"));
}

Result<DiskSpace, ErrorBody> RealBackend::disk_space(std::string_view) const {
  return make_unexpected(not_available("disk.space"));
}

}  // namespace lk::sidecar
