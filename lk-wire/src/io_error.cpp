// Errno values are the C runtime's on every platform; Windows system codes: io_error_win.cpp.
#include <cerrno>

#include "lk/base/platform.hpp"
#include "lk/wire/io_error.hpp"

namespace lk::wire {

// The switch has no default, so a compiler that checks enum switches can point out a kind that was
// added without a name.
std::string_view variant_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Aborted: return "Aborted";
    case IoKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

// Sorts C runtime errno values into the portable kinds. Several values may share a kind, so the
// way back to the exact errno is the code stored by from_errno.
IoKind IoError::kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    // Where both names have the same value, a second case label would not compile, hence the
    // preprocessor check.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return IoKind::WouldBlock;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidInput;
    // aborted() depends on this mapping to get the Aborted kind. EINTR stays apart as Interrupted.
    case ECANCELED: return IoKind::Aborted;
    default: return IoKind::Other;
  }
}

// Keeps the raw errno beside the kind, so an error sorted as Other can still be told apart.
IoError IoError::from_errno(int err) { return IoError{kind_of_errno(err), err, base::errno_text(err)}; }

#ifndef _WIN32
// Windows has its own definition, built from a system code. The kind is Aborted in both, but the
// code differs, so compare kinds.
IoError IoError::aborted() { return from_errno(ECANCELED); }
#endif

base::FmtResult IoError::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "IoError")
      .field("kind", kind)
      .field("code", code)
      .field("text", text)
      .finish();
}

}  // namespace lk::wire
