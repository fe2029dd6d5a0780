// A run's reporter and its end, without the dispatcher's threads: events around acceptance,
// and what "backup.finished" says for each kind of end.
#include <gtest/gtest.h>

#include <thread>

#include "dispatch_harness.hpp"
#include "lk/sidecar/run_events.hpp"
#include "lk/testkit/start_line.hpp"

namespace lk::sidecar {
namespace {

using base::Json;
using testing::Harness;

// A registered "backup.start" request the reporter may answer.
Ticket register_start(Harness& h, const std::string& key) {
  // The entry is put into the in-flight table by hand, since no request line is sent for it. The
  // ticket has to repeat the same key and generation so that it names this entry. A key used twice
  // replaces the older entry under a newer generation.
  const std::uint64_t generation = h.shared->next_generation.fetch_add(1);
  h.shared->in_flight.lock()->insert_or_assign("s:" + key,
                                               InFlight{wire::CancelToken(), generation});
  return Ticket{RequestId::text(key), "s:" + key, generation};
}

// Only the received file count is set, so a test can tell one report from another by that number.
backup::ProgressSnapshot progress_of(std::uint64_t files) {
  backup::ProgressSnapshot p;
  p.counters.files_received = files;
  return p;
}

// An event reported on another thread while the run is accepted can neither overtake the
// held-back events nor be replaced by the older progress among them. Rounds race the two.
TEST(RunEvents, AcceptanceReleasesHeldEventsBeforeAnyLaterOne) {
  Harness h;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // Each round has its own run id because all rounds write to one output and are told apart by
    // id afterwards.
    const std::string run_id = "r" + std::to_string(round);
    RunEvents events(h.shared, register_start(h, run_id), run_id, false, nullptr);
    // These two come before acceptance, so they are held back. They are what the racing report
    // must neither overtake nor lose to.
    events.on_phase(backup::Phase::of(RunPhase::Connecting), 1);
    events.on_progress(progress_of(1));
    // Both threads have to arrive before either goes on, which puts the second progress report and
    // the acceptance as close together as possible.
    testkit::StartLine start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      events.on_progress(progress_of(2));
    });
    start.arrive_and_wait();
    // Either order may win. If progress 2 comes first it is held in place of progress 1, and if it
    // comes later it follows the released events. In both cases the phase leads and 2 is the last
    // count.
    events.on_accepted("full", "t", 1);
    // The thread uses the reporter and the start line by reference, so it must end before this
    // round's objects go.
    other.join();
  }
  // Lines are read only once the last round's newest progress is out, as the rounds ran one after
  // another.
  ASSERT_FALSE(h.wait_line([](const Json& j) {
                  return j.value("runId", "") == "r" + std::to_string(kRounds - 1) &&
                         j.value("event", "") == "backup.progress" &&
                         j["data"]["filesReceived"] == 2;
                }).is_null());
  std::map<std::string, std::vector<Json>> by_run;
  for (auto& j : h.lines())
    if (j.contains("runId")) by_run[j["runId"]].push_back(j);
  for (int round = 0; round < kRounds; ++round) {
    const auto& lines = by_run["r" + std::to_string(round)];
    // Looking up a run that wrote nothing creates an empty list, so this check has to come before
    // the first and last lines are taken.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["event"], "backup.phase") << round;
    // The newer progress is the one the host ends with.
    EXPECT_EQ(lines.back()["event"], "backup.progress") << round;
    EXPECT_EQ(lines.back()["data"]["filesReceived"], 2) << round;
  }
}

TEST(RunEvents, SecondAcceptanceAndEventsAfterTheFinishAreIgnored) {
  Harness h;
  RunEvents events(h.shared, register_start(h, "s"), "run", true, nullptr);
  EXPECT_TRUE(events.wants_kept_files());
  // An empty planned mode is answered as "full". The second acceptance below differs in mode,
  // token and attempt, so any of them leaking into the answer or the stored token would show.
  events.on_accepted("", "first", 3);
  events.on_accepted("resume", "second", 4);
  EXPECT_EQ(events.accepted()->resume_token, "first");
  Json answer = h.response("s");
  EXPECT_EQ(
      answer["result"],
      (Json{{"accepted", true}, {"attempt", 3}, {"planned", "full"}, {"resumeToken", "first"}}));

  backup::KeptFileReport kept;
  // Only the kind, host path and digest are filled in here; the domain, relative path and file id
  // expected below follow from the kind.
  kept.kind = backup::EarlyReadFile::AddressBookWal;
  // The byte 0xff is not valid UTF-8, so JSON cannot carry it. It is expected back as the
  // replacement character, the bytes EF BF BD.
  kept.host_path = std::string("/d/\xff.db");
  kept.sha256[0] = 0xab;
  events.on_kept_file(kept);
  events.on_notice(backup::Notice::of(NoticeKind::SnapshotRetry));
  events.on_notice(backup::Notice::promoted(2, 9));
  BackupFinished payload;
  events.finish(payload, nullptr);
  events.finish(payload, nullptr);
  events.on_progress(progress_of(1));
  Json fin = h.wait_line([](const Json& j) { return j.value("event", "") == "backup.finished"; });
  ASSERT_FALSE(fin.is_null());

  std::vector<Json> run;
  for (auto& j : h.lines())
    if (j.value("runId", "") == "run" && j["event"] != "log") run.push_back(j);
  // One kept file, two notices and one finish make four. The second finish and the progress after
  // it add nothing.
  ASSERT_EQ(run.size(), 4u);
  const Json& k = run[0]["data"];
  EXPECT_EQ(k["domain"], "HomeDomain");
  EXPECT_EQ(k["relativePath"], "Library/AddressBook/AddressBook.sqlitedb-wal");
  EXPECT_EQ(k["fileId"], "a9aaf31e300bbb71f1602c65e27a29a6c85f98f8");
  EXPECT_EQ(k["hostPath"], "/d/\xef\xbf\xbd.db");
  EXPECT_EQ(k["sha256"].get<std::string>().substr(0, 4), "ab00");
  // A notice without figures still carries an empty object, not null.
  EXPECT_EQ(run[1]["data"]["detail"], Json::object());
  EXPECT_EQ(run[2]["data"]["detail"], (Json{{"bytes", 9}, {"files", 2}}));
  EXPECT_EQ(run[3]["event"], "backup.finished");
}

TEST(RunEvents, AnUnacceptedRunSendsNothingAndSuppressionSilencesAll) {
  Harness h;
  {
    RunEvents events(h.shared, register_start(h, "a"), "never", false, nullptr);
    events.on_progress(progress_of(1));
    events.on_phase(backup::Phase::of(RunPhase::Connecting), 1);
  }
  RunEvents events(h.shared, register_start(h, "b"), "late", false, nullptr);
  events.on_accepted("full", "t", 1);
  // The flag is set after acceptance, so it is the flag, and not the holding back, that silences
  // the progress and the finish.
  h.shared->suppress_run_events.store(true);
  events.on_progress(progress_of(1));
  events.finish(BackupFinished{}, nullptr);
  // Silence cannot be waited for, so a request with a known answer serves as the marker after
  // which the lines are examined.
  h.send(R"({"id":"hello","method":"hello","params":{"protocol":{"min":1,"max":1},"client":"t"}})");
  ASSERT_FALSE(h.response(Json("hello")).is_null());
  for (auto& j : h.lines()) {
    EXPECT_NE(j.value("runId", ""), "never");
    if (j.value("runId", "") == "late") ADD_FAILURE() << j.dump();
  }
  h.shared->in_flight.lock()->clear();  // the never-accepted request: nobody answers it
}

// Sets just the fields the cases share; each case adds the one it is about.
backup::AttemptOutcome outcome_of(backup::Outcome kind) {
  backup::AttemptOutcome o;
  o.outcome = kind;
  o.profile = "lumenrik-messages-v1";
  o.data_root = "/dst/U";
  return o;
}

TEST(RunOutcome, FinishedFromAnOutcome) {
  using backup::Outcome;
  {
    auto o = outcome_of(Outcome::Completed);
    o.resume_token = "t";
    BackupFinished f = finished_from_outcome(o, "U");
    EXPECT_FALSE(f.error);
    EXPECT_EQ(f.finalized_by, FinalizedBy::Device);
    EXPECT_FALSE(f.resume_token) << "not resumable: no token";
    o.finalized_locally = true;
    EXPECT_EQ(finished_from_outcome(o, "U").finalized_by, FinalizedBy::Host);
  }
  {
    auto o = outcome_of(Outcome::Cancelled);
    o.resumable = true;
    o.resume_token = "t";
    BackupFinished f = finished_from_outcome(o, "U");
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->code, ErrorCode::Cancelled);
    EXPECT_EQ(*f.error->detail, (Json{{"resumable", true}, {"resumeToken", "t"}, {"udid", "U"}}));
    EXPECT_FALSE(f.finalized_by);
    EXPECT_EQ(f.resume_token, "t");
  }
  {
    // The outcome carries no error of its own, yet a failed run must not finish without one, so an
    // internal error is made up and the step and evidence go into its detail.
    auto o = outcome_of(Outcome::Failed);
    o.setup_step = backup::SetupStep::SyncLock;
    o.detach_evidence = backup::DetachEvidence::NoAnswer;
    BackupFinished f = finished_from_outcome(o, "U");
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->code, ErrorCode::Internal);
    EXPECT_EQ(f.error->message, "internal error: the run failed without an error");
    EXPECT_EQ((*f.error->detail)["step"], "sync_lock");
    EXPECT_EQ((*f.error->detail)["evidence"], "no_answer");
    EXPECT_EQ((*f.error->detail)["resumable"], false);
  }
  {
    auto o = outcome_of(Outcome::CompletedWithDeviceError);
    // Code 0 is not an error, so it is dropped even though the outcome kind speaks of one. With
    // 207 the error stays, and its absent description is written as an empty string.
    o.device_error = backup::FinalResult{0, "fine", {}};
    EXPECT_FALSE(finished_from_outcome(o, "U").device_error);
    o.device_error = backup::FinalResult{207, std::nullopt, {}};
    std::string out;
    finished_from_outcome(o, "U").device_error->write_json(out);
    EXPECT_EQ(out, R"({"code":207,"description":"","domain":"MBErrorDomain","underlying":[]})");
  }
  {
    auto o = outcome_of(Outcome::Completed);
    using namespace std::chrono;
    // Durations become whole milliseconds, rounded down: 2000900000 ns is 2000.9 ms and gives
    // 2000. A repeated name keeps its last value, so "connecting" is 250 and not the sum 1750.
    o.durations = {{"connecting", nanoseconds(1500000000)},
                   {"receiving", nanoseconds(2000900000)},
                   {"connecting", nanoseconds(250000000)}};
    BackupFinished f = finished_from_outcome(o, "U");
    EXPECT_EQ(f.durations,
              (std::map<std::string, std::uint64_t>{{"connecting", 250}, {"receiving", 2000}}));
    o.screening = backup::ScreeningTally{};
    o.screening->keep(store::ScreeningCategory::K3Contacts, 10);
    EXPECT_EQ(finished_from_outcome(o, "U").screening->rules.at("K3").bytes, 10u);
  }
}

TEST(RunOutcome, AFirstProblemNamesAFileIdOnlyForFortyHexDigits) {
  // One of the two fields is null in each row. Forty digits make a file id, with upper case kept
  // as it is; thirty-nine make a path, and so does an empty subject.
  struct Row {
    std::string subject;
    Json file_id;
    Json path;
  };
  const std::string caps = "3D0D7E5FB2CE288813306E4D4636395E047A3D28";
  for (const Row& row : std::vector<Row>{{caps, caps, nullptr},
                                         {"Library/SMS/sms.db", nullptr, "Library/SMS/sms.db"},
                                         {caps.substr(1), nullptr, caps.substr(1)},
                                         {"", nullptr, ""}}) {
    auto o = outcome_of(backup::Outcome::Failed);
    o.verification = store::FolderVerification{};
    o.verification->first_problem = store::VerificationProblem{"missing", row.subject};
    std::string out;
    write_verification_json(out, *finished_from_outcome(o, "U").verification);
    Json problem = Json::parse(out)["firstProblem"];
    EXPECT_EQ(problem, (Json{{"kind", "missing"}, {"fileId", row.file_id}, {"path", row.path}}))
        << row.subject;
  }
}

TEST(RunOutcome, FinishedFromAnErrorAfterAcceptance) {
  StartRequest request;
  request.params.udid = "U";
  request.params.mode = backup::RequestedMode::Incremental;
  // The planned mode and token given at acceptance are the ones expected in the finish, as an
  // error alone carries neither.
  Accepted accepted{"resume", "tok"};
  // The system's own separator goes between the folder and the udid, unless the folder
  // already ends with one of either kind.
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  // Off Windows, "C:\dst" gets a slash and becomes "C:\dst/U", while "C:\dst\" already ends in a
  // separator and gets none.
  for (auto [folder, root] :
       std::vector<std::pair<std::string, std::string>>{{"/dst", "/dst" + sep + "U"},
                                                        {"/dst/", "/dst/U"},
                                                        {"C:\\dst\\", "C:\\dst\\U"},
                                                        {"C:\\dst", "C:\\dst" + sep + "U"}}) {
    request.params.snapshot_path = folder;
    // The error's detail holds only the udid; the finish adds the resumable flag and the token
    // beside it.
    BackupFinished f = finished_from_error(
        request, accepted, error_body(ErrorCode::DeviceLocked, "locked", Json{{"udid", "U"}}));
    EXPECT_EQ(f.data_root, root);
    EXPECT_EQ(f.outcome, backup::Outcome::Failed);
    EXPECT_TRUE(f.resumable);
    EXPECT_EQ(f.resume_token, "tok");
    // The request names no profile, so this is the default one.
    EXPECT_EQ(f.keep_list, "lumenrik-messages-v1");
    EXPECT_EQ(f.mode.requested, backup::RequestedMode::Incremental);
    EXPECT_EQ(f.mode.planned, "resume");
    EXPECT_FALSE(f.mode.effective);
    EXPECT_EQ(f.error->code, ErrorCode::DeviceLocked);
    EXPECT_EQ(*f.error->detail, (Json{{"resumable", true}, {"resumeToken", "tok"}, {"udid", "U"}}));
    EXPECT_EQ(f.counters.total, backup::Counters{});
    EXPECT_TRUE(f.durations.empty());
  }
}

}  // namespace
}  // namespace lk::sidecar
