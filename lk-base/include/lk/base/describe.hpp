// Debug renderings: every type renders its name and fields (or its variant name) into a
// text sink, in a compact one-line form or an indented multi-line form. Renderings never
// block: locks are tried, and a held one renders "<locked>".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "lk/base/result.hpp"
#include "lk/base/text.hpp"

namespace lk::base {

struct FmtError {};
using FmtResult = Result<void, FmtError>;

// Where a rendering goes. A sink may fail; the rendering stops at the first failure.
class TextSink {
 public:
  virtual ~TextSink() = default;
  [[nodiscard]] virtual bool write(std::string_view piece) = 0;
};

class StringSink final : public TextSink {
 public:
  bool write(std::string_view piece) override {
    text.append(piece);
    return true;
  }
  std::string text;
};

class Formatter;
template <class T>
FmtResult describe_to(Formatter& f, const T& value);

class Formatter {
 public:
  explicit Formatter(TextSink& sink, bool multiline = false) : sink_(sink), multiline_(multiline) {}

  [[nodiscard]] bool multiline() const { return multiline_; }

  // Writes a piece; in the multi-line form every new line is indented to the current depth.
  FmtResult write(std::string_view piece);

  void indent() { ++depth_; }
  void dedent() { --depth_; }

 private:
  TextSink& sink_;
  bool multiline_;
  int depth_ = 0;
  bool line_start_ = false;
};

// Shared state of the four builders: the first failure sticks.
class BuilderBase {
 protected:
  explicit BuilderBase(Formatter& f) : f_(f) {}
  FmtResult put(std::string_view s) {
    if (result_) result_ = f_.write(s);
    return result_;
  }
  template <class T>
  void put_value(const T& v) {
    if (result_) result_ = describe_to(f_, v);
  }
  Formatter& f_;
  FmtResult result_{};
  bool any_ = false;
};

// Name { a: 1, b: 2 }
class DebugStruct : BuilderBase {
 public:
  DebugStruct(Formatter& f, std::string_view name) : BuilderBase(f) { put(name); }
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    open_field(name);
    put_value(value);
    close_field();
    return *this;
  }
  FmtResult finish();
  FmtResult finish_non_exhaustive();

 private:
  void open_field(std::string_view name);
  void close_field();
};

// Name(a, b), or (a, b) without a name
class DebugTuple : BuilderBase {
 public:
  DebugTuple(Formatter& f, std::string_view name) : BuilderBase(f), name_(name) { put(name); }
  template <class T>
  DebugTuple& field(const T& value) {
    open_item();
    put_value(value);
    close_item();
    return *this;
  }
  FmtResult finish();

 private:
  void open_item();
  void close_item();
  std::string_view name_;
};

// [a, b] for lists, {a, b} for sets, {k: v} for maps
class DebugSeq : BuilderBase {
 public:
  DebugSeq(Formatter& f, char open, char close) : BuilderBase(f), close_(close) {
    char o[2] = {open, 0};
    put(o);
  }
  template <class T>
  DebugSeq& entry(const T& value) {
    open_item();
    put_value(value);
    close_item();
    return *this;
  }
  template <class K, class V>
  DebugSeq& entry(const K& key, const V& value) {
    open_item();
    put_value(key);
    put(": ");
    put_value(value);
    close_item();
    return *this;
  }
  FmtResult finish();

 private:
  void open_item();
  void close_item();
  char close_;
};

inline DebugSeq debug_list(Formatter& f) { return DebugSeq(f, '[', ']'); }
inline DebugSeq debug_set(Formatter& f) { return DebugSeq(f, '{', '}'); }
inline DebugSeq debug_map(Formatter& f) { return DebugSeq(f, '{', '}'); }

// Text written as it is, for markers such as <locked> and <uninit>.
struct Bare {
  std::string_view text;
  FmtResult describe(Formatter& f) const { return f.write(text); }
};

// Renders an interface or a type-erased value through a callable.
template <class Fn>
struct DescribeWith {
  Fn fn;
  FmtResult describe(Formatter& f) const { return fn(f); }
};
template <class Fn>
DescribeWith(Fn) -> DescribeWith<Fn>;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_smart_ptr : std::false_type {};
template <class T>
struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct is_smart_ptr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct is_atomic : std::false_type {};
template <class T>
struct is_atomic<std::atomic<T>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct is_tuple<std::pair<A, B>> : std::true_type {};
}  // namespace detail

FmtResult describe_text(Formatter& f, std::string_view text);
FmtResult describe_f64(Formatter& f, double v);

// The one rendering entry point. A type renders through, in this order: its member
// `describe(Formatter&)`; a free `describe_value(Formatter&, const T&)` found by ADL; an
// enum's `variant_name(E)` found by ADL; or the standard kinds below.
template <class T>
FmtResult describe_to(Formatter& f, const T& v) {
  if constexpr (requires { { v.describe(f) } -> std::same_as<FmtResult>; }) {
    return v.describe(f);
  } else if constexpr (requires { describe_value(f, v); }) {
    return describe_value(f, v);
  } else if constexpr (std::is_enum_v<T>) {
    return f.write(variant_name(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return f.write(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    return f.write(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return describe_f64(f, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return describe_text(f, std::string_view(v));
  } else if constexpr (detail::is_optional<T>::value) {
    if (!v) return f.write("None");
    return DebugTuple(f, "Some").field(*v).finish();
  } else if constexpr (detail::is_smart_ptr<T>::value) {
    if (!v) return f.write("None");
    return describe_to(f, *v);
  } else if constexpr (detail::is_atomic<T>::value) {
    return describe_to(f, v.load(std::memory_order_relaxed));
  } else if constexpr (detail::is_tuple<T>::value) {
    DebugTuple t(f, "");
    std::apply([&](const auto&... parts) { (t.field(parts), ...); }, v);
    return t.finish();
  } else if constexpr (requires { typename T::mapped_type; v.begin(); }) {
    auto m = debug_map(f);
    for (const auto& [k, val] : v) m.entry(k, val);
    return m.finish();
  } else if constexpr (requires { typename T::key_type; v.begin(); }) {
    auto s = debug_set(f);
    for (const auto& item : v) s.entry(item);
    return s.finish();
  } else if constexpr (requires { v.begin(); v.end(); }) {
    auto l = debug_list(f);
    for (const auto& item : v) l.entry(item);
    return l.finish();
  } else {
    static_assert(sizeof(T) == 0, "no debug rendering for this type");
  }
}

// The rendering of a value as a string (the compact form unless asked otherwise).
template <class T>
std::string describe_string(const T& value, bool multiline = false) {
  StringSink sink;
  Formatter f(sink, multiline);
  (void)describe_to(f, value);
  return std::move(sink.text);
}

}  // namespace lk::base
