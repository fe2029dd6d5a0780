/*
 * Maps error codes to their wire words, variant names and retry defaults, and turns error bodies
 * and request ids into JSON and debug text. One table feeds the lookups in both directions: code
 * to text by index, text to code by search. error_body takes the retry default from that table,
 * and the finished body is then written by write_json. Request ids keep their number or text form
 * from parsing through to output, so a reply can carry the same kind of id.
 */
#include "lk/sidecar/errors.hpp"

#include <array>

namespace lk::sidecar {
namespace {

// wire is the word sent in JSON and matched by parse_error_code; variant is the name returned by
// variant_name.
struct CodeInfo {
  std::string_view wire;
  std::string_view variant;
  bool retryable;
};

// Rows must stand in the order of ErrorCode, because a code's numeric value is its index here. A
// surplus row fails to compile, but a swapped one compiles and gives wrong words, and a lacking
// one leaves an empty row at the end.
constexpr std::array<CodeInfo, kErrorCodeCount> kCodes{{
    {"protocol.not_ready", "ProtocolNotReady", false},
    {"protocol.unsupported_version", "ProtocolUnsupportedVersion", false},
    {"request.invalid", "RequestInvalid", false},
    {"request.unknown_method", "RequestUnknownMethod", false},
    {"service.unavailable", "ServiceUnavailable", true},
    {"service.protocol_error", "ServiceProtocolError", true},
    {"device.not_found", "DeviceNotFound", true},
    {"device.disconnected", "DeviceDisconnected", true},
    {"device.not_trusted", "DeviceNotTrusted", true},
    {"device.locked", "DeviceLocked", true},
    {"device.timeout", "DeviceTimeout", true},
    {"device.restore_mode", "DeviceRestoreMode", true},
    {"device.unsupported", "DeviceUnsupported", false},
    {"pairing.failed", "PairingFailed", true},
    {"encryption.wrong_password", "EncryptionWrongPassword", true},
    {"encryption.required_by_policy", "EncryptionRequiredByPolicy", false},
    {"backup.encryption_enabled", "BackupEncryptionEnabled", true},
    {"backup.setup_failed", "BackupSetupFailed", true},
    {"backup.device_error", "BackupDeviceError", true},
    {"backup.aborted_by_device", "BackupAbortedByDevice", true},
    {"backup.refused_by_device", "BackupRefusedByDevice", true},
    {"backup.no_files", "BackupNoFiles", true},
    {"backup.verification_failed", "BackupVerificationFailed", true},
    {"backup.base_unusable", "BackupBaseUnusable", false},
    {"backup.resume_unusable", "BackupResumeUnusable", false},
    {"backup.resume_other_run", "BackupResumeOtherRun", false},
    {"backup.resume_other_device", "BackupResumeOtherDevice", false},
    {"backup.resume_stale", "BackupResumeStale", true},
    {"destination.not_found", "DestinationNotFound", true},
    {"destination.not_writable", "DestinationNotWritable", true},
    {"destination.not_empty", "DestinationNotEmpty", false},
    {"destination.write_failed", "DestinationWriteFailed", true},
    {"destination.busy", "DestinationBusy", true},
    {"destination.critical_space", "DestinationCriticalSpace", true},
    {"destination.links_unsupported", "DestinationLinksUnsupported", false},
    {"busy.backup_running", "BusyBackupRunning", true},
    {"busy.encryption_running", "BusyEncryptionRunning", true},
    {"busy.backup_running_elsewhere", "BusyBackupRunningElsewhere", true},
    {"busy.sync_in_progress", "BusySyncInProgress", true},
    {"cancelled", "Cancelled", true},
    {"internal", "Internal", true},
}};

// The index is not range-checked, so code must be one of the enum's declared values.
const CodeInfo& info(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

}  // namespace

std::string_view wire_name(ErrorCode code) { return info(code).wire; }
bool default_retryable(ErrorCode code) { return info(code).retryable; }
std::string_view variant_name(ErrorCode code) { return info(code).variant; }

// The reverse of wire_name: the row's index is cast back to the enum, so "protocol.not_ready", in
// row 0, gives the code with value 0. The match is exact and case-sensitive, and unknown text
// gives nullopt.
std::optional<ErrorCode> parse_error_code(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i].wire == text) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

void ErrorBody::write_json(std::string& out) const {
  base::JsonObjectWriter w(out);
  w.str("code", wire_name(code)).str("message", message).boolean("retryable", retryable);
  // An absent detail is written as null rather than left out, so a reader finds the same four
  // members either way.
  if (detail)
    w.value("detail", *detail);
  else
    w.null("detail");
  w.close();
}

base::FmtResult ErrorBody::describe(base::Formatter& f) const {
  // The detail renders as a JSON value; an absent one as Null.
  const base::Json null_detail;
  return base::DebugStruct(f, "ErrorBody")
      .field("code", code)
      .field("message", message)
      .field("retryable", retryable)
      .field("detail", detail ? *detail : null_detail)
      .finish();
}

// Any detail that is not an object, null included, is replaced by {}. The retry flag is just the
// table's default; a caller may change it on the returned body, as encryption_error_body does.
ErrorBody error_body(ErrorCode code, std::string message, base::Json detail) {
  if (!detail.is_object()) detail = base::Json::object();
  return ErrorBody{code, std::move(message), default_retryable(code), std::move(detail)};
}

// The prefix keeps the number 7 ("n:7") and the text "7" ("s:7") from sharing a key.
std::string RequestId::key() const {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return "n:" + std::to_string(*n);
  return "s:" + std::get<std::string>(value);
}

void RequestId::write_json(std::string& out) const {
  if (const auto* n = std::get_if<std::int64_t>(&value))
    out += std::to_string(*n);
  else
    base::append_json_string(out, std::get<std::string>(value));
}

base::Json RequestId::to_json() const {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return base::Json(*n);
  return base::Json(std::get<std::string>(value));
}

base::FmtResult RequestId::describe(base::Formatter& f) const {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return base::DebugTuple(f, "Number").field(*n).finish();
  return base::DebugTuple(f, "Text").field(std::get<std::string>(value)).finish();
}

Result<RequestId, std::string> deserialize_request_id(const base::Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      // A value above INT64_MAX falls through to the mismatch error instead of wrapping to a
      // negative id: 9223372036854775807 is accepted, 9223372036854775808 is not.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return RequestId::number(static_cast<std::int64_t>(u));
    } else {
      return RequestId::number(value.get<std::int64_t>());
    }
  }
  // The id is kept in its sanitized form, so key() and write_json work on that rather than on the
  // bytes received.
  if (value.is_string()) return RequestId::text(base::sanitize_utf8(value.get_ref<const std::string&>()));
  return make_unexpected(std::string(kRequestIdMismatch));
}

}  // namespace lk::sidecar
