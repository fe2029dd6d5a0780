// The platform's half of IoError: its OS error numbers sorted into the store's classes.
#pragma once

#include "lk/store/fs/io_error.hpp"

namespace lk::store {

[[nodiscard]] IoClass classify_os_error(int code);

}  // namespace lk::store
