// Turning a device's backup encryption off: the device does it itself when a host sends the
// mobilebackup2 request ChangePassword with the current password and no new one, after its
// user confirmed on the device. The flow checks the state first, opens a device session with
// the engine's device port, answers whatever the device asks meanwhile, tears the session down
// and reads the state again to see that encryption really is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "lk/backup/engine/errors.hpp"
#include "lk/backup/engine/notifications.hpp"
#include "lk/backup/engine/ports.hpp"
#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/plist.hpp"

namespace lk::backup {

// The free space answered to a device that asks during the exchange: 20 TiB.
inline constexpr std::uint64_t kChangePasswordFreeSpace = 21990232555520;

struct EncryptionChangeTuning {
  // Each of the DeviceLink version exchange and the mobilebackup2 Hello.
  std::chrono::nanoseconds handshake_deadline = std::chrono::seconds(10);
  // The whole ChangePassword exchange, from the moment the request was sent: the user's time
  // to confirm on the device.
  std::chrono::nanoseconds exchange_limit = std::chrono::seconds(180);
  // A device with a passcode that never says it shows its prompt is taken to show it after this.
  std::chrono::nanoseconds confirm_fallback = std::chrono::seconds(2);
  std::chrono::nanoseconds teardown_budget = std::chrono::seconds(3);
  // How long a lost connection waits for a detach before usbmuxd is asked for the device.
  std::chrono::nanoseconds probe_deadline = std::chrono::seconds(1);
};

struct TurnOffOutcome {
  // Encryption was off before anything was sent.
  bool already_off = false;
};

struct TurnOffRequest {
  DevicePort& device;
  const FormatsPort& formats;
  // The normalized udid: the device to prepare, and the request's TargetIdentifier.
  std::string_view udid;
  // Called once, on the calling thread, when the device shows its confirmation prompt.
  std::function<void()> on_confirm;
  EncryptionChangeTuning tuning{};
  ThreadStarter start_thread = default_thread_starter();
};

// The ChangePassword request without a new password, keys in the device's order. The password
// is copied into heap storage the dictionary owns; wipe the dictionary (`Value::wipe`) when done.
[[nodiscard]] wire::plist::Dictionary change_password_request(std::string_view udid,
                                                              const base::SecretString& password);

// Runs the whole flow on the calling thread. The password is the flow's: it is overwritten
// with zeros on every path before this returns.
[[nodiscard]] Result<TurnOffOutcome, BackupError> turn_encryption_off(
    const TurnOffRequest& request, base::SecretString password, const wire::CancelToken& token);

}  // namespace lk::backup
