#include <windows.h>
// After windows.h.
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lk/base/text.hpp"
#include "lk/base/thread.hpp"
#include "thread_os.hpp"

namespace lk::base::detail {

namespace {
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up at run time: systems before Windows 10 1607 (and some wine versions) lack it,
// and a missing name must not stop the program from loading.
SetThreadDescriptionFn find_set_thread_description() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  FARPROC proc = GetProcAddress(kernel, "SetThreadDescription");
  if (proc == nullptr) return nullptr;
  return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(proc));
}
}  // namespace

void set_os_thread_name(std::string_view name) {
  static const SetThreadDescriptionFn set_description = find_set_thread_description();
  if (set_description == nullptr) return;
  std::u16string u16 = utf8_to_utf16(name);
  std::wstring wide(u16.begin(), u16.end());
  (void)set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace lk::base::detail

namespace lk::base::detail {

std::uint32_t per_thread_slot(void (*destroy)(void*)) {
  const DWORD slot = FlsAlloc(destroy);
  if (slot == FLS_OUT_OF_INDEXES) std::abort();  // a handful are used; none left is a broken system
  return slot;
}
void* per_thread_get(std::uint32_t slot) { return FlsGetValue(slot); }
void per_thread_set(std::uint32_t slot, void* value) {
  if (!FlsSetValue(slot, value)) std::abort();
}

}  // namespace lk::base::detail

namespace lk::base {

namespace {

// The threads that may be ending, so that the process's end waits for them to be gone: wine,
// terminating a process, can crash on a thread caught in its own exit.
class Ending {
 public:
  static Ending& get() {
    static Ending* const ending = new Ending;
    return *ending;
  }

  void body_ended() {
    std::unique_lock lk(m_);
    if (closed_) {
      lk.unlock();
      // The process is ending: this thread waits for it rather than ending too.
      for (;;) SleepEx(INFINITE, FALSE);
    }
    // Those already gone are forgotten here, so the list holds only threads that end now.
    std::erase_if(ending_, [](HANDLE h) {
      if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
      CloseHandle(h);
      return true;
    });
    HANDLE self = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                        SYNCHRONIZE, FALSE, 0)) {
      ending_.push_back(self);
    }
  }

  [[noreturn]] void end(int code) {
    std::vector<HANDLE> ending;
    {
      std::lock_guard lk(m_);
      closed_ = true;
      ending.swap(ending_);
    }
    // Bounded: a thread stuck in its exit must not keep the program from ending.
    const ULONGLONG until = GetTickCount64() + 10'000;
    for (std::size_t at = 0; at < ending.size(); at += MAXIMUM_WAIT_OBJECTS) {
      const ULONGLONG now = GetTickCount64();
      if (now >= until) break;
      const std::size_t n = std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, ending.size() - at);
      (void)WaitForMultipleObjects(static_cast<DWORD>(n), ending.data() + at, TRUE,
                                   static_cast<DWORD>(until - now));
    }
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
  }

 private:
  std::mutex m_;
  bool closed_ = false;
  std::vector<HANDLE> ending_;
};

// Joins the threads handed to it as they end, on a thread of its own, so that no thread is
// ever detached. Never destroyed: it may still hold running threads when the process ends.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper* const reaper = new Reaper;
    return *reaper;
  }

  void hand_over(std::thread thread) {
    {
      std::lock_guard lk(m_);
      if (!serving_) {
        // No reaper: the thread is kept, unjoined, for the life of the process.
        kept_.push_back(std::move(thread));
        return;
      }
      waiting_.push_back(std::move(thread));
    }
    SetEvent(wake_);
  }

 private:
  Reaper() {
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (wake_ == nullptr) return;
    try {
      std::thread([this] {
        set_current_thread_name("lk-thread-reaper");
        serve();
      }).swap(self_);
      serving_ = true;
    } catch (const std::system_error&) {
    }
  }

  void serve() {
    std::vector<HANDLE> handles;
    std::vector<std::size_t> at;
    for (;;) {
      handles.assign(1, wake_);
      at.assign(1, 0);
      {
        std::lock_guard lk(m_);
        // The newest first: a thread that runs until the process ends, handed over early, keeps
        // no later one from being joined.
        for (std::size_t i = waiting_.size(); i-- > 0 && handles.size() < MAXIMUM_WAIT_OBJECTS;) {
          handles.push_back(static_cast<HANDLE>(pthread_gethandle(waiting_[i].native_handle())));
          at.push_back(i);
        }
      }
      const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                             FALSE, INFINITE);
      std::thread ended;
      {
        std::lock_guard lk(m_);
        if (r == WAIT_FAILED) {
          // A handle the system refuses: what waits is kept unjoined rather than waited on
          // again and again.
          for (std::thread& t : waiting_) kept_.push_back(std::move(t));
          waiting_.clear();
          continue;
        }
        const std::size_t which = r - WAIT_OBJECT_0;
        if (which == 0 || which >= handles.size()) continue;
        // Only this thread removes entries, so the index still names the thread waited on.
        ended = std::move(waiting_[at[which]]);
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at[which]));
      }
      ended.join();
    }
  }

  std::mutex m_;
  std::vector<std::thread> waiting_;
  std::vector<std::thread> kept_;
  HANDLE wake_ = nullptr;
  bool serving_ = false;
  std::thread self_;
};

}  // namespace

void let_run(std::thread thread) {
  if (!thread.joinable()) return;
  Reaper::get().hand_over(std::move(thread));
}

void end_process(int code) { Ending::get().end(code); }

namespace detail {
void thread_body_ended() { Ending::get().body_ended(); }
}  // namespace detail

}  // namespace lk::base
