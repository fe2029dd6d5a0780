/*
 * Runs queued tasks on a bounded set of worker threads, and callbacks at set times on one further
 * thread. Each half keeps its data in a State behind a shared_ptr that its threads copy, so a
 * thread busy with a task can outlive the object that started it. Threads start on demand in
 * submit and arm and then loop in work and tick, sleeping on a condition variable under the
 * state's mutex. Tasks and callbacks run with that mutex released, so they may call back in.
 * Closing drops what still waits and does not wait for what already runs.
 */
#include "lk/sidecar/lanes.hpp"

#include <algorithm>
#include <utility>

#include "lk/base/thread.hpp"

namespace lk::sidecar {

// ---- WorkPool ----

struct WorkPool::State {
  std::string name;
  std::size_t max_workers = 0;
  std::size_t max_queue = 0;
  std::chrono::milliseconds idle{0};
  mutable std::mutex m;
  std::condition_variable work_cv;
  mutable std::condition_variable gone_cv;
  std::deque<std::shared_ptr<Task>> queue;
  std::size_t workers = 0;
  // Workers inside the timed wait, including those notified that have not got the mutex back yet.
  std::size_t idle_workers = 0;
  std::size_t busy = 0;
  bool closed = false;
};

WorkPool::WorkPool(std::string name, std::size_t workers, std::size_t queue,
                   std::chrono::milliseconds idle)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  // A pool asked for zero workers still gets one, or nothing queued could ever run.
  state_->max_workers = std::max<std::size_t>(workers, 1);
  state_->max_queue = queue;
  state_->idle = idle;
}

WorkPool::~WorkPool() { close(); }

// With max_queue 2 and one idle worker, three tasks may wait and a fourth gets Full until a worker
// takes one.
WorkPool::Submitted WorkPool::submit(std::shared_ptr<Task> task) {
  std::unique_lock lk(state_->m);
  if (state_->closed) return Submitted::Closed;
  // Idle workers count against the queue too: each takes one waiting task as it wakes.
  if (state_->queue.size() >= state_->max_queue + state_->idle_workers) return Submitted::Full;
  // Each waiting task already claims one idle worker: with one idle and one queued a new thread
  // starts, with one idle and none queued it does not.
  const bool start =
      state_->idle_workers <= state_->queue.size() && state_->workers < state_->max_workers;
  if (start) {
    auto thread =
        base::spawn_named("lk-pool-" + state_->name, [state = state_] { WorkPool::work(state); });
    // When the thread cannot be started the task is still queued for the existing workers; only
    // with no worker at all is it refused.
    if (thread) {
      ++state_->workers;
      base::let_run(std::move(*thread));
    } else if (state_->workers == 0) {
      return Submitted::NoThread;
    }
  }
  state_->queue.push_back(std::move(task));
  state_->work_cv.notify_one();
  return Submitted::Queued;
}

// False once a worker has taken the task, which then runs to its end.
bool WorkPool::withdraw(const Task& task) {
  std::shared_ptr<Task> taken;  // released after the lock: its end may take other locks
  std::lock_guard lk(state_->m);
  auto it = std::find_if(state_->queue.begin(), state_->queue.end(),
                         [&](const std::shared_ptr<Task>& t) { return t.get() == &task; });
  if (it == state_->queue.end()) return false;
  taken = std::move(*it);
  state_->queue.erase(it);
  return true;
}

void WorkPool::close() {
  std::deque<std::shared_ptr<Task>> dropped;
  {
    std::lock_guard lk(state_->m);
    state_->closed = true;
    dropped.swap(state_->queue);
    state_->work_cv.notify_all();
  }
}

WorkPool::Counts WorkPool::counts() const {
  std::lock_guard lk(state_->m);
  return Counts{state_->workers, state_->busy, state_->queue.size()};
}

bool WorkPool::wait_workers_at_most(std::size_t workers, base::Instant until) const {
  std::unique_lock lk(state_->m);
  return state_->gone_cv.wait_until(lk, until, [&] { return state_->workers <= workers; });
}

void WorkPool::work(const std::shared_ptr<State>& state) {
  const std::string idle_name = base::current_thread_name();
  std::unique_lock lk(state->m);
  for (;;) {
    ++state->idle_workers;
    // The predicate is tested once more at the timeout, so a task that arrives just then is still
    // taken; a worker leaves only when the queue is empty or the pool closed.
    const bool woke = state->work_cv.wait_for(
        lk, state->idle, [&] { return state->closed || !state->queue.empty(); });
    --state->idle_workers;
    if (state->closed || !woke) break;
    std::shared_ptr<Task> task = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->busy;
    lk.unlock();
    task->run();
    // The task is released before the mutex is taken again, since its end may take other locks;
    // the worker still counts as busy meanwhile.
    task.reset();
    base::set_current_thread_name(idle_name);
    lk.lock();
    --state->busy;
  }
  --state->workers;
  state->gone_cv.notify_all();
}

// ---- DeadlineTimer ----

struct DeadlineTimer::State {
  mutable std::mutex m;
  std::condition_variable cv;
  std::map<Key, Fire> armed;
  std::uint64_t next_seq = 1;
  bool running = false;
  bool closed = false;
};

DeadlineTimer::DeadlineTimer() : state_(std::make_shared<State>()) {}

DeadlineTimer::~DeadlineTimer() { close(); }

std::optional<DeadlineTimer::Key> DeadlineTimer::arm(base::Instant at, Fire fire) {
  std::lock_guard lk(state_->m);
  if (state_->closed) return std::nullopt;
  if (!state_->running) {
    auto thread =
        base::spawn_named("lk-deadline", [state = state_] { DeadlineTimer::tick(state); });
    if (!thread) return std::nullopt;
    base::let_run(std::move(*thread));
    state_->running = true;
  }
  Key key{at, state_->next_seq++};
  // The thread sleeps until the earliest entry, so only an earlier one must wake it: with 10 s
  // armed, 5 s notifies and 20 s does not.
  const bool earliest = state_->armed.empty() || key < state_->armed.begin()->first;
  state_->armed.emplace(key, std::move(fire));
  if (earliest) state_->cv.notify_one();
  return key;
}

// A callback that tick has already taken out is not found here and may still run after this
// returns.
void DeadlineTimer::disarm(const Key& key) {
  Fire dropped;  // its captures go after the lock
  std::lock_guard lk(state_->m);
  auto it = state_->armed.find(key);
  if (it == state_->armed.end()) return;
  dropped = std::move(it->second);
  state_->armed.erase(it);
}

void DeadlineTimer::close() {
  // Declared before the lock, so the callbacks are destroyed after it is released.
  std::map<Key, Fire> dropped;
  std::lock_guard lk(state_->m);
  state_->closed = true;
  dropped.swap(state_->armed);
  state_->cv.notify_all();
}

std::size_t DeadlineTimer::armed() const {
  std::lock_guard lk(state_->m);
  return state_->armed.size();
}

void DeadlineTimer::tick(const std::shared_ptr<State>& state) {
  std::unique_lock lk(state->m);
  while (!state->closed) {
    if (state->armed.empty()) {
      state->cv.wait(lk);
      continue;
    }
    auto first = state->armed.begin();
    // A copy: the entry may be disarmed, and freed, while this waits.
    const base::Instant at = first->first.at;
    if (base::MonoClock::now() < at) {
      // After any wakeup the loop starts over, since the first entry may by then be another or
      // gone.
      state->cv.wait_until(lk, at);
      continue;
    }
    Fire fire = std::move(first->second);
    state->armed.erase(first);
    lk.unlock();
    fire();
    fire = nullptr;
    lk.lock();
  }
}

}  // namespace lk::sidecar
