// The host protocol's failure vocabulary and the identity of a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/base/json.hpp"
#include "lk/base/result.hpp"

namespace lk::sidecar {

enum class ErrorCode : std::uint8_t {
  ProtocolNotReady,
  ProtocolUnsupportedVersion,
  RequestInvalid,
  RequestUnknownMethod,
  ServiceUnavailable,
  ServiceProtocolError,
  DeviceNotFound,
  DeviceDisconnected,
  DeviceNotTrusted,
  DeviceLocked,
  DeviceTimeout,
  DeviceRestoreMode,
  DeviceUnsupported,
  PairingFailed,
  EncryptionWrongPassword,
  EncryptionRequiredByPolicy,
  BackupEncryptionEnabled,
  BackupSetupFailed,
  BackupDeviceError,
  BackupAbortedByDevice,
  BackupRefusedByDevice,
  BackupNoFiles,
  BackupVerificationFailed,
  BackupBaseUnusable,
  BackupResumeUnusable,
  BackupResumeOtherRun,
  BackupResumeOtherDevice,
  BackupResumeStale,
  DestinationNotFound,
  DestinationNotWritable,
  DestinationNotEmpty,
  DestinationWriteFailed,
  DestinationBusy,
  DestinationCriticalSpace,
  DestinationLinksUnsupported,
  BusyBackupRunning,
  BusyEncryptionRunning,
  BusyBackupRunningElsewhere,
  BusySyncInProgress,
  Cancelled,
  Internal,
};

inline constexpr std::size_t kErrorCodeCount = 41;

[[nodiscard]] std::string_view wire_name(ErrorCode code);
[[nodiscard]] bool default_retryable(ErrorCode code);
[[nodiscard]] std::string_view variant_name(ErrorCode code);
// The code whose wire name is exactly `text`; no trimming, no case folding.
[[nodiscard]] std::optional<ErrorCode> parse_error_code(std::string_view text);

struct ErrorBody {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  bool retryable = true;
  std::optional<base::Json> detail;

  // {"code","message","retryable","detail"} in this order; detail null when absent.
  void write_json(std::string& out) const;
  base::FmtResult describe(base::Formatter& f) const;
};

// A body with the code's default retryable flag and the detail object (empty when none).
[[nodiscard]] ErrorBody error_body(ErrorCode code, std::string message, base::Json detail = base::Json::object());

// Integer and text ids are never the same id, even when they read alike.
struct RequestId {
  std::variant<std::int64_t, std::string> value;

  static RequestId number(std::int64_t n) { return RequestId{n}; }
  static RequestId text(std::string s) { return RequestId{std::move(s)}; }
  [[nodiscard]] bool is_number() const { return value.index() == 0; }

  // The key of a request in flight: "n:{}" or "s:{}".
  [[nodiscard]] std::string key() const;
  void write_json(std::string& out) const;
  [[nodiscard]] base::Json to_json() const;
  base::FmtResult describe(base::Formatter& f) const;

  friend bool operator==(const RequestId&, const RequestId&) = default;
};

inline constexpr std::string_view kRequestIdMismatch =
    "data did not match any variant of untagged enum RequestId";

// Reads a request id: an integer in the signed 64-bit range, else any string.
[[nodiscard]] Result<RequestId, std::string> deserialize_request_id(const base::Json& value);

}  // namespace lk::sidecar
