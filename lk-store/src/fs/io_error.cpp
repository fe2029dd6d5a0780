/*
 * Names the error kinds and classes and sorts an IoError into the class that callers act on. An
 * error with an OS code is sorted by the platform's classify_os_error(), one without by its kind,
 * and the yes-or-no questions here build on that result.
 */
#include "lk/store/fs/io_error.hpp"

#include "io_error_os.hpp"

namespace lk::store {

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
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new enumerator has no case.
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

// An exceeded quota counts as well, since both share the class NoSpace.
bool IoError::is_disk_full() const { return classify_io_error(*this) == IoClass::NoSpace; }

// Wider than the class: a vanished volume counts too, though its code may be classed Other. On
// POSIX, ENODEV is Other to classify_io_error() yet true here. Code 0 means there is no OS code to
// ask about.
bool IoError::is_not_found() const {
  return classify_io_error(*this) == IoClass::NotFound || (code != 0 && os_volume_gone(code));
}

// A nonzero code decides alone and the kind is ignored. On POSIX, ENOTDIR has the kind
// NotADirectory but is classed NotFound by its code; the same kind with code 0 falls to Other
// below, as do Interrupted, InvalidInput, UnexpectedEof and WriteZero.
IoClass classify_io_error(const IoError& e) {
  if (e.code != 0) return classify_os_error(e.code);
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
