// The decoded "backup.start" request as the engine and its ports read it. The
// sidecar decodes it from the host's JSON; the engine hands it whole to the
// store port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lk/backup/engine/vocab.hpp"
#include "lk/base/describe.hpp"

namespace lk::backup {

inline constexpr std::uint64_t kDefaultCriticalFreeBytes = 536870912; // 512 MiB

struct Screening {
  std::string profile{};

  base::FmtResult describe(base::Formatter &f) const;
  friend bool operator==(const Screening &, const Screening &) = default;
};

struct BackupStartParams {
  std::string run_id{};
  std::string udid{};
  std::string snapshot_path{};
  RequestedMode mode = RequestedMode::Auto;
  std::optional<BaseSpec> base{};
  std::optional<std::string> resume_token{};
  std::optional<std::string> newest_complete_at{};
  LinkPolicy link_policy = LinkPolicy::LinkOrCopy;
  FolderLayout layout = FolderLayout::Nested;
  Screening screening{};
  std::uint64_t critical_free_bytes = kDefaultCriticalFreeBytes;
  FreeSpaceAnswer free_space_answer = FreeSpaceAnswer::Large;
  std::uint64_t progress_interval_ms = 500;
  InfoMode info_plist = InfoMode::Minimal;
  bool report_kept_files = false;

  base::FmtResult describe(base::Formatter &f) const;
  friend bool operator==(const BackupStartParams &,
                         const BackupStartParams &) = default;
};

} // namespace lk::backup
