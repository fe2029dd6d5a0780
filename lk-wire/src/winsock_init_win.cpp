#include <winsock2.h>

#include "winsock_init.hpp"

namespace lk::wire {

Result<void, IoError> ensure_winsock() {
  // A function-local static is started once, thread-safely; Winsock stays up until the process
  // ends, so there is no matching WSACleanup.
  static const int status = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) return make_unexpected(IoError::from_os(status));
  return {};
}

}  // namespace lk::wire
