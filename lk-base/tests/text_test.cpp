/*
 * Checks the text helpers with tables of input and expected output: quoting for display, UTF-8
 * checking and repair, cutting at a byte limit, number formatting, and conversion to and from
 * UTF-16. Most inputs are spelled as raw bytes, so the results do not depend on the source file's
 * encoding. A recurring rule is that ill-formed input has a defined result, either a replacement
 * character or no value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lk/base/text.hpp"

namespace lk::base {
namespace {

TEST(Text, QuotedFormEscapesWhatCannotBePrinted) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"a\tb", R"("a\tb")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("n\0r\r\n", 5), R"("n\0r\r\n")"},
      {"it's", R"("it's")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},          // printable non-ASCII stays
      {"e\xCC\x81", R"("e\u{301}")"},               // combining mark
      {"\xE2\x80\xA8", R"("\u{2028}")"},            // line separator
      {"\xC2\xA0", R"("\u{a0}")"},                  // no-break space
      {"\xEE\x80\x80", R"("\u{e000}")"},            // private use
  };
  for (const auto& c : cases) EXPECT_EQ(lk::base::quoted(c.in), c.out) << c.in;
}

TEST(Text, IllFormedUtf8IsReplacedWhereItEnters) {
  EXPECT_TRUE(is_valid_utf8("plain \xE2\x80\xA6"));
  const std::string r = "\xEF\xBF\xBD";
  // The literal "a\xFF" "b" is split because a hex escape takes in as many hex digits as follow,
  // and b is one.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                 // truncated
      {"\xED\xA0\x80", r},         // surrogate: one replacement for the whole ill-formed run
      {"\xC0\xAF", r},             // overlong
      {"\xF4\x90\x80\x80x", r + "x"},  // beyond U+10FFFF
      {"ok \xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // Ties the two functions together: text is valid exactly when sanitizing leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
  }
}

TEST(Text, CutMovesBackToACharacterBoundary) {
  std::string s = "ab\xE2\x80\xA6";  // 5 bytes, the last character 3 bytes long
  EXPECT_EQ(cut_at_char_boundary(s, 5), s);
  // The last character fills bytes 2 to 4, so a cut at 4 or 3 falls inside it and moves back to 2.
  // The result may be shorter than the limit but never ends in half a character.
  EXPECT_EQ(cut_at_char_boundary(s, 4), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 3), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 2), "ab");
}

TEST(Text, NumbersInJsonAndDebugForms) {
  // The two forms agree except for 0.00001, which JSON writes in full and the debug form writes as
  // 1e-5. Whole numbers keep a .0 until the exponent form takes over: 1e15 is written out, 1e16 is
  // not.
  struct Case {
    double v;
    const char* json;
    const char* debug;
  } cases[] = {
      {1.0, "1.0", "1.0"},
      {0.5, "0.5", "0.5"},
      {0.25, "0.25", "0.25"},
      {100.0, "100.0", "100.0"},
      {0.0, "0.0", "0.0"},
      {-1.5, "-1.5", "-1.5"},
      {1e16, "1e16", "1e16"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {0.00001, "0.00001", "1e-5"},
      {0.0001, "0.0001", "0.0001"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {123456.789, "123456.789", "123456.789"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    // Both functions append, so each case needs fresh strings.
    std::string j, d;
    append_json_double(j, c.v);
    append_debug_double(d, c.v);
    EXPECT_EQ(j, c.json) << c.v;
    EXPECT_EQ(d, c.debug) << c.v;
  }
  std::string nan_json, nan_debug, inf_debug;
  append_json_double(nan_json, std::nan(""));
  append_debug_double(nan_debug, std::nan(""));
  append_debug_double(inf_debug, -std::numeric_limits<double>::infinity());
  // JSON has no notation for NaN, so null stands in for it, while the debug form can name it.
  EXPECT_EQ(nan_json, "null");
  EXPECT_EQ(nan_debug, "NaN");
  EXPECT_EQ(inf_debug, "-inf");
}

// Windows gives text as UTF-16; only well-formed text crosses into the program's UTF-8.
TEST(Utf16, ConvertsBothWaysAndRefusesUnpairedSurrogates) {
  // An empty optional means the conversion must refuse the whole input, which differs from the
  // empty string expected for empty input.
  struct Case {
    std::u16string wide;
    std::optional<std::string> utf8;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"d\u00e9j\u00e0 \u20ac", "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(1, u'\0') + u"x", std::string(1, '\0') + "x"},
      {std::u16string(1, char16_t{0xD83D}), std::nullopt},                 // high alone at the end
      {std::u16string{char16_t{0xD83D}, u'x'}, std::nullopt},              // high before no low
      {std::u16string{u'x', char16_t{0xDE00}}, std::nullopt},              // low alone
      {std::u16string{char16_t{0xDE00}, char16_t{0xD83D}}, std::nullopt},  // the wrong order
  };
  for (const auto& c : cases) {
    // The pointer difference gives the index of the row, since the text itself may be unprintable.
    EXPECT_EQ(utf16_to_utf8(c.wide), c.utf8) << "case " << (&c - cases);
    // Only rows that convert have UTF-8 to take back; for these the round trip must restore the
    // same UTF-16 units, including the surrogate pair.
    if (c.utf8) {
      EXPECT_EQ(utf8_to_utf16(*c.utf8), c.wide) << "case " << (&c - cases);
    }
  }
  // Ill-formed UTF-8 becomes U+FFFD, one per byte that starts nothing.
  EXPECT_EQ(utf8_to_utf16("a\xff\xc3"), (std::u16string{u'a', u'\uFFFD', u'\uFFFD'}));
}

}  // namespace
}  // namespace lk::base
