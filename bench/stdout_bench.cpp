// Output lines per second through the queue and the writer, and the cost of a log event
// below the configured level.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "lk/base/log.hpp"
#include "lk/sidecar/log_layer.hpp"
#include "lk/sidecar/stdio.hpp"

namespace {

using namespace lk::sidecar;

void BM_LinesToDevNull(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int per_producer = 200000;
  for (auto _ : state) {
    StdoutQueue q;
    int fd = ::open("/dev/null", O_WRONLY);
    std::thread writer([&] { write_outgoing(q, std::make_unique<HostOutput>(fd)); });
    std::vector<std::thread> ps;
    for (int p = 0; p < producers; ++p)
      ps.emplace_back([&] {
        for (int i = 0; i < per_producer; ++i)
          q.push(Outgoing::event(Event(PairWaiting{"00008030-001A35E22E38802E", PairWaitReason::DialogPending,
                                                   static_cast<std::uint32_t>(i), 1234})));
      });
    for (auto& t : ps) t.join();
    q.drain_wait(lk::base::MonoClock::now() + std::chrono::seconds(60));
    q.close();
    writer.join();
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * producers * per_producer);
  state.SetLabel("lines");
}
BENCHMARK(BM_LinesToDevNull)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: one thread making, formatting and writing the same lines to /dev/null
// through the same 64 KiB buffer, with no queue in between.
void BM_BaselineFormatToDevNull(benchmark::State& state) {
  const int lines = 200000;
  for (auto _ : state) {
    int fd = ::open("/dev/null", O_WRONLY);
    {
      HostOutput out(fd);
      std::string line;
      for (int i = 0; i < lines; ++i) {
        Outgoing item = Outgoing::event(Event(PairWaiting{"00008030-001A35E22E38802E", PairWaitReason::DialogPending,
                                                          static_cast<std::uint32_t>(i), 1234}));
        line.clear();
        std::string ts = lk::base::format_timestamp(lk::base::SystemTime::now());
        item.render(line, static_cast<std::uint64_t>(i + 1), ts);
        line += '\n';
        if (!out.write_all(line)) std::abort();
      }
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetLabel("lines");
}
BENCHMARK(BM_BaselineFormatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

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
