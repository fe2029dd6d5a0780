// Building the folder readers' errors in one place.
#pragma once

#include <string>
#include <string_view>

#include "lk/store/fs/errors.hpp"

namespace lk::backup {

// A caller with no SQLite result code leaves `code` at 0, the value of SQLITE_OK, so a 0 in this
// failure does not mean that the operation succeeded.
inline store::ManifestError sqlite_error(std::string text, int code = 0) {
  return store::ManifestError::Sqlite{store::SqliteFailure{code, std::move(text)}};
}
inline store::ManifestError schema_error(std::string text) {
  return store::ManifestError::Schema{std::move(text)};
}
inline store::ManifestError archive_error(std::string text) {
  return store::ManifestError::Archive{std::move(text)};
}
// `file` is copied into the error, so the view need only live until the call returns.
inline store::ManifestError field_error(std::string_view file, std::string message) {
  return store::ManifestError::Field{std::string(file), std::move(message)};
}
inline store::ManifestError plist_error(wire::PlistError e) {
  return store::ManifestError::Plist{std::move(e)};
}
inline store::ManifestError io_text_error(std::string text) {
  return store::ManifestError::Io{
      store::IoError::custom(store::IoErrorKind::InvalidInput, std::move(text))};
}
// Takes the errno value as an argument: save it right after the failing call, since a later
// library call may overwrite errno.
inline store::ManifestError io_errno_error(int err) {
  return store::ManifestError::Io{store::IoError::from_errno(err)};
}
inline store::StoreError manifest_failure(store::ManifestError e) {
  return store::StoreError(std::move(e));
}
// Built as a StoreError directly, so cancellation does not pass through manifest_failure.
inline store::StoreError cancelled_failure() {
  return store::StoreError(store::StoreError::Cancelled{});
}

}  // namespace lk::backup
