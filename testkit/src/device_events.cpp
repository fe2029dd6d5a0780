/*
 * Keeps a timestamped, in-memory list of service events that callers append to, read back or wait
 * on. One mutex guards the list, and each append wakes the waiters so that they test the whole
 * list again.
 */
#include "lk/testkit/device_events.hpp"

#include <algorithm>

namespace lk::testkit {

void DeviceEventLog::add(std::string service, std::string what) {
  {
    std::lock_guard lock(m_);
    entries_.push_back({std::chrono::steady_clock::now(), std::move(service), std::move(what)});
  }
  cv_.notify_all();
}

std::vector<DeviceEventLog::Entry> DeviceEventLog::entries() const {
  std::lock_guard lock(m_);
  return entries_;
}

std::vector<std::string> DeviceEventLog::lines(std::string_view service) const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (service.empty() || e.service == service) out.push_back(e.service + ":" + e.what);
  }
  return out;
}

bool DeviceEventLog::wait_for(std::string_view line, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      // The size test comes first so that indexing the colon stays in range: service "ab" and what
      // "cd" match only the five characters "ab:cd".
      return line.size() == e.service.size() + 1 + e.what.size() && line.starts_with(e.service) &&
             line[e.service.size()] == ':' && line.substr(e.service.size() + 1) == e.what;
    });
  });
}

void DeviceEventLog::clear() {
  std::lock_guard lock(m_);
  entries_.clear();
}

}  // namespace lk::testkit
