/*
 * Records log events in memory so that tests can search them or wait for one. The first call to
 * instance() installs a process-wide logging layer, which turns an event's fields into text and
 * hands the result to the single capture object. A mutex guards the stored events, and each
 * addition wakes the waiters.
 */
#include "lk/testkit/device_log.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>

namespace lk::testkit {

namespace {

std::string value_text(const base::log::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Without this branch a bool would fall through to std::to_string and read "1" or "0"
        // instead of "true" or "false".
        if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, base::log::ErrorText> || std::is_same_v<T, base::log::DebugText>) return x.text;
        else if constexpr (std::is_same_v<T, base::log::WideInt>) return x.digits;
        else if constexpr (std::is_same_v<T, base::log::Bytes>) return std::to_string(x.data.size()) + " bytes";
        else return std::to_string(x);
      },
      v);
}

class CaptureLayer final : public base::log::Layer {
 public:
  explicit CaptureLayer(LogCapture& c) : capture_(c) {}
  void on_new_span(base::log::SpanData&, base::log::Fields) override {}
  void on_record(base::log::SpanData&, base::log::Fields) override {}
  void on_event(const base::log::EventData& e) override {
    CapturedEvent out{e.level, std::string(e.target), {}, {}};
    for (const auto& f : e.fields) {
      // The field named message becomes the event's message and stays out of the field map; if
      // another name repeats, its last value wins.
      if (f.name == "message") out.message = value_text(f.value);
      else out.fields[std::string(f.name)] = value_text(f.value);
    }
    capture_.add(std::move(out));
  }

 private:
  LogCapture& capture_;
};

}  // namespace

LogCapture& LogCapture::instance() {
  // The capture is never deleted, so the layer's reference to it stays valid even while static
  // objects are destroyed at exit.
  static LogCapture* capture = [] {
    auto* c = new LogCapture();
    base::log::set_global_layer(std::make_shared<CaptureLayer>(*c));
    base::log::set_filter(static_cast<std::uint8_t>(base::log::Level::Trace) + 1);
    return c;
  }();
  return *capture;
}

void LogCapture::clear() {
  std::lock_guard lk(m_);
  events_.clear();
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lk(m_);
  return events_;
}

std::vector<CapturedEvent> LogCapture::find(std::string_view target, std::string_view message) const {
  std::lock_guard lk(m_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.target == target && e.message == message) out.push_back(e);
  }
  return out;
}

void LogCapture::add(CapturedEvent e) {
  {
    std::lock_guard lk(m_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

bool LogCapture::wait_for(std::string_view target, std::string_view message, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  // The predicate runs before the first wait, so an event captured earlier satisfies the call at
  // once; call clear() first to wait for a new one.
  return cv_.wait_for(lk, limit, [&] {
    return std::any_of(events_.begin(), events_.end(),
                       [&](const CapturedEvent& e) { return e.target == target && e.message == message; });
  });
}

}  // namespace lk::testkit
