#include "lk/sidecar/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lk::sidecar {
namespace {

TEST(CommandLine, ReadsOptionsInOrderAndStopsAtTheFirstRefusal) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> usbmuxd;
    bool version;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {{}, std::nullopt, false, nullptr},
      {{"--stdio", "--stdio"}, std::nullopt, false, nullptr},
      {{"--usbmuxd", "a:1", "--usbmuxd", "b:2"}, "b:2", false, nullptr},
      {{"--usbmuxd", "--version"}, "--version", false, nullptr},
      {{"--usbmuxd", ""}, "", false, nullptr},
      {{"--version", "--usbmuxd", "nonsense"}, "nonsense", true, nullptr},
      {{"--version", "--usbmuxd"}, {}, false, "--usbmuxd needs a value"},
      {{"--version", "extra"}, {}, false, "unknown argument \"extra\""},
      {{""}, {}, false, "unknown argument \"\""},
      {{"a\tb"}, {}, false, "unknown argument \"a\\tb\""},
      {{"--VERSION"}, {}, false, "unknown argument \"--VERSION\""},
      {{"--usbmuxd=1"}, {}, false, "unknown argument \"--usbmuxd=1\""},
  };
  for (const auto& c : cases) {
    auto got = parse_command_line(c.args);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.refusal);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->usbmuxd, c.usbmuxd);
      EXPECT_EQ(got->print_version, c.version);
    }
  }
}

// The program's name first, then the arguments as a C runtime on Windows would give them.
TEST(WindowsCommandLine, SplitsByTheQuoteAndBackslashRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"", {}},
      {u"morvel.exe", {u"morvel.exe"}},
      {u"morvel.exe   ", {u"morvel.exe"}},
      {u"morvel.exe --usbmuxd 127.0.0.1:27015", {u"morvel.exe", u"--usbmuxd", u"127.0.0.1:27015"}},
      {u"morvel.exe \t a\t\tb ", {u"morvel.exe", u"a", u"b"}},
      // The name: quoted up to the next quote, backslashes as they are; unquoted up to a blank.
      {u"\"C:\\Program Files\\m\\morvel.exe\" --stdio",
       {u"C:\\Program Files\\m\\morvel.exe", u"--stdio"}},
      {u"C:\\m\\morvel.exe\\\" x", {u"C:\\m\\morvel.exe\\\"", u"x"}},
      // Quotes group blanks and vanish; an empty pair is an empty argument.
      {u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {u"p \"\"", {u"p", u""}},
      {u"p \"\" x", {u"p", u"", u"x"}},
      {u"p a\"b c\"d", {u"p", u"ab cd"}},
      {u"p \"open to the end", {u"p", u"open to the end"}},
      // Two quotes inside a quoted part are one literal quote.
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      // Backslashes are literal unless a quote follows them.
      {u"p a\\b c\\\\d \\", {u"p", u"a\\b", u"c\\\\d", u"\\"}},
      {u"p a\\\"b", {u"p", u"a\"b"}},          // 1 -> a literal quote
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},  // 2 -> one backslash, the quote opens
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},    // 3 -> one backslash and a literal quote
      {u"p \"C:\\dir\\\\\" x", {u"p", u"C:\\dir\\", u"x"}},
      // Text beyond ASCII, a surrogate pair included, is kept unit for unit.
      {u"p d\u00e9j\u00e0 \U0001F600", {u"p", u"d\u00e9j\u00e0", u"\U0001F600"}},
  };
  for (const auto& c : cases) {
    auto got = split_windows_command_line(c.line);
    EXPECT_EQ(got, c.args) << "case " << (&c - cases);
  }
}

}  // namespace
}  // namespace lk::sidecar
