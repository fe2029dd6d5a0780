// A caught panic raises the shutdown flag before it logs: the log may wait for ever on a full
// output queue (or on an output thread that is the one that died), and the flag alone brings
// the shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dispatch_harness.hpp"
#include "lk/sidecar/log_layer.hpp"
#include "lk/sidecar/registry.hpp"
#include "lk/sidecar/run.hpp"
#include "lk/sidecar/stdio.hpp"

namespace lk::sidecar {
namespace {

TEST(Panic, TheFlagIsRaisedBeforeTheLogThatMayWaitForEver) {
  auto queue = std::make_shared<StdoutQueue>();
  auto registry = std::make_shared<DeviceRegistry>(std::make_shared<testing::FakeBackend>());
  auto shared = std::make_shared<Shared>(SidecarConfig{}, EventSink{queue}, registry);
  auto target = LogTarget::process();
  target->set_sink(EventSink{queue});
  // Nothing writes the queue out: once it is full, the panic's log waits for room.
  for (std::size_t i = 0; i < kQueueCapacity; ++i)
    queue->push(Outgoing::event(Event(ServiceUp{"x"})));

  std::thread panicking([&] { panic_handler(shared)("lk-req-7", "boom"); });
  // The queue offers no wake-up for a held producer, so this looks every millisecond.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queue->waiting_producers() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(queue->waiting_producers(), 1u) << "the panic's log never reached the full queue";
  EXPECT_TRUE(shared->panicked.load());

  queue->close();
  panicking.join();
  target->set_sink(std::nullopt);
}

}  // namespace
}  // namespace lk::sidecar
