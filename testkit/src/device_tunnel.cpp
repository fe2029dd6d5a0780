#include "lk/testkit/device_tunnel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lk::testkit {

namespace {
bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
}  // namespace

TunnelHandler device_tunnel(SimDevice& device, std::uint16_t port) {
  return [&device, port](int fd) {
    std::optional<int> inner = device.open_port(port);
    if (!inner) return;
    std::uint8_t buf[16384];
    pollfd p[2] = {{fd, POLLIN, 0}, {*inner, POLLIN, 0}};
    for (bool done = false; !done;) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !send_all(p[1 - i].fd, buf, static_cast<std::size_t>(n))) done = true;
      }
    }
    ::shutdown(*inner, SHUT_RDWR);
    ::close(*inner);
  };
}

void plug_lockdown(UsbmuxdSim& mux, std::uint32_t device_id, SimDevice& device) {
  mux.on_connect(device_id, kLockdownPort, device_tunnel(device, kLockdownPort));
}

}  // namespace lk::testkit
