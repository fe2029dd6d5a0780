// The engine's seven ports: everything it reaches of the device, the
// destination, the backup folder's formats and the host goes through these, so
// an attempt can run against substitutes that keep everything in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/backup/engine/errors.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/backup/engine/request.hpp"
#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/devicelink/connection.hpp"
#include "lk/services/error.hpp"
#include "lk/store/journal/record.hpp"
#include "lk/store/journal/state.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/plist.hpp"

namespace lk::backup {

using store::StoreError;
using wire::CancelToken;

// The open device services of one device session; belongs to its notification
// thread.
class ServiceSession {
public:
  virtual ~ServiceSession() = default;
  // The next relayed notification's name; none when nothing came within the
  // read timeout; an error when notification_proxy ended or failed (not called
  // again afterwards).
  [[nodiscard]] virtual Result<std::optional<std::string>,
                               services::ServiceError>
  next_notification(const CancelToken &stop) = 0;
  // Releases the sync lock, posts the sync-finished notification, closes
  // notification_proxy and AFC. Called once, when the notification loop ends;
  // failures are only logged.
  virtual void shut_down() = 0;
};

// The run's own usbmuxd watch; belongs to the watch thread.
class DetachWatch {
public:
  struct Event {
    enum class Kind : std::uint8_t { Detached, Other, Ended };
    Kind kind = Kind::Other;
    std::uint32_t device_id = 0; // Detached only
  };
  virtual ~DetachWatch() = default;
  [[nodiscard]] virtual Event next_event(const CancelToken &watch_token) = 0;
};

// What DevicePort::preflight opens for one device session.
struct SessionParts {
  DeviceInfo info;
  std::unique_ptr<ServiceSession> services;
  std::unique_ptr<devicelink::DeviceLinkChannel> channel;
};

class DevicePort {
public:
  virtual ~DevicePort() = default;
  virtual base::FmtResult describe(base::Formatter &f) const = 0;
  // usbmuxd lists the device and its pair record can be read.
  [[nodiscard]] virtual Result<void, BackupError>
  connect(std::string_view udid, const CancelToken &cancel) = 0;
  [[nodiscard]] virtual Result<SessionParts, SetupFailure>
  preflight(std::string_view udid, bool accept_encrypted,
            std::optional<std::uint32_t> known_device_id,
            const CancelToken &cancel) = 0;
  [[nodiscard]] virtual Result<EncryptionFacts, BackupError>
  read_encryption_state(std::string_view udid, const CancelToken &cancel) = 0;
  // One look at usbmuxd's device list.
  [[nodiscard]] virtual DevicePresence
  find_device(std::string_view udid, const CancelToken &cancel) = 0;
  // Null when the watch cannot start.
  [[nodiscard]] virtual std::unique_ptr<DetachWatch>
  watch_detach(const CancelToken &cancel) = 0;
};

class RunStore;

class StorePort {
public:
  virtual ~StorePort() = default;
  virtual base::FmtResult describe(base::Formatter &f) const = 0;
  // Plans the run before anything is written.
  [[nodiscard]] virtual Result<RunPlan, BackupError>
  select_base(const BackupStartParams &request, const CancelToken &cancel) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<RunStore>, BackupError>
  open_run(const BackupStartParams &request, const RunPlan &plan,
           const CancelToken &cancel) = 0;
  [[nodiscard]] virtual std::shared_ptr<store::StoreFs> fs() const = 0;
};

class FormatsPort {
public:
  virtual ~FormatsPort() = default;
  virtual base::FmtResult describe(base::Formatter &f) const = 0;
  [[nodiscard]] virtual Result<DevicePath, store::PathRefusal>
  map_device_path(std::string_view device_path) const = 0;
  [[nodiscard]] virtual std::optional<ScreeningCategory>
  classify_path(std::string_view device_path,
                std::string_view host_path) const = 0;
  [[nodiscard]] virtual Result<store::StatusPlist, std::string>
  read_status_plist(std::span<const std::uint8_t> bytes) const = 0;
  // Whether the backup is encrypted.
  [[nodiscard]] virtual Result<bool, std::string>
  read_manifest_plist(std::span<const std::uint8_t> bytes) const = 0;
  [[nodiscard]] virtual Result<FinalResult, std::string>
  read_final_result(const wire::plist::Dictionary &message) const = 0;
  // None when the run writes no Info.plist.
  [[nodiscard]] virtual Result<std::optional<std::vector<std::uint8_t>>,
                               std::string>
  write_info_plist(const InfoPlistFacts &facts) const = 0;
};

// Called while seeding with the files and bytes seeded so far.
using SeedProgress =
    std::function<void(std::uint64_t files, std::uint64_t bytes)>;

// One open run folder of one attempt. Used by one thread at a time: the writer
// thread while the device session runs (operations begin_file ..
// apply_device_request), the attempt's thread before and after.
class RunStore {
public:
  virtual ~RunStore() = default;
  [[nodiscard]] virtual std::string resume_token() const = 0;
  [[nodiscard]] virtual std::uint32_t attempt() const = 0;
  [[nodiscard]] virtual std::vector<std::string> previous_run_ids() const = 0;
  [[nodiscard]] virtual Counters initial_counters() const = 0;
  [[nodiscard]] virtual bool needs_seeding() const = 0;
  [[nodiscard]] virtual Result<SeedOutcome, StoreError>
  seed_from_base(const CancelToken &cancel, const SeedProgress &progress) = 0;
  [[nodiscard]] virtual Result<void, StoreError>
  prepare_presented_manifest(const CancelToken &cancel) = 0;
  [[nodiscard]] virtual Result<void, StoreError>
  begin_file(const DevicePath &target) = 0;
  [[nodiscard]] virtual Result<void, StoreError>
  write_file_data(std::span<const std::uint8_t> bytes) = 0;
  // The file's journal record is staged, not committed.
  [[nodiscard]] virtual Result<KeptOutcome, StoreError> finish_file() = 0;
  // Files made durable together. finish_file_later closes the open file and
  // starts its bytes towards the disk, answering none; settle_files then makes
  // every such file and its name durable, stages their records and answers one
  // result per file, in finishing order. A store that finishes each file at
  // once answers its outcome and settles nothing.
  [[nodiscard]] virtual Result<std::optional<KeptOutcome>, StoreError>
  finish_file_later() {
    auto r = finish_file();
    if (!r)
      return unexpected(std::move(r.error()));
    return std::optional<KeptOutcome>(std::move(*r));
  }
  [[nodiscard]] virtual std::vector<Result<KeptOutcome, StoreError>>
  settle_files() {
    return {};
  }
  // Discards the open file and its part file.
  [[nodiscard]] virtual Result<void, StoreError> abort_file() = 0;
  [[nodiscard]] virtual Result<void, StoreError>
  journal_added_file(const DevicePath &target, std::uint64_t size) = 0;
  [[nodiscard]] virtual Result<void, StoreError>
  write_metadata_file(const DevicePath &target,
                      std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual Result<void, StoreError>
  journal_record(store::Record record) = 0;
  [[nodiscard]] virtual Result<void, StoreError> commit_journal() = 0;
  [[nodiscard]] virtual Result<FsReply, StoreError>
  apply_device_request(DeviceRequest request) = 0;
  [[nodiscard]] virtual Result<CompletionReport, StoreError>
  finalize_snapshot(const CancelToken &cancel) = 0;
  [[nodiscard]] virtual Result<CompletionReport, StoreError>
  reconcile_manifest(const CancelToken &cancel) = 0;
  // Files that the device reported unreadable are not counted missing.
  [[nodiscard]] virtual Result<FolderVerification, StoreError>
  verify(const std::vector<std::string> &unreadable_ids,
         const CancelToken &cancel) = 0;
  [[nodiscard]] virtual SnapshotStatus read_snapshot_status() = 0;
  [[nodiscard]] virtual Result<void, StoreError>
  publish(const std::optional<FolderVerification> &verification) = 0;
  [[nodiscard]] virtual Result<void, StoreError>
  end_attempt(std::string_view code, bool resumable,
              const std::optional<FolderVerification> &problems) = 0;
  // What the device sent cannot be read here (its Manifest.db, say): the next attempt resets
  // the root and asks the device again, as the journal now says.
  [[nodiscard]] virtual Result<void, StoreError> journal_transfer_again() { return {}; }
  // The first file of the device's that the destination failed to put where the device wanted
  // it and that is not there yet, as the run's journal holds it: while there is one, the
  // device's word completes nothing.
  [[nodiscard]] virtual std::optional<store::RefusedFile> first_refusal() const {
    return std::nullopt;
  }
  // False when what a resume would read is no longer this run's (another program replaced its
  // journal): the attempt is then not offered for resuming.
  [[nodiscard]] virtual bool can_be_resumed() const { return true; }
  // False once the run has made as many attempts without progress as it may, this one
  // included: the attempt then ends the run, offering no resume that the next start refuses.
  [[nodiscard]] virtual bool attempts_left() const { return true; }
  // Whether the destination folder that the run opened is gone: its path names nothing, or
  // no folder, or another one (a disk pulled, its mount point left bare). Asked after a
  // failure, which is then the destination's absence: nothing more is written, and the run
  // resumes from its last commit once the folder is back.
  [[nodiscard]] virtual bool destination_gone() const { return false; }
  [[nodiscard]] virtual std::string snapshot_dir() const = 0;
  [[nodiscard]] virtual Result<std::optional<SeededFile>, StoreError>
  describe_seeded_file(EarlyReadFile kind, const CancelToken &cancel) = 0;
};

// The host's view of one run. Every call comes from the attempt's thread; none
// can fail.
class RunReporter {
public:
  virtual ~RunReporter() = default;
  virtual base::FmtResult describe(base::Formatter &f) const = 0;
  virtual void on_accepted(std::string_view planned,
                           std::string_view resume_token,
                           std::uint32_t attempt) = 0;
  virtual void on_phase(const Phase &phase, std::uint32_t attempt) = 0;
  virtual void on_mode(const ModeReport &report) = 0;
  virtual void on_progress(const ProgressSnapshot &snapshot) = 0;
  virtual void on_notice(const Notice &notice) = 0;
  [[nodiscard]] virtual bool wants_kept_files() const = 0;
  virtual void on_kept_file(const KeptFileReport &report) = 0;
  // The run is about to publish what it verified, after which nothing stops it: false when the
  // host's cancel came first. A cancel after true is answered as one that came too late.
  [[nodiscard]] virtual bool begin_publishing() { return true; }
};

} // namespace lk::backup
