/*
 * Implements the mux port by forwarding its calls to the usbmux client with the stored
 * configuration. It keeps no connection of its own, and results and errors are handed back
 * unchanged.
 */
#include "lk/lockdown/mux_port.hpp"

#include "lk/wire/deadline.hpp"

namespace lk::lockdown {

Result<std::unique_ptr<wire::Transport>, usbmux::MuxError> MuxClientPort::connect(
    std::uint32_t device_id, std::uint16_t port, const wire::CancelToken& token) const {
  return usbmux::MuxClient::connect(client_.config, device_id, port, token);
}

Result<std::string, usbmux::MuxError> MuxClientPort::read_buid(const wire::CancelToken& token) const {
  // This call passes no deadline, so cancelling the token is the caller's means of ending a wait.
  return usbmux::MuxClient::read_buid(client_.config, wire::Deadline::none(), token);
}

Result<std::optional<base::SecretBytes>, usbmux::MuxError> MuxClientPort::read_pair_record(
    std::string_view udid, const wire::CancelToken& token) const {
  return usbmux::MuxClient::read_pair_record(client_.config, udid, token);
}

Result<void, usbmux::MuxError> MuxClientPort::save_pair_record(std::string_view udid, std::uint32_t device_id,
                                                               std::span<const std::uint8_t> record,
                                                               const wire::CancelToken& token) const {
  return usbmux::MuxClient::save_pair_record(client_.config, udid, device_id, record, token);
}

}  // namespace lk::lockdown
