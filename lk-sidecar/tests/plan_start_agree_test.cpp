// What "backup.plan" answers for a folder is what "backup.start" then does there: a mode (and a
// token) that the plan offers, the start takes; a folder the plan refuses, the start refuses
// alike, whatever mode it is asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lk/backup/live/live_store.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/convert.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/run_journal.hpp"
#include "os_helpers.hpp"

namespace lk::sidecar {
namespace {

namespace fs = std::filesystem;
using store::Record;

const std::string kAgreeUdid(testkit::kTestUdid);
const std::string kAgreeFolderId = "00112233445566778899aabbccddeeff";

// The defaults describe a full run of the test device. plan() sends the same keep list as its
// screening profile, so a case that changes one field here is refused for that field alone.
store::JournalHeader agree_header(std::string udid = kAgreeUdid, std::string planned = "full") {
  store::JournalHeader h;
  h.engine = "0.1.0";
  h.run_folder_id = kAgreeFolderId;
  h.udid = std::move(udid);
  h.keep_list = "lumenrik-messages-v1";
  h.planned_mode = std::move(planned);
  return h;
}

void journal_of(const fs::path& root, const store::JournalHeader& h,
                const std::vector<Record>& records) {
  testkit::write_run_journal(root, h, records);
}

// Writes the bytes exactly as given, so a case can leave a torn or foreign first line in the
// journal. The state folder is made first because an ofstream does not create directories, and
// binary mode keeps the newline from being translated. The temporary stream closes at the end of
// the statement, so the file is complete on return.
void raw_journal(const fs::path& root, const std::string& bytes) {
  fs::create_directories(store::state_dir(root));
  std::ofstream(store::journal_path(root), std::ios::binary) << bytes;
}

// The start time is the same for every attempt, and one day before the newest_complete_at of the
// case that expects R5.
Record begun(std::uint32_t n) {
  return Record::AttemptStarted{n, "run-" + std::to_string(n), "2024-01-01T00:00:00Z", "full"};
}
Record marker(store::PhaseMarker m) { return Record::Phase{m}; }

// An attempt cut off in the transfer, resumable.
std::vector<Record> cut_off(std::uint32_t n) {
  // The last field marks the end as resumable. With false there instead, as in the "busy.locked"
  // case, the plan refuses with R7.
  return {begun(n), marker(store::PhaseMarker::UploadStarted),
          Record::AttemptEnded{n, "device.disconnected", true}};
}

// The journal's record of a metadata file the run wrote, as it is on disk now.
Record written(const fs::path& root, const std::string& name) {
  store::OsFs os;
  // Hashes the file on disk, so the file has to exist before the record is built.
  auto digest = store::sha256_file(os, root / kAgreeUdid / name);
  EXPECT_TRUE(digest);
  // The failed expectation has already marked the test as failed but does not stop it. This record
  // only gives the function something to return without dereferencing an empty digest.
  if (!digest) return Record::Completed{};
  return Record::MetadataReplaced{kAgreeUdid + "/" + name, digest->size, digest->sha256};
}

// A run that completed and verified, whose state folder was not retired yet.
void completed_run(const fs::path& root) {
  // The folder comes before the journal because the record list below hashes these files while it
  // is being built.
  testkit::write_backup_folder(root / kAgreeUdid, testkit::BackupSpec::sample());
  journal_of(root, agree_header(),
             {begun(1), marker(store::PhaseMarker::UploadStarted), written(root, "Status.plist"),
              written(root, "Manifest.plist"), written(root, "Manifest.db"),
              marker(store::PhaseMarker::ManifestReceived), Record::FinalStatus{0, std::nullopt},
              Record::Verification{true, "ok"}, Record::Completed{}});
}

// The folder id has to parse, since the result is dereferenced unchecked; both ids used here are
// 32 hex digits. The second argument is the journal position the token claims.
std::string token_of(const std::string& folder_id, std::uint64_t seq) {
  return store::encode_resume_token(
      store::ResumeToken{*store::parse_run_folder_id(folder_id), seq});
}

// An answer as the host reads it: a mode word, or an error code with the check it names.
std::string answer_of(const ErrorBody& e) {
  // A refusal with the check "R2" in its detail reads "backup.resume_unusable R2"; one without a
  // check is the bare code.
  std::string out(wire_name(e.code));
  if (e.detail && e.detail->contains("check")) out += " " + (*e.detail)["check"].get<std::string>();
  return out;
}

class PlanAndStart : public ::testing::Test {
 protected:
  ~PlanAndStart() override {
    // The error_code overloads report a failed removal through ec, so nothing is thrown out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(base_dir, ec);
  }

  // One request, put to both sides: plan() and start() copy the same fields into their own
  // parameter types, so a difference in the answers comes from the deciding code and not from the
  // question.
  struct Ask {
    std::optional<std::string> token;
    std::optional<std::string> newest_complete_at;
    bool with_base = false;
  };

  // The plan's answer, and the token it offers.
  std::pair<std::string, std::optional<std::string>> plan(const Ask& ask) {
    BackupPlanParams p;
    p.udid = kAgreeUdid;
    p.snapshot_path = root.string();
    if (ask.with_base) p.base = base_spec();
    p.resume_token = ask.token;
    p.newest_complete_at = ask.newest_complete_at;
    p.screening.profile = "lumenrik-messages-v1";
    auto d = backend.plan_backup(p, token);
    if (!d) return {answer_of(d.error()), std::nullopt};
    // This word is compared with the strings start() spells out by hand, so the two spellings have
    // to stay the same.
    return {std::string(store::plan_mode_word(d->mode)), d->resume_token};
  }

  // The start's decision for the folder (what it would run, or its refusal), as the host reads
  // it.
  std::string start(const Ask& ask, backup::RequestedMode mode) {
    backup::BackupStartParams p;
    p.run_id = "run-next";
    p.udid = kAgreeUdid;
    p.snapshot_path = root.string();
    p.mode = mode;
    if (ask.with_base) p.base = base_spec();
    p.resume_token = ask.token;
    p.newest_complete_at = ask.newest_complete_at;
    p.critical_free_bytes = 0;
    // A new port for each call, but with the cache and the engine version that the backend also
    // has, so both sides decide from the same shared state.
    backup::live::LiveStorePort port{std::make_shared<store::OsFs>(), "0.1.0", cache};
    // Only the choice of base and mode is run; no transfer follows, which is why no device is
    // needed.
    auto plan = port.select_base(p, token);
    // The port reports its own error type. Converting it gives the same ErrorBody that the plan
    // returns, so both refusals pass through answer_of and can be compared as text.
    if (!plan) return answer_of(convert_error(plan.error(), kAgreeUdid));
    // Tested before the planned mode, because a plan to finalize is reported as such whatever mode
    // it also carries.
    if (plan->finalize) return "finalize_only";
    switch (plan->planned) {
      case backup::PlannedMode::Full:
        return "full";
      case backup::PlannedMode::Incremental:
        return "incremental";
      case backup::PlannedMode::Resume:
        return "resume";
    }
    // Reached only by a value outside the three enumerators; "?" equals no expected answer, so the
    // comparison fails visibly.
    return "?";
  }

  // Only names the base folder. The test has to write a backup there before a case asks with a
  // base.
  BaseSpec base_spec() const {
    return BaseSpec{base.string(), "snap-1", "lumenrik-messages-v1", std::nullopt};
  }

  fs::path root = testing::make_temp_folder("lk-agree-");
  fs::path base_dir = testing::make_temp_folder("lk-agree-base-");
  // Members are initialised in the order they are declared: this path needs base_dir above it, and
  // the backend below needs the cache.
  fs::path base = base_dir / "snap-1";
  wire::CancelToken token;
  std::shared_ptr<store::BaseCache> cache = std::make_shared<store::BaseCache>();
  RealBackend backend{usbmux::MuxConfig{}, nullptr, std::make_shared<store::OsFs>(), "0.1.0",
                      cache};
};

TEST_F(PlanAndStart, AgreeOnEveryFolderState) {
  // Written once for all cases. It lies under base_dir, so clearing root between cases leaves it
  // alone.
  testkit::write_backup_folder(base, testkit::BackupSpec::sample());
  // Five attempts that each began an upload and recorded nothing after it, which is what the R9
  // case needs.
  std::vector<Record> five;
  for (std::uint32_t n = 1; n <= 5; ++n) {
    five.push_back(begun(n));
    five.push_back(marker(store::PhaseMarker::UploadStarted));
  }
  const std::string other_id = "ffeeddccbbaa99887766554433221100";
  // One row: folder builds the state on disk in an empty root, ask is the request, and want is
  // either a mode word or a refusal as answer_of spells it. after_discard is also empty where the
  // plan offers a mode, since nothing is discarded then.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> folder;
    Ask ask;
    std::string want;  // the plan's answer
    // Where the plan refuses the folder, its answer once the host discarded the run: what the
    // discard cannot take (a completed run's snapshot, files no run made) stays in the way;
    // none when the host's own token is what was refused.
    std::string after_discard;
  };
  const std::vector<Case> cases = {
      {"an empty folder", [](const fs::path&) {}, {}, "full", ""},
      {"an empty folder, a base",
       [](const fs::path&) {},
       {std::nullopt, std::nullopt, true},
       "incremental",
       ""},
      {"other files",
       [](const fs::path& r) { std::ofstream(r / "notes.txt") << "mine"; },
       {},
       "destination.not_empty",
       "destination.not_empty"},
      {"a state folder whose journal has no whole header",
       [](const fs::path& r) { raw_journal(r, "{\"half a header"); },
       {},
       "full",
       ""},
      {"an interrupted run",
       [](const fs::path& r) { journal_of(r, agree_header(), cut_off(1)); },
       {},
       "resume",
       ""},
      {"an interrupted run, a token of an earlier line",
       [](const fs::path& r) { journal_of(r, agree_header(), cut_off(1)); },
       {token_of(kAgreeFolderId, 1), std::nullopt, false},
       "resume",
       ""},
      {"an interrupted run, a token of another run",
       [](const fs::path& r) { journal_of(r, agree_header(), cut_off(1)); },
       {token_of(other_id, 3), std::nullopt, false},
       "backup.resume_other_run",
       ""},
      {"an interrupted run, a token that does not decode",
       [](const fs::path& r) { journal_of(r, agree_header(), cut_off(1)); },
       {"not a token", std::nullopt, false},
       "backup.resume_other_run",
       ""},
      {"another device's run",
       [](const fs::path& r) { journal_of(r, agree_header("another-device"), cut_off(1)); },
       {},
       "backup.resume_other_device",
       "full"},
      {"another keep list",
       [](const fs::path& r) {
         // Everything but the keep list matches the request, so R2 can only come from that field.
         auto h = agree_header();
         h.keep_list = "another-list";
         journal_of(r, h, cut_off(1));
       },
       {},
       "backup.resume_unusable R2",
       "full"},
      {"an incremental run that needs its base, none proposed",
       [](const fs::path& r) {
         journal_of(r, agree_header(kAgreeUdid, "incremental"), cut_off(1));
       },
       {},
       "backup.resume_unusable R3",
       "full"},
      {"an incremental run that needs its base, a good one proposed",
       [](const fs::path& r) {
         // The same journal as in the case before, now with a base. The answer is "resume" and not
         // "incremental": the interrupted run goes ahead of a fresh run on the base, which an
         // empty folder would get.
         journal_of(r, agree_header(kAgreeUdid, "incremental"), cut_off(1));
       },
       {std::nullopt, std::nullopt, true},
       "resume",
       ""},
      {"a newer complete snapshot than the run",
       [](const fs::path& r) { journal_of(r, agree_header(), cut_off(1)); },
       {std::nullopt, "2024-01-02T00:00:00Z", false},
       "backup.resume_unusable R5",
       "full"},
      {"a failed verification",
       [](const fs::path& r) {
         // The attempt itself ended resumable, so the R7 here comes from the failed verification
         // alone.
         auto records = cut_off(1);
         records.push_back(Record::Verification{false, "kept 1/2"});
         journal_of(r, agree_header(), records);
       },
       {},
       "backup.resume_unusable R7",
       "full"},
      {"an attempt that ended not resumable",
       [](const fs::path& r) {
         journal_of(r, agree_header(), {begun(1), Record::AttemptEnded{1, "busy.locked", false}});
       },
       {},
       "backup.resume_unusable R7",
       "full"},
      {"five attempts without anything new",
       [&](const fs::path& r) { journal_of(r, agree_header(), five); },
       {},
       "backup.resume_unusable R9",
       "full"},
      {"a journal of a later format",
       [](const fs::path& r) {
         // Encoded by the real encoder and ended with a newline, so the line is whole and only the
         // format number is wrong. That is refused, while half a header without a newline counts
         // as no run and plans "full".
         auto h = agree_header();
         h.format = 2;
         raw_journal(r, store::encode_journal_line(0, Record(h)).value() + "\n");
       },
       {},
       "backup.resume_unusable R1",
       "full"},
      {"a journal whose first line is no header",
       [](const fs::path& r) {
         // A well-formed record in the wrong place: the line decodes, but the journal does not
         // open with a header.
         raw_journal(r, store::encode_journal_line(0, Record::Completed{}).value() + "\n");
       },
       {},
       "backup.resume_unusable R1",
       "full"},
      {"a completed run that verifies",
       [](const fs::path& r) { completed_run(r); },
       {},
       "finalize_only",
       ""},
      {"a completed run that verifies, a token of another run",
       [](const fs::path& r) { completed_run(r); },
       {token_of(other_id, 9), std::nullopt, false},
       "backup.resume_other_run",
       ""},
      {"a completed run whose snapshot is gone",
       [](const fs::path& r) {
         // The file is removed after its digest went into the journal, so the journal claims a
         // snapshot that the disk no longer bears out. The other snapshot files stay, which is why
         // a discard still leaves "destination.not_empty".
         completed_run(r);
         fs::remove(r / kAgreeUdid / "Manifest.db");
       },
       {},
       "backup.resume_unusable R1",
       "destination.not_empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root);
    c.folder(root);
    // Stops the whole test, not just this case, if building the folder failed fatally. The
    // expectation in written() is not fatal and does not end it here.
    if (::testing::Test::HasFatalFailure()) return;
    const auto [planned, offered] = plan(c.ask);
    EXPECT_EQ(planned, c.want);
    // The start asked as the plan was, with the token the plan offers (if any): auto does what
    // the plan said, and so does a start asked for the mode the plan named.
    Ask next = c.ask;
    // Without an offer the host's own token stays in place, so the start is asked with the very
    // token that the plan refused.
    if (offered) next.token = offered;
    EXPECT_EQ(start(next, backup::RequestedMode::Auto), planned);
    // "finalize_only" has no requested mode of its own and is asked for as Resume. Any other
    // answer is a refusal and leaves this empty.
    const std::optional<backup::RequestedMode> named =
        planned == "full"          ? backup::RequestedMode::Full
        : planned == "incremental" ? backup::RequestedMode::Incremental
        : planned == "resume" || planned == "finalize_only"
            ? backup::RequestedMode::Resume
            : std::optional<backup::RequestedMode>();
    if (named) {
      EXPECT_EQ(start(next, *named), planned);
    } else {
      // Refused for every mode: none is offered that the start takes.
      for (auto mode : {backup::RequestedMode::Full, backup::RequestedMode::Incremental,
                        backup::RequestedMode::Resume}) {
        // The code may differ with the mode asked for, so only its prefix is checked; a mode word
        // such as "full" has none of these prefixes and would fail. The exact match is required of
        // Auto alone, above.
        const std::string started = start(next, mode);
        EXPECT_TRUE(started.starts_with("backup.") || started.starts_with("destination.") ||
                    started.starts_with("busy."))
            << started;
      }
      if (c.after_discard.empty()) continue;
      auto discarded = backend.discard_run(BackupDiscardParams{root.string(), std::nullopt}, token);
      ASSERT_TRUE(discarded) << discarded.error().message;
      Ask again = c.ask;
      // A token would name the run just discarded. The base and newest_complete_at stay in the
      // request: the R5 case then plans "full", because the newer snapshot only counted against
      // the run that is gone.
      again.token.reset();
      EXPECT_EQ(plan(again).first, c.after_discard);
      EXPECT_EQ(start(again, backup::RequestedMode::Auto), c.after_discard);
    }
  }
}

}  // namespace
}  // namespace lk::sidecar
