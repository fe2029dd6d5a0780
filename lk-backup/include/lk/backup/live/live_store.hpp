// The engine's store port over a real destination folder: the run's plan
// decided before anything is written, and the run folder opened under its lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/backup/engine/ports.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/base_cache.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/snapshot/manifest_memo.hpp"
#include "lk/store/snapshot/planner.hpp"

namespace lk::backup::live {

// What the store decided beyond the engine's view of the plan; travels inside
// RunPlan::store_state from select_base to open_run.
struct StorePlanState {
  std::optional<store::BaseView> base;
  std::optional<store::ResumeState> resume_state;
  // The current resume token of the run folder, as the planner read it.
  std::optional<std::string> folder_token;
  // The Manifest.db files the base check read, for the run to use again.
  std::shared_ptr<store::ManifestMemo> memo;
};

// The udid names the device folder under the destination root: it must be one
// plain path component that the device-path rules accept, and never the run
// state folder's name.
[[nodiscard]] Result<void, std::string> check_udid_folder_name(std::string_view udid);

class LiveStorePort final : public StorePort {
 public:
  LiveStorePort(std::shared_ptr<store::StoreFs> fs, std::string engine_version,
                std::shared_ptr<store::BaseCache> cache)
      : fs_(std::move(fs)), engine_version_(std::move(engine_version)), cache_(std::move(cache)) {}

  base::FmtResult describe(base::Formatter& f) const override;
  [[nodiscard]] Result<RunPlan, BackupError> select_base(const BackupStartParams& request,
                                                         const CancelToken& cancel) override;
  [[nodiscard]] Result<std::unique_ptr<RunStore>, BackupError> open_run(
      const BackupStartParams& request, const RunPlan& plan, const CancelToken& cancel) override;
  [[nodiscard]] std::shared_ptr<store::StoreFs> fs() const override { return fs_; }

 private:
  // Why a proposed base cannot serve: the mode reason, and for B9 which of its causes
  // (kB9LinksUnsupported, kB9NoRoom).
  struct BaseRefusal {
    ModeReason reason;
    std::string_view cause;
  };
  // The validated base, or why the proposed one cannot serve.
  [[nodiscard]] Result<store::BaseView, BaseRefusal> check_proposed_base(
      const BackupStartParams& request, const store::Path& root, const CancelToken& cancel);
  // None when the run that was seen is gone by the time the planner looks (a discard or a
  // publishing took it): the folder is to be judged again as it now is.
  [[nodiscard]] Result<std::optional<RunPlan>, BackupError> plan_resume(
      const BackupStartParams& request, const store::Path& root, const CancelToken& cancel);
  [[nodiscard]] Result<RunPlan, BackupError> plan_finalize(const BackupStartParams& request,
                                                           store::PlanDecision decision);

  std::shared_ptr<store::StoreFs> fs_;
  std::string engine_version_;
  std::shared_ptr<store::BaseCache> cache_;
  ManifestFormat format_;
  // What the base check reads of Manifest.db, handed on to the run.
  std::shared_ptr<store::ManifestMemo> memo_ = std::make_shared<store::ManifestMemo>();
};

}  // namespace lk::backup::live
