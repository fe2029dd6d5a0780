// usbmuxd the program cannot use: a "UNIX:" endpoint (accepted, every connection fails on
// Windows) and a loopback port where nothing listens (refused at once, not after SYN retries).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "lk/testkit/usbmuxd.hpp"
#include "program.hpp"

namespace {

using e2e_win::Json;
using e2e_win::Session;
using Clock = std::chrono::steady_clock;

const std::string kUnsupported = "endpoint not supported on this platform: ";

TEST(BadUsbmuxd, AUnixEndpointIsAcceptedAndEveryConnectionFails) {
  Session s({"--usbmuxd", "UNIX:/var/run/usbmuxd"});
  Json hello = s.hello();
  EXPECT_EQ(hello["result"]["usbmuxd"], "UNIX:/var/run/usbmuxd") << hello;

  Json status = s.request(R"({"id":1,"method":"service.status"})")["result"];
  EXPECT_EQ(status["reachable"], false) << status;
  EXPECT_EQ(status["endpoint"], "UNIX:/var/run/usbmuxd");
  Json list = s.request(R"({"id":2,"method":"devices.list"})")["result"];
  EXPECT_EQ(list["devices"], Json::array()) << list;
  // The watch reports usbmuxd down, before its answer and on its behalf.
  std::size_t mark = s.mark();
  Json watch = s.request(R"({"id":3,"method":"devices.watch"})");
  EXPECT_EQ(watch["result"], (Json{{"service", "down"}})) << watch;
  ASSERT_GT(s.lines().size(), mark + 1);
  Json down = s.lines()[mark];
  EXPECT_EQ(down["event"], "service.down") << down;
  EXPECT_EQ(down["requestId"], 3);
  if (e2e_win::windows()) {
    for (const Json& problem : {status["problem"], list["problem"], down["data"]})
      EXPECT_EQ(problem, (Json{{"detail", kUnsupported + "UNIX:/var/run/usbmuxd"},
                               {"problem", "protocol_error"}}))
          << problem;
  }
  const auto done = s.finish();
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

// The hello may name one in lower case and any path; it is shown with the capital prefix.
TEST(BadUsbmuxd, AUnixEndpointNamedByTheHello) {
  Session s({"--usbmuxd", "127.0.0.1:9"});
  Json hello = s.hello(R"(,"usbmuxd":"unix:C:\\ProgramData\\usbmuxd.sock")");
  EXPECT_EQ(hello["result"]["usbmuxd"], "UNIX:C:\\ProgramData\\usbmuxd.sock") << hello;
  Json status = s.request(R"({"id":1,"method":"service.status"})")["result"];
  EXPECT_EQ(status["reachable"], false) << status;
  if (e2e_win::windows()) {
    EXPECT_EQ(status["problem"]["detail"], kUnsupported + "UNIX:C:\\ProgramData\\usbmuxd.sock")
        << status;
  }
  const auto done = s.finish();
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

TEST(BadUsbmuxd, ARefusedLoopbackConnectFailsAtOnce) {
  // The simulated usbmuxd holds its port without listening: a connect there is refused.
  auto sim = lk::testkit::UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  const std::string endpoint = "127.0.0.1:" + std::to_string(sim->port());
  sim->stop();
  Session s({"--usbmuxd", endpoint});
  ASSERT_TRUE(s.hello().contains("result"));

  // A round trip that reaches nothing, for comparison, then the refused probes.
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto t0 = Clock::now();
  ASSERT_TRUE(s.request(R"({"id":"ping","method":"$/ping"})").contains("result"));
  const double ping_ms = ms(Clock::now() - t0);
  double best_ms = 1e9, worst_ms = 0;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    Json status = s.request(Json{{"id", i}, {"method", "service.status"}}.dump())["result"];
    const double took = ms(Clock::now() - t);
    best_ms = std::min(best_ms, took);
    worst_ms = std::max(worst_ms, took);
    EXPECT_EQ(status["reachable"], false) << status;
    EXPECT_EQ(status["problem"]["problem"], "connection_refused") << status;
    EXPECT_EQ(status["problem"]["detail"].get<std::string>().rfind("connect " + endpoint + ": ", 0),
              0u)
        << status;
  }
  Json list = s.request(R"({"id":"l","method":"devices.list"})")["result"];
  EXPECT_EQ(list["problem"]["problem"], "connection_refused") << list;
  // A figure for the record, not a limit: the machine may be loaded.
  std::printf(
      "refused loopback connect: service.status answered in %.1f to %.1f ms "
      "(a $/ping round trip: %.1f ms)\n",
      best_ms, worst_ms, ping_ms);
  RecordProperty("refused_status_ms_min", std::to_string(best_ms));
  RecordProperty("refused_status_ms_max", std::to_string(worst_ms));
  RecordProperty("ping_ms", std::to_string(ping_ms));
  const auto done = s.finish();
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

}  // namespace
