#include "lk/wire/cancel.hpp"

#include <algorithm>
#include <exception>

namespace lk::wire {

std::string_view variant_name(CancelReason reason) {
  switch (reason) {
    case CancelReason::User: return "User";
    case CancelReason::Shutdown: return "Shutdown";
    case CancelReason::DeviceDetached: return "DeviceDetached";
    case CancelReason::CriticalSpace: return "CriticalSpace";
    case CancelReason::Parent: return "Parent";
  }
  return "Unknown";
}

namespace {
template <class T>
void drop_dead(std::vector<std::weak_ptr<T>>& entries) {
  std::erase_if(entries, [](const std::weak_ptr<T>& w) { return w.expired(); });
}
}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lk(state_->children_lock);
    drop_dead(state_->children);
    state_->children.push_back(kid);
  }
  // Appended before the flag is read, so a racing cancel reaches the child one way or the other.
  if (state_->cancelled.load()) cancel_state(*kid, CancelReason::Parent);
  return CancelToken(std::move(kid));
}

void CancelToken::cancel(CancelReason reason) const { cancel_state(*state_, reason); }

void CancelToken::cancel_state(State& state, CancelReason reason) {
  {
    std::lock_guard lk(state.reason_lock);
    if (!state.reason) state.reason = reason;
  }
  // The reason is stored before the flag, so a reader that sees the flag finds a reason.
  state.cancelled.store(true);

  std::vector<std::shared_ptr<CancelHook>> hooks;
  {
    std::lock_guard lk(state.hooks_lock);
    hooks.reserve(state.hooks.size());
    for (const auto& w : state.hooks)
      if (auto h = w.lock()) hooks.push_back(std::move(h));
  }
  // A hook that throws must not leave the other hooks and the children un-cancelled; the
  // first failure is passed on once every step has run.
  std::exception_ptr failure;
  for (auto& h : hooks) {
    try {
      h->wake();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    h.reset();
  }

  std::vector<std::shared_ptr<State>> children;
  {
    std::lock_guard lk(state.children_lock);
    children.reserve(state.children.size());
    for (const auto& w : state.children)
      if (auto c = w.lock()) children.push_back(std::move(c));
  }
  for (auto& c : children) {
    try {
      cancel_state(*c, CancelReason::Parent);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    c.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

std::optional<CancelReason> CancelToken::reason() const {
  std::lock_guard lk(state_->reason_lock);
  return state_->reason;
}

void CancelToken::add_hook(const std::shared_ptr<CancelHook>& hook) const {
  if (!hook) return;
  {
    std::lock_guard lk(state_->hooks_lock);
    drop_dead(state_->hooks);
    state_->hooks.push_back(hook);
  }
  if (state_->cancelled.load()) hook->wake();
}

base::FmtResult CancelToken::describe(base::Formatter& f) const {
  bool cancelled = state_->cancelled.load(std::memory_order_relaxed);
  return base::DebugStruct(f, "CancelToken")
      .field("cancelled", cancelled)
      .field("reason", reason())
      .finish();
}

}  // namespace lk::wire
