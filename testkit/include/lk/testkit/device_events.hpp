// One timeline of what a simulated device saw across all its services, so a
// test can check the order in which the program used them (say, unlock before
// close before syncDidFinish).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lk::testkit {

class DeviceEventLog {
 public:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::string service;  // "lockdown", "mobilebackup2", "afc",
                          // "notification_proxy", ...
    std::string what;
  };

  void add(std::string service, std::string what);
  [[nodiscard]] std::vector<Entry> entries() const;
  // "service:what" per entry, in order; only `service`'s when one is named.
  [[nodiscard]] std::vector<std::string> lines(std::string_view service = {}) const;
  // Waits until an entry "service:what" has been added.
  bool wait_for(std::string_view line,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void clear();

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Entry> entries_;
};

}  // namespace lk::testkit
