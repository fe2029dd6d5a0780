// The usbmux client: the connection to usbmuxd, the request/reply exchange and the commands.
// One-shot commands open a connection each; Connect hands its connection over as a tunnel to a
// device port, Listen as a MuxListener that usbmuxd pushes device events on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/usbmux/config.hpp"
#include "lk/usbmux/device.hpp"
#include "lk/usbmux/error.hpp"
#include "lk/usbmux/packet.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/deadline.hpp"
#include "lk/wire/transport.hpp"

namespace lk::usbmux {

inline constexpr std::string_view kProgName = "LumenrikDevice";
inline constexpr std::string_view kClientVersion = "morvel 0.1.0";
inline constexpr std::int64_t kLibUsbMuxVersion = 3;

// A connection after a successful Listen; dropping it closes the connection.
struct MuxListener {
  PacketReader reader;
  std::unique_ptr<wire::Transport> transport;

  base::FmtResult describe(base::Formatter& f) const;
};

[[nodiscard]] lk::Result<std::unique_ptr<wire::Transport>, MuxError> connect_endpoint(
    const MuxConfig& config, const wire::Deadline& deadline, const wire::CancelToken& token);

[[nodiscard]] lk::Result<MuxReply, MuxError> mux_request(wire::Transport& transport,
                                                       std::chrono::nanoseconds reply_timeout,
                                                       std::string_view command,
                                                       wire::plist::Dictionary fields,
                                                       const wire::Deadline& deadline,
                                                       const wire::CancelToken& token,
                                                       base::Sensitivity sensitivity = base::Sensitivity::Plain);

[[nodiscard]] lk::Result<MuxReply, MuxError> run_one_shot_request(const MuxConfig& config,
                                                                std::string_view command,
                                                                wire::plist::Dictionary fields,
                                                                const wire::Deadline& deadline,
                                                                const wire::CancelToken& token,
                                                                base::Sensitivity sensitivity = base::Sensitivity::Plain);

// A duration as its largest fitting unit: 5s, 250ms, 1.5s, 0ns.
[[nodiscard]] std::string format_duration(std::chrono::nanoseconds d);

class MuxClient {
 public:
  MuxConfig config;

  [[nodiscard]] static lk::Result<std::string, MuxError> read_buid(const MuxConfig& config,
                                                                  const wire::Deadline& deadline,
                                                                  const wire::CancelToken& token);
  // Absent: usbmuxd holds no pair record for that identifier. The record holds private keys:
  // it comes in wiped storage, and the reply it came in is wiped.
  [[nodiscard]] static lk::Result<std::optional<base::SecretBytes>, MuxError>
  read_pair_record(const MuxConfig& config, std::string_view udid, const wire::CancelToken& token);
  [[nodiscard]] static lk::Result<void, MuxError> save_pair_record(
      const MuxConfig& config, std::string_view udid, std::uint32_t device_id,
      std::span<const std::uint8_t> record, const wire::CancelToken& token);
  // The tunnel to `port` (host order) on the device.
  [[nodiscard]] static lk::Result<std::unique_ptr<wire::Transport>, MuxError> connect(
      const MuxConfig& config, std::uint32_t device_id, std::uint16_t port,
      const wire::CancelToken& token);
  [[nodiscard]] static lk::Result<MuxListener, MuxError> listen(const MuxConfig& config,
                                                              const wire::CancelToken& token);
  // In the order usbmuxd listed them; unusable entries are left out.
  [[nodiscard]] static lk::Result<std::vector<DeviceRecord>, MuxError> list_devices(
      const MuxConfig& config, const wire::Deadline& deadline, const wire::CancelToken& token);

  base::FmtResult describe(base::Formatter& f) const;
};

// One event from a Listen connection, or nothing within the time-out (a partial packet stays in
// the listener for the next call).
[[nodiscard]] lk::Result<std::optional<MuxEvent>, MuxError> read_mux_event(
    MuxListener& listener, const wire::CancelToken& token, std::chrono::nanoseconds timeout);

}  // namespace lk::usbmux
