// The display texts of the folder readers' errors, as tests compare them.
#pragma once

#include <string>

#include "lk/store/pending_errors.hpp"

namespace lk::backup {

inline std::string error_text(const store::ManifestError &e) {
  using K = store::ManifestError::Kind;
  switch (e.kind) {
  case K::Sqlite:
    return "Manifest.db: " + e.text;
  case K::Schema:
    return "Manifest.db schema: " + e.text;
  case K::Archive:
    return "MBFile archive: " + e.text;
  case K::Field:
    return e.file + ": " + e.text;
  case K::Plist:
    return wire::format_plist_error(e.plist);
  case K::Io:
    return "I/O: " + e.text;
  }
  return {};
}

inline std::string error_text(const store::StoreError &e) {
  if (e.kind == store::StoreError::Kind::Cancelled)
    return "cancelled";
  return error_text(e.manifest);
}

} // namespace lk::backup
