// The part of usbmuxd that pairing and the lockdown layer need, as an interface: the usbmux
// client implements it through MuxClientPort, and tests put a simulated device behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"
#include "lk/usbmux/error.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/transport.hpp"

namespace lk::lockdown {

class MuxPort {
 public:
  virtual ~MuxPort() = default;
  virtual base::FmtResult describe(base::Formatter& f) const = 0;
  // A tunnel to `port` of the device.
  [[nodiscard]] virtual Result<std::unique_ptr<wire::Transport>, usbmux::MuxError> connect(
      std::uint32_t device_id, std::uint16_t port, const wire::CancelToken& token) const = 0;
  [[nodiscard]] virtual Result<std::string, usbmux::MuxError> read_buid(
      const wire::CancelToken& token) const = 0;
  // None when usbmuxd holds no record for the device. The record holds private keys.
  [[nodiscard]] virtual Result<std::optional<base::SecretBytes>, usbmux::MuxError>
  read_pair_record(std::string_view udid, const wire::CancelToken& token) const = 0;
  [[nodiscard]] virtual Result<void, usbmux::MuxError> save_pair_record(
      std::string_view udid, std::uint32_t device_id, std::span<const std::uint8_t> record,
      const wire::CancelToken& token) const = 0;
};

}  // namespace lk::lockdown

#include "lk/usbmux/client.hpp"

namespace lk::lockdown {

// The usbmux client as a MuxPort; every operation opens its own usbmuxd connection.
class MuxClientPort final : public MuxPort {
 public:
  explicit MuxClientPort(usbmux::MuxClient client) : client_(std::move(client)) {}

  base::FmtResult describe(base::Formatter& f) const override { return client_.describe(f); }
  [[nodiscard]] Result<std::unique_ptr<wire::Transport>, usbmux::MuxError> connect(
      std::uint32_t device_id, std::uint16_t port, const wire::CancelToken& token) const override;
  [[nodiscard]] Result<std::string, usbmux::MuxError> read_buid(const wire::CancelToken& token) const override;
  [[nodiscard]] Result<std::optional<base::SecretBytes>, usbmux::MuxError> read_pair_record(
      std::string_view udid, const wire::CancelToken& token) const override;
  [[nodiscard]] Result<void, usbmux::MuxError> save_pair_record(std::string_view udid, std::uint32_t device_id,
                                                                std::span<const std::uint8_t> record,
                                                                const wire::CancelToken& token) const override;

  [[nodiscard]] const usbmux::MuxClient& client() const { return client_; }

 private:
  usbmux::MuxClient client_;
};

}  // namespace lk::lockdown
