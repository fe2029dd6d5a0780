// Cancellation shared between threads. A token carries the first reason it was
// cancelled with, wakes the hooks registered on it and cancels its live
// children. Tokens and hooks are held weakly, so registering never keeps a
// transport or a child alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "lk/base/describe.hpp"

namespace lk::wire {

enum class CancelReason : std::uint8_t {
  User = 0,
  Shutdown = 1,
  DeviceDetached = 2,
  CriticalSpace = 3,
  Parent = 4,
};

[[nodiscard]] std::string_view variant_name(CancelReason reason);

// Reacts to a cancel. `wake` runs on the cancelling thread with no lock of the
// token held, and may run more than once for the same cancel history.
class CancelHook {
 public:
  virtual ~CancelHook() = default;
  virtual base::FmtResult describe(base::Formatter &f) const = 0;
  virtual void wake() = 0;
};

class CancelToken {
 public:
  CancelToken();

  // A token that is cancelled with Parent whenever this one is; born cancelled
  // when this one already is.
  [[nodiscard]] CancelToken child() const;

  // Keeps the first reason; wakes every live hook and cancels every live child,
  // each time. Never fails: a hook that throws is logged at debug and the
  // cancel goes on.
  void cancel(CancelReason reason) const noexcept;

  [[nodiscard]] bool is_cancelled() const { return state_->cancelled.load(); }
  [[nodiscard]] std::optional<CancelReason> reason() const;

  // The token keeps a weak reference. On a cancelled token the hook is woken at
  // once.
  void add_hook(const std::shared_ptr<CancelHook> &hook) const;

  base::FmtResult describe(base::Formatter &f) const;

  // Two handles share one state.
  [[nodiscard]] bool same_as(const CancelToken &other) const { return state_ == other.state_; }

 private:
  // Weak entries swept of dead ones only once the list has doubled since the
  // last sweep, so registering stays amortised O(1) however many entries are
  // live; a dead entry waits at most until then and is never woken.
  template <class T>
  struct WeakList {
    std::vector<std::weak_ptr<T>> entries;
    std::size_t sweep_at = 16;
    void add(std::weak_ptr<T> entry);
  };

  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex reason_lock;
    std::optional<CancelReason> reason;
    std::mutex hooks_lock;
    WeakList<CancelHook> hooks;
    std::mutex children_lock;
    WeakList<State> children;
  };

  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void cancel_state(State &state, CancelReason reason) noexcept;

  std::shared_ptr<State> state_;
};

}  // namespace lk::wire
