// Finds secrets left in freed heap blocks: while a probe is alive, every block freed by any
// thread is searched for its needles before the allocator takes it back. Works under
// AddressSanitizer (its allocator hooks); elsewhere `available()` is false.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (not every compiler ships its header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
void __sanitizer_print_stack_trace();
}
#define LK_FREED_MEMORY_PROBE 1
#else
#define LK_FREED_MEMORY_PROBE 0
#endif

namespace lk::testkit {

class FreedMemoryProbe {
 public:
  static constexpr std::size_t kMaxNeedles = 4;
  static constexpr std::size_t kMaxNeedle = 128;

  [[nodiscard]] static bool available() { return LK_FREED_MEMORY_PROBE != 0; }

  // Whose frees are searched: every thread's, or only the creating thread's (where simulated
  // peers in the same process hold the same secrets on threads of their own).
  enum class Scope { AllThreads, ThisThread };

  // Needles longer than kMaxNeedle are cut to it.
  explicit FreedMemoryProbe(std::initializer_list<std::string_view> needles,
                            Scope scope = Scope::AllThreads) {
    State& s = state();
    s.one_thread = scope == Scope::ThisThread;
    s.thread = pthread_self();
    s.count = 0;
    for (auto n : needles) {
      if (s.count == kMaxNeedles || n.empty()) break;
      s.len[s.count] = n.size() < kMaxNeedle ? n.size() : kMaxNeedle;
      std::memcpy(s.needle[s.count], n.data(), s.len[s.count]);
      ++s.count;
    }
    s.hits.store(0);
    install();
    s.active.store(true);
  }
  ~FreedMemoryProbe() { state().active.store(false); }
  FreedMemoryProbe(const FreedMemoryProbe&) = delete;
  FreedMemoryProbe& operator=(const FreedMemoryProbe&) = delete;

  // Freed blocks that held a needle since the probe began.
  [[nodiscard]] std::size_t hits() const { return state().hits.load(); }

 private:
  struct State {
    std::atomic<bool> active{false};
    std::atomic<std::size_t> hits{0};
    bool one_thread = false;
    pthread_t thread{};
    std::size_t count = 0;
    std::size_t len[kMaxNeedles] = {};
    char needle[kMaxNeedles][kMaxNeedle] = {};
  };

  static State& state() {
    static State s;
    return s;
  }

#if LK_FREED_MEMORY_PROBE
  static void on_free(const volatile void* p) {
    State& s = state();
    if (!p || !s.active.load(std::memory_order_relaxed)) return;
    if (s.one_thread && !pthread_equal(pthread_self(), s.thread)) return;
    auto* block = const_cast<const char*>(static_cast<const volatile char*>(p));
    std::size_t size = __sanitizer_get_allocated_size(p);
    for (std::size_t i = 0; i < s.count; ++i) {
      if (size >= s.len[i] && memmem(block, size, s.needle[i], s.len[i]) != nullptr) {
        s.hits.fetch_add(1);
        // Where the copy was freed, for finding it: LK_PROBE_TRACE=1.
        static const bool trace = std::getenv("LK_PROBE_TRACE") != nullptr;
        if (trace) __sanitizer_print_stack_trace();
        return;
      }
    }
  }
  static void on_malloc(const volatile void*, std::size_t) {}
  static void install() {
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
      return true;
    }();
    (void)installed;
  }
#else
  static void install() {}
#endif
};

}  // namespace lk::testkit
