#include "lk/base/thread.hpp"

#include <pthread.h>

#include <exception>
#include <mutex>

namespace lk::base {
namespace {

thread_local std::string t_name;
std::mutex g_handler_mutex;
PanicHandler g_handler;

}  // namespace

const std::string& current_thread_name() { return t_name; }

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  std::string os(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os.c_str());
}

void set_panic_handler(PanicHandler handler) {
  std::lock_guard lk(g_handler_mutex);
  g_handler = std::move(handler);
}

void report_panic(std::string_view what) {
  PanicHandler h;
  {
    std::lock_guard lk(g_handler_mutex);
    h = g_handler;
  }
  if (h) h(t_name, what);
}

}  // namespace lk::base
