// Where usbmuxd listens: a TCP socket address, or a local socket path written "UNIX:{path}".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::wire {

// An IPv4 or IPv6 address with a port, in network byte order.
struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> addr{};  // the first 4 bytes for V4
  std::uint16_t port = 0;

  [[nodiscard]] static SocketAddress v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  [[nodiscard]] static SocketAddress v6(std::array<std::uint8_t, 16> a, std::uint16_t port);
  // "a.b.c.d:port" or "[v6]:port"; host names are not resolved.
  [[nodiscard]] static std::optional<SocketAddress> parse(std::string_view text);

  [[nodiscard]] bool is_loopback() const;
  // 127.0.0.1:27015, [::1]:27015
  [[nodiscard]] std::string text() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  base::FmtResult describe(base::Formatter& f) const { return f.write(text()); }
};

class Endpoint {
 public:
  struct Unix {
    std::string path;
    friend bool operator==(const Unix&, const Unix&) = default;
  };

  [[nodiscard]] static Endpoint tcp(SocketAddress addr) { return Endpoint(addr); }
  [[nodiscard]] static Endpoint unix_path(std::string path) { return Endpoint(Unix{std::move(path)}); }
  // TCP 127.0.0.1 port 27015.
  [[nodiscard]] static Endpoint default_usbmuxd();

  [[nodiscard]] bool is_tcp() const { return std::holds_alternative<SocketAddress>(v_); }
  [[nodiscard]] bool is_unix() const { return std::holds_alternative<Unix>(v_); }
  [[nodiscard]] const SocketAddress* tcp_address() const { return std::get_if<SocketAddress>(&v_); }
  [[nodiscard]] const std::string* path() const {
    const Unix* u = std::get_if<Unix>(&v_);
    return u ? &u->path : nullptr;
  }

  // The socket address, or "UNIX:" and the path.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  base::FmtResult describe(base::Formatter& f) const;

 private:
  explicit Endpoint(SocketAddress a) : v_(a) {}
  explicit Endpoint(Unix u) : v_(std::move(u)) {}
  std::variant<SocketAddress, Unix> v_;
};

[[nodiscard]] Result<Endpoint, TransportError> parse_endpoint(std::string_view text);

}  // namespace lk::wire
