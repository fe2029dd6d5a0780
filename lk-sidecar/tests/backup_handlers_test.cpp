// "backup.start", "backup.plan" and "backup.discard" through the dispatcher, with a backend
// whose attempt drives the run's reporter as a script says.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "dispatch_harness.hpp"
#include "lk/sidecar/plan.hpp"

namespace lk::sidecar {
namespace {

using base::Json;
using testing::Harness;
using BackupOutcome = backup::AttemptOutcome;
using Ended = Result<backup::AttemptOutcome, backup::BackupError>;

// Builds a "backup.start" line that is valid by default, so a test names just the members it
// changes or adds. The id may be a number or a string.
std::string start_line(const Json& id, Json params) {
  Json base{{"runId", "run-1"},
            {"udid", "DEV-1"},
            {"snapshotPath", "/dst"},
            {"screening", {{"profile", "lumenrik-messages-v1"}}}};
  // Replaces whole top-level members: passing "screening" drops the default object entirely
  // instead of merging into it.
  for (auto& [k, v] : params.items()) base[k] = v;
  return Json{{"id", id}, {"method", "backup.start"}, {"params", base}}.dump();
}

// The file count serves as a mark by which a test can tell which snapshot came through.
backup::ProgressSnapshot progress(std::uint64_t files) {
  backup::ProgressSnapshot p;
  p.counters.files_received = files;
  p.mode = "full";
  return p;
}

// The data root the sidecar reports for "/dst" and DEV-1: Windows joins them with a backslash.
#ifdef _WIN32
constexpr const char* kDataRoot = "/dst\\DEV-1";
#else
constexpr const char* kDataRoot = "/dst/DEV-1";
#endif

// Starts every scripted outcome; tests that need a failed or cancelled end change the outcome and
// error afterwards, and the remaining members stay as set here.
BackupOutcome completed(std::string token = "tok") {
  BackupOutcome o;
  o.outcome = backup::Outcome::Completed;
  o.profile = "lumenrik-messages-v1";
  o.data_root = "/dst/DEV-1";
  o.resume_token = std::move(token);
  return o;
}

// The run's lines after the request's response: events with this run id.
std::vector<Json> run_events(Harness& h, const std::string& run_id) {
  // Takes the lines present at this moment and does not wait, so a caller must first wait for the
  // finish, or for the exit, before it counts or compares events.
  std::vector<Json> v;
  for (auto& j : h.lines())
    if (j.contains("event") && j.value("runId", "") == run_id) v.push_back(j);
  return v;
}

// Waits until the run's "backup.finished" is written.
Json finished(Harness& h, const std::string& run_id) {
  // Matches on the run id as well, so the end of another run in the same session is not taken for
  // this one.
  return h.wait_line([&](const Json& j) {
    return j.value("event", "") == "backup.finished" && j.value("runId", "") == run_id;
  });
}

// Waits until nothing holds the run any more: the handler's last steps write nothing, so
// there is no line to wait for. A run still held at the limit fails the caller.
[[nodiscard]] ::testing::AssertionResult run_released(Harness& h) {
  // Both conditions are polled, since a run can have left the registry while its ending is still
  // counted. The 10 s limit costs time only when something is wrong; a normal release is noticed
  // within about a millisecond.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h.registry->active_run() || h.shared->runs_ending.load() != 0) {
    if (std::chrono::steady_clock::now() >= until)
      return ::testing::AssertionFailure()
             << "the run is still held after 10 s (active: " << h.registry->active_run().has_value()
             << ", ending: " << h.shared->runs_ending.load() << ")";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// Sends one faulty request after another in a single session and checks code, message and detail
// of each. An empty message in a row means the text is not compared.
TEST(BackupStart, RefusalsNameTheirReasonAndTouchNothing) {
  Harness h;
  h.hello();
  struct Row {
    Json params;
    std::string message;
    std::string reason;
    std::string udid;
  };
  const std::string required = "runId, udid and snapshotPath are required";
  // U+3000 is a blank outside ASCII, so the blank check must know more than spaces and tabs. The
  // capital L shows that profile names are compared exactly, and 30 February is well formed but no
  // real day. Rows with two faults pin which one is reported. In the udid rows added below, the
  // explicit length 3 keeps the NUL inside "a\0b", which would otherwise end the string after "a".
  std::vector<Row> rows = {
      {{{"runId", "   "}}, required, "missing_field", "DEV-1"},
      {{{"runId", "\u3000"}}, required, "missing_field", "DEV-1"},
      {{{"udid", "\t\n"}}, required, "missing_field", "\t\n"},
      {{{"snapshotPath", ""}}, required, "missing_field", "DEV-1"},
      // Layout before profile, profile before time.
      {{{"layout", "flat"}, {"screening", {{"profile", "x"}}}},
       "layout \"flat\" is reserved and not supported in protocol 1.0",
       "layout",
       "DEV-1"},
      {{{"screening", {{"profile", "Lumenrik-messages-v1"}}}, {"newestCompleteAt", "yesterday"}},
       "unknown screening profile",
       "screening_profile",
       "DEV-1"},
      {{{"newestCompleteAt", "2024-02-30T00:00:00Z"}}, "invalid newestCompleteAt", "time", "DEV-1"},
  };
  // The udid becomes a folder under snapshotPath: it must be one safe name.
  for (std::string udid : std::vector<std::string>{"..", ".", "a/b", "a\\b", std::string("a\0b", 3),
                                                   ".lumenrik-run", ".LUMENRIK-RUN"})
    rows.push_back({{{"udid", udid}}, "", "udid", udid});
  int id = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.params.dump());
    h.send(start_line(++id, row.params));
    Json r = h.response(id);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], "request.invalid");
    if (!row.message.empty()) {
      EXPECT_EQ(r["error"]["message"], row.message);
    }
    // Compared whole, so an additional member would fail too. The udid comes back exactly as sent,
    // even when it is only a tab and a newline.
    EXPECT_EQ(r["error"]["detail"], (Json{{"reason", row.reason}, {"udid", row.udid}}));
  }
  // Checked after all rows: no refused request got as far as starting an attempt, registering a
  // run or starting a device watch.
  EXPECT_EQ(h.backend->starts(), 0u);
  EXPECT_FALSE(h.registry->active_run());
  EXPECT_FALSE(h.registry->watch_running());
}

// The attempt reports five events before it is accepted and stops at a promise, which lets the
// test see the answer and the held events before anything later is added. The whole order of lines
// is compared at the end.
TEST(BackupStart, EventsHeldBeforeAcceptanceFollowTheAnswerWithOnlyTheNewestProgress) {
  Harness h;
  h.hello();
  std::promise<void> go_on;
  auto resumed = go_on.get_future().share();
  backup::BackupStartParams seen;
  h.backend->start = [&](const StartRequest& r, backup::RunReporter& rep,
                         const wire::CancelToken&) -> Ended {
    // Written on the attempt's side and read by the test after the finish has arrived.
    seen = r.params;
    rep.on_phase(backup::Phase::of(RunPhase::Connecting), 1);
    rep.on_progress(progress(1));
    rep.on_notice(backup::Notice::purge_requested(std::nullopt));
    rep.on_progress(progress(2));
    rep.on_phase(backup::Phase::waiting_for_passcode(std::nullopt), 1);
    rep.on_accepted("incremental", "tok-1", 1);
    resumed.wait();
    rep.on_phase(backup::Phase::negotiated(2.1), 1);
    rep.on_progress(progress(3));
    return completed("tok-2");
  };
  // The interval of 0 is outside the allowed range on purpose; the check after the finish expects
  // the backend to have been given 100.
  h.send(start_line("s", {{"progressIntervalMs", 0}, {"mode", "incremental"}}));
  Json answer = h.response("s");
  EXPECT_EQ(answer["result"], (Json{{"accepted", true},
                                    {"attempt", 1},
                                    {"planned", "incremental"},
                                    {"resumeToken", "tok-1"}}));
  // The run goes on only once the held events are written: the queue keeps a run's newest
  // progress alone, so a later one would replace the held one while it still waited there.
  const Json last_held = h.wait_line(
      [](const Json& j) {
        return j.value("event", "") == "backup.phase" && j.value("runId", "") == "run-1";
      },
      1);
  // The 1 passed to wait_line skips the first match, the connecting phase, so this is the second
  // held phase and the last of the held events.
  EXPECT_EQ(last_held["data"]["phase"], "waiting_for_passcode") << last_held;
  // Answered: the request is no longer in flight, and "$/cancel" cannot reach the run.
  h.send(R"({"id":"c","method":"$/cancel","params":{"id":"s"}})");
  EXPECT_EQ(h.response("c")["result"], (Json{{"found", false}}));
  // From here the attempt sends its later phase and progress. Without this it would wait for ever
  // and the finish would not come.
  go_on.set_value();
  Json fin = finished(h, "run-1");
  ASSERT_FALSE(fin.is_null());
  EXPECT_EQ(seen.progress_interval_ms, 100u);

  std::vector<std::string> order;
  std::vector<Json> events = run_events(h, "run-1");
  for (auto& e : events) {
    order.push_back(e["event"].get<std::string>());
    EXPECT_FALSE(e.contains("requestId"));
  }
  // The first four are the held events: connecting, the notice, progress 2 and waiting for the
  // passcode. Progress 1 is gone, and progress 2 stands where it was reported, after the notice.
  // The next two are the negotiated phase and progress 3, sent after the promise was set.
  std::vector<std::string> expected = {"backup.phase", "backup.notice",  "backup.progress",
                                       "backup.phase", "backup.phase",   "backup.progress",
                                       "log",          "backup.finished"};
  // The log line is "backup finished" and carries the run id through the run's span.
  EXPECT_EQ(order, expected);
  EXPECT_EQ(events[1]["data"],
            (Json{{"kind", "purge_requested"}, {"detail", {{"bytes", nullptr}}}}));
  EXPECT_EQ(events[2]["data"]["filesReceived"], 2);
  // An unknown value is written in two ways: the notice above has its bytes as null, while this
  // phase leaves the member out altogether.
  EXPECT_FALSE(events[3]["data"].contains("passwordProtected"));
  EXPECT_EQ(events[4]["data"]["protocolVersion"], 2.1);
  EXPECT_EQ(events[6]["data"]["message"], "backup finished");
  EXPECT_EQ(fin["data"]["outcome"], "completed");
  EXPECT_EQ(fin["data"]["finalizedBy"], "device");
  // The attempt returned "tok-2", but a completed run has nothing to resume, so the token is not
  // passed on.
  EXPECT_EQ(fin["data"]["resumeToken"], nullptr);

  // The response comes before every run event.
  std::vector<Json> all = h.lines();
  // Responses are the lines without a "seq". The event index starts at the size of the list, which
  // stands for not found yet, so that only the first event of the run sets it.
  std::size_t response_at = 0, first_event_at = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].contains("seq") && all[i]["id"] == "s") response_at = i;
    if (all[i].value("runId", "") == "run-1" && first_event_at == all.size()) first_event_at = i;
  }
  EXPECT_LT(response_at, first_event_at);
  ASSERT_TRUE(run_released(h));
  EXPECT_FALSE(h.registry->watch_running());
}

// How a run that ends is reported, by how it ends and whether it was accepted.
TEST(BackupStart, EndsAreReportedOnce) {
  // The accept flag decides where the error is looked for: in the answer itself when the run was
  // not accepted, in the finished event when it was.
  struct Row {
    std::string name;
    bool accept;
    std::function<Ended(const wire::CancelToken&)> end;  // throws for a panic
    std::string code;                                    // of the answer or of the finished error
    std::string message;
    // An empty object here is stricter than it looks: the detail must then be exactly empty, not
    // merely contain nothing of note.
    Json detail_part;  // members the error's detail must hold
    // Whether the shared panicked flag must be set afterwards; it is expected for the rows that
    // throw and for no other.
    bool panicked = false;
  };
  // Each way of ending appears with its expected report. An outcome that says completed without
  // the run having been accepted is still an error for the host, with code "internal". After
  // acceptance, failures are resumable and carry a token.
  std::vector<Row> rows = {
      {"unaccepted engine error", false,
       [](const wire::CancelToken&) -> Ended {
         return make_unexpected(backup::BackupError::of(backup::BackupError::Kind::DeviceLocked));
       },
       "device.locked", "", Json{{"udid", "DEV-1"}}},
      {"unaccepted, cancelled by a detach", false,
       [](const wire::CancelToken& t) -> Ended {
         // The copy shares its state with the run's token, so the reason set here is visible to
         // the handler. It turns the plain cancelled error returned next into
         // "device.disconnected".
         wire::CancelToken(t).cancel(wire::CancelReason::DeviceDetached);
         return make_unexpected(backup::BackupError::cancelled());
       },
       "device.disconnected", "", Json{{"udid", "DEV-1"}}},
      {"unaccepted outcome with a first error", false,
       [](const wire::CancelToken&) -> Ended {
         BackupOutcome o = completed();
         o.outcome = backup::Outcome::Failed;
         o.error = backup::BackupError::of(backup::BackupError::Kind::NoFiles);
         return o;
       },
       "backup.no_files", "", Json{{"udid", "DEV-1"}}},
      {"unaccepted outcome without an error", false,
       [](const wire::CancelToken&) -> Ended { return completed(); }, "internal",
       "the engine ended without accepting the run", Json::object()},
      {"unaccepted panic", false,
       [](const wire::CancelToken&) -> Ended { throw std::runtime_error("boom"); }, "internal",
       "the sidecar panicked during the backup", Json{{"udid", "DEV-1"}}, true},
      {"accepted engine error", true,
       [](const wire::CancelToken&) -> Ended {
         return make_unexpected(backup::BackupError::of(backup::BackupError::Kind::DeviceLocked));
       },
       "device.locked", "", Json{{"udid", "DEV-1"}, {"resumable", true}, {"resumeToken", "tok-1"}}},
      {"accepted panic", true,
       [](const wire::CancelToken&) -> Ended { throw std::runtime_error("boom"); }, "internal",
       "the sidecar panicked during the backup",
       Json{{"udid", "DEV-1"}, {"resumable", true}, {"resumeToken", "tok-1"}}, true},
      {"accepted, cancelled without an error", true,
       [](const wire::CancelToken&) -> Ended {
         // Its own token differs from the accepted "tok-1", which shows that an outcome returned
         // by the engine supplies the token, while a bare error falls back on the accepted one.
         BackupOutcome o = completed("tok-3");
         o.outcome = backup::Outcome::Cancelled;
         o.resumable = true;
         return o;
       },
       "cancelled", "", Json{{"udid", "DEV-1"}, {"resumable", true}, {"resumeToken", "tok-3"}}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new session for each row, so the panicked flag, the registry and the line counts below
    // concern that row alone.
    Harness h;
    h.hello();
    h.backend->start = [&](const StartRequest&, backup::RunReporter& rep,
                           const wire::CancelToken& t) -> Ended {
      if (row.accept) rep.on_accepted("resume", "tok-1", 2);
      // Reported in every row. Without acceptance it must not reach the host, which the progress
      // count at the end checks.
      rep.on_progress(progress(1));
      return row.end(t);
    };
    h.send(start_line(1, Json::object()));
    Json answer = h.response(1);
    Json error;
    if (row.accept) {
      EXPECT_EQ(answer["result"]["planned"], "resume");
      Json fin = finished(h, "run-1");
      error = fin["data"]["error"];
      EXPECT_TRUE(fin["data"]["resumable"]);
      // The cancelled row returned a full outcome with "tok-3". The other accepted rows returned
      // an error or threw, so their finished event has to be put together from the request and the
      // acceptance, and that is what is checked here.
      if (row.code != "cancelled") {
        // Only the accepted token survives a failure after acceptance.
        EXPECT_EQ(fin["data"]["outcome"], "failed");
        EXPECT_EQ(fin["data"]["resumeToken"], "tok-1");
        EXPECT_EQ(fin["data"]["keepList"], "lumenrik-messages-v1");
        EXPECT_EQ(fin["data"]["dataRoot"], kDataRoot);
        EXPECT_EQ(fin["data"]["mode"]["planned"], "resume");
        // Stays 0 although one file was reported: the counters of an end built this way do not
        // come from the progress events.
        EXPECT_EQ(fin["data"]["counters"]["total"]["filesReceived"], 0);
      }
    } else {
      error = answer["error"];
    }
    EXPECT_EQ(error["code"], row.code) << error.dump();
    if (!row.message.empty()) {
      EXPECT_EQ(error["message"], row.message);
    }
    // Only the listed members are compared, so the detail may hold more than the row names.
    for (auto& [k, v] : row.detail_part.items()) EXPECT_EQ(error["detail"][k], v) << k;
    if (row.detail_part.empty()) {
      EXPECT_EQ(error["detail"], Json::object());
    }
    EXPECT_EQ(h.shared->panicked.load(), row.panicked);
    ASSERT_TRUE(run_released(h));
    // One response, and run events only for an accepted run.
    std::size_t responses = 0;
    // Counts answers to request 1 by their id and the lack of a "seq", so a second answer to the
    // same request would show up.
    for (auto& j : h.lines())
      if (!j.contains("seq") && j["id"] == 1) ++responses;
    EXPECT_EQ(responses, 1u);
    std::size_t finished_lines = 0, progress_lines = 0;
    for (auto& e : run_events(h, "run-1")) {
      finished_lines += e["event"] == "backup.finished";
      progress_lines += e["event"] == "backup.progress";
    }
    EXPECT_EQ(finished_lines, row.accept ? 1u : 0u);
    EXPECT_EQ(progress_lines, row.accept ? 1u : 0u);
    h.shared->panicked.store(false);
  }
}

// Keeps one accepted run going while it sends a second start, three discards and at last a cancel,
// so every answer in between is given with the run active.
TEST(BackupStart, OneRunAtATimeAndCancelReachesTheRunningOne) {
  Harness h;
  h.hello();
  // The only attached device is not the run's DEV-1, which is why the active run has no device id
  // further down.
  h.backend->set_devices({"abcdef0123456789abcdef01"});
  std::promise<void> accepted;
  h.backend->start = [&](const StartRequest&, backup::RunReporter& rep,
                         const wire::CancelToken& t) -> Ended {
    rep.on_accepted("full", "tok", 1);
    accepted.set_value();
    while (!t.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    BackupOutcome o = completed();
    o.outcome = backup::Outcome::Cancelled;
    o.error = backup::BackupError::cancelled();
    return o;
  };
  h.send(start_line(1, Json::object()));
  // Waits for acceptance, so the registry is read while the run is surely there; the attempt then
  // stays in its loop until it is cancelled.
  accepted.get_future().wait();
  ASSERT_TRUE(h.response(1).contains("result"));
  auto run = h.registry->active_run();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->snapshot_path, "/dst");
  EXPECT_FALSE(run->device_id);  // not attached: admitted all the same

  h.send(start_line(2, {{"runId", "run-2"}, {"udid", "OTHER"}}));
  Json refused = h.response(2);
  EXPECT_EQ(refused["error"]["code"], "busy.backup_running");
  // The detail mixes two requests: the run id is that of the run in the way, the udid is the one
  // just refused.
  EXPECT_EQ(refused["error"]["detail"], (Json{{"runId", "run-1"}, {"udid", "OTHER"}}));
  EXPECT_TRUE(refused["error"]["retryable"]);
  // The refused start must not have displaced or released the run that was there before it.
  EXPECT_EQ(h.registry->active_run()->run_id, "run-1");

  // A discard of the running folder, however it is written, is refused; another proceeds.
  h.send(R"({"id":3,"method":"backup.discard","params":{"snapshotPath":"//dst"}})");
  EXPECT_EQ(h.response(3)["result"], (Json{{"removedBytes", 7}}))
      << "two separators in a row are another folder";
  // After JSON unescaping the path is \DST\, which differs from "/dst" in separators, letter case
  // and a trailing separator, and still counts as the same folder.
  h.send(R"({"id":4,"method":"backup.discard","params":{"snapshotPath":"\\DST\\"}})");
  EXPECT_EQ(h.response(4)["error"]["message"], "a backup of this folder is running");
  h.send(R"({"id":5,"method":"backup.discard","params":{"snapshotPath":"/elsewhere"}})");
  EXPECT_EQ(h.response(5)["result"], (Json{{"removedBytes", 7}}));

  // Also what lets the attempt leave its loop; without it the finish below would not come.
  h.send(R"({"id":6,"method":"backup.cancel","params":{"runId":"run-1"}})");
  EXPECT_EQ(h.response(6)["result"], (Json{{"status", "stopping"}}));
  Json fin = finished(h, "run-1");
  EXPECT_EQ(fin["data"]["outcome"], "cancelled");
  EXPECT_EQ(fin["data"]["error"]["code"], "cancelled");
  ASSERT_TRUE(run_released(h));
}

// Sets its promise the first time the token it hangs on is cancelled.
class CancelSeen final : public wire::CancelHook {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("CancelSeen"); }
  void wake() override {
    std::lock_guard lock(mutex_);
    // A promise can be set once, and a second set_value would throw, so later wakes are ignored.
    // The mutex covers wakes from different threads.
    if (!seen_) promise_.set_value();
    seen_ = true;
  }
  // To be called once for each hook, since a second get_future on the same promise throws.
  std::future<void> future() { return promise_.get_future(); }

 private:
  std::mutex mutex_;
  bool seen_ = false;
  std::promise<void> promise_;
};

// A run verified and about to publish asks whether it still may: the host's "backup.cancel" is
// answered "stopping" only while the run can still stop, and then the run ends cancelled; once
// the run has begun to publish, the answer is "not_running", nothing is cancelled, and the run
// ends completed. Never "stopping" followed by a completed run.
TEST(BackupStart, ACancelIsAnsweredAsTheRunWillEnd) {
  // Both orders are forced with promises instead of sleeps, so each pass tests one side of the
  // race for certain.
  for (const bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "the cancel comes first" : "the run begins to publish first");
    Harness h;
    h.hello();
    // The first promise tells the test that the attempt has reached the point where the cancel may
    // be sent; the second tells the attempt that the cancel has been answered.
    std::promise<void> asked_promise;
    std::promise<void> answered_promise;
    auto asked = asked_promise.get_future();
    auto answered = answered_promise.get_future();
    std::optional<bool> may_publish;
    std::optional<bool> cancelled;
    h.backend->start = [&](const StartRequest&, backup::RunReporter& rep,
                           const wire::CancelToken& t) -> Ended {
      rep.on_accepted("full", "tok", 1);
      if (cancel_first) {
        auto seen = std::make_shared<CancelSeen>();
        auto cancel_seen = seen->future();
        // Hooked on before the test is told to send the cancel, so the cancel cannot arrive while
        // nobody is listening.
        t.add_hook(seen);
        asked_promise.set_value();
        // The limit keeps a broken cancel from hanging the test. ADD_FAILURE is used because the
        // ASSERT macros return without a value, which a function returning Ended does not allow.
        if (cancel_seen.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
          ADD_FAILURE() << "the run's token was not cancelled within 30 s of the cancel";
        may_publish = rep.begin_publishing();
      } else {
        // Asks first and then stays busy until the cancel has been answered, so "not_running" is
        // the answer given to a run that is in fact still working.
        may_publish = rep.begin_publishing();
        asked_promise.set_value();
        if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
          ADD_FAILURE() << "the cancel was not answered within 30 s";
      }
      // Taken after the answer in both orders: when publishing began first, the token must have
      // been left alone.
      cancelled = t.is_cancelled();
      if (*may_publish) return completed();
      BackupOutcome o = completed();
      o.outcome = backup::Outcome::Cancelled;
      o.error = backup::BackupError::cancelled();
      return o;
    };
    h.send(start_line(1, Json::object()));
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the run did not start within 30 s";
    ASSERT_TRUE(h.response(1).contains("result"));
    h.send(R"({"id":2,"method":"backup.cancel","params":{"runId":"run-1"}})");
    EXPECT_EQ(h.response(2)["result"],
              (Json{{"status", cancel_first ? "stopping" : "not_running"}}));
    answered_promise.set_value();
    Json fin = finished(h, "run-1");
    EXPECT_EQ(fin["data"]["outcome"], cancel_first ? "cancelled" : "completed");
    // Both are optionals, so one the attempt did not set compares unequal to true and false alike
    // and fails the check.
    EXPECT_EQ(may_publish, !cancel_first);
    EXPECT_EQ(cancelled, cancel_first);
    ASSERT_TRUE(run_released(h));
  }
}

// The request says "dev-1" and the attached device is DEV-1: the match ignores case, and the run
// gets the id of the second device in the list.
TEST(BackupStart, AnAttachedDeviceGivesTheRunItsDeviceId) {
  Harness h;
  h.hello();
  h.backend->set_devices({"other", "DEV-1"});
  std::optional<ActiveRun> seen;
  h.backend->start = [&](const StartRequest&, backup::RunReporter&,
                         const wire::CancelToken&) -> Ended {
    // Read from inside the attempt, while the run is registered; the attempt fails right after,
    // and the run is then released.
    seen = h.registry->active_run();
    return make_unexpected(backup::BackupError::of(backup::BackupError::Kind::DeviceLocked));
  };
  h.send(start_line(1, {{"udid", "dev-1"}}));
  EXPECT_EQ(h.response(1)["error"]["detail"]["udid"], "dev-1");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->device_id, 2u);
  EXPECT_EQ(seen->udid, "dev-1") << "as the host gave it";
  ASSERT_TRUE(run_released(h));
}

// The attempt waits for its token, so it ends only if the immediate shutdown cancels the run. What
// it reports from then on must not reach the host.
TEST(BackupStart, ShutdownNowSuppressesTheRunsEnd) {
  Harness h;
  h.hello();
  std::promise<void> accepted;
  h.backend->start = [&](const StartRequest&, backup::RunReporter& rep,
                         const wire::CancelToken& t) -> Ended {
    rep.on_accepted("full", "tok", 1);
    accepted.set_value();
    while (!t.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Sent after the cancel on purpose: this snapshot is the one the loop at the end must not
    // find.
    rep.on_progress(progress(9));
    BackupOutcome o = completed();
    o.outcome = backup::Outcome::Cancelled;
    return o;
  };
  h.send(start_line(1, Json::object()));
  accepted.get_future().wait();
  h.send(R"({"id":2,"method":"shutdown","params":{"mode":"now"}})");
  EXPECT_EQ(h.wait_exit(), 0);
  // The run has to be let go even though its end is not told. Waiting for that also means the loop
  // below looks at a session in which the attempt has finished.
  ASSERT_TRUE(run_released(h));
  for (auto& e : run_events(h, "run-1")) {
    EXPECT_NE(e["event"], "backup.finished");
    EXPECT_NE(e["event"], "backup.progress");
  }
}

// The first two requests are refused before the backend is asked; the third is passed on and its
// decision comes back in the answer.
TEST(BackupPlan, ChecksThenAsksTheBackend) {
  Harness h;
  h.hello();
  std::vector<BackupPlanParams> asked;
  h.backend->plan = [&](const BackupPlanParams& p) -> Result<PlanDecision, ErrorBody> {
    // Records each call, so the test can tell a refusal made by the handler from one made after
    // asking.
    asked.push_back(p);
    PlanDecision d;
    d.mode = PlanMode::Incremental;
    d.extra_disk_bytes = 5;
    return d;
  };
  // The snapshot path is missing too, yet the detail names the profile as the reason.
  h.send(
      R"({"id":1,"method":"backup.plan","params":{"udid":"DEV-1","screening":{"profile":"other"}}})");
  EXPECT_EQ(h.response(1)["error"]["detail"],
            (Json{{"reason", "screening_profile"}, {"udid", "DEV-1"}}));
  // The same rule as for a start: ".." is no folder name and is refused with the udid as the
  // reason.
  h.send(
      R"({"id":2,"method":"backup.plan","params":{"udid":"..","snapshotPath":"/dst","screening":{"profile":"lumenrik-messages-v1"}}})");
  EXPECT_EQ(h.response(2)["error"]["detail"], (Json{{"reason", "udid"}, {"udid", ".."}}));
  EXPECT_TRUE(asked.empty());

  // A plan may be asked for while a backup runs.
  ASSERT_TRUE(
      h.registry->register_run(ActiveRun{"r", "DEV-1", "/dst", wire::CancelToken(), std::nullopt}));
  h.send(
      R"({"id":3,"method":"backup.plan","params":{"udid":"DEV-1","snapshotPath":"/dst","screening":{"profile":"lumenrik-messages-v1"}}})");
  // Answered although a run is registered for the same device and folder, where a second start
  // would be refused as busy.
  Json plan = h.response(3)["result"];
  EXPECT_EQ(plan["mode"], "incremental");
  EXPECT_EQ(plan["extraDiskBytes"], 5);
  // Exactly one of the three requests reached the backend, and it carried the path as the host
  // gave it.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].snapshot_path, "/dst");
  // The run was registered by hand, with no handler behind it to release it, so the test does that
  // itself.
  h.registry->release_run("r");
}

}  // namespace
}  // namespace lk::sidecar
