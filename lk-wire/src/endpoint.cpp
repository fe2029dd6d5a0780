/*
 * Converts endpoints between text and their two forms, a numeric TCP address or a Unix socket
 * path. parse_endpoint trims the text, tries the path prefix first and hands the rest to
 * SocketAddress::parse, which splits off the port and leaves the address to inet_pton. Names are
 * not resolved, so a host name is refused. On Windows, Winsock is initialised before the address
 * functions are used.
 */
#include "lk/wire/endpoint.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "winsock_init.hpp"
#else
#include <arpa/inet.h>
#endif

#include <cstring>

namespace lk::wire {

namespace {

// Unicode White_Space characters in their UTF-8 form.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Goes over the table until a whole pass removes nothing, because one removal can expose a
// character listed earlier. For a space and a tab before "x", the first pass drops the space, the
// second the tab, and the third ends the loop.
std::string_view trim_white_space(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        again = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return s;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // check. Leading zeros count as digits: "00080" is 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  SocketAddress s;
  s.family = Family::V4;
  std::memcpy(s.addr.data(), a.data(), 4);
  s.port = port;
  return s;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
  SocketAddress s;
  s.family = Family::V6;
  s.addr = a;
  s.port = port;
  return s;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // Copied into a string because inet_pton needs a terminating null. In "[::1]:80" the "]:" is
    // at index 4, so the host is the three characters from index 1 and the port starts at index 6.
    host.assign(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon splits host from port. An IPv6 address without brackets also lands here and
    // then fails as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  SocketAddress s;
  s.port = *port;
#ifdef _WIN32
  if (!ensure_winsock()) return std::nullopt;
#endif
  if (v6) {
    s.family = Family::V6;
    if (inet_pton(AF_INET6, host.c_str(), s.addr.data()) != 1) return std::nullopt;
  } else {
    s.family = Family::V4;
    if (inet_pton(AF_INET, host.c_str(), s.addr.data()) != 1) return std::nullopt;
  }
  return s;
}

bool SocketAddress::is_loopback() const {
  // The whole 127 block counts as IPv4 loopback; IPv6 has the single address below.
  if (family == Family::V4) return addr[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return addr == kV6Loopback;
}

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
#ifdef _WIN32
  (void)ensure_winsock();
#endif
  if (family == Family::V4) {
    inet_ntop(AF_INET, addr.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, addr.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

Endpoint Endpoint::default_usbmuxd() { return tcp(SocketAddress::v4({127, 0, 0, 1}, 27015)); }

std::string Endpoint::text() const {
  if (const auto* a = tcp_address()) return a->text();
  // Relies on path() being non-null whenever tcp_address() is null.
  return "UNIX:" + *path();
}

base::FmtResult Endpoint::describe(base::Formatter& f) const {
  if (const auto* a = tcp_address()) return base::DebugTuple(f, "Tcp").field(*a).finish();
  return base::DebugTuple(f, "Unix").field(*path()).finish();
}

Result<Endpoint, TransportError> parse_endpoint(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // A bare "UNIX:" has no path, so it falls through to the address parser, which refuses its empty
  // port.
  if (t.size() >= 5 && (t.starts_with("UNIX:") || t.starts_with("unix:")) && t.size() > 5)
    return Endpoint::unix_path(std::string(t.substr(5)));
  if (auto a = SocketAddress::parse(t)) return Endpoint::tcp(*a);
  return make_unexpected(TransportError::invalid_endpoint(std::string(t)));
}

}  // namespace lk::wire
