// The host protocol through the built program: intake refusals, hello, "$/ping", the log
// file, shutdown in both modes, end of input and exit codes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "lk/base/json.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "process.hpp"

namespace {

using lk::base::Json;

// Feeds request lines to the binary and checks the answers, the exit code and the log it writes.
// Where the input can be fixed beforehand, e2e::run sends it all and closes standard input, and
// responses() picks the answers out of the output. Where a step must wait for an earlier one, the
// test writes to an e2e::Process and reads on with response_to(). Requests other than hello are
// refused until a hello has succeeded, so each test sends one early.
const std::string kIntakeBin = MORVEL_BIN;
const std::map<std::string, std::optional<std::string>> kIntakeNoEnv = {
    {"USBMUXD_SOCKET_ADDRESS", std::nullopt}};
// Holds no newline, so whoever sends it has to add one.
const std::string kHello = R"({"id":"h","method":"hello","params":{"protocol":{"min":1,"max":1},"client":"e2e"}})";

// The response lines (events left out), in order.
std::vector<Json> responses(const std::string& out) {
  std::vector<Json> v;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    // Text after the last newline is no complete line and is dropped.
    if (nl == std::string::npos) break;
    Json j = Json::parse(out.substr(start, nl - start));
    if (!j.contains("seq")) v.push_back(std::move(j));
    start = nl + 1;
  }
  return v;
}

// Reads lines until the response with this id.
Json response_to(e2e::Process& p, const Json& id) {
  for (;;) {
    auto line = p.read_line();
    // A null result makes the caller's check fail, where going on would loop with nothing to read.
    if (!line) return Json();
    Json j = Json::parse(*line);
    // Lines that do not match are thrown away, not kept for a later call, so answers must be asked
    // for in the order they arrive.
    if (!j.contains("seq") && j["id"] == id) return j;
  }
}

TEST(Intake, RefusalTableThenEndOfInput) {
  // An empty `code` means the line must succeed; an empty `reason` means the reason is not
  // compared.
  struct Row {
    std::string line;
    Json id;
    std::string code;
    std::string reason;
  };
  // The order matters: the first "$/ping" is refused because it stands before the hello, and the
  // rows after the hello rely on it. An id of a type that cannot be used, such as true, is
  // answered with a null id. The last row holds 1048577 spaces, one more than 1024 * 1024.
  std::vector<Row> rows = {
      {"not json", nullptr, "request.invalid", "not_json_object"},
      {R"({"id":1,"method":"$/ping"})", 1, "protocol.not_ready", ""},
      {kHello, "h", "", ""},
      {R"({"id":5})", 5, "request.invalid", "envelope"},
      {R"({"id":true,"method":"x"})", nullptr, "request.invalid", "envelope"},
      {R"({"id":6,"method":"frobnicate"})", 6, "request.unknown_method", ""},
      {R"({"id":7,"method":"disk.space","params":{}})", 7, "request.invalid", "invalid_params"},
      {R"({"id":8,"method":"device.disable_encryption","params":{"udid":5,"password":"secret-pw"}})", 8,
       "request.invalid", "invalid_params"},
      {R"({"id":9,"method":"$/ping","timeoutMs":1})", 9, "", ""},
      // A NUL byte anywhere makes the line no JSON object, even after a complete one.
      {std::string(R"({"id":10,"method":"$/ping"})") + '\0' + "trailing", nullptr, "request.invalid",
       "not_json_object"},
      {std::string(R"({"id":11,"method":"$/p)") + '\0' + R"(ing"})", nullptr, "request.invalid",
       "not_json_object"},
      {std::string(1048577, ' '), nullptr, "request.invalid", "line_too_long"},
  };
  std::string input;
  // Joining std::string values keeps the NUL bytes inside the rows.
  for (auto& r : rows) input += r.line + "\n";
  auto f = e2e::run({kIntakeBin}, input, kIntakeNoEnv);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.err, "");
  auto got = responses(f.out);
  // Several answers carry a null id, so they can be told apart only by position: got[i] belongs to
  // rows[i], which needs exactly one answer per row.
  ASSERT_EQ(got.size(), rows.size()) << f.out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Cut to 80 characters so that a failure does not print the million spaces of the last row.
    EXPECT_EQ(got[i]["id"], rows[i].id) << rows[i].line.substr(0, 80);
    if (rows[i].code.empty()) {
      EXPECT_TRUE(got[i].contains("result")) << got[i];
    } else {
      EXPECT_EQ(got[i]["error"]["code"], rows[i].code) << got[i];
      if (!rows[i].reason.empty()) {
        EXPECT_EQ(got[i]["error"]["detail"]["reason"], rows[i].reason) << got[i];
      }
    }
  }
  // Index 7 is the row whose udid is a number. Its params also hold a password, so the message
  // names the method and must not quote what was sent.
  EXPECT_EQ(got[7]["error"]["message"], "invalid params for device.disable_encryption");
  EXPECT_EQ(f.out.find("secret-pw"), std::string::npos);
}

TEST(Intake, HelloPingAndGracefulShutdown) {
  e2e::Process p({kIntakeBin, "--usbmuxd", "127.0.0.1:9"}, kIntakeNoEnv);
  p.write(kHello + "\n");
  Json hello = response_to(p, "h");
  ASSERT_TRUE(hello.contains("result")) << hello;
  EXPECT_EQ(hello["result"]["usbmuxd"], "127.0.0.1:9");
  // A plain count, so adding or removing a capability means changing it here.
  EXPECT_EQ(hello["result"]["capabilities"].size(), 17u);
  EXPECT_EQ(hello["result"]["protocol"], (Json{{"major", 1}, {"minor", 2}}));
  p.write(R"({"id":2,"method":"$/ping"})"
          "\n");
  Json ping = response_to(p, 2);
  // The ping being answered is not counted among the requests in flight, hence 0.
  EXPECT_EQ(ping["result"]["busy"], (Json{{"backup", nullptr}, {"requests", 0}}));
  p.write(R"({"id":3,"method":"shutdown","params":{"mode":"graceful"}})"
          "\n");
  Json bye = response_to(p, 3);
  EXPECT_EQ(bye, (Json{{"id", 3}, {"result", Json::object()}}));
  auto f = p.wait();
  EXPECT_EQ(f.exit_code, 0) << f.err;
}

TEST(Intake, ShutdownNowCancelsWhatIsInFlight) {
  // usbmuxd takes the status probe and never answers, so the request is in flight for its
  // whole minute unless the shutdown cancels it.
  auto sim = lk::testkit::UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  // Scripted before the program starts, so that its first probe already meets the silence.
  sim->script("ReadBUID", lk::testkit::MuxAnswer::silent());
  e2e::Process p({kIntakeBin, "--usbmuxd", "127.0.0.1:" + std::to_string(sim->port())},
                 kIntakeNoEnv);
  p.write(kHello + "\n");
  ASSERT_TRUE(response_to(p, "h").contains("result"));
  p.write(R"({"id":3,"method":"service.status","params":{"timeoutMs":60000}})"
          "\n");
  // Without this wait the shutdown could be handled before the probe is under way, and there would
  // be nothing to cancel.
  ASSERT_TRUE(sim->wait_for_requests("ReadBUID", 1));
  // The shutdown request is the last line read; nothing after it is answered.
  p.write(R"({"id":4,"method":"shutdown","params":{"mode":"now"}})"
          "\n"
          R"({"id":5,"method":"$/ping"})"
          "\n");
  // Waiting for 3 and then 4 also checks their order: if the shutdown's answer came first, this
  // call would discard it and the next would not find it.
  Json cancelled = response_to(p, 3);
  EXPECT_EQ(cancelled["error"]["code"], "cancelled") << cancelled;
  Json bye = response_to(p, 4);
  EXPECT_EQ(bye["result"], Json::object());
  auto f = p.wait();
  EXPECT_EQ(f.exit_code, 0) << f.err;
  // Request 5 went out in the same write as the shutdown, so a late arrival does not explain its
  // silence.
  EXPECT_EQ(f.out.find("\"id\":5"), std::string::npos) << f.out;
}

TEST(Intake, LogConfigureWritesJsonLinesToTheFile) {
  // Unique per process: suites of several build trees may run side by side.
  std::string path = ::testing::TempDir() + "morvel-e2e-intake-" + std::to_string(::getpid()) + ".log";
  // Lines left by an earlier process with the same pid could otherwise satisfy the search below.
  std::remove(path.c_str());
  std::string input = R"({"id":"h","method":"hello","params":{"protocol":{"min":1,"max":1},"client":"e2e"}})"
                      "\n"
                      R"({"id":1,"method":"log.configure","params":{"level":"debug","file":")" +
                      path +
                      R"("}})"
                      "\n"
                      R"({"id":2,"method":"device.info","params":{"udid":"u","password":"pw-9"}})"
                      "\n";
  auto f = e2e::run({kIntakeBin}, input, kIntakeNoEnv);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  auto got = responses(f.out);
  // Only the answers to hello and log.configure are needed, at indexes 0 and 1; the outcome of
  // device.info does not matter here.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1]["result"], (Json{{"file", path}, {"level", "debug"}}));
  std::ifstream log(path);
  std::string line;
  bool saw_request = false, saw_closed = false;
  while (std::getline(log, line)) {
    Json j = Json::parse(line);
    EXPECT_TRUE(j.contains("ts") && j.contains("level") && j.contains("message") && j.contains("target")) << line;
    // The numeric id 2 appears in the log as "n:2".
    if (j["message"] == "request" && j["fields"]["id"] == "n:2") {
      saw_request = true;
      EXPECT_EQ(j["level"], "debug");
      EXPECT_EQ(j["target"], "lk_sidecar::dispatch");
      // "params" is logged as a string of JSON text, so it has to be parsed a second time.
      EXPECT_EQ(Json::parse(j["fields"]["params"].get<std::string>())["password"], "<redacted>");
    }
    saw_closed = saw_closed || j["message"] == "stdin closed: shutting down";
  }
  // The checks on the entry run only if it is found; without this flag a log lacking it would
  // pass.
  EXPECT_TRUE(saw_request);
  EXPECT_TRUE(saw_closed);
  EXPECT_EQ(f.out.find("pw-9"), std::string::npos);
  std::remove(path.c_str());
}

}  // namespace
