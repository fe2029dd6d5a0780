// The pairing flow: keep the pair record usbmuxd holds when the device still accepts it,
// otherwise make a new one, ask the device to trust it until its user decides, save it through
// usbmuxd and prove it with a TLS session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/lockdown/mux_port.hpp"
#include "lk/lockdown/tls_connector.hpp"
#include "lk/pairing/error.hpp"
#include "lk/pairing/keys.hpp"
#include "lk/pairing/outcome.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::pairing {

// Retry intervals below this are raised to it: a host may ask for 0, which would otherwise
// send Pair requests and waiting notices as fast as the device answers.
inline constexpr std::chrono::milliseconds kLeastRetryInterval{100};

enum class PairWaitReason : std::uint8_t { DialogPending, PasscodeRequired };
[[nodiscard]] std::string_view variant_name(PairWaitReason reason);

// How long to wait for the user, and how often to ask again meanwhile.
struct WaitPolicy {
  std::chrono::nanoseconds retry_every{0};
  std::chrono::nanoseconds longest{0};
  base::FmtResult describe(base::Formatter& f) const;
};

struct PairWaitInfo {
  std::chrono::nanoseconds elapsed{0};  // since the first Pair request was about to go out
  std::uint32_t attempt = 0;            // Pair requests sent so far
  PairWaitReason reason = PairWaitReason::DialogPending;
  base::FmtResult describe(base::Formatter& f) const;
};

// Called on the flow's thread each time the device waits for its user; it may block. Its
// result is not consulted: the flow sees cancellation through its token.
using PairWaitCallback = std::function<bool(const PairWaitInfo&)>;

struct PairResult {
  PairingOutcome outcome = PairingOutcome::device_gone();
  std::chrono::nanoseconds elapsed{0};
  std::uint32_t attempts = 0;  // Pair requests sent
  base::FmtResult describe(base::Formatter& f) const;
};

// What the flow works with for one call.
struct PairingTarget {
  const lockdown::MuxPort& mux;
  lockdown::TlsConnector& tls;
  std::string udid;  // as usbmuxd reports it: the pair record's id
  std::uint32_t device_id = 0;
  std::optional<std::string> host_name;
};

// The whole flow. An error is a failure the host sees as an error; a device that went away
// (or a token cancelled because it did) is the DeviceGone outcome instead.
[[nodiscard]] Result<PairResult, PairingError> run_pairing_flow(const PairingTarget& target,
                                                                std::optional<WaitPolicy> wait,
                                                                const wire::CancelToken& token,
                                                                const PairWaitCallback& on_waiting);
// The same with the new record's keys from `keys` (generated when it is empty).
[[nodiscard]] Result<PairResult, PairingError> run_pairing_flow(const PairingTarget& target,
                                                                std::optional<WaitPolicy> wait,
                                                                const wire::CancelToken& token,
                                                                const PairWaitCallback& on_waiting,
                                                                const PairKeySource& keys);

// True when the failure shows the device detached or its connection lost.
[[nodiscard]] bool shows_device_gone(const PairingError& e);

// Whole milliseconds, saturating; a negative duration is 0.
[[nodiscard]] std::uint64_t whole_millis(std::chrono::nanoseconds d);

}  // namespace lk::pairing
