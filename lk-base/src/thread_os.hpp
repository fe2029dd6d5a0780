// The operating system's side of thread names (thread_posix.cpp, thread_win.cpp).
#pragma once

#include <string_view>

namespace lk::base::detail {

// Names the calling thread for debuggers and the system's tools; best effort.
void set_os_thread_name(std::string_view name);

}  // namespace lk::base::detail
