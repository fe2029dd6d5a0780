#include "fs/hash_beside.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lk/base/thread.hpp"

namespace lk::store {
namespace {

// The one piece the helper holds: queued by a caller, running once the helper took it, done
// until the caller collects it.
class HashHelper {
 public:
  // None when the thread cannot be started; never destroyed (the thread is detached and waits
  // for work until the process ends).
  static HashHelper* get() {
    static HashHelper* const helper = [] {
      auto* h = new HashHelper;
      auto thread = base::spawn_named("lk-store-hash", [h] { h->serve(); });
      if (!thread) {
        delete h;
        return static_cast<HashHelper*>(nullptr);
      }
      base::let_run(std::move(*thread));
      return h;
    }();
    return helper;
  }

  bool start(Sha256& hasher, Bytes bytes) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Idle) return false;
      state_ = State::Queued;
      hasher_ = &hasher;
      bytes_ = bytes;
    }
    wake_.notify_one();
    return true;
  }

  // True when the helper hashed the piece; false when it had not begun, and the caller takes the
  // piece back: on a busy machine the helper may not get a processor before the caller's own
  // work is done, and waiting for it then costs more than hashing.
  bool finish() {
    std::unique_lock lock(mutex_);
    const bool began = state_ != State::Queued;
    if (began) done_.wait(lock, [this] { return state_ == State::Done; });
    state_ = State::Idle;
    hasher_ = nullptr;
    bytes_ = {};
    return began;
  }

 private:
  enum class State : std::uint8_t { Idle, Queued, Running, Done };

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return state_ == State::Queued; });
      state_ = State::Running;
      Sha256* hasher = hasher_;
      const Bytes bytes = bytes_;
      lock.unlock();
      hasher->update(bytes);
      lock.lock();
      state_ = State::Done;
      done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  State state_ = State::Idle;
  Sha256* hasher_ = nullptr;
  Bytes bytes_;
};

}  // namespace

HashBeside::HashBeside(Sha256& hasher, Bytes bytes) : hasher_(hasher), bytes_(bytes) {
  if (bytes.size() < kHashBesideFloor) return;
  if (HashHelper* helper = HashHelper::get()) on_helper_ = helper->start(hasher, bytes);
}

void HashBeside::finish() {
  if (done_) return;
  done_ = true;
  if (!on_helper_ || !HashHelper::get()->finish()) hasher_.update(bytes_);
}

}  // namespace lk::store
