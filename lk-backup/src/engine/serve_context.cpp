/*
 * Holds the small helpers that the message handlers share: sending a status back over the channel,
 * mapping a path named by the device, and logging upload totals. A send is turned into a
 * ServeStep, so a handler can return the helper's result directly and the serve loop decides from
 * it whether to go on. Errors answered to the device and refused paths are also recorded in the
 * attempt's progress, by a counter or a notice.
 */
#include "lk/backup/engine/serve_context.hpp"

#include <fmt/format.h>

#include "lk/base/log.hpp"

namespace lk::backup {
namespace {

constexpr std::string_view kTarget = "lk_backup::serve";

// The separator depends on the text so far and not on a position, and the set fixes a sorted
// order: {"B", "A"} gives "A, B". An empty set gives "none", so the log line has no gap.
std::string join_domains(const std::set<std::string_view>& domains) {
  if (domains.empty()) return "none";
  std::string out;
  for (auto d : domains) {
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

}  // namespace

base::FmtResult ServeStep::describe(base::Formatter& f) const {
  return std::visit(
      [&](const auto& v) -> base::FmtResult {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Continue>) return f.write("Continue");
        if constexpr (std::is_same_v<T, Finished>) return f.write("Finished");
        if constexpr (std::is_same_v<T, DeviceDisconnected>) return f.write("DeviceDisconnected");
        if constexpr (std::is_same_v<T, LinkLost>)
          return base::DebugStruct(f, "LinkLost").field("text", v.text).finish();
        if constexpr (std::is_same_v<T, Cancelled>)
          return base::DebugStruct(f, "Cancelled")
              .field("skip_disconnect", v.skip_disconnect)
              .finish();
        if constexpr (std::is_same_v<T, SyncCancelRequested>) return f.write("SyncCancelRequested");
        if constexpr (std::is_same_v<T, Failed>)
          return base::DebugStruct(f, "Failed")
              .field("skip_disconnect", v.skip_disconnect)
              .field("resumable", v.resumable)
              .field("error", v.error)
              .finish();
      },
      value);
}

// Returns Continue once the reply is sent. A cancelled send ends serving with skip_disconnect set,
// and other send errors become LinkLost with their text, so a caller never gets Failed from here.
ServeStep send_status_reply(devicelink::DeviceLinkChannel& channel,
                            const devicelink::DlStatus& reply) {
  // Testing the level first spares the error code lookup on each reply while tracing is off.
  if (base::log::enabled(base::log::Level::Trace))
    LK_TRACE(kTarget, "status reply", {"code", devicelink::dl_file_error_code(reply.kind)},
             {"payload", reply.payload.has_value() || reply.integer_payload.has_value()});
  auto sent = channel.send_status_response(reply);
  if (sent) return ServeStep::go_on();
  if (sent.error().is_cancelled()) return ServeStep::cancelled(true);
  return {ServeStep::LinkLost{sent.error().display()}};
}

// The addition saturates, so the counter stays at its maximum instead of wrapping to zero.
void count_host_error(AttemptProgress& progress) {
  progress.counters.host_errors = sat_add(progress.counters.host_errors, 1);
  progress.changed = true;
}

// The error is counted before the send, so it counts even when the reply does not get through.
ServeStep send_error_reply(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                           devicelink::DlFileError kind) {
  count_host_error(ctx.progress);
  return send_status_reply(channel, devicelink::file_error_status(kind));
}

// On nullopt the refusal has already been logged and reported as a notice; the caller only has to
// choose its answer to the device.
std::optional<DevicePath> resolve_request_path(ServeContext& ctx, std::string_view device_path) {
  auto mapped = ctx.formats.map_device_path(device_path);
  if (mapped) return std::move(*mapped);
  const std::string reason = mapped.error().display();
  LK_WARN(kTarget, "device path refused", {"path", device_path}, {"error", reason});
  ctx.progress.reporter->on_notice(Notice::path_rejected(std::string(device_path), reason));
  return std::nullopt;
}

// Replaces what comes before the first slash, so "abc/Manifest.db" becomes "<UDID>/Manifest.db".
// Without a slash the whole text is replaced, since it could be the identifier itself.
std::string mask_device_path(std::string_view device_path) {
  const auto slash = device_path.find('/');
  if (slash == std::string_view::npos) return "<UDID>";
  return fmt::format("<UDID>/{}", device_path.substr(slash + 1));
}

// Swapping each total with a fresh one both reads and resets it, so the next line counts from
// zero. last_line_at is left out of the swap because it must outlive the reset.
void upload_summary(UploadSummary& summary, std::optional<InFlight> in_flight, base::Instant now) {
  UploadSummary taken;
  std::swap(taken.batches, summary.batches);
  std::swap(taken.files, summary.files);
  std::swap(taken.kept, summary.kept);
  std::swap(taken.discarded, summary.discarded);
  std::swap(taken.unreadable, summary.unreadable);
  std::swap(taken.bytes, summary.bytes);
  std::swap(taken.domains, summary.domains);
  // With nothing to tell, last_line_at keeps its old value, so an idle call does not delay the
  // next real line.
  if (taken.batches == 0 && taken.files == 0 && !in_flight) return;
  summary.last_line_at = now;
  const std::string domains = join_domains(taken.domains);
  const std::string suffix =
      in_flight ? fmt::format("; the batch is still streaming a file from {} ({} bytes so far)",
                              in_flight->domain, in_flight->bytes)
                : std::string();
  const std::string message = fmt::format(
      "Received {} files ({} kept, {} discarded, {} unreadable), {} bytes, in {} upload "
      "batch(es); domains: {}{}",
      taken.files, taken.kept, taken.discarded, taken.unreadable, taken.bytes, taken.batches,
      domains, suffix);
  if (in_flight) {
    LK_INFO(kTarget, message, {"batches", taken.batches}, {"files", taken.files},
            {"kept", taken.kept}, {"discarded", taken.discarded}, {"unreadable", taken.unreadable},
            {"bytes", taken.bytes}, {"domains", domains}, {"in_flight_domain", in_flight->domain},
            {"in_flight_bytes", in_flight->bytes});
  } else {
    LK_INFO(kTarget, message, {"batches", taken.batches}, {"files", taken.files},
            {"kept", taken.kept}, {"discarded", taken.discarded}, {"unreadable", taken.unreadable},
            {"bytes", taken.bytes}, {"domains", domains});
  }
}

}  // namespace lk::backup
