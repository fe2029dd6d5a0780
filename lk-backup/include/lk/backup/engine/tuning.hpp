// The engine's timings and its clocks, as seams: production uses the defaults
// and the real clocks; tests shrink the timings and drive a manual clock so
// they run in milliseconds.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "lk/base/time.hpp"

namespace lk::backup {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct EngineTuning {
  // Session timings handed to the device session.
  nanoseconds setup_retry_delay = seconds(30);
  nanoseconds handshake_deadline = seconds(10);
  nanoseconds teardown_budget = seconds(3);
  nanoseconds probe_deadline = seconds(1);
  // How long one wait for the writer's next event lasts.
  nanoseconds writer_slice = seconds(1);
  // The step of waits that must notice a cancel (the retry delay's).
  nanoseconds wait_step = milliseconds(20);
  // Progress is reported at least this often while nothing changes.
  nanoseconds progress_heartbeat = seconds(5);
  // The writer measures free space again at least this often while a file is
  // written.
  nanoseconds guard_interval = seconds(5);
  // ... and after this many bytes (more than 268,435,455).
  std::uint64_t guard_bytes = 268435456;
  // The window of the throughput samples, and the width of one sample.
  nanoseconds throughput_window = seconds(10);
  nanoseconds throughput_sample = seconds(1);
  // A validated base is remembered this long.
  nanoseconds base_cache_ttl = seconds(600);
  // The report interval is never shorter than this.
  nanoseconds min_report_interval = milliseconds(100);
};

// The two clocks the engine reads. The real one is shared and stateless.
class Clock {
public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual base::Instant mono_now() const = 0;
  [[nodiscard]] virtual base::SystemTime system_now() const = 0;
  [[nodiscard]] static std::shared_ptr<const Clock> real();
};

// A clock that moves only when told; for tests.
class ManualClock final : public Clock {
public:
  ManualClock();
  [[nodiscard]] base::Instant mono_now() const override;
  [[nodiscard]] base::SystemTime system_now() const override;
  // Moves both clocks forward.
  void advance(nanoseconds d);
  // Moves the system clock alone (it may go backwards).
  void set_system(base::SystemTime t);
  void set_mono(base::Instant t);

private:
  mutable std::mutex m_;
  base::Instant mono_;
  base::SystemTime system_;
};

} // namespace lk::backup
