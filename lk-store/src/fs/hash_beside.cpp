#include "fs/hash_beside.hpp"

#include <condition_variable>
#include <mutex>

#include "lk/base/thread.hpp"

namespace lk::store {
namespace {

// The one job the helper holds; `taken` while a caller owns it, `running` until its bytes are
// hashed.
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
      thread->detach();
      return h;
    }();
    return helper;
  }

  bool start(Sha256& hasher, Bytes bytes) {
    {
      std::lock_guard lock(mutex_);
      if (taken_) return false;
      taken_ = true;
      running_ = true;
      hasher_ = &hasher;
      bytes_ = bytes;
    }
    wake_.notify_one();
    return true;
  }

  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !running_; });
    hasher_ = nullptr;
    bytes_ = {};
    taken_ = false;
  }

 private:
  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return running_; });
      Sha256* hasher = hasher_;
      const Bytes bytes = bytes_;
      lock.unlock();
      hasher->update(bytes);
      lock.lock();
      running_ = false;
      done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool taken_ = false;
  bool running_ = false;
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
  if (on_helper_)
    HashHelper::get()->wait();
  else
    hasher_.update(bytes_);
}

}  // namespace lk::store
