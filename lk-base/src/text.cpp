/*
 * Checks, repairs, decodes and converts UTF-8, and writes text and doubles in readable forms.
 * There are two levels of strictness: is_valid_utf8 and sanitize_utf8 rest on
 * valid_sequence_length, which refuses every ill-formed sequence, while decode_utf8_at checks only
 * the shape and reports a bad byte to its caller. next_code_point checks nothing, so
 * append_escaped_debug repairs its text first. Both double writers get their digits from
 * shortest_digits and differ in when they switch to an exponent.
 */
#include "lk/base/text.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace lk::base {
namespace {

// Length of the well-formed sequence at `p`, or 0 when it is ill-formed.
std::size_t valid_sequence_length(const unsigned char* p, std::size_t left) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 2) return 0;
    unsigned char b1 = p[1];
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 2) return 0;
    unsigned char b1 = p[1];
    // Below F0 90 the value would fit in three bytes; from F4 90 on it would pass U+10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = valid_sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    std::size_t len = valid_sequence_length(p + i, n - i);
    if (len == 0) {
      // This is U+FFFD in UTF-8. The bytes E2 82 followed by "A" give one replacement and then
      // "A", because 82 is skipped together with its lead.
      out += "\xEF\xBF\xBD";
      // Skip the maximal ill-formed prefix as one replacement.
      ++i;
      while (i < n && (p[i] & 0xC0) == 0x80 && valid_sequence_length(p + i, n - i) == 0) ++i;
      continue;
    }
    out.append(bytes.data() + i, len);
    i += len;
  }
  return out;
}

// Needs well-formed text and pos inside it. E2 82 AC starts from 0x2, becomes 0x82 and then
// 0x20AC, and pos moves by 3. On a truncated sequence pos would end past the text.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
  for (int i = 1; i < len && pos + i < text.size(); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += len;
  return cp;
}

// Ill-formed input yields kIllFormed with length 1, so a caller adding the length always moves
// forward. Overlong forms and surrogates are not refused here. pos must be inside s.
DecodedChar decode_utf8_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return {kIllFormed, 1};
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kIllFormed, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

bool is_white_space(char32_t cp) {
  // The range is checked first because decode_utf8_at can return more than 0x10FFFF, for example
  // from a lead byte F5.
  return cp <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [c, len] = decode_utf8_at(s, start);
    if (!is_white_space(c)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Steps back over at most three continuation bytes to find the last character's lead. With "a"
    // and U+3000 (E3 80 80), end is 4, lead goes from 3 to 1, and end becomes 1.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    auto [c, len] = decode_utf8_at(s, lead);
    // A character that does not finish exactly at end means an ill-formed tail, which is kept.
    if (lead + len != end || !is_white_space(c)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

// The caller must pass a real code point, as surrogates and values above 0x10FFFF are encoded
// unchecked. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_printable(char32_t cp) {
  // The plain space has to be let through first, as its category is refused below along with the
  // other space separators, such as U+00A0.
  if (cp == U' ') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escaped_debug(std::string& out, std::string_view text) {
  std::string_view safe = text;
  // Declared outside the if because safe may go on viewing it through the loop.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = sanitize_utf8(text);
    safe = repaired;
  }
  std::size_t pos = 0;
  while (pos < safe.size()) {
    std::size_t start = pos;
    char32_t cp = next_code_point(safe, pos);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      default: break;
    }
    if (cp < 0x80 && cp >= 0x20 && cp != 0x7F) {
      out += static_cast<char>(cp);
      continue;
    }
    if (is_printable(cp) && !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) {
      out.append(safe.substr(start, pos - start));
      continue;
    }
    // A code point has at most six hex digits, so the conversion cannot run out of room.
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
    (void)ec;
    out += "\\u{";
    out.append(buf, end);
    out += '}';
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped_debug(out, text);
  out += '"';
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte to be dropped; if it is a continuation byte, the cut would split a
  // character. For "a" plus E2 82 AC with a limit of 3, cut moves from 3 to 1 and only "a"
  // remains.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Needs a finite, non-negative value: a sign would land among the digits, and infinity or NaN has
// no 'e' to find. 1234.5 prints as 1.2345e+03, giving digits "12345" and exp10 3.
ShortestDigits shortest_digits(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  ShortestDigits out;
  std::size_t e = s.find('e');
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') out.digits += s[i];
  out.exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

namespace {

void append_exponent_form(std::string& out, const ShortestDigits& d) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.exp10);
}

void append_plain_form(std::string& out, const ShortestDigits& d) {
  // Three layouts follow from this. 0.00123 has point -2 and gets two zeros after "0."; 1500 has
  // digits "15" and point 4, giving "1500.0"; 12.5 has point 2 inside "125".
  int point = d.exp10 + 1;  // digits before the decimal point
  int n = static_cast<int>(d.digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(point));
  }
}

}  // namespace

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON has no way to write infinity or NaN.
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  double mag = std::fabs(value);
  if (mag == 0.0) {
    out += "0.0";
    return;
  }
  ShortestDigits d = shortest_digits(mag);
  int kk = d.exp10 + 1;
  // Plain form covers 1e-5 up to just below 1e16: 1e-5 has kk -4 and becomes 0.00001, while 1e-6
  // has kk -5 and stays 1e-6.
  if (kk > -5 && kk <= 16)
    append_plain_form(out, d);
  else
    append_exponent_form(out, d);
}

void append_debug_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::signbit(value)) out += '-';
  double mag = std::fabs(value);
  if (std::isinf(mag)) {
    out += "inf";
    return;
  }
  if (mag == 0.0) {
    out += "0.0";
    return;
  }
  ShortestDigits d = shortest_digits(mag);
  // The lower limit differs from the JSON form: 1e-5 is written as 1e-5 here.
  if (mag >= 1e16 || mag < 1e-4)
    append_exponent_form(out, d);
  else
    append_plain_form(out, d);
}

}  // namespace lk::base

namespace lk::base {

// Strict: an unpaired surrogate anywhere fails the whole conversion.
std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= text.size()) return std::nullopt;
      char32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step of i then passes the
      // low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

// Never fails: each byte that decode_utf8_at rejects becomes U+FFFD. U+1F600 splits into D83D and
// DE00.
std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    DecodedChar d = decode_utf8_at(text, pos);
    pos += d.len;
    char32_t cp = d.cp == kIllFormed ? char32_t{0xFFFD} : d.cp;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace lk::base
