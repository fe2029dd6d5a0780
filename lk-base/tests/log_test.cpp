#include "lk/base/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lk::base::log {
namespace {

class CountingLayer final : public Layer {
 public:
  void on_new_span(SpanData&, Fields) override {}
  void on_record(SpanData&, Fields) override {}
  void on_event(const EventData& e) override {
    if (e.fields.size() == 2) events.fetch_add(1);
  }
  std::atomic<int> events{0};
};

// A thread that logs while the layer is installed sees either no layer or the whole of it;
// under ThreadSanitizer an unsynchronised publication shows as a race here. Events gathered
// at run time go through the span form.
TEST(LogLayer, InstalledWhileAnotherThreadLogs) {
  auto layer = std::make_shared<CountingLayer>();
  std::atomic<bool> installed{false};
  std::thread logger([&] {
    const Field fields[] = {Field("message", "m"), Field("n", 1)};
    bool last = false;
    while (!last) {
      last = installed.load();
      dispatch_event(Level::Error, "t", Parent::none(), Fields(fields));
    }
  });
  const bool took = set_global_layer(layer);
  installed.store(true);
  logger.join();
  if (!took) GTEST_SKIP() << "another test of this process installed its layer first";
  EXPECT_GE(layer->events.load(), 1);
}

}  // namespace
}  // namespace lk::base::log
