// Named threads. The OS keeps 15 bytes of a name; logs and renderings keep all of it.
// A thread body that throws is the program's "panic": it is caught at the top and
// handed to the process's panic handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "lk/base/result.hpp"

namespace lk::base {

// The full name of the calling thread ("" for the main thread until named).
[[nodiscard]] const std::string& current_thread_name();
void set_current_thread_name(std::string_view name);

// Called with the thread's name and what was caught when a thread body throws.
using PanicHandler = std::function<void(std::string_view thread, std::string_view what)>;
void set_panic_handler(PanicHandler handler);
void report_panic(std::string_view what);

// Starts a thread running `body`; an empty name leaves the thread unnamed.
[[nodiscard]] Result<std::thread, std::error_code> spawn_named(std::string name, std::function<void()> body);

// Runs `body`, turning anything thrown into a reported panic. True when it returned normally.
bool run_catching(const std::function<void()>& body);

}  // namespace lk::base
