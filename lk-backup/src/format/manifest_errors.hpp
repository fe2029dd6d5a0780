// Building the folder readers' errors in one place.
#pragma once

#include <string>
#include <string_view>

#include "lk/store/pending_errors.hpp"

namespace lk::backup {

inline store::ManifestError sqlite_error(std::string text) {
  return {store::ManifestError::Kind::Sqlite, std::move(text), {}, {}};
}
inline store::ManifestError schema_error(std::string text) {
  return {store::ManifestError::Kind::Schema, std::move(text), {}, {}};
}
inline store::ManifestError archive_error(std::string text) {
  return {store::ManifestError::Kind::Archive, std::move(text), {}, {}};
}
inline store::ManifestError field_error(std::string_view file,
                                        std::string message) {
  return {store::ManifestError::Kind::Field,
          std::move(message),
          std::string(file),
          {}};
}
inline store::ManifestError plist_error(wire::PlistError e) {
  return {store::ManifestError::Kind::Plist, {}, {}, std::move(e)};
}
inline store::ManifestError io_text_error(std::string text) {
  return {store::ManifestError::Kind::Io, std::move(text), {}, {}};
}
inline store::ManifestError io_errno_error(int err) {
  return {store::ManifestError::Kind::Io, std::to_string(err), {}, {}};
}
inline store::StoreError manifest_failure(store::ManifestError e) {
  return {store::StoreError::Kind::Manifest, std::move(e)};
}
inline store::StoreError cancelled_failure() {
  return {store::StoreError::Kind::Cancelled, {}};
}

} // namespace lk::backup
