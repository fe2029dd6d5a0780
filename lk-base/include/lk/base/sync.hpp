// Locks that own what they protect, so a rendering can try them without blocking.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "lk/base/describe.hpp"

namespace lk::base {

// Renders a lock-protected value: Name { data: ..., poisoned: false, .. }, with <locked>
// in place of the data when the caller could not take the lock at once.
template <class T>
FmtResult describe_guarded(Formatter& f, std::string_view name, bool got_lock, const T& data) {
  DebugStruct s(f, name);
  if (got_lock)
    s.field("data", data);
  else
    s.field("data", Bare{"<locked>"});
  s.field("poisoned", false);
  return s.finish_non_exhaustive();
}

template <class T>
class LockedRef {
 public:
  LockedRef(std::unique_lock<std::mutex> lock, T& data) : lock_(std::move(lock)), data_(&data) {}
  T* operator->() const { return data_; }
  T& operator*() const { return *data_; }
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* data_;
};

// A value behind a mutual-exclusion lock. Panics are exceptions caught at thread tops,
// and unwinding releases the lock, so there is no poisoned state: it renders false.
template <class T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : data_(std::move(value)) {}

  LockedRef<T> lock() { return LockedRef<T>(std::unique_lock(m_), data_); }
  LockedRef<const T> lock() const { return LockedRef<const T>(std::unique_lock(m_), data_); }
  std::mutex& raw() const { return m_; }
  T& unsafe_data() { return data_; }

  FmtResult describe(Formatter& f) const {
    std::unique_lock lk(m_, std::try_to_lock);
    return describe_guarded(f, "Mutex", lk.owns_lock(), data_);
  }

 private:
  mutable std::mutex m_;
  T data_{};
};

// A lock that protects no data.
struct Unit {
  FmtResult describe(Formatter& f) const { return f.write("()"); }
};

template <class T>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : data_(std::move(value)) {}

  template <class Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lk(m_);
    return fn(static_cast<const T&>(data_));
  }
  template <class Fn>
  auto write(Fn&& fn) {
    std::unique_lock lk(m_);
    return fn(data_);
  }

  FmtResult describe(Formatter& f) const {
    std::shared_lock lk(m_, std::try_to_lock);
    return describe_guarded(f, "RwLock", lk.owns_lock(), data_);
  }

 private:
  mutable std::shared_mutex m_;
  T data_{};
};

// A slot that can be set once.
template <class T>
class OnceLock {
 public:
  // False when the slot held a value already.
  bool set(T value) {
    std::lock_guard lk(m_);
    if (value_) return false;
    value_.emplace(std::move(value));
    set_.store(true, std::memory_order_release);
    return true;
  }
  const T* get() const { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  FmtResult describe(Formatter& f) const {
    if (const T* v = get()) return DebugTuple(f, "OnceLock").field(*v).finish();
    return DebugTuple(f, "OnceLock").field(Bare{"<uninit>"}).finish();
  }

 private:
  std::mutex m_;
  std::atomic<bool> set_{false};
  std::optional<T> value_;
};

// Renders a condition variable or a wake-up word.
struct CondvarMark {
  FmtResult describe(Formatter& f) const { return f.write("Condvar { .. }"); }
};
struct JoinHandleMark {
  FmtResult describe(Formatter& f) const { return f.write("JoinHandle { .. }"); }
};

}  // namespace lk::base
