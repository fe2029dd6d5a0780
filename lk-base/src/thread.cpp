/*
 * Keeps each thread's name in per-thread storage, passing it on to the system as well, and hands
 * panics to one process-wide handler.
 */
#include "lk/base/thread.hpp"

#include <exception>
#include <mutex>

#include "thread_os.hpp"

namespace lk::base {
namespace {

struct NameTag {};
std::string& t_name() { return per_thread<NameTag, std::string>(); }
std::mutex g_handler_mutex;
PanicHandler g_handler;

}  // namespace

const std::string& current_thread_name() { return t_name(); }

void set_current_thread_name(std::string_view name) {
  t_name() = std::string(name);
  detail::set_os_thread_name(name);
}

void set_panic_handler(PanicHandler handler) {
  std::lock_guard lk(g_handler_mutex);
  g_handler = std::move(handler);
}

void report_panic(std::string_view what) {
  PanicHandler h;
  {
    std::lock_guard lk(g_handler_mutex);
    // Copied so the handler runs without the lock; it may then call set_panic_handler without
    // deadlocking.
    h = g_handler;
  }
  if (h) h(t_name(), what);
}

}  // namespace lk::base
