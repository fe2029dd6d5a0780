// The run's lease in its lock file. This system's own lock on the file reaches only the programs
// that share those locks: on a network share each computer's kernel keeps its own, and two
// mounts of one folder need not see each other's. So every taker names itself in the lock file
// (computer, the volume as its system sees it, process, start) and the run's holder renews that
// line while it holds the lock. A program that finds the lock free by its own locks still honours
// a lease written by another view of the volume that the share saw renewed lately; a lease the
// share has not seen renewed for kLeaseBound is a dead holder's. Ages are told by the share's own
// clock, never by comparing two computers' clocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lk/base/result.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

inline constexpr std::chrono::milliseconds kLeaseRenewal{10'000};
// Well above the renewal and a network file system's attribute cache (sshfs keeps a stat for
// 20 s): a live holder is never taken for a dead one.
inline constexpr std::chrono::milliseconds kLeaseBound{60'000};
// How long a taker on a volume whose locks may not reach other computers lets other takers'
// claims land (and a network file system's cached sizes expire) before it reads them.
inline constexpr std::chrono::milliseconds kLeaseSettle{1'500};

// One line of the lock file: "lease {host} {view} {pid} {start} {nonce} {run id}". The view is
// the volume's number as the taker's system saw the lock file (hexadecimal): the reach of its
// locks. The nonce tells one claim from another.
struct LeaseLine {
  std::string host;
  std::uint64_t view = 0;
  std::uint64_t pid = 0;
  std::string start;
  std::string nonce;
  std::string run_id;
  friend bool operator==(const LeaseLine&, const LeaseLine&) = default;
};

[[nodiscard]] std::string lease_line_text(const LeaseLine& lease);
// None for anything but a whole lease line (without its line feed).
[[nodiscard]] std::optional<LeaseLine> parse_lease_line(std::string_view line);

// This process's claim, seen from `view`, with a fresh nonce.
[[nodiscard]] LeaseLine own_lease(std::uint64_t view, std::string_view run_id);

// What a lock file says of its last taker, read from its tail (bounded).
struct LockContent {
  enum class Last : std::uint8_t {
    Nothing,  // empty: a taker that has not written yet, or one of a program without leases
    Legacy,   // "{pid} {run id}" of a program that kept no lease
    Lease,
    Other,  // anything else (a torn line): no lease
  };
  std::uint64_t size = 0;
  Last last = Last::Nothing;
  std::optional<LeaseLine> lease;
};

// None when there is no lock file.
[[nodiscard]] Result<std::optional<LockContent>, IoError> read_lock_content(const StoreFs& fs,
                                                                            const Path& lock_file);

// The claims written from `offset` on, in the file's order (bounded).
[[nodiscard]] Result<std::vector<LeaseLine>, IoError> read_claims_from(const StoreFs& fs,
                                                                       const Path& lock_file,
                                                                       std::uint64_t offset);

// How long before now the share last saw the lock file written, told by the share's clock: a
// file written beside it gets the share's "now" as its modification time. A lock file that is
// gone meanwhile is NotFound.
[[nodiscard]] Result<std::chrono::milliseconds, IoError> lock_file_age(const StoreFs& fs,
                                                                       const Path& lock_file);

enum class LeaseState : std::uint8_t {
  None,  // no lease, or one of this view: the lock file's own lock says it all
  Live,
  Dead,
};

// For a lock file this system's locks find free, seen from `view`. A lease whose age cannot be
// told is live: only a share's own clock can call a holder dead. `content`, when given, gets
// what was read.
[[nodiscard]] Result<LeaseState, IoError> judge_lease(
    const StoreFs& fs, const Path& lock_file, std::uint64_t view,
    std::optional<LockContent>* content = nullptr);

// The holder's renewal: a thread appends the claim again every `every`, after checking that the
// last claim in the file is still its own. A failed renewal, or another claim after its own, is
// the lease lost for good; so is one not renewed for half the bound (the share hangs). A lock
// file replaced or removed is the holder's own check (RunLock::confirm).
class LeaseKeeper {
 public:
  LeaseKeeper(const StoreFs& fs, Path lock_file, FsWriter& writer, LeaseLine claim,
              std::chrono::milliseconds every = kLeaseRenewal);
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Why the lease is lost; none while it holds.
  [[nodiscard]] std::optional<std::string> lost() const;
  // Renewals done so far.
  [[nodiscard]] std::uint64_t renewals() const;
  // Waits until `count` renewals are done or the lease is lost; false when `timeout` ran out.
  [[nodiscard]] bool wait_renewed_or_lost(std::uint64_t count, std::chrono::milliseconds timeout);

 private:
  void run();
  void renew();

  const StoreFs* fs_;
  Path lock_file_;
  FsWriter* writer_;
  LeaseLine claim_;
  std::chrono::milliseconds every_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable renewed_;
  bool stop_ = false;
  std::optional<std::string> lost_;
  std::uint64_t renewals_ = 0;
  std::chrono::steady_clock::time_point last_renewed_;
  std::thread thread_;
};

}  // namespace lk::store
