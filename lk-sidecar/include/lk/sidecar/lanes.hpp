// What keeps the work a host can ask for bounded: pools of workers with bounded queues, one
// timer thread for every request's deadline, and the sharing of one exchange among concurrent
// callers that would all ask the same.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lk/base/time.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::sidecar {

// A fixed number of workers behind a queue of bounded length. Workers start as work arrives and
// end after a while without any; a full queue refuses at once, so a submitter never waits.
class WorkPool {
 public:
  class Task {
   public:
    virtual ~Task() = default;
    virtual void run() = 0;
  };

  enum class Submitted : std::uint8_t { Queued, Full, NoThread, Closed };

  struct Counts {
    std::size_t workers = 0;  // threads alive
    std::size_t busy = 0;     // running a task
    std::size_t queued = 0;   // waiting for a worker
  };

  WorkPool(std::string name, std::size_t workers, std::size_t queue,
           std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  [[nodiscard]] Submitted submit(std::shared_ptr<Task> task);
  // Takes a task out of the queue before a worker has taken it: true when it will never run.
  [[nodiscard]] bool withdraw(const Task& task);
  // Workers end once their task returns; what still waits is dropped unrun.
  void close();
  [[nodiscard]] Counts counts() const;
  // Waits until the workers are no more than `workers`; false when `until` passed first.
  [[nodiscard]] bool wait_workers_at_most(std::size_t workers, base::Instant until) const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// One thread that fires each armed callback at its instant. Callbacks run on that thread, one
// after another, with no lock held; one that is disarmed in time never runs.
class DeadlineTimer {
 public:
  using Fire = std::function<void()>;
  struct Key {
    base::Instant at;
    std::uint64_t seq = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  DeadlineTimer();
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // None when the timer thread cannot be started: nothing will fire.
  [[nodiscard]] std::optional<Key> arm(base::Instant at, Fire fire);
  void disarm(const Key& key);
  void close();
  [[nodiscard]] std::size_t armed() const;

 private:
  struct State;
  static void tick(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// Concurrent callers of one exchange share it: a caller takes the result of the last exchange
// that ended after it arrived, else waits for the one in flight, else runs one on its own thread;
// each waits within its own deadline and token. A flood thus costs one exchange at a time, and
// callers queued behind one take its result without another.
template <class T>
class SingleFlight {
 public:
  // `exchange` runs under the caller's token; a result it gives after that token was cancelled
  // is not shared, and waiting callers start it again. None when the wait ran out or the
  // caller's token was cancelled.
  template <class F>
  std::optional<T> run(F&& exchange, const wire::CancelToken& token, base::Instant arrived,
                       std::optional<base::Instant> until) {
    auto waker = std::make_shared<Waker>(*this);
    token.add_hook(waker);
    std::unique_lock lk(m_);
    for (;;) {
      if (token.is_cancelled()) return std::nullopt;
      if (last_ && last_->ended >= arrived) return last_->result;
      if (!flight_) {
        auto flight = std::make_shared<Flight>();
        flight_ = flight;
        ++exchanges_;
        lk.unlock();
        std::optional<T> result;
        try {
          result.emplace(exchange());
        } catch (...) {
          lk.lock();
          flight_.reset();
          cv_.notify_all();
          throw;
        }
        lk.lock();
        flight->done = true;
        if (!token.is_cancelled()) {
          flight->result = result;
          last_ = Ended{*result, base::MonoClock::now()};
        }
        flight_.reset();
        cv_.notify_all();
        return result;
      }
      auto flight = flight_;
      auto ended = [&] { return flight->done || token.is_cancelled(); };
      if (until)
        cv_.wait_until(lk, *until, ended);
      else
        cv_.wait(lk, ended);
      if (flight->done && flight->result) return flight->result;
      if (!flight->done) return std::nullopt;  // out of time, or cancelled
    }
  }

  // Exchanges started so far.
  [[nodiscard]] std::uint64_t exchanges() const {
    std::lock_guard lk(m_);
    return exchanges_;
  }

 private:
  struct Flight {
    bool done = false;
    std::optional<T> result;
  };
  struct Ended {
    T result;
    base::Instant ended;
  };
  struct Waker final : wire::CancelHook {
    explicit Waker(SingleFlight& f) : flight(f) {}
    base::FmtResult describe(base::Formatter& f) const override {
      return f.write("SingleFlightWaker");
    }
    void wake() override {
      std::lock_guard lk(flight.m_);
      flight.cv_.notify_all();
    }
    SingleFlight& flight;
  };

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<Flight> flight_;
  std::optional<Ended> last_;
  std::uint64_t exchanges_ = 0;
};

}  // namespace lk::sidecar
