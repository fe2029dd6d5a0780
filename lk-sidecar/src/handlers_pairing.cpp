// The handlers of "device.pair" and "device.disable_encryption", the two flows that wait for
// the device's user.
#include <thread>

#include "handlers_internal.hpp"
#include "lk/base/log.hpp"
#include "lk/sidecar/results.hpp"

namespace lk::sidecar::handlers {

namespace {

// A cancel that arrives while a backup holds the flow is noticed only at the next turn of the
// loop, so up to about 200 ms late.
constexpr auto kBackupHoldStep = std::chrono::milliseconds(200);

// Tells the host that the device waits for its user, then holds the flow while this device
// is being backed up; true when the request was cancelled during the hold.
PairWaitCallback pair_waiting_callback(Shared& shared, RequestId id, std::string udid,
                                       wire::CancelToken token) {
  // `shared` is held by reference and must outlive the callback; the id, udid and token are the
  // callback's own.
  return [&shared, id = std::move(id), udid = std::move(udid),
          token = std::move(token)](const PairWaitInfo& info) {
    // Every reason other than DialogPending is told as PasscodeRequired, so a reason added to the
    // pairing side needs its own case here.
    const PairWaitReason reason = info.reason == pairing::PairWaitReason::DialogPending
                                      ? PairWaitReason::DialogPending
                                      : PairWaitReason::PasscodeRequired;
    // Pushed before the hold, so the host hears of the wait even when a backup then keeps the flow
    // here for long.
    shared.sink.push(Outgoing::event(
        Event(PairWaiting{udid, reason, info.attempt, pairing::whole_millis(info.elapsed)}),
        std::nullopt, id));
    // The token is read only while a run matches: with no backup active the callback returns false
    // even for a cancelled request, and device_pair checks the token itself later.
    while (shared.registry->active_run_matches(udid)) {
      if (token.is_cancelled()) return true;
      std::this_thread::sleep_for(kBackupHoldStep);
    }
    return false;
  };
}

std::string_view outcome_word(pairing::PairingOutcome::Kind kind) {
  using K = pairing::PairingOutcome::Kind;
  switch (kind) {
    case K::Paired:
      return "paired";
    case K::AlreadyPaired:
      return "already_paired";
    case K::DialogPending:
      return "dialog_pending";
    case K::PasscodeRequired:
      return "passcode_required";
    case K::Denied:
      return "denied";
    case K::TimedOut:
      return "timed_out";
    case K::DeviceGone:
      return "device_gone";
    case K::Failed:
      return "failed";
  }
  return "failed";
}

// Null for every outcome without a lockdown error of its own, such as Paired or TimedOut; Failed
// passes on the one it carries, if any.
base::Json outcome_lockdown_error(const pairing::PairingOutcome& outcome) {
  using K = pairing::PairingOutcome::Kind;
  switch (outcome.kind()) {
    case K::DialogPending:
      return "PairingDialogResponsePending";
    case K::PasscodeRequired:
      return "PasswordProtected";
    case K::Denied:
      return "UserDeniedPairing";
    case K::Failed:
      // A Failed outcome must carry a failure, since it is dereferenced here unchecked.
      if (outcome.failure()->lockdown_error) return *outcome.failure()->lockdown_error;
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

HandlerResult device_pair(Shared& shared, const DevicePairParams& p, const Ticket& ticket,
                          const wire::CancelToken& token) {
  DeviceRegistry& registry = *shared.registry;
  auto device = registry.resolve_device(p.udid, token);
  if (!device) return std::move(device.error());
  std::optional<WaitPolicy> wait;
  if (p.wait_for_user)
    wait = WaitPolicy{p.wait_for_user->retry_every(), p.wait_for_user->max_wait()};

  // Declared outside the block so that the result outlives the device's guard; the initial value
  // is overwritten on the one path that leaves the block normally.
  Result<PairResult, ErrorBody> paired = make_unexpected(cancelled());
  {
    // The guard covers the whole pair_device call, the waits for the user and the backup hold
    // included, and is gone before the registry records the new trust.
    auto guard = registry.lock_device(p.udid, token);
    if (!guard) return cancelled();
    paired = registry.backend().pair_device(
        *device, wait, p.host_name, token, pair_waiting_callback(shared, ticket.id, p.udid, token));
  }
  if (!paired) return std::move(paired.error());

  using K = pairing::PairingOutcome::Kind;
  const K kind = paired->outcome.kind();
  const bool trusted = kind == K::Paired || kind == K::AlreadyPaired;
  // A pairing that succeeded is kept and told even when the request was cancelled meanwhile.
  if (token.is_cancelled() && !trusted) return cancelled();
  if (trusted) {
    bool changed = registry.record_reading(p.udid, std::nullopt, TrustState::Trusted, std::nullopt,
                                           std::nullopt);
    // A fresh pairing is announced in any case, AlreadyPaired only when record_reading returned
    // true.
    if (kind == K::Paired || changed)
      emit_trust_changed(shared.sink, p.udid, TrustState::Trusted, std::nullopt);
  }
  // Denied, timed out and the other unsuccessful outcomes are ordinary replies too; only a failed
  // Result above becomes an error.
  return base::Json{{"outcome", outcome_word(kind)},
                    {"lockdownError", outcome_lockdown_error(paired->outcome)},
                    {"attempts", paired->attempts},
                    {"elapsedMs", pairing::whole_millis(paired->elapsed)}};
}

HandlerResult disable_encryption(Shared& shared, DisableEncryptionParams&& p, const Ticket&,
                                 const wire::CancelToken& token) {
  // Copied first, because the next call takes the params away and the udid is still needed for the
  // lock.
  std::string udid = p.udid;
  drop_disable_encryption_params(std::move(p));
  auto guard = shared.registry->lock_device(udid, token);
  if (!guard) return cancelled();
  return not_available("device.disable_encryption");
}

}  // namespace lk::sidecar::handlers
