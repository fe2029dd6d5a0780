/*
 * Answers questions about the usbmux service, its devices and a destination's disk space, and
 * starts backup runs. The usbmux calls take the configuration through mux_config() as they begin,
 * so an endpoint set here governs the calls that follow. Their failures are sorted into a
 * ServiceProblem, while a disk failure becomes an ErrorBody. A backup is handed to
 * run_watched_attempt as a job that owns its inputs and works on a file system wrapped for that
 * run alone.
 */
#include "lk/sidecar/backend.hpp"

#include "lk/backup/engine/attempt.hpp"
#include "lk/base/thread.hpp"
#include "lk/sidecar/convert.hpp"
#include "lk/store/fs/path_text.hpp"
#include "lk/store/fs/watched_fs.hpp"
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
  return base::DebugStruct(f, "DiskSpace")
      .field("free_bytes", free_bytes)
      .field("total_bytes", total_bytes)
      .finish();
}

base::FmtResult DisableResult::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DisableResult")
      .field("already_off", already_off)
      .field("encryption", encryption)
      .finish();
}

base::FmtResult StartRequest::describe(base::Formatter& f) const {
  // The time is written as timestamp text, or as null when there is no earlier complete backup.
  return base::DebugStruct(f, "StartRequest")
      .field("params", params)
      .field("newest_complete_at", newest_complete_at
                                       ? base::Json(base::format_timestamp(*newest_complete_at))
                                       : base::Json(nullptr))
      .finish();
}

base::FmtResult DeviceReading::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DeviceReading")
      .field("used_storage_bytes", used_storage_bytes)
      .field("free_storage_bytes", free_storage_bytes)
      .field("facts", facts)
      .field("trust_detail", trust_detail)
      .field("encryption", encryption)
      .field("certificate_mismatch", certificate_mismatch)
      .field("trust", trust)
      .finish();
}

base::FmtResult RealBackend::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "RealBackend")
      .field("mux", mux_)
      .field("tls", base::DescribeWith{[&](base::Formatter& g) { return tls_->describe(g); }})
      .field("fs", base::DescribeWith{[&](base::Formatter& g) { return fs_->describe(g); }})
      .field("engine_version", engine_version_)
      .field("base_cache", base_cache_)
      .finish();
}

// A text that does not parse returns its error before anything is set, so the endpoint in use
// stays.
Result<void, std::string> RealBackend::set_usbmuxd_endpoint(std::string_view text) {
  auto parsed = wire::parse_endpoint(text);
  if (!parsed) return make_unexpected(parsed.error().display());
  set_mux_endpoint(std::move(*parsed));
  return {};
}

std::string RealBackend::usbmuxd_endpoint() const { return mux_config().endpoint.text(); }

// An unreachable service is an answer here, not an error: the status then carries `problem` and
// leaves `reachable` and `latency_ms` as they were made.
ServiceStatus RealBackend::read_buid(const wire::Deadline& deadline,
                                     const wire::CancelToken& token) const {
  // Measured from before the configuration is taken: waiting for its lock counts.
  const auto began = base::MonoClock::now();
  // One copy serves both the report and the call, so the endpoint named in the status is the one
  // that was asked. The copy can also take a longer timeout without touching the shared
  // configuration.
  usbmux::MuxConfig config = mux_config();
  ServiceStatus s;
  s.endpoint = config.endpoint.text();
  // A request deadline further away than the reply timeout governs the wait for the reply.
  if (deadline.at) {
    auto now = base::MonoClock::now();
    // The timeout is only ever lengthened: with a reply timeout of 5 s and a deadline 30 s away it
    // becomes 30 s, and with one 2 s away it stays 5 s. Rounding up keeps a part of a millisecond
    // from ending the wait before the deadline. A deadline already past changes nothing.
    if (*deadline.at > now && *deadline.at - now > config.reply_timeout)
      config.reply_timeout = std::chrono::ceil<std::chrono::milliseconds>(*deadline.at - now);
  }
  auto buid = usbmux::MuxClient::read_buid(config, deadline, token);
  if (buid) {
    s.reachable = true;
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() - began);
    // Whole milliseconds, cut off rather than rounded: an answer after 0.9 ms reads as 0.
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

Result<WatchStart, ServiceProblem> RealBackend::watch_devices() const {
  auto started = usbmux::watch_devices(mux_config());
  if (!started) return make_unexpected(classify_mux_problem(started.error()));
  return WatchStart{std::make_unique<DeviceWatcherControl>(std::move(started->first)),
                    std::move(started->second)};
}

Result<DeviceReading, ErrorBody> RealBackend::device_info(
    const usbmux::DeviceRecord& device, const std::vector<DeviceInfoPart>& include,
    const wire::CancelToken& token) const {
  return read_device_info(*this, device, include, token);
}

backup::EngineParts RealBackend::engine_parts() const {
  return backup::EngineParts{engine_version_, mux_config(), tls_, fs_, base_cache_};
}

Result<backup::AttemptOutcome, backup::BackupError> RealBackend::start_backup(
    const StartRequest& request, backup::RunReporter& reporter,
    const wire::CancelToken& token) const {
  // Every call of the run on its destination goes through its own watch, so that a destination
  // that stops answering holds neither this thread nor the next run.
  auto watch = std::make_shared<store::CallWatch>();
  backup::EngineParts parts = engine_parts();
  // Only the run's parts get the watched file system; `fs_` itself stays as it is for the other
  // calls of the backend.
  parts.fs = std::make_shared<store::WatchedFs>(fs_, watch);
  // The job holds copies of all it uses, because its thread may still be blocked after this method
  // has returned and `request` is gone. For the same reason it reports through `gated`, the
  // reporter it is handed, and not through `reporter`.
  AttemptJob job =
      [parts = std::move(parts), params = request.params, token, memory = mount_points_](
          backup::RunReporter& gated) -> Result<backup::AttemptOutcome, backup::BackupError> {
    using Kind = backup::BackupError::Kind;
    const store::Path root = store::path_from_utf8(params.snapshot_path);
    // Neither a new run nor a resume goes onto the volume beneath a disk that went away.
    if (memory->is_bare(*parts.fs, root))
      return make_unexpected(backup::BackupError::of(Kind::DestinationNotFound));
    // Asked before the attempt: once the disk has gone, the path can no longer tell that a volume
    // was mounted there.
    const bool mount_point = MountPointMemory::is_mount_point(*parts.fs, root);
    auto ended = backup::run_attempt(parts, params, gated, token);
    // A lost destination shows in two ways: as the error inside the outcome of a run that ended,
    // or as the error returned in place of an outcome.
    const bool gone = ended ? ended->error && ended->error->is(Kind::DestinationNotFound)
                            : ended.error().is(Kind::DestinationNotFound);
    // Both facts are needed. A plain folder that vanished is not remembered, and neither is a
    // mount point whose run ended for another reason. What is remembered here is what is_bare
    // above looks up when a later run starts.
    if (mount_point && gone) memory->remember(root);
    return ended;
  };
  // These stay with the waiting thread, which needs them to word the run's end if the attempt's
  // thread never returns.
  const RunFacts facts{request.params.udid, request.params.snapshot_path, request.params.mode};
  return run_watched_attempt(std::move(job), watch, facts, reporter, token, stuck_bounds_,
                             attempt_threads_);
}

Result<DiskSpace, ErrorBody> RealBackend::disk_space(std::string_view path_text) const {
  std::string path(path_text);
  const store::Path where = store::path_from_utf8(path);
  auto there = fs_->stat(where);
  // A stat that fails and a path that is not there get the same answer.
  if (!there || !*there) return make_unexpected(missing_folder_error(path));
  auto space = fs_->free_space(where);
  if (!space) {
    const store::IoError& e = space.error();
    // A code of 0 means that there is no system code, so the host gets null and not a zero.
    base::Json os{{"code", e.code != 0 ? base::Json(e.code) : base::Json(nullptr)},
                  {"text", e.text}};
    ErrorCode code =
        e.is_not_found() ? ErrorCode::DestinationNotFound : ErrorCode::DestinationNotWritable;
    ErrorBody body =
        error_body(code, e.text, base::Json{{"path", path}, {"osError", std::move(os)}});
    // Set for both codes: the folder was there a moment ago, so asking again may succeed.
    body.retryable = true;
    return make_unexpected(std::move(body));
  }
  return DiskSpace{space->available, space->total};
}

}  // namespace lk::sidecar
