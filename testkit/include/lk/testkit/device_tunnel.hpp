// Joins the simulated device to the simulated usbmuxd: a Connect to one of the device's
// ports becomes a relay to the device's own end of that port.
#pragma once

#include <cstdint>

#include "lk/testkit/device.hpp"
#include "lk/testkit/usbmuxd.hpp"

namespace lk::testkit {

// Relays the tunnel to `port` of `device` until either side ends; a port the device
// refuses ends the tunnel at once.
[[nodiscard]] TunnelHandler device_tunnel(SimDevice& device, std::uint16_t port);

// The device's lockdown behind usbmuxd's device `device_id`. The device must outlive the
// simulated usbmuxd's connections.
void plug_lockdown(UsbmuxdSim& mux, std::uint32_t device_id, SimDevice& device);

}  // namespace lk::testkit
