/*
 * Tracks how far one backup attempt has got and tells its reporter about phases, progress and kept
 * files. enter_phase decides whether a new phase is let through, and each accepted one closes the
 * timing of the phase before it. Received bytes feed the counters and a sliding window of samples,
 * from which the throughput is worked out whenever a snapshot is taken. The changed flag links the
 * two halves of progress reporting: updates set it, and report_progress clears it.
 */
#include "lk/backup/engine/progress.hpp"

#include <algorithm>
#include <limits>

#include "lk/base/log.hpp"

namespace lk::backup {

namespace {

constexpr std::string_view kReportTarget = "lk_backup::report";

bool is_passcode(RunPhase p) {
  return p == RunPhase::WaitingForPasscode || p == RunPhase::PasscodeAccepted;
}

// A phase without a rank counts as 0.
std::uint8_t rank_of(RunPhase p) { return phase_rank(p).value_or(0); }

nanoseconds saturating_sum(nanoseconds a, nanoseconds b) {
  if (b.count() > 0 && a.count() > std::numeric_limits<nanoseconds::rep>::max() - b.count())
    return nanoseconds::max();
  return a + b;
}

// The timing is closed first, because it is booked under the phase that is still current.
void make_current(AttemptProgress& p, const Phase& phase) {
  close_phase_timing(p);
  p.phase = phase;
  p.reporter->on_phase(phase, p.attempt);
}

// Only this raises highest_rank. Passcode phases go straight to make_current, so a prompt does not
// move the attempt forward.
void general_step(AttemptProgress& p, const Phase& phase) {
  std::uint8_t rank = rank_of(phase.kind);
  p.highest_rank = p.entered ? std::max(p.highest_rank, rank) : rank;
  p.entered = true;
  make_current(p, phase);
}

}  // namespace

// The reporter is kept as a plain pointer and must outlive this object. A null clock is replaced
// by the real one.
AttemptProgress::AttemptProgress(RunReporter& reporter_in, std::string mode_in,
                                 std::uint32_t attempt_in, std::uint64_t progress_interval_ms,
                                 std::shared_ptr<const Clock> clock_in, EngineTuning tuning_in)
    : reporter(&reporter_in),
      mode(std::move(mode_in)),
      attempt(attempt_in),
      clock(clock_in ? std::move(clock_in) : Clock::real()),
      tuning(tuning_in) {
  // A requested interval of 0 ends up as the tuning's minimum.
  report_interval = std::max<nanoseconds>(base::saturating_millis(progress_interval_ms),
                                          tuning.min_report_interval);
  phase_started = clock->mono_now();
  last_activity_at = clock->system_now();
}

// Setting the same activity again leaves changed alone, so it causes no report.
void AttemptProgress::set_activity(Activity next) {
  if (next != activity) {
    activity = next;
    changed = true;
  }
}

void enter_phase(AttemptProgress& p, const Phase& phase) {
  const RunPhase next = phase.kind;
  const bool cur_passcode = p.phase && is_passcode(p.phase->kind);
  // Gate.
  if (is_passcode(next)) {
    if (p.entered && p.highest_rank >= 7) return;
  } else if (p.entered) {
    std::uint8_t rank = rank_of(next);
    // Ranks must rise, except that a phase interrupted by a passcode prompt may be entered again.
    // With highest_rank at 4, rank 4 passes during a passcode phase but not otherwise, and rank 3
    // never does.
    if (!(rank > p.highest_rank || (cur_passcode && rank == p.highest_rank))) return;
  }
  // The same phase again.
  if (p.phase && p.phase->kind == next) {
    if (next == RunPhase::Negotiated) {
      if (p.phase->protocol_version == phase.protocol_version) return;  // NaN never equals
      general_step(p, phase);
    } else if (next == RunPhase::WaitingForPasscode) {
      if (p.phase->password_protected == phase.password_protected) return;
      // The same prompt with another password_protected value is reported anew; its time so far is
      // booked under the same word.
      make_current(p, phase);
    }
    return;
  }
  if (is_passcode(next)) {
    make_current(p, phase);
    return;
  }
  // Work that goes on without a dismissal having been seen implies the passcode was accepted, so
  // that phase is reported first.
  if ((next == RunPhase::DeviceDeciding || next == RunPhase::Receiving ||
       next == RunPhase::Moving) &&
      p.phase && p.phase->kind == RunPhase::WaitingForPasscode) {
    make_current(p, Phase::of(RunPhase::PasscodeAccepted));
  }
  general_step(p, phase);
}

// Keeps one entry per phase word: 10 s of a phase, a prompt, then 5 s more of it give 15 s. The
// start time is reset even without a phase, so no span is counted twice.
void close_phase_timing(AttemptProgress& p) {
  const base::Instant now = p.now();
  if (p.phase) {
    nanoseconds elapsed = now > p.phase_started ? now - p.phase_started : nanoseconds(0);
    std::string_view word = wire_word(p.phase->kind);
    auto it = std::find_if(p.timings.begin(), p.timings.end(),
                           [&](const PhaseDuration& d) { return d.phase == word; });
    if (it != p.timings.end())
      it->duration = saturating_sum(it->duration, elapsed);
    else
      p.timings.push_back(PhaseDuration{std::string(word), elapsed});
  }
  p.phase_started = now;
}

// Bytes in the window divided by its whole seconds, at least 1: 50,000,000 bytes in a 10 s window
// give 5,000,000.
std::uint64_t throughput_bps(const AttemptProgress& p) {
  // Samples are pruned only when data arrives; one that aged out of the window while nothing
  // came counts no more, so a stalled transfer reads 0.
  const base::Instant now = p.now();
  std::uint64_t sum = 0;
  for (const auto& s : p.samples)
    if (now <= s.time || now - s.time <= p.tuning.throughput_window) sum = sat_add(sum, s.bytes);
  auto window = std::chrono::duration_cast<seconds>(p.tuning.throughput_window).count();
  return sum / static_cast<std::uint64_t>(std::max<std::int64_t>(window, 1));
}

ProgressSnapshot progress_snapshot(const AttemptProgress& p) {
  ProgressSnapshot s;
  s.percent = p.percent;
  s.device_percent_raw = p.device_percent_raw;
  s.last_activity_at = p.last_activity_at;
  s.last_file_at = p.last_file_at;
  s.mode = p.mode;
  s.counters = p.counters;
  s.throughput_bps = throughput_bps(p);
  s.free_bytes = p.free_bytes;
  s.attempt = p.attempt;
  s.required_seen = p.required_seen;
  s.reuse_method = p.reuse_method;
  s.activity = p.activity;
  return s;
}

void report_progress(AttemptProgress& p) {
  p.reporter->on_progress(progress_snapshot(p));
  p.last_report = p.now();
  p.changed = false;
}

// The first call reports at once. After that a change waits for report_interval, while the
// heartbeat reports even when nothing changed.
void maybe_report_progress(AttemptProgress& p) {
  if (!p.last_report) {
    report_progress(p);
    return;
  }
  const nanoseconds since = p.now() - *p.last_report;
  if ((p.changed && since >= p.report_interval) || since >= p.tuning.progress_heartbeat)
    report_progress(p);
}

// Has no heartbeat: without a change it stays silent.
void maybe_report_after_message(AttemptProgress& p) {
  if (!p.changed) return;
  if (!p.last_report || p.now() - *p.last_report >= p.report_interval) report_progress(p);
}

void record_received_bytes(AttemptProgress& p, std::uint64_t n) {
  p.counters.bytes_received = sat_add(p.counters.bytes_received, n);
  p.last_activity_at = p.clock->system_now();
  const base::Instant now = p.now();
  // Arrivals close together share one sample, stamped with the first one's time, which keeps the
  // list short. With a 250 ms sample, bytes at 0, 100, 200 and 300 ms make two samples.
  if (!p.samples.empty() &&
      (now < p.samples.back().time || now - p.samples.back().time < p.tuning.throughput_sample)) {
    p.samples.back().bytes = sat_add(p.samples.back().bytes, n);
  } else {
    p.samples.push_back(ThroughputSample{now, n});
  }
  while (!p.samples.empty() && now > p.samples.front().time &&
         now - p.samples.front().time > p.tuning.throughput_window)
    p.samples.pop_front();
  p.changed = true;
}

void report_early_read_file(AttemptProgress& p, EarlyReadFile kind, const Sha256& sha256,
                            std::uint64_t size, std::string host_path, KeptFileSource source) {
  if (!p.reporter->wants_kept_files()) return;
  // Counted per kind from 1, stopping at the maximum instead of wrapping to 0. Files the reporter
  // did not want are not counted.
  auto& count = p.early_read_counts[static_cast<std::size_t>(kind)];
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  LK_DEBUG(kReportTarget, "early-read file complete", {"file", variant_name(kind)},
           {"source", wire_word(source)}, {"sequence", count}, {"size", size});
  p.reporter->on_kept_file(
      KeptFileReport{sha256, std::move(host_path), size, p.attempt, count, source, kind});
}

}  // namespace lk::backup
