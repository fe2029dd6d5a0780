/*
 * Turns errno values into IoError on POSIX systems. Two separate tables read the same number: one
 * fixes the kind when the error is made, the other gives the class when it is asked for. A new
 * errno usually needs a case in both.
 */
#include <cerrno>

#include "io_error_os.hpp"
#include "lk/base/platform.hpp"
#include "lk/store/fs/io_error.hpp"

namespace lk::store {
namespace {

// Finer than the classes: ENOSPC and EDQUOT stay apart here, while classify_os_error() merges them
// into NoSpace.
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
    case EDQUOT:
      return IoErrorKind::QuotaExceeded;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENOSYS:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    // Where the two constants are equal, as on Linux, a second case with the same value would not
    // compile.
    case EOPNOTSUPP:
#endif
      return IoErrorKind::Unsupported;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EBUSY:
    case ETXTBSY:
      return IoErrorKind::ResourceBusy;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

// A disk pulled on Linux leaves its mount point, answered ENOENT below it; a FUSE volume whose
// driver died answers every call "not connected", and a device that went away "no such device".
bool os_volume_gone(int code) {
  // Neither value has a case in classify_os_error(), so IoError::is_not_found() learns of them
  // only from here.
  return code == ENOTCONN || code == ENODEV;
}

IoClass classify_os_error(int code) {
  switch (code) {
    // ENOTDIR means that a parent in the path is no folder, so nothing can exist at that path
    // either.
    case ENOENT:
    case ENOTDIR:
      return IoClass::NotFound;
    case EACCES:
    case EPERM:
      return IoClass::AccessDenied;
    case EBUSY:
    case ETXTBSY:
      return IoClass::InUse;
    case ENOSPC:
    case EDQUOT:
      return IoClass::NoSpace;
    case EEXIST:
      return IoClass::AlreadyExists;
    case EXDEV:
      return IoClass::CrossVolume;
    case EMLINK:
      return IoClass::TooManyLinks;
    case ENOSYS:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return IoClass::Unsupported;
    default:
      return IoClass::Other;
  }
}

IoError IoError::from_errno(int err) {
  return IoError{kind_of_errno(err), err, base::errno_text(err)};
}

// The native code is already an errno here, so no translation is needed.
IoError IoError::from_posix_errno(int err) { return from_errno(err); }

IoError IoError::from_error_code(const std::error_code& ec) {
  // Both categories carry errno values here.
  return from_errno(ec.value());
}

// With a code present the kind is not looked at; only errors made without one are judged by kind.
bool IoError::is_interrupted() const {
  return code != 0 ? code == EINTR : kind == IoErrorKind::Interrupted;
}

}  // namespace lk::store
