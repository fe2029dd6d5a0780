// Output lines per second through the queue and the writer, against one thread formatting and
// writing the same lines, and the cost of a log event below the configured level.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lk/base/log.hpp"
#include "lk/sidecar/log_layer.hpp"
#include "lk/sidecar/stdio.hpp"

namespace {

using namespace lk::sidecar;

// Standard output as the host sees it: a pipe whose far end a thread reads as fast as the
// lines come, so the writer pays for real writes and waits when the pipe is full.
class DrainedPipe {
 public:
  DrainedPipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
    drainer_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        ssize_t n = ::read(read_, buf.data(), buf.size());
        if (n > 0) {
          bytes_ += static_cast<std::uint64_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
      }
    });
  }
  int fd() const { return write_; }
  // Closes the writing end and waits until the reader has seen everything; the bytes read.
  std::uint64_t finish() {
    ::close(write_);
    drainer_.join();
    ::close(read_);
    return bytes_;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::uint64_t bytes_ = 0;
  std::thread drainer_;
};

Outgoing line_item(int i) {
  return Outgoing::event(
      Event(PairWaiting{"00008030-001A35E22E38802E", PairWaitReason::DialogPending,
                        static_cast<std::uint32_t>(i), 1234}));
}

// Lines pushed by 1 or 8 producers through the queue and the writer thread into a drained pipe;
// timed from the first push until the last line has been read from the pipe.
void BM_LinesThroughQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int per_producer = 200000;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    StdoutQueue q;
    DrainedPipe pipe;
    std::thread writer([&] { write_outgoing(q, std::make_unique<HostOutput>(pipe.fd())); });
    std::vector<std::thread> ps;
    for (int p = 0; p < producers; ++p)
      ps.emplace_back([&] {
        for (int i = 0; i < per_producer; ++i) q.push(line_item(i));
      });
    for (auto& t : ps) t.join();
    q.close();
    writer.join();
    bytes = pipe.finish();
  }
  state.SetItemsProcessed(state.iterations() * producers * per_producer);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.SetLabel("lines");
}
BENCHMARK(BM_LinesThroughQueue)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: one thread making, formatting and writing the same lines into the same kind
// of drained pipe through the same 64 KiB buffer, with no queue in between.
void BM_BaselineFormatToPipe(benchmark::State& state) {
  const int lines = 200000;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    DrainedPipe pipe;
    {
      HostOutput out(pipe.fd());
      std::string line;
      for (int i = 0; i < lines; ++i) {
        Outgoing item = line_item(i);
        line.clear();
        std::string ts = lk::base::format_timestamp(lk::base::SystemTime::now());
        item.render(line, static_cast<std::uint64_t>(i + 1), ts);
        line += '\n';
        if (!out.write_all(line)) std::abort();
      }
    }
    bytes = pipe.finish();
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.SetLabel("lines");
}
BENCHMARK(BM_BaselineFormatToPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogEventBelowLevel(benchmark::State& state) {
  auto target = LogTarget::process();
  target->store_level(3);  // info
  std::uint64_t n = 0;
  for (auto _ : state) {
    LK_DEBUG("lk_bench", "not recorded", {"n", n});
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_LogEventBelowLevel);

void BM_AtomicLoadBaseline(benchmark::State& state) {
  std::atomic<std::uint8_t> level{3};
  for (auto _ : state) benchmark::DoNotOptimize(level.load(std::memory_order_relaxed));
}
BENCHMARK(BM_AtomicLoadBaseline);

}  // namespace
