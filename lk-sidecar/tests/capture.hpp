// An output stream that keeps what the writer wrote, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lk/base/json.hpp"
#include "lk/sidecar/stdio.hpp"

namespace lk::sidecar::testing {

struct Captured {
  std::mutex m;
  std::condition_variable cv;
  std::string text;
  bool fail = false;
  // When each write ended, with the text's length after it.
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> stamps;

  // When the line starting at `offset` was written in full.
  std::chrono::steady_clock::time_point written_at(std::size_t offset) {
    std::lock_guard lk(m);
    const std::size_t end = text.find('\n', offset);
    for (const auto& [length, at] : stamps)
      if (length > end) return at;
    return std::chrono::steady_clock::time_point::max();
  }

  // Waits until the written text holds `needle`; false after 10 s.
  bool wait_for(const std::string& needle) {
    std::unique_lock lk(m);
    std::size_t from = 0;  // only new text is searched, so waiting stays linear
    return cv.wait_for(lk, std::chrono::seconds(10), [&] {
      bool found = text.find(needle, from) != std::string::npos;
      from = text.size() >= needle.size() ? text.size() - needle.size() : 0;
      return found;
    });
  }
  std::vector<base::Json> lines() {
    std::lock_guard lk(m);
    std::vector<base::Json> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      out.push_back(base::Json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }
};

class CaptureOutput final : public OutputStream {
 public:
  explicit CaptureOutput(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  Result<void, std::string> write_all(std::string_view bytes) override {
    std::lock_guard lk(c_->m);
    if (c_->fail) return make_unexpected(std::string("Broken pipe (os error 32)"));
    c_->text.append(bytes);
    c_->stamps.emplace_back(c_->text.size(), std::chrono::steady_clock::now());
    c_->cv.notify_all();
    return {};
  }
  Result<void, std::string> flush() override { return {}; }

 private:
  std::shared_ptr<Captured> c_;
};

}  // namespace lk::sidecar::testing
