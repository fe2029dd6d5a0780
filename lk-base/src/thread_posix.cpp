#include <pthread.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lk/base/thread.hpp"
#include "thread_os.hpp"

namespace lk::base::detail {

void thread_body_ended() {}

void set_os_thread_name(std::string_view name) {
  // Linux keeps 15 bytes and refuses a longer name outright.
  std::string os(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os.c_str());
}

}  // namespace lk::base::detail

namespace lk::base {

void let_run(std::thread thread) {
  if (thread.joinable()) thread.detach();
}

void end_process(int code) { ::_exit(code); }

}  // namespace lk::base
