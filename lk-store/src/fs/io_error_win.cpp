// IoError on Windows: the code is the GetLastError value, its text the system's message.
#include <windows.h>

#include <cerrno>
#include <string>

#include "io_error_os.hpp"
#include "lk/store/fs/io_error.hpp"
#include "lk/store/fs/path_text.hpp"

namespace lk::store {
namespace {

// ERROR_DISK_QUOTA_EXCEEDED, which not every SDK header names.
constexpr int kDiskQuotaExceeded = 1295;

// Sets the kind once, when the error is made; classify_os_error() sorts the same codes again into
// classes. A few kinds have no class of their own: ERROR_DIRECTORY is NotADirectory here but Other
// there.
IoErrorKind kind_of_code(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return IoErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case WSAEACCES:
      return IoErrorKind::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoErrorKind::AlreadyExists;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return IoErrorKind::StorageFull;
    case kDiskQuotaExceeded:
    case WSAEDQUOT:
      return IoErrorKind::QuotaExceeded;
    case ERROR_NOT_SAME_DEVICE:
      return IoErrorKind::CrossesDevices;
    case ERROR_TOO_MANY_LINKS:
      return IoErrorKind::TooManyLinks;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return IoErrorKind::Unsupported;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return IoErrorKind::ResourceBusy;
    case ERROR_DIRECTORY:
      return IoErrorKind::NotADirectory;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return IoErrorKind::InvalidInput;
    default:
      return IoErrorKind::Other;
  }
}

// Serves from_error_code() for values outside the system category. They must not go through
// kind_of_code(), whose numbers mean other things.
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENOSYS:
      return IoErrorKind::Unsupported;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    default:
      return IoErrorKind::Other;
  }
}

// The system's message for a code, in UTF-8 and without the line break it ends with.
std::string system_message(int code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address into
  // buf, hence the cast of &buf; LocalFree() must release it. Inserts are ignored because no
  // arguments are passed for messages that contain placeholders.
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr)
    text = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  if (buf != nullptr) LocalFree(buf);
  // System messages end in "\r\n", which would otherwise split the text before the "(os error N)"
  // that from_errno() appends.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  // Also covers a code for which the system has no message, where n is 0.
  if (text.empty()) text = "unknown error";
  return text;
}

}  // namespace

// IoError::is_not_found() adds these codes to the class NotFound. ERROR_NOT_READY, for one, is
// classed Other and counts as not found only through this list; ERROR_INVALID_DRIVE is in both.
bool os_volume_gone(int code) {
  switch (code) {
    case ERROR_INVALID_DRIVE:         // 15
    case ERROR_NOT_READY:             // 21
    case ERROR_DEV_NOT_EXIST:         // 55
    case ERROR_UNRECOGNIZED_VOLUME:   // 1005
    case ERROR_FILE_INVALID:          // 1006: the volume went away under an open handle
    case ERROR_NO_MEDIA_IN_DRIVE:     // 1112
    case ERROR_DEVICE_NOT_CONNECTED:  // 1167
    case ERROR_DEVICE_REMOVED:        // 1617
      return true;
    default:
      return false;
  }
}

// Must agree with kind_of_code() on the codes they share, because classify_io_error() uses this
// table whenever a code is present. Full disk and exceeded quota merge into NoSpace.
IoClass classify_os_error(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:  // 2
    case ERROR_PATH_NOT_FOUND:  // 3
    case ERROR_INVALID_DRIVE:   // 15
    case ERROR_BAD_NETPATH:     // 53
    case ERROR_BAD_NET_NAME:    // 67
      return IoClass::NotFound;
    case ERROR_ACCESS_DENIED:  // 5
    case WSAEACCES:            // 10013
      return IoClass::AccessDenied;
    case ERROR_SHARING_VIOLATION:  // 32
    case ERROR_LOCK_VIOLATION:     // 33
      return IoClass::InUse;
    case ERROR_HANDLE_DISK_FULL:  // 39
    case ERROR_DISK_FULL:         // 112
    case kDiskQuotaExceeded:      // 1295
    case WSAEDQUOT:               // 10069
      return IoClass::NoSpace;
    case ERROR_FILE_EXISTS:     // 80
    case ERROR_ALREADY_EXISTS:  // 183
      return IoClass::AlreadyExists;
    case ERROR_NOT_SAME_DEVICE:  // 17
      return IoClass::CrossVolume;
    case ERROR_TOO_MANY_LINKS:  // 1142
      return IoClass::TooManyLinks;
    case ERROR_INVALID_FUNCTION:      // 1
    case ERROR_NOT_SUPPORTED:         // 50
    case ERROR_CALL_NOT_IMPLEMENTED:  // 120
      return IoClass::Unsupported;
    default:
      return IoClass::Other;
  }
}

// Despite its name, err is a Windows error code here, not an errno; from_posix_errno() takes
// those. Code 2 gives the kind NotFound and a text ending in "(os error 2)".
IoError IoError::from_errno(int err) {
  return IoError{kind_of_code(err), err,
                 system_message(err) + " (os error " + std::to_string(err) + ")"};
}

// Translates an errno into the nearest Windows code and lets from_errno() do the rest, so kind,
// class and text all follow the Windows tables. EBUSY becomes 32, thus ResourceBusy and InUse.
// ENOTDIR becomes 3, whose kind is NotFound, not NotADirectory.
IoError IoError::from_posix_errno(int err) {
  int code = 0;
  switch (err) {
    case ENOENT:
      code = ERROR_FILE_NOT_FOUND;
      break;
    case ENOTDIR:
      code = ERROR_PATH_NOT_FOUND;
      break;
    case EACCES:
    case EPERM:
      code = ERROR_ACCESS_DENIED;
      break;
    case EBUSY:
      code = ERROR_SHARING_VIOLATION;
      break;
    case ENOSPC:
      code = ERROR_DISK_FULL;
      break;
    case EEXIST:
      code = ERROR_FILE_EXISTS;
      break;
    case EXDEV:
      code = ERROR_NOT_SAME_DEVICE;
      break;
    case EMLINK:
      code = ERROR_TOO_MANY_LINKS;
      break;
    case ENOSYS:
      code = ERROR_NOT_SUPPORTED;
      break;
    case ENOTEMPTY:
      // This code and ERROR_WRITE_PROTECT have no case in either table: both end as Other, and
      // only code and text tell them apart.
      code = ERROR_DIR_NOT_EMPTY;
      break;
    case EINVAL:
      code = ERROR_INVALID_PARAMETER;
      break;
    case EROFS:
      code = ERROR_WRITE_PROTECT;
      break;
    case ENOTCONN:
    case ENODEV:
      // One of the codes os_volume_gone() accepts, so is_not_found() answers true for these two
      // errno values, as it does on POSIX.
      code = ERROR_DEVICE_NOT_CONNECTED;
      break;
    case EINTR:
      // No code in kind_of_code() yields Interrupted, so this error is made from the kind
      // directly.
      return custom(IoErrorKind::Interrupted, "interrupted");
    default:
      // An errno without a counterpart above becomes a general device error; its own number is not
      // kept.
      code = ERROR_IO_DEVICE;
      break;
  }
  return from_errno(code);
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // On Windows the system category carries Windows codes, the generic one errno values. The
  // numbers overlap: 17 is EEXIST as an errno but ERROR_NOT_SAME_DEVICE as a Windows code, so
  // mixing them up would report an existing file as a move across volumes.
  if (ec.category() == std::system_category()) return from_errno(ec.value());
  // The C library's errno values say what happened, but are no Windows code.
  return custom(kind_of_errno(ec.value()), ec.message());
}

// A nonzero code rules it out, whatever the kind says.
bool IoError::is_interrupted() const {
  // Windows file calls are not interrupted by signals.
  return code == 0 && kind == IoErrorKind::Interrupted;
}

}  // namespace lk::store
