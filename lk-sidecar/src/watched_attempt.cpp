/*
 * Runs one backup attempt on its own thread and lets the caller stop waiting when a call on the
 * destination stays out past its bound. The attempt reports through a gate and leaves its result
 * or exception in a shared state; the waiting thread sleeps on that state until an end, a cancel
 * or the next due moment wakes it. An attempt that ends in time has its own result or exception
 * passed on. Otherwise the gate is closed and an end is built from what the gate recorded. The
 * gate, the state and the thread count are held by shared_ptr, because the attempt's thread can
 * outlive the call that started it.
 */
#include "lk/sidecar/watched_attempt.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "lk/base/log.hpp"
#include "lk/base/thread.hpp"
#include "lk/store/fs/path_text.hpp"
#include "lk/store/run/resume_token.hpp"

namespace lk::sidecar {

namespace {

constexpr std::string_view kTarget = "lk_sidecar::dispatch";
using Ended = Result<backup::AttemptOutcome, backup::BackupError>;
using std::chrono::milliseconds;

// The reporter the attempt's thread talks to. It passes everything on until it is closed, and
// keeps what the run's end is told with if the attempt cannot tell it. Closing waits for a
// report under way, so none reaches the host after the run's end.
class GatedReporter final : public backup::RunReporter {
 public:
  explicit GatedReporter(backup::RunReporter& target) : target_(&target) {}

  void close() {
    // Reports call the target with this mutex held, which is what makes closing wait. A target
    // must therefore not call back into this object from a report, or it would deadlock.
    std::lock_guard g(m_);
    target_ = nullptr;
  }
  struct Seen {
    std::optional<std::string> planned;
    std::optional<std::string> token;
    std::optional<backup::ModeReport> mode;
    backup::Counters counters;
  };
  [[nodiscard]] Seen seen() const {
    std::lock_guard g(m_);
    // Copied under the lock, since a stuck attempt may come back and report again while the end is
    // being built.
    return seen_;
  }

  base::FmtResult describe(base::Formatter& f) const override { return f.write("GatedReporter"); }
  void on_accepted(std::string_view planned, std::string_view resume_token,
                   std::uint32_t attempt) override {
    std::lock_guard g(m_);
    seen_.planned = std::string(planned);
    seen_.token = std::string(resume_token);
    if (target_ != nullptr) target_->on_accepted(planned, resume_token, attempt);
  }
  void on_phase(const backup::Phase& phase, std::uint32_t attempt) override {
    std::lock_guard g(m_);
    if (target_ != nullptr) target_->on_phase(phase, attempt);
  }
  void on_mode(const backup::ModeReport& report) override {
    std::lock_guard g(m_);
    seen_.mode = report;
    if (target_ != nullptr) target_->on_mode(report);
  }
  void on_progress(const backup::ProgressSnapshot& snapshot) override {
    std::lock_guard g(m_);
    // Each snapshot replaces the one before, so these are the newest counters and not a sum. They
    // are recorded even after closing, like the token and the mode.
    seen_.counters = snapshot.counters;
    if (target_ != nullptr) target_->on_progress(snapshot);
  }
  void on_notice(const backup::Notice& notice) override {
    std::lock_guard g(m_);
    if (target_ != nullptr) target_->on_notice(notice);
  }
  bool wants_kept_files() const override {
    std::lock_guard g(m_);
    return target_ != nullptr && target_->wants_kept_files();
  }
  void on_kept_file(const backup::KeptFileReport& report) override {
    std::lock_guard g(m_);
    if (target_ != nullptr) target_->on_kept_file(report);
  }
  // A run already declared over publishes nothing.
  bool begin_publishing() override {
    std::lock_guard g(m_);
    return target_ != nullptr && target_->begin_publishing();
  }

 private:
  mutable std::mutex m_;
  backup::RunReporter* target_;
  Seen seen_;
};

// Shared by the attempt's thread and the thread that waits for it.
struct Waiting {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Ended> ended;
  // What the attempt threw, passed on to the waiting thread as if it had run there.
  std::exception_ptr thrown;
  bool cancel_seen = false;
};

class WakeOnCancel final : public wire::CancelHook {
 public:
  explicit WakeOnCancel(std::shared_ptr<Waiting> waiting) : waiting_(std::move(waiting)) {}
  base::FmtResult describe(base::Formatter& f) const override { return f.write("WakeOnCancel"); }
  void wake() override {
    std::lock_guard g(waiting_->m);
    // Set under the mutex the waiter holds while it checks, so a cancel between its check and its
    // sleep is not lost.
    waiting_->cancel_seen = true;
    waiting_->cv.notify_all();
  }

 private:
  std::shared_ptr<Waiting> waiting_;
};

// The token of the run's last commit: the one given at acceptance, moved on to the last commit
// the watch saw.
std::string last_commit_token(const std::string& accepted, std::uint64_t committed) {
  // With last_seq 4 in the accepted token and 7 committed, the result carries 7. With 4 or fewer
  // committed, or a token that does not decode, the accepted text is returned unchanged.
  auto token = store::decode_resume_token(accepted);
  if (!token || committed <= token->last_seq) return accepted;
  token->last_seq = committed;
  return store::encode_resume_token(*token);
}

Ended declared_end(const GatedReporter::Seen& seen, const RunFacts& facts,
                   std::optional<backup::BackupError> cancelled, milliseconds waited,
                   std::uint64_t committed) {
  backup::BackupError error = cancelled ? *cancelled : stopped_answering(waited);
  // Without a token the run was not accepted, so there is nothing to resume and the end is a plain
  // error.
  if (!seen.token) return make_unexpected(std::move(error));
  backup::AttemptOutcome out;
  if (seen.mode) {
    out.mode = *seen.mode;
  } else {
    out.mode.planned = seen.planned.value_or(std::string());
    out.mode.requested = facts.requested;
  }
  out.profile = std::string(backup::kScreeningProfile);
  out.data_root = store::path_text(store::path_from_utf8(facts.snapshot_path) /
                                   store::path_from_utf8(facts.udid));
  out.counters = seen.counters;
  out.total = seen.counters;
  // Decided before the error is moved away below. A cancel whose reason maps to an error that is
  // not is_cancelled() ends as Failed.
  out.outcome = error.is_cancelled() ? backup::Outcome::Cancelled : backup::Outcome::Failed;
  out.error = std::move(error);
  out.resumable = true;
  out.resume_token = last_commit_token(*seen.token, committed);
  return out;
}

}  // namespace

void AttemptThreads::started() {
  std::lock_guard g(m_);
  ++running_;
}

void AttemptThreads::ended() {
  std::lock_guard g(m_);
  --running_;
  cv_.notify_all();
}

std::size_t AttemptThreads::running() const {
  std::lock_guard g(m_);
  return running_;
}

bool AttemptThreads::wait_none(base::Instant deadline) const {
  std::unique_lock g(m_);
  // The count is tested before any sleep, so with no thread running this is true even for a
  // deadline already past; false means threads were still running at the deadline.
  return cv_.wait_until(g, deadline, [&] { return running_ == 0; });
}

backup::BackupError stopped_answering(milliseconds waited) {
  return backup::BackupError::destination_write_failed(
      fmt::format("the destination stopped answering: a call on it has not returned in {} s",
                  waited.count() / 1000));
}

Ended run_watched_attempt(AttemptJob job, const std::shared_ptr<store::CallWatch>& watch,
                          const RunFacts& facts, backup::RunReporter& reporter,
                          const wire::CancelToken& cancel, const StuckBounds& bounds,
                          const std::shared_ptr<AttemptThreads>& threads) {
  auto gate = std::make_shared<GatedReporter>(reporter);
  auto waiting = std::make_shared<Waiting>();
  // Counted before the thread exists, so wait_none cannot miss one that has yet to run; a failed
  // spawn takes the count back.
  threads->started();
  auto worker = base::spawn_named(
      "lk-backup-attempt", [job = std::move(job), gate, waiting, threads]() mutable {
        {
          std::optional<Ended> ended;
          std::exception_ptr thrown;
          // An exception leaving the thread's function would terminate the process, so it is
          // carried over to the waiter instead.
          try {
            ended.emplace(job(*gate));
          } catch (...) {
            thrown = std::current_exception();
          }
          job = nullptr;  // what the attempt holds goes before its end is told
          std::lock_guard g(waiting->m);
          waiting->ended = std::move(ended);
          waiting->thrown = std::move(thrown);
          waiting->cv.notify_all();
        }
        // Outside the block, so the lock and the locals are gone before the thread stops being
        // counted.
        threads->ended();
      });
  if (!worker) {
    threads->ended();
    gate->close();
    return make_unexpected(backup::BackupError::internal(
        fmt::format("cannot start the attempt's thread: {}", worker.error().message())));
  }
  base::let_run(std::move(*worker));

  auto hook = std::make_shared<WakeOnCancel>(waiting);
  // Hooked up before the lock below is taken, because wake() locks the same mutex.
  cancel.add_hook(hook);

  std::optional<base::Instant> cancelled_at;
  std::unique_lock g(waiting->m);
  for (;;) {
    if (waiting->thrown) {
      std::exception_ptr thrown = waiting->thrown;
      g.unlock();
      gate->close();
      std::rethrow_exception(thrown);
    }
    // Looked at before the bounds, so an attempt that ended just as its bound passed still tells
    // its own end.
    if (waiting->ended) {
      Ended ended = std::move(*waiting->ended);
      g.unlock();
      gate->close();
      return ended;
    }
    const base::Instant now = base::MonoClock::now();
    // Keeps the first moment the cancel was noticed; later wakes must not push the limit after a
    // cancel further out.
    if (!cancelled_at && (waiting->cancel_seen || cancel.is_cancelled())) cancelled_at = now;
    const store::CallWatch::InFlight calls = watch->in_flight();
    // The first moment a call under way passes its bound; with none under way, a call that
    // starts now is the earliest that can.
    base::Instant due = now + (cancelled_at ? bounds.after_cancel : bounds.quick);
    milliseconds bound = bounds.quick;
    auto consider = [&](std::optional<base::Instant> start, milliseconds limit) {
      if (!start) return;
      const base::Instant at = *start + limit;
      if (at < due) {
        due = at;
        bound = limit;
      }
    };
    if (cancelled_at) {
      if (auto oldest = calls.oldest())
        consider(std::max(*oldest, *cancelled_at), bounds.after_cancel);
    }
    consider(calls.quick, bounds.quick);
    consider(calls.bulk, bounds.bulk);
    if (now >= due) {
      // Released before the cancel below, whose hook locks this mutex.
      g.unlock();
      watch->declare_over();
      gate->close();
      std::optional<backup::BackupError> cancelled;
      // Read before the token is cancelled with Parent below, so that this function's own cancel
      // is not taken for the reason.
      if (cancelled_at) cancelled = backup::error_for_cancel_reason(cancel.reason());
      // What the stuck attempt holds of the device goes as soon as it can let go.
      cancel.cancel(wire::CancelReason::Parent);
      LK_WARN(kTarget,
              "the destination stopped answering: the run ends without the call under way, "
              "which is let be",
              {"bound_ms", static_cast<std::int64_t>(bound.count())},
              {"cancelled", cancelled_at.has_value()});
      return declared_end(gate->seen(), facts, std::move(cancelled), bound, watch->last_commit());
    }
    // A wake without cause does no harm: each pass works out the calls and the due moment afresh.
    waiting->cv.wait_until(g, due);
  }
}

}  // namespace lk::sidecar
