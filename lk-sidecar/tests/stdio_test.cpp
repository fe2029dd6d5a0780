#include "lk/sidecar/stdio.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "os_helpers.hpp"

namespace lk::sidecar {
namespace {

using testing::CaptureOutput;
using testing::Captured;

Outgoing progress(std::optional<std::string> run, std::uint32_t attempt) {
  BackupProgress p;
  p.attempt = attempt;
  return Outgoing::event(Event(std::move(p)), std::move(run));
}

Outgoing log_event(LogLevel level, std::string message) {
  return Outgoing::event(Event(LogRecord{level, std::move(message), "t", std::nullopt, std::nullopt}));
}

// Writes out everything pushed so far, then finishes.
std::vector<base::Json> write_all_closed(StdoutQueue& q) {
  auto c = std::make_shared<Captured>();
  q.close();
  write_outgoing(q, std::make_unique<CaptureOutput>(c));
  return c->lines();
}

TEST(StdoutQueue, ANewerProgressOfARunReplacesTheQueuedOneAndGoesLast) {
  StdoutQueue q;
  q.push(progress("A", 1));
  q.push(progress("B", 1));
  q.push(Outgoing::event(Event(ServiceUp{"e"})));
  q.push(progress("A", 2));
  q.push(progress(std::nullopt, 1));
  q.push(progress(std::nullopt, 2));
  auto lines = write_all_closed(q);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["runId"], "B");
  EXPECT_EQ(lines[1]["event"], "service.up");
  EXPECT_EQ(lines[2]["runId"], "A");
  EXPECT_EQ(lines[2]["data"]["attempt"], 2);
  EXPECT_FALSE(lines[3].contains("runId"));
  EXPECT_EQ(lines[3]["data"]["attempt"], 2);
}

TEST(StdoutQueue, ReplacementsAfterTheWriterTookTheOldOneStillWork) {
  StdoutQueue q;
  auto c = std::make_shared<Captured>();
  std::thread writer([&] { write_outgoing(q, std::make_unique<CaptureOutput>(c)); });
  q.push(progress("A", 1));
  ASSERT_TRUE(c->wait_for("\"attempt\":1"));
  q.push(progress("A", 2));
  q.push(progress("A", 3));
  ASSERT_TRUE(q.drain_wait(base::MonoClock::now() + std::chrono::seconds(10)));
  q.close();
  writer.join();
  // The writer may or may not have taken 2 before 3 arrived; either way 3 is written last, once.
  auto lines = c->lines();
  ASSERT_GE(lines.size(), 2u);
  ASSERT_LE(lines.size(), 3u);
  EXPECT_EQ(lines.back()["data"]["attempt"], 3);
  EXPECT_EQ(lines[lines.size() - 2]["data"]["attempt"], lines.size() == 2 ? 1 : 2);
}

TEST(StdoutQueue, LinesHaveTheirMembersInOrderAndSeqCountsEventsOnly) {
  StdoutQueue q;
  q.push(Outgoing::result(RequestId::number(1), base::Json::object()));
  q.push(Outgoing::error(std::nullopt, error_body(ErrorCode::RequestInvalid, "bad")));
  q.push(Outgoing::event(Event(ServiceUp{"e"})));
  q.push(Outgoing::event(Event(ServiceUp{"f"}), "run", RequestId::text("r")));
  auto c = std::make_shared<Captured>();
  q.close();
  write_outgoing(q, std::make_unique<CaptureOutput>(c));
  std::string text = c->text;
  EXPECT_NE(text.find("{\"id\":1,\"result\":{}}\n"), std::string::npos);
  EXPECT_NE(text.find(R"({"id":null,"error":{"code":"request.invalid","message":"bad","retryable":false,"detail":{}}})"),
            std::string::npos);
  auto lines = c->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2]["seq"], 1);
  EXPECT_EQ(lines[3]["seq"], 2);
  // An event without ids has exactly seq, ts, event, data, in this order.
  std::size_t third = text.find("{\"seq\":1,\"ts\":\"");
  ASSERT_NE(third, std::string::npos);
  std::size_t after_ts = text.find("Z\",", third);
  EXPECT_EQ(after_ts - third, 15u + 23u);  // {"seq":1,"ts":" then the 24-character time
  EXPECT_EQ(text.substr(after_ts, 43), "Z\",\"event\":\"service.up\",\"data\":{\"endpoint\":");
  EXPECT_NE(text.find(R"(Z","runId":"run","requestId":"r","event":"service.up")"), std::string::npos);
}

TEST(StdoutQueue, DebugLogsAreShedUnderLoadAndReportedOnceWrittenOut) {
  StdoutQueue q;
  for (int i = 0; i < 1023; ++i) q.push(Outgoing::event(Event(ServiceUp{"x"})));
  q.push(log_event(LogLevel::Debug, "kept"));       // 1,023 waiting: queued
  auto before = base::SystemTime::now();
  q.push(log_event(LogLevel::Trace, "shed"));       // 1,024 waiting: counted
  q.push(log_event(LogLevel::Debug, "shed too"));
  q.push(log_event(LogLevel::Info, "never shed"));
  auto c = std::make_shared<Captured>();
  std::thread writer([&] { write_outgoing(q, std::make_unique<CaptureOutput>(c)); });
  ASSERT_TRUE(c->wait_for("log.dropped"));
  q.close();
  writer.join();
  auto lines = c->lines();
  ASSERT_EQ(lines.size(), 1023u + 2 + 1);
  EXPECT_EQ(lines[1023]["data"]["message"], "kept");
  EXPECT_EQ(lines[1024]["data"]["message"], "never shed");
  const auto& dropped = lines[1025];
  EXPECT_EQ(dropped["event"], "log.dropped");
  EXPECT_EQ(dropped["seq"], 1026);
  EXPECT_EQ(dropped["data"]["count"], 2);
  auto since = base::parse_timestamp(dropped["data"]["since"].get<std::string>());
  ASSERT_TRUE(since);
  EXPECT_GE(since->intervals, before.intervals - before.intervals % 10'000);
}

TEST(StdoutQueue, PushesAfterCloseAreDiscarded) {
  StdoutQueue q;
  q.close();
  q.push(Outgoing::result(RequestId::number(1), base::Json::object()));
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_TRUE(write_all_closed(q).empty());
}

TEST(StdoutQueue, BrokenOutputKeepsTakingItemsSoProducersNeverWait) {
  StdoutQueue q;
  auto c = std::make_shared<Captured>();
  c->fail = true;
  std::thread writer([&] { write_outgoing(q, std::make_unique<CaptureOutput>(c)); });
  q.push(Outgoing::event(Event(ServiceUp{"first"})));
  for (int i = 0; i < 70000; ++i) q.push(Outgoing::event(Event(ServiceUp{"x"})));  // more than the capacity
  EXPECT_TRUE(q.drain_wait(base::MonoClock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(q.broken());
  q.close();
  writer.join();
  EXPECT_TRUE(c->text.empty());
}

// True once a producer is held by the full queue; the queue offers no wake-up for that.
bool producer_waits(const StdoutQueue& q) {
  const auto give_up = base::MonoClock::now() + std::chrono::seconds(10);
  while (q.waiting_producers() == 0) {
    if (base::MonoClock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(StdoutQueue, AFullQueueHoldsProducersUntilTheWriterMakesRoom) {
  StdoutQueue q;
  for (std::size_t i = 0; i < kQueueCapacity; ++i) q.push(Outgoing::event(Event(ServiceUp{"x"})));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(Outgoing::event(Event(ServiceUp{"last"})));
    pushed = true;
  });
  // Only a producer seen waiting proves the bound: checked earlier, an unbounded queue passes.
  ASSERT_TRUE(producer_waits(q));
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.queued(), kQueueCapacity);
  auto c = std::make_shared<Captured>();
  std::thread writer([&] { write_outgoing(q, std::make_unique<CaptureOutput>(c)); });
  producer.join();
  EXPECT_TRUE(c->wait_for("\"last\""));
  q.close();
  writer.join();
  EXPECT_EQ(c->lines().size(), kQueueCapacity + 1);
}

// Queued items are held as the text their producer rendered; an event's still lacks seq and ts.
TEST(StdoutQueue, RendersUnderTheNameShared) {
  StdoutQueue q;
  q.push(Outgoing::result(RequestId::number(1), base::Json()));
  q.push(Outgoing::event(Event(ServiceUp{"e"})));
  EXPECT_EQ(base::describe_string(q),
            R"(Shared { queue: Mutex { data: Queue { items: [Response("{\"id\":1,\"result\":null}"), )"
            R"(Event("{\"event\":\"service.up\",\"data\":{\"endpoint\":\"e\"}}")], dropped: 0, )"
            R"(dropped_since: None, closed: false, writing: false, finished: false }, poisoned: false, .. }, )"
            R"(ready: Condvar { .. }, progress: Condvar { .. }, broken: false })");
}

// Memory is bounded by bytes as well as by count: a few large answers fill the queue.
TEST(StdoutQueue, QueuedBytesAreBoundedButOneLargeLineAlwaysGoesIn) {
  StdoutQueue q;
  const std::string mib(1 << 20, 'x');
  const std::size_t fit = kQueueBytes / (mib.size() + 64);
  for (std::size_t i = 0; i < fit; ++i) q.push(Outgoing::result(RequestId::number(1), base::Json(mib)));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(Outgoing::result(RequestId::number(2), base::Json(mib)));
    pushed = true;
  });
  ASSERT_TRUE(producer_waits(q));
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.queued(), fit);
  auto c = std::make_shared<Captured>();
  std::thread writer([&] { write_outgoing(q, std::make_unique<CaptureOutput>(c)); });
  producer.join();
  // Larger than the whole bound: waits for an empty queue, then goes in alone.
  q.push(Outgoing::result(RequestId::number(3), base::Json(std::string(kQueueBytes + 1, 'y'))));
  ASSERT_TRUE(q.drain_wait(base::MonoClock::now() + std::chrono::seconds(30)));
  q.close();
  writer.join();
  auto lines = c->lines();
  ASSERT_EQ(lines.size(), fit + 2);
  EXPECT_EQ(lines[fit]["id"], 2);
  EXPECT_EQ(lines[fit + 1]["id"], 3);
}

// With the host stalled, progress of several runs keeps replacing itself: the queue holds one
// line per run, in the order of their newest progress, and other events keep their places.
TEST(StdoutQueue, ProgressOfManyRunsUnderAStalledHostStaysOneLinePerRun) {
  StdoutQueue q;
  for (std::uint32_t i = 1; i <= 30000; ++i) {
    q.push(progress("A", i));
    q.push(progress("B", i));
    q.push(progress(std::nullopt, i));
    if (i % 10000 == 0) q.push(Outgoing::event(Event(ServiceUp{std::to_string(i)})));
  }
  q.push(progress("A", 30001));
  EXPECT_EQ(q.queued(), 6u);
  auto lines = write_all_closed(q);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["data"]["endpoint"], "10000");
  EXPECT_EQ(lines[1]["data"]["endpoint"], "20000");
  EXPECT_EQ(lines[2]["runId"], "B");
  EXPECT_EQ(lines[2]["data"]["attempt"], 30000);
  EXPECT_FALSE(lines[3].contains("runId"));
  EXPECT_EQ(lines[4]["data"]["endpoint"], "30000");
  EXPECT_EQ(lines[5]["runId"], "A");
  EXPECT_EQ(lines[5]["data"]["attempt"], 30001);
  std::uint64_t seq = 0;
  for (const auto& l : lines) EXPECT_EQ(l["seq"], ++seq);
}

// Large lines are held apart from the small ones; squeezing out replaced progress lines must
// keep both kinds whole and in their places.
TEST(StdoutQueue, LargeLinesKeepTheirPlacesWhileReplacedProgressIsSqueezedOut) {
  StdoutQueue q;
  const std::string large(100000, 'L');
  q.push(Outgoing::result(RequestId::number(1), base::Json(large + "1")));
  for (std::uint32_t i = 1; i <= 2000; ++i) {
    BackupProgress big;  // run A's progress is a large line too
    big.attempt = i;
    big.last_activity_at = large;
    q.push(Outgoing::event(Event(std::move(big)), "A"));
    q.push(progress("B", i));
    if (i == 1000) q.push(Outgoing::result(RequestId::number(2), base::Json(large + "2")));
  }
  q.push(Outgoing::result(RequestId::number(3), base::Json(large + "3")));
  EXPECT_EQ(q.queued(), 5u);
  auto lines = write_all_closed(q);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["result"], large + "1");
  EXPECT_EQ(lines[1]["result"], large + "2");
  EXPECT_EQ(lines[2]["runId"], "A");
  EXPECT_EQ(lines[2]["data"]["attempt"], 2000);
  EXPECT_EQ(lines[2]["data"]["lastActivityAt"], large);
  EXPECT_EQ(lines[3]["runId"], "B");
  EXPECT_EQ(lines[3]["data"]["attempt"], 2000);
  EXPECT_EQ(lines[4]["result"], large + "3");
}

// Every line pushed by many producers is written exactly once, each producer's in its order.
TEST(StdoutQueue, ManyProducersEachLineOnceInProducerOrder) {
  StdoutQueue q;
  auto c = std::make_shared<Captured>();
  std::thread writer([&] { write_outgoing(q, std::make_unique<CaptureOutput>(c)); });
  constexpr int kProducers = 6, kEach = 5000;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i)
        q.push(Outgoing::event(Event(ServiceUp{std::to_string(p) + ":" + std::to_string(i)})));
    });
  for (auto& t : ps) t.join();
  ASSERT_TRUE(q.drain_wait(base::MonoClock::now() + std::chrono::seconds(60)));
  q.close();
  writer.join();
  auto lines = c->lines();
  ASSERT_EQ(lines.size(), std::size_t{kProducers} * kEach);
  std::vector<int> next(kProducers, 0);
  std::uint64_t seq = 0;
  for (const auto& l : lines) {
    ASSERT_EQ(l["seq"], ++seq);
    std::string e = l["data"]["endpoint"];
    int p = std::stoi(e.substr(0, e.find(':')));
    ASSERT_EQ(std::stoi(e.substr(e.find(':') + 1)), next[static_cast<std::size_t>(p)]++);
  }
}

}  // namespace
}  // namespace lk::sidecar

namespace lk::sidecar {
namespace {

// Standard error of the process, sent into a pipe while alive, so that a test waits for what
// is written there instead of guessing how long it takes. A thread reads the pipe as it fills.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    testing::make_pipe(fds);
    read_ = fds[0];
    saved_ = testing::dup_fd(2);
    testing::dup2_fd(fds[1], 2);
    testing::close_fd(fds[1]);
    reader_ = std::thread([this] {
      char buf[512];
      for (;;) {
        std::ptrdiff_t n = testing::read_some(read_, buf, sizeof buf);
        std::lock_guard lk(m_);
        if (n <= 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        got_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~StderrPipe() {
    restore();
    testing::close_fd(read_);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Waits until what was written holds `text`, or `limit` has passed.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return got_.find(text) != std::string::npos; });
  }

  // Puts standard error back and gives everything written while it was captured.
  std::string restore() {
    if (saved_ >= 0) {
      testing::dup2_fd(saved_, 2);
      testing::close_fd(saved_);
      saved_ = -1;
      // The write end is gone: the pipe ends after what is still in it.
      reader_.join();
    }
    std::lock_guard lk(m_);
    return got_;
  }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string got_;
  bool ended_ = false;
};

TEST(StdoutQueue, AStalledProducerWarnsOncePerPush) {
  StdoutQueue q(std::chrono::milliseconds(5), std::chrono::milliseconds(30));
  for (std::size_t i = 0; i < kQueueCapacity; ++i) q.push(Outgoing::event(Event(ServiceUp{"x"})));
  StderrPipe err;
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(Outgoing::event(Event(ServiceUp{"late"})));
    pushed = true;
  });
  const std::string warning =
      "morvel: stdout has not drained for 30 s; the sidecar keeps working\n";
  EXPECT_TRUE(err.wait_for(warning, std::chrono::seconds(20)));
  // Ten more warning periods with the producer still waiting: a second warning would come.
  EXPECT_FALSE(err.wait_for(warning + warning, std::chrono::milliseconds(300)));
  EXPECT_FALSE(pushed.load());
  q.close();  // a closed queue discards the waiting item and lets the producer go
  producer.join();
  EXPECT_EQ(err.restore(), warning);
}

// The standard streams carry bytes as they are: a line feed stays one byte (no carriage return
// is added on the way out or taken away on the way in), and a Ctrl-Z byte is data, not the end.
TEST(StandardStreams, BytesPassUnchangedBothWays) {
  const std::string bytes = std::string("{\"a\":1}\n\r\n") + '\x1a' + "after\n\xc3\xa9\n";
  int fds[2];
  testing::make_pipe(fds);
  {
    HostOutput out(fds[1]);
    ASSERT_TRUE(out.write_all(bytes));
    ASSERT_TRUE(out.flush());
  }
  testing::close_fd(fds[1]);
  std::string got;
  char buf[64];
  for (std::ptrdiff_t n; (n = testing::read_some(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  testing::close_fd(fds[0]);
  EXPECT_EQ(got, bytes);

  testing::make_pipe(fds);
  ASSERT_TRUE(testing::write_all(fds[1], bytes));
  testing::close_fd(fds[1]);
  HostInput in(fds[0]);
  std::string read;
  for (;;) {
    auto chunk = in.fill_buf();
    ASSERT_TRUE(chunk) << chunk.error();
    if (chunk->empty()) break;  // the writing end closed: the end of input, not an error
    read.append(chunk->data(), chunk->size());
    in.consume(chunk->size());
  }
  testing::close_fd(fds[0]);
  EXPECT_EQ(read, bytes);
}

// A reader that went away turns the next write into a failure with the system's text, not a
// silent loss or the end of the process.
TEST(StandardStreams, AWriteToAPipeWithoutReaderFails) {
#ifndef _WIN32
  // As the program's main does.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
#endif
  int fds[2];
  testing::make_pipe(fds);
  testing::close_fd(fds[0]);
  HostOutput out(fds[1]);
  ASSERT_TRUE(out.write_all("line\n"));  // still in the buffer
  auto r = out.flush();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  testing::close_fd(fds[1]);
#ifndef _WIN32
  std::signal(SIGPIPE, previous);
#endif
}

}  // namespace
}  // namespace lk::sidecar
