// The platform's half of IoError: its OS error numbers sorted into the store's classes.
#pragma once

#include "lk/store/fs/io_error.hpp"

namespace lk::store {

[[nodiscard]] IoClass classify_os_error(int code);

// A volume no longer there to answer (a drive pulled, its media gone). Not NotFound: a removal
// that meets it has removed nothing.
[[nodiscard]] bool os_volume_gone(int code);

}  // namespace lk::store
