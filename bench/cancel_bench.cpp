// How long a cancel takes to end a read that is blocked on a socket: from the call of
// cancel() to the moment the reading thread has its result back. The baseline is the bare
// cost of waking a thread blocked in poll() through an eventfd, which is the floor of any
// design that wakes a poller.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lk/wire/cancel.hpp"
#include "lk/wire/tcp.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A thread that runs one blocking operation per round and notes when it returned.
class Blocker {
 public:
  explicit Blocker(std::function<void()> op) : op_(std::move(op)), thread_([this] { loop(); }) {}
  ~Blocker() {
    {
      std::lock_guard lk(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Starts a round and returns once the operation is about to block.
  void start() {
    std::unique_lock lk(m_);
    round_ = true;
    done_ = false;
    reading_ = false;
    cv_.notify_all();
    cv_.wait(lk, [&] { return reading_; });
  }
  // Waits up to `limit` for the round to end; its end time when it did.
  std::optional<Clock::time_point> wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, limit, [&] { return done_; })) return std::nullopt;
    return ended_;
  }

 private:
  void loop() {
    for (;;) {
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return round_ || quit_; });
        if (quit_) return;
        round_ = false;
        reading_ = true;
      }
      cv_.notify_all();
      op_();
      auto t = Clock::now();
      {
        std::lock_guard lk(m_);
        ended_ = t;
        done_ = true;
      }
      cv_.notify_all();
    }
  }

  std::function<void()> op_;
  std::mutex m_;
  std::condition_variable cv_;
  bool round_ = false, reading_ = false, done_ = false, quit_ = false;
  Clock::time_point ended_;
  std::thread thread_;
};

std::unique_ptr<lk::wire::TcpTransport> reader_end(int& peer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  peer = fds[1];
  auto t = lk::wire::TcpTransport::adopt(fds[0]);
  if (!t || !(*t)->set_read_timeout(std::nullopt)) std::abort();
  return std::move(*t);
}

// Gives the blocked thread time to enter poll() before the clock starts; not measured.
void let_it_block() { std::this_thread::sleep_for(200us); }

void run_rounds(benchmark::State& state, Blocker& blocker, const std::function<void()>& arm,
                const std::function<void()>& fire) {
  std::int64_t retries = 0;
  for (auto _ : state) {
    arm();
    blocker.start();
    let_it_block();
    auto t0 = Clock::now();
    fire();
    auto end = blocker.wait_done(100ms);
    while (!end) {  // the wake came before the read was pending; fire again
      ++retries;
      t0 = Clock::now();
      fire();
      end = blocker.wait_done(100ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(*end - t0).count());
  }
  state.counters["retries"] = static_cast<double>(retries);
}

void BM_CancelEndsBlockedRead(benchmark::State& state) {
  int peer = -1;
  auto transport = reader_end(peer);
  std::array<std::uint8_t, 64> buf{};
  Blocker blocker([&] { (void)transport->read(buf); });
  std::optional<lk::wire::CancelToken> token;
  run_rounds(
      state, blocker,
      [&] {
        token.emplace();
        transport->attach_cancel(*token);
      },
      [&] { token->cancel(lk::wire::CancelReason::User); });
  ::close(peer);
}
BENCHMARK(BM_CancelEndsBlockedRead)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The read is attached to a child two levels below the token that is cancelled.
void BM_CancelThroughTokenTreeEndsBlockedRead(benchmark::State& state) {
  int peer = -1;
  auto transport = reader_end(peer);
  std::array<std::uint8_t, 64> buf{};
  Blocker blocker([&] { (void)transport->read(buf); });
  std::optional<lk::wire::CancelToken> root, mid, leaf;
  run_rounds(
      state, blocker,
      [&] {
        root.emplace();
        mid = root->child();
        leaf = mid->child();
        transport->attach_cancel(*leaf);
      },
      [&] { root->cancel(lk::wire::CancelReason::Shutdown); });
  ::close(peer);
}
BENCHMARK(BM_CancelThroughTokenTreeEndsBlockedRead)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BaselineEventfdWakesPoll(benchmark::State& state) {
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Blocker blocker([&] {
    pollfd p{efd, POLLIN, 0};
    while (::poll(&p, 1, -1) <= 0) {
    }
    std::uint64_t v;
    (void)::read(efd, &v, sizeof v);
  });
  const std::uint64_t one = 1;
  run_rounds(
      state, blocker, [] {}, [&] { (void)::write(efd, &one, sizeof one); });
  ::close(efd);
}
BENCHMARK(BM_BaselineEventfdWakesPoll)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IsCancelled(benchmark::State& state) {
  lk::wire::CancelToken t;
  for (auto _ : state) benchmark::DoNotOptimize(t.is_cancelled());
}
BENCHMARK(BM_IsCancelled);

}  // namespace

// Registering and dropping many children or hooks under one token: the cost per entry must
// stay flat from 1k to 100k live entries. The baseline makes and drops the same shared
// objects into a plain vector, with no token involved.
void BM_LiveChildren(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    lk::wire::CancelToken root;
    std::vector<lk::wire::CancelToken> kids;
    kids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) kids.push_back(root.child());
    kids.clear();
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_LiveChildren)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

class NopHook final : public lk::wire::CancelHook {
 public:
  lk::base::FmtResult describe(lk::base::Formatter& f) const override { return f.write("NopHook"); }
  void wake() override {}
};

void BM_LiveHooks(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    lk::wire::CancelToken root;
    std::vector<std::shared_ptr<NopHook>> hooks;
    hooks.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      hooks.push_back(std::make_shared<NopHook>());
      root.add_hook(hooks.back());
    }
    hooks.clear();
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_LiveHooks)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One file operation at a time: a hook and a child come and go while 10,000 stay live.
void BM_ChurnBesideLiveEntries(benchmark::State& state) {
  lk::wire::CancelToken root;
  std::vector<lk::wire::CancelToken> kids;
  for (int i = 0; i < 10000; ++i) kids.push_back(root.child());
  for (auto _ : state) {
    auto hook = std::make_shared<NopHook>();
    root.add_hook(hook);
    lk::wire::CancelToken kid = root.child();
    benchmark::DoNotOptimize(kid);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChurnBesideLiveEntries);

void BM_BaselineSharedObjects(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::shared_ptr<NopHook>> v;
    std::vector<std::weak_ptr<NopHook>> w;
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      v.push_back(std::make_shared<NopHook>());
      w.push_back(v.back());
    }
    v.clear();
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_BaselineSharedObjects)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
