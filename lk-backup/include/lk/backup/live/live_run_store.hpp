// The open run folder of one attempt: held under its lock from opening until
// the attempt ends or its snapshot is published, with the run journal every
// step is recorded in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lk/backup/engine/ports.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/backup/live/live_store.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/snapshot/ledger.hpp"

namespace lk::backup::live {

// What seeding must do before it reuses anything.
struct ResetRoot {
  bool full = false;
  store::ResumeCheck check = store::ResumeCheck::R4Metadata;
};
struct DropFromReuse {
  std::vector<std::string> paths;
};
using PendingWork = std::variant<std::monostate, ResetRoot, DropFromReuse>;

// How the run lock is taken: up to 8 tries while the lock file is missing or
// access is denied, waiting 5, 10, ... 640 ms between them; `sleep` replaces
// the waiting in tests.
struct OpenOptions {
  store::RetrySleep sleep;
};

class LiveRunStore final : public RunStore {
 public:
  struct Members;
  explicit LiveRunStore(std::unique_ptr<Members> m);
  ~LiveRunStore() override;

  [[nodiscard]] std::string resume_token() const override;
  [[nodiscard]] std::uint32_t attempt() const override;
  [[nodiscard]] std::vector<std::string> previous_run_ids() const override;
  [[nodiscard]] Counters initial_counters() const override;
  [[nodiscard]] bool needs_seeding() const override;
  [[nodiscard]] Result<SeedOutcome, StoreError> seed_from_base(
      const CancelToken &cancel, const SeedProgress &progress) override;
  [[nodiscard]] Result<void, StoreError> prepare_presented_manifest(
      const CancelToken &cancel) override;
  [[nodiscard]] Result<void, StoreError> begin_file(const DevicePath &target) override;
  [[nodiscard]] Result<void, StoreError> write_file_data(
      std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] Result<KeptOutcome, StoreError> finish_file() override;
  [[nodiscard]] Result<std::optional<KeptOutcome>, StoreError> finish_file_later() override;
  [[nodiscard]] std::vector<Result<KeptOutcome, StoreError>> settle_files() override;
  [[nodiscard]] Result<void, StoreError> abort_file() override;
  [[nodiscard]] Result<void, StoreError> journal_added_file(const DevicePath &target,
                                                            std::uint64_t size) override;
  [[nodiscard]] Result<void, StoreError> write_metadata_file(
      const DevicePath &target, std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] Result<void, StoreError> journal_record(store::Record record) override;
  [[nodiscard]] Result<void, StoreError> commit_journal() override;
  [[nodiscard]] Result<FsReply, StoreError> apply_device_request(DeviceRequest request) override;
  [[nodiscard]] Result<CompletionReport, StoreError> finalize_snapshot(
      const CancelToken &cancel) override;
  [[nodiscard]] Result<CompletionReport, StoreError> reconcile_manifest(
      const CancelToken &cancel) override;
  [[nodiscard]] Result<FolderVerification, StoreError> verify(
      const std::vector<std::string> &unreadable_ids, const CancelToken &cancel) override;
  [[nodiscard]] SnapshotStatus read_snapshot_status() override;
  [[nodiscard]] Result<void, StoreError> publish(
      const std::optional<FolderVerification> &verification) override;
  [[nodiscard]] Result<void, StoreError> end_attempt(
      std::string_view code, bool resumable,
      const std::optional<FolderVerification> &problems) override;
  // Journals a reset of the root as started: the next attempt finishes it (clearing what the
  // root holds but the device's staging folder of a full run) and plans the transfer again.
  [[nodiscard]] std::optional<store::RefusedFile> first_refusal() const override;
  [[nodiscard]] Result<void, StoreError> journal_transfer_again() override;
  [[nodiscard]] bool can_be_resumed() const override;
  [[nodiscard]] bool attempts_left() const override;
  [[nodiscard]] bool destination_gone() const override;
  [[nodiscard]] std::string snapshot_dir() const override;
  [[nodiscard]] Result<std::optional<SeededFile>, StoreError> describe_seeded_file(
      EarlyReadFile kind, const CancelToken &cancel) override;

  // Gives up the run folder's lock: the lock file is removed while still held,
  // then closed.
  void release_run_lock();

  // For tests and the engine's diagnostics.
  [[nodiscard]] const store::Journal &journal() const;
  [[nodiscard]] const PendingWork &pending_work() const;
  [[nodiscard]] const store::LedgerState &kept_paths() const;

 private:
  std::unique_ptr<Members> m_;
};

// Opens (creates or continues) the run folder under its lock and journals the
// attempt.
[[nodiscard]] Result<std::unique_ptr<LiveRunStore>, BackupError> open_live_run(
    std::shared_ptr<store::StoreFs> fs, std::shared_ptr<store::BaseCache> cache,
    std::string_view engine_version, const BackupStartParams &request, const RunPlan &plan,
    const CancelToken &cancel, const OpenOptions &options = {});

}  // namespace lk::backup::live
