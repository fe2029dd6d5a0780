// The words a backup run is told in: its phases, modes, activities, notices and
// early-read files, and the request's own option words. The host protocol
// writes each value as its wire word; debug renderings show its variant name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lk/store/snapshot/base_check.hpp"
#include "lk/store/snapshot/base_words.hpp"

namespace lk::backup {

// Base proposals and link policies are the store's: it checks them.
using LinkPolicy = store::LinkPolicy;
using BaseSpec = store::BaseSpec;

enum class RunPhase : std::uint8_t {
  Seeding,
  Connecting,
  Negotiated,
  Requested,
  WaitingForPasscode,
  PasscodeAccepted,
  DeviceDeciding,
  Receiving,
  Moving,
  CompletingLocally,
  Verifying,
};
enum class PlannedMode : std::uint8_t { Full, Incremental, Resume };
enum class EffectiveMode : std::uint8_t { Full, Incremental };
enum class ReuseMethod : std::uint8_t { Link, Copy, Mixed };
enum class PhaseReached : std::uint8_t { P0, P1, P2, P3 };
enum class Activity : std::uint8_t {
  Data,
  Control,
  WaitingDevice,
  Writing,
  Seeding
};
enum class NoticeKind : std::uint8_t {
  SyncSuspendRequested,
  SyncResumeRequested,
  BackupDomainChanged,
  CertificateMismatch,
  PurgeRequested,
  UnknownMessage,
  PathRejected,
  FileFailed,
  SnapshotRetry,
  Promoted,
  RuleMismatch,
};
enum class EarlyReadFile : std::uint8_t {
  SmsDb,
  SmsDbWal,
  AddressBook,
  AddressBookWal,
  AddressBookImages,
};
enum class KeptFileSource : std::uint8_t { Received, Seeded };
enum class Outcome : std::uint8_t {
  Completed,
  CompletedWithDeviceError,
  Failed,
  Cancelled
};

// The request's option words, numbered in wire order; the first is the default.
enum class RequestedMode : std::uint8_t { Auto, Full, Incremental, Resume };
enum class FolderLayout : std::uint8_t { Nested, Flat };
enum class FreeSpaceAnswer : std::uint8_t { Large, Actual };
enum class InfoMode : std::uint8_t { Minimal, Full, None };

#define LK_BACKUP_ENUM_TEXTS(E)                                                \
  [[nodiscard]] std::string_view wire_word(E value);                           \
  [[nodiscard]] std::string_view variant_name(E value);
LK_BACKUP_ENUM_TEXTS(RunPhase)
LK_BACKUP_ENUM_TEXTS(PlannedMode)
LK_BACKUP_ENUM_TEXTS(EffectiveMode)
LK_BACKUP_ENUM_TEXTS(ReuseMethod)
LK_BACKUP_ENUM_TEXTS(PhaseReached)
LK_BACKUP_ENUM_TEXTS(Activity)
LK_BACKUP_ENUM_TEXTS(NoticeKind)
LK_BACKUP_ENUM_TEXTS(EarlyReadFile)
LK_BACKUP_ENUM_TEXTS(KeptFileSource)
LK_BACKUP_ENUM_TEXTS(Outcome)
LK_BACKUP_ENUM_TEXTS(RequestedMode)
LK_BACKUP_ENUM_TEXTS(FolderLayout)
LK_BACKUP_ENUM_TEXTS(FreeSpaceAnswer)
LK_BACKUP_ENUM_TEXTS(InfoMode)
#undef LK_BACKUP_ENUM_TEXTS

// The rank by which phases move forward; none for the two passcode phases.
[[nodiscard]] std::optional<std::uint8_t> phase_rank(RunPhase phase);

// The early-read file's place on the device: all live in "HomeDomain".
inline constexpr std::string_view kEarlyReadDomain = "HomeDomain";
[[nodiscard]] std::string_view early_read_relative_path(EarlyReadFile file);

} // namespace lk::backup
