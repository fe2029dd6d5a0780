// The client of a device's lockdown service: one request at a time over a usbmuxd tunnel to
// port 62078, with the switch to TLS that StartSession asks for, and the start of services.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/lockdown/error.hpp"
#include "lk/lockdown/facts.hpp"
#include "lk/lockdown/mux_port.hpp"
#include "lk/lockdown/pair_record.hpp"
#include "lk/lockdown/tls_connector.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/deadline.hpp"
#include "lk/wire/frame.hpp"
#include "lk/wire/plist.hpp"
#include "lk/wire/transport.hpp"

namespace lk::lockdown {

inline constexpr std::uint16_t kLockdownPort = 62078;
inline constexpr std::string_view kLabel = "Lumenrik";
inline constexpr std::string_view kBackupService = "com.apple.mobilebackup2";

// Every request names this program in its Label, which the device keeps in its own logs.
[[nodiscard]] wire::plist::Dictionary new_lockdown_request(std::string_view verb);

// The reply whole, or the failure it reports.
[[nodiscard]] Result<wire::plist::Dictionary, LockdownError> check_lockdown_reply(
    wire::plist::Dictionary reply, std::string_view verb);

// A started service's own connection; independent of the lockdown client that started it.
struct ServiceConnection {
  std::string service;
  std::unique_ptr<wire::Transport> transport;
  bool certificate_mismatch = false;

  base::FmtResult describe(base::Formatter& f) const;
};

class LockdownClient {
 public:
  LockdownClient(LockdownClient&&) noexcept = default;
  LockdownClient& operator=(LockdownClient&&) noexcept = default;
  ~LockdownClient() = default;  // closes the connection without StopSession

  // A tunnel to port 62078, then QueryType.
  [[nodiscard]] static Result<LockdownClient, LockdownError> connect(const MuxPort& mux, std::uint32_t device_id,
                                                                     const wire::CancelToken& token);
  // Checks that `transport` leads to lockdown and not to the restore daemon.
  [[nodiscard]] static Result<LockdownClient, LockdownError> query_type(std::unique_ptr<wire::Transport> transport,
                                                                        std::uint32_t device_id,
                                                                        const wire::CancelToken& token);

  // One exchange. A device Error keeps the connection; every other failure closes it. With
  // Secret, the request and the encoded frames are wiped (the caller wipes the reply).
  [[nodiscard]] Result<wire::plist::Dictionary, LockdownError> request(
      wire::plist::Dictionary request, const wire::Deadline& deadline, const wire::CancelToken& token,
      base::Sensitivity sensitivity = base::Sensitivity::Plain);
  // As request; adds "Label" at the end when the caller left it out.
  [[nodiscard]] Result<wire::plist::Dictionary, LockdownError> request_dict(
      wire::plist::Dictionary request, const wire::Deadline& deadline, const wire::CancelToken& token,
      base::Sensitivity sensitivity = base::Sensitivity::Plain);

  [[nodiscard]] Result<void, LockdownError> start_session(const PairRecord& record, TlsConnector& connector,
                                                          const wire::CancelToken& token);
  // Ends the session (under a fresh token, 3 s) and closes the connection in every case.
  [[nodiscard]] Result<void, LockdownError> stop_session() &&;

  // None for MissingValue or a reply without Value.
  [[nodiscard]] Result<std::optional<wire::plist::Value>, LockdownError> get_value(
      std::optional<std::string_view> domain, std::optional<std::string_view> key, const wire::Deadline& deadline,
      const wire::CancelToken& token);

  // StartService, then a tunnel to the port it names (retried up to three times when usbmuxd
  // refuses it), then TLS when the service asks for it.
  [[nodiscard]] Result<ServiceConnection, LockdownError> start_service(const MuxPort& mux, std::uint32_t device_id,
                                                                       std::string_view service,
                                                                       const PairRecord& record,
                                                                       TlsConnector& connector,
                                                                       const wire::CancelToken& token);

  [[nodiscard]] static DeviceFacts read_device_info(const wire::plist::Dictionary& values, bool in_session);
  // `domain`: the dictionary of the backup domain, or null when the caller has none.
  [[nodiscard]] static BackupEncryption read_backup_encryption(const wire::plist::Dictionary* domain);

  [[nodiscard]] const std::optional<std::string>& session_id() const { return session_id_; }
  [[nodiscard]] bool tls() const { return tls_; }
  [[nodiscard]] bool certificate_mismatch() const { return certificate_mismatch_; }
  [[nodiscard]] const std::optional<std::string>& product_version() const { return product_version_; }
  [[nodiscard]] bool is_closed() const { return transport_ == nullptr; }
  [[nodiscard]] std::uint32_t device_id() const { return device_id_; }
  [[nodiscard]] const wire::Transport* transport() const { return transport_.get(); }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  LockdownClient(std::unique_ptr<wire::Transport> transport, std::uint32_t device_id)
      : transport_(std::move(transport)), device_id_(device_id) {}
  Result<wire::plist::Dictionary, LockdownError> exchange(const wire::plist::Dictionary& request,
                                                          std::string_view verb, const wire::Deadline& deadline,
                                                          const wire::CancelToken& token,
                                                          base::Sensitivity sensitivity);
  void close();

  std::optional<std::string> session_id_;
  bool tls_ = false;
  bool certificate_mismatch_ = false;
  std::optional<std::string> product_version_;
  std::unique_ptr<wire::Transport> transport_;
  std::uint32_t device_id_ = 0;
  std::unique_ptr<wire::FrameReader> reader_;
};

}  // namespace lk::lockdown
