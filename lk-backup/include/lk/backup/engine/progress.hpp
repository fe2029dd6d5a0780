// One attempt's progress: its phase with the ordering rules, phase timings,
// counters, the throughput samples and the throttle of progress reports,
// notices and early-read file reports. Touched only by the attempt's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/backup/engine/tuning.hpp"
#include "lk/base/time.hpp"

namespace lk::backup {

struct ThroughputSample {
  base::Instant time;
  std::uint64_t bytes = 0;
};

struct AttemptProgress {
  // `reporter` is borrowed for the attempt and must outlive the progress.
  AttemptProgress(RunReporter &reporter, std::string mode,
                  std::uint32_t attempt, std::uint64_t progress_interval_ms,
                  std::shared_ptr<const Clock> clock = nullptr,
                  EngineTuning tuning = {});

  std::optional<double> percent;
  std::optional<double> device_percent_raw;
  std::deque<ThroughputSample> samples;
  std::vector<PhaseDuration> timings;
  nanoseconds report_interval;
  base::Instant phase_started;
  std::optional<base::Instant> last_report;
  std::optional<Phase> phase;
  RunReporter *reporter;
  std::string mode;
  Counters counters;
  base::SystemTime last_activity_at;
  std::uint64_t free_bytes = 0;
  std::optional<base::SystemTime> last_file_at;
  std::uint32_t attempt = 0;
  std::array<std::uint32_t, 5> early_read_counts{};
  bool entered = false;
  std::uint8_t highest_rank = 0;
  RequiredSeen required_seen;
  bool changed = false;
  std::optional<ReuseMethod> reuse_method;
  Activity activity = Activity::WaitingDevice;

  std::shared_ptr<const Clock> clock;
  EngineTuning tuning;

  // A different activity marks the progress changed.
  void set_activity(Activity next);
  void mark_changed() { changed = true; }
  [[nodiscard]] base::Instant now() const { return clock->mono_now(); }
};

// Applies the ordering rules; may call RunReporter::on_phase once or twice.
void enter_phase(AttemptProgress &progress, const Phase &phase);
// Adds the time since phase_started to the current phase's entry and restarts
// it.
void close_phase_timing(AttemptProgress &progress);
// The sum of the samples' bytes over the window, per second.
[[nodiscard]] std::uint64_t throughput_bps(const AttemptProgress &progress);
[[nodiscard]] ProgressSnapshot
progress_snapshot(const AttemptProgress &progress);
void report_progress(AttemptProgress &progress);
// The throttle of idle moments: first report, changed and the interval passed,
// or 5 s.
void maybe_report_progress(AttemptProgress &progress);
// The shorter form used after each handled DeviceLink message: no 5 s rule, and
// the first report only when something changed.
void maybe_report_after_message(AttemptProgress &progress);
void record_received_bytes(AttemptProgress &progress, std::uint64_t n);
void report_early_read_file(AttemptProgress &progress, EarlyReadFile kind,
                            const Sha256 &sha256, std::uint64_t size,
                            std::string host_path, KeptFileSource source);

} // namespace lk::backup
