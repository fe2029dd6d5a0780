// The device part of one backup attempt: the writer, setup with its retries,
// serving, teardown, and the decision of how the session ended.
#pragma once

#include <functional>
#include <string>

#include "lk/backup/engine/context.hpp"
#include "lk/backup/engine/notifications.hpp"

namespace lk::backup {

// The session's seams: how threads start and where Info.plist's GUID comes
// from (null: the operating system's random source).
struct SessionSeams {
  ThreadStarter start_thread = default_thread_starter();
  std::function<std::string()> new_guid;
};

// Never fails otherwise: every failure is inside the result. The run store is
// back in the context when it returns, unless it was lost.
[[nodiscard]] SessionResult run_device_session(AttemptContext& context,
                                               const SessionSeams& seams = {});

// A new version-4 UUID as 32 upper-case hex digits; none when the random source
// fails.
[[nodiscard]] std::optional<std::string> random_guid();

}  // namespace lk::backup
