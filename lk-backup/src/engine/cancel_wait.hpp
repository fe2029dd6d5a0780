// A wait that a cancel of its token cuts short at once, in place of polling the
// token. The hook and what it wakes belong to a shared state, so a cancel racing
// the waiter's end touches nothing freed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "lk/base/time.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::backup::detail {

class CancelWait {
 public:
  explicit CancelWait(const wire::CancelToken& token) : hook_(std::make_shared<Hook>()) {
    token.add_hook(hook_);
  }
  // Waits until the token is cancelled or `d` has passed; true when woken by a
  // cancel.
  bool wait_for(std::chrono::nanoseconds d) {
    std::unique_lock lk(hook_->m);
    return hook_->cv.wait_until(lk, base::saturating_add(base::MonoClock::now(), d),
                                [&] { return hook_->woken; });
  }

 private:
  struct Hook final : wire::CancelHook {
    base::FmtResult describe(base::Formatter& f) const override { return f.write("CancelWait"); }
    void wake() override {
      {
        std::lock_guard lk(m);
        woken = true;
      }
      cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
  };
  std::shared_ptr<Hook> hook_;
};

}  // namespace lk::backup::detail
