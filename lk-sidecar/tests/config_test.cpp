#include <gtest/gtest.h>

#include "lk/sidecar/config.hpp"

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

}  // namespace
}  // namespace lk::sidecar
