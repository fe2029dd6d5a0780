// A backup attempt on a thread of its own, waited for by the request's thread. A destination
// that stops answering leaves a call of the attempt blocked in the kernel; the request's thread
// then ends the run on its own once the call has waited past a bound, from what the run made
// durable, and lets the stuck thread be: it can start no new call on the destination, and
// nothing it reports reaches the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "lk/backup/engine/errors.hpp"
#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/base/result.hpp"
#include "lk/store/fs/watched_fs.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::sidecar {

// How long a call on the destination may wait before its run ends without it.
struct StuckBounds {
  // From the run's cancel (or the call's start, if later) on.
  std::chrono::milliseconds after_cancel{15'000};
  // Without a cancel: a call that only waits for the volume to answer,
  std::chrono::milliseconds quick{60'000};
  // and one that may move much data on a healthy volume (a copy, a sync, a tree removed).
  std::chrono::milliseconds bulk{600'000};
};

// The attempts whose threads still run, those that a run was declared over without included.
class AttemptThreads {
 public:
  void started();
  void ended();
  [[nodiscard]] std::size_t running() const;
  // Whether none runs by `deadline`.
  [[nodiscard]] bool wait_none(base::Instant deadline) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::size_t running_ = 0;
};

// The attempt, on its thread, reporting through the given reporter.
using AttemptJob =
    std::function<Result<backup::AttemptOutcome, backup::BackupError>(backup::RunReporter&)>;

// Facts of the run that its end is told with when the attempt cannot tell it.
struct RunFacts {
  std::string udid;
  std::string snapshot_path;
  backup::RequestedMode requested = backup::RequestedMode::Auto;
};

// Runs `job` on a thread of its own and returns its result; or, once a call in `watch` has
// waited past its bound, declares the run over and returns its end from what is durable: a run
// not accepted yet fails (cancelled, or the destination stopped answering); an accepted one ends
// resumable from its last commit.
[[nodiscard]] Result<backup::AttemptOutcome, backup::BackupError> run_watched_attempt(
    AttemptJob job, const std::shared_ptr<store::CallWatch>& watch, const RunFacts& facts,
    backup::RunReporter& reporter, const wire::CancelToken& cancel, const StuckBounds& bounds,
    const std::shared_ptr<AttemptThreads>& threads);

// The error of a run whose destination stopped answering; `waited` is the bound it passed.
[[nodiscard]] backup::BackupError stopped_answering(std::chrono::milliseconds waited);

}  // namespace lk::sidecar
