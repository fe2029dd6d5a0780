/*
 * Presents one simulated device as a multiplexer port: a connection request goes to the device
 * itself, and the descriptor it answers with is wrapped as a TCP transport. Identity answers come
 * from the device too, while a pair record saved through the port is kept under the mutex and from
 * then on takes precedence over the device's own.
 */
#include "lk/testkit/device_port.hpp"

#include <unistd.h>

#include "lk/wire/tcp.hpp"

namespace lk::testkit {

base::FmtResult DeviceMuxPort::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DeviceMuxPort").field("udid", device_.identity().udid).finish();
}

Result<std::unique_ptr<wire::Transport>, usbmux::MuxError> DeviceMuxPort::connect(
    std::uint32_t, std::uint16_t port, const wire::CancelToken& token) const {
  // Counted before the cancellation check, so cancelled and refused attempts are included.
  connects_++;
  if (token.is_cancelled()) return lk::make_unexpected(usbmux::MuxError::cancelled());
  std::optional<int> fd = device_.open_port(port);
  if (!fd) return lk::make_unexpected(usbmux::MuxError(usbmux::MuxError::ConnectionRefused{port}));
  auto t = wire::TcpTransport::adopt(*fd);
  if (!t) return lk::make_unexpected(usbmux::MuxError::io(t.error()));
  return std::unique_ptr<wire::Transport>(std::move(*t));
}

Result<std::string, usbmux::MuxError> DeviceMuxPort::read_buid(const wire::CancelToken&) const {
  return device_.identity().system_buid;
}

Result<std::optional<base::SecretBytes>, usbmux::MuxError> DeviceMuxPort::read_pair_record(
    std::string_view udid, const wire::CancelToken&) const {
  // Another udid is a success without a record, not an error.
  if (udid != device_.identity().udid) return std::optional<base::SecretBytes>();
  std::lock_guard lk(m_);
  if (saved_) return saved_;
  std::vector<std::uint8_t> bytes = device_.identity().pair_record_bytes();
  std::optional<base::SecretBytes> out(std::in_place, bytes.begin(), bytes.end());
  // Wipes the plain copy up to its capacity before the vector frees it, so that the secret stays
  // only in the SecretBytes.
  base::secure_zero(bytes.data(), bytes.capacity());
  return out;
}

Result<void, usbmux::MuxError> DeviceMuxPort::save_pair_record(std::string_view, std::uint32_t,
                                                               std::span<const std::uint8_t> record,
                                                               const wire::CancelToken&) const {
  std::lock_guard lk(m_);
  saved_.emplace(record.begin(), record.end());
  return {};
}

}  // namespace lk::testkit
