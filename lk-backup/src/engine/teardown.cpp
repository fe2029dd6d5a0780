/*
 * Works out why a session broke and takes the session apart. report_setup_failure receives a
 * failed setup step, asks probe_device_presence whether the device is still listed where that can
 * help, and turns the answer into the error and evidence it returns. watch_thread turns a detach
 * event for its device into a DeviceDetached cancel, and the probe treats that cancel reason as
 * stronger than what a lookup says. tear_down_session gives the channel and the notification
 * handle to a separate thread and waits for it no longer than a budget.
 */
#include "lk/backup/engine/teardown.hpp"

#include <utility>

#include "cancel_wait.hpp"
#include "lk/base/log.hpp"
#include "lk/base/thread.hpp"
#include "lk/base/time.hpp"

namespace lk::backup {
namespace {

constexpr std::string_view kTeardownTarget = "lk_backup::session";

// False both for a token that is not cancelled and for one cancelled for another reason, so
// callers that care about those test is_cancelled as well.
bool detached(const wire::CancelToken& token) {
  auto reason = token.reason();
  return reason && *reason == wire::CancelReason::DeviceDetached;
}

bool probe_worthy(const SetupFailure& failure) {
  switch (failure.error.kind()) {
    case BackupError::Kind::ProtocolError:
    case BackupError::Kind::DeviceDisconnected:
    case BackupError::Kind::DeviceTimeout:
      return true;
    // Without a device id there is no earlier attachment to compare a listing with, so the error
    // stands as it is.
    case BackupError::Kind::DeviceNotFound:
      return failure.device_id.has_value();
    default:
      return false;
  }
}

}  // namespace

std::string_view variant_name(PresenceVerdict verdict) {
  switch (verdict) {
    case PresenceVerdict::Gone:
      return "Gone";
    case PresenceVerdict::Present:
      return "Present";
    case PresenceVerdict::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

// A device that is still present means the link broke, not the cable connection. Unknown claims
// neither and falls through to ServiceLost.
DisconnectCause disconnect_cause(PresenceVerdict verdict) {
  switch (verdict) {
    case PresenceVerdict::Gone:
      return DisconnectCause::Detached;
    case PresenceVerdict::Present:
      return DisconnectCause::LinkLost;
    case PresenceVerdict::Unknown:
      break;
  }
  return DisconnectCause::ServiceLost;
}

// Polls run_cancel for a detach until the deadline, then looks the device up once by udid. A
// cancel for another reason ends the waiting but not the lookup.
Presence probe_device_presence(DevicePort& device, std::string_view udid,
                               std::optional<std::uint32_t> known_device_id,
                               const wire::CancelToken& run_cancel,
                               std::chrono::nanoseconds deadline, std::chrono::nanoseconds step) {
  const Presence detach{PresenceVerdict::Gone, DetachEvidence::DetachEvent};
  // Saturates so that a huge deadline cannot wrap round into the past; it ends at Instant::max(),
  // which the next condition tests for.
  const auto until = base::saturating_add(base::MonoClock::now(), deadline);
  // A deadline past the clock's end means no waiting at all.
  if (deadline > std::chrono::nanoseconds::zero() && until != base::Instant::max()) {
    // A detach is usually reported by the registry a moment after the failure
    // it caused; give it that moment before asking usbmuxd.
    detail::CancelWait wait(run_cancel);
    for (;;) {
      // Must come before the general cancel test: a detach is itself a cancel, and breaking out
      // first would cost a needless lookup.
      if (detached(run_cancel)) return detach;
      if (run_cancel.is_cancelled()) break;
      const auto now = base::MonoClock::now();
      if (now >= until) break;
      // Waits no longer than the time left: with a step of 50 ms and 20 ms to go, it asks for 20
      // ms.
      wait.wait_for(std::min<std::chrono::nanoseconds>(step, until - now));
    }
  } else if (detached(run_cancel)) {
    return detach;
  }

  DevicePresence presence;
  {
    // The cancel that led here must not cut the look short.
    wire::CancelToken fresh;
    presence = device.find_device(udid, fresh);
  }
  // A detach may have arrived during the lookup, and the listing may date from before it, so the
  // token is read again before the answer is used.
  if (detached(run_cancel)) return detach;
  switch (presence.kind) {
    case DevicePresence::Kind::NoAnswer:
      return {PresenceVerdict::Unknown, DetachEvidence::NoAnswer};
    case DevicePresence::Kind::NotListed:
      return {PresenceVerdict::Gone, DetachEvidence::NotListed};
    case DevicePresence::Kind::Listed:
      if (!known_device_id) return {PresenceVerdict::Present, DetachEvidence::NoId};
      if (presence.device_id == *known_device_id)
        return {PresenceVerdict::Present, DetachEvidence::SameId};
      // The same udid under another id is a new attachment: if the caller knew id 7 and the
      // listing says 9, the connection made through 7 is gone.
      return {PresenceVerdict::Gone, DetachEvidence::ChangedId};
  }
  return {PresenceVerdict::Unknown, DetachEvidence::NoAnswer};
}

// A cancelled run takes precedence over the failure, so the token is tested on entry and again
// after the probe, which may have waited.
SetupReport report_setup_failure(const SetupReportContext& context, SetupFailure failure,
                                 const wire::CancelToken& run_cancel) {
  auto cancelled_report = [&](std::optional<PresenceVerdict> verdict,
                              std::optional<DetachEvidence> evidence) {
    // Only the evidence is replaced. On the entry check this gives a report with DetachEvent but
    // no verdict, since nothing was probed.
    if (detached(run_cancel)) evidence = DetachEvidence::DetachEvent;
    return SetupReport{BackupError::cancelled(), verdict, evidence};
  };
  if (run_cancel.is_cancelled()) return cancelled_report(std::nullopt, std::nullopt);

  // Kinds other than Other already say what became of the device, so no probe is needed.
  if (failure.kind != SetupFailure::Kind::Other) {
    const auto evidence = failure.kind == SetupFailure::Kind::NotListed ? DetachEvidence::NotListed
                                                                        : DetachEvidence::ChangedId;
    // With a device id the failure becomes a detach; without one the original error is passed on.
    BackupError error = failure.device_id
                            ? BackupError::device_disconnected(DisconnectCause::Detached)
                            : std::move(failure.error);
    LK_INFO(kTeardownTarget, "backup setup failed", {"step", wire_word(failure.step)},
            {"evidence", wire_word(evidence)}, {"error", error.display()});
    return SetupReport{std::move(error), PresenceVerdict::Gone, evidence};
  }

  if (!probe_worthy(failure)) {
    std::optional<DetachEvidence> evidence;
    if (!failure.device_id) evidence = DetachEvidence::NoId;
    return SetupReport{std::move(failure.error), std::nullopt, evidence};
  }

  const Presence presence =
      probe_device_presence(*context.device, context.udid, failure.device_id, run_cancel,
                            context.probe_deadline, context.probe_step);
  LK_INFO(kTeardownTarget, "backup setup failed", {"step", wire_word(failure.step)},
          {"evidence", wire_word(presence.evidence)}, {"error", failure.error.display()});
  // What the probe learned is kept in the report even though the error becomes a cancel.
  if (run_cancel.is_cancelled()) return cancelled_report(presence.verdict, presence.evidence);

  // Without an answer the probe adds nothing, so these errors are returned unchanged. Of the kinds
  // that get probed, DeviceDisconnected is the one left out; it ends as ServiceLost below.
  const auto kind = failure.error.kind();
  if (presence.evidence == DetachEvidence::NoAnswer &&
      (kind == BackupError::Kind::ProtocolError || kind == BackupError::Kind::DeviceNotFound ||
       kind == BackupError::Kind::DeviceTimeout))
    return SetupReport{std::move(failure.error), PresenceVerdict::Unknown,
                       DetachEvidence::NoAnswer};
  switch (presence.verdict) {
    case PresenceVerdict::Present:
      return SetupReport{BackupError::setup_failed(failure.step), presence.verdict,
                         presence.evidence};
    case PresenceVerdict::Gone:
      return SetupReport{BackupError::device_disconnected(DisconnectCause::Detached),
                         presence.verdict, presence.evidence};
    case PresenceVerdict::Unknown:
      break;
  }
  return SetupReport{BackupError::device_disconnected(DisconnectCause::ServiceLost),
                     PresenceVerdict::Unknown, DetachEvidence::NoAnswer};
}

// Ends when watch_token is cancelled, the watch ends or the device with device_id detaches. Detach
// events for other ids are ignored and the loop goes on.
void watch_thread(std::unique_ptr<DetachWatch> watch, wire::CancelToken watch_token,
                  std::uint32_t device_id, wire::CancelToken run_cancel) {
  while (!watch_token.is_cancelled()) {
    const auto event = watch->next_event(watch_token);
    if (event.kind == DetachWatch::Event::Kind::Ended) break;
    if (event.kind == DetachWatch::Event::Kind::Detached && event.device_id == device_id) {
      LK_INFO(kTeardownTarget, "the device was detached", {"device_id", device_id});
      run_cancel.cancel(wire::CancelReason::DeviceDetached);
      break;
    }
  }
}

void teardown_thread(std::unique_ptr<devicelink::DeviceLinkChannel> channel,
                     NotificationHandle notifications, bool skip_disconnect,
                     base::Sender<std::monostate> done) {
  // Here the channel goes before the notification thread is stopped, the reverse of the usual
  // order. The reset also makes the later disconnect block a no-op.
  if (skip_disconnect && channel) {
    channel->close_without_disconnect();
    channel.reset();
  }
  // The notification thread releases the sync lock, posts syncDidFinish and
  // closes notification_proxy and AFC as it ends; only then may the device see
  // the DeviceLink channel go.
  if (stop_notification_thread(notifications))
    LK_WARN(kTeardownTarget, "the notification thread panicked");
  if (channel) {
    if (auto sent = channel->disconnect(); !sent)
      LK_DEBUG(kTeardownTarget, "DLMessageDisconnect failed", {"error", sent.error().display()});
    channel.reset();
  }
  // Sent last, so that receiving it means both the notification thread and the channel have been
  // dealt with.
  done.send(std::monostate{});
}

namespace {

// What the teardown thread owns; a start that fails leaves it with the caller.
struct TeardownWork {
  std::unique_ptr<devicelink::DeviceLinkChannel> channel;
  NotificationHandle notifications;
};

}  // namespace

void tear_down_session(std::unique_ptr<devicelink::DeviceLinkChannel> channel,
                       NotificationHandle notifications, bool skip_disconnect,
                       std::chrono::nanoseconds budget, const ThreadStarter& start) {
  auto [done_tx, done_rx] = base::make_channel<std::monostate>();
  // Shared because the closure may be lost when the start fails: the caller's copy of the pointer
  // then still reaches the channel and the handle.
  auto work =
      std::make_shared<TeardownWork>(TeardownWork{std::move(channel), std::move(notifications)});
  auto started =
      start("lk-backup-teardown", [work, skip_disconnect, done = std::move(done_tx)]() mutable {
        teardown_thread(std::move(work->channel), std::move(work->notifications), skip_disconnect,
                        std::move(done));
      });
  if (!started) {
    LK_WARN(kTeardownTarget, "cannot start the teardown thread",
            {"error", started.error().message()});
    if (work->channel) work->channel->close_without_disconnect();
    work->channel.reset();
    // Nothing may block here, but the notification thread must still learn
    // that the attempt is over, or it keeps the sync lock and notification_proxy.
    NotificationHandle& n = work->notifications;
    // The stop goes out before the other members are dropped, so the thread is told to end first.
    n.stop.cancel(wire::CancelReason::Parent);
    n.ended.reset();
    n.queue.reset();
    // Not joined, as a join would wait for the thread to end.
    if (n.thread) base::let_run(std::move(*n.thread));
    n.thread.reset();
    n.unstarted_session.reset();
    return;
  }
  base::let_run(std::move(*started));
  // When the budget runs out the thread carries on alone; it owns everything it uses, so returning
  // early leaves it nothing dangling.
  auto signal = done_rx.recv_for(budget);
  if (std::holds_alternative<base::RecvError>(signal))
    LK_WARN(kTeardownTarget, "session teardown did not finish in time; continuing");
}

}  // namespace lk::backup
