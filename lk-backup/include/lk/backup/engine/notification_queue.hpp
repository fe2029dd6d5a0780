// The queue from the notification thread to whoever acts on the names. A device
// can relay names far faster than a session that waits on a stalled host takes
// them off, so the queue is bounded: when it fills, it keeps only the newest
// entry of each name and then sheds names that nothing acts on, oldest first.
// The six names the engine acts on are never shed for other names, and a
// sync-cancel request or the last passcode prompt therefore always arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lk/base/channel.hpp"

namespace lk::backup {

class NotificationQueue {
 public:
  static constexpr std::size_t kMaxNames = 64;
  static constexpr std::size_t kMaxBytes = 16 * 1024;

  // The names shed to make room (0 when there was room), or none when the
  // receiving end is gone; the name is then dropped.
  [[nodiscard]] std::optional<std::size_t> push(std::string name);
  [[nodiscard]] std::optional<std::string> try_pop();
  // Waits up to `limit`; Closed once the sender is gone and nothing waits.
  [[nodiscard]] std::variant<std::string, base::RecvError> pop_for(std::chrono::nanoseconds limit);

  void add_sender();
  void drop_sender();
  void drop_receiver();

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t bytes() const;

 private:
  std::size_t shed();  // under m_

  mutable std::mutex m_;
  std::condition_variable ready_;
  std::deque<std::string> names_;
  std::size_t bytes_ = 0;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

// The thread's end; copies count as one more sender.
class NotificationSender {
 public:
  explicit NotificationSender(std::shared_ptr<NotificationQueue> q) : q_(std::move(q)) {
    q_->add_sender();
  }
  NotificationSender(const NotificationSender& o) : q_(o.q_) {
    if (q_) q_->add_sender();
  }
  NotificationSender(NotificationSender&& o) noexcept : q_(std::move(o.q_)) {}
  NotificationSender& operator=(NotificationSender o) noexcept {
    std::swap(q_, o.q_);
    return *this;
  }
  ~NotificationSender() {
    if (q_) q_->drop_sender();
  }
  // As NotificationQueue::push.
  [[nodiscard]] std::optional<std::size_t> send(std::string name) const {
    return q_ ? q_->push(std::move(name)) : std::nullopt;
  }

 private:
  std::shared_ptr<NotificationQueue> q_;
};

// The session's end. Dropping it makes the thread's next send fail.
class NotificationReceiver {
 public:
  explicit NotificationReceiver(std::shared_ptr<NotificationQueue> q) : q_(std::move(q)) {}
  NotificationReceiver(NotificationReceiver&& o) noexcept : q_(std::move(o.q_)) {}
  NotificationReceiver& operator=(NotificationReceiver&& o) noexcept {
    if (this != &o) {
      if (q_) q_->drop_receiver();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  NotificationReceiver(const NotificationReceiver&) = delete;
  NotificationReceiver& operator=(const NotificationReceiver&) = delete;
  ~NotificationReceiver() {
    if (q_) q_->drop_receiver();
  }
  [[nodiscard]] std::optional<std::string> try_recv() { return q_->try_pop(); }
  [[nodiscard]] std::variant<std::string, base::RecvError> recv_for(std::chrono::nanoseconds d) {
    return q_->pop_for(d);
  }
  [[nodiscard]] std::size_t size() const { return q_->size(); }
  [[nodiscard]] std::size_t bytes() const { return q_->bytes(); }

 private:
  std::shared_ptr<NotificationQueue> q_;
};

[[nodiscard]] std::pair<NotificationSender, NotificationReceiver> make_notification_queue();

}  // namespace lk::backup
