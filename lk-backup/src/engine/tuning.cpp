/*
 * Supplies time through the Clock interface, either from the real clocks or from a manual clock
 * that a mutex guards and that stands still until it is told to move.
 */
#include "lk/backup/engine/tuning.hpp"

namespace lk::backup {

namespace {
class RealClock final : public Clock {
 public:
  base::Instant mono_now() const override { return base::MonoClock::now(); }
  base::SystemTime system_now() const override { return base::SystemTime::now(); }
};
}  // namespace

std::shared_ptr<const Clock> Clock::real() {
  static const auto clock = std::make_shared<const RealClock>();
  return clock;
}

ManualClock::ManualClock() : mono_(base::MonoClock::now()), system_(base::SystemTime::now()) {}

base::Instant ManualClock::mono_now() const {
  std::lock_guard lk(m_);
  return mono_;
}

base::SystemTime ManualClock::system_now() const {
  std::lock_guard lk(m_);
  return system_;
}

void ManualClock::advance(nanoseconds d) {
  std::lock_guard lk(m_);
  mono_ += d;
  // Intervals are 100 ns long: advancing by 1 s adds 10,000,000, and a remainder under 100 ns is
  // dropped.
  system_.intervals += static_cast<std::uint64_t>(d.count() / 100);
}

void ManualClock::set_system(base::SystemTime t) {
  std::lock_guard lk(m_);
  system_ = t;
}

void ManualClock::set_mono(base::Instant t) {
  std::lock_guard lk(m_);
  mono_ = t;
}

}  // namespace lk::backup
