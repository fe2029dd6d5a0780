// The texts a run keeps per file, held compactly: a run holds one entry per file placed in its
// snapshot, hundreds of thousands of them. Each reads and compares like the text it was given
// (a digest or a time that is not in the journal's own form is kept as that text), so
// callers see what the records said.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/describe.hpp"

namespace lk::store {

class JournalFiles;

// A path. A free-standing one owns its bytes; one inside JournalFiles views the bytes that
// its node carries behind the entry, so that the path is one allocation with the entry.
class PathText {
 public:
  PathText() = default;
  explicit PathText(std::string_view text) { assign(text); }
  PathText(const PathText& other) { assign(other.view()); }
  PathText(PathText&& other) noexcept;
  PathText& operator=(const PathText& other);
  PathText& operator=(PathText&& other) noexcept;
  PathText& operator=(std::string_view text);
  ~PathText() { release(); }

  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: reads as the text it holds
  operator std::string() const { return std::string(view()); }  // NOLINT

  friend bool operator==(const PathText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const PathText& p);
  base::FmtResult describe(base::Formatter& f) const;

 private:
  friend class JournalFiles;
  void assign(std::string_view text);
  void release();
  // Views bytes that live as long as this object (a node's trailing bytes).
  void borrow(const char* data, std::size_t size);

  const char* data_ = "";
  std::uint32_t size_ = 0;
  bool owned_ = false;
};

namespace detail {

// An optional text kept in N bytes of its own: in a compact form when it has one, else as a
// heap string whose address those bytes hold. A copy copies the heap text; a move takes it.
template <std::size_t N>
class CompactText {
 protected:
  enum class State : std::uint8_t { None, Compact, Text };

  CompactText() = default;
  CompactText(const CompactText& other);
  CompactText(CompactText&& other) noexcept : raw_(other.raw_), state_(other.state_) {
    other.state_ = State::None;
  }
  CompactText& operator=(const CompactText& other);
  CompactText& operator=(CompactText&& other) noexcept;
  ~CompactText() { release(); }

  void set_compact(const std::array<std::uint8_t, N>& raw);
  void set_text(std::string_view text);
  void release();
  [[nodiscard]] const std::string& other_text() const;

  std::array<std::uint8_t, N> raw_{};
  State state_ = State::None;
};

}  // namespace detail

// An optional SHA-256 text. 64 lower-case hexadecimal digits are held as the 32 bytes they
// spell; any other text is kept as given.
class DigestText : private detail::CompactText<32> {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  DigestText() = default;
  explicit DigestText(std::string_view text) { assign(text); }
  explicit DigestText(const std::string& text) { assign(text); }
  explicit DigestText(const char* text) { assign(text); }
  explicit DigestText(const std::optional<std::string>& text);
  explicit DigestText(const Bytes& digest) { set_compact(digest); }
  DigestText& operator=(std::string_view text);
  DigestText& operator=(std::nullopt_t);

  [[nodiscard]] bool has_value() const { return state_ != State::None; }
  explicit operator bool() const { return has_value(); }
  // The text as recorded; only when there is one.
  [[nodiscard]] std::string operator*() const;
  [[nodiscard]] std::string value_or(std::string_view other) const;
  [[nodiscard]] std::optional<std::string> text() const;
  // The digest, when the text spelled one.
  [[nodiscard]] const Bytes* bytes() const { return state_ == State::Compact ? &raw_ : nullptr; }

  friend bool operator==(const DigestText& a, const DigestText& b);
  friend bool operator==(const DigestText& a, std::nullopt_t) { return !a.has_value(); }
  // Present and equal to the text.
  friend bool operator==(const DigestText& a, std::string_view text);
  friend std::ostream& operator<<(std::ostream& os, const DigestText& d);
  base::FmtResult describe(base::Formatter& f) const;

 private:
  void assign(std::string_view text);
};

// An optional journal time text. A text that the journal's time form renders back exactly
// from a file time is held as that time; any other text is kept as given.
class TimeText : private detail::CompactText<8> {
 public:
  TimeText() = default;
  explicit TimeText(std::string_view text) { assign(text); }
  explicit TimeText(const std::string& text) { assign(text); }
  explicit TimeText(const char* text) { assign(text); }
  explicit TimeText(const std::optional<std::string>& text);
  TimeText& operator=(std::string_view text);
  TimeText& operator=(std::nullopt_t);

  [[nodiscard]] bool has_value() const { return state_ != State::None; }
  explicit operator bool() const { return has_value(); }
  [[nodiscard]] std::string operator*() const;
  [[nodiscard]] std::string value_or(std::string_view other) const;
  [[nodiscard]] std::optional<std::string> text() const;
  // The time in 100 ns since 1601-01-01 UTC, when the text is one the journal writes.
  [[nodiscard]] std::optional<std::int64_t> file_time() const;

  friend bool operator==(const TimeText& a, const TimeText& b);
  friend bool operator==(const TimeText& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const TimeText& a, std::string_view text);
  friend std::ostream& operator<<(std::ostream& os, const TimeText& t);
  base::FmtResult describe(base::Formatter& f) const;

 private:
  void assign(std::string_view text);
  [[nodiscard]] std::int64_t time() const;
};

}  // namespace lk::store
