// Failures of the lower layers turned into host errors: one conversion per source type.
// Every body takes "retryable" from its code and carries a detail object ({"udid"} when a
// udid is known).
#pragma once

#include <optional>
#include <string>

#include "lk/backup/engine/errors.hpp"
#include "lk/base/json.hpp"
#include "lk/lockdown/error.hpp"
#include "lk/sidecar/errors.hpp"
#include "lk/sidecar/events.hpp"
#include "lk/usbmux/error.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::sidecar {

[[nodiscard]] base::Json problem_word(ProblemKind kind);
[[nodiscard]] ServiceProblem classify_mux_problem(const usbmux::MuxError& e);
[[nodiscard]] ErrorBody mux_error_body(const usbmux::MuxError& e, const std::optional<std::string>& udid);
[[nodiscard]] ErrorBody lockdown_error_body(const lockdown::LockdownError& e, const std::optional<std::string>& udid);
// Takes the error over and releases it once the body is built.
[[nodiscard]] ErrorBody lockdown_error_body(lockdown::LockdownError&& e, const std::optional<std::string>& udid);
[[nodiscard]] base::Json device_error_json(const DeviceError& e);
// The engine's error for the host: a fixed code and detail keys per variant.
[[nodiscard]] ErrorBody convert_error(const backup::BackupError& e, const std::optional<std::string>& udid);
// A run cancelled because its device went away before it was accepted reads as that.
[[nodiscard]] backup::BackupError unaccepted_run_error(const backup::BackupError& e,
                                                       const wire::CancelToken& run_cancel);

}  // namespace lk::sidecar
