#include "lk/wire/cancel.hpp"

#include <algorithm>
#include <exception>

#include "lk/base/log.hpp"

namespace lk::wire {

std::string_view variant_name(CancelReason reason) {
  switch (reason) {
    case CancelReason::User:
      return "User";
    case CancelReason::Shutdown:
      return "Shutdown";
    case CancelReason::DeviceDetached:
      return "DeviceDetached";
    case CancelReason::CriticalSpace:
      return "CriticalSpace";
    case CancelReason::Parent:
      return "Parent";
  }
  return "Unknown";
}

namespace {
constexpr std::string_view kTarget = "lk_wire::cancel";

// Calls `fn` with a strong reference to each live entry, in order, outside the
// lock. When the snapshot cannot be allocated it walks the list an entry per
// lock instead, so a cancel still reaches what it can without memory.
template <class T, class F>
void for_each_live(std::mutex &m, const std::vector<std::weak_ptr<T>> &entries, F &&fn) noexcept {
  std::vector<std::shared_ptr<T>> live;
  bool collected = false;
  try {
    std::lock_guard lk(m);
    live.reserve(entries.size());
    for (const auto &w : entries)
      if (auto s = w.lock()) live.push_back(std::move(s));
    collected = true;
  } catch (...) {
    live.clear();
  }
  if (!collected) {
    for (std::size_t i = 0;; ++i) {
      std::shared_ptr<T> s;
      {
        std::lock_guard lk(m);
        if (i >= entries.size()) break;
        s = entries[i].lock();
      }
      if (s) fn(s);
    }
    return;
  }
  for (auto &s : live) {
    fn(s);
    s.reset();
  }
}

void wake_quietly(CancelHook &hook) noexcept {
  try {
    hook.wake();
  } catch (const std::exception &e) {
    try {
      LK_DEBUG(kTarget, "a cancel hook failed", {"hook", base::log::dbg(hook)},
               {"error", std::string_view(e.what())});
    } catch (...) {
    }
  } catch (...) {
    try {
      LK_DEBUG(kTarget, "a cancel hook failed", {"hook", base::log::dbg(hook)},
               {"error", std::string_view("unknown")});
    } catch (...) {
    }
  }
}
}  // namespace

template <class T>
void CancelToken::WeakList<T>::add(std::weak_ptr<T> entry) {
  if (entries.size() >= sweep_at) {
    std::erase_if(entries, [](const std::weak_ptr<T> &w) { return w.expired(); });
    sweep_at = std::max<std::size_t>(16, 2 * entries.size());
  }
  entries.push_back(std::move(entry));
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lk(state_->children_lock);
    state_->children.add(kid);
  }
  // Appended before the flag is read, so a racing cancel reaches the child one
  // way or the other.
  if (state_->cancelled.load()) cancel_state(*kid, CancelReason::Parent);
  return CancelToken(std::move(kid));
}

void CancelToken::cancel(CancelReason reason) const noexcept { cancel_state(*state_, reason); }

void CancelToken::cancel_state(State &state, CancelReason reason) noexcept {
  {
    std::lock_guard lk(state.reason_lock);
    if (!state.reason) state.reason = reason;
  }
  // The reason is stored before the flag, so a reader that sees the flag finds
  // a reason.
  state.cancelled.store(true);
  // A hook that fails must not leave the other hooks and the children
  // un-cancelled.
  for_each_live(state.hooks_lock, state.hooks.entries,
                [](const std::shared_ptr<CancelHook> &h) { wake_quietly(*h); });
  for_each_live(state.children_lock, state.children.entries,
                [](const std::shared_ptr<State> &c) { cancel_state(*c, CancelReason::Parent); });
}

std::optional<CancelReason> CancelToken::reason() const {
  std::lock_guard lk(state_->reason_lock);
  return state_->reason;
}

void CancelToken::add_hook(const std::shared_ptr<CancelHook> &hook) const {
  if (!hook) return;
  {
    std::lock_guard lk(state_->hooks_lock);
    state_->hooks.add(hook);
  }
  if (state_->cancelled.load()) wake_quietly(*hook);
}

base::FmtResult CancelToken::describe(base::Formatter &f) const {
  bool cancelled = state_->cancelled.load(std::memory_order_relaxed);
  return base::DebugStruct(f, "CancelToken")
      .field("cancelled", cancelled)
      .field("reason", reason())
      .finish();
}

}  // namespace lk::wire
