// Structured logging: events with a level, a target (the module path), a message and
// named fields, raised inside nested spans. One layer, installed once per process,
// decides what becomes of them. An event below the level costs one atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "lk/base/describe.hpp"

namespace lk::base::log {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

[[nodiscard]] std::string_view level_word(Level level);     // "error" .. "trace"
[[nodiscard]] std::string_view variant_name(Level level);   // Error .. Trace
[[nodiscard]] std::optional<Level> parse_level(std::string_view word);

// Field values, by kind; the layer turns each kind into JSON.
struct Bytes {
  std::span<const std::uint8_t> data;
};
struct ErrorText {  // an error's display text
  std::string text;
};
struct DebugText {  // a value's compact debug rendering
  std::string text;
};
struct WideInt {  // a 128-bit integer, carried as its decimal digits
  std::string digits;
};
using Value = std::variant<double, std::int64_t, std::uint64_t, WideInt, bool, std::string, Bytes,
                           ErrorText, DebugText>;

template <class T>
DebugText dbg(const T& value) {
  return DebugText{describe_string(value)};
}
template <class E>
ErrorText display(const E& error) {
  if constexpr (requires { error.display(); })
    return ErrorText{std::string(error.display())};
  else
    return ErrorText{std::string(error)};
}

struct Field {
  template <class T>
  Field(std::string_view n, T&& v) : name(n), value(to_value(std::forward<T>(v))) {}

  std::string_view name;
  Value value;

 private:
  template <class T>
  static Value to_value(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>)
      return Value(std::in_place_type<bool>, v);
    else if constexpr (std::is_same_v<D, Int128> || std::is_same_v<D, UInt128>)
      return WideInt{wide_digits(v)};
    else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>)
      return Value(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
    else if constexpr (std::is_integral_v<D>)
      return Value(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v));
    else if constexpr (std::is_floating_point_v<D>)
      return Value(std::in_place_type<double>, static_cast<double>(v));
    else if constexpr (std::is_same_v<D, Bytes> || std::is_same_v<D, ErrorText> ||
                       std::is_same_v<D, DebugText> || std::is_same_v<D, WideInt>)
      return Value(std::forward<T>(v));
    // A type with its own rendering is rendered, never converted: secrets render redacted.
    else if constexpr (requires(const D& d, Formatter& f) { d.describe(f); })
      return DebugText{describe_string(v)};
    else if constexpr (std::is_convertible_v<const D&, std::string_view>)
      return Value(std::in_place_type<std::string>, std::string(std::string_view(v)));
    else
      return DebugText{describe_string(v)};
  }
  template <class W>
  static std::string wide_digits(W v) {
    bool neg = false;
    UInt128 u;
    if constexpr (std::is_same_v<W, Int128>) {
      neg = v < 0;
      u = neg ? static_cast<UInt128>(0) - static_cast<UInt128>(v)
              : static_cast<UInt128>(v);
    } else {
      u = v;
    }
    std::string s;
    do {
      s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
      u /= 10;
    } while (u != 0);
    if (neg) s.insert(s.begin(), '-');
    return s;
  }
};

using Fields = std::span<const Field>;

// A span: a named scope that events raised inside it belong to. Spans may be entered on
// other threads than the one that made them (a run's span follows its threads).
class SpanData {
 public:
  SpanData(std::string_view name, std::string_view target, std::shared_ptr<SpanData> parent)
      : name_(name), target_(target), parent_(std::move(parent)) {}
  [[nodiscard]] std::string_view name() const { return name_; }
  [[nodiscard]] std::string_view target() const { return target_; }
  [[nodiscard]] const SpanData* parent() const { return parent_.get(); }

  // The one text a layer may keep with a span.
  void set_slot(std::string text) {
    std::lock_guard lk(m_);
    slot_ = std::move(text);
  }
  [[nodiscard]] std::optional<std::string> slot() const {
    std::lock_guard lk(m_);
    return slot_;
  }

 private:
  std::string name_;
  std::string target_;
  std::shared_ptr<SpanData> parent_;
  mutable std::mutex m_;
  std::optional<std::string> slot_;
};

using Span = std::shared_ptr<SpanData>;

// Which span an event belongs to: the current one, a named one, or none at all.
struct Parent {
  enum class Kind { Current, Explicit, None } kind = Kind::Current;
  const SpanData* span = nullptr;
  static Parent current() { return {}; }
  static Parent none() { return {Kind::None, nullptr}; }
  static Parent of(const Span& s) { return {Kind::Explicit, s.get()}; }
};

struct EventData {
  Level level;
  std::string_view target;
  Fields fields;
  const SpanData* parent;  // resolved: nullptr when the event has no parent
};

class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_new_span(SpanData& span, Fields fields) = 0;
  virtual void on_record(SpanData& span, Fields fields) = 0;
  virtual void on_event(const EventData& event) = 0;
};

namespace detail {
// The configured level plus one (0: off); the framework's fast filter.
inline std::atomic<std::uint8_t> g_filter{3};
}  // namespace detail

// Installs the process's layer; only the first call takes.
bool set_global_layer(std::shared_ptr<Layer> layer);
void set_filter(std::uint8_t level_plus_one);

[[nodiscard]] inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) + 1u <= detail::g_filter.load(std::memory_order_relaxed);
}

void dispatch_event(Level level, std::string_view target, Parent parent,
                    std::initializer_list<Field> fields);
// The same for fields gathered at run time (some present, some not).
void dispatch_event(Level level, std::string_view target, Parent parent, Fields fields);

// Makes a span (child of the current one) and tells the layer about it.
Span make_span(std::string_view name, std::string_view target, std::initializer_list<Field> fields);
void record(const Span& span, std::initializer_list<Field> fields);

// Enters a span on this thread until destroyed.
class SpanGuard {
 public:
  explicit SpanGuard(Span span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  Span span_;
};

[[nodiscard]] const SpanData* current_span();

}  // namespace lk::base::log

#define LK_LOG_AT(level, target, parent, msg, ...)                                        \
  do {                                                                                      \
    if (::lk::base::log::enabled(level))                                                    \
      ::lk::base::log::dispatch_event(level, target, parent,                                \
                                      {::lk::base::log::Field("message", msg) __VA_OPT__(, ) \
                                           __VA_ARGS__});                                   \
  } while (0)

#define LK_ERROR(target, msg, ...) \
  LK_LOG_AT(::lk::base::log::Level::Error, target, ::lk::base::log::Parent::current(), msg __VA_OPT__(, ) __VA_ARGS__)
#define LK_WARN(target, msg, ...) \
  LK_LOG_AT(::lk::base::log::Level::Warn, target, ::lk::base::log::Parent::current(), msg __VA_OPT__(, ) __VA_ARGS__)
#define LK_INFO(target, msg, ...) \
  LK_LOG_AT(::lk::base::log::Level::Info, target, ::lk::base::log::Parent::current(), msg __VA_OPT__(, ) __VA_ARGS__)
#define LK_DEBUG(target, msg, ...) \
  LK_LOG_AT(::lk::base::log::Level::Debug, target, ::lk::base::log::Parent::current(), msg __VA_OPT__(, ) __VA_ARGS__)
#define LK_TRACE(target, msg, ...) \
  LK_LOG_AT(::lk::base::log::Level::Trace, target, ::lk::base::log::Parent::current(), msg __VA_OPT__(, ) __VA_ARGS__)
