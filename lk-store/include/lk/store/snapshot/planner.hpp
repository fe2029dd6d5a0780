// Decides, before anything is written, how the next backup of one device into one destination
// runs: finalize a completed run, resume an interrupted one, seed incrementally from a base,
// or start over. Every alternative ruled out is explained by a reason. Only reads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lk/store/base_cache.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/profile.hpp"
#include "lk/store/snapshot/base_check.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

enum class PlanMode : std::uint8_t { FinalizeOnly = 0, Resume = 1, Incremental = 2, Full = 3 };
[[nodiscard]] std::string_view variant_name(PlanMode mode);
// "finalize_only", "resume", "incremental", "full".
[[nodiscard]] std::string_view plan_mode_word(PlanMode mode);

enum class ReuseMethod : std::uint8_t { Link, Copy };
[[nodiscard]] std::string_view variant_name(ReuseMethod method);

struct PlanDestination {
  Path root;
  std::string device_folder;
};

struct PlanRequest {
  std::string udid;
  std::optional<PlanDestination> destination;
  std::optional<BaseSpec> base;
  std::optional<std::string> resume_token;
  std::uint64_t free_space_floor = 0;
  std::optional<std::int64_t> newest_complete_at;  // file time, already parsed
  LinkPolicy link_policy = LinkPolicy::LinkOrCopy;
  Profile profile;
};

struct ModeReason {
  std::string code;  // "R1".."R9", "B1".."B9", "no_base", "previous_verification_failed"
  std::string detail;
  PlanMode mode = PlanMode::Full;  // the mode it rules out
  friend bool operator==(const ModeReason&, const ModeReason&) = default;
};

struct ResumeSummary {
  std::optional<std::string> last_end_reason;
  std::uint64_t files_kept = 0;
  std::uint64_t bytes_kept = 0;
  std::uint64_t seeded_files = 0;
  std::uint64_t seeded_bytes = 0;
  std::uint64_t metadata_bytes = 0;
  std::uint64_t files_discarded = 0;
  std::uint32_t attempts = 0;
  bool data_complete = false;
  bool device_sends_everything = false;
  std::uint8_t phase_reached = 0;
  friend bool operator==(const ResumeSummary&, const ResumeSummary&) = default;
};

// What the run store needs to continue the run folder.
struct ResumeState {
  bool run_folder_id_known = false;
  std::array<std::uint8_t, 16> run_folder_id{};
  std::uint64_t last_seq = 0;
  // A token of this run folder that names an earlier line is stale (current_token_floor).
  std::uint64_t token_floor = 0;
  std::optional<std::int64_t> final_status_code;
  std::optional<std::string> final_status_description;
  KeptCheck kept_check;
  ResumeSummary summary;
  std::uint64_t journal_tail_bytes = 0;
  std::optional<std::int64_t> first_attempt_at;  // file time
  bool local_completion_started = false;         // the host, not the device, finalized it
};

struct PlanDecision {
  PlanMode mode = PlanMode::Full;
  std::vector<ModeReason> reasons;
  // Resume and FinalizeOnly: the run folder's current token. FinalizeOnly also carries the
  // journal's facts in `resume_state` (its kept-file check is not run), never a summary.
  std::optional<std::string> resume_token;
  std::optional<BaseView> base;
  std::optional<ResumeSummary> resume_summary;
  std::uint64_t reuse_files = 0;
  std::uint64_t reuse_bytes = 0;
  std::optional<ReuseMethod> reuse_method;
  std::uint64_t extra_disk_bytes = 0;
  std::optional<ResumeState> resume_state;
};

// "backup.plan" passes this floor for the base's space check.
inline constexpr std::uint64_t kPlanFreeSpaceFloor = 536870912;

// Beside the failures of the steps it takes, a plan fails where a start would refuse whatever
// mode it asked for: ResumeRejected R6 while another process is making a run in the folder,
// RunFolderNotEmpty when the folder holds no run and is not empty.
[[nodiscard]] Result<PlanDecision, StoreError> plan_backup(const StoreFs& fs,
                                                           const BackupFolderFormat& format,
                                                           const std::shared_ptr<BaseCache>& cache,
                                                           const PlanRequest& request,
                                                           const wire::CancelToken& cancel);

}  // namespace lk::store
