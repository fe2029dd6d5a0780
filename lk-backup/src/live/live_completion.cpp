// After the device session: the staging folder moved into place, the snapshot reconciled and
// verified, a verified run published, and the end of every attempt journaled.
#include <fmt/format.h>

#include <algorithm>

#include "live/run_store_members.hpp"
#include "lk/backup/engine/errors.hpp"
#include "lk/base/log.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/folder_sync.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/store/snapshot/completion.hpp"
#include "lk/store/snapshot/device_ops.hpp"
#include "lk/store/snapshot/publish.hpp"
#include "lk/store/snapshot/run_judgement.hpp"
#include "lk/store/snapshot/verification.hpp"

namespace lk::backup::live {

namespace {

using store::Path;
using store::Record;

constexpr std::size_t kCommitEvery = 256;
constexpr std::uint64_t kStatusCap = 1024 * 1024;

Result<void, StoreError> stage(LiveRunStore::Members& m, const Record& r) {
  auto staged = store::append_record(*m.journal, r);
  if (!staged) return tl::unexpected(std::move(staged.error()));
  return {};
}

Result<void, StoreError> commit(LiveRunStore::Members& m) {
  return store::commit_journal(*m.journal, *m.fs);
}

CompletionReport engine_report(const store::CompletionReport& r) {
  CompletionReport out;
  out.rule_mismatch_ids = r.rule_mismatch_ids;
  out.removed = r.removed;
  out.removed_bytes = r.removed_bytes;
  out.promoted = r.promoted;
  out.promoted_bytes = r.promoted_bytes;
  out.replaced = r.replaced;
  out.replaced_bytes = r.replaced_bytes;
  out.rule_mismatches = r.rule_mismatches;
  return out;
}

// A metadata file in place that is not the one the run received or wrote there: the
// destination's doing, not the device's. The device has the file still, so the run resumes by
// asking it again; only a journal that refuses the record leaves the next plan to judge.
StoreError metadata_not_the_runs(LiveRunStore::Members& m, std::string_view name) {
  const Path path = store::snapshot_dir(m.layout) / std::string(name);
  LK_WARN("lk_backup::live", "a metadata file in place is not the run's own",
          {"path", store::path_text(path)});
  if (auto again = journal_transfer_again(m); !again)
    LK_WARN("lk_backup::live", "could not journal that the transfer must be made again",
            {"error", again.error().display()});
  return StoreError::Io{
      "check", path,
      store::IoError::custom(store::IoErrorKind::Other,
                             "another file took the place of the one this run put there")};
}

}  // namespace

StoreError whose_unreadable_metadata(LiveRunStore::Members& m, StoreError error,
                                     const CancelToken& cancel) {
  if (!is_unreadable_device_data(error)) return error;
  for (std::string_view name : {"Manifest.db", "Manifest.plist", "Status.plist"}) {
    auto changed =
        store::changed_since_recorded(*m.fs, m.layout, m.journal->state(), name, &cancel);
    if (!changed) {
      LK_WARN("lk_backup::live", "a metadata file could not be compared with its record",
              {"name", std::string(name)}, {"error", changed.error().display()});
      continue;
    }
    if (!*changed) continue;
    LK_WARN("lk_backup::live", "a metadata file changed in place since the run put it there",
            {"name", std::string(name)}, {"error", error.display()});
    if (auto again = journal_transfer_again(m); !again)
      LK_WARN("lk_backup::live", "could not journal that the transfer must be made again",
              {"error", again.error().display()});
    return StoreError::Io{
        "read", store::snapshot_dir(m.layout) / std::string(name),
        store::IoError::custom(store::IoErrorKind::Other,
                               "the file changed here since this run put it there")};
  }
  return error;
}

Result<void, StoreError> journal_transfer_again(LiveRunStore::Members& m) {
  const auto& state = m.journal->state();
  // Full as the device last said, else as the run was planned: what the resume will be.
  const bool full = state.verdict ? state.verdict->is_full_backup : state.planned_full;
  if (auto r = stage(m, Record::ResetStarted{"R4", full}); !r) return r;
  return commit(m);
}

Result<CompletionReport, StoreError> finalize_run(LiveRunStore::Members& m,
                                                  const CancelToken& cancel) {
  if (!m.journal->state().local_completion_started) {
    if (auto r = stage(m, Record::Phase{store::PhaseMarker::LocalCompletionStarted}); !r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  if (auto r = commit(m); !r) return tl::unexpected(std::move(r.error()));
  const Path snapshot = store::snapshot_dir(m.layout);
  const Path staging = snapshot / "Snapshot";
  const std::string& device = m.layout.device_folder;
  std::vector<std::string> staged;
  if (auto st = m.fs->stat(staging); st && *st && (*st)->kind == store::EntryKind::Dir) {
    if (auto listed = store::list_folder_tree(*m.fs, staging, "", staged); !listed) {
      return tl::unexpected(std::move(listed.error()));
    }
  }
  store::completion_order(staged);
  std::uint64_t replaced = 0;
  std::uint64_t replaced_bytes = 0;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (cancel.is_cancelled()) {
      if (auto c = commit(m); !c) return tl::unexpected(std::move(c.error()));
      return tl::unexpected(StoreError::Cancelled{});
    }
    const std::string& rel = staged[i];
    auto source = store::device_path_to_host(staging, rel);
    auto target = store::device_path_to_host(snapshot, rel);
    if (!source) return tl::unexpected(StoreError::PathRefused{std::move(source.error())});
    if (!target) return tl::unexpected(StoreError::PathRefused{std::move(target.error())});
    const Path parent = target->parent_path();
    if (auto made = m.fs->create_dir_all(parent); !made) {
      return tl::unexpected(StoreError::Io{"create", parent, std::move(made.error())});
    }
    auto st = m.fs->stat(*target);
    if (!st) return tl::unexpected(StoreError::Io{"stat", *target, std::move(st.error())});
    if (*st && (*st)->kind == store::EntryKind::File) {
      replaced = sat_add(replaced, 1);
      replaced_bytes = sat_add(replaced_bytes, (*st)->len);
    }
    if (auto r = store::rename_with_retry(*m.fs, *source, *target); !r) {
      return tl::unexpected(std::move(r.error()));
    }
    if (auto r = stage(m, Record::Moved{fmt::format("{}/Snapshot/{}", device, rel),
                                        fmt::format("{}/{}", device, rel)});
        !r) {
      return tl::unexpected(std::move(r.error()));
    }
    if ((i + 1) % kCommitEvery == 0) {
      if (auto c = commit(m); !c) return tl::unexpected(std::move(c.error()));
    }
  }
  // What a move cut short put in place before its record (the device's batch, or this listing's
  // in an earlier attempt) is journaled where it is now: the staging folder's removal would
  // forget it, and the snapshot is this run's only with the files the run received. What is
  // still named staged after the listing's moves is no longer in the staging folder.
  std::vector<std::pair<std::string, std::string>> moved_unrecorded;
  for (const auto& [key, entry] : m.journal->state().files) {
    if (cancel.is_cancelled()) {
      if (auto c = commit(m); !c) return tl::unexpected(std::move(c.error()));
      return tl::unexpected(StoreError::Cancelled{});
    }
    if (entry.origin.kind != store::FileOrigin::Kind::Kept) continue;
    const std::string in_place = store::refusal_target(entry.path, std::nullopt);
    if (in_place.size() == std::string_view(entry.path).size() ||
        store::is_this_runs(m.journal->state(), in_place))
      continue;
    auto found = store::moved_without_record(*m.fs, m.layout, entry, &cancel);
    if (!found) return tl::unexpected(std::move(found.error()));
    if (*found) moved_unrecorded.emplace_back(std::string(entry.path), std::move(**found));
  }
  for (auto& [from, to] : moved_unrecorded) {
    if (auto r = stage(m, Record::Moved{std::move(from), std::move(to)}); !r)
      return tl::unexpected(std::move(r.error()));
  }
  if (auto c = commit(m); !c) return tl::unexpected(std::move(c.error()));
  // The listing is done with; reconciliation and verification need the room.
  std::vector<std::string>().swap(staged);

  const std::string prefix = fmt::format("{}/Snapshot", device);
  for (const auto& entry : m.kept_paths.paths_under(prefix)) {
    if (entry.path.size() <= prefix.size() + 1) continue;
    const std::string rel = entry.path.substr(prefix.size() + 1);
    const std::string to = fmt::format("{}/{}", device, rel);
    m.kept_paths.move(entry.path, to);
    if (auto r = stage(m, Record::Ledger{store::LedgerOp::Move{entry.path, to}}); !r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  if (auto c = commit(m); !c) return tl::unexpected(std::move(c.error()));

  store::FileOpContext context{*m.fs, m.layout, m.kept_paths, *m.journal, m.format, &cancel};
  auto removed = store::remove_device_paths(context, {prefix});
  if (!removed) return tl::unexpected(std::move(removed.error()));
  if (!removed->is_ok()) {
    return tl::unexpected(
        StoreError::Io{"remove", staging,
                       store::IoError::custom(store::IoErrorKind::Other,
                                              fmt::format("removing the staging folder failed ({})",
                                                          store::variant_name(removed->kind)))});
  }
  if (auto r = store::finalize_status_plist(*m.fs, m.layout, *m.journal, m.format); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  if (auto r = store::restore_info_plist(*m.fs, m.layout, *m.journal); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  store::Profile profile;
  auto report = store::reconcile_with_manifest(*m.fs, m.layout, *m.journal, m.format, profile,
                                               cancel, m.memo.get());
  if (!report) return tl::unexpected(std::move(report.error()));
  auto out = engine_report(*report);
  out.replaced = sat_add(out.replaced, replaced);
  out.replaced_bytes = sat_add(out.replaced_bytes, replaced_bytes);
  return out;
}

Result<CompletionReport, StoreError> reconcile_run(LiveRunStore::Members& m,
                                                   const CancelToken& cancel) {
  if (auto c = commit(m); !c) return tl::unexpected(std::move(c.error()));
  store::Profile profile;
  auto report = store::reconcile_with_manifest(*m.fs, m.layout, *m.journal, m.format, profile,
                                               cancel, m.memo.get());
  if (!report) return tl::unexpected(std::move(report.error()));
  return engine_report(*report);
}

Result<FolderVerification, StoreError> verify_run(LiveRunStore::Members& m,
                                                  const std::vector<std::string>& excused,
                                                  const CancelToken& cancel) {
  store::Profile profile;
  std::optional<Path> base;
  if (m.base) base = m.base->data_root;
  // Completion listed the blob folders moments ago under this lock; what the run changed there
  // since would have been journaled, and then the listing is not handed out.
  const auto listing = m.memo->take_listing(m.journal->next_seq());
  // What the device could not read is excused by the journal, which outlives the attempt
  // that heard it.
  std::vector<std::string> excused_ids = excused;
  for (const auto& id : m.journal->state().unreadable)
    if (std::find(excused_ids.begin(), excused_ids.end(), id) == excused_ids.end())
      excused_ids.push_back(id);
  // The verifier takes the journal's facts from the run, which keeps its file: let go for the
  // minutes a verification can take, it would be open to any reader that then fails the
  // publishing commit.
  auto verified =
      store::verify_folder(*m.fs, m.format, profile, m.layout, base, excused_ids, cancel,
                           m.memo.get(), listing ? &*listing : nullptr, &m.journal->state());
  if (verified) {
    auto foreign =
        store::check_written_metadata(*m.fs, m.layout, m.journal->state(), *verified, &cancel);
    if (!foreign) {
      verified = tl::unexpected(std::move(foreign.error()));
    } else if (*foreign) {
      verified = tl::unexpected(metadata_not_the_runs(m, **foreign));
    }
  }
  m.verified.reset();
  // Kept files missing or of another length in a snapshot seeded from a base may be the base's
  // own: what the cache remembers of that base is checked anew by the next plan or start.
  if (m.cache && m.base && verified && (verified->missing > 0 || verified->size_mismatch > 0)) {
    LK_INFO("lk_backup::live",
            "verification failed on kept files; the base's remembered validation is dropped",
            {"problem", verified->summary()});
    m.cache->forget(m.base->data_root);
  }
  if (m.cache && listing && listing->rows && verified && verified->passed() &&
      verified->excused == 0) {
    m.verified = store::verified_base_facts(*m.fs, store::snapshot_dir(m.layout), profile,
                                            *listing->rows, *listing);
  }
  // Verification is the last reader of the run's Manifest.db files: their rows go now rather
  // than with the store, which may outlive the run.
  m.memo->forget();
  return verified;
}

SnapshotStatus read_status(LiveRunStore::Members& m) {
  const Path path = store::snapshot_dir(m.layout) / "Status.plist";
  auto reader = m.fs->open(path);
  if (!reader) return SnapshotStatus{};
  std::vector<std::uint8_t> bytes(kStatusCap);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto n = (*reader)->read(std::span<std::uint8_t>(bytes).subspan(filled));
    if (!n) return SnapshotStatus{};
    if (*n == 0) break;
    filled += *n;
  }
  bytes.resize(filled);
  auto status = m.format.parse_status_plist(bytes);
  if (!status) return SnapshotStatus{};
  return SnapshotStatus{SnapshotStatus::Read{status->snapshot_state, status->is_full_backup}};
}

void remove_resume_state(LiveRunStore::Members& m) {
  const Path root = m.layout.root;
  if (m.journal) store::release_journal_file(*m.journal);
  // Moved aside with the lock already: the retired folder is left for the next clean-up, and
  // the state folder's name may be another run's by now.
  if (m.lock.held() && m.lock.path() != store::lock_path(root)) {
    release_lock(m);
    return;
  }
  // The removals run under the lock, taken again when it was let go already, and only while
  // the folder is still this run's: another run that took it meanwhile keeps its own.
  if (!m.lock.held()) {
    auto again = store::acquire_existing_run_lock(*m.fs, root);
    if (!again) {
      LK_WARN("lk_backup::live", "could not remove the journal",
              {"error", again.error().display()});
      return;
    }
    if (!*again) return;
    m.lock = std::move(**again);
    auto scan = store::scan_journal(*m.fs, store::journal_path(root), nullptr,
                                    [](std::uint64_t, Record&&, std::string_view) {});
    if (!scan || !m.journal || scan->header.run_folder_id != m.journal->header().run_folder_id) {
      LK_INFO("lk_backup::live", "another run took the state folder: it stays");
      release_lock(m);
      return;
    }
  }
  const std::pair<Path, std::string_view> pieces[] = {{store::parked_dir(root), "parked"},
                                                      {store::trash_dir(root), "trash"}};
  // Retried as every removal is: a reader (a scanner) may hold the journal just let go, and a
  // completed journal left behind is a run the next request still has to finalize.
  using store::Removal;
  for (const auto& [path, name] : pieces) {
    if (auto r = store::remove_with_retry(*m.fs, Removal::RemoveDirAll, path, m.sleep); !r) {
      LK_WARN("lk_backup::live", "could not remove resume state", {"error", r.error().display()},
              {"name", name});
    }
  }
  if (auto r = store::remove_with_retry(*m.fs, Removal::RemoveFile,
                                        store::state_dir(root) / "resume.json", m.sleep);
      !r) {
    LK_WARN("lk_backup::live", "could not remove resume state", {"error", r.error().display()},
            {"name", std::string_view("summary")});
  }
  auto journal =
      store::remove_with_retry(*m.fs, Removal::RemoveFile, store::journal_path(root), m.sleep);
  if (!journal) {
    LK_WARN("lk_backup::live", "could not remove the journal",
            {"error", journal.error().display()});
    release_lock(m);
    return;
  }
  // The lock goes last, with the folder: where deleting keeps a file's name until its last
  // handle closes, the held lock file would keep the folder, so it is let go first and the
  // folder then removed only while empty; a run that takes it in that moment keeps it.
  auto gone = store::remove_held_folder(*m.fs, store::state_dir(root), m.lock);
  if (!gone) {
    LK_WARN("lk_backup::live", "could not remove the state folder",
            {"error", gone.error().display()});
  } else if (!*gone) {
    LK_INFO("lk_backup::live", "another run took the state folder: it stays");
  }
  release_lock(m);
}

Result<void, StoreError> publish_snapshot(LiveRunStore::Members& m,
                                          const FolderVerification& verification) {
  if (!verification.passed()) return tl::unexpected(StoreError::VerificationFailed{});
  // Names that no file's own flush covers (the links and copies of seeding, by this attempt or
  // an earlier one, the device's moves, local completion's moves) are on disk before the run is
  // called complete. A failed flush leaves the run to be resumed, and published then.
  if (auto synced = store::sync_names_beneath(*m.fs, store::snapshot_dir(m.layout)); !synced)
    return synced;
  if (auto r = stage(m, Record::Verification{true, verification.summary()}); !r) return r;
  if (auto r = stage(m, Record::Completed{}); !r) return r;
  if (auto c = commit(m); !c) return c;
  if (m.verified) {
    m.cache->remember_verified(m.verified->key, m.verified->scan);
    m.verified.reset();
  }
  // Retired under the lock the completion was committed under, never let go in between: a run
  // that took the folder in that instant would be retired with its journal unread. The journal's
  // own file goes first: a folder with an open file inside cannot be renamed everywhere.
  store::release_journal_file(*m.journal);
  if (auto published = store::publish_run(*m.fs, m.layout.root, m.lock); !published) {
    LK_WARN("lk_backup::live", "could not retire the resume state",
            {"error", published.error().display()});
    remove_resume_state(m);
  }
  release_lock(m);
  return {};
}

}  // namespace lk::backup::live
