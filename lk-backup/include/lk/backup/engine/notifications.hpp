// Device notifications: the reader thread that pulls notification names off the
// device session and queues them, and what the serve loop does with them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "lk/backup/engine/notification_queue.hpp"
#include "lk/backup/engine/ports.hpp"
#include "lk/base/channel.hpp"
#include "lk/base/result.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::backup {

struct ServeContext;

enum class DeviceNotification : std::uint8_t {
  DomainChanged,
  SyncCancel,
  SyncResume,
  PasscodePresented,
  PasscodeDismissed,
  SyncSuspend,
};

// One of the six names the engine acts on, matched exactly; none for any other.
[[nodiscard]] std::optional<DeviceNotification> match_notification(std::string_view name);

// What the session keeps of the notification thread until its teardown.
struct NotificationHandle {
  std::optional<NotificationReceiver> queue;
  std::optional<base::Receiver<std::monostate>> ended;
  wire::CancelToken stop;
  std::optional<std::thread> thread;
  // Kept when the thread could not start, so that the teardown still releases
  // the device's resources (sync lock, syncDidFinish) through shut_down.
  std::unique_ptr<ServiceSession> unstarted_session;
  // Set by the thread when its body panicked.
  std::shared_ptr<std::atomic<bool>> panicked;
};

// Starts threads; replaced in tests to see a start that fails.
using ThreadStarter = std::function<Result<std::thread, std::error_code>(
    std::string name, std::function<void()> body)>;
[[nodiscard]] ThreadStarter default_thread_starter();

[[nodiscard]] NotificationHandle spawn_notification_thread(
    std::unique_ptr<ServiceSession> session, const wire::CancelToken& parent,
    const ThreadStarter& start = default_thread_starter());

// The body of "lk-backup-notifications": reads until stopped or failed, then
// shuts the session down. A panic while reading is thrown on after the shut-down.
void notification_thread(std::unique_ptr<ServiceSession> session, wire::CancelToken stop,
                         NotificationSender queue, base::Sender<std::monostate> ended);

// Stops the reader (reason Parent), drops the queues and joins it; a session
// whose thread never started is shut down here. Afterwards the handle is spent.
// True when the joined thread had panicked.
bool stop_notification_thread(NotificationHandle& handle);

// Applies every name waiting in the context's queue, in arrival order.
void handle_notification(ServeContext& ctx);

}  // namespace lk::backup
