/*
 * Drives the dispatcher from the outside: tests write request lines into the harness's pipe, the
 * reader thread handles them, and the assertions look at the JSON lines that come out. Scripted
 * backend steps, held device locks and runs registered by hand stop a request at a known point, so
 * that a deadline, cancel or shutdown meets it there. Methods other than hello need an accepted
 * hello first, and counts of answers are taken after the exit code has arrived. A few tests skip
 * the pipe and call the id, password and registry functions directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <set>

#include "dispatch_harness.hpp"
#include "lk/sidecar/log_layer.hpp"
#include "lk/sidecar/request.hpp"

namespace lk::sidecar {
namespace {

using base::Json;
using testing::FakeBackend;
using testing::Harness;
using Step = FakeBackend::Step;

// Gives "" for a success, which is how the tables below spell "no error". A missing response gives
// "" too, so tests that expect success also check that an answer came.
std::string code_of(const Json& r) { return r.contains("error") ? r["error"]["code"].get<std::string>() : ""; }

// Sends each bad line and matches its refusal, first on a dispatcher that has had no hello and
// then after one. The refusals must leave the session usable, since the same harness goes on to
// greet and exit with 0.
TEST(Intake, RefusalsBeforeAndAfterHello) {
  Harness h;
  struct Row {
    std::string line;
    Json id;
    std::string code;
    Json detail;
  };
  const Json invalid_json = Json{{"reason", "not_json_object"}};
  const Json envelope = Json{{"reason", "envelope"}};
  // The rows go through three stages: text that is not exactly one JSON object, an object with a
  // bad id or method, and a sound request that comes too early. Trailing spaces are allowed, so
  // "{}   " fails only at the second stage, while "{} x" fails at the first. A usable id is echoed
  // even in a refusal; 1.5 and 18446744073709551615, which is beyond a signed 64-bit integer, are
  // answered with null.
  std::vector<Row> before = {
      {"", nullptr, "request.invalid", invalid_json},
      {"\r", nullptr, "request.invalid", invalid_json},
      {"[1,2]", nullptr, "request.invalid", invalid_json},
      {"\"x\"", nullptr, "request.invalid", invalid_json},
      {"null", nullptr, "request.invalid", invalid_json},
      {"{} x", nullptr, "request.invalid", invalid_json},
      {"{}   ", nullptr, "request.invalid", envelope},
      {R"({"id": 5})", 5, "request.invalid", envelope},
      {R"({"id": 1.5, "method": "x"})", nullptr, "request.invalid", envelope},
      {R"({"id": null, "method": "x"})", nullptr, "request.invalid", envelope},
      {R"({"id": 18446744073709551615, "method": "x"})", nullptr, "request.invalid", envelope},
      {R"({"id": "e", "method": 3})", "e", "request.invalid", envelope},
      {R"({"id": 1, "method": "$/ping"})", 1, "protocol.not_ready", Json{{"method", "$/ping"}}},
      {R"({"id": 2, "method": "shutdown"})", 2, "protocol.not_ready", Json{{"method", "shutdown"}}},
      {R"({"id": 3, "method": "nope"})", 3, "protocol.not_ready", Json{{"method", "nope"}}},
  };
  // After hello the same unknown method gets its own error instead of "not ready". The last row
  // shows that a negative id and null params are both accepted.
  std::vector<Row> after = {
      {R"({"id": 10, "method": "nope"})", 10, "request.unknown_method", Json{{"method", "nope"}}},
      {R"({"id": 11, "method": "$/cancel", "params": {}})", 11, "request.invalid", Json{{"reason", "invalid_params"}}},
      {R"({"id": -3, "method": "$/ping", "params": null})", -3, "", Json()},
  };
  std::size_t nulls = 0;
  for (auto& r : before) {
    h.send(r.line);
    // Refusals without a usable id all carry null, so they can only be told apart by position. The
    // ten such rows ask for matches 0 to 9; rows with an id of their own take match 0.
    Json got = h.response(r.id, r.id.is_null() ? nulls++ : 0);
    ASSERT_FALSE(got.is_null()) << r.line;
    EXPECT_EQ(code_of(got), r.code) << r.line;
    EXPECT_EQ(got["error"]["detail"], r.detail) << r.line;
  }
  h.hello();
  for (auto& r : after) {
    h.send(r.line);
    Json got = h.response(r.id);
    ASSERT_FALSE(got.is_null()) << r.line;
    EXPECT_EQ(code_of(got), r.code) << r.line;
    if (!r.code.empty()) {
      EXPECT_EQ(got["error"]["detail"], r.detail) << r.line;
    }
  }
  Json bad = h.response(11);
  // rfind with position 0 tests for a prefix. What follows the colon is the decoder's wording and
  // is left open.
  EXPECT_EQ(bad["error"]["message"].get<std::string>().rfind("invalid params for $/cancel: ", 0), 0u) << bad;
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(Intake, LineLimits) {
  Harness h;
  h.hello();
  // Exactly 1 MiB followed by CR LF is read whole and handled.
  std::string head = R"({"id":1,"method":"$/ping","params":{"pad":")";
  std::string tail = "\"}}";
  // The padding fills the line to the limit exactly: the head has 43 bytes and the tail 3, which
  // leaves 1,048,530 of the 1,048,576 for the letter a.
  std::string exact = head + std::string(kMaxLine - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), kMaxLine);
  // With the carriage return the line is one byte over kMaxLine, and it must still pass: the limit
  // applies to the text without its line ending.
  h.send(exact + "\r");
  EXPECT_TRUE(h.response(1).contains("result"));
  // One byte more, without a carriage return, is too long.
  h.send(std::string(kMaxLine + 1, ' '));
  // 5 MiB: one answer, then the next line is read normally.
  h.send(std::string(5 * kMaxLine, 'x'));
  h.send(R"({"id":2,"method":"$/ping"})");
  EXPECT_TRUE(h.response(2).contains("result"));
  auto too_long = [](const Json& j) {
    return j.contains("error") && j["error"]["detail"]["reason"] == "line_too_long";
  };
  // Match 1 is the second such answer, so both over-long lines have been refused by now and the
  // ping after them was still read.
  EXPECT_FALSE(h.wait_line(too_long, 1).is_null());
  // An over-long last line without a newline is answered, then the input ends.
  h.send_raw(std::string(kMaxLine + 10, 'y'));
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  std::size_t n = 0;
  for (auto& j : h.lines()) n += too_long(j) ? 1 : 0;
  // One answer per line however long it is: the line of kMaxLine + 1 spaces, the 5 MiB line and
  // the unterminated last one. An answer per buffer filled would give more than three.
  EXPECT_EQ(n, 3u);
}

TEST(Intake, LastLineWithoutNewlineIsHandled) {
  Harness h;
  h.hello();
  // send_raw adds no newline, so only the closing of the pipe ends this line. It must be handled
  // as a request, not dropped as a fragment.
  h.send_raw(R"({"id":"last","method":"$/ping"})");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  bool answered = false;
  for (auto& j : h.lines()) answered = answered || (j["id"] == "last" && j.contains("result"));
  EXPECT_TRUE(answered);
}

// All rows share one harness, so their order counts. A refused hello leaves the dispatcher waiting
// for another, the fourth row is the first to be accepted, and the fifth is refused only because
// of that. The third row's range 0 to 5 contains version 1, so it passes the version check and
// fails on its endpoint.
TEST(Hello, VersionRangesSecondHelloAndEndpoint) {
  Harness h;
  struct Row {
    std::string params;
    std::string code;
    std::string reason;
  } rows[] = {
      {R"({"protocol":{"min":2,"max":3},"client":"c"})", "protocol.unsupported_version", ""},
      {R"({"protocol":{"min":0,"max":0},"client":"c"})", "protocol.unsupported_version", ""},
      {R"({"protocol":{"min":0,"max":5},"client":"c","usbmuxd":"host.example:1"})", "request.invalid", "usbmuxd"},
      {R"({"protocol":{"min":0,"max":5},"client":"c","usbmuxd":" 127.0.0.1:9 "})", "", ""},
      {R"({"protocol":{"min":1,"max":1},"client":"c"})", "request.invalid", "second_hello"},
  };
  int id = 0;
  for (auto& r : rows) {
    h.send(R"({"id":)" + std::to_string(++id) + R"(,"method":"hello","params":)" + r.params + "}");
    Json got = h.response(id);
    EXPECT_EQ(code_of(got), r.code) << r.params;
    if (!r.reason.empty()) {
      EXPECT_EQ(got["error"]["detail"]["reason"], r.reason);
    }
    if (r.code == "protocol.unsupported_version") {
      EXPECT_EQ(got["error"]["detail"], (Json{{"supported", {{"max", 1}, {"min", 1}}}}));
    }
    if (r.code.empty()) {
      const Json& res = got["result"];
      // Fixes the length of the list and the places of its last two entries, so adding, removing
      // or moving a capability has to be reflected here.
      ASSERT_EQ(res["capabilities"].size(), 17u);
      EXPECT_EQ(res["capabilities"][15], "backup.setup_failed");
      EXPECT_EQ(res["capabilities"][16], "device.storage");
      EXPECT_EQ(res["protocol"], (Json{{"major", 1}, {"minor", 2}}));
      // The row sent this address with a space on either side; the answer shows the parsed form.
      EXPECT_EQ(res["usbmuxd"], "127.0.0.1:9");
      EXPECT_EQ(res["pid"], testing::own_pid());
      EXPECT_EQ(res["sidecar"]["version"], "0.1.0");
    }
  }
}

TEST(Hello, UnopenableLogFileStillSucceedsAndKeepsTheLevel) {
  Harness h;
  h.send(R"({"id":1,"method":"hello","params":{"protocol":{"min":1,"max":1},"client":"c",)"
         R"("log":{"level":"trace","file":"/nonexistent-dir/x.log"}}})");
  EXPECT_TRUE(h.response(1).contains("result"));
  // The harness starts at 3. The "trace" asked for in the same hello is not applied when its file
  // cannot be opened.
  EXPECT_EQ(LogTarget::process()->level(), 3);
  // The failure is not in the answer to hello. The host learns of it from a log event.
  auto warn = h.wait_line([](const Json& j) {
    return j.value("event", "") == "log" &&
           j["data"]["message"].get<std::string>().rfind("hello.log.file ignored: ", 0) == 0;
  });
  EXPECT_FALSE(warn.is_null());
}

TEST(QuickMethods, PingCancelBackupCancelUnwatchLogConfigure) {
  Harness h;
  h.hello();
  h.send(R"({"id":1,"method":"$/ping"})");
  Json ping = h.response(1)["result"];
  // The ping does not count itself: with nothing else in flight it reports 0 requests.
  EXPECT_EQ(ping["busy"], (Json{{"backup", nullptr}, {"requests", 0}}));
  EXPECT_TRUE(ping["uptimeMs"].is_number_unsigned());
  EXPECT_EQ(ping["now"].get<std::string>().back(), 'Z');

  h.send(R"({"id":2,"method":"$/cancel","params":{"id":99}})");
  // Cancelling an id that is not in flight is a normal result and not an error, since the request
  // may have ended just before.
  EXPECT_EQ(h.response(2)["result"], (Json{{"found", false}}));
  h.send(R"({"id":3,"method":"backup.cancel","params":{"runId":"r"}})");
  EXPECT_EQ(h.response(3)["result"], (Json{{"status", "not_running"}}));

  // "stopping" is answered before the run's token is cancelled: the test waits for the cancel.
  class Woken final : public wire::CancelHook {
   public:
    base::FmtResult describe(base::Formatter& f) const override { return f.write("Woken"); }
    void wake() override {
      std::lock_guard lock(mutex_);
      // A promise can be fulfilled once; a second set_value would throw. The flag lets wake() be
      // called again without harm.
      if (!woken_) promise_.set_value();
      woken_ = true;
    }
    std::future<void> future() { return promise_.get_future(); }

   private:
    std::mutex mutex_;
    bool woken_ = false;
    std::promise<void> promise_;
  };
  wire::CancelToken run_token;
  auto woken = std::make_shared<Woken>();
  auto cancelled = woken->future();
  // The hook is in place before the run is registered, so no cancel through the registry can come
  // before it.
  run_token.add_hook(woken);
  ASSERT_TRUE(h.registry->register_run(ActiveRun{"r", "U", "/dst", run_token, std::nullopt}));
  h.send(R"({"id":4,"method":"backup.cancel","params":{"runId":"other"}})");
  EXPECT_EQ(h.response(4)["result"], (Json{{"status", "not_running"}}));
  // A cancel that names another run must leave this one alone.
  EXPECT_FALSE(run_token.is_cancelled());
  h.send(R"({"id":5,"method":"backup.cancel","params":{"runId":"r","reason":"critical_space"}})");
  EXPECT_EQ(h.response(5)["result"], (Json{{"status", "stopping"}}));
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the run's token was not cancelled within 30 s of the \"stopping\" answer";
  // The "reason" of the request has to reach the token, where whoever works for the run can read
  // it.
  EXPECT_EQ(run_token.reason(), wire::CancelReason::CriticalSpace);
  h.send(R"({"id":6,"method":"$/ping"})");
  // Cancelling only asks the run to stop. It stays registered, and is reported as busy, until
  // release_run.
  EXPECT_EQ(h.response(6)["result"]["busy"]["backup"], "r");
  h.send(R"({"id":7,"method":"devices.unwatch"})");
  EXPECT_EQ(h.response(7)["result"], Json::object());

  // Unique per process: suites of several build trees may run side by side.
  std::string path = ::testing::TempDir() + "dispatch-log-configure-" +
                     std::to_string(testing::own_pid()) + ".log";
  std::remove(path.c_str());
  // The path goes through Json::dump so that backslashes and quotes in a temporary folder's name
  // are escaped.
  h.send(R"({"id":8,"method":"log.configure","params":{"level":"debug","file":)" +
         Json(path).dump() + "}}");
  EXPECT_EQ(h.response(8)["result"], (Json{{"file", path}, {"level", "debug"}}));
  h.send(R"({"id":9,"method":"log.configure","params":{"file":"/nonexistent-dir/x.log"}})");
  // The same unusable path that hello merely warns about is an error here, where setting the log
  // is the whole request.
  EXPECT_EQ(h.response(9)["error"]["detail"], (Json{{"reason", "log_file"}}));
  h.send(R"({"id":10,"method":"log.configure","params":{"file":""}})");
  // An empty "file" turns file logging off, shown as null. The level was not given, so "debug"
  // from request 8 stays, also across the failed request 9.
  EXPECT_EQ(h.response(10)["result"], (Json{{"file", nullptr}, {"level", "debug"}}));
  std::remove(path.c_str());
  h.registry->release_run("r");
}

// A run may end the moment its token is cancelled, on a thread of its own. The host hears
// "stopping" first and only then what the run says as it stops: a host that waits for the answer
// before it waits for the run's end never misses the end.
TEST(QuickMethods, BackupCancelAnswersBeforeTheRunCanSayAnything) {
  Harness h;
  h.hello();
  // A run that tells of its end as soon as its token is cancelled.
  class EndsAtOnce final : public wire::CancelHook {
   public:
    explicit EndsAtOnce(EventSink sink) : sink_(std::move(sink)) {}
    base::FmtResult describe(base::Formatter& f) const override { return f.write("EndsAtOnce"); }
    // Pushes into the same queue the answers go through, so the order of the captured lines is the
    // order in which the two were queued.
    void wake() override {
      sink_.push(Outgoing::event(
          Event(BackupPhase{RunPhase::Verifying, 1, std::nullopt, std::nullopt}), "r"));
    }

   private:
    EventSink sink_;
  };
  wire::CancelToken run_token;
  auto hook = std::make_shared<EndsAtOnce>(h.shared->sink);
  run_token.add_hook(hook);
  ASSERT_TRUE(h.registry->register_run(ActiveRun{"r", "U", "/dst", run_token, std::nullopt}));
  h.send(R"({"id":"stop","method":"backup.cancel","params":{"runId":"r"}})");
  ASSERT_EQ(h.response("stop")["result"], (Json{{"status", "stopping"}}));
  ASSERT_FALSE(
      h.wait_line([](const Json& j) { return j.value("event", "") == "backup.phase"; }).is_null())
      << "the run never told of its stop";
  // Both lines have been seen by now, so this one snapshot holds them and their positions can be
  // compared.
  const auto lines = h.lines();
  // The line count stands for "not found". If the answer were missing, `answer` would be past
  // every index and the comparison below would fail.
  std::size_t answer = lines.size();
  std::size_t said = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].contains("seq") && lines[i]["id"] == "stop") answer = i;
    // Keeps the first phase event only, since that is the one that could have overtaken the
    // answer.
    if (lines[i].value("event", "") == "backup.phase" && said == lines.size()) said = i;
  }
  EXPECT_LT(answer, said) << "the run's event came before the answer to its cancel";
  h.registry->release_run("r");
}

// Walks through what a passed deadline produces for each kind of request: a prepared result, a
// prepared error, a handler's failure turned into the deadline error, and a plain cancel. Each
// request is held up in a way that fits its kind, by a stuck usbmuxd, a held device lock or a
// blocked backend call.
TEST(Deadlines, PreparedAnswersAndHandlerErrors) {
  Harness h;
  h.hello();
  // service.status past its deadline: the prepared result. usbmuxd is stuck until released,
  // so nothing but the watchdog's prepared answer can reach the host.
  h.backend->block_status_until_released();
  h.send(R"({"id":1,"method":"service.status","params":{"timeoutMs":0}})");
  Json st = h.response(1)["result"];
  EXPECT_EQ(st["reachable"], false);
  EXPECT_EQ(st["problem"], (Json{{"problem", "timeout"},
                                 {"detail", "usbmuxd did not answer within the request's deadline (0 ms)"}}));
  EXPECT_TRUE(st["latencyMs"].is_null());
  EXPECT_EQ(st["endpoint"], "127.0.0.1:27015");

  // device.info waiting on its device's lock: the prepared device.timeout with the udid.
  h.backend->set_devices({"dev-1"});
  // Held to the end of the test, so both device requests below can end only by their deadlines.
  auto held = h.registry->lock_device("dev-1", wire::CancelToken());
  ASSERT_TRUE(held);
  h.send(R"({"id":2,"method":"device.info","params":{"udid":"DEV-1","timeoutMs":30}})");
  Json info = h.response(2);
  EXPECT_EQ(code_of(info), "device.timeout");
  EXPECT_EQ(info["error"]["message"], "the request's deadline passed");
  // The device was listed as "dev-1" and asked for as "DEV-1". The error repeats the spelling of
  // the request, not that of the device.
  EXPECT_EQ(info["error"]["detail"], (Json{{"reason", "timeout"}, {"udid", "DEV-1"}}));
  // device.pair has no prepared answer: its handler's failure becomes the deadline error.
  h.send(R"({"id":3,"method":"device.pair","params":{"udid":"dev-1","timeoutMs":20}})");
  Json pair = h.response(3);
  EXPECT_EQ(code_of(pair), "device.timeout");
  EXPECT_EQ(pair["error"]["detail"], (Json{{"reason", "timeout"}, {"udid", "dev-1"}}));

  // disk.space past its deadline: cancelled with the reason and no udid.
  h.backend->script({Step::Block});
  h.send(R"({"id":4,"method":"disk.space","params":{"path":"/","timeoutMs":10}})");
  Json disk = h.response(4);
  // Without a device to blame the code is "cancelled" and not "device.timeout"; only the reason
  // tells that a deadline did it.
  EXPECT_EQ(code_of(disk), "cancelled");
  EXPECT_EQ(disk["error"]["detail"], (Json{{"reason", "timeout"}}));
  // The id is free again; the late result of the first request does not reach the second.
  h.send(R"({"id":4,"method":"disk.space","params":{"path":"/"}})");
  // Match 1, because the timed-out answer to the first use of id 4 is still in the capture. The
  // single scripted step belongs to that first call, so this one answers at once.
  Json second = h.response(4, 1);
  EXPECT_EQ(second["result"], (Json{{"freeBytes", 100}, {"totalBytes", 200}}));
  // Released only now, when both answers to id 4 are out. The first call then returns a result
  // that has no request left to answer.
  h.backend->release_all();
  h.send(R"({"id":"sync","method":"$/ping"})");
  h.response(Json("sync"));
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  std::size_t answers_to_4 = 0;
  for (auto& j : h.lines()) answers_to_4 += (!j.contains("seq") && j["id"] == 4) ? 1 : 0;
  // The timeout and the second request's result. A third answer would be the late result getting
  // through.
  EXPECT_EQ(answers_to_4, 2u);
}

TEST(Deadlines, HostCancelWhileWaitingForTheDeviceLock) {
  Harness h;
  h.hello();
  h.backend->set_devices({"ABCDEF0123456789ABCDEF01"});
  // Keeps the pair request waiting for as long as the test runs, so only the cancel can end it.
  auto held = h.registry->lock_device("ABCDEF0123456789ABCDEF01", wire::CancelToken());
  // Another spelling of the same device shares the lock.
  h.send(R"({"id":"p","method":"device.pair","params":{"udid":" abcdef01-23456789abcdef01 "}})");
  h.send(R"({"id":1,"method":"$/ping"})");
  // The count is the waiting pair request alone. It also shows that the spelling with spaces, a
  // hyphen and small letters found the same lock, for otherwise the request could have finished.
  EXPECT_EQ(h.response(1)["result"]["busy"]["requests"], 1);
  h.send(R"({"id":2,"method":"$/cancel","params":{"id":"p"}})");
  EXPECT_EQ(h.response(2)["result"], (Json{{"found", true}}));
  Json p = h.response(Json("p"));
  EXPECT_EQ(code_of(p), "cancelled");
  EXPECT_EQ(p["error"]["message"], "cancelled");
  // A cancel by the host has an empty detail, whereas a passed deadline puts "reason": "timeout"
  // there.
  EXPECT_EQ(p["error"]["detail"], Json::object());
  // Integer and text ids are different requests.
  h.send(R"({"id":3,"method":"$/cancel","params":{"id":2}})");
  EXPECT_EQ(h.response(3)["result"], (Json{{"found", false}}));
}

TEST(Intake, AHostPathInTheDeviceNamespaceIsRefusedNamingTheField) {
  Harness h;
  h.hello();
  struct Row {
    std::string path;
    bool refused;
  };
  // The rows come in near pairs that differ in one feature. A volume or drive with a separator
  // after it is a folder, without one it is the device; slashes and backslashes count alike, and
  // so do capital and small letters. In "\\.hidden-server" the dot only begins a server name, and
  // in "C:\Backups\.\x" it is a folder step, so neither is refused.
  const std::vector<Row> rows = {
      {R"(\\.\C:)", true},
      {R"(\\.\PhysicalDrive0)", true},
      {R"(//./pipe/x)", true},
      {R"(\\.)", true},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1\x)", true},
      {R"(\\?\C:)", true},  // the volume, not its root folder
      // A volume without a drive letter: its root folder and the folders in it are files'
      // paths, as a drive's are; the volume itself is not.
      {R"(\\?\Volume{0b4f2a10-0000-0000-0000-100000000000}\)", false},
      {R"(//?/volume{0B4F2A10-0000-0000-0000-100000000000}/)", false},
      {R"(\\?\Volume{0b4f2a10-0000-0000-0000-100000000000})", true},
      {R"(\\?\Volume{0b4f2a10-0000-0000-0000-100000000000}\.\)", false},
      {R"(\\?\C:\)", false},
      {R"(\\?\Volume{0b4f2a10-0000-0000-0000-100000000000}\Backups)", false},
      {R"(\\?\volume{0B4F2A10-abcd-EF01-0000-100000000000}\Backups\x)", false},
      {R"(//?/Volume{0b4f2a10-0000-0000-0000-100000000000}/Backups)", false},
      {R"(\\?\Volume{0b4f2a10-0000-0000-0000-10000000000}\Backups)", true},    // 35 digits
      {R"(\\?\Volume{0b4f2a10-0000-0000-0000-10000000000g}\Backups)", true},   // no hex digit
      {R"(\\?\Volume{0b4f2a1000000-0000-0000-100000000000}\Backups)", true},   // dash moved
      {R"(\\?\Volume0b4f2a10-0000-0000-0000-100000000000\Backups)", true},     // no braces
      {R"(\\?\Volume{0b4f2a10-0000-0000-0000-100000000000}x\Backups)", true},  // no separator
      {R"(\\.\Volume{0b4f2a10-0000-0000-0000-100000000000}\Backups)", true},
      {R"(\??\Volume{0b4f2a10-0000-0000-0000-100000000000}\Backups)", true},
      {R"(\??\C:\x)", true},
      {R"(\\?\C:\Backups)", false},
      {R"(\\?\unc\server\share\Backups)", false},
      {R"(\\server\share)", false},
      {R"(\\.hidden-server\share)", false},
      {R"(C:\Backups\.\x)", false},
      {"/srv/backups", false},
  };
  int id = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // Each path is tried through two methods whose path fields have different names, so the check
    // is shown to hold for both and to name the right field.
    for (const char* method : {"disk.space", "backup.discard"}) {
      // `method` is a char pointer; making a std::string of the literal compares the text and not
      // the addresses.
      const std::string field = method == std::string("disk.space") ? "path" : "snapshotPath";
      h.send(Json{{"id", ++id}, {"method", method}, {"params", {{field, row.path}}}}.dump());
      Json r = h.response(id);
      // A result means the path passed the check and reached the fake, which answers without
      // looking at any disk. The paths therefore need not exist on the machine running the test.
      if (!row.refused) {
        EXPECT_TRUE(r.contains("result")) << r;
        continue;
      }
      EXPECT_EQ(code_of(r), "request.invalid") << r;
      EXPECT_EQ(r["error"]["message"], field + " must not name a device") << r;
      EXPECT_EQ(r["error"]["detail"]["reason"], field) << r;
    }
  }
}

TEST(Intake, DuplicateIdWhileInFlight) {
  Harness h;
  h.hello();
  h.backend->script({Step::Block});
  h.send(R"({"id":2,"method":"disk.space","params":{"path":"/"}})");
  // Waits until the first request is inside the backend. Sent earlier, the second line would still
  // be a duplicate, but the call would not yet be known to be held.
  h.backend->wait_calls(1);
  h.send(R"({"id":2,"method":"$/ping"})");
  // The refusal is the first answer with id 2, because the original request is still blocked. The
  // original's own result comes later as match 1, so refusing the duplicate must not end or
  // replace it.
  EXPECT_EQ(h.response(2)["error"]["detail"], (Json{{"reason", "duplicate_id"}}));
  h.send(R"({"id":"2","method":"$/ping"})");
  // The text "2" is another id than the number 2 and is free to use meanwhile.
  EXPECT_TRUE(h.response(Json("2")).contains("result"));
  h.backend->release_all();
  EXPECT_EQ(h.response(2, 1)["result"]["freeBytes"], 100);
}

TEST(Panics, HandlerPanicAnswersInternalAndExitsWith70) {
  Harness h;
  h.hello();
  h.backend->script({Step::Throw});
  h.send(R"({"id":1,"method":"disk.space","params":{"path":"/"}})");
  Json r = h.response(1);
  EXPECT_EQ(code_of(r), "internal");
  EXPECT_EQ(r["error"]["message"], "the sidecar panicked while handling the request");
  EXPECT_EQ(r["error"]["retryable"], true);
  // Read as soon as the answer is seen, so the flag has to be set before the answer is sent.
  EXPECT_TRUE(h.shared->panicked.load());
  // What the main thread does on seeing the flag.
  EXPECT_EQ(shut_down_dispatcher(*h.shared, false, std::nullopt), 70);
  h.close_input();
  // The reader must report the code fixed by the earlier shutdown, 70, and not the 0 that an
  // ordinary end of input gives.
  EXPECT_EQ(h.wait_exit(), 70);
}

TEST(Shutdown, GracefulAnswersSelfEndingRequestsThenTheShutdown) {
  Harness h;
  h.hello();
  h.backend->script({Step::BlockUntilCancelled});
  h.send(R"({"id":1,"method":"backup.discard","params":{"snapshotPath":"/x"}})");
  // The handler must be waiting on its token before the shutdown arrives; otherwise the count of
  // calls ended by the token could not prove anything.
  h.backend->wait_calls(1);
  h.send(R"({"id":2,"method":"shutdown","params":{"mode":"graceful"}})");
  EXPECT_EQ(h.wait_exit(), 0);
  auto lines = h.lines();
  std::vector<Json> responses;
  for (auto& j : lines)
    if (!j.contains("seq")) responses.push_back(j);
  ASSERT_GE(responses.size(), 3u);
  // The discarded request's answer comes directly before the shutdown's own, which must be the
  // last response. The host can stop reading once it has seen that one.
  EXPECT_EQ(responses[responses.size() - 2]["id"], 1);
  EXPECT_EQ(code_of(responses[responses.size() - 2]), "cancelled");
  EXPECT_EQ(responses.back(), (Json{{"id", 2}, {"result", Json::object()}}));
  // The shutdown cancelled the handler; a dispatcher that only waited out its grace and then
  // answered "cancelled" itself would leave the handler still blocked here.
  EXPECT_EQ(h.backend->ended_on_token(), 1u);
  // Later calls only return the code.
  EXPECT_EQ(shut_down_dispatcher(*h.shared, true, std::nullopt), 0);
}

// Two handlers are blocked and ignore every cancel, so "now" has to answer for them. The exit code
// arrives while both are still stuck: they are released only at the end of the test.
TEST(Shutdown, NowAnswersStuckRequestsCancelledBeforeItsOwnAnswer) {
  Harness h;
  h.hello();
  h.backend->script({Step::Block, Step::Block});
  h.send(R"({"id":1,"method":"disk.space","params":{"path":"/","timeoutMs":600000}})");
  h.send(R"({"id":2,"method":"backup.discard","params":{"snapshotPath":"/x"}})");
  h.backend->wait_calls(2);
  wire::CancelToken run_token;
  ASSERT_TRUE(h.registry->register_run(ActiveRun{"r", "U", "/dst", run_token, std::nullopt}));
  h.send(R"({"id":3,"method":"shutdown","params":{"mode":"now"}})");
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_EQ(run_token.reason(), wire::CancelReason::Shutdown);
  // Set so that a run still alive after the shutdown adds no more events to the output.
  EXPECT_TRUE(h.shared->suppress_run_events.load());
  // "now" leaves the run registered.
  EXPECT_TRUE(h.registry->active_run().has_value());
  std::vector<Json> responses;
  for (auto& j : h.lines())
    if (!j.contains("seq")) responses.push_back(j);
  ASSERT_EQ(responses.size(), 4u);  // hello, 1, 2, 3
  // Collected as a set because the two cancelled answers may come in either order; only the
  // shutdown's place after them is fixed.
  std::set<Json> cancelled_ids;
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(code_of(responses[i]), "cancelled");
    EXPECT_EQ(responses[i]["error"]["detail"], Json::object());
    cancelled_ids.insert(responses[i]["id"]);
  }
  EXPECT_EQ(cancelled_ids, (std::set<Json>{1, 2}));
  EXPECT_EQ(responses[3]["id"], 3);
  h.backend->release_all();
}

// Counts how often a watch is really closed. close() acts once, so an explicit close followed by
// the destructor adds 1 and not 2. The counter is shared with the test because the registry owns
// the watch and may destroy it before the test looks.
class FakeWatch final : public WatchControl {
 public:
  explicit FakeWatch(std::shared_ptr<std::atomic<int>> closed) : closed_(std::move(closed)) {}
  ~FakeWatch() override { close(); }
  base::FmtResult describe(base::Formatter& f) const override { return f.write("FakeWatch"); }
  void close() override {
    if (!done_) ++*closed_;
    done_ = true;
  }

 private:
  std::shared_ptr<std::atomic<int>> closed_;
  bool done_ = false;
};

// A watch is kept alive for two reasons at once, a watching host and a registered run. The
// graceful shutdown must end it all the same, after letting go of the run.
TEST(Shutdown, GracefulStopsTheDeviceWatchWhateverKeptItRunning) {
  Harness h;
  h.hello();
  auto closed = std::make_shared<std::atomic<int>>(0);
  h.registry->set_app_watching(true);
  wire::CancelToken run_token;
  ASSERT_TRUE(h.registry->register_run(ActiveRun{"r", "U", "/dst", run_token, std::nullopt}));
  std::atomic<bool> pump_ran{false};
  // The thread writes to a local of this test, so it has to be joined before the test returns. The
  // shutdown does that, which is also why pump_ran can be relied on below.
  h.registry->install_watch(std::make_unique<FakeWatch>(closed), std::thread([&] { pump_ran = true; }));
  // Neither the host's unwatch nor a stop while a run is registered stops it.
  h.registry->stop_device_watch();
  EXPECT_TRUE(h.registry->watch_running());

  h.shared->runs_ending = 0;
  // The run never ends by itself: the graceful shutdown waits its grace period for it.
  h.send(R"({"id":9,"method":"shutdown"})");
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_FALSE(h.registry->watch_running());
  EXPECT_EQ(closed->load(), 1);
  EXPECT_TRUE(pump_ran.load());
  EXPECT_FALSE(h.registry->active_run().has_value());
  // The run's own release later finds nothing, and does nothing wrong.
  h.registry->release_run("r");
  EXPECT_FALSE(h.registry->watch_running());
}

TEST(Passwords, AbsentFromLogsAndAnswersInEveryShape) {
  Harness h;
  // The trace level is needed for the "request" log events that the end of the test counts.
  h.send(R"({"id":0,"method":"hello","params":{"protocol":{"min":1,"max":1},"client":"t","log":{"level":"trace"}}})");
  ASSERT_TRUE(h.response(0).contains("result"));
  const std::string secret = "hunter2-very-secret-pass";
  // Five shapes follow: a sound request, positional params, params that fail to decode, password
  // keys in a method that takes none, one of them nested, and an unknown method. Each takes
  // another way through decoding and error reporting, and the secret must not come out of any.
  h.send(R"({"id":1,"method":"device.disable_encryption","params":{"udid":"u1","password":")" + secret + R"("}})");
  h.send(R"({"id":2,"method":"device.disable_encryption","params":["u1",")" + secret + R"("]})");
  h.send(R"({"id":3,"method":"device.disable_encryption","params":{"udid":5,"password":")" + secret + R"("}})");
  h.send(R"({"id":4,"method":"device.info","params":{"udid":"u2","password":")" + secret +
         R"(","nested":[{"oldPassword":")" + secret + R"("}]}})");
  h.send(R"({"id":5,"method":"nope","params":{"newPassword":")" + secret + R"("}})");
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(h.response(i).is_null()) << i;
  // For this method the message ends at the method's name, while the one for $/cancel goes on with
  // the decoder's text after a colon.
  EXPECT_EQ(h.response(3)["error"]["message"], "invalid params for device.disable_encryption");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  // The raw output is searched instead of the parsed lines, so the secret would be found in any
  // field of any line.
  std::string all = h.text();
  EXPECT_EQ(all.find(secret), std::string::npos);
  std::size_t redacted_requests = 0;
  for (auto& j : h.lines())
    if (j.value("event", "") == "log" && j["data"]["message"] == "request") {
      ++redacted_requests;
      std::string shown = j["data"]["fields"]["params"];
      if (j["data"]["fields"]["method"] == "device.disable_encryption") {
        // All params of this method are replaced by one marker, not just the password key. That
        // covers the positional form, where no key tells which string is the password.
        EXPECT_EQ(shown, "\"<redacted>\"");
      }
    }
  // Requests 1 to 5. The hello that raised the level is not among them.
  EXPECT_EQ(redacted_requests, 5u);
}

TEST(Passwords, WipesOverwriteInPlace) {
  Json v = Json::parse(R"({"password":"p1","a":[{"newPassword":"p2","oldPassword":3}],"x":"keep"})");
  // Only strings under a password key are emptied, at any depth. The 3 under "oldPassword" is no
  // string and stays, as does "x".
  wipe_passwords(v);
  EXPECT_EQ(v["password"], "");
  EXPECT_EQ(v["a"][0]["newPassword"], "");
  EXPECT_EQ(v["a"][0]["oldPassword"], 3);
  EXPECT_EQ(v["x"], "keep");
  Json arr = Json::parse(R"(["u", ["pw", {"k": "v"}], 1])");
  // Goes by type instead of key: each string value becomes empty, also in nested arrays and
  // objects, while object keys and numbers stay. This suits params in which the password has no
  // name.
  wipe_strings(arr);
  EXPECT_EQ(arr, Json::parse(R"(["", ["", {"k": ""}], 1])"));
}

// Each password key, written out here rather than taken from the code's list, with a string
// value at some depth: wiped before release, redacted in logs and in the request's rendering.
TEST(Passwords, EveryKeyIsWipedAndRedactedEverywhere) {
  // A key missing from one of the three places, wiping, log redaction or rendering, fails here
  // with the key's name.
  for (const char* key : {"password", "oldPassword", "newPassword"}) {
    const std::string params = std::string(R"({"udid":"u","nested":[{")") + key + R"(":"hunter2"}]})";
    Json wiped = Json::parse(params);
    wipe_passwords(wiped);
    EXPECT_EQ(wiped["nested"][0][key], "") << key;
    EXPECT_EQ(wiped["udid"], "u") << key;

    Json logged = Json::parse(params);
    // Redacting leaves a visible marker in what is shown; wiping above leaves an empty string.
    redact_secrets(logged);
    EXPECT_EQ(logged["nested"][0][key], "<redacted>") << key;

    auto line = parse_json_line(R"({"id":1,"method":"device.info","params":)" + params + "}", 8);
    ASSERT_TRUE(line.has_value()) << key;
    auto req = decode_request(*line);
    ASSERT_TRUE(req.has_value()) << key;
    // The text form of a decoded request is checked too, since any code may put a request in a
    // message.
    std::string shown = base::describe_string(*req);
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<redacted>"), std::string::npos) << shown;
  }
}

TEST(State, KeysTicketsAndErrorBodies) {
  // The prefix keeps number 7 ("n:7") and text "7" ("s:7") apart in one map keyed by strings.
  EXPECT_EQ(RequestId::number(-3).key(), "n:-3");
  EXPECT_EQ(key_to_id("n:-9223372036854775808"), RequestId::number(INT64_MIN));
  EXPECT_EQ(key_to_id("n:7"), RequestId::number(7));
  EXPECT_EQ(key_to_id("s:7"), RequestId::text("7"));
  EXPECT_EQ(key_to_id("s:"), RequestId::text(""));
  // One above the largest signed 64-bit value. It is refused instead of wrapping round to another
  // request's id, while the smallest value above still converts.
  EXPECT_FALSE(key_to_id("n:9223372036854775808"));
  EXPECT_FALSE(key_to_id("x:1"));
  auto dup = invalid_request("this id is still in flight", "duplicate_id");
  EXPECT_EQ(dup.code, ErrorCode::RequestInvalid);
  EXPECT_FALSE(dup.retryable);
  EXPECT_EQ(*dup.detail, (Json{{"reason", "duplicate_id"}}));
  EXPECT_TRUE(error_body(ErrorCode::Internal, "x").retryable);
  // The choice between the two codes depends only on whether a udid is given. The Deadlines tests
  // see the same two codes on the wire.
  EXPECT_EQ(deadline_error(std::nullopt).code, ErrorCode::Cancelled);
  EXPECT_EQ(deadline_error(std::string("u")).code, ErrorCode::DeviceTimeout);
}

TEST(State, GenerationsAreUniqueAndAStaleTicketCannotAnswer) {
  Harness h;
  h.hello();
  h.backend->script({Step::Block});
  h.send(R"({"id":1,"method":"disk.space","params":{"path":"/"}})");
  h.backend->wait_calls(1);
  // The lock lasts only for this statement, so answer_request below can take it. The hello before
  // this used up no generation: the first request in flight gets 1.
  std::uint64_t gen = h.shared->in_flight.lock()->at("n:1").generation;
  EXPECT_EQ(gen, 1u);
  // The id and key fit but the generation does not, so the ticket is refused and the request stays
  // open for the right one. This is what keeps a late result from answering a later request that
  // reuses its id.
  EXPECT_FALSE(answer_request(*h.shared, Ticket{RequestId::number(1), "n:1", gen + 1}, Json("stale")));
  EXPECT_TRUE(answer_request(*h.shared, Ticket{RequestId::number(1), "n:1", gen}, Json("first")));
  // Answering removed the entry, so even the right ticket works only once.
  EXPECT_FALSE(answer_request(*h.shared, Ticket{RequestId::number(1), "n:1", gen}, Json("again")));
  EXPECT_EQ(h.response(1)["result"], "first");
  std::string text = base::describe_string(*h.shared);
  EXPECT_EQ(text.rfind("Shared { config: ", 0), 0u) << text;
  // The map is empty although the handler is still blocked in the backend: a request leaves it
  // when it is answered, not when its handler returns.
  EXPECT_NE(text.find("in_flight: Mutex { data: {}"), std::string::npos) << text;
  h.backend->release_all();
}

// Sends 120 requests that may be answered by their handlers, by deadlines or by the shutdown, all
// close together, and checks that no id is answered twice or left out. Which of them wins for a
// given id is not checked, as that depends on timing.
TEST(Race, EveryRequestIsAnsweredExactlyOnce) {
  Harness h;
  h.hello();
  // The fixed seed gives the same requests on every run; only the timing differs.
  std::mt19937 rng(12345);
  const int n = 120;
  std::vector<Step> steps;
  std::string lines;
  for (int i = 0; i < n; ++i) {
    // Answered by the handler, at its deadline (0 to 2 ms) or by the shutdown.
    int who = static_cast<int>(rng() % 3);
    // Steps are handed out as calls start and not by id, so one may fall to another request than
    // the one it was drawn for. That is harmless here, since only the number of answers counts.
    steps.push_back(who == 0 ? Step::Answer : Step::Block);
    // Deadlines are 0, 1 or 2 ms for the second kind. The others get ten minutes, so that no
    // deadline answers them during the test.
    std::string timeout = who == 1 ? R"(,"timeoutMs":)" + std::to_string(rng() % 3) : R"(,"timeoutMs":600000)";
    lines += R"({"id":)" + std::to_string(i) + R"(,"method":"disk.space","params":{"path":"/")" + timeout + "}}\n";
  }
  h.backend->script(steps);
  h.send_raw(lines);
  // Every worker of the lane busy, the rest queued or answered: the shutdown meets all three.
  h.backend->wait_calls(kStoreWorkers);
  h.send(R"({"id":"bye","method":"shutdown","params":{"mode":"now"}})");
  EXPECT_EQ(h.wait_exit(), 0);
  h.backend->release_all();  // late results now meet a closed door
  std::map<Json, int> answers;
  for (auto& j : h.lines())
    if (!j.contains("seq")) ++answers[j["id"]];
  // Indexing the map gives 0 for an id that was never answered, so the one comparison catches both
  // lost and doubled answers.
  for (int i = 0; i < n; ++i) EXPECT_EQ(answers[Json(i)], 1) << i;
}

TEST(DeviceRequests, StaleAnswersWhileTheDevicesBackupRuns) {
  Harness h;
  h.hello();
  DeviceFacts facts;
  facts.name = "phone";
  facts.read_at = *lk::base::parse_timestamp("2026-01-01T00:00:00.000Z");
  Encryption on{EncryptionState::On, EncryptionSource::WillEncrypt, false, Json{{"WillEncrypt", true}}};
  // Puts a reading in the cache under "dev-1". The stale answers below can come only from here,
  // since the device's lock is held.
  h.registry->record_reading("dev-1", facts, TrustState::Trusted, std::nullopt, on);
  ASSERT_TRUE(h.registry->register_run(ActiveRun{"r", "DEV-1", "/dst", wire::CancelToken(), std::nullopt}));
  // The device's lock is busy: a stale answer does not wait for it, nor for the device.
  auto held = h.registry->lock_device("dev-1", wire::CancelToken());
  h.send(R"({"id":1,"method":"device.info","params":{"udid":"dev-1","include":["facts","encryption","storage"]}})");
  Json info = h.response(1)["result"];
  EXPECT_EQ(info["stale"], true);
  EXPECT_EQ(info["facts"]["name"], "phone");
  EXPECT_EQ(info["trust"], "trusted");
  EXPECT_EQ(info["encryption"]["state"], "on");
  EXPECT_EQ(info["encryption"]["raw"], (Json{{"WillEncrypt", true}}));
  // Storage was asked for, but a stale answer leaves it out instead of giving a made-up number.
  EXPECT_FALSE(info.contains("usedStorageBytes"));
  EXPECT_EQ(info["certificateMismatch"], false);
  // Readings are filed under the udid text as given: this spelling has none.
  h.send(R"({"id":2,"method":"device.encryption","params":{"udid":"DEV-1"}})");
  // The run on "DEV-1" makes this answer stale as well, but the cache lookup is exact, so the
  // fields are null or unknown. The request still succeeds.
  EXPECT_EQ(h.response(2)["result"], (Json{{"raw", nullptr},
                                           {"requiredByPolicy", nullptr},
                                           {"source", nullptr},
                                           {"stale", true},
                                           {"state", "unknown"}}));
  h.send(R"({"id":3,"method":"device.info","params":{"udid":"DEV-1"}})");
  EXPECT_EQ(h.response(3)["result"]["trust"], "unknown");
  // "force" reads the device live, and so waits for its lock.
  h.backend->set_devices({"dev-1"});
  h.send(R"({"id":4,"method":"device.info","params":{"udid":"dev-1","force":true,"timeoutMs":50}})");
  // The lock taken above is still held, so the forced live read waits until its 50 ms are over.
  EXPECT_EQ(code_of(h.response(4)), "device.timeout");
  h.registry->release_run("r");
}

TEST(Registry, UdidRulesAndDeviceLocks) {
  // Outer white space goes, and a 24-character id gets a hyphen after its eighth character. Case
  // is kept here; matching and locking ignore it separately.
  EXPECT_EQ(normalize_udid("  abcdef0123456789ABCDEF01\t"), "abcdef01-23456789ABCDEF01");
  EXPECT_EQ(normalize_udid("\u00a0xyz\u2003"), "xyz");
  EXPECT_TRUE(udid_matches("ABCDEF0123456789ABCDEF01", "abcdef01-23456789abcdef01"));
  // Hyphens are not ignored in general. Only the 24-character form is brought to the hyphenated
  // one, so "abc-def" and "abcdef" stay two devices.
  EXPECT_FALSE(udid_matches("abc-def", "abcdef"));
  DeviceRegistry reg(std::make_shared<FakeBackend>());
  // Both calls must yield the same lock object, or two requests that spell one device differently
  // could work on it at the same time.
  EXPECT_EQ(reg.device_lock("ABCDEF0123456789ABCDEF01"), reg.device_lock(" abcdef01-23456789abcdef01"));
  EXPECT_EQ(reg.device_lock("STRASSE"), reg.device_lock("stra\u00dfe"));  // full case folding
  EXPECT_NE(reg.device_lock("a"), reg.device_lock("b"));
  wire::CancelToken t;
  auto first = reg.lock_device("a", t);
  ASSERT_TRUE(first);
  std::thread canceller([&] { t.cancel(wire::CancelReason::User); });
  // This thread still holds the lock through `first`, and "A" folds to the same one. Only the
  // cancel from the other thread can end the wait, and the result is then empty.
  EXPECT_FALSE(reg.lock_device("A", t));  // returns once the token is cancelled
  canceller.join();

  EXPECT_TRUE(reg.record_reading("u", std::nullopt, TrustState::Trusted, std::nullopt, std::nullopt));
  // The same trust state again gives false. In these calls the result follows the trust state: it
  // is true for the first reading and for the change to NotTrusted, and false when only the detail
  // goes away.
  EXPECT_FALSE(reg.record_reading("u", std::nullopt, TrustState::Trusted, std::nullopt, std::nullopt));
  DeviceFacts facts;
  facts.name = "phone";
  EXPECT_TRUE(reg.record_reading("u", facts, TrustState::NotTrusted, TrustDetail{TrustReason::Timeout, std::nullopt},
                                 std::nullopt));
  EXPECT_FALSE(reg.record_reading("u", std::nullopt, TrustState::NotTrusted, std::nullopt, std::nullopt));
  auto cached = reg.cached_reading("u");
  ASSERT_TRUE(cached.facts);
  // A reading without facts keeps the earlier ones, so the name survives. The trust detail is
  // replaced each time, so the Timeout from the reading before is gone.
  EXPECT_EQ(cached.facts->name, "phone");
  EXPECT_FALSE(cached.trust_detail);
  // Readings are stored under the exact text, unlike the locks: "U" finds nothing of what was
  // recorded for "u".
  EXPECT_FALSE(reg.cached_reading("U").trust);
}

}  // namespace
}  // namespace lk::sidecar
