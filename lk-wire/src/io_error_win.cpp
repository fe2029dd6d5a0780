// Windows system and Winsock error codes: their kinds and the system's own texts.
// Winsock first: windows.h would otherwise bring in the old one.
#include <winsock2.h>
// Then the rest of the system's headers.
#include <windows.h>

#include <string>

#include "lk/wire/io_error.hpp"

namespace lk::wire {

namespace {

std::string utf8_of(const wchar_t* w, int n) {
  if (n <= 0) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), size, nullptr, nullptr);
  return out;
}

// "{the system's text} (os error {code})", as the errno texts read elsewhere.
std::string os_error_text(int code) {
  wchar_t* msg = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg != nullptr) text = utf8_of(msg, static_cast<int>(n));
  if (msg != nullptr) ::LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace

IoKind IoError::kind_of_os(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return IoKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case WSAEACCES:
      return IoKind::PermissionDenied;
    case WSAECONNREFUSED:
      return IoKind::ConnectionRefused;
    case WSAECONNRESET:
      return IoKind::ConnectionReset;
    case WSAECONNABORTED:
      return IoKind::ConnectionAborted;
    case WSAENOTCONN:
      return IoKind::NotConnected;
    case WSAEADDRINUSE:
      return IoKind::AddrInUse;
    case WSAEADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case WSAESHUTDOWN:
      return IoKind::BrokenPipe;
    case WSAEWOULDBLOCK:
      return IoKind::WouldBlock;
    case WSAETIMEDOUT:
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return IoKind::TimedOut;
    // Pending I/O cancelled by CancelIoEx reports 995; a blocking call interrupted, 10004.
    case ERROR_OPERATION_ABORTED:
    case WSAEINTR:
      return IoKind::Aborted;
    case ERROR_INVALID_PARAMETER:
    case WSAEINVAL:
      return IoKind::InvalidInput;
    default:
      return IoKind::Other;
  }
}

IoError IoError::from_os(int code) { return IoError{kind_of_os(code), code, os_error_text(code)}; }

IoError IoError::aborted() { return from_os(ERROR_OPERATION_ABORTED); }

}  // namespace lk::wire
