// The destination operations of the real backend: planning the next backup of a folder and
// discarding an unfinished run.
#include <fmt/format.h>

#include <algorithm>

#include "lk/backup/format/manifest_format.hpp"
#include "lk/base/bytes.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/results.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/lock_probe.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/snapshot/hashed_copy.hpp"
#include "lk/store/snapshot/planner.hpp"
#include "lk/store/snapshot/publish.hpp"

namespace lk::sidecar {

namespace {

constexpr std::size_t kHeaderLineLimit = 65536;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

base::Json os_error_json(const store::IoError& e) {
  return base::Json{{"code", e.code != 0 ? base::Json(e.code) : base::Json(nullptr)},
                    {"text", e.text}};
}

// The journal's first line; nothing is written.
struct HeaderRead {
  std::optional<store::JournalHeader> header;  // when the first line is one
  bool held_open = false;  // a run at work keeps the journal open against readers
};

HeaderRead read_header(const store::StoreFs& fs, const store::Path& root) {
  auto opened = fs.open(store::journal_path(root));
  if (!opened) return HeaderRead{std::nullopt, store::held_open_by_another(opened.error())};
  std::string line;
  std::uint8_t byte = 0;
  while (line.size() < kHeaderLineLimit) {
    auto got = (*opened)->read(std::span<std::uint8_t>(&byte, 1));
    if (!got || *got == 0 || byte == '\n') break;
    line.push_back(static_cast<char>(byte));
  }
  auto decoded = store::decode_journal_line(line);
  if (!decoded) return {};
  if (auto* header = std::get_if<store::JournalHeader>(&decoded->second.value))
    return HeaderRead{std::move(*header), false};
  return {};
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The size and removal of one state folder, never through a link: a link in its place is
// removed itself and counts nothing. With `other_kinds_only` a folder stays.
Result<std::uint64_t, store::StoreError> remove_state_folder(const store::StoreFs& fs,
                                                             const store::Path& path,
                                                             bool other_kinds_only) {
  auto st = fs.stat(path);
  if (!st) return make_unexpected(store::store_io_error("stat", path, std::move(st.error())));
  if (!*st) return 0;
  const bool folder = (*st)->kind == store::EntryKind::Dir;
  if (folder && other_kinds_only) return 0;
  if (!folder) {
    if (auto r = store::remove_with_retry(fs, store::Removal::RemoveFile, path); !r)
      return make_unexpected(std::move(r.error()));
    return (*st)->kind == store::EntryKind::File ? (*st)->len : 0;
  }
  auto size = store::folder_size(fs, path);
  if (!size) return size;
  if (auto r = store::remove_with_retry(fs, store::Removal::RemoveDirAll, path); !r)
    return make_unexpected(std::move(r.error()));
  return *size;
}

}  // namespace

PlanDecision plan_decision_for_host(store::PlanDecision d) {
  PlanDecision out;
  out.mode = d.mode;
  for (auto& r : d.reasons)
    out.reasons.push_back(PlanDecision::Reason{std::string(store::plan_mode_word(r.mode)),
                                               std::move(r.code), std::move(r.detail)});
  if (d.base)
    out.base = PlanDecision::Base{d.base->spec.snapshot_id, d.base->kept.kept_files,
                                  d.base->kept.kept_bytes, d.base->kept.manifest_files};
  out.resume_token = std::move(d.resume_token);
  if (d.resume_summary) {
    const store::ResumeSummary& s = *d.resume_summary;
    PlanDecision::Resume r;
    r.attempts = s.attempts;
    r.phase_reached = static_cast<PhaseReached>(std::min<std::uint8_t>(s.phase_reached, 3));
    r.files_kept = s.files_kept;
    r.bytes_kept = s.bytes_kept;
    r.files_discarded = s.files_discarded;
    r.data_complete = s.data_complete;
    r.device_transfer = s.data_complete             ? DeviceTransfer::None
                        : s.device_sends_everything ? DeviceTransfer::Everything
                                                    : DeviceTransfer::Changes;
    if (s.last_end_reason && !s.last_end_reason->empty()) {
      const std::string& t = *s.last_end_reason;
      const std::optional<ErrorCode> code = parse_error_code(t);
      ErrorBody last = error_body(code.value_or(ErrorCode::Internal),
                                  "the last attempt of this folder ended with " + t,
                                  code ? base::Json::object() : base::Json{{"journaledCode", t}});
      r.last_error = std::move(last);
    }
    out.resume = std::move(r);
  }
  if (d.reuse_method)
    out.reuse = PlanDecision::Reuse{
        d.reuse_files, d.reuse_bytes,
        *d.reuse_method == store::ReuseMethod::Link ? ReuseMethod::Link : ReuseMethod::Copy};
  out.extra_disk_bytes = d.extra_disk_bytes;
  return out;
}

ErrorBody missing_folder_error(const std::string& path) {
  return error_body(ErrorCode::DestinationNotFound, "the folder does not exist",
                    base::Json{{"path", path}});
}

ErrorBody store_error_body(const store::StoreError& error, const std::string& udid) {
  using E = store::StoreError;
  base::Json detail = udid_detail(udid);
  ErrorCode code = ErrorCode::Internal;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::Io>) {
          code = v.source.is_not_found() ? ErrorCode::DestinationNotFound
                                         : ErrorCode::DestinationWriteFailed;
          detail["path"] = store::path_text(v.path);
          detail["osError"] = os_error_json(v.source);
        } else if constexpr (std::is_same_v<V, E::NoSpace>) {
          code = ErrorCode::DestinationCriticalSpace;
          detail["freeBytes"] = 0;
        } else if constexpr (std::is_same_v<V, E::CriticalSpace>) {
          code = ErrorCode::DestinationCriticalSpace;
          detail["freeBytes"] = v.free;
        } else if constexpr (std::is_same_v<V, E::InUse>) {
          code = ErrorCode::DestinationBusy;
          detail["path"] = store::path_text(v.path);
        } else if constexpr (std::is_same_v<V, E::LinksUnsupported>) {
          code = ErrorCode::DestinationLinksUnsupported;
        } else if constexpr (std::is_same_v<V, E::RunFolderNotEmpty>) {
          code = ErrorCode::DestinationNotEmpty;
          detail["finishedSnapshot"] = v.finished_snapshot;
        } else if constexpr (std::is_same_v<V, E::BaseRejected>) {
          code = ErrorCode::BackupBaseUnusable;
          detail["check"] = std::string(store::short_code(v.check));
        } else if constexpr (std::is_same_v<V, E::ResumeRejected>) {
          if (v.check == store::ResumeCheck::R6Lock) {
            code = ErrorCode::BusyBackupRunning;
          } else {
            code = ErrorCode::BackupResumeUnusable;
            detail["check"] = std::string(store::short_code(v.check));
          }
        } else if constexpr (std::is_same_v<V, E::ResumeOtherRun>) {
          code = ErrorCode::BackupResumeOtherRun;
        } else if constexpr (std::is_same_v<V, E::ResumeStale>) {
          code = ErrorCode::BackupResumeStale;
        } else if constexpr (std::is_same_v<V, E::Cancelled>) {
          code = ErrorCode::Cancelled;
        } else {
          code = ErrorCode::Internal;  // a corrupt journal, a failed verification, a manifest, a
                                       // refused path
        }
      },
      error.value());
  return error_body(code, error.display(), std::move(detail));
}

Result<PlanDecision, ErrorBody> RealBackend::plan_backup(const BackupPlanParams& params,
                                                         const wire::CancelToken& token) const {
  if (params.screening.profile != backup::kScreeningProfile)
    return make_unexpected(error_body(ErrorCode::RequestInvalid, "unknown screening profile",
                                      udid_detail(params.udid)));
  if (params.snapshot_path) {
    auto there = fs_->stat(store::path_from_utf8(*params.snapshot_path));
    if (!there || !*there) return make_unexpected(missing_folder_error(*params.snapshot_path));
  }
  std::optional<base::SystemTime> newest;
  if (params.newest_complete_at) {
    newest = base::parse_timestamp(*params.newest_complete_at);
    if (!newest) return make_unexpected(error_body(ErrorCode::RequestInvalid, "invalid time"));
  }
  store::PlanRequest request;
  request.udid = params.udid;
  if (params.snapshot_path)
    request.destination =
        store::PlanDestination{store::path_from_utf8(*params.snapshot_path), params.udid};
  request.base = params.base;
  request.resume_token = params.resume_token;
  request.free_space_floor = store::kPlanFreeSpaceFloor;
  if (newest) request.newest_complete_at = static_cast<std::int64_t>(newest->intervals);
  request.link_policy = params.link_policy;
  const backup::ManifestFormat format;
  auto decision = store::plan_backup(*fs_, format, base_cache_, request, token);
  if (!decision) return make_unexpected(store_error_body(decision.error(), params.udid));
  return plan_decision_for_host(std::move(*decision));
}

Result<std::uint64_t, ErrorBody> RealBackend::discard_run(const BackupDiscardParams& params,
                                                          const wire::CancelToken&) const {
  const std::string& path = params.snapshot_path;
  const store::Path root = store::path_from_utf8(path);
  fs_->confine_beneath(root);
  auto there = fs_->stat(root);
  if (!there || !*there) return make_unexpected(missing_folder_error(path));

  std::optional<store::ResumeToken> token;
  if (params.resume_token) {
    token = store::decode_resume_token(*params.resume_token);
    if (!token)
      return make_unexpected(error_body(ErrorCode::RequestInvalid, "malformed resume token"));
  }
  auto other_run = [&](const std::optional<store::JournalHeader>& header) {
    return token && header &&
           base::to_hex(token->run_folder_id) != ascii_lower(header->run_folder_id);
  };
  auto busy = [](const std::string& udid) {
    return make_unexpected(
        store_error_body(store::StoreError(store::StoreError::ResumeRejected{
                             store::ResumeCheck::R6Lock, "the run folder's lock is held"}),
                         udid));
  };
  // A run at work keeps its journal open: it holds the lock too.
  HeaderRead read = read_header(*fs_, root);
  if (read.held_open) return busy(std::string());
  if (other_run(read.header))
    return make_unexpected(error_body(ErrorCode::BackupResumeOtherRun,
                                      "the resume token belongs to another run folder"));
  std::string udid = read.header ? read.header->udid : std::string();

  // The run lock is taken, not only probed, and held until the state folder is moved aside: a
  // run that another program opens meanwhile is refused instead of losing its journal and lock.
  // A folder without a state folder gets none made for the lock.
  const store::Path state = root / std::string(store::kStateFolder);
  auto st = fs_->stat(state);
  if (!st)
    return make_unexpected(
        store_error_body(store::store_io_error("stat", state, std::move(st.error())), udid));
  std::optional<store::RunLock> lock;
  if (*st && (*st)->kind == store::EntryKind::Dir) {
    auto taken = store::acquire_existing_run_lock(*fs_, root);
    if (!taken) {
      if (taken.error().is<store::StoreError::InUse>()) return busy(udid);
      return make_unexpected(store_error_body(taken.error(), udid));
    }
    lock = std::move(*taken);
  }
  if (lock) {
    // The run discarded is the one found under the lock.
    read = read_header(*fs_, root);
    if (read.held_open) return busy(udid);
    if (other_run(read.header))
      return make_unexpected(error_body(ErrorCode::BackupResumeOtherRun,
                                        "the resume token belongs to another run folder"));
    udid = read.header ? read.header->udid : std::string();
  }
  // A run can be inside a retired folder for a moment, while publishing gives it back.
  const store::Path retired = root / std::string(store::kRetiredStateFolder);
  auto old_st = fs_->stat(retired);
  if (!old_st)
    return make_unexpected(
        store_error_body(store::store_io_error("stat", retired, std::move(old_st.error())), udid));
  if (*old_st && (*old_st)->kind == store::EntryKind::Dir) {
    auto retired_held = store::lock_file_held(*fs_, retired / std::string(store::kLockFile));
    // In use: publishing is deleting the folder, the lock file first among its files.
    if (!retired_held && retired_held.error().is<store::StoreError::InUse>()) return busy(udid);
    if (!retired_held) return make_unexpected(store_error_body(retired_held.error(), udid));
    if (*retired_held) return busy(udid);
  }

  // The state folder goes aside before the run's files are touched: where the lock must be let
  // go for the move, a run that takes it in that moment keeps its folder, and the answer busy
  // then leaves its part files alone. Once the folder is aside no run can resume its journal,
  // and they go.
  auto old = remove_state_folder(*fs_, retired, false);
  if (!old) {
    // Publishing removes it too, right after it let go of the lock inside: a run at work.
    if (old.error().is<store::StoreError::InUse>()) return busy(udid);
    return make_unexpected(store_error_body(old.error(), udid));
  }
  std::uint64_t removed = *old;
  if (lock && lock->held()) {
    auto gone = store::discard_state_folder(*fs_, root, *lock);
    if (!gone) return make_unexpected(store_error_body(gone.error(), udid));
    if (!*gone) return busy(udid);
    removed = saturating_add(removed, **gone);
  } else if (*st) {
    // No state folder but an entry of another kind under its name: it goes, unless a run has
    // made a state folder there since.
    auto r = remove_state_folder(*fs_, state, true);
    if (!r) return make_unexpected(store_error_body(r.error(), udid));
    removed = saturating_add(removed, *r);
  }
  // A run that began in the folder meanwhile (it takes a new state folder) writes part files of
  // its own: they are left alone.
  auto now = fs_->stat(state);
  if (!now)
    return make_unexpected(
        store_error_body(store::store_io_error("stat", state, std::move(now.error())), udid));
  if (*now) return removed;
  auto swept = store::sweep_part_files(*fs_, root, true);
  if (!swept) return make_unexpected(store_error_body(swept.error(), udid));
  removed = saturating_add(removed, *swept);
  return removed;
}

}  // namespace lk::sidecar
