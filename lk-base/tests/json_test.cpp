/*
 * Compares JSON output byte for byte with expected text, along two paths: a Json value built in
 * memory and then written, and JsonObjectWriter, which appends members straight to a string. The
 * string writer beneath them is also run against a simple reference encoder on pseudo-random text.
 * The two paths differ in member order: the Json value is written sorted by key, the writer keeps
 * the order of its calls.
 */
#include <gtest/gtest.h>

#include "lk/base/json.hpp"

#include <random>

#include "lk/base/text.hpp"

namespace lk::base {
namespace {

TEST(Json, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  append_json_string(out, "q\" b\\ \b\f\n\r\t \x01 \x1f / \x7f \xC3\xA9");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001 \\u001f / \x7f \xC3\xA9\"");
  std::string bad;
  // A byte that is not valid UTF-8 is replaced by U+FFFD, so the output stays valid.
  append_json_string(bad, "x\xFFy");
  EXPECT_EQ(bad, "\"x\xEF\xBF\xBDy\"");
}

// The plain character-by-character form the fast writer must match byte for byte.
std::string quoted_slowly(std::string_view text) {
  // Replacing broken sequences first means the loop sees only valid UTF-8 and can copy bytes from
  // 0x80 up one at a time.
  std::string s = sanitize_utf8(text);
  std::string out = "\"";
  // The bytes must be unsigned: where char is signed, those from 0x80 up would be negative, pass
  // the c < 0x20 test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(Json, FastStringWriterMatchesThePlainFormOnRandomText) {
  // Pieces chosen to land escapes, multi-byte characters and broken sequences on every
  // position of an eight-byte word, including the very end.
  const std::vector<std::string> pieces = {
      "a", "plain text ", "0123456789abcdef", "\"", "\\", "\n", std::string(1, '\0'), "\x1f",
      "\x7f", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC3",
      "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\x80",
      // Long plain runs carry a member past the size that is put together on the stack.
      std::string(100, 'x'), std::string(191, 'y')};
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(15);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // From 0 to 11 pieces, so the empty string is covered too.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    // Text already in the buffer must survive, as the writer appends and does not overwrite.
    std::string out = "prefix";
    append_json_string(out, text);
    ASSERT_EQ(out, "prefix" + quoted_slowly(text)) << describe_string(text);
    std::string member;
    JsonObjectWriter w(member);
    // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
    // in a long long literal.
    w.str(text, "v").u64("n", 18446744073709551615ULL).i64(text, -9223372036854775807LL - 1);
    // The same text is used as a key several times: the writer does not look for duplicates and
    // writes each member as given.
    w.str("k", text).u64(text, 0).str(text, text).opt_str(text, text);
    w.close();
    const std::string q = quoted_slowly(text);
    ASSERT_EQ(member, "{" + q + ":\"v\",\"n\":18446744073709551615," + q +
                          ":-9223372036854775808,\"k\":" + q + "," + q + ":0," + q + ":" + q +
                          "," + q + ":" + q + "}")
        << describe_string(text);
  }
}

TEST(Json, ObjectsBuiltMemberByMemberAreWrittenInKeyByteOrder) {
  // Keys are put in unsorted on purpose. Order goes by byte value, so Zed (0x5A) comes before
  // absent (0x61), and a missing value is written as null instead of being left out.
  Json o = Json::object();
  put_str(o, "ts", "t");
  put_str(o, "level", "info");
  put_str(o, "message", "m");
  put_str(o, "target", "x");
  put_value(o, "fields", Json::object());
  put_str(o, "runId", "r");
  put_str(o, "Zed", "upper sorts first");
  put_number(o, "level", 7);  // a second put replaces the first
  put_opt_str(o, "absent", std::nullopt);
  put_value(o, "none", std::nullopt);
  EXPECT_EQ(to_json_text(o),
            R"({"Zed":"upper sorts first","absent":null,"fields":{},"level":7,"message":"m","none":null,"runId":"r","target":"x","ts":"t"})");
}

TEST(Json, NumbersKeepTheirKinds) {
  // The unsigned maximum lies beyond the signed range and must not turn negative; 1.0 keeps its
  // fraction so that it still reads as a floating-point number.
  Json a = Json::array({Json(-5), Json(18446744073709551615ULL), Json(1.0), Json(1e16), Json(true), Json(nullptr)});
  EXPECT_EQ(to_json_text(a), "[-5,18446744073709551615,1.0,1e16,true,null]");
}

TEST(Json, FixedRecordsKeepTheWritersOrder) {
  std::string out;
  JsonObjectWriter w(out);
  w.str("z", "1").u64("a", 2).f64("m", 0.5).null("n").boolean("b", false);
  w.close();
  EXPECT_EQ(out, R"({"z":"1","a":2,"m":0.5,"n":null,"b":false})");
}

TEST(Json, DebugRenderingOfJsonValues) {
  Json o = Json::parse(R"({"b":[1,"x",null,true],"a":1.5})");
  // Members come out sorted although b was parsed first, and each value is wrapped in the name of
  // its kind.
  EXPECT_EQ(describe_string(o), R"(Object {"a": Number(1.5), "b": Array [Number(1), String("x"), Null, Bool(true)]})");
}

}  // namespace
}  // namespace lk::base
