// The warnings that reach the process's log, for tests of the store: installed as the
// process's layer on first use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lk/base/log.hpp"

namespace lk::store::testing {

// Keeps the warnings that reach the process's log.
class WarningLog final : public base::log::Layer {
 public:
  static WarningLog& installed() {
    static const std::shared_ptr<WarningLog> layer = [] {
      auto l = std::make_shared<WarningLog>();
      base::log::set_global_layer(l);
      return l;
    }();
    return *layer;
  }
  void on_new_span(base::log::SpanData&, base::log::Fields) override {}
  void on_record(base::log::SpanData&, base::log::Fields) override {}
  void on_event(const base::log::EventData& e) override {
    if (e.level != base::log::Level::Warn) return;
    std::string text;
    for (const auto& f : e.fields) {
      if (const auto* s = std::get_if<std::string>(&f.value))
        text += std::string(f.name) + "=" + *s + ";";
      if (const auto* n = std::get_if<std::uint64_t>(&f.value))
        text += std::string(f.name) + "=" + std::to_string(*n) + ";";
    }
    std::lock_guard g(lock_);
    lines_.push_back(text);
  }
  std::vector<std::string> take() {
    std::lock_guard g(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace lk::store::testing
