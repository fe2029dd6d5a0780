/*
 * Runs one pairing call from the stored record's check to the verified new record. Flow::run()
 * first tries the record usbmuxd holds; only when that step ends with neither an outcome nor an
 * error does pair() make keys, ask the device and save the result. Each step hands back an Ended,
 * and run() sends errors through finish_error(), which turns a lost device into an ordinary
 * outcome. The attempt counter and start time live in Flow, so one object serves one call. Records
 * and the accepting reply are wiped once they are no longer needed.
 */
#include "lk/pairing/flow.hpp"

#include <algorithm>
#include <limits>

#include "lk/base/log.hpp"
#include "lk/base/secret.hpp"
#include "lk/base/time.hpp"
#include "lk/lockdown/client.hpp"
#include "lk/lockdown/pair_record.hpp"
#include "lk/pairing/keys.hpp"
#include "lk/pairing/pair_request.hpp"
#include "lk/tls/connector.hpp"
#include "lk/wire/deadline.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::pairing {

using lockdown::LockdownClient;
using lockdown::LockdownError;
using lockdown::LockdownErrorCode;
using lockdown::PairRecord;
using std::chrono::nanoseconds;

std::string_view variant_name(PairWaitReason reason) {
  return reason == PairWaitReason::DialogPending ? "DialogPending" : "PasscodeRequired";
}

// The cast drops the fraction: 1,999,999 ns gives 1.
std::uint64_t whole_millis(nanoseconds d) {
  if (d.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint64_t>(ms);
}

base::FmtResult WaitPolicy::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "WaitPolicy")
      .field("retry_every_ms", whole_millis(retry_every))
      .field("longest_ms", whole_millis(longest))
      .finish();
}

base::FmtResult PairWaitInfo::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "PairWaitInfo")
      .field("elapsed_ms", whole_millis(elapsed))
      .field("attempt", attempt)
      .field("reason", reason)
      .finish();
}

base::FmtResult PairResult::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "PairResult")
      .field("outcome", outcome)
      .field("elapsed_ms", whole_millis(elapsed))
      .field("attempts", attempts)
      .finish();
}

namespace {

// A BadDevice answer counts as gone just like a broken connection; other usbmux errors do not.
bool mux_shows_gone(const usbmux::MuxError& e) {
  if (e.kind() == usbmux::MuxError::Kind::BadDevice) return true;
  const wire::TransportError* t = e.transport_error();
  return t != nullptr && wire::is_disconnect(*t);
}

PairingError lockdown_failure(LockdownError e) { return PairingError::from_lockdown(std::move(e)); }

// Gives a cancellation noticed between exchanges the same form as one reported by
// wait_until_deadline, so the error path treats both alike.
PairingError cancelled_transport() {
  return lockdown_failure(LockdownError::transport(wire::TransportError::cancelled()));
}

// Kinds other than string and data give none, which pair() reports as a missing DevicePublicKey.
std::optional<lockdown::Bytes> value_bytes(const wire::plist::Value& v) {
  if (const auto* s = v.as_string()) return lockdown::Bytes(s->begin(), s->end());
  if (const auto* d = v.as_data()) return *d;
  return std::nullopt;
}

// What one step of the flow ends with: go on, an outcome, or a failure for the error path.
struct Ended {
  // At most one of the two is set. Both empty means go on, which only check_stored() may return:
  // after pair(), run() dereferences the outcome without another test.
  std::optional<PairingOutcome> outcome;
  std::optional<PairingError> error;
};

class Flow {
 public:
  Flow(const PairingTarget& target, std::optional<WaitPolicy> wait, const wire::CancelToken& token,
       const PairWaitCallback& on_waiting, const PairKeySource& keys)
      : t_(target), wait_(wait), token_(token), on_waiting_(on_waiting), keys_(keys) {}

  Result<PairResult, PairingError> run() {
    Ended end = check_stored();
    if (!end.outcome && !end.error) end = pair();
    if (end.error) return finish_error(std::move(*end.error));
    return finish(std::move(*end.outcome));
  }

 private:
  // Keeps the stored record when the device accepts it; goes on to pair when it is missing,
  // unusable or stale.
  Ended check_stored() {
    auto stored = t_.mux.read_pair_record(t_.udid, token_);
    if (!stored) return {std::nullopt, PairingError::from_usbmux(std::move(stored.error()))};
    // No record for this device yet: an empty Ended sends run() on to pair().
    if (!stored->has_value()) return {};
    auto parsed = lockdown::parse_pair_record(**stored);
    // The raw bytes are wiped before the parse result is looked at, so an unusable record is
    // cleared too. Releasing the buffer alone would leave its contents in memory.
    base::secure_zero((*stored)->data(), (*stored)->capacity());
    stored->reset();
    if (!parsed) {
      LK_DEBUG(kFlowTarget, "the stored pair record is unusable; pairing replaces it",
               {"error", base::log::display(parsed.error())});
      return {};
    }
    std::optional<PairRecord> record(std::move(*parsed));
    Ended end = check_session(*record);
    drop_pairing_secrets(record);
    return end;
  }

  Ended check_session(const PairRecord& record) {
    auto client = LockdownClient::connect(t_.mux, t_.device_id, token_);
    if (!client) return {std::nullopt, lockdown_failure(std::move(client.error()))};
    auto started = client->start_session(record, t_.tls, token_);
    if (started) {
      // The session has already proved the record, so a failed close is only logged and does not
      // change the outcome.
      if (auto stopped = std::move(*client).stop_session(); !stopped)
        LK_DEBUG(kFlowTarget, "closing the check session failed",
                 {"error", base::log::display(stopped.error())});
      return {PairingOutcome::already_paired(), std::nullopt};
    }
    const LockdownError& e = started.error();
    // Tested before the general device error below, which would otherwise end the flow as Failed
    // instead of letting pairing replace the record.
    if (e.is_device(LockdownErrorCode::InvalidHostID)) {
      LK_DEBUG(kFlowTarget, "the stored pair record is stale (InvalidHostID); pairing replaces it");
      return {};
    }
    // The device presents another certificate than the record's (it was erased or replaced):
    // the record can never start a session again, so the user's acceptance replaces it.
    if (const auto* tls = e.tls_failure(); tls && tls::is_certificate_mismatch(*tls)) {
      LK_DEBUG(kFlowTarget,
               "the stored pair record is stale (the device presents another certificate); "
               "pairing replaces it");
      return {};
    }
    // Any other refusal by the device ends the flow here, without a Pair request and with the
    // stored record left as it is.
    if (const auto* d = e.device_error())
      return {failed_outcome("the existing pair record was refused; it was not replaced", d->error),
              std::nullopt};
    // With a cancelled token the TLS failure may only be a result of the cancellation, so it goes
    // to the error path instead of being reported as a refusal.
    if (const auto* tls = e.tls_failure(); tls && !token_.is_cancelled()) {
      std::string detail = "the existing pair record was refused in TLS (";
      detail += variant_name(tls->kind);
      detail += "); it was not replaced";
      return {failed_outcome(detail, std::nullopt), std::nullopt};
    }
    return {std::nullopt, lockdown_failure(std::move(started.error()))};
  }

  // Gathers everything that can fail quickly before the slow key generation, then asks, saves and
  // verifies. Returns before the record is made have no new secrets to wipe; after that, both the
  // accepted and the refused path reach the release at the end.
  Ended pair() {
    auto buid = t_.mux.read_buid(token_);
    if (!buid) return {std::nullopt, PairingError::from_usbmux(std::move(buid.error()))};

    auto client = LockdownClient::connect(t_.mux, t_.device_id, token_);
    if (!client) return {std::nullopt, lockdown_failure(std::move(client.error()))};
    // Held in an optional so that the client can be destroyed before save_and_verify() opens its
    // own connection.
    std::optional<LockdownClient> pairing(std::move(*client));

    auto key = pairing->get_value(std::nullopt, "DevicePublicKey",
                                  wire::deadline_after(kExchangeTimeout), token_);
    if (!key) return {std::nullopt, lockdown_failure(std::move(key.error()))};
    std::optional<lockdown::Bytes> public_key =
        key->has_value() ? value_bytes(**key) : std::nullopt;
    if (!public_key)
      return {failed_outcome("the device did not return DevicePublicKey", std::nullopt),
              std::nullopt};

    auto wifi = query_wifi_address(*pairing, token_);
    if (!wifi) return {std::nullopt, std::move(wifi.error())};
    std::optional<std::string> wifi_text = *wifi ? wifi_address_text(**wifi) : std::nullopt;

    // A cancellation during key generation goes unnoticed here; the first check in
    // ask_until_decided() catches it before a Pair request is sent.
    auto made = build_pair_certificates(*public_key, *buid, base::SystemTime::now(), keys_);
    if (!made) return {std::nullopt, std::move(made.error())};
    std::optional<PairRecord> record(std::move(*made));
    const wire::plist::Dictionary request = build_pair_request(*record, t_.host_name);

    Ended end;
    auto accepted = ask_until_decided(*pairing, request, end);
    pairing.reset();
    if (accepted) {
      end = save_and_verify(*record, *accepted, std::move(wifi_text));
      // The reply holds the escrow bag, which save_and_verify() has copied by now. Moving the
      // whole dictionary into a Value lets wipe() clear it.
      wire::plist::Value(std::move(*accepted)).wipe();
    }
    drop_pairing_secrets(record);
    return end;
  }

  // The Pair attempts; the accepting reply, or none with `end` set.
  std::optional<wire::plist::Dictionary> ask_until_decided(LockdownClient& client,
                                                           const wire::plist::Dictionary& request,
                                                           Ended& end) {
    // The wait is measured from here, so the time spent on the stored record and on key generation
    // does not count against the longest wait.
    const base::Instant waiting_since = base::MonoClock::now();
    for (;;) {
      if (token_.is_cancelled()) {
        end.error = cancelled_transport();
        return std::nullopt;
      }
      // Counted before sending, so a request that fails is included in the result's attempts.
      ++attempts_;
      // The accepting answer carries the escrow bag: its frame is wiped, and so is the answer.
      auto reply = client.request_dict(request, wire::deadline_after(kExchangeTimeout), token_,
                                       base::Sensitivity::Secret);
      auto answer = read_pair_answer(reply);
      if (!answer) {
        end.error = std::move(answer.error());
        return std::nullopt;
      }
      // No outcome means the device accepted, and that is only reported for a successful reply, so
      // the dictionary can be moved out.
      if (!answer->has_value()) return std::move(*reply);

      std::optional<PairWaitReason> reason;
      if ((*answer)->kind() == PairingOutcome::Kind::DialogPending)
        reason = PairWaitReason::DialogPending;
      if ((*answer)->kind() == PairingOutcome::Kind::PasscodeRequired)
        reason = PairWaitReason::PasscodeRequired;
      // Denied and Failed are final. Without a wait policy a pending answer is final too, and the
      // caller gets DialogPending or PasscodeRequired after one request.
      if (!reason || !wait_) {
        end.outcome = std::move(**answer);
        return std::nullopt;
      }
      const nanoseconds elapsed = base::MonoClock::now() - waiting_since;
      // A longest wait of zero times out on the first pending answer, before the callback is
      // called.
      if (elapsed >= wait_->longest) {
        end.outcome = PairingOutcome::timed_out();
        return std::nullopt;
      }
      if (on_waiting_) (void)on_waiting_(PairWaitInfo{elapsed, attempts_, *reason});
      // Measured again: the callback may have held the flow for a while.
      const nanoseconds left =
          std::max(nanoseconds(0), wait_->longest - (base::MonoClock::now() - waiting_since));
      // The remaining time caps the pause, even below the least interval, so one last request goes
      // out when the wait ends. With retries every 2 s and a longest wait of 5 s, ignoring reply
      // times, requests go out at 0, 2, 4 and 5 s, and a fourth pending answer gives TimedOut. If
      // the callback used up the time, the pause is zero but still checks the token.
      const nanoseconds pause = std::min<nanoseconds>(
          std::max<nanoseconds>(wait_->retry_every, kLeastRetryInterval), left);
      if (auto waited = wait_until_deadline(pause, token_); !waited) {
        end.error = std::move(waited.error());
        return std::nullopt;
      }
    }
  }

  // The escrow bag arrives only with the accepting reply, so the record is completed here, before
  // it is saved. Verification follows the save and uses the same record in memory; a failed
  // verification does not remove what was saved.
  Ended save_and_verify(PairRecord& record, const wire::plist::Dictionary& reply,
                        std::optional<std::string> wifi) {
    record.escrow_bag = escrow_bag_bytes(reply);
    record.wifi_mac_address = std::move(wifi);
    if (auto saved = save_new_pair_record(t_.mux, t_.udid, t_.device_id, record, token_); !saved)
      return {std::nullopt, std::move(saved.error())};

    auto client = LockdownClient::connect(t_.mux, t_.device_id, token_);
    if (!client) return {std::nullopt, lockdown_failure(std::move(client.error()))};
    auto started = client->start_session(record, t_.tls, token_);
    if (started) {
      if (auto stopped = std::move(*client).stop_session(); !stopped)
        LK_DEBUG(kFlowTarget, "closing the verification session failed",
                 {"error", base::log::display(stopped.error())});
      return {PairingOutcome::paired(), std::nullopt};
    }
    const LockdownError& e = started.error();
    if (const auto* d = e.device_error())
      return {failed_outcome("the saved pairing did not start a session", d->error), std::nullopt};
    if (e.kind() == LockdownError::Kind::UnexpectedReply || e.kind() == LockdownError::Kind::Tls)
      return {
          failed_outcome("the saved pairing did not start a session: " + e.display(), std::nullopt),
          std::nullopt};
    return {std::nullopt, lockdown_failure(std::move(started.error()))};
  }

  // The token's reason is checked first: after a detach the error may only say cancelled, yet the
  // outcome is DeviceGone. A token cancelled for another reason keeps its error, even if the
  // connection broke as well. Without cancellation, the error itself must show the loss.
  Result<PairResult, PairingError> finish_error(PairingError e) {
    if (token_.reason() == wire::CancelReason::DeviceDetached)
      return finish(PairingOutcome::device_gone());
    if (!token_.is_cancelled() && shows_device_gone(e))
      return finish(PairingOutcome::device_gone());
    return make_unexpected(std::move(e));
  }

  // The elapsed time covers the whole flow, including the stored record's check, unlike the time
  // given to the waiting callback.
  Result<PairResult, PairingError> finish(PairingOutcome outcome) {
    PairResult r{std::move(outcome), std::max(nanoseconds(0), base::MonoClock::now() - started_),
                 attempts_};
    LK_DEBUG(kFlowTarget, "pairing finished", {"outcome", base::log::dbg(r.outcome)},
             {"attempts", r.attempts}, {"elapsed_ms", whole_millis(r.elapsed)});
    return r;
  }

  // Flow keeps references to the caller's arguments, so it must not outlive the call that made it.
  const PairingTarget& t_;
  std::optional<WaitPolicy> wait_;
  const wire::CancelToken& token_;
  const PairWaitCallback& on_waiting_;
  const PairKeySource& keys_;
  const base::Instant started_ = base::MonoClock::now();
  std::uint32_t attempts_ = 0;
};

}  // namespace

// SaveFailed is not looked into, although it holds a usbmux error: it stays an error unless the
// token says the device detached. KeyGeneration and Certificate never involve the connection and
// give false.
bool shows_device_gone(const PairingError& e) {
  if (const auto* u = e.get<PairingError::Usbmux>()) return mux_shows_gone(u->error);
  if (const auto* l = e.get<PairingError::Lockdown>()) {
    if (const auto* t = l->error.transport_error()) return wire::is_disconnect(*t);
    if (const auto* m = l->error.mux_error()) return mux_shows_gone(*m);
  }
  return false;
}

Result<PairResult, PairingError> run_pairing_flow(const PairingTarget& target,
                                                  std::optional<WaitPolicy> wait,
                                                  const wire::CancelToken& token,
                                                  const PairWaitCallback& on_waiting) {
  // The temporary empty key source lives until this return statement is complete, which covers the
  // whole run of the flow that refers to it.
  return run_pairing_flow(target, wait, token, on_waiting, PairKeySource());
}

Result<PairResult, PairingError> run_pairing_flow(const PairingTarget& target,
                                                  std::optional<WaitPolicy> wait,
                                                  const wire::CancelToken& token,
                                                  const PairWaitCallback& on_waiting,
                                                  const PairKeySource& keys) {
  return Flow(target, wait, token, on_waiting, keys).run();
}

}  // namespace lk::pairing
