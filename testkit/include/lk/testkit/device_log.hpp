// Captures log events in tests of the device layers: installed once per process as the global
// layer, with the level at trace; tests look for events by target and message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/log.hpp"

namespace lk::testkit {

struct CapturedEvent {
  base::log::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;  // each value as text
};

class LogCapture {
 public:
  // The process's capture; installs it on first use.
  static LogCapture& instance();
  void clear();
  [[nodiscard]] std::vector<CapturedEvent> events() const;
  [[nodiscard]] std::vector<CapturedEvent> find(std::string_view target, std::string_view message) const;

  void add(CapturedEvent e);
  // Waits until an event of `target` with `message` has been captured.
  bool wait_for(std::string_view target, std::string_view message,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<CapturedEvent> events_;
};

}  // namespace lk::testkit
