// The engine's one error type, BackupError, with its fixed texts and code
// words; the qualifiers it carries; the outcome of one received file and of one
// file-system request of the device; a device path mapped into the backup
// folder; and the conversion of every lower layer's error. No conversion fails:
// each input maps to exactly one variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/describe.hpp"
#include "lk/devicelink/error.hpp"
#include "lk/lockdown/error.hpp"
#include "lk/services/error.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/usbmux/error.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::backup {

// The kind of a usbmuxd failure; its text form is the value name.
using MuxProblem = usbmux::ProblemKind;
[[nodiscard]] std::string_view mux_problem_name(MuxProblem problem);

enum class DisconnectCause : std::uint8_t { Detached, LinkLost, ServiceLost };
// "detached", "link_lost", "service_lost".
[[nodiscard]] std::string_view wire_word(DisconnectCause cause);
[[nodiscard]] std::string_view variant_name(DisconnectCause cause);

enum class SetupStep : std::uint8_t {
  ListDevices,
  PairRecord,
  Lockdown,
  Tls,
  StartService,
  SyncLock,
  DeviceLink,
};
// "list_devices", "pair_record", "lockdown", "tls", "start_service",
// "sync_lock", "device_link".
[[nodiscard]] std::string_view wire_word(SetupStep step);
[[nodiscard]] std::string_view variant_name(SetupStep step);

// What the presence probe found after a device failure; travels beside the
// error.
enum class DetachEvidence : std::uint8_t {
  DetachEvent,
  SameId,
  ChangedId,
  NotListed,
  NoId,
  NoAnswer,
};
// "detach_event", "same_id", "changed_id", "not_listed", "no_id", "no_answer".
[[nodiscard]] std::string_view wire_word(DetachEvidence evidence);
[[nodiscard]] std::string_view variant_name(DetachEvidence evidence);

// The two causes of a B9 refusal of a base, as an error's detail names them: the destination
// cannot link the base's files (and the run must link), or the copies that seeding would make
// do not fit above the critical free space.
inline constexpr std::string_view kB9LinksUnsupported = "links_unsupported";
inline constexpr std::string_view kB9NoRoom = "no_room";

class BackupError {
public:
  // In declaration order; the order is the variant index.
  enum class Kind : std::uint8_t {
    ServiceUnavailable,
    ProtocolError,
    DeviceNotFound,
    DeviceDisconnected,
    DeviceNotTrusted,
    DeviceLocked,
    DeviceTimeout,
    DeviceRestoreMode,
    DeviceUnsupported,
    EncryptionRequiredByPolicy,
    EncryptionEnabled,
    SetupFailed,
    DeviceError,
    AbortedByDevice,
    RefusedByDevice,
    NoFiles,
    VerificationFailed,
    BaseUnusable,
    ResumeUnusable,
    ResumeOtherRun,
    ResumeOtherDevice,
    ResumeStale,
    DestinationNotFound,
    DestinationNotWritable,
    DestinationNotEmpty,
    DestinationWriteFailed,
    DestinationBusy,
    CriticalSpace,
    LinksUnsupported,
    BackupRunning,
    BackupRunningElsewhere,
    SyncInProgress,
    Cancelled,
    Internal,
  };
  static constexpr std::size_t kKinds = 34;

  // A variant without fields; for the others use the named makers below.
  [[nodiscard]] static BackupError of(Kind kind) { return BackupError(kind); }

  [[nodiscard]] static BackupError
  service_unavailable(std::optional<MuxProblem> problem,
                      std::optional<std::string_view> request,
                      std::string detail);
  [[nodiscard]] static BackupError protocol_error(std::string text);
  [[nodiscard]] static BackupError device_not_found() {
    return of(Kind::DeviceNotFound);
  }
  [[nodiscard]] static BackupError device_disconnected(DisconnectCause cause);
  [[nodiscard]] static BackupError device_not_trusted(std::string reason);
  [[nodiscard]] static BackupError device_locked() {
    return of(Kind::DeviceLocked);
  }
  [[nodiscard]] static BackupError device_timeout() {
    return of(Kind::DeviceTimeout);
  }
  [[nodiscard]] static BackupError device_unsupported(std::string text);
  // "preflight" or "run".
  [[nodiscard]] static BackupError encryption_enabled(std::string_view stage);
  [[nodiscard]] static BackupError setup_failed(SetupStep step);
  [[nodiscard]] static BackupError device_error(std::int64_t code);
  // With B9, `cause` tells which of its two it is: kB9LinksUnsupported or kB9NoRoom.
  [[nodiscard]] static BackupError base_unusable(std::string check_code,
                                                 std::string_view cause = {});
  [[nodiscard]] static BackupError resume_unusable(std::string check_code);
  [[nodiscard]] static BackupError destination_not_writable(std::string text);
  [[nodiscard]] static BackupError destination_write_failed(std::string text);
  [[nodiscard]] static BackupError destination_busy(std::string path);
  // None when no figure was measured as the write failed.
  [[nodiscard]] static BackupError critical_space(std::optional<std::uint64_t> free_bytes);
  [[nodiscard]] static BackupError cancelled() { return of(Kind::Cancelled); }
  [[nodiscard]] static BackupError internal(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is(Kind kind) const { return kind_ == kind; }
  [[nodiscard]] bool is_cancelled() const { return kind_ == Kind::Cancelled; }

  // The text field: ProtocolError, DeviceNotTrusted, DeviceUnsupported,
  // BaseUnusable, ResumeUnusable, DestinationNotWritable,
  // DestinationWriteFailed, DestinationBusy and Internal; the detail of
  // ServiceUnavailable; empty for the others.
  [[nodiscard]] const std::string &text() const { return text_; }
  // ServiceUnavailable only.
  [[nodiscard]] std::optional<MuxProblem> problem() const { return problem_; }
  [[nodiscard]] std::optional<std::string_view> request() const {
    return request_;
  }
  // DeviceDisconnected only.
  [[nodiscard]] DisconnectCause cause() const { return cause_; }
  // EncryptionEnabled only.
  [[nodiscard]] std::string_view stage() const { return stage_; }
  // SetupFailed only.
  [[nodiscard]] SetupStep step() const { return step_; }
  // DeviceError only.
  [[nodiscard]] std::int64_t code_value() const { return code_; }
  // CriticalSpace only.
  [[nodiscard]] std::optional<std::uint64_t> free_bytes() const { return free_bytes_; }
  // BaseUnusable only: which of the check's causes refused the base, when it names one.
  [[nodiscard]] std::string_view base_cause() const { return base_cause_; }

  // The fixed code word: "service.unavailable", "device.disconnected", ...
  [[nodiscard]] std::string_view code() const;
  // The display text: "the destination is almost full (1048576 bytes free)",
  // ...
  [[nodiscard]] std::string display() const;
  // The debug form: variant and field names, `CriticalSpace { free_bytes: 0 }`.
  base::FmtResult describe(base::Formatter &f) const;

  friend bool operator==(const BackupError &, const BackupError &) = default;

private:
  explicit BackupError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::optional<MuxProblem> problem_;
  std::optional<std::string_view> request_; // static text
  std::string_view stage_;                  // static text
  DisconnectCause cause_ = DisconnectCause::Detached;
  SetupStep step_ = SetupStep::ListDevices;
  std::int64_t code_ = 0;
  std::optional<std::uint64_t> free_bytes_;
  std::string_view base_cause_; // static text
};

[[nodiscard]] std::string_view variant_name(BackupError::Kind kind);
// The code word of a variant.
[[nodiscard]] std::string_view code_word(BackupError::Kind kind);

// Why one received file could not be kept.
struct WriteFailure {
  enum class Kind : std::uint8_t { NoSpace, Write, Aborted };
  Kind kind = Kind::Aborted;
  // NoSpace: the free bytes measured as the file failed (or reported by the store); none when
  // they could not be measured then.
  std::optional<std::uint64_t> free;
  std::string text; // Write: the store error's display text
  std::string held; // Write: the file that another program held open, when that was the failure

  [[nodiscard]] static WriteFailure no_space(std::optional<std::uint64_t> free) {
    return {Kind::NoSpace, free, {}, {}};
  }
  [[nodiscard]] static WriteFailure write(std::string text) {
    return {Kind::Write, std::nullopt, std::move(text), {}};
  }
  [[nodiscard]] static WriteFailure aborted() { return {Kind::Aborted, std::nullopt, {}, {}}; }

  base::FmtResult describe(base::Formatter &f) const;
  friend bool operator==(const WriteFailure &, const WriteFailure &) = default;
};

// The outcome of one file-system request of the device as the run store reports
// it.
struct FileOpStatus {
  enum class Kind : std::uint8_t {
    Ok,
    NotFound,
    NotADirectory,
    IsADirectory,
    NoSpace,
    Io,
    Refused
  };
  Kind kind = Kind::Ok;
  std::string text;  // Refused: why; Io: the store's failure, when it met one
  std::string held;  // Io: the file that another program held open, when that was the failure

  [[nodiscard]] static FileOpStatus ok() { return {}; }
  [[nodiscard]] static FileOpStatus of(Kind kind) { return {kind, {}, {}}; }
  [[nodiscard]] static FileOpStatus refused(std::string text) {
    return {Kind::Refused, std::move(text), {}};
  }
  [[nodiscard]] bool is_ok() const { return kind == Kind::Ok; }

  base::FmtResult describe(base::Formatter &f) const;
  friend bool operator==(const FileOpStatus &, const FileOpStatus &) = default;
};
[[nodiscard]] std::string_view variant_name(FileOpStatus::Kind kind);

using MetadataFile = store::MetadataFile;

// What a mapped device path names inside the backup folder.
struct ItemKind {
  enum class Tag : std::uint8_t {
    Root,           // the device folder itself
    Metadata,       // a metadata file in the device folder
    StagedMetadata, // the same under "Snapshot/"
    Blob,           // a file under its two-digit folder
    StagedBlob,     // the same under "Snapshot"
    Folder,         // "Snapshot" or a two-digit folder
    Other,
  };
  Tag tag = Tag::Other;
  MetadataFile metadata = MetadataFile::Info; // Metadata and StagedMetadata
  std::string file_id; // Blob and StagedBlob: 40 hex digits

  [[nodiscard]] static ItemKind root() { return {Tag::Root, {}, {}}; }
  [[nodiscard]] static ItemKind metadata_file(MetadataFile m, bool staged) {
    return {staged ? Tag::StagedMetadata : Tag::Metadata, m, {}};
  }
  [[nodiscard]] static ItemKind blob(std::string file_id, bool staged) {
    return {staged ? Tag::StagedBlob : Tag::Blob, MetadataFile::Info,
            std::move(file_id)};
  }
  [[nodiscard]] static ItemKind folder() { return {Tag::Folder, {}, {}}; }
  [[nodiscard]] static ItemKind other() { return {Tag::Other, {}, {}}; }

  base::FmtResult describe(base::Formatter &f) const;
  friend bool operator==(const ItemKind &, const ItemKind &) = default;
};
[[nodiscard]] std::string_view variant_name(ItemKind::Tag tag);

// A device path mapped into the backup folder: the path as the device-path
// check accepted it.
struct DevicePath {
  std::string text;
  ItemKind kind;

  base::FmtResult describe(base::Formatter &f) const;
  friend bool operator==(const DevicePath &, const DevicePath &) = default;
};

// ---- conversions: one per lower error type
// ------------------------------------------------

// A cancelled store error never reaches here: callers replace it through
// error_for_cancel_reason of the token the operation was given (see
// from_store_error_with).
[[nodiscard]] BackupError from_store_error(store::StoreError error);
// from_store_error, with a cancelled store error replaced by the error of
// `token`'s reason.
[[nodiscard]] BackupError from_store_error_with(const wire::CancelToken &token,
                                                store::StoreError error);
// What the device sent that cannot be read is the device's failure.
[[nodiscard]] bool is_unreadable_device_data(const store::StoreError &error);
// from_store_error_with for the reading of the files the device sent: one that cannot be read
// is the device's failure (ProtocolError, naming what the reader found), not the program's.
[[nodiscard]] BackupError from_received_files_error(const wire::CancelToken &token,
                                                    store::StoreError error);
[[nodiscard]] BackupError from_transport_error(wire::TransportError error);
// `request` is a static text: "list_devices", "read_pair_record" or "connect".
[[nodiscard]] BackupError from_usbmux_failure(std::string_view request,
                                              usbmux::MuxError error);
[[nodiscard]] BackupError from_lockdown_failure(lockdown::LockdownError error);
[[nodiscard]] BackupError from_service_error(services::ServiceError error);
[[nodiscard]] BackupError
from_device_link_error(devicelink::DeviceLinkError error);
[[nodiscard]] BackupError
from_device_link_error_with_reason(const wire::CancelToken &token,
                                   devicelink::DeviceLinkError error);
[[nodiscard]] BackupError
error_for_cancel_reason(std::optional<wire::CancelReason> reason);
[[nodiscard]] BackupError
from_change_password_error(devicelink::DeviceLinkError error);

} // namespace lk::backup
