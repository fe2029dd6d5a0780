// The records that cross the engine's ports: what the backend hands over, the
// run plan, the mode report, what the run store returns, the device's answers
// and the attempt's outcome.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lk/backup/engine/errors.hpp"
#include "lk/backup/engine/vocab.hpp"
#include "lk/base/describe.hpp"
#include "lk/base/time.hpp"
#include "lk/devicelink/status.hpp"
#include "lk/devicelink/stream.hpp"
#include "lk/lockdown/tls_connector.hpp"
#include "lk/store/base_cache.hpp"
#include "lk/store/fs/device_path.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/snapshot/verification.hpp"
#include "lk/usbmux/config.hpp"

namespace lk::backup {

using store::FolderVerification;
using store::ScreeningCategory;
using Sha256 = std::array<std::uint8_t, 32>;

// Additions stop at the u64 maximum, subtractions at 0.
[[nodiscard]] constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
[[nodiscard]] constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) {
  return b > a ? 0 : a - b;
}

// What the backend hands the engine for one job.
struct EngineParts {
  std::string engine_version;
  usbmux::MuxConfig mux;
  std::shared_ptr<lockdown::TlsConnector> tls;
  std::shared_ptr<store::StoreFs> fs;
  std::shared_ptr<store::BaseCache> base_cache;  // may be null
};

struct Counters {
  std::uint64_t files_received = 0;
  std::uint64_t files_kept = 0;
  std::uint64_t files_discarded = 0;
  std::uint64_t files_failed = 0;
  std::uint64_t files_unreadable = 0;
  std::uint64_t host_errors = 0;
  std::uint64_t files_reused = 0;
  std::uint64_t files_replaced = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t bytes_reused = 0;
  std::uint64_t bytes_snapshot = 0;

  // Each count the saturating sum of both.
  [[nodiscard]] Counters plus(const Counters& other) const;
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const Counters&, const Counters&) = default;
};

struct ModeReason {
  std::string mode;  // the mode it rules out: "full", "incremental", "resume"
  std::string code;
  std::string detail;
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const ModeReason&, const ModeReason&) = default;
};

// The plan's part that the engine reads; `store_state` is the store's own and
// travels unchanged from StorePort::select_base to StorePort::open_run.
struct RunPlan {
  struct Base {
    std::string snapshot_id;
    std::uint64_t files = 0;  // planned for reuse
    std::uint64_t bytes = 0;
    bool linkable = true;  // false: its files are copied
    friend bool operator==(const Base&, const Base&) = default;
  };
  struct Resume {
    PhaseReached phase_reached = PhaseReached::P0;
    // The earlier attempts' kept files, their bytes, and bytes that count only
    // toward the snapshot's size.
    std::uint64_t kept_files = 0;
    std::uint64_t kept_bytes = 0;
    std::uint64_t kept_snapshot_only_bytes = 0;
    // The earlier attempts' reused files and bytes.
    std::uint64_t reused_files = 0;
    std::uint64_t reused_bytes = 0;
    bool settled = false;
    bool kept_counted = false;
    // P2 and P3: the device had already delivered its final result.
    [[nodiscard]] bool device_part_over() const { return phase_reached >= PhaseReached::P2; }
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  // A run verified and journaled complete whose state folder was not retired: the attempt
  // verifies it again and publishes it, without the device.
  struct Finalize {
    bool finalized_locally = false;  // the host, not the device, completed the snapshot
    friend bool operator==(const Finalize&, const Finalize&) = default;
  };
  struct RecordedFinalResult {
    std::int64_t code = 0;
    std::optional<std::string> description;
    friend bool operator==(const RecordedFinalResult&, const RecordedFinalResult&) = default;
  };

  PlannedMode planned = PlannedMode::Full;
  // For Resume: the resumed run's own planned mode (Full or Incremental).
  std::optional<PlannedMode> resumed_mode;
  std::vector<ModeReason> reasons;
  std::optional<Base> base;
  std::optional<Resume> resume;
  std::optional<RecordedFinalResult> recorded_final_result;
  std::optional<Finalize> finalize;  // with planned Resume
  std::shared_ptr<const void> store_state;
};

struct ModeBase {
  std::string snapshot_id;
  std::uint64_t reused_files = 0;
  std::uint64_t reused_bytes = 0;
  ReuseMethod method = ReuseMethod::Link;
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const ModeBase&, const ModeBase&) = default;
};

struct ResumeOf {
  std::vector<std::string> previous_run_ids;
  std::uint32_t attempt = 0;
  PhaseReached phase_reached = PhaseReached::P0;
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const ResumeOf&, const ResumeOf&) = default;
};

struct ModeReport {
  std::vector<ModeReason> reasons;
  std::optional<ModeBase> base;
  std::optional<ResumeOf> resume_of;
  std::string planned;            // "full", "incremental", "resume"
  std::optional<bool> effective;  // the device makes a full backup; unknown at first
  RequestedMode requested = RequestedMode::Auto;
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const ModeReport&, const ModeReport&) = default;
};

// ---- device
// ----------------------------------------------------------------------------

struct DeviceInfo {
  std::string device_name;
  std::string product_type;
  std::string product_version;
  std::string build_version;
  std::optional<std::string> serial_number;
  std::optional<std::uint32_t> device_id;  // usbmuxd's id of the device
  bool certificate_mismatch = false;
  std::optional<bool> password_protected;
};

// How DevicePort::preflight fails.
struct SetupFailure {
  enum class Kind : std::uint8_t {
    NotListed = 0,      // usbmuxd does not list the device
    OtherDeviceId = 1,  // usbmuxd lists it under another device id
    Other = 2,
  };
  BackupError error;
  std::optional<std::uint32_t> device_id;
  Kind kind = Kind::Other;
  SetupStep step = SetupStep::ListDevices;
};

// One look at usbmuxd's device list.
struct DevicePresence {
  enum class Kind : std::uint8_t { NotListed, Listed, NoAnswer };
  Kind kind = Kind::NoAnswer;
  std::uint32_t device_id = 0;  // Listed only

  [[nodiscard]] static DevicePresence not_listed() { return {Kind::NotListed, 0}; }
  [[nodiscard]] static DevicePresence listed(std::uint32_t id) { return {Kind::Listed, id}; }
  [[nodiscard]] static DevicePresence no_answer() { return {Kind::NoAnswer, 0}; }
  friend bool operator==(const DevicePresence&, const DevicePresence&) = default;
};

// The device's backup-encryption facts.
struct EncryptionFacts {
  std::optional<bool> will_encrypt;
  std::optional<bool> requires_encryption;
  friend bool operator==(const EncryptionFacts&, const EncryptionFacts&) = default;
};

// The device's final DLMessageProcessMessage.
struct FinalResult {
  std::int64_t code = 0;
  std::optional<std::string> description;
  std::vector<std::int64_t> domain_codes;  // the MBErrorDomain codes found in the description
  friend bool operator==(const FinalResult&, const FinalResult&) = default;
};

// What the session hands FormatsPort::write_info_plist.
struct InfoPlistFacts {
  std::string device_name;
  std::string product_type;
  std::string product_version;
  std::string build_version;
  std::string target_identifier;
  std::string guid;  // 32 upper-case hex digits
  std::optional<std::string> serial_number;
  std::uint64_t last_backup_date = 0;  // 100-ns intervals since 1601-01-01 UTC
  friend bool operator==(const InfoPlistFacts&, const InfoPlistFacts&) = default;
};

// ---- run store
// ---------------------------------------------------------------------------

struct SeedOutcome {
  std::uint64_t linked = 0;
  std::uint64_t copied = 0;
  std::uint64_t bytes_reused = 0;
  std::uint64_t snapshot_only_bytes = 0;  // counts only toward the snapshot's size
  ReuseMethod method = ReuseMethod::Link;
  [[nodiscard]] std::uint64_t seeded() const { return sat_add(linked, copied); }
  friend bool operator==(const SeedOutcome&, const SeedOutcome&) = default;
};

// A completed received file.
struct KeptOutcome {
  std::uint64_t size = 0;
  Sha256 sha256{};
  std::string target;  // host path
  std::optional<std::uint64_t> replaced_bytes;
  std::optional<std::uint64_t> recounted_bytes;
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const KeptOutcome&, const KeptOutcome&) = default;
};

struct SeededFile {
  Sha256 sha256{};
  std::string host_path;
  std::uint64_t size = 0;
  friend bool operator==(const SeededFile&, const SeededFile&) = default;
};

struct CompletionReport {
  std::vector<std::string> rule_mismatch_ids;  // kept files whose row the profile discards
  std::uint64_t removed = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t promoted = 0;
  std::uint64_t promoted_bytes = 0;
  std::uint64_t replaced = 0;
  std::uint64_t replaced_bytes = 0;
  std::uint64_t rule_mismatches = 0;
  friend bool operator==(const CompletionReport&, const CompletionReport&) = default;
};

// Status.plist of the snapshot folder as read back; none when unreadable.
struct SnapshotStatus {
  struct Read {
    store::SnapshotState state;
    bool is_full_backup = false;
    friend bool operator==(const Read&, const Read&) = default;
  };
  std::optional<Read> read;
  friend bool operator==(const SnapshotStatus&, const SnapshotStatus&) = default;
};

struct FsEffects {
  std::uint64_t replaced = 0;
  std::uint64_t replaced_bytes = 0;
  std::uint64_t removed = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t virtual_moves = 0;
  std::uint64_t virtual_removes = 0;
  std::uint64_t promoted = 0;
  std::uint64_t promoted_bytes = 0;
  std::uint64_t parked_bytes = 0;
  friend bool operator==(const FsEffects&, const FsEffects&) = default;
};

// One file-system request of the device, its paths already mapped.
struct DeviceRequest {
  struct CreateDirectory {
    DevicePath target;
  };
  struct MoveItems {
    std::vector<std::pair<DevicePath, DevicePath>> moves;  // source, destination
  };
  struct RemoveItems {
    std::vector<DevicePath> targets;
  };
  struct CopyItem {
    DevicePath source;
    DevicePath destination;
  };
  struct ListDirectory {
    DevicePath target;
  };
  struct OpenFile {
    DevicePath target;
  };
  struct FreeSpace {};
  using Variant = std::variant<CreateDirectory, MoveItems, RemoveItems, CopyItem, ListDirectory,
                               OpenFile, FreeSpace>;
  Variant v;

  // Moves, removals and copies change the snapshot and are journaled.
  [[nodiscard]] bool changes_snapshot() const {
    return std::holds_alternative<MoveItems>(v) || std::holds_alternative<RemoveItems>(v) ||
           std::holds_alternative<CopyItem>(v);
  }
  base::FmtResult describe(base::Formatter& f) const;
};

struct ListedEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<base::SystemTime> modified;
  friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

// An opened host file, ready to be sent to the device.
using DownloadFile = std::unique_ptr<devicelink::ByteSource>;

// What a device file-system request produced.
struct FsReply {
  struct Reply {
    FileOpStatus status;
    FsEffects effects;
  };
  struct Listing {
    std::vector<ListedEntry> entries;
  };
  struct File {
    DownloadFile file;  // null when `status` says why it could not be opened
    devicelink::DlFileError status = devicelink::DlFileError::Ok;
    std::string why;  // what the device is told; empty: the status's own text
  };
  struct Free {
    std::uint64_t bytes = 0;
  };
  using Variant = std::variant<Reply, Listing, File, Free>;
  Variant v;

  base::FmtResult describe(base::Formatter& f) const;
};

// ---- reports
// ------------------------------------------------------------------------------

// A phase with the data it carries.
struct Phase {
  RunPhase kind = RunPhase::Seeding;
  double protocol_version = 0;             // Negotiated only
  std::optional<bool> password_protected;  // WaitingForPasscode only

  [[nodiscard]] static Phase of(RunPhase kind) { return Phase{kind, 0, std::nullopt}; }
  [[nodiscard]] static Phase negotiated(double version) {
    return Phase{RunPhase::Negotiated, version, std::nullopt};
  }
  [[nodiscard]] static Phase waiting_for_passcode(std::optional<bool> password_protected) {
    return Phase{RunPhase::WaitingForPasscode, 0, password_protected};
  }
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const Phase&, const Phase&) = default;
};

struct RequiredSeen {
  bool sms_db = false;
  bool address_book = false;
  bool manifest_db = false;
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const RequiredSeen&, const RequiredSeen&) = default;
};

struct ProgressSnapshot {
  std::optional<double> percent;
  std::optional<double> device_percent_raw;
  base::SystemTime last_activity_at;
  std::optional<base::SystemTime> last_file_at;
  std::string mode;
  Counters counters;
  std::uint64_t throughput_bps = 0;
  std::uint64_t free_bytes = 0;
  std::uint32_t attempt = 0;
  RequiredSeen required_seen;
  std::optional<ReuseMethod> reuse_method;
  Activity activity = Activity::WaitingDevice;
  friend bool operator==(const ProgressSnapshot&, const ProgressSnapshot&) = default;
};

struct Notice {
  NoticeKind kind = NoticeKind::UnknownMessage;
  std::optional<std::uint64_t> bytes;  // PurgeRequested; Promoted
  std::string name;                    // UnknownMessage
  std::string path;                    // PathRejected, FileFailed
  std::string reason;                  // PathRejected, FileFailed
  std::uint64_t files = 0;             // Promoted
  std::string file_id;                 // RuleMismatch

  [[nodiscard]] static Notice of(NoticeKind kind) { return Notice{kind, {}, {}, {}, {}, 0, {}}; }
  [[nodiscard]] static Notice purge_requested(std::optional<std::uint64_t> bytes);
  [[nodiscard]] static Notice unknown_message(std::string name);
  [[nodiscard]] static Notice path_rejected(std::string path, std::string reason);
  [[nodiscard]] static Notice file_failed(std::string path, std::string reason);
  [[nodiscard]] static Notice promoted(std::uint64_t files, std::uint64_t bytes);
  [[nodiscard]] static Notice rule_mismatch(std::string file_id);
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const Notice&, const Notice&) = default;
};

struct KeptFileReport {
  Sha256 sha256{};
  std::string host_path;
  std::uint64_t size = 0;
  std::uint32_t attempt = 0;
  std::uint32_t sequence = 0;
  KeptFileSource source = KeptFileSource::Received;
  EarlyReadFile kind = EarlyReadFile::SmsDb;
  friend bool operator==(const KeptFileReport&, const KeptFileReport&) = default;
};

// ---- outcome
// ------------------------------------------------------------------------------

struct PhaseDuration {
  std::string phase;  // the phase's word
  std::chrono::nanoseconds duration{0};
  friend bool operator==(const PhaseDuration&, const PhaseDuration&) = default;
};

struct CategoryTally {
  ScreeningCategory category = ScreeningCategory::K1Metadata;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const CategoryTally&, const CategoryTally&) = default;
};

// What the screening profile did in this attempt.
struct ScreeningTally {
  std::uint64_t discarded_files = 0;
  std::uint64_t discarded_bytes = 0;
  std::array<CategoryTally, 5> rules{{{ScreeningCategory::K1Metadata, 0, 0},
                                      {ScreeningCategory::K2Messages, 0, 0},
                                      {ScreeningCategory::K3Contacts, 0, 0},
                                      {ScreeningCategory::K4Preferences, 0, 0},
                                      {ScreeningCategory::K5KnownIds, 0, 0}}};
  std::uint64_t virtual_moves = 0;
  std::uint64_t virtual_removes = 0;

  void keep(ScreeningCategory category, std::uint64_t bytes);
  // Some count is not zero or some category kept a file.
  [[nodiscard]] bool any() const;
  friend bool operator==(const ScreeningTally&, const ScreeningTally&) = default;
};

// The result of one accepted attempt.
struct AttemptOutcome {
  std::optional<ScreeningTally> screening;
  ModeReport mode;
  std::string profile;
  std::vector<PhaseDuration> durations;
  std::string data_root;
  std::optional<FinalResult> device_error;
  std::optional<std::string> snapshot_state;
  std::optional<std::string> resume_token;
  std::optional<FolderVerification> verification;
  std::optional<BackupError> error;
  Counters counters;
  Counters total;
  bool finalized_locally = false;
  bool resumable = false;
  std::optional<bool> device_is_full_backup;
  Outcome outcome = Outcome::Failed;
  std::optional<DetachEvidence> detach_evidence;
  std::optional<SetupStep> setup_step;
};

inline constexpr std::string_view kScreeningProfile = "lumenrik-messages-v1";

}  // namespace lk::backup
