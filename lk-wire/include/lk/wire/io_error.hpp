// A failure of a byte stream as the platform reports it: a kind that callers branch on,
// the OS error number when there is one, and the text shown to people.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lk/base/describe.hpp"

namespace lk::wire {

enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  WouldBlock,
  TimedOut,
  Interrupted,
  InvalidInput,
  UnexpectedEof,
  WriteZero,
  // Pending I/O ended by a socket waker.
  Aborted,
  Other,
};

[[nodiscard]] std::string_view variant_name(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  int code = 0;  // the errno value (Windows: the system error); 0 for errors of the program
  std::string text;

  [[nodiscard]] static IoError from_errno(int err);
#ifdef _WIN32
  // A Windows system or Winsock error code (GetLastError, WSAGetLastError).
  [[nodiscard]] static IoError from_os(int code);
  [[nodiscard]] static IoKind kind_of_os(int code);
#endif
  // What I/O ended by a cancel reports on this platform: ECANCELED, or on Windows error 995.
  [[nodiscard]] static IoError aborted();
  [[nodiscard]] static IoError custom(IoKind kind, std::string text) {
    return IoError{kind, 0, std::move(text)};
  }
  [[nodiscard]] static IoKind kind_of_errno(int err);

  [[nodiscard]] const std::string& display() const { return text; }
  base::FmtResult describe(base::Formatter& f) const;
};

}  // namespace lk::wire
