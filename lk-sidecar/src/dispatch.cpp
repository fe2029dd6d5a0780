#include "lk/sidecar/dispatch.hpp"

#include <algorithm>

#include "lk/base/log.hpp"

namespace lk::sidecar {

namespace {
constexpr std::string_view kTarget = "lk_sidecar::dispatch";
}

base::FmtResult Shared::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "Shared")
      .field("config", config)
      .field("sink", sink)
      .field("registry", registry)
      .field("next_generation", next_generation)
      .field("hello_done", hello_done)
      .field("started", base::InstantView{started})
      .field("log", log)
      .field("panicked", panicked)
      .field("suppress_run_events", suppress_run_events)
      .field("runs_ending", runs_ending)
      .field("stopping", stopping)
      .field("shutdown", shutdown)
      .field("encryption_running", encryption_running)
      .finish();
}

int shut_down_dispatcher(Shared& shared, bool now, const std::optional<RequestId>& requesting) {
  auto recorded = shared.shutdown.lock();
  if (*recorded) {
    if (requesting) shared.sink.push(Outgoing::result(requesting, base::Json::object()));
    return **recorded;
  }
  const auto began = base::MonoClock::now();
  const auto grace = now ? kGraceNow : kGraceGraceful;
  shared.stopping.store(true);

  if (requesting) shared.sink.push(Outgoing::result(requesting, base::Json::object()));

  // Let what is queued reach the host, but no longer than the rest of the grace period.
  auto rest = grace - std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() - began);
  shared.sink.shared->drain_wait(base::MonoClock::now() + std::max<std::chrono::nanoseconds>(kLeastDrain, rest));

  // Log records stop reaching the host before the queue closes.
  auto log_target = LogTarget::process();
  log_target->set_sink(std::nullopt);
  log_target->close_file();
  shared.sink.shared->close();

  int code = shared.panicked.load() ? 70 : 0;
  *recorded = static_cast<std::uint8_t>(code);
  return code;
}

int read_requests(Shared& shared, HostInput& input) {
  // Request intake arrives with the dispatcher; until then lines are read and set aside.
  for (;;) {
    auto buf = input.fill_buf();
    if (!buf) {
      LK_INFO(kTarget, "stdin failed (" + buf.error() + "): shutting down");
      break;
    }
    if (buf->empty()) {
      LK_INFO(kTarget, "stdin closed: shutting down");
      break;
    }
    input.consume(buf->size());
  }
  return shut_down_dispatcher(shared, false, std::nullopt);
}

}  // namespace lk::sidecar

namespace lk::sidecar {

void stdin_thread_main(base::Sender<int> exit_tx, std::shared_ptr<Shared> shared, std::unique_ptr<HostInput> input) {
  int code = read_requests(*shared, *input);
  (void)exit_tx.send(code);
  shared.reset();
  input.reset();
  exit_tx.reset();
}

}  // namespace lk::sidecar
