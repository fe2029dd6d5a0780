// One backup run as the host sees it: the engine's reports become run events, the
// "backup.start" request is answered at acceptance, events reported before acceptance wait
// for it, and "backup.finished" is the run's last line.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/base/log.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/dispatch.hpp"
#include "lk/sidecar/events.hpp"

namespace lk::sidecar {

// What the engine said when it accepted the run.
struct Accepted {
  std::string planned;  // the mode word exactly as given
  std::string resume_token;
  base::FmtResult describe(base::Formatter& f) const;
};

struct RunState {
  std::optional<Accepted> accepted;
  std::vector<Event> buffered;  // before acceptance only; at most one progress
  bool finished = false;
  base::FmtResult describe(base::Formatter& f) const;
};

class RunEvents final : public backup::RunReporter {
 public:
  // `span` may be null (info records off).
  RunEvents(std::shared_ptr<Shared> shared, Ticket ticket, std::string run_id,
            bool report_kept_files, base::log::Span span, std::shared_ptr<RunSeal> seal = nullptr);

  base::FmtResult describe(base::Formatter& f) const override;
  void on_accepted(std::string_view planned, std::string_view resume_token,
                   std::uint32_t attempt) override;
  void on_phase(const backup::Phase& phase, std::uint32_t attempt) override;
  void on_mode(const backup::ModeReport& report) override;
  void on_progress(const backup::ProgressSnapshot& snapshot) override;
  void on_notice(const backup::Notice& notice) override;
  [[nodiscard]] bool wants_kept_files() const override { return report_kept_files_; }
  void on_kept_file(const backup::KeptFileReport& report) override;
  [[nodiscard]] bool begin_publishing() override { return seal_ == nullptr || seal_->seal(); }

  [[nodiscard]] std::optional<Accepted> accepted() const;
  [[nodiscard]] const std::string& run_id() const { return run_id_; }

  // Sends "backup.finished" once, after its log record; nothing once run events are
  // suppressed. `outcome` names the setup step and detach evidence in the log record.
  void finish(const BackupFinished& payload, const backup::AttemptOutcome* outcome);

 private:
  void emit(Event event);
  void push_locked(Event event);

  base::log::Span span_;
  Ticket ticket_;
  std::string run_id_;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex m_;  // guards state_
  RunState state_;
  bool report_kept_files_ = false;
  std::shared_ptr<RunSeal> seal_;
};

// ---- the run's end ----

[[nodiscard]] BackupFinished finished_from_outcome(const backup::AttemptOutcome& outcome,
                                                   const std::string& udid);
// An error after acceptance: a failed run, resumable with the accepted token.
[[nodiscard]] BackupFinished finished_from_error(const StartRequest& request,
                                                 const Accepted& accepted, ErrorBody error);
// Sets "resumable" and, when resumable with a token, "resumeToken" in an object detail.
void add_resume_detail(ErrorBody& body, bool resumable, const std::optional<std::string>& token);
// The folder joined with the udid as one more component: a backslash between them unless
// the folder already ends with a separator.
[[nodiscard]] std::string join_data_root(std::string_view folder, std::string_view udid);

}  // namespace lk::sidecar
