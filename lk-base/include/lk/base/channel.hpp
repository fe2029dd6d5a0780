// Channels between threads. A receive waits until a deadline and tells a closed
// channel (every sender gone, or closed by hand) from a time-out.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "lk/base/time.hpp"

namespace lk::base {

enum class RecvError { Timeout, Closed };

template <class T>
class ChannelState {
 public:
  ChannelState(std::size_t capacity, std::size_t resume_at)
      : capacity_(capacity), resume_at_(capacity > 0 ? std::min(resume_at, capacity - 1) : 0) {}

  // False when the receiver is gone or the channel closed; the value is then dropped.
  bool send(T value) {
    std::unique_lock lk(m_);
    if (capacity_ > 0) room_.wait(lk, [&] { return items_.size() < capacity_ || !open_(); });
    if (!open_()) return false;
    items_.push_back(std::move(value));
    const bool watched = size_watchers_ > 0;
    lk.unlock();
    ready_.notify_one();
    if (watched) sized_.notify_all();
    return true;
  }

  // Waits for room until `deadline`; on Full or Closed the value stays with the caller.
  enum class SendResult { Sent, Full, Closed };
  SendResult send_until(T& value, Instant deadline) {
    std::unique_lock lk(m_);
    if (capacity_ > 0 &&
        !room_.wait_until(lk, deadline, [&] { return items_.size() < capacity_ || !open_(); }))
      return SendResult::Full;
    if (!open_()) return SendResult::Closed;
    items_.push_back(std::move(value));
    const bool watched = size_watchers_ > 0;
    lk.unlock();
    ready_.notify_one();
    if (watched) sized_.notify_all();
    return SendResult::Sent;
  }
  std::variant<T, RecvError> recv_until(std::optional<Instant> deadline) {
    std::unique_lock lk(m_);
    auto have = [&] { return !items_.empty() || senders_ == 0 || closed_; };
    if (deadline) {
      if (!ready_.wait_until(lk, *deadline, have)) return RecvError::Timeout;
    } else {
      ready_.wait(lk, have);
    }
    if (items_.empty()) return RecvError::Closed;
    T v = std::move(items_.front());
    items_.pop_front();
    const bool wake = items_.size() == resume_at_;
    lk.unlock();
    if (wake) room_.notify_all();
    return v;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(m_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    if (items_.size() == resume_at_) room_.notify_all();
    return v;
  }

  void add_sender() {
    std::lock_guard lk(m_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lk(m_);
      --senders_;
    }
    ready_.notify_all();
  }
  void drop_receiver() {
    {
      std::lock_guard lk(m_);
      receiver_alive_ = false;
      items_.clear();
    }
    room_.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }
  // Waits until at least `n` values wait, or the deadline; for watching a receiver that holds
  // back. False at the deadline.
  bool wait_size(std::size_t n, Instant deadline) {
    std::unique_lock lk(m_);
    ++size_watchers_;
    const bool reached = sized_.wait_until(lk, deadline, [&] { return items_.size() >= n; });
    --size_watchers_;
    return reached;
  }

 private:
  bool open_() const { return receiver_alive_ && !closed_; }

  mutable std::mutex m_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::condition_variable sized_;
  std::size_t size_watchers_ = 0;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t resume_at_;  // senders waiting for room are woken when this many values are left
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  bool closed_ = false;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) { s_->add_sender(); }
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }
  void reset() {
    if (s_) s_->drop_sender();
    s_.reset();
  }
  bool send(T value) const { return s_ && s_->send(std::move(value)); }
  // A bounded channel's send that gives up at `deadline` (Full), keeping the value, so a
  // sender can honour cancellation while the receiver does not keep up.
  using SendResult = typename ChannelState<T>::SendResult;
  SendResult send_until(T& value, Instant deadline) const {
    return s_ ? s_->send_until(value, deadline) : SendResult::Closed;
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { reset(); }
  void reset() {
    if (s_) s_->drop_receiver();
    s_.reset();
  }
  std::variant<T, RecvError> recv_until(Instant deadline) { return s_->recv_until(deadline); }
  std::variant<T, RecvError> recv_for(std::chrono::nanoseconds d) {
    return s_->recv_until(saturating_add(MonoClock::now(), d));
  }
  // Waits without a time limit; only Closed can come back as an error.
  std::variant<T, RecvError> recv() { return s_->recv_until(std::nullopt); }
  std::optional<T> try_recv() { return s_->try_recv(); }
  void close() { s_->close(); }
  // The values waiting to be received.
  [[nodiscard]] std::size_t size() const { return s_->size(); }
  // Until at least `n` values wait; false when the deadline came first.
  [[nodiscard]] bool wait_size(std::size_t n, Instant deadline) const {
    return s_->wait_size(n, deadline);
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

// capacity 0: unbounded; otherwise senders wait for room. Senders that found the channel full
// are woken once it has drained to `resume_at` values (by default as soon as there is room):
// a lower mark lets a fast sender and receiver trade turns in runs instead of value by value.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0,
                                               std::size_t resume_at = SIZE_MAX) {
  auto s = std::make_shared<ChannelState<T>>(capacity, resume_at);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace lk::base
