#include "lk/backup/live/live_run_store.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "live/run_store_members.hpp"
#include "lk/base/log.hpp"
#include "lk/base/time.hpp"
#include "lk/store/fs/device_path.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/store/snapshot/base_check.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/store/snapshot/run_judgement.hpp"

namespace lk::backup::live {

namespace {

using store::Path;
using store::Record;

}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

BackupError start_error(const CancelToken& cancel, store::StoreError error, bool deleted_only) {
  if (const auto* held = error.get_if<store::StoreError::InUse>();
      held != nullptr && (held->denied || !deleted_only)) {
    const Path name = held->path.filename();
    if (store::inside_state_folder(held->path) || name == Path(std::string(store::kStateFolder)) ||
        name == Path(std::string(store::kRetiredStateFolder)))
      return BackupError::of(BackupError::Kind::BackupRunning);
  }
  return from_store_error_with(cancel, std::move(error));
}

namespace {

std::string planned_word(const RunPlan& plan) {
  switch (plan.planned) {
    case PlannedMode::Full:
      return "full";
    case PlannedMode::Incremental:
      return "incremental";
    case PlannedMode::Resume:
      return "resume";
  }
  return "resume";
}

std::string now_text() {
  auto t = base::SystemTime::now();
  return store::journal_time_text(static_cast<std::int64_t>(t.intervals)).value_or("");
}

Sha256 digest_bytes(std::string_view hex) {
  Sha256 out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 64) return out;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[i * 2]);
    int lo = nibble(hex[i * 2 + 1]);
    if (hi < 0 || lo < 0) return Sha256{};
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// "{}{}" of the header's runFolderId: pairs that are not hexadecimal give zero
// bytes.
store::RunFolderId lenient_folder_id(std::string_view text) {
  store::RunFolderId id{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 16 && i * 2 + 1 < text.size(); ++i) {
    int hi = nibble(text[i * 2]);
    int lo = nibble(text[i * 2 + 1]);
    id[i] = hi < 0 || lo < 0 ? 0 : static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

// The lock file holds one lease line per taker (its computer, process, start and the run id),
// which the run renews while it holds the lock. A state folder that another program moves away
// while the lock is taken is made again (bounded); `made` tells whether this start made the
// state folder.
Result<store::RunLock, store::StoreError> take_run_lock(const store::StoreFs& fs, const Path& root,
                                                        std::string_view run_id,
                                                        const store::RetrySleep& sleep,
                                                        bool* made) {
  auto lock = store::acquire_run_lock(fs, root, sleep, made, run_id);
  if (!lock) {
    if (lock.error().is<store::StoreError::InUse>()) {
      return tl::unexpected(store::StoreError::ResumeRejected{
          store::ResumeCheck::R6Lock, "another process owns the run folder"});
    }
    return tl::unexpected(std::move(lock.error()));
  }
  const Path& path = lock->path();
  if (auto s = lock->file().sync(); !s) {
    return tl::unexpected(store::store_io_error("flush", path, std::move(s.error())));
  }
  lock->keep_lease();
  return std::move(*lock);
}

// The plan read the journal before the lock was taken; another process may have gone on with
// the run, finished it, replaced it or discarded it since. What is answered is what is found
// under the lock: a run that went on or finished is stale; a run that is gone leaves the folder
// as it now is, which a published snapshot or other files fill (not empty), and whose emptiness
// a token that named the run hears as stale and a start without one as busy (asked again, it
// starts anew). Only a journal that cannot be read, or a start that asked for nothing but a
// resume and finds no run, cannot be continued.
Result<void, BackupError> journal_as_planned(
    const Result<store::OpenedJournal, store::StoreError>& opened, const RunPlan& plan,
    const StorePlanState* planned, const store::StoreFs& fs, const BackupStartParams& request) {
  if (planned == nullptr || !planned->resume_state) return {};
  if (!opened) {
    // Anything else (a reader that holds the journal past the retries: busy) is the store's.
    if (!opened.error().is<store::StoreError::JournalCorrupt>()) return {};
    const Path root = store::path_from_utf8(request.snapshot_path);
    auto there = fs.stat(store::journal_path(root));
    if (!there || *there || request.mode == RequestedMode::Resume)
      return tl::unexpected(BackupError::resume_unusable("R1"));
    // A discard or a publishing that holds the retired folder is still at work.
    auto retired = store::look_at_retired_folder(fs, root);
    if (retired && *retired == store::RetiredFolder::Held)
      return tl::unexpected(BackupError::of(BackupError::Kind::BackupRunning));
    // One that nobody holds is on its way out, as the plan judges it.
    auto empty = store::destination_is_empty(fs, root, request.udid, true, retired.has_value());
    if (!empty) {
      return tl::unexpected(BackupError::destination_not_writable(
          fmt::format("{}: {}", store::path_text(root), empty.error().display())));
    }
    if (!*empty) return tl::unexpected(BackupError::of(BackupError::Kind::DestinationNotEmpty));
    return tl::unexpected(BackupError::of(request.resume_token ? BackupError::Kind::ResumeStale
                                                               : BackupError::Kind::BackupRunning));
  }
  const auto& read = opened->read;
  std::uint64_t planned_seq = planned->resume_state->last_seq;
  if (planned->folder_token) {
    auto token = store::decode_resume_token(*planned->folder_token);
    auto id = store::parse_run_folder_id(read.header.run_folder_id);
    if (token && (!id || *id != token->run_folder_id)) {
      return tl::unexpected(BackupError::of(BackupError::Kind::ResumeOtherRun));
    }
    if (token) planned_seq = token->last_seq;
  }
  // A run that another program went on with (and may have finished) is newer than the plan.
  const std::uint64_t last = read.records.empty() ? 0 : read.records.back().first;
  if (last != planned_seq) return tl::unexpected(BackupError::of(BackupError::Kind::ResumeStale));
  if (read.state.completed && !plan.finalize) {
    return tl::unexpected(BackupError::resume_unusable("R1"));
  }
  return {};
}

BackupError lock_error(store::StoreError e) {
  if (const auto* r = e.get_if<store::StoreError::ResumeRejected>();
      r != nullptr && r->check == store::ResumeCheck::R6Lock) {
    return BackupError::of(BackupError::Kind::BackupRunning);
  }
  return BackupError::destination_not_writable(e.display());
}

// What keeps a run from its own files once it holds the lock: a file that another program
// holds (a scanner, an indexer, a sync engine reading the journal) is a moment's refusal that
// the host asks again, resuming where a run exists, not a folder that cannot be written.
BackupError run_files_error(store::StoreError e) {
  if (const auto* held = e.get_if<store::StoreError::InUse>())
    return BackupError::destination_busy(store::path_text(held->path));
  return BackupError::destination_not_writable(e.display());
}

// Part files left by an interrupted attempt, down to three folder levels below
// `folder`. A reader may hold one for an instant (a scanner): its removal is tried again.
Result<void, store::StoreError> sweep_part_files(const store::StoreFs& fs, const Path& folder,
                                                 int depth, const store::RetrySleep& sleep) {
  auto entries = fs.read_dir(folder);
  if (!entries)
    return tl::unexpected(store::store_io_error("list", folder, std::move(entries.error())));
  for (const auto& e : *entries) {
    const Path p = folder / e.name;
    if (e.kind == store::EntryKind::Dir) {
      if (depth < 3) {
        if (auto r = sweep_part_files(fs, p, depth + 1, sleep); !r) return r;
      }
      continue;
    }
    if (e.kind != store::EntryKind::File) continue;
    constexpr std::string_view kSuffix = ".lk-part";
    if (e.name.size() >= kSuffix.size() &&
        std::string_view(e.name).substr(e.name.size() - kSuffix.size()) == kSuffix) {
      if (auto r = store::remove_with_retry(fs, store::Removal::RemoveFile, p, sleep); !r) return r;
    }
  }
  return {};
}

}  // namespace

LiveRunStore::LiveRunStore(std::unique_ptr<Members> m) : m_(std::move(m)) {}
namespace {

// Unsettled files are not kept: their part files go.
void discard_unsettled(LiveRunStore::Members& m) {
  for (auto& open : m.unsettled) (void)store::discard_hashing_writer(std::move(open.writer), *m.fs);
  m.unsettled.clear();
  m.unsettled_paths.clear();
  m.settled.clear();
}

}  // namespace

LiveRunStore::~LiveRunStore() {
  if (m_ && m_->open_file) {
    (void)store::discard_hashing_writer(std::move(m_->open_file->writer), *m_->fs);
  }
  if (m_) discard_unsettled(*m_);
  // Before the lock goes with the members: the next holder must find the journal free.
  if (m_ && m_->journal) store::release_journal_file(*m_->journal);
}

bool root_gone(const LiveRunStore::Members& m) {
  const Path& root = m.layout.root;
  auto st = m.fs->stat(root);
  if (!st) return st.error().is_not_found();
  if (!*st || (*st)->kind != store::EntryKind::Dir) return true;
  if (!m.root_identity) return false;
  auto id = m.fs->file_identity(root);
  if (!id) return id.error().is_not_found();
  return *id != *m.root_identity;
}

Result<std::unique_ptr<LiveRunStore>, BackupError> open_live_run(
    std::shared_ptr<store::StoreFs> fs, std::shared_ptr<store::BaseCache> cache,
    std::string_view engine_version, const BackupStartParams& request, const RunPlan& plan,
    const CancelToken& cancel, const OpenOptions& options) {
  if (cancel.is_cancelled()) return tl::unexpected(BackupError::cancelled());
  if (auto named = check_udid_folder_name(request.udid); !named) {
    return tl::unexpected(BackupError::destination_not_writable(named.error()));
  }
  // A state folder made here whose lock another holder took first: theirs. One that never held
  // a lock goes while it is empty.
  store::MadeStateFolder made_state(*fs, store::path_from_utf8(request.snapshot_path));
  auto m = std::make_unique<LiveRunStore::Members>();
  m->folders_held = FoldersHeld(fs, store::path_from_utf8(request.snapshot_path));
  m->fs = fs;
  m->cache = std::move(cache);
  m->layout = store::SnapshotLocation{store::path_from_utf8(request.snapshot_path), request.udid};
  m->udid = request.udid;
  m->cancel = cancel;
  m->critical_free_bytes = request.critical_free_bytes;
  m->link_policy = request.link_policy;
  m->sleep = options.sleep;
  const Path& root = m->layout.root;
  fs->confine_beneath(root);
  const auto* plan_state = static_cast<const StorePlanState*>(plan.store_state.get());
  if (plan_state != nullptr && plan_state->base) m->base = plan_state->base;
  m->memo = plan_state != nullptr && plan_state->memo ? plan_state->memo
                                                      : std::make_shared<store::ManifestMemo>();

  auto lock = take_run_lock(*fs, root, request.run_id, options.sleep, made_state.made());
  if (!lock) return tl::unexpected(lock_error(std::move(lock.error())));
  m->lock = std::move(*lock);
  // Whatever came since the plan: a link probe that nobody holds is not the snapshot's.
  store::clear_link_probe_leftovers(*fs, root);
  // Refused from here on, the start lets go of the lock under which it found the folder, and
  // takes a state folder that holds nothing but that lock with it.
  store::StateFolderLeave leave(*fs, root, m->lock);
  if (auto id = fs->file_identity(root)) m->root_identity = *id;
  auto volume = fs->volume_info(root);
  const bool case_sensitive = volume && volume->case_sensitive;
  m->kept_paths = store::LedgerState(case_sensitive);
  const std::string at = now_text();
  const std::string mode_word = planned_word(plan);
  const Path snapshot = store::snapshot_dir(m->layout);

  if (plan.planned != PlannedMode::Resume) {
    // Under the lock: what an earlier start killed before its journal's header left here is
    // cleared; a run that another process created since the plan was made is left alone.
    auto begun = store::journal_begins_a_run(*fs, root);
    if (!begun) {
      // A journal that a run holds open is that run's lock; any other failure is the store's.
      if (const auto* r = begun.error().get_if<store::StoreError::ResumeRejected>();
          r != nullptr && r->check == store::ResumeCheck::R6Lock)
        return tl::unexpected(lock_error(std::move(begun.error())));
      return tl::unexpected(start_error(cancel, std::move(begun.error()), true));
    }
    if (*begun) return tl::unexpected(BackupError::of(BackupError::Kind::DestinationNotEmpty));
    // Nor does anything that came into the folder since the plan found it empty. A retired
    // state folder that a discard is removing right now goes as the plan judged; one whose lock
    // is held is a run publishing or a discard under way.
    auto retired = store::look_at_retired_folder(*fs, root);
    if (retired && *retired == store::RetiredFolder::Held)
      return tl::unexpected(BackupError::of(BackupError::Kind::BackupRunning));
    auto empty = store::destination_is_empty(*fs, root, request.udid, true, retired.has_value());
    if (!empty) {
      return tl::unexpected(BackupError::destination_not_writable(
          fmt::format("{}: {}", store::path_text(root), empty.error().display())));
    }
    if (!*empty) return tl::unexpected(BackupError::of(BackupError::Kind::DestinationNotEmpty));
    if (auto cleared = store::clear_abandoned_state_folder(*fs, root); !cleared) {
      return tl::unexpected(run_files_error(std::move(cleared.error())));
    }
    auto id = store::new_run_folder_id();
    if (!id) return tl::unexpected(BackupError::internal("the system's random source failed"));
    m->run_folder_id = *id;
    store::JournalHeader header;
    header.engine = std::string(engine_version);
    header.run_folder_id = store::run_folder_id_text(*id);
    header.udid = request.udid;
    header.keep_list = std::string(kScreeningProfile);
    header.planned_mode = mode_word;
    if (m->base) {
      header.base = store::BaseFingerprint{m->base->spec.snapshot_id, m->base->status_uuid,
                                           m->base->manifest.len, m->base->manifest.sha256};
    }
    auto journal = store::create_journal(*fs, store::journal_path(root), header);
    if (!journal) return tl::unexpected(run_files_error(std::move(journal.error())));
    m->journal.emplace(std::move(*journal));
    if (auto made = fs->create_dir_all(snapshot); !made) {
      return tl::unexpected(BackupError::destination_not_writable(
          store::StoreError(store::StoreError::Io{"create_dir", snapshot, std::move(made.error())})
              .display()));
    }
    m->attempt = 1;
    m->incremental = plan.planned == PlannedMode::Incremental;
    m->needs_seeding = m->incremental;
  } else {
    auto opened = store::open_journal(*fs, store::journal_path(root));
    if (auto same = journal_as_planned(opened, plan, plan_state, *fs, request); !same) {
      return tl::unexpected(std::move(same.error()));
    }
    if (!opened) return tl::unexpected(start_error(cancel, std::move(opened.error()), true));
    const auto& read = opened->read;
    std::uint32_t last_attempt = 0;
    for (const auto& [seq, record] : read.records) {
      if (const auto* s = std::get_if<Record::AttemptStarted>(&record.value)) {
        m->previous_run_ids.push_back(s->run_id);
        last_attempt = s->attempt;
      }
    }
    m->attempt = last_attempt == UINT32_MAX ? UINT32_MAX : last_attempt + 1;
    m->run_folder_id = lenient_folder_id(read.header.run_folder_id);
    const bool full = plan.resumed_mode == PlannedMode::Full;
    m->incremental = !full;

    if (auto made = fs->create_dir_all(snapshot); made) {
      if (auto swept = sweep_part_files(*fs, snapshot, 0, options.sleep); !swept) {
        return tl::unexpected(run_files_error(std::move(swept.error())));
      }
    }
    const Path trash = store::trash_dir(root);
    if (auto gone =
            store::remove_with_retry(*fs, store::Removal::RemoveDirAll, trash, options.sleep);
        !gone) {
      return tl::unexpected(run_files_error(std::move(gone.error())));
    }

    const auto& jstate = opened->journal.state();
    const store::ResumeState* rs =
        plan_state != nullptr && plan_state->resume_state ? &*plan_state->resume_state : nullptr;
    const auto asked_reset =
        rs != nullptr && rs->kept_check.first_problem &&
                rs->kept_check.first_problem->first != store::ResumeCheck::R3KeptFiles
            ? std::optional<store::ResumeCheck>(rs->kept_check.first_problem->first)
            : std::nullopt;
    if (jstate.pending_reset) {
      m->reset = ResetRoot{full, store::ResumeCheck::R4Metadata};
    } else if (asked_reset) {
      LK_INFO("lk_backup::live", "the root is reset before continuing",
              {"check", std::string(store::short_code(*asked_reset))},
              {"detail", rs->kept_check.first_problem->second});
      m->reset = ResetRoot{full, *asked_reset};
    } else if (rs != nullptr && !full &&
               (!rs->kept_check.changed.empty() || !rs->kept_check.seeded_missing.empty())) {
      DropFromReuse drop;
      drop.paths = rs->kept_check.changed;
      drop.paths.insert(drop.paths.end(), rs->kept_check.seeded_missing.begin(),
                        rs->kept_check.seeded_missing.end());
      LK_INFO("lk_backup::live", "journaled files dropped from reuse (R3)",
              {"files", static_cast<std::uint64_t>(drop.paths.size())});
      m->reset = std::move(drop);
    }

    store::Profile profile;
    auto kept =
        std::holds_alternative<ResetRoot>(m->reset)
            ? store::build_keep_state(case_sensitive, request.udid, nullptr, read.records, nullptr)
            : store::scan_kept_files(*fs, m->format, root, request.udid, profile, read.records,
                                     nullptr);
    if (!kept) {
      // The run's Manifest.db that cannot be read, without the device (an attempt stopped
      // before it read it): no start without the device can finish, so the next asks it again.
      // Whose file it is the journal says: the device's, or the base's copy that seeding put.
      const auto* db = store::find_folded(jstate.files, request.udid + "/Manifest.db");
      const bool seeded = db != nullptr && db->origin.kind == store::FileOrigin::Kind::Seeded;
      const bool unreadable = is_unreadable_device_data(kept.error());
      // The device's file that is no longer what the device sent was changed here; asked before
      // the reset below lets the journal forget it.
      const store::SnapshotLocation location{root, request.udid};
      bool changed_here = false;
      if (unreadable && !seeded) {
        auto changed = store::changed_since_recorded(*fs, location, jstate, "Manifest.db", &cancel);
        changed_here = changed && *changed;
      }
      if (unreadable) {
        auto staged = store::append_record(opened->journal, Record::ResetStarted{"R4", full});
        auto reset = staged ? store::commit_journal(opened->journal, *fs)
                            : Result<void, StoreError>(tl::unexpected(staged.error()));
        if (!reset)
          LK_WARN("lk_backup::live", "could not journal that the transfer must be made again",
                  {"error", reset.error().display()});
      }
      if (unreadable && seeded) {
        return tl::unexpected(from_store_error_with(
            cancel, store::base_manifest_failure(std::move(kept.error()), &cancel)));
      }
      if (changed_here) {
        return tl::unexpected(BackupError::destination_write_failed(
            fmt::format("read {}: the file changed here since this run put it there ({})",
                        store::path_text(store::snapshot_dir(location) / "Manifest.db"),
                        kept.error().display())));
      }
      return tl::unexpected(from_received_files_error(cancel, std::move(kept.error())));
    }
    m->kept_paths = std::move(*kept);
    m->kept_paths.set_attempt(m->attempt);

    if (plan.resume) {
      auto& c = m->initial_counters;
      c.files_kept = plan.resume->kept_files;
      c.files_discarded = rs != nullptr ? rs->summary.files_discarded : 0;
      c.files_received = sat_add(c.files_kept, c.files_discarded);
      c.bytes_received = plan.resume->kept_bytes;
      c.bytes_written = plan.resume->kept_bytes;
    }
    const auto phase = plan.resume ? plan.resume->phase_reached : PhaseReached::P0;
    if (!std::holds_alternative<std::monostate>(m->reset)) {
      m->needs_seeding = true;
    } else if (phase != PhaseReached::P0 || full) {
      m->needs_seeding = false;
    } else {
      m->needs_seeding = !jstate.seeding_done;
    }
    if (full && phase < PhaseReached::P2) {
      for (const auto& [key, file] : jstate.files) {
        if (file.origin.kind != store::FileOrigin::Kind::Seeded) {
          m->known_paths.insert(lower_ascii(file.path));
        }
      }
    }
    m->journal.emplace(std::move(opened->journal));
  }

  // Every commit first confirms that the lock's name and the journal's still name the files
  // held: either replaced or removed by another program (a sync tool, an editor) is the folder
  // lost, and the run stops there, writing nothing more. It is resumable from its last commit
  // only while its journal is still its own file under its name.
  m->journal->guard_commits([members = m.get()]() -> Result<void, StoreError> {
    if (!members->lock.held()) return {};
    if (auto lost = members->lock.lease_lost()) {
      LK_WARN("lk_backup::live", "the run's lease on its lock is lost: the run stops",
              {"why", *lost});
      return tl::unexpected(store::lease_lost(members->lock.path(), *lost));
    }
    auto confirmed = members->lock.confirm();
    // A disk pulled or dead takes the lock's name with it: no other program is at work.
    if (!confirmed && root_gone(*members)) {
      LK_WARN("lk_backup::live", "the destination went away: the run stops",
              {"root", store::path_text(members->layout.root)});
      return tl::unexpected(store::StoreError::Io{
          "lock", store::lock_path(members->layout.root),
          store::IoError::custom(store::IoErrorKind::NotFound, "the destination went away")});
    }
    if (!confirmed) {
      LK_WARN("lk_backup::live", "the run's lock file is no longer its own: the run stops",
              {"error", confirmed.error().display()});
      // Lost only where the journal's name is known to name another file: a destination that
      // fails the look leaves the run to be judged by its journal once it answers again.
      auto own = store::journal_names_its_file(*members->journal, *members->fs);
      members->journal_lost = own && !*own;
      return confirmed;
    }
    // Commits reopen a journal that let go of its file only as the run ends.
    if (!members->journal->holds_file()) return {};
    const Path& journal = members->journal->path();
    auto own = store::journal_names_its_file(*members->journal, *members->fs);
    if (!own)
      return tl::unexpected(store::store_io_error("journal", journal, std::move(own.error())));
    if (*own) return {};
    members->journal_lost = true;
    LK_WARN("lk_backup::live", "the run's journal is no longer its own file: the run stops");
    return tl::unexpected(store::journal_lost(journal));
  });
  auto staged = store::append_record(
      *m->journal, Record::AttemptStarted{m->attempt, request.run_id, at, mode_word});
  if (!staged) return tl::unexpected(run_files_error(std::move(staged.error())));
  if (auto c = store::commit_journal(*m->journal, *fs); !c) {
    return tl::unexpected(run_files_error(std::move(c.error())));
  }
  leave.keep();
  made_state.keep();
  return std::make_unique<LiveRunStore>(std::move(m));
}

// ---- the five read-only operations
// -----------------------------------------------------

// Only what is on disk: records staged behind a commit that was refused or held back are not
// in the journal a later start reads, and a token that counted them would pass for newer than
// a later attempt's commits.
std::string LiveRunStore::resume_token() const {
  return store::encode_resume_token(
      store::ResumeToken{m_->run_folder_id, m_->journal->last_committed_seq()});
}
std::uint32_t LiveRunStore::attempt() const { return m_->attempt; }
std::vector<std::string> LiveRunStore::previous_run_ids() const { return m_->previous_run_ids; }
Counters LiveRunStore::initial_counters() const { return m_->initial_counters; }
bool LiveRunStore::needs_seeding() const { return m_->needs_seeding; }
std::string LiveRunStore::snapshot_dir() const {
  return store::path_text(store::snapshot_dir(m_->layout));
}
const store::Journal& LiveRunStore::journal() const { return *m_->journal; }
const PendingWork& LiveRunStore::pending_work() const { return m_->reset; }
const store::LedgerState& LiveRunStore::kept_paths() const { return m_->kept_paths; }

void release_lock(LiveRunStore::Members& m) {
  // The next holder appends to the journal: the file is let go before the lock is.
  if (m.journal) store::release_journal_file(*m.journal);
  if (!m.lock.held()) return;
  if (auto r = m.lock.release(m.sleep); !r) {
    LK_WARN("lk_backup::live", "could not remove the run lock", {"error", r.error().display()});
  }
}

void LiveRunStore::release_run_lock() { release_lock(*m_); }

namespace {

// A new run whose base was refused as it seeded: what it made goes (the snapshot seeded so far,
// its journal), under its lock, and the state folder is left abandoned, which counts as empty;
// so the next plan and start judge the destination, and the base, as this start found them.
Result<void, StoreError> give_up_run(LiveRunStore::Members& m) {
  discard_unsettled(m);
  if (m.journal) store::release_journal_file(*m.journal);
  auto removed =
      store::remove_with_retry(*m.fs, store::Removal::RemoveDirAll, store::snapshot_dir(m.layout));
  auto result = removed ? store::clear_abandoned_state_folder(*m.fs, m.layout.root) : removed;
  if (result) LK_INFO("lk_backup::live", "the run was given up: its base was refused as it seeded");
  release_lock(m);
  return result;
}

}  // namespace

// ---- receiving files and journaling
// ----------------------------------------------------

Result<void, StoreError> LiveRunStore::begin_file(const DevicePath& target) {
  // Another computer may take over a run whose lease lapsed: nothing more lands.
  if (auto lost = m_->lock.lease_lost())
    return tl::unexpected(store::lease_lost(m_->lock.path(), *lost));
  if (m_->open_file) {
    auto open = std::move(*m_->open_file);
    m_->open_file.reset();
    if (auto r = store::discard_hashing_writer(std::move(open.writer), *m_->fs); !r) return r;
  }
  auto checked = store::check_device_path(target.text, m_->udid);
  if (!checked) return tl::unexpected(store::StoreError::PathRefused{std::move(checked.error())});
  // The same target again before the last one settled: its part file is still waiting, so
  // what is waiting settles first.
  if (m_->unsettled_paths.contains(lower_ascii(*checked))) {
    auto early = settle_files();
    for (auto& r : early) m_->settled.push_back(std::move(r));
  }
  auto host = store::device_path_to_host(m_->layout.root, *checked);
  if (!host) return tl::unexpected(store::StoreError::PathRefused{std::move(host.error())});
  if (!m_->volume_watched) {
    m_->volume_watch = m_->fs->watch_volume(m_->layout.root);
    m_->volume_watched = true;
  }
  // The writer makes the parent folder; what the target held is learnt when it is finished.
  // The open file keeps the device path; its writer needs none.
  auto writer = store::create_hashing_writer(*m_->fs, std::string(), *host);
  if (!writer) return tl::unexpected(std::move(writer.error()));
  m_->open_file.emplace(OpenFile{std::nullopt, std::move(*checked),
                                 target.kind.tag == ItemKind::Tag::Metadata, std::move(*writer)});
  return {};
}

Result<void, StoreError> LiveRunStore::write_file_data(std::span<const std::uint8_t> bytes) {
  if (!m_->open_file) return {};
  return store::write_hashing(m_->open_file->writer, bytes);
}

Result<KeptOutcome, StoreError> LiveRunStore::finish_file() {
  if (!m_->open_file) return KeptOutcome{};
  auto open = std::move(*m_->open_file);
  m_->open_file.reset();
  const store::Path part = open.writer.part;
  auto finished = store::finish_hashing_writer(std::move(open.writer), *m_->fs, &m_->cancel);
  if (!finished) {
    (void)m_->fs->remove_file(part);
    return tl::unexpected(std::move(finished.error()));
  }
  return keep_finished(*m_, open, *finished);
}

Result<std::optional<KeptOutcome>, StoreError> LiveRunStore::finish_file_later() {
  if (!m_->open_file) return std::optional<KeptOutcome>(KeptOutcome{});
  auto open = std::move(*m_->open_file);
  m_->open_file.reset();
  if (auto r = store::start_finish_hashing_writer(open.writer); !r) {
    (void)store::discard_hashing_writer(std::move(open.writer), *m_->fs);
    return tl::unexpected(std::move(r.error()));
  }
  m_->unsettled_paths.insert(lower_ascii(open.path));
  m_->unsettled.push_back(std::move(open));
  return std::optional<KeptOutcome>();
}

std::vector<Result<KeptOutcome, StoreError>> LiveRunStore::settle_files() {
  std::vector<Result<KeptOutcome, StoreError>> out = std::move(m_->settled);
  m_->settled.clear();
  if (m_->unsettled.empty()) return out;
  std::vector<OpenFile> files = std::move(m_->unsettled);
  m_->unsettled.clear();
  m_->unsettled_paths.clear();
  std::vector<store::HashingWriter> writers;
  writers.reserve(files.size());
  for (auto& f : files) writers.push_back(std::move(f.writer));
  auto finished = store::finish_hashing_writers(std::move(writers), *m_->fs, m_->layout.root,
                                                &m_->cancel, m_->volume_watch.get());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!finished[i]) {
      out.emplace_back(tl::unexpected(std::move(finished[i].error())));
    } else {
      out.push_back(keep_finished(*m_, files[i], *finished[i]));
    }
  }
  return out;
}

Result<KeptOutcome, StoreError> keep_finished(LiveRunStore::Members& m, OpenFile& open,
                                              const store::FinishedFile& finished_file) {
  const store::FinishedFile* finished = &finished_file;
  open.previous_size = finished->previous_len;
  base::SystemTime when = base::SystemTime::now();
  if (finished->modified) {
    when = *finished->modified;
  } else if (auto st = m.fs->stat(finished->target); st && *st && (*st)->modified) {
    when = *(*st)->modified;
  }
  std::string mtime =
      store::journal_time_text(static_cast<std::int64_t>(when.intervals)).value_or("");
  if (auto r = store::append_record(
          *m.journal, Record::Kept{open.path, finished->size, finished->sha256, mtime});
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  if (open.metadata) {
    if (auto r = store::append_record(
            *m.journal, Record::MetadataReplaced{open.path, finished->size, finished->sha256});
        !r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  if (auto it = m.known_paths.find(lower_ascii(open.path)); it != m.known_paths.end()) {
    m.known_paths.erase(it);
    open.previous_size.reset();
  }
  KeptOutcome out;
  out.size = finished->size;
  out.sha256 = digest_bytes(finished->sha256);
  out.target = store::path_text(finished->target);
  if (finished->unchanged) {
    out.recounted_bytes = open.previous_size;
  } else {
    out.replaced_bytes = open.previous_size;
  }
  return out;
}

Result<void, StoreError> LiveRunStore::abort_file() {
  if (!m_->open_file) return {};
  auto open = std::move(*m_->open_file);
  m_->open_file.reset();
  return store::discard_hashing_writer(std::move(open.writer), *m_->fs);
}

Result<void, StoreError> LiveRunStore::journal_added_file(const DevicePath& target,
                                                          std::uint64_t size) {
  if (auto r = store::append_record(*m_->journal,
                                    Record::Ledger{store::LedgerOp::Add{target.text, size}});
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  m_->kept_paths.insert(target.text,
                        store::LedgerOrigin{store::LedgerOrigin::Kind::Added, m_->attempt}, size,
                        static_cast<std::int64_t>(base::SystemTime::now().intervals));
  return {};
}

Result<void, StoreError> LiveRunStore::write_metadata_file(const DevicePath& target,
                                                           std::span<const std::uint8_t> bytes) {
  auto checked = store::check_device_path(target.text, m_->udid);
  if (!checked) return tl::unexpected(store::StoreError::PathRefused{std::move(checked.error())});
  auto host = store::device_path_to_host(m_->layout.root, *checked);
  if (!host) return tl::unexpected(store::StoreError::PathRefused{std::move(host.error())});
  auto writer = store::create_hashing_writer(*m_->fs, *checked, *host);
  if (!writer) return tl::unexpected(std::move(writer.error()));
  if (auto w = store::write_hashing(*writer, bytes); !w) {
    if (auto d = store::discard_hashing_writer(std::move(*writer), *m_->fs); !d) return d;
    return w;
  }
  auto finished = store::finish_hashing_writer(std::move(*writer), *m_->fs, nullptr);
  if (!finished) return tl::unexpected(std::move(finished.error()));
  if (auto r = store::append_record(
          *m_->journal, Record::MetadataReplaced{*checked, finished->size, finished->sha256});
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // Only a device session writes Info.plist: a copy beside the journal lets completion put it
  // back, without the device, where the snapshot loses it. Without the copy the snapshot still
  // has the file; a failure here costs nothing but that help.
  if (lower_ascii(*checked) == lower_ascii(m_->layout.device_folder + "/Info.plist")) {
    if (auto c = store::write_file_atomic(*m_->fs, store::info_copy_path(m_->layout.root),
                                          store::Bytes(bytes));
        !c)
      LK_WARN("lk_backup::live", "the run's copy of Info.plist could not be written",
              {"error", c.error().display()});
  }
  return {};
}

Result<void, StoreError> LiveRunStore::journal_record(store::Record record) {
  auto r = store::append_record(*m_->journal, record);
  if (!r) return tl::unexpected(std::move(r.error()));
  return {};
}

Result<void, StoreError> LiveRunStore::commit_journal() {
  return store::commit_journal(*m_->journal, *m_->fs);
}

// ---- seeding ----------------------------------------------------------------------------

Result<SeedOutcome, StoreError> LiveRunStore::seed_from_base(const CancelToken& cancel,
                                                             const SeedProgress& progress) {
  return seed_run(*m_, cancel, progress);
}

Result<void, StoreError> LiveRunStore::prepare_presented_manifest(const CancelToken& cancel) {
  if (!m_->incremental) return {};
  for (const auto& [key, entry] : m_->kept_paths.entries()) {
    if (entry.origin.kind == store::LedgerOrigin::Kind::Discarded) return {};
  }
  const Path manifest = store::snapshot_dir(m_->layout) / "Manifest.db";
  auto st = m_->fs->stat(manifest);
  if (!st || !*st || (*st)->kind != store::EntryKind::File) return {};
  store::Profile profile;
  // Usually the seeded copy of the base's Manifest.db, whose rows the base check read.
  auto read = m_->memo->rows(*m_->fs, m_->format, profile, manifest, &cancel);
  if (!read) return tl::unexpected(store::base_manifest_failure(std::move(read.error()), &cancel));
  const auto rows = store::collect_discarded_rows(m_->kept_paths, **read, m_->udid);
  LK_DEBUG("lk_backup::live", "discarded rows of the presented manifest listed virtually",
           {"rows", rows});
  return {};
}

// ---- the device's requests, completion and publishing ------------------------------------

Result<FsReply, StoreError> LiveRunStore::apply_device_request(DeviceRequest request) {
  return apply_request(*m_, request);
}
Result<CompletionReport, StoreError> LiveRunStore::finalize_snapshot(const CancelToken& cancel) {
  auto r = finalize_run(*m_, cancel);
  if (!r) return tl::unexpected(whose_unreadable_metadata(*m_, std::move(r.error()), cancel));
  return r;
}
Result<CompletionReport, StoreError> LiveRunStore::reconcile_manifest(const CancelToken& cancel) {
  auto r = reconcile_run(*m_, cancel);
  if (!r) return tl::unexpected(whose_unreadable_metadata(*m_, std::move(r.error()), cancel));
  return r;
}
Result<FolderVerification, StoreError> LiveRunStore::verify(
    const std::vector<std::string>& unreadable_ids, const CancelToken& cancel) {
  return verify_run(*m_, unreadable_ids, cancel);
}
SnapshotStatus LiveRunStore::read_snapshot_status() { return read_status(*m_); }
Result<void, StoreError> LiveRunStore::publish(
    const std::optional<FolderVerification>& verification) {
  if (!verification) return tl::unexpected(StoreError::VerificationFailed{});
  return publish_snapshot(*m_, *verification);
}

Result<std::optional<SeededFile>, StoreError> LiveRunStore::describe_seeded_file(
    EarlyReadFile kind, const CancelToken& cancel) {
  static constexpr std::string_view kIds[] = {
      "3d0d7e5fb2ce288813306e4d4636395e047a3d28", "cd47480f213dba9bc38ee792775d17e3f5a73a59",
      "31bb7ba8914766d4ba40d6dfb6113c8b614be442", "a9aaf31e300bbb71f1602c65e27a29a6c85f98f8",
      "cd6702cea29fe89cf280a76794405adb17f9a0ee"};
  const auto index = static_cast<std::size_t>(kind);
  if (index >= std::size(kIds)) return std::optional<SeededFile>{};
  const std::string_view id = kIds[index];
  const std::string path = fmt::format("{}/{}/{}", m_->layout.device_folder, id.substr(0, 2), id);
  const auto* entry = store::find_folded(m_->journal->state().files, path);
  if (entry == nullptr || entry->origin.kind != store::FileOrigin::Kind::Seeded) {
    return std::optional<SeededFile>{};
  }
  const Path host =
      store::snapshot_dir(m_->layout) / std::string(id.substr(0, 2)) / std::string(id);
  auto st = m_->fs->stat(host);
  if (!st || !*st || (*st)->kind != store::EntryKind::File || (*st)->len != entry->size) {
    return std::optional<SeededFile>{};
  }
  std::string sha;
  if (entry->sha256) {
    sha = *entry->sha256;
  } else {
    auto digest = store::sha256_file(*m_->fs, host, &cancel);
    if (!digest) return tl::unexpected(std::move(digest.error()));
    if (digest->size != entry->size) return std::optional<SeededFile>{};
    sha = digest->sha256;
  }
  return std::optional<SeededFile>(
      SeededFile{digest_bytes(sha), store::path_text(host), entry->size});
}

bool LiveRunStore::can_be_resumed() const { return !m_->journal_lost && !m_->base_refused; }

// The journal counts the attempts without progress, this one included.
bool LiveRunStore::attempts_left() const {
  return !store::attempt_cap_reached(m_->journal->state());
}

bool LiveRunStore::destination_gone() const { return root_gone(*m_); }

Result<void, StoreError> LiveRunStore::journal_transfer_again() {
  return live::journal_transfer_again(*m_);
}

std::optional<store::RefusedFile> LiveRunStore::first_refusal() const {
  return store::first_refusal(m_->journal->state());
}

Result<void, StoreError> LiveRunStore::end_attempt(std::string_view code, bool resumable,
                                                   const std::optional<FolderVerification>& v) {
  if (m_->base_refused) return give_up_run(*m_);
  auto result = [&]() -> Result<void, StoreError> {
    discard_unsettled(*m_);
    if (m_->open_file) {
      auto open = std::move(*m_->open_file);
      m_->open_file.reset();
      if (auto r = store::discard_hashing_writer(std::move(open.writer), *m_->fs); !r) return r;
    }
    if (v) {
      if (auto r =
              store::append_record(*m_->journal, Record::Verification{v->passed(), v->summary()});
          !r) {
        return tl::unexpected(std::move(r.error()));
      }
    }
    if (auto r = store::append_record(
            *m_->journal, Record::AttemptEnded{m_->attempt, std::string(code), resumable});
        !r) {
      return tl::unexpected(std::move(r.error()));
    }
    return store::commit_journal(*m_->journal, *m_->fs);
  }();
  release_run_lock();
  return result;
}

}  // namespace lk::backup::live
