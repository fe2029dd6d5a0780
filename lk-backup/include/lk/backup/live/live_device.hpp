// The engine's device port for a real device reached through usbmuxd: the checks before a run,
// the preflight that opens a device session's services in a fixed order, the encryption reading,
// the presence probe and the run's own detach watch. Every operation opens its own connections;
// only what a preflight or a watch hands out outlives the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lk/backup/engine/ports.hpp"
#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/lockdown/client.hpp"
#include "lk/lockdown/pair_record.hpp"
#include "lk/lockdown/tls_connector.hpp"
#include "lk/usbmux/client.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::backup::live {

// The notifications every device session observes, in the order they are registered.
inline constexpr std::string_view kObservedNotifications[] = {
    "com.apple.itunes-client.syncCancelRequest",  "com.apple.itunes-client.syncSuspendRequest",
    "com.apple.itunes-client.syncResumeRequest",  "com.apple.mobile.backup.domain_changed",
    "com.apple.LocalAuthentication.ui.presented", "com.apple.LocalAuthentication.ui.dismissed",
};
inline constexpr std::string_view kAfcService = "com.apple.afc";

// A USB device as usbmuxd listed it.
struct ListedDevice {
  std::uint32_t device_id = 0;
  std::string serial;  // as listed, trimmed
  std::string udid;    // the UDID form of the serial

  base::FmtResult describe(base::Formatter& f) const;
};

// An open lockdown session; close it with close_lockdown_session.
struct LockdownSession {
  lockdown::LockdownClient client;
  lockdown::PairRecord record;
  std::uint32_t device_id = 0;
  bool certificate_mismatch = false;
};

// The first USB entry whose UDID form equals `udid` with ASCII letters compared without case.
[[nodiscard]] Result<std::optional<ListedDevice>, BackupError> find_mux_device(
    const usbmux::MuxClient& mux, std::string_view udid, const wire::CancelToken& token);
// The pair record usbmuxd holds under the serial as listed.
[[nodiscard]] Result<lockdown::PairRecord, BackupError> read_pair_record_step(
    const usbmux::MuxClient& mux, std::string_view serial, const wire::CancelToken& token);
[[nodiscard]] Result<LockdownSession, SetupFailure> open_lockdown_session(
    lockdown::TlsConnector& tls, const usbmux::MuxClient& mux, std::string_view udid,
    std::optional<std::uint32_t> expected_id, const wire::CancelToken& token);
// StopSession, then the connection closes; a failure is only logged.
void close_lockdown_session(LockdownSession session);

class LiveDevice final : public DevicePort {
 public:
  LiveDevice(usbmux::MuxClient mux, std::shared_ptr<lockdown::TlsConnector> tls)
      : mux_(std::move(mux)), tls_(std::move(tls)) {}

  base::FmtResult describe(base::Formatter& f) const override;
  [[nodiscard]] Result<void, BackupError> connect(std::string_view udid,
                                                  const wire::CancelToken& token) override;
  [[nodiscard]] Result<SessionParts, SetupFailure> preflight(
      std::string_view udid, bool for_encryption_change, std::optional<std::uint32_t> expected_id,
      const wire::CancelToken& token) override;
  // Unknown (no backup domain, or an empty one) leaves will_encrypt unset.
  [[nodiscard]] Result<EncryptionFacts, BackupError> read_encryption_state(
      std::string_view udid, const wire::CancelToken& token) override;
  [[nodiscard]] DevicePresence find_device(std::string_view udid,
                                           const wire::CancelToken& token) override;
  [[nodiscard]] std::unique_ptr<DetachWatch> watch_detach(const wire::CancelToken& token) override;

  [[nodiscard]] const usbmux::MuxClient& mux() const { return mux_; }

 private:
  usbmux::MuxClient mux_;
  std::shared_ptr<lockdown::TlsConnector> tls_;
};

}  // namespace lk::backup::live
