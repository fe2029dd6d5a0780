// A MuxPort straight onto a simulated device, for tests of the lockdown layer that need no
// usbmuxd in between: tunnels are the device's loopback connections, refusals come back as
// usbmuxd would report them, and pair records are the device identity's.
#pragma once

#include <atomic>
#include <mutex>

#include "lk/lockdown/mux_port.hpp"
#include "lk/testkit/device.hpp"

namespace lk::testkit {

class DeviceMuxPort final : public lockdown::MuxPort {
 public:
  explicit DeviceMuxPort(SimDevice& device) : device_(device) {}

  base::FmtResult describe(base::Formatter& f) const override;
  [[nodiscard]] Result<std::unique_ptr<wire::Transport>, usbmux::MuxError> connect(
      std::uint32_t device_id, std::uint16_t port, const wire::CancelToken& token) const override;
  [[nodiscard]] Result<std::string, usbmux::MuxError> read_buid(const wire::CancelToken& token) const override;
  [[nodiscard]] Result<std::optional<base::SecretBytes>, usbmux::MuxError> read_pair_record(
      std::string_view udid, const wire::CancelToken& token) const override;
  [[nodiscard]] Result<void, usbmux::MuxError> save_pair_record(std::string_view udid, std::uint32_t device_id,
                                                                std::span<const std::uint8_t> record,
                                                                const wire::CancelToken& token) const override;

  [[nodiscard]] int connects() const { return connects_.load(); }

 private:
  SimDevice& device_;
  mutable std::atomic<int> connects_{0};
  mutable std::mutex m_;
  mutable std::optional<base::SecretBytes> saved_;  // holds private keys: wiped when freed
};

}  // namespace lk::testkit
