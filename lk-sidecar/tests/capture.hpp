// An output stream that keeps what the writer wrote, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lk/base/json.hpp"
#include "lk/sidecar/stdio.hpp"

namespace lk::sidecar::testing {

struct Captured {
  std::mutex m;
  std::condition_variable cv;
  std::string text;
  bool fail = false;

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
    c_->cv.notify_all();
    return {};
  }
  Result<void, std::string> flush() override { return {}; }

 private:
  std::shared_ptr<Captured> c_;
};

}  // namespace lk::sidecar::testing
