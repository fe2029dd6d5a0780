// One attempt of one backup run, from planning to its outcome.
#pragma once

#include <memory>

#include "lk/backup/engine/context.hpp"
#include "lk/backup/engine/errors.hpp"
#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/backup/engine/request.hpp"
#include "lk/backup/engine/session.hpp"
#include "lk/backup/engine/tuning.hpp"
#include "lk/base/result.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::backup {

// What an attempt runs with besides its ports: clocks, timings and seams.
struct AttemptEnvironment {
  std::shared_ptr<const Clock> clock;  // null: the real clocks
  EngineTuning tuning;
  SessionSeams seams;
};

// Runs one attempt against the live device, destination and formats built from
// `parts`. The error is returned only when the run was not accepted; once
// accepted, every failure is inside the outcome. Runs on the calling thread,
// which makes every reporter call.
[[nodiscard]] Result<AttemptOutcome, BackupError> run_attempt(const EngineParts& parts,
                                                              const BackupStartParams& request,
                                                              RunReporter& reporter,
                                                              const wire::CancelToken& cancel);

// The same against the given ports, which must outlive the call.
[[nodiscard]] Result<AttemptOutcome, BackupError> run_attempt_on(
    AttemptPorts ports, const BackupStartParams& request, RunReporter& reporter,
    const wire::CancelToken& cancel, const AttemptEnvironment& environment = {});

}  // namespace lk::backup
