// Pieces shared by the property-list readers, writers and the guarded decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/secret.hpp"
#include "lk/wire/plist.hpp"

namespace lk::wire::plist::detail {

// The readers behind decode_plist. They bound their own nesting and expansion, so they are
// safe on any input, but only decode_plist applies the caller's byte limit.
// `budget` bounds the memory they build (see memory_cost).
[[nodiscard]] lk::Result<Value, PlistError> read_binary(std::string_view bytes,
                                                        std::uint64_t budget);
[[nodiscard]] lk::Result<Value, PlistError> read_xml(std::string_view bytes, std::uint64_t budget);

// The guard's walks: a verdict (TooDeep / TooLarge) or none.
[[nodiscard]] std::optional<PlistError> binary_walk(std::string_view bytes, std::uint64_t budget);
[[nodiscard]] std::optional<PlistError> xml_depth_scan(std::string_view bytes);

// Materialised string and data bytes a binary plist may expand to, per input byte. Shared
// references multiply strings; legitimate files share keys, which stays far below this.
inline constexpr std::uint64_t kPayloadExpansionFactor = 32;

// What a built value costs against the memory budget: its node plus its string or data bytes.
[[nodiscard]] constexpr std::uint64_t memory_cost(std::uint64_t payload) {
  return sizeof(Value) + payload;
}

// Temporaries that may hold a secret's bytes: wiped when freed, growth included.
using WipedString =
    std::basic_string<char, std::char_traits<char>, lk::base::ZeroingAllocator<char>>;
template <class T>
using WipedVector = std::vector<T, lk::base::ZeroingAllocator<T>>;

// Where a writer puts its bytes: a buffer, or only a count (the sizing pass of the sensitive
// writers, so their output is allocated once at its final size).
template <class Buf>
class BufferSink {
 public:
  explicit BufferSink(Buf& b) : b_(b) {}
  void put(char c) { b_.push_back(static_cast<typename Buf::value_type>(c)); }
  void put(std::string_view s) {
    // Copied as bytes, not converted one element at a time.
    const auto* p = reinterpret_cast<const typename Buf::value_type*>(s.data());
    b_.insert(b_.end(), p, p + s.size());
  }
  void put(std::size_t n, char c) {
    b_.insert(b_.end(), n, static_cast<typename Buf::value_type>(c));
  }
  // A hint for a buffer with no room yet; a buffer sized exactly beforehand stays as it is.
  void reserve(std::size_t n) {
    if (b_.capacity() == 0) b_.reserve(n);
  }
  [[nodiscard]] std::size_t size() const { return b_.size(); }

 private:
  Buf& b_;
};

class CountSink {
 public:
  void put(char) { ++n_; }
  void put(std::string_view s) { n_ += s.size(); }
  void put(std::size_t n, char) { n_ += n; }
  void reserve(std::size_t) {}
  [[nodiscard]] std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

// Base64 of `len` bytes into `out` (room for 4 * ceil(len / 3) characters); returns the count.
std::size_t base64_encode(char* out, const std::uint8_t* data, std::size_t len);
[[nodiscard]] std::optional<Data> decode_base64(std::string_view text);

// ISO 8601 text "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, floored); none when out of years 1-9999.
[[nodiscard]] std::optional<std::string> format_iso_date(Date d);
// Accepts "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z".
[[nodiscard]] std::optional<Date> parse_iso_date(std::string_view text);

}  // namespace lk::wire::plist::detail
