// One request line of the host protocol turned into a typed call: the JSON reader with its
// nesting bound, the envelope {"id", "method", "params"}, the methods and their params.
// Nothing here answers the host; each step yields a value or one error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/base/json.hpp"
#include "lk/base/result.hpp"
#include "lk/base/time.hpp"
#include "lk/sidecar/errors.hpp"
#include "lk/sidecar/params.hpp"

namespace lk::sidecar {

// The member names whose values are passwords, wherever they appear in params: redacted in
// renderings and logs, wiped before release. One list, so the three stay in step.
inline constexpr std::string_view kPasswordKeys[] = {"password", "oldPassword", "newPassword"};
[[nodiscard]] constexpr bool is_password_key(std::string_view key) {
  for (std::string_view k : kPasswordKeys)
    if (k == key) return true;
  return false;
}

// ---- reading a line ----

struct JsonLineError {
  enum class Kind : std::uint8_t { Syntax, TooDeep };
  Kind kind = Kind::Syntax;
  std::string text;  // the reader's message for Syntax, a fixed text for TooDeep

  base::FmtResult describe(base::Formatter& f) const;
};

// Parses one JSON text. Arrays and objects nested deeper than `max_depth` (the outermost
// counts 1) end the parse before the deep part is built, so nothing later recurses over an
// unbounded tree. Within one object a repeated key keeps its last value and keys are held in
// ascending byte order; integers, unsigned integers and floats stay apart. Never throws.
[[nodiscard]] Result<base::Json, JsonLineError> parse_json_line(std::string_view line, std::size_t max_depth);

// ---- methods ----

enum class Method : std::uint8_t {
  Hello,
  Ping,
  Cancel,
  Shutdown,
  LogConfigure,
  ServiceStatus,
  DevicesList,
  DevicesWatch,
  DevicesUnwatch,
  DeviceInfo,
  DeviceEncryption,
  DevicePair,
  DeviceDisableEncryption,
  BackupPlan,
  BackupStart,
  BackupCancel,
  BackupDiscard,
  DiskSpace,
};

inline constexpr std::size_t kMethodCount = 18;

[[nodiscard]] std::string_view method_name(Method m);   // "hello", "$/ping", ...
[[nodiscard]] std::string_view variant_name(Method m);  // Hello, Ping, ...
// The whole name, byte for byte and case-sensitive; anything else is none.
[[nodiscard]] std::optional<Method> match_method_name(std::string_view name);

// ---- the envelope ----

struct Request {
  RequestId id;
  std::string method;  // exactly as sent
  base::Json params;   // undecoded; null when absent

  base::FmtResult describe(base::Formatter& f) const;
};

// Decodes the envelope of a parsed line. On success the "params" value is moved out of `line`
// into the request rather than copied, so a secret in it exists once and the caller wipes it
// in one place; on failure `line` is left as it was.
[[nodiscard]] Result<Request, std::string> decode_request(base::Json& line);

// ---- the typed call ----

// One alternative per Method, in Method order. "$/ping", "service.status" and
// "devices.unwatch" keep their params value (an empty object for none).
using MethodParams = std::variant<HelloParams, base::Json, CancelParams, ShutdownParams, LogConfigureParams, base::Json,
                                  DevicesParams, DevicesParams, base::Json, DeviceInfoParams, DeviceEncryptionParams,
                                  DevicePairParams, DisableEncryptionParams, BackupPlanParams, BackupStartParams,
                                  BackupCancelParams, BackupDiscardParams, DiskSpaceParams>;
static_assert(std::variant_size_v<MethodParams> == kMethodCount);

class MethodCall {
 public:
  template <Method M, class T>
  static MethodCall make(T&& params) {
    return MethodCall(MethodParams(std::in_place_index<static_cast<std::size_t>(M)>, std::forward<T>(params)));
  }

  [[nodiscard]] Method method() const { return static_cast<Method>(params_.index()); }
  [[nodiscard]] const MethodParams& params() const { return params_; }
  [[nodiscard]] MethodParams& params() { return params_; }

  template <Method M>
  [[nodiscard]] const auto& get() const {
    return std::get<static_cast<std::size_t>(M)>(params_);
  }
  template <Method M>
  [[nodiscard]] auto& get() {
    return std::get<static_cast<std::size_t>(M)>(params_);
  }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  explicit MethodCall(MethodParams p) : params_(std::move(p)) {}
  MethodParams params_;
};

// Decodes the params of `method`. Null params are an empty object. The error text of
// "device.disable_encryption" names no value from the params (see its decoder).
[[nodiscard]] Result<MethodCall, std::string> request_from_value(Method method, const base::Json& params);

// ---- deadlines ----

// The request's own deadline: "timeoutMs" inside a params object, a JSON integer of 0 or
// more. Anything else (negative, fractional, another type, params not an object) is none.
[[nodiscard]] std::optional<std::uint64_t> params_timeout_ms(const base::Json& params);

// now + ms on the monotonic clock, saturating at the clock's end instead of overflowing;
// every millisecond figure from the host becomes a deadline through this.
[[nodiscard]] base::Instant deadline_after_ms(base::Instant now, std::uint64_t ms);

}  // namespace lk::sidecar
