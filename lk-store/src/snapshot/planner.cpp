#include "lk/store/snapshot/planner.hpp"

#include <fmt/format.h>

#include <limits>

#include "lk/base/time.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/path_text.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/lock_probe.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/store/snapshot/base_check.hpp"
#include "lk/store/snapshot/completion.hpp"
#include "lk/store/snapshot/ledger.hpp"
#include "lk/store/snapshot/run_judgement.hpp"
#include "lk/store/snapshot/verification.hpp"

namespace lk::store {

std::string_view variant_name(PlanMode mode) {
  switch (mode) {
    case PlanMode::FinalizeOnly:
      return "FinalizeOnly";
    case PlanMode::Resume:
      return "Resume";
    case PlanMode::Incremental:
      return "Incremental";
    case PlanMode::Full:
      return "Full";
  }
  return "?";
}

std::string_view plan_mode_word(PlanMode mode) {
  switch (mode) {
    case PlanMode::FinalizeOnly:
      return "finalize_only";
    case PlanMode::Resume:
      return "resume";
    case PlanMode::Incremental:
      return "incremental";
    case PlanMode::Full:
      return "full";
  }
  return "?";
}

std::string_view variant_name(ReuseMethod method) {
  return method == ReuseMethod::Link ? "Link" : "Copy";
}

namespace {

std::string planner_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::int64_t> file_time(std::string_view text) {
  auto t = base::parse_timestamp(text);
  if (!t || t->intervals > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t->intervals);
}

struct Rejection {
  ResumeCheck check;
  std::string detail;
};

class Planner {
 public:
  Planner(const StoreFs& fs, const BackupFolderFormat& format,
          const std::shared_ptr<BaseCache>& cache, const PlanRequest& request,
          const wire::CancelToken& cancel)
      : fs_(fs), format_(format), cache_(cache), req_(request), cancel_(cancel) {}

  Result<PlanDecision, StoreError> run() {
    if (!req_.destination) {
      if (!req_.base) return full_without_base();
      const Path snapshot = path_from_utf8(req_.base->snapshot_path);
      Path parent = snapshot.has_parent_path() ? snapshot.parent_path() : snapshot;
      return incremental(parent.empty() ? Path(".lumenrik-plan") : parent / ".lumenrik-plan");
    }
    const auto& dest = *req_.destination;
    location_ = SnapshotLocation{dest.root, dest.device_folder};
    fs_.confine_beneath(dest.root);
    // A link probe of a program that ended while it probed is no one's: it goes before the
    // folder is judged, so that no run ever publishes it beside its snapshot.
    clear_link_probe_leftovers(fs_, dest.root);

    // A: a completed run whose snapshot verifies only needs finalizing. A run seen a moment
    // ago whose journal is gone now (discarded, published) is no run: the folder is judged
    // again as it now is.
    Path journal = journal_path(dest.root);
    if (auto usable = lock_is_usable(dest.root); !usable)
      return tl::make_unexpected(std::move(usable.error()));
    std::optional<StoreError> journal_problem;
    for (int round = 1;; ++round) {
      auto kind = look_at_destination(dest);
      if (!kind) return tl::make_unexpected(std::move(kind.error()));
      run_here_ = *kind == StateFolderKind::Run;
      auto st = fs_.stat(journal);
      if (!st) return tl::make_unexpected(store_io_error("stat", journal, std::move(st.error())));
      journal_problem.reset();
      if (!*st) {
        journal_problem = StoreError::JournalCorrupt{"no journal"};
      } else {
        auto read = read_journal(fs_, journal, &cancel_);
        // A run that went on since the state folder was looked at keeps its journal open
        // against readers and holds the lock: that is the answer. One that let go of both
        // meanwhile (it publishes, or its attempt ends) is read again.
        for (int again = 0; !read && read.error().is<StoreError::InUse>() && again < 3; ++again) {
          auto held = run_lock_held(fs_, dest.root);
          if (!held) return tl::make_unexpected(std::move(held.error()));
          if (*held) return tl::make_unexpected(another_process_owns_it());
          read = read_journal(fs_, journal, &cancel_);
        }
        // Still held open against readers: a run at work, whatever the probe saw in between.
        if (!read && read.error().is<StoreError::InUse>())
          return tl::make_unexpected(another_process_owns_it());
        auto links = read ? fs_.link_count(journal) : Result<std::uint32_t, IoError>(1);
        if (read && links && *links > 1) {
          // A journal with a second name anywhere (another user's file linked into the folder)
          // is never appended to: no start would continue it. A discard clears it, by name.
          journal_problem = StoreError::JournalCorrupt{
              "the journal has another name (a hard link): the run cannot go on"};
        } else if (read) {
          read_ = std::move(*read);
        } else if (read.error().is<StoreError::Cancelled>()) {
          return tl::make_unexpected(read.error());
        } else {
          journal_problem = std::move(read.error());
        }
      }
      const auto* corrupt =
          journal_problem ? journal_problem->get_if<StoreError::JournalCorrupt>() : nullptr;
      if (*kind != StateFolderKind::Run || corrupt == nullptr || corrupt->detail != "no journal")
        break;
      if (round == kLooks) return tl::make_unexpected(another_process_owns_it());
    }
    if (read_ && read_->state.completed) {
      Path db = snapshot_dir(location_) / "Manifest.db";
      auto db_st = fs_.stat(db);
      if (!db_st) return tl::make_unexpected(store_io_error("stat", db, std::move(db_st.error())));
      if (*db_st) {
        // The files the device could not read are excused as the attempt that completed did.
        const std::vector<std::string> excused(read_->state.unreadable.begin(),
                                               read_->state.unreadable.end());
        auto v =
            verify_folder(fs_, format_, req_.profile, location_, std::nullopt, excused, cancel_);
        if (!v) return tl::make_unexpected(std::move(v.error()));
        if (auto r = check_written_metadata(fs_, location_, read_->state, *v, &cancel_); !r)
          return tl::make_unexpected(std::move(r.error()));
        if (v->passed()) {
          // A token of another run folder is refused as the start refuses it.
          if (req_.resume_token && !token_names_this_run(*req_.resume_token))
            return tl::make_unexpected(StoreError::ResumeOtherRun{});
          return finalize_only();
        }
      }
    }

    // C: the resume checks; the first failure rejects the resume.
    if (!read_) {
      const auto* corrupt = journal_problem->get_if<StoreError::JournalCorrupt>();
      if (!corrupt) return tl::make_unexpected(std::move(*journal_problem));
      return reject({ResumeCheck::R1Journal, corrupt->detail});
    }
    auto accepted = resume_checks();
    if (!accepted) return tl::make_unexpected(std::move(accepted.error()));
    if (auto* rejection = std::get_if<Rejection>(&*accepted)) return reject(std::move(*rejection));
    return std::move(std::get<PlanDecision>(*accepted));
  }

 private:
  using Checked = std::variant<PlanDecision, Rejection>;

  static constexpr std::string_view kAnotherProcess = "another process owns the run folder";
  static constexpr std::string_view kOtherRunFolder =
      "the resume token belongs to another run folder";
  // How often the destination is looked at while its state folder keeps changing.
  static constexpr int kLooks = 3;

  static StoreError another_process_owns_it() { return run_folder_owned(); }

  // What a start finds before it asks for a plan, judged by the same rules, so that the plan
  // never offers a run that the start refuses: a run being made right now owns the folder,
  // and a folder without a run takes a new one only when it is empty. Answers Run, or a kind
  // without a run (Absent, Abandoned) for a folder that may take a new one.
  Result<StateFolderKind, StoreError> look_at_destination(const PlanDestination& dest) {
    for (int look = 1;; ++look) {
      auto kind = inspect_state_folder(fs_, dest.root);
      if (!kind) return tl::make_unexpected(std::move(kind.error()));
      if (*kind == StateFolderKind::Held) return tl::make_unexpected(another_process_owns_it());
      if (*kind == StateFolderKind::Run) return *kind;
      // A retired state folder left behind is the start's to remove (the plan writes nothing);
      // judged as the start will find it: gone unless a run holds it or it cannot be looked at.
      auto retired = look_at_retired_folder(fs_, dest.root);
      // Held while a run publishes here or a discard removes it: the start answers busy.
      if (retired && *retired == RetiredFolder::Held)
        return tl::make_unexpected(another_process_owns_it());
      auto empty = destination_is_empty(fs_, dest.root, dest.device_folder,
                                        *kind == StateFolderKind::Abandoned, retired.has_value());
      if (!empty)
        return tl::make_unexpected(store_io_error("list", dest.root, std::move(empty.error())));
      if (*empty) return *kind;
      // Unless another process was setting a run up here meanwhile (its state folder, lock,
      // journal or first files appearing between the looks): then the folder is that run's.
      auto again = inspect_state_folder(fs_, dest.root);
      if (!again) return tl::make_unexpected(std::move(again.error()));
      if (*again == *kind) return tl::make_unexpected(not_empty());
      if (*again == StateFolderKind::Held || look == kLooks)
        return tl::make_unexpected(another_process_owns_it());
    }
  }

  // A lock file with a second name anywhere (another user's file linked into the folder) is
  // never taken, so no start can work here until a discard removes it by its name: the plan
  // says so as the start would, unless a run holds it (then the folder is busy).
  Result<void, StoreError> lock_is_usable(const Path& root) {
    const Path lock = lock_path(root);
    auto st = fs_.stat(lock);
    if (!st) return tl::make_unexpected(store_io_error("stat", lock, std::move(st.error())));
    if (!*st || (*st)->kind != EntryKind::File) return {};
    auto links = fs_.link_count(lock);
    if (!links || *links < 2) return {};
    auto held = lock_file_held(fs_, lock);
    if (!held) return tl::make_unexpected(std::move(held.error()));
    if (*held) return {};
    return tl::make_unexpected(
        StoreError::Io{"lock", lock,
                       IoError::custom(IoErrorKind::PermissionDenied,
                                       "the file has other hard links; it is not used")});
  }

  // A host that was gone when its run ended finds the published snapshot here; it is told so
  // rather than only that the folder is taken, so that it does not discard a good backup.
  StoreError not_empty() const {
    bool finished = false;
    if (is_safe_component(location_.device_folder)) {
      const Path snapshot = snapshot_dir(location_);
      auto db = fs_.stat(snapshot / "Manifest.db");
      if (db && *db && (*db)->kind == EntryKind::File) {
        if (auto bytes = read_whole_file_bounded(fs_, snapshot / "Status.plist")) {
          auto status = format_.parse_status_plist(*bytes);
          finished = status && status->snapshot_state.kind == SnapshotState::Kind::Finished;
        }
      }
    }
    if (finished) {
      return StoreError::RunFolderNotEmpty{"the folder holds a finished snapshot", true};
    }
    return StoreError::RunFolderNotEmpty{"the folder holds other files", false};
  }

  // What the journal itself says about the run, for both a resume and a finalize decision.
  ResumeState journal_facts() const {
    const auto& state = read_->state;
    const auto& header = read_->header;
    ResumeState rs;
    auto& summary = rs.summary;
    summary.data_complete = state.manifest_received;
    summary.device_sends_everything =
        state.verdict ? state.verdict->is_full_backup : header.planned_mode == "full";
    auto id = parse_run_folder_id(header.run_folder_id);
    rs.run_folder_id_known = id.has_value();
    if (id) rs.run_folder_id = *id;
    rs.last_seq = read_->records.empty() ? 0 : read_->records.back().first;
    rs.token_floor = current_token_floor(read_->records);
    if (state.first_started_at) rs.first_attempt_at = file_time(*state.first_started_at);
    summary.last_end_reason = state.last_attempt_end
                                  ? std::optional<std::string>(state.last_attempt_end->reason)
                                  : std::nullopt;
    summary.attempts = state.attempts_started;
    summary.phase_reached =
        state.manifest_received ? (state.final_code ? 3 : 2) : (state.upload_started ? 1 : 0);
    // A reset forgets the final status; otherwise it is the last one journaled.
    rs.final_status_code = state.final_code;
    for (auto it = read_->records.rbegin(); state.final_code && it != read_->records.rend(); ++it) {
      if (const auto* f = std::get_if<Record::FinalStatus>(&it->second.value)) {
        rs.final_status_description = f->description;
        break;
      }
    }
    rs.journal_tail_bytes = read_->tail_len;
    rs.local_completion_started = state.local_completion_started;
    return rs;
  }

  // A verified, completed run that was not retired (the program stopped in between) only
  // needs publishing; the token lets the host ask for exactly that.
  PlanDecision finalize_only() const {
    PlanDecision d;
    d.mode = PlanMode::FinalizeOnly;
    ResumeState rs = journal_facts();
    if (rs.run_folder_id_known) {
      d.resume_token = encode_resume_token(ResumeToken{rs.run_folder_id, rs.last_seq});
    }
    d.resume_state = std::move(rs);
    return d;
  }

  PlanDecision full_without_base() {
    decision_.reasons.push_back({"no_base", "no base was proposed", PlanMode::Incremental});
    decision_.mode = PlanMode::Full;
    return std::move(decision_);
  }

  bool token_names_this_run(const std::string& text) const {
    auto token = decode_resume_token(text);
    auto id = parse_run_folder_id(read_->header.run_folder_id);
    return token && id && token->run_folder_id == *id;
  }

  // D: the resume is ruled out; decide between incremental and full.
  Result<PlanDecision, StoreError> reject(Rejection r) {
    // A run folder that cannot go on (read or not) still holds the folder: a start there is
    // refused whatever its mode until a discard takes the run, so the plan answers what the
    // start answers rather than offer a mode the start refuses.
    if (read_ || run_here_) {
      if (r.check == ResumeCheck::R1Journal && r.detail == kOtherRunFolder)
        return tl::make_unexpected(StoreError::ResumeOtherRun{});
      return tl::make_unexpected(StoreError::ResumeRejected{r.check, std::move(r.detail)});
    }
    decision_.reasons.push_back(
        {std::string(short_code(r.check)), std::move(r.detail), PlanMode::Resume});
    if (!req_.base) return full_without_base();
    return incremental(req_.destination->root);
  }

  Result<BaseView, StoreError> check(const Path& data_root) {
    BaseCheckContext ctx{fs_, format_, req_.profile, req_.udid, cache_};
    return check_base(ctx, *req_.base, data_root, req_.link_policy, req_.free_space_floor, cancel_);
  }

  // E: the incremental check.
  Result<PlanDecision, StoreError> incremental(const Path& data_root) {
    auto view = check(data_root);
    if (!view) {
      if (const auto* b = view.error().get_if<StoreError::BaseRejected>()) {
        decision_.reasons.push_back(
            {std::string(short_code(b->check)), b->detail, PlanMode::Incremental});
      } else if (view.error().is<StoreError::LinksUnsupported>()) {
        decision_.reasons.push_back(
            {"B9", "the destination volume does not support hard links", PlanMode::Incremental});
      } else {
        return tl::make_unexpected(std::move(view.error()));
      }
      decision_.mode = PlanMode::Full;
      return std::move(decision_);
    }
    decision_.mode = PlanMode::Incremental;
    decision_.reuse_files = view->kept.kept_files;
    decision_.reuse_bytes = view->kept.kept_bytes;
    const bool link = req_.link_policy != LinkPolicy::Copy && view->links_possible;
    decision_.reuse_method = link ? ReuseMethod::Link : ReuseMethod::Copy;
    std::uint64_t extra = 0;
    for (auto name : {"Info.plist", "Status.plist", "Manifest.plist", "Manifest.db"}) {
      Path p = view->data_root / name;
      auto st = fs_.stat(p);
      if (!st) return tl::make_unexpected(store_io_error("stat", p, std::move(st.error())));
      if (*st) extra = saturating_add(extra, (*st)->len);
    }
    if (!link) extra = saturating_add(extra, view->kept.kept_bytes);
    decision_.extra_disk_bytes = extra;
    decision_.base = std::move(*view);
    return std::move(decision_);
  }

  Result<Checked, StoreError> resume_checks() {
    const auto& state = read_->state;
    const auto& header = read_->header;
    if (state.completed)
      return Checked(Rejection{ResumeCheck::R1Journal, "the run already completed"});
    if (planner_lower_ascii(header.udid) != planner_lower_ascii(req_.udid)) {
      return Checked(Rejection{ResumeCheck::R2SameDeviceAndKeepList, "another device"});
    }
    if (header.keep_list != req_.profile.word()) {
      return Checked(Rejection{ResumeCheck::R2SameDeviceAndKeepList, "another keep list"});
    }
    auto held = run_lock_held(fs_, req_.destination->root);
    if (!held) return tl::make_unexpected(std::move(held.error()));
    if (*held) return Checked(Rejection{ResumeCheck::R6Lock, std::string(kAnotherProcess)});
    // A run whose lock file another program replaced still holds its journal.
    auto journal_held = run_journal_held(fs_, req_.destination->root);
    if (!journal_held) return tl::make_unexpected(std::move(journal_held.error()));
    if (*journal_held) return Checked(Rejection{ResumeCheck::R6Lock, std::string(kAnotherProcess)});
    if (state.verification_passed == false) {
      return Checked(
          Rejection{ResumeCheck::R7VerificationFailed, "the previous attempt failed verification"});
    }
    // Only attempts that brought nothing new count: a run that keeps moving forward always
    // finishes. Before the end's own word, which the attempt that made the count gave too.
    if (attempt_cap_reached(state)) {
      return Checked(
          Rejection{ResumeCheck::R9Attempts,
                    fmt::format("{} attempts reached the transfer without receiving anything new",
                                state.stalled_attempts)});
    }
    if (state.last_attempt_end && !state.last_attempt_end->resumable) {
      return Checked(Rejection{ResumeCheck::R7VerificationFailed,
                               fmt::format("the previous attempt ended as not resumable ({})",
                                           state.last_attempt_end->reason)});
    }

    ResumeState rs = journal_facts();
    auto& summary = rs.summary;
    // Data complete means that only local completion is left, and it works from what is here.
    // The journal judges whether what it reads is still here: when something is gone (a file
    // the device sent and a refused move left staged, which the device then removed, say), no
    // attempt without the device can finish: the data is still on the device, so the root is
    // reset and the transfer planned again.
    RunJudge judge(fs_, location_, state, &cancel_);
    for (const auto& [key, entry] : state.files) {
      if (cancel_.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
      auto place = look_at_kept_entry(fs_, location_, entry);
      if (!place) return tl::make_unexpected(std::move(place.error()));
      if (!*place) continue;
      if (summary.data_complete) {
        auto moved = where_completion_finds(**place, entry);
        if (!moved) return tl::make_unexpected(std::move(moved.error()));
        if (*moved) *place = std::move(*moved);
      }
      auto r =
          check_kept_entry_at(rs.kept_check, fs_, **place, req_.udid, entry,
                              summary.device_sends_everything, summary.data_complete, &cancel_);
      if (!r) return tl::make_unexpected(std::move(r.error()));
      if (summary.data_complete) {
        if (auto j = judge.file(entry, **place); !j)
          return tl::make_unexpected(std::move(j.error()));
      }
    }
    if (state.pending_reset) {
      rs.kept_check.first_problem.emplace(
          parse_resume_check(state.pending_reset->check).value_or(ResumeCheck::R3KeptFiles),
          "an earlier reset of the root did not finish");
    }
    if (summary.data_complete) {
      auto judged = judge.finish();
      if (!judged) return tl::make_unexpected(std::move(judged.error()));
      if (judged->lost) {
        rs.kept_check.first_problem.emplace(ResumeCheck::R4Metadata, std::move(*judged->lost));
        summary.data_complete = false;
        summary.phase_reached = state.upload_started ? 1 : 0;
        rs.final_status_code.reset();
        rs.final_status_description.reset();
        rs.local_completion_started = false;
      }
    }
    auto ledger = build_keep_state(false, req_.udid, nullptr, read_->records, nullptr);
    summary.files_discarded = ledger ? ledger->size() : 0;
    if (req_.resume_token) {
      auto token = decode_resume_token(*req_.resume_token);
      if (!token || !rs.run_folder_id_known || token->run_folder_id != rs.run_folder_id) {
        return Checked(Rejection{ResumeCheck::R1Journal, std::string(kOtherRunFolder)});
      }
    }
    if (req_.newest_complete_at && rs.first_attempt_at &&
        *req_.newest_complete_at > *rs.first_attempt_at) {
      return Checked(Rejection{ResumeCheck::R5NewerComplete, "a newer complete snapshot exists"});
    }

    std::optional<BaseView> base;
    if (!summary.device_sends_everything) {
      std::optional<std::string> base_problem;
      if (!req_.base) {
        base_problem = "no base was passed";
      } else {
        auto view = check(req_.destination->root);
        if (view) {
          base = std::move(*view);
        } else if (const auto* b = view.error().get_if<StoreError::BaseRejected>()) {
          base_problem = fmt::format("{}: {}", short_code(b->check), b->detail);
        } else if (view.error().is<StoreError::LinksUnsupported>()) {
          base_problem = "B9: links unsupported";
        } else {
          return tl::make_unexpected(std::move(view.error()));
        }
      }
      if (base_problem) {
        auto code = rs.kept_check.first_problem ? rs.kept_check.first_problem->first
                                                : ResumeCheck::R3KeptFiles;
        return Checked(Rejection{
            code,
            fmt::format("the folder needs its base again, which is unusable ({})", *base_problem)});
      }
    }

    const auto& kc = rs.kept_check;
    const bool seeded = state.seeding_done;
    summary.files_kept = kc.kept_files;
    summary.bytes_kept = kc.kept_bytes;
    summary.seeded_files = seeded ? kc.seeded_files : 0;
    summary.seeded_bytes = seeded ? kc.seeded_bytes : 0;
    summary.metadata_bytes = seeded || summary.device_sends_everything ? kc.metadata_bytes : 0;

    PlanDecision d;
    d.mode = PlanMode::Resume;
    if (rs.run_folder_id_known) {
      d.resume_token = encode_resume_token(ResumeToken{rs.run_folder_id, rs.last_seq});
    }
    d.base = std::move(base);
    d.reuse_files = kc.kept_files;
    d.reuse_bytes = kc.kept_bytes;
    d.resume_summary = summary;
    d.resume_state = std::move(rs);
    return Checked(std::move(d));
  }

  // A received file that is no longer at its staged path may already be in place: the
  // device's moves and local completion's renames commit their records in batches, so a run
  // cut short inside one has moved files whose journal still names the staging folder. Local
  // completion finds such a file where the move put it; none when the entry is not staged or
  // nothing is there either.
  Result<std::optional<KeptPlace>, StoreError> where_completion_finds(const KeptPlace& place,
                                                                      const JournalFile& entry) {
    using Found = std::optional<KeptPlace>;
    if (place.stat && place.stat->kind == EntryKind::File) return Found();
    if (entry.origin.kind != FileOrigin::Kind::Kept &&
        entry.origin.kind != FileOrigin::Kind::Promoted)
      return Found();
    const std::string_view path = entry.path;
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return Found();
    constexpr std::string_view kStaging = "snapshot/";
    const std::string_view rest = path.substr(slash + 1);
    if (rest.size() <= kStaging.size() ||
        planner_lower_ascii(rest.substr(0, kStaging.size())) != kStaging)
      return Found();
    JournalFile in_place = entry;
    in_place.path = fmt::format("{}/{}", path.substr(0, slash), rest.substr(kStaging.size()));
    auto there = look_at_kept_entry(fs_, location_, in_place);
    if (!there) return tl::make_unexpected(std::move(there.error()));
    if (!*there || !(*there)->stat || (*there)->stat->kind != EntryKind::File) return Found();
    return there;
  }

  const StoreFs& fs_;
  const BackupFolderFormat& format_;
  const std::shared_ptr<BaseCache>& cache_;
  const PlanRequest& req_;
  const wire::CancelToken& cancel_;
  SnapshotLocation location_;
  std::optional<JournalRead> read_;
  // The state folder holds a run (its journal begins with a header), readable or not.
  bool run_here_ = false;
  PlanDecision decision_;
};

}  // namespace

Result<PlanDecision, StoreError> plan_backup(const StoreFs& fs, const BackupFolderFormat& format,
                                             const std::shared_ptr<BaseCache>& cache,
                                             const PlanRequest& request,
                                             const wire::CancelToken& cancel) {
  return Planner(fs, format, cache, request, cancel).run();
}

}  // namespace lk::store
