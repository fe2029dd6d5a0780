// Collects the log records of the process for assertions: installed once, at debug level.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "lk/base/log.hpp"

namespace lk::usbmux::testing {

// One log event with its values flattened to text. It owns its strings, so it stays valid after
// the event itself is gone.
struct Captured {
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Events may come from the watcher's thread while a test reads from its own, so m_ guards records_
// on both sides. Spans are ignored.
class CaptureLayer final : public base::log::Layer {
 public:
  void on_new_span(base::log::SpanData&, base::log::Fields) override {}
  void on_record(base::log::SpanData&, base::log::Fields) override {}
  void on_event(const base::log::EventData& e) override {
    Captured c;
    c.target = std::string(e.target);
    for (const auto& f : e.fields) {
      std::string text = std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // Value types without a branch here, such as floating point, are recorded as a
            // question mark.
            if constexpr (std::is_same_v<T, std::string>) return v;
            else if constexpr (std::is_same_v<T, base::log::ErrorText> || std::is_same_v<T, base::log::DebugText>)
              return v.text;
            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
              return std::to_string(v);
            else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
            else return "?";
          },
          f.value);
      // The message is kept out of the map, so fields holds just the named extras.
      if (f.name == "message") c.message = text;
      else c.fields[std::string(f.name)] = text;
    }
    {
      // The text is built before the lock is taken and waiters are notified after it is released,
      // which keeps the locked part short.
      std::lock_guard lk(m_);
      records_.push_back(std::move(c));
    }
    cv_.notify_all();
  }
  // False when fewer than `count` records with `message` arrived within `timeout`.
  bool wait_for(std::string_view message, std::size_t count, std::chrono::milliseconds timeout) {
    // Records stored before the call count too, back to the last clear().
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] {
      std::size_t n = 0;
      for (const auto& r : records_) n += r.message == message;
      return n >= count;
    });
  }
  // Returns copies, so the caller can read them while other threads go on logging.
  std::vector<Captured> with_message(std::string_view message) {
    std::lock_guard lk(m_);
    std::vector<Captured> out;
    for (const auto& r : records_)
      if (r.message == message) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard lk(m_);
    records_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Captured> records_;
};

// The static initialiser installs the layer on the first call and only then, even if threads race.
// It stays for the rest of the process, so a test must call clear() to be rid of older records.
inline CaptureLayer& capture() {
  static std::shared_ptr<CaptureLayer> layer = [] {
    auto l = std::make_shared<CaptureLayer>();
    base::log::set_global_layer(l);
    base::log::set_filter(static_cast<std::uint8_t>(base::log::Level::Debug) + 1);
    return l;
  }();
  return *layer;
}

}  // namespace lk::usbmux::testing
