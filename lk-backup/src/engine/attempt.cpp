#include "lk/backup/engine/attempt.hpp"

namespace lk::backup {

Result<AttemptOutcome, BackupError> run_attempt_on(AttemptPorts, const BackupStartParams&,
                                                   RunReporter&, const wire::CancelToken&,
                                                   const AttemptEnvironment&) {
  return make_unexpected(BackupError::internal("the attempt runner is not built yet"));
}

Result<AttemptOutcome, BackupError> run_attempt(const EngineParts&, const BackupStartParams&,
                                                RunReporter&, const wire::CancelToken&) {
  return make_unexpected(BackupError::internal("the attempt runner is not built yet"));
}

}  // namespace lk::backup
