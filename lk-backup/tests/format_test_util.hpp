// The display texts of the folder readers' errors, as tests compare them.
#pragma once

#include <string>

#include "lk/store/fs/errors.hpp"

namespace lk::backup {

inline std::string error_text(const store::ManifestError &e) {
  return e.display();
}
inline std::string error_text(const store::StoreError &e) {
  return e.display();
}

} // namespace lk::backup
