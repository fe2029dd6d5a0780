#include <cerrno>

#include "lk/base/platform.hpp"
#include "lk/store/fs/io_error.hpp"

namespace lk::store {
namespace {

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

std::string_view variant_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::QuotaExceeded:
      return "QuotaExceeded";
    case IoErrorKind::CrossesDevices:
      return "CrossesDevices";
    case IoErrorKind::TooManyLinks:
      return "TooManyLinks";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::ResourceBusy:
      return "ResourceBusy";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";
}

std::string_view variant_name(IoClass c) {
  switch (c) {
    case IoClass::NotFound:
      return "NotFound";
    case IoClass::AccessDenied:
      return "AccessDenied";
    case IoClass::InUse:
      return "InUse";
    case IoClass::NoSpace:
      return "NoSpace";
    case IoClass::AlreadyExists:
      return "AlreadyExists";
    case IoClass::CrossVolume:
      return "CrossVolume";
    case IoClass::TooManyLinks:
      return "TooManyLinks";
    case IoClass::Unsupported:
      return "Unsupported";
    case IoClass::Other:
      return "Other";
  }
  return "Other";
}

IoError IoError::from_errno(int err) {
  return IoError{kind_of_errno(err), err, base::errno_text(err)};
}

bool IoError::is_disk_full() const { return classify_io_error(*this) == IoClass::NoSpace; }

bool IoError::is_interrupted() const {
  return code != 0 ? code == EINTR : kind == IoErrorKind::Interrupted;
}

bool IoError::is_not_found() const { return classify_io_error(*this) == IoClass::NotFound; }

IoClass classify_io_error(const IoError& e) {
  if (e.code != 0) {
    switch (e.code) {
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
  switch (e.kind) {
    case IoErrorKind::NotFound:
      return IoClass::NotFound;
    case IoErrorKind::PermissionDenied:
      return IoClass::AccessDenied;
    case IoErrorKind::ResourceBusy:
      return IoClass::InUse;
    case IoErrorKind::StorageFull:
    case IoErrorKind::QuotaExceeded:
      return IoClass::NoSpace;
    case IoErrorKind::AlreadyExists:
      return IoClass::AlreadyExists;
    case IoErrorKind::CrossesDevices:
      return IoClass::CrossVolume;
    case IoErrorKind::TooManyLinks:
      return IoClass::TooManyLinks;
    case IoErrorKind::Unsupported:
      return IoClass::Unsupported;
    default:
      return IoClass::Other;
  }
}

base::FmtResult IoError::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "IoError")
      .field("kind", kind)
      .field("code", code)
      .field("text", text)
      .finish();
}

}  // namespace lk::store
