#include "lk/backup/live/live_store.hpp"

#include <fmt/format.h>

#include "live/run_store_members.hpp"
#include "lk/backup/live/live_run_store.hpp"
#include "lk/base/time.hpp"
#include "lk/store/fs/device_path.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/store/snapshot/base_check.hpp"

namespace lk::backup::live {

namespace {

constexpr std::string_view kStateFolder = ".lumenrik-run";
// How often the destination is looked at while its state folder keeps changing.
constexpr int kLooks = 3;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

ModeReason engine_reason(const store::ModeReason& r) {
  return ModeReason{std::string(store::plan_mode_word(r.mode)), r.code, r.detail};
}

RunPlan::Base engine_base(const store::BaseView& view, LinkPolicy policy) {
  RunPlan::Base b;
  b.snapshot_id = view.spec.snapshot_id;
  b.files = view.kept.kept_files;
  b.bytes = view.kept.kept_bytes;
  b.linkable = policy != LinkPolicy::Copy && view.links_possible;
  return b;
}

std::optional<std::int64_t> newest_complete_file_time(const BackupStartParams& request) {
  if (!request.newest_complete_at) return std::nullopt;
  auto t = base::parse_timestamp(*request.newest_complete_at);
  if (!t) return std::nullopt;
  return static_cast<std::int64_t>(t->intervals);
}

// The start's answer to a run folder that cannot be continued, by the check that rules it out.
BackupError resume_refusal(std::string code, std::string_view detail) {
  if (code == "R6") return BackupError::of(BackupError::Kind::BackupRunning);
  if (code == "R1" && detail.find("resume token") != std::string_view::npos)
    return BackupError::of(BackupError::Kind::ResumeOtherRun);
  if (code == "R2" && detail.find("another device") != std::string_view::npos)
    return BackupError::of(BackupError::Kind::ResumeOtherDevice);
  return BackupError::resume_unusable(std::move(code));
}

}  // namespace

Result<void, std::string> check_udid_folder_name(std::string_view udid) {
  if (!store::is_safe_component(udid)) {
    return tl::unexpected(std::string("the udid is not one plain folder name"));
  }
  if (auto checked = store::check_device_path(udid, udid); !checked) {
    return tl::unexpected(
        fmt::format("the udid cannot name a folder: {}", checked.error().display()));
  }
  if (equal_ignoring_ascii_case(udid, kStateFolder)) {
    return tl::unexpected(std::string("the udid names the run state folder"));
  }
  return {};
}

base::FmtResult LiveStorePort::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "LiveStorePort")
      .field("fs", base::Bare{"StoreFs"})
      .field("engine_version", engine_version_)
      .field("cache", base::Bare{cache_ ? "Some(BaseCache)" : "None"})
      .finish();
}

Result<store::BaseView, LiveStorePort::BaseRefusal> LiveStorePort::check_proposed_base(
    const BackupStartParams& request, const store::Path& root, const CancelToken& cancel) {
  if (!request.base) {
    return tl::unexpected(
        BaseRefusal{ModeReason{"incremental", "no_base", "no base was proposed"}, {}});
  }
  store::BaseCheckContext context{*fs_,         format_, store::Profile{},
                                  request.udid, cache_,  memo_.get()};
  auto view = store::check_base(context, *request.base, root, request.link_policy,
                                request.critical_free_bytes, cancel);
  if (view) return std::move(*view);
  std::string code = "B1";
  std::string_view cause;
  if (const auto* b = view.error().get_if<store::StoreError::BaseRejected>()) {
    code = std::string(store::short_code(b->check));
    if (b->check == store::BaseCheck::B9Space) cause = kB9NoRoom;
  } else if (view.error().is<store::StoreError::LinksUnsupported>()) {
    // As the plan refuses it: the base cannot serve a run that must link.
    code = std::string(store::short_code(store::BaseCheck::B9Space));
    cause = kB9LinksUnsupported;
  }
  return tl::unexpected(
      BaseRefusal{ModeReason{"incremental", std::move(code), view.error().display()}, cause});
}

Result<RunPlan, BackupError> LiveStorePort::select_base(const BackupStartParams& request,
                                                        const CancelToken& cancel) {
  if (auto named = check_udid_folder_name(request.udid); !named) {
    return tl::unexpected(BackupError::destination_not_writable(named.error()));
  }
  const store::Path root = store::path_from_utf8(request.snapshot_path);
  fs_->confine_beneath(root);
  auto root_stat = fs_->stat(root);
  if (!root_stat) {
    if (root_stat.error().is_not_found())
      return tl::unexpected(BackupError::of(BackupError::Kind::DestinationNotFound));
    return tl::unexpected(BackupError::destination_not_writable(root_stat.error().display()));
  }
  if (!*root_stat || (*root_stat)->kind != store::EntryKind::Dir) {
    return tl::unexpected(BackupError::of(BackupError::Kind::DestinationNotFound));
  }
  // A link probe of a program that ended while it probed is no one's: it goes before the
  // folder is judged, so that no run publishes it beside its snapshot.
  store::clear_link_probe_leftovers(*fs_, root);
  // Only a journal that begins with its header makes a run; a state folder killed before that
  // holds none, and a new run clears it, as the planner (which finds no journal) expects.
  // Its failures are the store's, converted as the plan converts the same ones.
  bool empty = false;
  // A run seen here that is gone when the planner reads it (a discard or a publishing took it)
  // leaves the folder to be judged again as it now is.
  bool run_gone = false;
  for (int look = 1;; ++look) {
    // A retired state folder is judged as the planner judges it: a run publishing here, or a
    // discard, holds its lock for a moment (busy); anything else under its name goes first (a
    // lock that cannot be looked at, a link say, goes too), and a failed removal is the
    // destination's failure.
    auto retired = store::look_at_retired_folder(*fs_, root);
    if (retired && *retired == store::RetiredFolder::Held) {
      return tl::unexpected(BackupError::of(BackupError::Kind::BackupRunning));
    }
    if (!retired || *retired == store::RetiredFolder::Unheld) {
      auto removed = store::remove_unheld_retired_folder(*fs_, root);
      if (!removed) return tl::unexpected(start_error(cancel, std::move(removed.error())));
      if (!*removed) return tl::unexpected(BackupError::of(BackupError::Kind::BackupRunning));
    }
    auto state = store::inspect_state_folder(*fs_, root);
    if (!state) return tl::unexpected(start_error(cancel, std::move(state.error())));
    if (*state == store::StateFolderKind::Run) {
      if (request.mode == RequestedMode::Full || request.mode == RequestedMode::Incremental) {
        return tl::unexpected(BackupError::of(BackupError::Kind::DestinationNotEmpty));
      }
      auto plan = plan_resume(request, root, cancel);
      if (!plan) return tl::unexpected(std::move(plan.error()));
      if (*plan) return std::move(**plan);
      run_gone = true;
      if (look == kLooks) return tl::unexpected(BackupError::of(BackupError::Kind::BackupRunning));
      continue;
    }
    if (*state == store::StateFolderKind::Held) {
      return tl::unexpected(BackupError::of(BackupError::Kind::BackupRunning));
    }
    // The retired folder is left out here: it is looked at on its own, before and after.
    auto listed = store::destination_is_empty(*fs_, root, request.udid,
                                              *state == store::StateFolderKind::Abandoned, true);
    if (!listed) {
      return tl::unexpected(BackupError::destination_not_writable(
          fmt::format("{}: {}", store::path_text(root), listed.error().display())));
    }
    empty = *listed;
    if (empty) {
      // Unless a discard or a publishing moved the state folder aside meanwhile: the folder is
      // looked at again once nobody holds that.
      auto retired_now = store::look_at_retired_folder(*fs_, root);
      if (retired_now && *retired_now == store::RetiredFolder::Absent) break;
      if ((retired_now && *retired_now == store::RetiredFolder::Held) || look == kLooks) {
        return tl::unexpected(BackupError::of(BackupError::Kind::BackupRunning));
      }
      continue;
    }
    // Unless another process was setting a run up here meanwhile (its state folder, lock,
    // journal or first files appearing between the looks): then the folder is that run's.
    auto again = store::inspect_state_folder(*fs_, root);
    if (!again) return tl::unexpected(start_error(cancel, std::move(again.error())));
    if (*again == *state) break;
    if (*again == store::StateFolderKind::Held || look == kLooks) {
      return tl::unexpected(BackupError::of(BackupError::Kind::BackupRunning));
    }
  }
  auto decide = [&]() -> Result<RunPlan, BackupError> {
    // The run that the token named is gone; an empty folder is no run to continue.
    if (run_gone && empty && request.resume_token) {
      return tl::unexpected(BackupError::of(BackupError::Kind::ResumeStale));
    }
    if (!empty) {
      if (request.mode == RequestedMode::Resume) {
        return tl::unexpected(BackupError::resume_unusable("R1"));
      }
      return tl::unexpected(BackupError::of(BackupError::Kind::DestinationNotEmpty));
    }
    RunPlan plan;
    auto state = std::make_shared<StorePlanState>();
    switch (request.mode) {
      case RequestedMode::Resume:
        return tl::unexpected(BackupError::resume_unusable("R1"));
      case RequestedMode::Full:
        plan.planned = PlannedMode::Full;
        break;
      case RequestedMode::Incremental: {
        auto base = check_proposed_base(request, root, cancel);
        if (!base) {
          return tl::unexpected(
              BackupError::base_unusable(base.error().reason.code, base.error().cause));
        }
        plan.planned = PlannedMode::Incremental;
        plan.base = engine_base(*base, request.link_policy);
        state->base = std::move(*base);
        break;
      }
      case RequestedMode::Auto: {
        auto base = check_proposed_base(request, root, cancel);
        if (base) {
          plan.planned = PlannedMode::Incremental;
          plan.base = engine_base(*base, request.link_policy);
          state->base = std::move(*base);
        } else {
          plan.planned = PlannedMode::Full;
          plan.reasons.push_back(std::move(base.error().reason));
        }
        break;
      }
    }
    // The base's rows serve the run that seeds from it; a run without a base lets them go.
    if (state->base) {
      state->memo = memo_;
    } else {
      memo_ = std::make_shared<store::ManifestMemo>();
    }
    plan.store_state = std::move(state);
    return plan;
  };
  auto outcome = decide();
  if (cancel.is_cancelled()) return tl::unexpected(BackupError::cancelled());
  return outcome;
}

Result<std::optional<RunPlan>, BackupError> LiveStorePort::plan_resume(
    const BackupStartParams& request, const store::Path& root, const CancelToken& cancel) {
  store::PlanRequest plan_request;
  plan_request.udid = request.udid;
  plan_request.destination = store::PlanDestination{root, request.udid};
  plan_request.base = request.base;
  plan_request.resume_token = request.resume_token;
  plan_request.free_space_floor = request.critical_free_bytes;
  plan_request.newest_complete_at = newest_complete_file_time(request);
  plan_request.link_policy = request.link_policy;
  auto decision = store::plan_backup(*fs_, format_, cache_, plan_request, cancel);
  if (!decision) {
    // A run folder that cannot go on: refused by the check that rules it out (a run being
    // made since the state folder was looked at is busy, as one holding the lock).
    if (const auto* r = decision.error().get_if<store::StoreError::ResumeRejected>()) {
      return tl::unexpected(resume_refusal(std::string(store::short_code(r->check)), r->detail));
    }
    return tl::unexpected(start_error(cancel, std::move(decision.error())));
  }

  std::vector<ModeReason> reasons;
  reasons.reserve(decision->reasons.size());
  for (const auto& r : decision->reasons) reasons.push_back(engine_reason(r));

  if (request.resume_token && decision->resume_token) {
    auto asked = store::decode_resume_token(*request.resume_token);
    auto current = store::decode_resume_token(*decision->resume_token);
    // Stale where another attempt went on after the host's token, not where the attempt that
    // gave it committed more behind it.
    const std::uint64_t floor = decision->resume_state ? decision->resume_state->token_floor
                                : current              ? current->last_seq
                                                       : 0;
    if (asked && current && asked->run_folder_id == current->run_folder_id &&
        asked->last_seq < floor) {
      return tl::unexpected(BackupError::of(BackupError::Kind::ResumeStale));
    }
  }

  if (decision->mode == store::PlanMode::FinalizeOnly && decision->resume_state) {
    auto finalize = plan_finalize(request, std::move(*decision));
    if (!finalize) return tl::unexpected(std::move(finalize.error()));
    return std::move(*finalize);
  }
  if (decision->mode != store::PlanMode::Resume || !decision->resume_state) {
    std::string code = "R1";
    std::string detail;
    for (const auto& r : reasons) {
      if (r.mode == "resume") {
        code = r.code;
        detail = r.detail;
        break;
      }
    }
    // Only a journal that is there and cannot be read makes the run one that cannot go on.
    if (code == "R1" && detail == "no journal") return std::optional<RunPlan>();
    return tl::unexpected(resume_refusal(std::move(code), detail));
  }

  const auto& rs = *decision->resume_state;
  const auto& summary = rs.summary;
  RunPlan plan;
  plan.planned = PlannedMode::Resume;
  plan.resumed_mode =
      summary.device_sends_everything ? PlannedMode::Full : PlannedMode::Incremental;
  plan.reasons = std::move(reasons);
  RunPlan::Resume resume;
  resume.phase_reached =
      static_cast<PhaseReached>(std::min<std::uint8_t>(summary.phase_reached, 3));
  resume.kept_files = summary.files_kept;
  resume.kept_bytes = summary.bytes_kept;
  resume.kept_snapshot_only_bytes = summary.metadata_bytes;
  resume.reused_files = summary.seeded_files;
  resume.reused_bytes = summary.seeded_bytes;
  plan.resume = resume;
  if (rs.final_status_code) {
    plan.recorded_final_result =
        RunPlan::RecordedFinalResult{*rs.final_status_code, rs.final_status_description};
  }
  auto state = std::make_shared<StorePlanState>();
  if (decision->base) {
    plan.base = engine_base(*decision->base, request.link_policy);
    state->base = std::move(decision->base);
  }
  state->folder_token = decision->resume_token;
  state->resume_state = std::move(decision->resume_state);
  plan.store_state = std::move(state);
  return plan;
}

// The run was verified and journaled complete, but its state folder was not retired: the
// attempt continues the run folder only to publish it. A token of another run folder is
// refused as for a resume.
Result<RunPlan, BackupError> LiveStorePort::plan_finalize(const BackupStartParams& request,
                                                          store::PlanDecision decision) {
  if (request.resume_token) {
    auto asked = store::decode_resume_token(*request.resume_token);
    auto current =
        decision.resume_token ? store::decode_resume_token(*decision.resume_token) : std::nullopt;
    if (!asked || !current || asked->run_folder_id != current->run_folder_id) {
      return tl::unexpected(BackupError::of(BackupError::Kind::ResumeOtherRun));
    }
  }
  const auto& rs = *decision.resume_state;
  const auto& summary = rs.summary;
  RunPlan plan;
  plan.planned = PlannedMode::Resume;
  plan.resumed_mode =
      summary.device_sends_everything ? PlannedMode::Full : PlannedMode::Incremental;
  RunPlan::Resume resume;
  resume.phase_reached =
      static_cast<PhaseReached>(std::min<std::uint8_t>(summary.phase_reached, 3));
  plan.resume = resume;
  plan.finalize = RunPlan::Finalize{rs.local_completion_started};
  if (rs.final_status_code) {
    plan.recorded_final_result =
        RunPlan::RecordedFinalResult{*rs.final_status_code, rs.final_status_description};
  }
  auto state = std::make_shared<StorePlanState>();
  state->folder_token = decision.resume_token;
  state->resume_state = std::move(decision.resume_state);
  plan.store_state = std::move(state);
  return plan;
}

Result<std::unique_ptr<RunStore>, BackupError> LiveStorePort::open_run(
    const BackupStartParams& request, const RunPlan& plan, const CancelToken& cancel) {
  auto opened = open_live_run(fs_, cache_, engine_version_, request, plan, cancel);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  return std::unique_ptr<RunStore>(std::move(*opened));
}

}  // namespace lk::backup::live
