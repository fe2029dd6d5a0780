/*
 * Takes, holds and gives back the device's sync lock, announcing each stage through the
 * notification proxy. Acquiring announces the sync, opens the lock file over AFC, posts the lock
 * request and then tries the lock, pausing after busy answers. Once the handle is known, each
 * failure path closes the file before returning. On success the guard owns both the AFC client and
 * the handle. Releasing unlocks, closes, drops the connection and then posts the finish; the
 * destructor unlocks and closes if no release took place.
 */
#include "lk/services/sync_lock.hpp"

#include <algorithm>
#include <thread>

#include "lk/base/log.hpp"
#include "lk/base/time.hpp"

namespace lk::services {

namespace {

constexpr const char* kTarget = "lk_services::sync_lock";
// Long delays are slept in slices of this length, so a cancel is noticed after about 50 ms and not
// at the end of the delay.
constexpr std::chrono::milliseconds kPauseSlice{50};

// Sleeps until `delay` has passed, looking at the token before every slice.
Result<void, ServiceError> pause(std::chrono::nanoseconds delay, const wire::CancelToken& token) {
  const base::Instant until = base::MonoClock::now() + delay;
  for (;;) {
    if (token.is_cancelled())
      return make_unexpected(ServiceError::transport(wire::TransportError::cancelled()));
    const base::Instant now = base::MonoClock::now();
    if (now >= until) return {};
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, kPauseSlice));
  }
}

// After the lock file was opened: close it with a fresh token, then report
// `cause`.
ServiceError clean_up(AfcClient& afc, std::uint64_t handle, ServiceError cause) {
  // The shorter time-out limits how long a failed acquisition waits for the answer to its close.
  afc.shorten_afc_write_timeout();
  // The caller's token may be the very reason for the failure, and a request made with a cancelled
  // token is refused before it is sent.
  const wire::CancelToken fresh;
  if (auto c = afc.close_file(handle, fresh); !c) {
    LK_DEBUG(kTarget, "closing the sync lock file failed",
             {"error", base::log::display(c.error())});
  }
  return cause;
}

// The payload is the open mode as eight bytes, lowest first, then the path and a closing zero
// byte.
std::vector<std::uint8_t> open_payload() {
  std::vector<std::uint8_t> p;
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(kSyncLockOpenMode >> (8 * i)));
  p.insert(p.end(), kSyncLockFile.begin(), kSyncLockFile.end());
  p.push_back(0);
  return p;
}

}  // namespace

Result<SyncLock, ServiceError> acquire_sync_lock(AfcClient afc, NotificationProxy& proxy,
                                                 const SyncLockPolicy& policy,
                                                 const wire::CancelToken& token) {
  if (auto p = proxy.post_notification(kSyncWillStart); !p)
    return make_unexpected(std::move(p.error()));

  // Errors up to the decoded handle return directly, because there is no handle yet to close.
  auto opened = afc.afc_request(afc_op::kFileOpen, open_payload(), token);
  if (!opened) return make_unexpected(std::move(opened.error()));
  // A status reply with code 0 counts as a successful request, so it has to be ruled out here
  // before the payload is read as a handle.
  if (opened->operation != afc_op::kFileHandle)
    return make_unexpected(
        ServiceError::unexpected_reply("AFC open answered with a status but no handle"));
  if (opened->payload.size() < 8)
    return make_unexpected(ServiceError::unexpected_reply("AFC open reply without a handle"));
  std::uint64_t handle = 0;
  // The handle is little-endian, so the loop starts at the last byte: 7, 0, 0, 0, 0, 0, 0, 0 gives
  // 7.
  for (int i = 7; i >= 0; --i)
    handle = (handle << 8) | opened->payload[static_cast<std::size_t>(i)];

  if (auto p = proxy.post_notification(kSyncLockRequest); !p)
    return make_unexpected(clean_up(afc, handle, std::move(p.error())));
  // The loop below checks the limit only after a try, so without this test zero attempts would
  // still make one.
  if (policy.attempts == 0)
    return make_unexpected(clean_up(afc, handle, ServiceError::sync_lock_busy()));

  // With three attempts there are at most three tries and two pauses, since the last busy answer
  // returns before pausing.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto answer = afc.lock_file(handle, false, token);
    if (!answer) return make_unexpected(clean_up(afc, handle, std::move(answer.error())));
    if (*answer == LockAnswer::Granted) {
      auto started = proxy.post_notification(kSyncDidStart);
      if (started) {
        LK_DEBUG(kTarget, "sync lock held");
        return SyncLock(std::move(afc), handle);
      }
      // The device must not stay locked by a sync that never started.
      afc.shorten_afc_write_timeout();
      // The unlock must go out even if the caller's token has been cancelled meanwhile, and it
      // comes before the close because it needs the open handle.
      const wire::CancelToken fresh;
      if (auto u = afc.lock_file(handle, true, fresh); !u) {
        LK_DEBUG(kTarget, "best-effort unlock failed", {"error", base::log::display(u.error())});
      }
      return make_unexpected(clean_up(afc, handle, std::move(started.error())));
    }
    LK_DEBUG(kTarget, "sync lock busy", {"attempt", attempt});
    if (attempt >= policy.attempts)
      return make_unexpected(clean_up(afc, handle, ServiceError::sync_lock_busy()));
    if (auto w = pause(policy.delay, token); !w)
      return make_unexpected(clean_up(afc, handle, std::move(w.error())));
  }
}

SyncLock::SyncLock(SyncLock&& other) noexcept
    : afc_(std::move(other.afc_)), handle_(other.handle_), released_(other.released_) {
  // Moving from an optional leaves it engaged, so it is emptied explicitly.
  other.afc_.reset();
  other.released_ = true;  // the moved-from guard owns nothing to give back
}

Result<void, ServiceError> SyncLock::release(NotificationProxy& proxy) {
  // Set before any step can fail, so the destructor does not repeat the work after a partial
  // release.
  released_ = true;
  // Keeps the earliest failure for the caller; later ones are only logged.
  std::optional<ServiceError> first;
  if (afc_) {
    AfcClient afc = std::move(*afc_);
    afc_.reset();
    afc.shorten_afc_write_timeout();
    const wire::CancelToken fresh;  // a session ended by a cancel still gives the lock back
    auto unlocked = afc.lock_file(handle_, true, fresh);
    // The close is sent before the unlock result is looked at, so a failed unlock does not leave
    // the file open.
    auto closed = afc.close_file(handle_, fresh);
    if (!unlocked) {
      LK_WARN(kTarget, "releasing the sync lock failed", {"step", "unlock"},
              {"error", base::log::display(unlocked.error())});
      first = unlocked.error();
    }
    if (!closed) {
      LK_WARN(kTarget, "releasing the sync lock failed", {"step", "close"},
              {"error", base::log::display(closed.error())});
      if (!first) first = closed.error();
    }
  }  // the AFC connection closes here, before the end of the sync is posted
  // Posted even when the unlock or the close failed.
  if (auto posted = proxy.post_notification(kSyncDidFinish); !posted) {
    LK_WARN(kTarget, "posting syncDidFinish failed", {"error", base::log::display(posted.error())});
    if (!first) first = posted.error();
  }
  if (first) return make_unexpected(std::move(*first));
  return {};
}

// There is no proxy at hand here, so the lock is given back but syncDidFinish is not posted.
// Failures can only be logged.
SyncLock::~SyncLock() {
  if (released_ || !afc_) return;
  LK_WARN(kTarget, "sync lock dropped without release; releasing best-effort");
  AfcClient afc = std::move(*afc_);
  afc_.reset();
  afc.shorten_afc_write_timeout();
  const wire::CancelToken fresh;
  if (auto u = afc.lock_file(handle_, true, fresh); !u) {
    LK_DEBUG(kTarget, "best-effort unlock failed", {"error", base::log::display(u.error())});
  }
  if (auto c = afc.close_file(handle_, fresh); !c) {
    LK_DEBUG(kTarget, "best-effort close of the lock file failed",
             {"error", base::log::display(c.error())});
  }
}

base::FmtResult SyncLock::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "SyncLock")
      .field("handle", handle_)
      .field("released", released_)
      .field("holds_afc", afc_.has_value())
      .finish();
}

}  // namespace lk::services
