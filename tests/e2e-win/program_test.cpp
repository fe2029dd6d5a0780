// The program's command line, version line and exit codes, as the host's process launcher
// sees them: arguments pass through the Windows command line (quotes, backslashes, letters
// beyond ASCII) and come back quoted in the message byte for byte.
#include "program.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "lk/testkit/usbmuxd.hpp"

namespace {

using e2e_win::Json;

TEST(Program, VersionLine) {
  auto f = e2e_win::run({"--version", "--usbmuxd", "no endpoint"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.err, "");
  const std::string target =
      e2e_win::windows() ? "x86_64-pc-windows-msvc" : "[a-z0-9_]+(-[a-z0-9_]+)+";
  // One line feed and no carriage return: standard output is binary.
  EXPECT_TRUE(std::regex_match(
      f.out, std::regex("morvel 0\\.1\\.0 \\([0-9a-f]{40}, " + target + ", protocol 1\\.2\\)\n")))
      << f.out;
}

TEST(Program, ExitCodesAndCommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    Json::object_t env;
    int code;
    std::string err;  // standard error, whole
  };
  const std::vector<Case> cases = {
      // Quotes, backslashes, white space and letters beyond ASCII survive the command line.
      {{"--version", "say \"hi\" C:\\dir\\ "},
       {},
       1,
       "morvel: unknown argument \"say \\\"hi\\\" C:\\\\dir\\\\ \"\n"},
      {{"Zoë-日本-😀"}, {}, 1, "morvel: unknown argument \"Zoë-日本-😀\"\n"},
      {{"--stdio", "tab\there"}, {}, 1, "morvel: unknown argument \"tab\\there\"\n"},
      {{""}, {}, 1, "morvel: unknown argument \"\"\n"},
      {{"--version", "--usbmuxd"}, {}, 1, "morvel: --usbmuxd needs a value\n"},
      {{"--usbmuxd", "localhost:27015"},
       {},
       1,
       "morvel: invalid usbmuxd endpoint: invalid endpoint localhost:27015\n"},
      {{"--usbmuxd", "UNIX:"}, {}, 1, "morvel: invalid usbmuxd endpoint: invalid endpoint UNIX:\n"},
      // The environment variable is read when the command line names nothing.
      {{},
       {{"USBMUXD_SOCKET_ADDRESS", ""}},
       1,
       "morvel: invalid usbmuxd endpoint: invalid endpoint \n"},
      {{},
       {{"USBMUXD_SOCKET_ADDRESS", "Unix:/x"}},
       1,
       "morvel: invalid usbmuxd endpoint: invalid endpoint Unix:/x\n"},
      // Standard input ends at once: an orderly shutdown.
      {{"--stdio", "--usbmuxd", " 127.0.0.1:9 "}, {}, 0, ""},
      {{}, {{"USBMUXD_SOCKET_ADDRESS", "unix:/var/run/usbmuxd"}}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    e2e_win::Env env;
    for (const auto& [k, v] : c.env) env[k] = v.get<std::string>();
    auto f = e2e_win::run(c.args, "", env);
    EXPECT_EQ(f.exit_code, c.code);
    if (c.code == 1) {
      EXPECT_EQ(f.err, c.err);
      EXPECT_EQ(f.out, "");
    } else {
      // Only the shutdown's own log line reaches the host.
      EXPECT_EQ(f.out.find('\r'), std::string::npos) << f.out;
      EXPECT_EQ(f.out.find("\"id\""), std::string::npos) << f.out;
    }
  }
}

// The endpoint from the environment is the one the program uses and shows.
TEST(Program, EndpointFromTheEnvironment) {
  auto sim = lk::testkit::UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  const std::string endpoint = "127.0.0.1:" + std::to_string(sim->port());
  e2e_win::Session s({}, {{"USBMUXD_SOCKET_ADDRESS", endpoint}});
  EXPECT_EQ(s.hello()["result"]["usbmuxd"], endpoint);
  Json status = s.request(R"({"id":1,"method":"service.status"})");
  EXPECT_EQ(status["result"]["reachable"], true) << status;
  EXPECT_TRUE(sim->wait_for_requests("ReadBUID", 1));
  const auto done = s.finish();
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

}  // namespace
