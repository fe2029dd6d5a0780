#include "lk/sidecar/backend.hpp"

#include "lk/sidecar/convert.hpp"
#include "lk/usbmux/client.hpp"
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

ServiceStatus RealBackend::read_buid(const wire::Deadline& deadline, const wire::CancelToken& token) const {
  usbmux::MuxConfig config = mux_config();
  ServiceStatus s;
  s.endpoint = config.endpoint.text();
  const auto began = base::MonoClock::now();
  auto buid = usbmux::MuxClient::read_buid(config, deadline, token);
  if (buid) {
    s.reachable = true;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() - began);
    s.latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count()));
  } else {
    s.problem = classify_mux_problem(buid.error());
  }
  return s;
}

Result<std::vector<usbmux::DeviceRecord>, ServiceProblem> RealBackend::list_devices(
    const wire::Deadline& deadline, const wire::CancelToken& token) const {
  auto listed = usbmux::MuxClient::list_devices(mux_config(), deadline, token);
  if (!listed) return make_unexpected(classify_mux_problem(listed.error()));
  return std::move(*listed);
}

Result<std::uint64_t, ErrorBody> RealBackend::discard_run(const BackupDiscardParams&, const wire::CancelToken&) const {
  return make_unexpected(not_available("backup.discard"));
}

Result<DiskSpace, ErrorBody> RealBackend::disk_space(std::string_view) const {
  return make_unexpected(not_available("disk.space"));
}

}  // namespace lk::sidecar
