#include "lk/backup/engine/notification_queue.hpp"

#include <set>
#include <string_view>
#include <vector>

#include "lk/backup/engine/notifications.hpp"
#include "lk/base/time.hpp"

namespace lk::backup {

std::optional<std::size_t> NotificationQueue::push(std::string name) {
  std::size_t dropped = 0;
  {
    std::lock_guard lk(m_);
    if (!receiver_alive_) return std::nullopt;
    bytes_ += name.size();
    names_.push_back(std::move(name));
    if (names_.size() > kMaxNames || bytes_ > kMaxBytes) dropped = shed();
  }
  ready_.notify_one();
  return dropped;
}

std::size_t NotificationQueue::shed() {
  const std::size_t before = names_.size();
  // Only the newest entry of each name survives; the kept ones stay in the
  // order of their newest arrival, so the last word on the passcode prompt
  // still comes last.
  std::vector<bool> keep(names_.size(), true);
  {
    std::set<std::string_view> seen;
    for (std::size_t i = names_.size(); i-- > 0;)
      if (!seen.insert(names_[i]).second) keep[i] = false;
  }
  // Then names nothing acts on, oldest first, until the queue fits. What is
  // left then is at most one entry of each of the six names, which always fits.
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (keep[i]) {
      ++count;
      bytes += names_[i].size();
    }
  for (std::size_t i = 0; i < names_.size() && (count > kMaxNames || bytes > kMaxBytes); ++i) {
    if (!keep[i] || match_notification(names_[i])) continue;
    keep[i] = false;
    --count;
    bytes -= names_[i].size();
  }
  std::deque<std::string> kept;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (keep[i]) kept.push_back(std::move(names_[i]));
  names_ = std::move(kept);
  bytes_ = bytes;
  return before - names_.size();
}

std::optional<std::string> NotificationQueue::try_pop() {
  std::lock_guard lk(m_);
  if (names_.empty()) return std::nullopt;
  std::string name = std::move(names_.front());
  names_.pop_front();
  bytes_ -= name.size();
  return name;
}

std::variant<std::string, base::RecvError> NotificationQueue::pop_for(
    std::chrono::nanoseconds limit) {
  std::unique_lock lk(m_);
  const bool ready = ready_.wait_until(lk, base::saturating_add(base::MonoClock::now(), limit),
                                       [&] { return !names_.empty() || senders_ == 0; });
  if (names_.empty()) return ready ? base::RecvError::Closed : base::RecvError::Timeout;
  std::string name = std::move(names_.front());
  names_.pop_front();
  bytes_ -= name.size();
  return name;
}

void NotificationQueue::add_sender() {
  std::lock_guard lk(m_);
  ++senders_;
}

void NotificationQueue::drop_sender() {
  {
    std::lock_guard lk(m_);
    --senders_;
  }
  ready_.notify_all();
}

void NotificationQueue::drop_receiver() {
  std::lock_guard lk(m_);
  receiver_alive_ = false;
  names_.clear();
  bytes_ = 0;
}

std::size_t NotificationQueue::size() const {
  std::lock_guard lk(m_);
  return names_.size();
}

std::size_t NotificationQueue::bytes() const {
  std::lock_guard lk(m_);
  return bytes_;
}

std::pair<NotificationSender, NotificationReceiver> make_notification_queue() {
  auto q = std::make_shared<NotificationQueue>();
  return {NotificationSender(q), NotificationReceiver(q)};
}

}  // namespace lk::backup
