// The destination operations of the real backend: planning the next backup of a folder and
// discarding an unfinished run.
#include <fmt/format.h>

#include <algorithm>

#include "lk/backup/engine/errors.hpp"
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
#include "lk/store/run/state_folder.hpp"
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
  auto* header = std::get_if<store::JournalHeader>(&decoded->second.value);
  if (header == nullptr) return {};
  // A run at work holds its journal, whatever became of its lock file; one that cannot be
  // looked at is left to the lock.
  opened->reset();
  auto held = store::run_journal_held(fs, root);
  return HeaderRead{std::move(*header), held && *held};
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
    if (auto r = store::remove_state_entry(fs, store::Removal::RemoveFile, path); !r)
      return make_unexpected(std::move(r.error()));
    return (*st)->kind == store::EntryKind::File ? (*st)->len : 0;
  }
  auto size = store::folder_size(fs, path);
  if (!size) return size;
  if (auto r = store::remove_state_entry(fs, store::Removal::RemoveDirAll, path); !r)
    return make_unexpected(std::move(r.error()));
  return *size;
}

// Whether a part file lies anywhere below `folder` (links are not followed; the state folder and
// the file system's own folders at the top are left out, as the sweep leaves them).
Result<bool, store::StoreError> holds_part_files(const store::StoreFs& fs, const store::Path& folder,
                                                 bool top) {
  auto entries = fs.read_dir(folder);
  if (!entries)
    return make_unexpected(store::store_io_error("list", folder, std::move(entries.error())));
  for (const auto& e : *entries) {
    if (e.kind == store::EntryKind::File && store::is_part_file_name(e.name)) return true;
    if (e.kind != store::EntryKind::Dir ||
        (top && (ascii_lower(e.name) == store::kStateFolder || store::is_file_system_folder(e))))
      continue;
    auto below = holds_part_files(fs, folder / e.name, false);
    if (!below || *below) return below;
  }
  return false;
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

ErrorBody bare_mount_point_error(const std::string& path) {
  return error_body(ErrorCode::DestinationNotFound, std::string(kBareMountPointMessage),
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
          // A lock file that the file system itself refuses to open for writing: no run can
          // be held in this folder.
          const bool lock_refused =
              v.op == "lock" && store::classify_io_error(v.source) == store::IoClass::AccessDenied;
          code = v.source.is_not_found() ? ErrorCode::DestinationNotFound
                 : lock_refused          ? ErrorCode::DestinationNotWritable
                                         : ErrorCode::DestinationWriteFailed;
          detail["path"] = store::path_text(v.path);
          detail["osError"] = os_error_json(v.source);
        } else if constexpr (std::is_same_v<V, E::NoSpace>) {
          // No figure: nothing measured the space as the volume refused.
          code = ErrorCode::DestinationCriticalSpace;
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
          if (v.check == store::BaseCheck::B9Space) detail["cause"] = std::string(backup::kB9NoRoom);
        } else if constexpr (std::is_same_v<V, E::ResumeRejected>) {
          // As the start answers the same refusal.
          if (v.check == store::ResumeCheck::R6Lock) {
            code = ErrorCode::BusyBackupRunning;
          } else if (v.check == store::ResumeCheck::R2SameDeviceAndKeepList &&
                     v.detail.find("another device") != std::string::npos) {
            code = ErrorCode::BackupResumeOtherDevice;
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
  // A file where the folder should be is no destination, as a start says: nothing to plan.
  if (params.snapshot_path) {
    const store::Path root = store::path_from_utf8(*params.snapshot_path);
    auto there = fs_->stat(root);
    if (!there || !*there || (*there)->kind != store::EntryKind::Dir)
      return make_unexpected(missing_folder_error(*params.snapshot_path));
    if (mount_points_->is_bare(*fs_, root))
      return make_unexpected(bare_mount_point_error(*params.snapshot_path));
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
  if (!decision) {
    // A run's own file (its lock, its journal) held open against readers is that run at work.
    const auto* held = decision.error().get_if<store::StoreError::InUse>();
    if (held != nullptr && held->path.parent_path().filename() == store::kStateFolder)
      return make_unexpected(store_error_body(store::run_folder_owned(), params.udid));
    return make_unexpected(store_error_body(decision.error(), params.udid));
  }
  return plan_decision_for_host(std::move(*decision));
}

Result<std::uint64_t, ErrorBody> RealBackend::discard_run(const BackupDiscardParams& params,
                                                          const wire::CancelToken&) const {
  const std::string& path = params.snapshot_path;
  const store::Path root = store::path_from_utf8(path);
  fs_->confine_beneath(root);
  auto there = fs_->stat(root);
  if (!there || !*there || (*there)->kind != store::EntryKind::Dir)
    return make_unexpected(missing_folder_error(path));
  // The run to discard is on the disk that went away, not in the folder beneath it.
  if (mount_points_->is_bare(*fs_, root)) return make_unexpected(bare_mount_point_error(path));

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

  // The discard holds the run lock from its first change to its last removal: a run that
  // another program starts meanwhile is refused instead of losing its journal, lock or part
  // files. Where there is no state folder, one is made to hold the lock in, and goes with the
  // rest. An entry of another kind under its name is no run's: it goes first.
  const store::Path state = root / std::string(store::kStateFolder);
  auto other_kind = remove_state_folder(*fs_, state, true);
  if (!other_kind) return make_unexpected(store_error_body(other_kind.error(), udid));
  // Nothing of a run at all: no lock is needed to remove nothing, and none is made. A part file
  // that comes after this look is a new run's, not the discard's to remove.
  auto st = fs_->stat(state);
  if (!st)
    return make_unexpected(
        store_error_body(store::store_io_error("stat", state, std::move(st.error())), udid));
  const store::Path retired = root / std::string(store::kRetiredStateFolder);
  auto old = fs_->stat(retired);
  if (!old)
    return make_unexpected(
        store_error_body(store::store_io_error("stat", retired, std::move(old.error())), udid));
  if (!*st && !*old) {
    auto parts = holds_part_files(*fs_, root, true);
    if (!parts) return make_unexpected(store_error_body(parts.error(), udid));
    if (!*parts) return *other_kind;
  }
  // A lock that is no file holds nothing and goes, with the rest of the leftover.
  if (auto r = store::clear_lock_of_another_kind(*fs_, store::lock_path(root)); !r)
    return make_unexpected(store_error_body(r.error(), udid));
  // A folder made here that another holder's lock took first, or that never held the lock, goes
  // while it is empty.
  store::MadeStateFolder made(*fs_, root);
  auto taken = store::acquire_run_lock(*fs_, root, {}, made.made());
  if (!taken) {
    if (taken.error().is<store::StoreError::InUse>()) return busy(udid);
    return make_unexpected(store_error_body(taken.error(), udid));
  }
  store::RunLock lock = std::move(*taken);
  // Refused from here on, the discard lets go of the lock and takes a state folder that holds
  // nothing but that lock with it.
  store::StateFolderLeave leave(*fs_, root, lock);
  // The run discarded is the one found under the lock.
  read = read_header(*fs_, root);
  if (read.held_open) return busy(udid);
  if (other_run(read.header))
    return make_unexpected(error_body(ErrorCode::BackupResumeOtherRun,
                                      "the resume token belongs to another run folder"));
  if (read.header) udid = read.header->udid;

  auto gone = store::discard_state_folder(*fs_, root, lock);
  if (!gone) {
    // A retired folder that another holder keeps: a run publishing there, or a discard.
    if (gone.error().is<store::StoreError::InUse>()) return busy(udid);
    return make_unexpected(store_error_body(gone.error(), udid));
  }
  if (!*gone) return busy(udid);
  // What the discard made went with the rest; a state folder there now is a new run's.
  leave.keep();
  made.keep();
  return saturating_add(*other_kind, **gone);
}

}  // namespace lk::sidecar
