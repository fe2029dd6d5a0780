// A host that asks far more than the program can do at once: the work in flight stays bounded,
// every request is answered exactly once and in time, and what must never wait does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "dispatch_harness.hpp"

namespace lk::sidecar::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every response line with its id's text and the moment it was written.
struct Written {
  base::Json line;
  Clock::time_point at;
};
std::multimap<std::string, Written> responses(Captured& out) {
  std::string text;
  {
    std::lock_guard lk(out.m);
    text = out.text;
  }
  std::multimap<std::string, Written> by_id;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    base::Json j = base::Json::parse(text.substr(start, nl - start));
    if (!j.contains("seq")) by_id.emplace(j["id"].dump(), Written{j, out.written_at(start)});
    start = nl + 1;
  }
  return by_id;
}

TEST(Flood, ThousandsInFlightHoldBoundedThreadsAndEachIsAnsweredOnceInTime) {
  Harness h;
  h.hello();
  // usbmuxd takes the connection and never answers; the destination hangs.
  h.backend->block_status_until_released();
  h.backend->script(std::vector<FakeBackend::Step>(kStoreWorkers, FakeBackend::Step::Block));
  const std::size_t before = threads_now();

  struct Sent {
    Clock::time_point at;
    std::chrono::milliseconds timeout;
  };
  std::map<std::string, Sent> sent;
  constexpr int kStatus = 1500;
  constexpr int kDisk = 400;
  std::size_t marks = 0;
  for (int i = 0; i < kStatus + kDisk; ++i) {
    const bool status = i % 19 < 15;  // 15 of every 19, so kStatus in all
    const std::string id = "\"r" + std::to_string(i) + "\"";
    const auto timeout = std::chrono::milliseconds(status ? 2000 : 1500);
    sent[id] = Sent{Clock::now(), timeout};
    h.send(status ? R"({"id":)" + id + R"(,"method":"service.status","params":{"timeoutMs":2000}})"
                  : R"({"id":)" + id +
                        R"(,"method":"disk.space","params":{"path":"/","timeoutMs":1500}})");
    // A deadline runs from intake: the host keeps no more than a few lines ahead of it.
    if (i % 50 == 49) {
      const std::string mark = "m" + std::to_string(i);
      h.send(R"({"id":")" + mark + R"(","method":"$/ping"})");
      ASSERT_TRUE(h.out->wait_for(R"({"id":")" + mark + R"(")")) << "intake stalled at " << i;
      ++marks;
    }
  }
  // Answered on the input thread after every line above was routed.
  h.send(R"({"id":"mark","method":"$/ping"})");
  ASSERT_TRUE(h.response(base::Json("mark")).contains("result")) << "intake did not get through";
  const std::size_t during = threads_now();
  EXPECT_LE(during, before + kProbeWorkers + kStoreWorkers + 1)
      << "threads grew from " << before << " to " << during << " with the work in flight";

  // Every answer comes by its deadline (plus a second), the busy ones at once.
  const auto last_due = Clock::now() + std::chrono::milliseconds(2000) + std::chrono::seconds(1);
  {
    std::unique_lock lk(h.out->m);
    std::size_t from = 0;
    std::size_t seen = 0;
    const bool all = h.out->cv.wait_until(lk, last_due + std::chrono::seconds(5), [&] {
      for (std::size_t nl; (nl = h.out->text.find('\n', from)) != std::string::npos; from = nl + 1)
        if (h.out->text.compare(from, 5, R"({"id")") == 0) ++seen;
      return seen >= sent.size() + marks + 2;
    });
    EXPECT_TRUE(all) << "waited for " << sent.size() + marks + 2 << " answers, got " << seen;
  }
  auto got = responses(*h.out);
  std::size_t busy = 0;
  std::set<std::string> codes;
  for (const auto& [id, s] : sent) {
    ASSERT_EQ(got.count(id), 1u) << id << " answered " << got.count(id) << " times";
    const Written& w = got.find(id)->second;
    EXPECT_LE(w.at, s.at + s.timeout + std::chrono::seconds(1)) << id << " answered late";
    if (w.line.contains("error")) {
      const auto& e = w.line["error"];
      codes.insert(e["code"].get<std::string>() + "/" + e["detail"]["reason"].get<std::string>());
      EXPECT_TRUE(e["retryable"].get<bool>());
      if (e["detail"]["reason"] == "busy") ++busy;
    } else {
      EXPECT_EQ(w.line["result"]["problem"]["problem"], "timeout") << w.line.dump();
    }
  }
  EXPECT_EQ(codes, (std::set<std::string>{"cancelled/busy", "cancelled/timeout"}));
  // Beyond the lanes' workers and queues (which free up as queued requests reach their deadline).
  EXPECT_GT(busy, 0u);
  // One usbmuxd exchange stood for every status probe.
  EXPECT_EQ(h.backend->status_calls(), 1u);
}

TEST(Flood, AFullLaneRefusesAtOnceWhileCancelsPingsAndOtherLanesGoOn) {
  Harness h;
  h.hello();
  h.backend->script(std::vector<FakeBackend::Step>(kStoreWorkers, FakeBackend::Step::Block));
  auto disk = [&](const std::string& id) {
    h.send(R"({"id":")" + id +
           R"(","method":"disk.space","params":{"path":"/","timeoutMs":600000}})");
  };
  for (std::size_t i = 0; i < kStoreWorkers; ++i) disk("w" + std::to_string(i));
  h.backend->wait_calls(kStoreWorkers);
  for (std::size_t i = 0; i < kStoreQueue; ++i) disk("q" + std::to_string(i));

  disk("over");
  auto over = h.response(base::Json("over"));
  ASSERT_TRUE(over.contains("error")) << over.dump();
  EXPECT_EQ(over["error"]["code"], "cancelled");
  EXPECT_EQ(over["error"]["detail"], (base::Json{{"reason", "busy"}}));
  EXPECT_TRUE(over["error"]["retryable"].get<bool>());

  // A queued request cancelled by the host is answered at once, not when a worker frees up.
  h.send(R"({"id":"c","method":"$/cancel","params":{"id":"q7"}})");
  EXPECT_EQ(h.response(base::Json("c"))["result"], (base::Json{{"found", true}}));
  auto q7 = h.response(base::Json("q7"));
  ASSERT_TRUE(q7.contains("error")) << q7.dump();
  EXPECT_EQ(q7["error"]["code"], "cancelled");
  EXPECT_EQ(q7["error"]["detail"], base::Json::object());

  h.send(R"({"id":"p","method":"$/ping"})");
  EXPECT_EQ(h.response(base::Json("p"))["result"]["busy"]["requests"],
            kStoreWorkers + kStoreQueue - 1);
  h.send(R"({"id":"bc","method":"backup.cancel","params":{"runId":"r"}})");
  EXPECT_EQ(h.response(base::Json("bc"))["result"], (base::Json{{"status", "not_running"}}));
  h.send(R"({"id":"s","method":"service.status"})");
  EXPECT_EQ(h.response(base::Json("s"))["result"]["reachable"], true);

  // Once the destination answers again, the queue drains: every request answered once.
  h.backend->release_all();
  for (std::size_t i = 0; i < kStoreQueue; ++i) {
    if (i == 7) continue;
    auto r = h.response(base::Json("q" + std::to_string(i)));
    ASSERT_TRUE(r.contains("result")) << i << ": " << r.dump();
  }
  for (std::size_t i = 0; i < kStoreWorkers; ++i)
    EXPECT_TRUE(h.response(base::Json("w" + std::to_string(i))).contains("result"));
  h.send(R"({"id":"end","method":"shutdown","params":{"mode":"graceful"}})");
  EXPECT_EQ(h.wait_exit(), 0);
  std::map<std::string, int> answers;
  for (const auto& j : h.lines())
    if (!j.contains("seq")) ++answers[j["id"].dump()];
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(answers.size(), 1 + kStoreWorkers + kStoreQueue + 1 + 5);
}

TEST(Flood, StatusProbesWaitingOnAnExchangeAllTakeItsAnswer) {
  Harness h;
  h.hello();
  h.backend->block_status_until_released();
  // More than the lane's workers: most wait in its queue, not beside the exchange.
  const std::size_t n = kProbeWorkers * 4;
  for (std::size_t i = 0; i < n; ++i)
    h.send(R"({"id":"s)" + std::to_string(i) +
           R"(","method":"service.status","params":{"timeoutMs":60000}})");
  h.send(R"({"id":"mark","method":"$/ping"})");
  ASSERT_TRUE(h.response(base::Json("mark")).contains("result"));
  h.backend->release_all();
  for (std::size_t i = 0; i < n; ++i) {
    auto r = h.response(base::Json("s" + std::to_string(i)));
    EXPECT_EQ(r["result"]["reachable"], true) << r.dump();
  }
  EXPECT_EQ(h.backend->status_calls(), 1u);
}

TEST(DeadlineTimerTest, FiresEachArmedCallbackOnceInOrderOfItsInstantAndNeverADisarmedOne) {
  DeadlineTimer timer;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, Clock::time_point>> fired;
  const auto t0 = Clock::now() + std::chrono::milliseconds(20);
  // label, offset in ms from t0; armed in this order, fired in the order of the offsets.
  const std::vector<std::pair<int, int>> rows{{0, 40}, {1, 10}, {2, 30}, {3, 10}, {4, 0}, {5, 20}};
  std::vector<DeadlineTimer::Key> keys;
  for (auto [label, offset] : rows) {
    auto key = timer.arm(t0 + std::chrono::milliseconds(offset), [&, label = label] {
      std::lock_guard lk(m);
      fired.emplace_back(label, Clock::now());
      cv.notify_all();
    });
    ASSERT_TRUE(key);
    keys.push_back(*key);
  }
  timer.disarm(keys[5]);
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return fired.size() == 5; }))
      << "waited for five deadlines to fire";
  std::vector<int> order;
  for (auto& [label, at] : fired) {
    order.push_back(label);
    EXPECT_GE(at, t0 + std::chrono::milliseconds(rows[static_cast<std::size_t>(label)].second));
  }
  EXPECT_EQ(order, (std::vector<int>{4, 1, 3, 2, 0}));
  EXPECT_EQ(timer.armed(), 0u);
}

}  // namespace
}  // namespace lk::sidecar::testing
