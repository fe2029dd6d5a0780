// The answers of "backup.plan" and "backup.discard", and the folded form in which
// "backup.discard" compares a folder with the running backup's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/json.hpp"
#include "lk/sidecar/errors.hpp"
#include "lk/sidecar/events.hpp"
#include "lk/store/snapshot/planner.hpp"

namespace lk::sidecar {

using PlanMode = store::PlanMode;
enum class DeviceTransfer : std::uint8_t { None, Changes, Everything };
[[nodiscard]] std::string_view wire_word(PlanMode mode);
[[nodiscard]] std::string_view wire_word(DeviceTransfer transfer);

// What the planner decided, as the host reads it.
struct PlanDecision {
  struct Reason {
    std::string mode;  // the mode word it rules out
    std::string code;
    std::string detail;
  };
  struct Base {
    std::string snapshot_id;
    std::uint64_t kept_files = 0;
    std::uint64_t kept_bytes = 0;
    std::uint64_t manifest_files = 0;
  };
  struct Resume {
    std::uint32_t attempts = 0;
    PhaseReached phase_reached = PhaseReached::P0;
    std::uint64_t files_kept = 0;
    std::uint64_t bytes_kept = 0;
    std::uint64_t files_discarded = 0;
    bool data_complete = false;
    DeviceTransfer device_transfer = DeviceTransfer::Everything;
    std::optional<ErrorBody> last_error;
  };
  struct Reuse {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    ReuseMethod method = ReuseMethod::Link;
  };

  PlanMode mode = PlanMode::Full;
  std::vector<Reason> reasons;
  std::optional<Base> base;
  std::optional<std::string> resume_token;
  std::optional<Resume> resume;
  std::optional<Reuse> reuse;
  std::uint64_t extra_disk_bytes = 0;

  base::FmtResult describe(base::Formatter& f) const;
};

[[nodiscard]] base::Json plan_result_json(PlanDecision decision);
[[nodiscard]] base::Json discard_result_json(std::uint64_t removed_bytes);

// Slashes become backslashes, trailing separators go, and the rest is lower-cased by the
// full Unicode rules (final sigma included). Nothing asks the file system.
[[nodiscard]] std::string normalize_folder_path(std::string_view path);

}  // namespace lk::sidecar
