// The program's frame seen from outside: command line, exit codes, standard streams.
#include <gtest/gtest.h>

#include "lk/base/json.hpp"
#include "process.hpp"

namespace {

// Starts the built binary as a child process and judges it by its exit code and by what it leaves
// on standard output and standard error. Three tests hand e2e::run the arguments, the whole
// standard input and the environment, then look at the finished result. The last one holds an
// e2e::Process itself, since it has to break a stream while the child is still running.
const std::string kBin = MORVEL_BIN;
const std::map<std::string, std::optional<std::string>> kNoEnv = {{"USBMUXD_SOCKET_ADDRESS", std::nullopt}};

TEST(Frame, VersionLine) {
  // The endpoint is invalid, yet the exit code below must be 0: asking for the version does not
  // depend on a usable endpoint.
  auto f = e2e::run({kBin, "--version", "--usbmuxd", "not an endpoint"}, "", kNoEnv);
  EXPECT_EQ(f.exit_code, 0);
  // morvel 0.1.0 (<40 hex digits>, <target>, protocol 1.2)
  const std::string head = "morvel 0.1.0 (";
  ASSERT_EQ(f.out.rfind(head, 0), 0u) << f.out;
  std::string commit = f.out.substr(head.size(), 40);
  // A hash shorter than 40 digits fails here, as the comma falls inside the 40 characters; a
  // longer one fails the next check.
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << f.out;
  EXPECT_EQ(f.out.substr(head.size() + 40, 2), ", ");
  const std::string tail = ", protocol 1.2)\n";
  // Without this the unsigned subtraction below would wrap on output shorter than the tail.
  ASSERT_GE(f.out.size(), tail.size());
  EXPECT_EQ(f.out.substr(f.out.size() - tail.size()), tail);
  EXPECT_EQ(f.err, "");
}

TEST(Frame, RefusalsEndWithExitOneAndOneLineOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    // Empty stands for the invalid endpoint message, of which the fixed start alone is compared.
    std::string err;
  } cases[] = {
      {{"--version", "--usbmuxd"}, kNoEnv, "morvel: --usbmuxd needs a value\n"},
      {{"--version", "extra"}, kNoEnv, "morvel: unknown argument \"extra\"\n"},
      {{""}, kNoEnv, "morvel: unknown argument \"\"\n"},
      {{"a\tb"}, kNoEnv, "morvel: unknown argument \"a\\tb\"\n"},
      {{"--usbmuxd", "--version"}, kNoEnv, ""},
      {{"--usbmuxd", ""}, kNoEnv, ""},
      {{}, {{"USBMUXD_SOCKET_ADDRESS", ""}}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{kBin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto f = e2e::run(args, "", c.env);
    EXPECT_EQ(f.exit_code, 1) << c.err;
    EXPECT_EQ(f.out, "");
    // {"--usbmuxd", "--version"} comes here: the option takes the next argument as its value, so
    // "--version" is refused as an endpoint and no version is printed.
    if (c.err.empty())
      EXPECT_EQ(f.err.rfind("morvel: invalid usbmuxd endpoint: ", 0), 0u) << f.err;
    else
      EXPECT_EQ(f.err, c.err);
  }
}

TEST(Frame, EndOfInputShutsDownCleanlyWithOnlyProtocolLines) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {{}, kNoEnv},
      {{"--stdio", "--stdio"}, kNoEnv},
      {{"--usbmuxd", " 127.0.0.1:1 "}, {{"USBMUXD_SOCKET_ADDRESS", "garbage"}}},  // the command line wins
      {{}, {{"USBMUXD_SOCKET_ADDRESS", "127.0.0.1:9"}}},
      {{}, {{"USBMUXD_SOCKET_ADDRESS", "\xff\xfe"}}},  // not Unicode: ignored
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{kBin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto f = e2e::run(args, "{\"id\":1}\n", c.env);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.err, "");
    std::size_t start = 0;
    int lines = 0;
    while (start < f.out.size()) {
      std::size_t nl = f.out.find('\n', start);
      // npos + 1 is 0, so going on after a missing newline would scan the same output forever.
      ASSERT_NE(nl, std::string::npos);
      auto j = lk::base::Json::parse(f.out.substr(start, nl - start), nullptr, false);
      ASSERT_TRUE(j.is_object()) << f.out;
      EXPECT_TRUE(j.contains("seq") || j.contains("id"));
      start = nl + 1;
      ++lines;
    }
    EXPECT_GE(lines, 1);
  }
}

// Standard input stays open: the end of input cannot be what ends the process, only its main
// loop seeing the broken output.
TEST(Frame, ABrokenStandardOutputIsReportedAndTheProcessStillEndsCleanly) {
  e2e::Process p({kBin}, kNoEnv);
  // Closed before the request goes out, so its answer has no reader left.
  p.close_stdout();
  p.write(R"({"id":1,"method":"$/ping"})"
          "\n");
  auto f = p.wait();
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_NE(f.err.find("morvel: stdout failed ("), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("); stopping output\n"), std::string::npos) << f.err;
}

}  // namespace
