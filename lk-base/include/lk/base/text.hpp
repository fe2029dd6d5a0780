// Text helpers shared by every layer: UTF-8 repair at the edges, and the
// escaped forms used in messages and debug renderings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lk::base {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Outside text enters the program through this: ill-formed sequences become U+FFFD,
// so nothing later (the JSON writer above all) can fail on it.
[[nodiscard]] std::string sanitize_utf8(std::string_view bytes);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// UTF-16 (the Windows text form) to UTF-8; none when it holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// UTF-8 to UTF-16; ill-formed bytes become U+FFFD.
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);

// The code point starting at `pos` of any bytes, and its byte length; a byte that starts no
// well-formed sequence reads as kIllFormed with length 1.
inline constexpr char32_t kIllFormed = 0xFFFFFFFF;
struct DecodedChar {
  char32_t cp;
  std::size_t len;
};
[[nodiscard]] DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);

// Unicode White_Space.
[[nodiscard]] bool is_white_space(char32_t cp);
// `text` without leading and trailing Unicode white space; ill-formed bytes end the trim.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Whether a character is shown as it is in a debug text (not a control, format,
// separator other than the space, private-use, surrogate or unassigned character).
[[nodiscard]] bool is_printable(char32_t cp);

// The escaped body of a quoted text: quote and backslash escaped, \0 \t \r \n,
// unprintable characters and combining marks as \u{hex}.
void append_escaped_debug(std::string& out, std::string_view text);

// "text" in double quotes with the escapes above.
[[nodiscard]] std::string quoted(std::string_view text);

// Cuts `text` to at most `max_bytes`, moving back to a character boundary.
[[nodiscard]] std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Shortest decimal digits that read back as `value` (finite, non-negative): digits without
// a point, and the decimal exponent of the first digit (value = 0.d1d2... * 10^(exp10+1)).
struct ShortestDigits {
  std::string digits;
  int exp10 = 0;
};
[[nodiscard]] ShortestDigits shortest_digits(double value);

// Number text in the JSON output form: 1.0, 0.25, 1e16, 1e-7, 1.5e-7.
void append_json_double(std::string& out, double value);

// Number text in the debug rendering form: 1.0, 1e16, 1e-5, NaN, inf.
void append_debug_double(std::string& out, double value);

}  // namespace lk::base
