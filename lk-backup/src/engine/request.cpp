/*
 * Renders the backup's parameter structs as debug text, handing named fields to base::DebugStruct
 * and returning the formatter's own result to the caller.
 */
#include "lk/backup/engine/request.hpp"

namespace lk::backup {

base::FmtResult Screening::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "Screening").field("profile", profile).finish();
}

base::FmtResult BackupStartParams::describe(base::Formatter &f) const {
  // The field names are written by hand beside the members, so a member that is added or renamed
  // appears here only after this chain is edited too.
  return base::DebugStruct(f, "BackupStartParams")
      .field("run_id", run_id)
      .field("udid", udid)
      .field("snapshot_path", snapshot_path)
      .field("mode", mode)
      .field("base", base)
      .field("resume_token", resume_token)
      .field("newest_complete_at", newest_complete_at)
      .field("link_policy", link_policy)
      .field("layout", layout)
      .field("screening", screening)
      .field("critical_free_bytes", critical_free_bytes)
      .field("free_space_answer", free_space_answer)
      .field("progress_interval_ms", progress_interval_ms)
      .field("info_plist", info_plist)
      .field("report_kept_files", report_kept_files)
      .finish();
}

} // namespace lk::backup
