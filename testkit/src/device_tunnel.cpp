/*
 * Joins a descriptor to a port of a simulated device: one loop waits on both ends and copies what
 * arrives on either to the other, until one of them ends or fails.
 */
#include "lk/testkit/device_tunnel.hpp"

#include "lk/testkit/sock.hpp"

namespace lk::testkit {

TunnelHandler device_tunnel(SimDevice& device, std::uint16_t port) {
  return [&device, port](int fd) {
    std::optional<int> inner = device.open_port(port);
    if (!inner) return;
    std::uint8_t buf[16384];
    sock::Watch w[2] = {{fd}, {*inner}};
    for (bool done = false; !done;) {
      if (sock::wait(w, -1) < 0) break;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!w[i].ready) continue;
        long n = sock::recv_some(w[i].fd, buf, sizeof buf);
        // The other end of the pair is 1 - i: what index 0 receives goes to index 1, and back.
        if (n <= 0 || !sock::send_all(w[1 - i].fd, buf, static_cast<std::size_t>(n))) done = true;
      }
    }
    // Only the inner descriptor is closed here; fd is left to the caller.
    sock::shutdown_both(*inner);
    sock::close(*inner);
  };
}

void plug_lockdown(UsbmuxdSim& mux, std::uint32_t device_id, SimDevice& device) {
  mux.on_connect(device_id, kLockdownPort, device_tunnel(device, kLockdownPort));
}

}  // namespace lk::testkit
