// Named threads. The OS keeps 15 bytes of a name; logs and renderings keep all of it.
// A thread body that throws is the program's "panic": it is caught at the top and
// handed to the process's panic handler.
#pragma once

#include <cstdint>
#include <exception>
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

// Runs `body`, turning anything thrown into a reported panic. True when it returned normally.
template <class F>
bool run_catching(F& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    report_panic(e.what());
  } catch (...) {
    report_panic("unknown exception");
  }
  return false;
}

namespace detail {
// Called by every thread started here once its body has returned.
void thread_body_ended();
}  // namespace detail

// Starts a thread running `body` (which may be move-only); an empty name leaves the
// thread unnamed.
template <class F>
[[nodiscard]] Result<std::thread, std::error_code> spawn_named(std::string name, F body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      if (!name.empty()) set_current_thread_name(name);
      run_catching(body);
      detail::thread_body_ended();
    });
  } catch (const std::system_error& e) {
    return make_unexpected(e.code());
  }
}

// Lets a started thread run on to its end with nobody waiting for it; use it in place of
// std::thread::detach. On Windows the thread is joined once it has ended: mingw-w64's thread
// library, detaching a thread as it ends, can start a later thread without its body or crash it.
void let_run(std::thread thread);

// Ends the process at once with `code`: no static destructor runs, nor any thread body still
// under way. On Windows it first waits (bounded) for the threads already ending to be gone,
// and a body that returns after this call never ends its thread: under wine a thread caught
// ending by the process's termination can crash it (status 139 for a clean run).
[[noreturn]] void end_process(int code);

#ifdef _WIN32
namespace detail {
// Fiber-local slots: their destructor runs at thread exit on the value alone.
std::uint32_t per_thread_slot(void (*destroy)(void*));
void* per_thread_get(std::uint32_t slot);
void per_thread_set(std::uint32_t slot, void* value);
}  // namespace detail
#endif

// One `T` per thread and `Tag`, destroyed when its thread ends. Use it instead of a
// thread_local object with a destructor: mingw's runtime runs those destructors on storage it
// has already freed, and the thread's end crashes in the heap.
template <class Tag, class T>
T& per_thread() {
#ifdef _WIN32
  static const std::uint32_t slot =
      detail::per_thread_slot([](void* value) { delete static_cast<T*>(value); });
  void* value = detail::per_thread_get(slot);
  if (value == nullptr) {
    value = new T();
    detail::per_thread_set(slot, value);
  }
  return *static_cast<T*>(value);
#else
  thread_local T value;
  return value;
#endif
}

}  // namespace lk::base
