// The 15 host events and their payloads, written member by member in declaration order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lk/backup/engine/records.hpp"
#include "lk/backup/engine/vocab.hpp"
#include "lk/base/describe.hpp"
#include "lk/base/json.hpp"
#include "lk/base/log.hpp"
#include "lk/lockdown/facts.hpp"
#include "lk/sidecar/errors.hpp"
#include "lk/sidecar/params.hpp"  // RequestedMode
#include "lk/usbmux/error.hpp"

namespace lk::sidecar {

using LogLevel = base::log::Level;

// Each enumeration below has a wire word (what the host reads) and a variant name
// (what a debug rendering shows).
// Why usbmuxd cannot be used; the usbmux client classifies it.
using ProblemKind = usbmux::ProblemKind;
enum class ConnectionKind : std::uint8_t { Usb, Network };
enum class TrustState : std::uint8_t { Trusted, NotTrusted, Unknown };
enum class TrustReason : std::uint8_t {
  NoPairRecord,
  InvalidHostId,
  HandshakeRejected,
  PairRecordUnusable,
  DeviceGone,
  Timeout,
  ServiceUnavailable
};
enum class PairWaitReason : std::uint8_t { DialogPending, PasscodeRequired };
// The backup run's words are the engine's.
using RunPhase = backup::RunPhase;
using PlannedMode = backup::PlannedMode;
using EffectiveMode = backup::EffectiveMode;
using ReuseMethod = backup::ReuseMethod;
using PhaseReached = backup::PhaseReached;
using Activity = backup::Activity;
using NoticeKind = backup::NoticeKind;
using EarlyReadFile = backup::EarlyReadFile;
using KeptSource = backup::KeptFileSource;
using Outcome = backup::Outcome;
enum class FinalizedBy : std::uint8_t { Device, Host };

#define LK_SIDECAR_ENUM_TEXTS(E)                     \
  [[nodiscard]] std::string_view wire_word(E value); \
  [[nodiscard]] std::string_view variant_name(E value);
[[nodiscard]] std::string_view wire_word(ProblemKind value);
LK_SIDECAR_ENUM_TEXTS(ConnectionKind)
LK_SIDECAR_ENUM_TEXTS(TrustState)
LK_SIDECAR_ENUM_TEXTS(TrustReason)
LK_SIDECAR_ENUM_TEXTS(PairWaitReason)
LK_SIDECAR_ENUM_TEXTS(FinalizedBy)
#undef LK_SIDECAR_ENUM_TEXTS

// Every payload writes itself as one JSON object and renders itself for diagnostics.
#define LK_PAYLOAD_OPS                     \
  void write_json(std::string& out) const; \
  base::FmtResult describe(base::Formatter& f) const;

struct ServiceUp {
  std::string endpoint;
  LK_PAYLOAD_OPS
};

struct ServiceProblem {
  ProblemKind problem = ProblemKind::ConnectionRefused;
  std::string detail;
  LK_PAYLOAD_OPS
};

// The facts read over lockdown; the host sees them as an object with "readAt" as timestamp text.
using DeviceFacts = lockdown::DeviceFacts;
void write_device_facts_json(std::string& out, const DeviceFacts& facts);

struct Device {
  std::string udid;
  std::uint32_t mux_id = 0;
  ConnectionKind connection = ConnectionKind::Usb;
  std::optional<std::uint32_t> product_id;
  std::optional<std::uint32_t> location_id;
  std::optional<DeviceFacts> facts;
  std::optional<TrustState> trust;
  LK_PAYLOAD_OPS
};

struct DeviceDetached {
  std::string udid;
  std::uint32_t mux_id = 0;
  LK_PAYLOAD_OPS
};

struct TrustDetail {
  TrustReason reason = TrustReason::NoPairRecord;
  std::optional<std::string> lockdown_error;
  LK_PAYLOAD_OPS
};

struct TrustChanged {
  std::string udid;
  TrustState trust = TrustState::Unknown;
  std::optional<TrustDetail> trust_detail;
  LK_PAYLOAD_OPS
};

struct PairWaiting {
  std::string udid;
  PairWaitReason reason = PairWaitReason::DialogPending;
  std::uint32_t attempt = 0;
  std::uint64_t elapsed_ms = 0;
  LK_PAYLOAD_OPS
};

struct ConfirmOnDevice {
  std::string udid;
  LK_PAYLOAD_OPS
};

struct BackupPhase {
  RunPhase phase = RunPhase::Seeding;
  std::uint32_t attempt = 0;
  std::optional<double> protocol_version;
  std::optional<bool> password_protected;
  LK_PAYLOAD_OPS
};

struct ModeBase {
  std::string snapshot_id;
  std::uint64_t reused_files = 0;
  std::uint64_t reused_bytes = 0;
  ReuseMethod method = ReuseMethod::Link;
  LK_PAYLOAD_OPS
};

struct ResumeOf {
  std::uint32_t attempt = 0;
  PhaseReached phase_reached = PhaseReached::P0;
  std::vector<std::string> previous_run_ids;
  LK_PAYLOAD_OPS
};

struct ModeReason {
  std::string mode;
  std::string code;
  std::string detail;
  LK_PAYLOAD_OPS
};

struct ModeReport {
  RequestedMode requested = RequestedMode::Auto;
  PlannedMode planned = PlannedMode::Full;
  std::optional<EffectiveMode> effective;
  std::optional<ModeBase> base;
  std::optional<ResumeOf> resume_of;
  std::vector<ModeReason> reasons;
  LK_PAYLOAD_OPS
};

// The engine's counters and the store's verification are the payload's own types; only
// their JSON forms live here.
using Counters = backup::Counters;
using VerificationReport = store::FolderVerification;
// The 13 members, for embedding in another object.
void write_counter_members(base::JsonObjectWriter& w, const Counters& c);
void write_counters_json(std::string& out, const Counters& c);
// A first problem whose subject is 40 hexadecimal digits names a file id, any other a path.
void write_verification_json(std::string& out, const VerificationReport& v);

struct RequiredSeen {
  bool sms_db = false;
  bool address_book = false;
  bool manifest_db = false;
  LK_PAYLOAD_OPS
};

struct BackupProgress {
  std::uint32_t attempt = 0;
  PlannedMode mode = PlannedMode::Full;
  std::optional<double> percent;
  std::optional<double> device_percent_raw;
  Counters counters;
  std::optional<ReuseMethod> reuse_method;
  RequiredSeen required_seen;
  std::uint64_t throughput_bps = 0;
  std::string last_activity_at;
  std::optional<std::string> last_file_at;
  Activity activity = Activity::Data;
  std::uint64_t free_bytes = 0;
  LK_PAYLOAD_OPS
};

struct BackupNotice {
  NoticeKind kind = NoticeKind::UnknownMessage;
  std::optional<base::Json> detail;
  LK_PAYLOAD_OPS
};

struct BackupKeptFile {
  std::uint32_t attempt = 0;
  EarlyReadFile logical = EarlyReadFile::SmsDb;
  std::string domain;
  std::string relative_path;
  std::string file_id;
  std::string host_path;
  std::uint64_t size = 0;
  std::string sha256;
  KeptSource source = KeptSource::Received;
  std::uint32_t sequence = 0;
  LK_PAYLOAD_OPS
};

struct DeviceError {
  std::int64_t code = 0;
  std::string description;
  std::string domain;
  std::vector<std::int64_t> underlying;
  LK_PAYLOAD_OPS
};

struct FinishedCounters {
  Counters attempt;
  Counters total;
  LK_PAYLOAD_OPS
};

struct FilesBytes {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  LK_PAYLOAD_OPS
};

struct ScreeningSummary {
  std::map<std::string, FilesBytes> rules;
  FilesBytes discarded;
  std::uint64_t virtual_moves = 0;
  std::uint64_t virtual_removes = 0;
  LK_PAYLOAD_OPS
};

struct BackupFinished {
  Outcome outcome = Outcome::Completed;
  std::optional<ErrorBody> error;
  std::optional<DeviceError> device_error;
  std::optional<std::string> snapshot_state;
  std::optional<bool> device_is_full_backup;
  std::optional<FinalizedBy> finalized_by;
  ModeReport mode;
  FinishedCounters counters;
  std::optional<VerificationReport> verification;
  bool resumable = false;
  std::optional<std::string> resume_token;
  std::string keep_list;
  std::map<std::string, std::uint64_t> durations;
  std::string data_root;
  std::optional<ScreeningSummary> screening;
  LK_PAYLOAD_OPS
};

struct LogRecord {
  base::log::Level level = base::log::Level::Info;
  std::string message;
  std::string target;
  std::optional<base::Json> fields;
  std::optional<std::string> run_id;
  LK_PAYLOAD_OPS
};

struct LogDropped {
  std::uint64_t count = 0;
  std::string since;
  LK_PAYLOAD_OPS
};

#undef LK_PAYLOAD_OPS

// Large payloads are held by pointer so an Event stays small in the output queue.
using EventPayload =
    std::variant<ServiceUp, ServiceProblem, Device, DeviceDetached, TrustChanged, PairWaiting,
                 ConfirmOnDevice, BackupPhase, ModeReport, std::unique_ptr<BackupProgress>,
                 BackupNotice, std::unique_ptr<BackupKeptFile>, std::unique_ptr<BackupFinished>,
                 LogRecord, LogDropped>;

enum class EventKind : std::uint8_t {
  ServiceUp,
  ServiceDown,
  DeviceAttached,
  DeviceDetached,
  DeviceTrustChanged,
  PairWaiting,
  EncryptionConfirmOnDevice,
  BackupPhase,
  BackupMode,
  BackupProgress,
  BackupNotice,
  BackupKeptFile,
  BackupFinished,
  Log,
  LogDropped
};
[[nodiscard]] std::string_view wire_word(EventKind kind);
[[nodiscard]] std::string_view variant_name(EventKind kind);

class Event {
 public:
  // The variant's payload type decides the kind, except for the two sharing
  // ServiceUp/ServiceProblem shapes, which are distinct types here anyway.
  template <class P>
  explicit Event(P payload) : payload_(wrap(std::move(payload))) {}

  [[nodiscard]] EventKind kind() const { return static_cast<EventKind>(payload_.index()); }
  [[nodiscard]] const EventPayload& payload() const { return payload_; }
  template <class P>
  [[nodiscard]] const P* get() const {
    if constexpr (std::is_same_v<P, BackupProgress> || std::is_same_v<P, BackupKeptFile> ||
                  std::is_same_v<P, BackupFinished>) {
      auto* p = std::get_if<std::unique_ptr<P>>(&payload_);
      return p ? p->get() : nullptr;
    } else {
      return std::get_if<P>(&payload_);
    }
  }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  template <class P>
  static EventPayload wrap(P payload) {
    if constexpr (std::is_same_v<P, BackupProgress> || std::is_same_v<P, BackupKeptFile> ||
                  std::is_same_v<P, BackupFinished>)
      return std::make_unique<P>(std::move(payload));
    else
      return payload;
  }
  EventPayload payload_;
};

// Writes "event" and "data" into the event line's open object.
void serialize_event(const Event& event, base::JsonObjectWriter& line);

// The ten DeviceFacts members put with the object operations (so in key order), or null.
void put_device_facts(base::Json& result, const std::optional<DeviceFacts>& facts);

}  // namespace lk::sidecar
