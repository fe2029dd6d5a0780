// RealBackend's turning encryption off: the flow of lk-backup over a live device built from the
// backend's parts, its failures as host errors, and the reading that answers it.
#include <algorithm>
#include <cstdlib>

#include "lk/backup/encryption/turn_off.hpp"
#include "lk/backup/live/live_device.hpp"
#include "lk/backup/live/live_formats.hpp"
#include "lk/base/text.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/convert.hpp"
#include "lk/sidecar/results.hpp"
#include "lk/usbmux/client.hpp"

namespace lk::sidecar {

// Device codes get a host meaning here, while failures of another kind go unchanged to
// convert_error. For example, code 207 becomes EncryptionWrongPassword, and a code without a case,
// say 105, leaves the switch and becomes BackupDeviceError.
ErrorBody encryption_error_body(const backup::BackupError& e, const std::string& udid) {
  if (e.kind() != backup::BackupError::Kind::DeviceError) return convert_error(e, udid);
  const std::int64_t code = e.code_value();
  // Built once before the switch because the paths below all need it. Exactly one of them runs, so
  // the object is moved from once.
  base::Json detail{{"udid", udid},
                    {"deviceError", device_error_json(DeviceError{code, "", "MBErrorDomain", {}})}};
  switch (code) {
    case 208:
      return error_body(ErrorCode::DeviceLocked, "The device is locked (MBErrorDomain/208)",
                        std::move(detail));
    case 207:
      return error_body(ErrorCode::EncryptionWrongPassword,
                        "The device rejected the backup password (MBErrorDomain/207)",
                        std::move(detail));
    case 22:
      return error_body(ErrorCode::EncryptionRequiredByPolicy,
                        "A configuration profile requires encrypted backups (MBErrorDomain/22)",
                        std::move(detail));
    default:
      break;
  }
  ErrorBody body = error_body(ErrorCode::BackupDeviceError, e.display(), std::move(detail));
  body.retryable = true;
  return body;
}

// Runs in two steps: the turn-off flow, then a new reading of the device. Either can fail, so an
// error from this method does not prove that encryption is still on.
Result<DisableResult, ErrorBody> RealBackend::disable_encryption(
    const usbmux::DeviceRecord& device, base::SecretString password, const wire::CancelToken& token,
    const std::function<void()>& on_confirm) const {
  const std::string& udid = device.udid.normalized;
  backup::live::LiveDevice live(usbmux::MuxClient{mux_config()}, tls_);
  const backup::live::LiveFormats formats(udid, backup::InfoMode::None);
  const backup::TurnOffRequest request{live, formats, udid, on_confirm, encryption_tuning_};
  // The password is moved into the flow and must not be used after this call.
  auto outcome = backup::turn_encryption_off(request, std::move(password), token);
  if (!outcome) return make_unexpected(encryption_error_body(outcome.error(), udid));
  // The encryption state in the answer comes from this reading, not from the flow's success; the
  // flow supplies just already_off.
  auto reading =
      read_device_info(*this, device, {DeviceInfoPart::Trust, DeviceInfoPart::Encryption}, token);
  if (!reading) return make_unexpected(std::move(reading.error()));
  return DisableResult{outcome->already_off, std::move(reading->encryption)};
}

// Parses comma-separated key=value items. Empty text gives the defaults, and one malformed item
// rejects the whole text, even under an unknown key.
std::optional<backup::EncryptionChangeTuning> encryption_tuning_from(std::string_view text) {
  // The environment is a configuration source the host does not see: it may only make the
  // program give up sooner, never keep a user's device waiting longer than a release would.
  const backup::EncryptionChangeTuning defaults;
  backup::EncryptionChangeTuning tuning;
  // A trailing comma is accepted because rest is then empty, but a leading or doubled comma yields
  // an item without '=' and returns nullopt.
  for (std::string_view rest = text; !rest.empty();) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = item.substr(0, eq);
    // strtoull needs a terminated string, and the view may run on into the next item.
    const std::string value(item.substr(eq + 1));
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(value.c_str(), &end, 10);
    // An empty value needs its own test, since strtoull leaves end on the terminator. The bound,
    // 24 hours, also catches overflow, which strtoull reports as the largest value.
    if (value.empty() || *end != '\0' || ms > 86'400'000) return std::nullopt;
    const auto d = std::chrono::milliseconds(ms);
    if (key == "encryption.exchange_limit_ms") {
      // The minimum is taken against the default, not the current tuning, so a repeated key keeps
      // its last value: 100 then 200 gives 200 if the default is larger.
      tuning.exchange_limit = std::min<std::chrono::nanoseconds>(d, defaults.exchange_limit);
    } else if (key == "encryption.confirm_fallback_ms") {
      tuning.confirm_fallback = std::min<std::chrono::nanoseconds>(d, defaults.confirm_fallback);
    } else if (key == "encryption.teardown_budget_ms") {
      tuning.teardown_budget = std::min<std::chrono::nanoseconds>(d, defaults.teardown_budget);
    } else if (key == "encryption.probe_deadline_ms") {
      tuning.probe_deadline = std::min<std::chrono::nanoseconds>(d, defaults.probe_deadline);
    }
    // Other keys belong to other parts of the program.
  }
  return tuning;
}

}  // namespace lk::sidecar
