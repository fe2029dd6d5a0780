// The device's sync lock: announced over notification_proxy and held as an
// exclusive lock on the sync lock file over AFC for the whole device session.
// Every closing step shortens the AFC time-outs and uses a token nobody
// cancels, so a cancelled session still gives it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/services/afc.hpp"
#include "lk/services/error.hpp"
#include "lk/services/notification_proxy.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::services {

inline constexpr std::string_view kSyncLockFile = "/com.apple.itunes.lock_sync";
inline constexpr std::uint64_t kSyncLockOpenMode = 2;
inline constexpr std::string_view kSyncWillStart = "com.apple.itunes-mobdev.syncWillStart";
inline constexpr std::string_view kSyncLockRequest = "com.apple.itunes-mobdev.syncLockRequest";
inline constexpr std::string_view kSyncDidStart = "com.apple.itunes-mobdev.syncDidStart";
inline constexpr std::string_view kSyncDidFinish = "com.apple.itunes-mobdev.syncDidFinish";

struct SyncLockPolicy {
  std::chrono::nanoseconds delay = std::chrono::milliseconds(200);  // between busy attempts
  std::uint32_t attempts = 50;
};

class SyncLock {
 public:
  SyncLock(AfcClient afc, std::uint64_t handle) : afc_(std::move(afc)), handle_(handle) {}
  SyncLock(SyncLock&& other) noexcept;
  SyncLock& operator=(SyncLock&&) = delete;
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;
  // An unreleased lock is unlocked and closed best-effort; nothing is posted.
  ~SyncLock();

  // Unlock, close, give up the AFC connection, post syncDidFinish. Every step
  // runs once whatever the others gave; the first failure is returned and each
  // is logged.
  [[nodiscard]] Result<void, ServiceError> release(NotificationProxy& proxy);

  [[nodiscard]] std::uint64_t handle() const { return handle_; }
  [[nodiscard]] bool released() const { return released_; }
  // The client while the lock holds it.
  [[nodiscard]] AfcClient* afc() { return afc_ ? &*afc_ : nullptr; }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  std::optional<AfcClient> afc_;
  std::uint64_t handle_;
  bool released_ = false;
};

// Posts syncWillStart, opens the lock file, posts syncLockRequest, tries the
// lock up to `policy.attempts` times and posts syncDidStart. On failure the
// file is closed (when it was opened) and the AFC client dropped.
[[nodiscard]] Result<SyncLock, ServiceError> acquire_sync_lock(AfcClient afc,
                                                               NotificationProxy& proxy,
                                                               const SyncLockPolicy& policy,
                                                               const wire::CancelToken& token);

}  // namespace lk::services
