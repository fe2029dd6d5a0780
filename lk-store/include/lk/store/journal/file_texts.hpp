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

// An optional SHA-256 text. 64 lower-case hexadecimal digits are held as the 32 bytes they
// spell; any other text is kept as given.
class DigestText {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  DigestText() = default;
  explicit DigestText(std::string_view text) { assign(text); }
  explicit DigestText(const std::string& text) { assign(text); }
  explicit DigestText(const char* text) { assign(text); }
  explicit DigestText(const std::optional<std::string>& text);
  explicit DigestText(const Bytes& digest) : bytes_(digest), state_(State::Digest) {}
  DigestText(const DigestText& other);
  DigestText(DigestText&& other) noexcept;
  DigestText& operator=(const DigestText& other);
  DigestText& operator=(DigestText&& other) noexcept;
  DigestText& operator=(std::string_view text);
  DigestText& operator=(std::nullopt_t);
  ~DigestText() { release(); }

  [[nodiscard]] bool has_value() const { return state_ != State::None; }
  explicit operator bool() const { return has_value(); }
  // The text as recorded; only when there is one.
  [[nodiscard]] std::string operator*() const;
  [[nodiscard]] std::string value_or(std::string_view other) const;
  [[nodiscard]] std::optional<std::string> text() const;
  // The digest, when the text spelled one.
  [[nodiscard]] const Bytes* bytes() const { return state_ == State::Digest ? &bytes_ : nullptr; }

  friend bool operator==(const DigestText& a, const DigestText& b);
  friend bool operator==(const DigestText& a, std::nullopt_t) { return !a.has_value(); }
  // Present and equal to the text.
  friend bool operator==(const DigestText& a, std::string_view text);
  friend std::ostream& operator<<(std::ostream& os, const DigestText& d);
  base::FmtResult describe(base::Formatter& f) const;

 private:
  enum class State : std::uint8_t { None, Digest, Text };
  void assign(std::string_view text);
  void release();
  [[nodiscard]] const std::string& other_text() const;

  Bytes bytes_{};  // the digest, or the address of the heap text
  State state_ = State::None;
};

// An optional journal time text. A text that the journal's time form renders back exactly
// from a file time is held as that time; any other text is kept as given.
class TimeText {
 public:
  TimeText() = default;
  explicit TimeText(std::string_view text) { assign(text); }
  explicit TimeText(const std::string& text) { assign(text); }
  explicit TimeText(const char* text) { assign(text); }
  explicit TimeText(const std::optional<std::string>& text);
  TimeText(const TimeText& other);
  TimeText(TimeText&& other) noexcept;
  TimeText& operator=(const TimeText& other);
  TimeText& operator=(TimeText&& other) noexcept;
  TimeText& operator=(std::string_view text);
  TimeText& operator=(std::nullopt_t);
  ~TimeText() { release(); }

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
  enum class State : std::uint8_t { None, Time, Text };
  void assign(std::string_view text);
  void release();
  [[nodiscard]] std::int64_t time() const;
  [[nodiscard]] const std::string& other_text() const;

  std::array<std::uint8_t, 8> raw_{};  // the file time, or the address of the heap text
  State state_ = State::None;
};

}  // namespace lk::store
