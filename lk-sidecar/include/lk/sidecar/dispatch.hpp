// The dispatcher's state shared by every thread, the request reader and the shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lk/base/sync.hpp"
#include "lk/base/time.hpp"
#include "lk/sidecar/config.hpp"
#include "lk/sidecar/errors.hpp"
#include "lk/sidecar/log_layer.hpp"
#include "lk/sidecar/registry.hpp"
#include "lk/sidecar/stdio.hpp"

namespace lk::sidecar {

inline constexpr auto kGraceGraceful = std::chrono::milliseconds(4500);
inline constexpr auto kGraceNow = std::chrono::milliseconds(400);
inline constexpr auto kLeastDrain = std::chrono::milliseconds(50);

struct Shared {
  Shared(SidecarConfig cfg, EventSink s, std::shared_ptr<DeviceRegistry> reg)
      : config(std::move(cfg)), sink(std::move(s)), registry(std::move(reg)), started(base::MonoClock::now()) {}

  SidecarConfig config;
  EventSink sink;
  std::shared_ptr<DeviceRegistry> registry;
  std::atomic<std::uint64_t> next_generation{1};
  std::atomic<bool> hello_done{false};
  base::Instant started;
  base::Mutex<std::optional<LogHandle>> log;
  std::atomic<bool> panicked{false};
  std::atomic<bool> suppress_run_events{false};
  std::atomic<std::uint64_t> runs_ending{0};
  std::atomic<bool> stopping{false};
  base::Mutex<std::optional<std::uint8_t>> shutdown;  // the recorded exit code once shut down
  std::atomic<bool> encryption_running{false};

  base::FmtResult describe(base::Formatter& f) const;
};

// Only the first call acts; later calls answer their request, if any, and return the
// recorded code. 70 when a panic was caught, else 0.
int shut_down_dispatcher(Shared& shared, bool now, const std::optional<RequestId>& requesting);

// Reads request lines until the end of input or a read failure, then shuts down.
int read_requests(Shared& shared, HostInput& input);

}  // namespace lk::sidecar
