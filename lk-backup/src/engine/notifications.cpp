/*
 * Reads notification names from a session on a thread of its own and passes them through a bounded
 * queue to the serving side, which turns them into phases, notices or a cancel flag.
 * spawn_notification_thread puts the queue's receiver, the end signal and the stop token into one
 * handle, and stop_notification_thread takes that handle to end the thread. The session is shut
 * down by the thread if it ran, and by stop_notification_thread if it could not be started.
 */
#include "lk/backup/engine/notifications.hpp"

#include <exception>

#include "lk/backup/engine/serve_context.hpp"
#include "lk/base/log.hpp"
#include "lk/base/thread.hpp"

namespace lk::backup {
namespace {

constexpr std::string_view kSession = "lk_backup::session";
constexpr std::string_view kServe = "lk_backup::serve";

}  // namespace

ThreadStarter default_thread_starter() {
  return [](std::string name, std::function<void()> body) {
    return base::spawn_named(std::move(name), std::move(body));
  };
}

void notification_thread(std::unique_ptr<ServiceSession> session, wire::CancelToken stop,
                         NotificationSender queue, base::Sender<std::monostate> ended) {
  // A panic while reading must not keep the sync lock from the device: the
  // session is shut down in order first, then the panic goes on its way.
  std::exception_ptr panic;
  bool shedding = false;
  try {
    while (!stop.is_cancelled()) {
      auto next = session->next_notification(stop);
      if (!next) {
        if (!stop.is_cancelled())
          LK_WARN(kSession, "notification_proxy ended", {"error", next.error().display()});
        break;
      }
      // A read may succeed without a name; the loop then only checks the stop token again.
      if (!*next) continue;
      // Logged before the send, which moves the name away.
      LK_DEBUG(kSession, "notification", {"name", **next});
      auto sent = queue.send(std::move(**next));
      if (!sent) break;
      // Warns once per thread, with the count of the first shedding only; later drops go unlogged.
      if (*sent > 0 && !shedding) {
        shedding = true;
        LK_WARN(kSession, "notifications arrive faster than they are handled; dropping older ones",
                {"dropped", *sent});
      }
    }
  } catch (...) {
    panic = std::current_exception();
  }
  // Signalled before the shutdown, so whoever waits for the end need not wait for the shutdown as
  // well.
  ended.send(std::monostate{});
  session->shut_down();
  session.reset();
  if (panic) std::rethrow_exception(panic);
}

NotificationHandle spawn_notification_thread(std::unique_ptr<ServiceSession> session,
                                             const wire::CancelToken& parent,
                                             const ThreadStarter& start) {
  NotificationHandle handle;
  handle.stop = parent.child();
  // Shared by the handle and the thread's closure, so the flag lives as long as either of them.
  handle.panicked = std::make_shared<std::atomic<bool>>(false);
  auto [queue_tx, queue_rx] = make_notification_queue();
  auto [ended_tx, ended_rx] = base::make_channel<std::monostate>();
  handle.queue.emplace(std::move(queue_rx));
  handle.ended.emplace(std::move(ended_rx));
  // The session only moves into the thread once it runs; a start that fails
  // leaves it here.
  auto slot = std::make_shared<std::unique_ptr<ServiceSession>>(std::move(session));
  auto started =
      start("lk-backup-notifications",
            [slot, stop = handle.stop, queue = std::move(queue_tx), ended = std::move(ended_tx),
             panicked = handle.panicked]() mutable {
              // Caught here, whoever started the thread: the process hears of the
              // panic as of any other, and the teardown learns of it after the join.
              auto body = [&] {
                notification_thread(std::move(*slot), stop, std::move(queue), std::move(ended));
              };
              if (!base::run_catching(body)) panicked->store(true);
            });
  if (started) {
    handle.thread.emplace(std::move(*started));
  } else {
    LK_WARN(kSession, "cannot start the notification thread", {"error", started.error().message()});
    handle.unstarted_session = std::move(*slot);
  }
  return handle;
}

// The order matters: the token is cancelled and both receivers are dropped before the join, so
// that a thread still reading or sending finds a reason to leave its loop. Returns true only if
// the joined thread panicked. A second call finds no thread and returns false.
bool stop_notification_thread(NotificationHandle& handle) {
  handle.stop.cancel(wire::CancelReason::Parent);
  handle.ended.reset();
  handle.queue.reset();
  bool panicked = false;
  if (handle.thread) {
    if (handle.thread->joinable()) {
      handle.thread->join();
      // Read after the join, when the thread can no longer set it.
      panicked = handle.panicked && handle.panicked->load();
    }
    handle.thread.reset();
  }
  if (handle.unstarted_session) {
    handle.unstarted_session->shut_down();
    handle.unstarted_session.reset();
  }
  return panicked;
}

void handle_notification(ServeContext& ctx) {
  if (ctx.notifications == nullptr) return;
  while (auto name = ctx.notifications->try_recv()) {
    const auto kind = match_notification(*name);
    if (!kind) {
      LK_DEBUG(kServe, "unexpected notification", {"name", *name});
      continue;
    }
    switch (*kind) {
      case DeviceNotification::DomainChanged:
        LK_INFO(kServe, "The iPhone's backup settings changed (backup.domain_changed)");
        ctx.progress.reporter->on_notice(Notice::of(NoticeKind::BackupDomainChanged));
        break;
      case DeviceNotification::SyncCancel:
        // Only a flag is set; names queued behind this one are still handled.
        ctx.device_cancel_requested = true;
        break;
      case DeviceNotification::SyncResume:
        LK_INFO(kServe, "The iPhone asked to resume the sync (syncResumeRequest)");
        ctx.progress.reporter->on_notice(Notice::of(NoticeKind::SyncResumeRequested));
        break;
      case DeviceNotification::PasscodePresented:
        // enter_phase may refuse this, as it does once the attempt has got far enough.
        enter_phase(ctx.progress, Phase::waiting_for_passcode(ctx.password_protected));
        break;
      case DeviceNotification::PasscodeDismissed:
        // A dismissal counts only while the prompt is the current phase; otherwise it would report
        // an accepted passcode nobody had been asked for.
        if (ctx.progress.phase && ctx.progress.phase->kind == RunPhase::WaitingForPasscode)
          enter_phase(ctx.progress, Phase::of(RunPhase::PasscodeAccepted));
        break;
      case DeviceNotification::SyncSuspend:
        LK_INFO(kServe, "The iPhone asked to suspend the sync (syncSuspendRequest)");
        ctx.progress.reporter->on_notice(Notice::of(NoticeKind::SyncSuspendRequested));
        break;
    }
  }
}

}  // namespace lk::backup
