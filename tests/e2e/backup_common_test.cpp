// Backups that both end-to-end binaries run, each against its own program (the Linux build,
// morvel.exe under wine): a full backup and an incremental one seeded from it with the plans
// around them, a run cancelled mid-upload while others are refused and then resumed, an
// unfinished run discarded, a shutdown during a long batch of moves, a resume under way that
// another program's discard leaves alone, readers of a folder beside its running backup (plans
// from the same program, plans and discards from another, a second program starting into the
// same fresh folder), and a device that asks for what cannot be done. Each checks what the host
// sees, the snapshot's files against the device's bytes, and that the base stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup_runs.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = lk::base::Json;
using lk::testkit::DeviceContents;
using lk::testkit::hash_tree;

std::uint64_t link_count(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_nlink;
}

// A file where the destination folder should be is no destination, for plan, start and discard
// alike, and stays as it was.
TEST_F(Backups, AFileAsTheDestinationIsNoDestinationForPlanStartOrDiscard) {
  const fs::path root = dir / "a-file";
  { std::ofstream(root) << "not a folder"; }
  Program p(program());
  for (Json answer : {plan(p, root), start(p, "run-f", root), discard(p, root)}) {
    EXPECT_EQ(answer["error"]["code"], "destination.not_found") << answer;
  }
  std::ifstream in(root);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a folder");
}

TEST_F(Backups, AFullBackupThenAnIncrementalOneSeededFromItWithPlansAround) {
  const DeviceContents second = first.changed();
  auto full_script = sim->add_script();
  lk::testkit::script_full_backup(*full_script, first);
  auto inc_script = sim->add_script();
  lk::testkit::script_incremental_backup(*inc_script, first, second);
  Program p(program());

  const fs::path one = dest("one");
  Json before = plan(p, one);
  EXPECT_EQ(before["result"]["mode"], "full") << before;
  EXPECT_EQ(before["result"]["resumeToken"], nullptr);
  Json accepted = start(p, "full-1", one);
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  EXPECT_EQ(accepted["result"]["planned"], "full");
  EXPECT_EQ(accepted["result"]["attempt"], 1);
  Json finished = p.event("backup.finished", "full-1");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  EXPECT_EQ(finished["data"]["error"], nullptr);
  EXPECT_EQ(finished["data"]["deviceIsFullBackup"], true);
  EXPECT_EQ(finished["data"]["finalizedBy"], "device");
  EXPECT_EQ(finished["data"]["verification"]["missing"], 0) << finished;
  // Every file the device sent, the four metadata uploads among them; the unreadable photo
  // is discarded as the profile discards it anyway.
  const Json& counted = finished["data"]["counters"]["attempt"];
  EXPECT_EQ(counted["filesReceived"], first.files.size() + 4) << counted;
  EXPECT_EQ(counted["filesKept"], first.kept().size() + 4) << counted;
  EXPECT_EQ(counted["filesDiscarded"], first.files.size() - first.kept().size()) << counted;
  EXPECT_EQ(counted["filesUnreadable"], 1) << counted;
  EXPECT_EQ(counted["hostErrors"], 0) << counted;
  EXPECT_TRUE(full_script->problems().empty()) << full_script->problems().front();
  std::vector<std::string> phases;
  for (const auto& e : p.events("backup.phase", "full-1"))
    phases.push_back(e["data"]["phase"].get<std::string>());
  EXPECT_EQ(phases,
            (std::vector<std::string>{"connecting", "negotiated", "requested", "device_deciding",
                                      "receiving", "moving", "verifying"}));
  const auto modes = p.events("backup.mode", "full-1");
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes.back()["data"]["effective"], "full");
  expect_snapshot(one, first);

  // Planned against the first snapshot, the next backup is incremental and reuses its kept
  // files, by links where the volume claims them.
  const std::string method = reuse_method();
  const fs::path snap1 = one / sim->udid();
  const auto base_before = hash_tree(snap1);
  const fs::path two = dest("two");
  const Json base = base_of(one, "full-1");
  Json after = plan(p, two, {{"base", base}});
  ASSERT_EQ(after["result"]["mode"], "incremental") << after;
  EXPECT_EQ(after["result"]["base"]["snapshotId"], "full-1") << after;
  EXPECT_EQ(after["result"]["reuse"]["method"], method) << after;
  EXPECT_EQ(after["result"]["reuse"]["files"], first.kept().size()) << after;

  accepted = start(p, "incr-1", two, {{"base", base}});
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  // The device is scripted for an incremental backup: anything else would keep it waiting.
  ASSERT_EQ(accepted["result"]["planned"], "incremental");
  finished = p.event("backup.finished", "incr-1");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  EXPECT_EQ(finished["data"]["deviceIsFullBackup"], false);
  EXPECT_EQ(finished["data"]["mode"]["base"]["method"], method) << finished;
  const Json& reused = finished["data"]["counters"]["attempt"];
  EXPECT_EQ(reused["filesReused"], first.kept().size()) << reused;
  EXPECT_EQ(reused["filesRemoved"], 1) << reused;
  EXPECT_EQ(reused["hostErrors"], 0) << reused;
  EXPECT_TRUE(inc_script->problems().empty()) << inc_script->problems().front();
  expect_snapshot(two, second);

  // An unchanged file is the base's own file when linked, a copy of it otherwise; a changed
  // one is always new. The base keeps its bytes, its files and their times.
  const auto now = hash_tree(two / sim->udid());
  const auto* contacts = first.find("Library/AddressBook/AddressBook.sqlitedb");
  const auto* movie = first.find("Library/SMS/Attachments/1b/01/VID_0002.MOV");
  EXPECT_EQ(now.at(blob(*contacts)).sha256, base_before.at(blob(*contacts)).sha256);
  EXPECT_EQ(now.at(blob(*contacts)).inode == base_before.at(blob(*contacts)).inode,
            method == "link");
  EXPECT_EQ(link_count(snap1 / blob(*contacts)), method == "link" ? 2u : 1u);
  EXPECT_NE(now.at(blob(*movie)).inode, base_before.at(blob(*movie)).inode);
  EXPECT_EQ(link_count(snap1 / blob(*movie)), 1u);
  lk::testkit::expect_same_tree(base_before, hash_tree(snap1));
}

// While a run waits on the device: a second start and a discard of its folder are refused,
// and a cancel of another run finds nothing to stop; the host's cancel stops it, resumable,
// its state kept; a start with the token of the run's end takes it to its end.
TEST_F(Backups, CancelledMidUploadRefusingOthersThenResumedWithTheToken) {
  auto hold = script_interrupted_then_whole();
  Program p(program());
  const fs::path root = dest("cancel");
  Json accepted = start_held(p, "run-c", root, *hold);
  ASSERT_FALSE(accepted.is_null());
  const std::string token = accepted["result"]["resumeToken"];

  Json second = start(p, "run-d", dest("other"));
  EXPECT_EQ(second["error"]["code"], "busy.backup_running") << second;
  EXPECT_EQ(second["error"]["message"], "a backup is already running") << second;
  Json refused = discard(p, root);
  EXPECT_EQ(refused["error"]["code"], "busy.backup_running") << refused;
  Json wrong = cancel(p, "run-x");
  EXPECT_EQ(wrong["result"]["status"], "not_running") << wrong;

  const std::string current = cancel_held(p, "run-c", *hold);
  // The same run folder; the token names the last record committed since.
  EXPECT_EQ(current.substr(0, 22), token.substr(0, 22));
  EXPECT_TRUE(fs::exists(root / ".lumenrik-run" / "journal.lkj"));

  resume_to_the_end(p, "run-c", root, current);
}

// A device names every file of its backup in one MoveItems. A graceful shutdown while the program
// works through a batch of 3,000 pairs ends the run within the grace period, cancelled and
// resumable, with what it moved committed; the next program resumes it to the end.
TEST_F(Backups, AShutdownDuringALongMoveBatchEndsTheRunInTimeAndItResumes) {
  const DeviceContents many = DeviceContents::many(sim->udid(), 3000, 64);
  lk::testkit::ScriptShape one_batch;
  one_batch.pairs_per_move = 0;
  lk::testkit::script_full_backup(*sim->add_script(), many, one_batch, std::nullopt);
  whole_ = sim->add_script();
  lk::testkit::script_full_backup(*whole_, many, {}, std::nullopt);
  const fs::path root = dest("long-move");
  std::optional<std::string> token;
  {
    Program p(program());
    ASSERT_EQ(start(p, "run-m", root)["result"]["accepted"], true);
    // Reported as the program takes up the batch, the only one of the run.
    ASSERT_FALSE(p.wait(
                      [](const Json& j) {
                        return j.value("event", "") == "backup.phase" &&
                               j["data"].value("phase", "") == "moving";
                      },
                      "the phase moving of run run-m")
                     .is_null());
    auto [answer, code] = p.shutdown("graceful");
    EXPECT_TRUE(answer.contains("result")) << answer;
    EXPECT_EQ(code, 0);
    // Reported before the shutdown's answer: the run ended within the grace period.
    const auto finished = p.events("backup.finished", "run-m");
    ASSERT_EQ(finished.size(), 1u) << "the run was not reported before the shutdown's answer";
    token = expect_resumable(finished[0], "cancelled");
  }
  Program next(program());
  resume_to_the_end(next, "run-m", root, token, 2, Json::object(), &many);
}

// A host that cancels a small run as the device's part ends (verification begins) is answered as
// the run then ends: "stopping", and the run ends cancelled and its resume completes without the
// device; or, once the run has begun to publish, "not_running", and the run completes. Never
// "stopping" and a completed run. Which of the two comes is the moment's; each round checks the
// one that came.
TEST_F(Backups, ACancelAsVerificationBeginsIsAnsweredAsTheRunEnds) {
  Program p(program());
  for (int round = 0; round < 2; ++round) {
    const std::string run_id = "run-v" + std::to_string(round);
    SCOPED_TRACE(run_id);
    const fs::path root = dest(run_id);
    lk::testkit::script_full_backup(*sim->add_script(), first);
    ASSERT_EQ(start(p, run_id, root)["result"]["accepted"], true);
    ASSERT_FALSE(p.wait(
                      [&](const Json& j) {
                        return j.value("event", "") == "backup.phase" &&
                               j.value("runId", "") == run_id &&
                               j["data"].value("phase", "") == "verifying";
                      },
                      "the phase verifying of run " + run_id)
                     .is_null());
    const Json answer = cancel(p, run_id);
    const Json finished = p.event("backup.finished", run_id);
    const std::string status = answer["result"].value("status", "");
    if (status == "not_running") {
      EXPECT_EQ(finished["data"]["outcome"], "completed") << finished;
      expect_snapshot(root, first);
      continue;
    }
    ASSERT_EQ(status, "stopping") << answer;
    const std::string token = expect_resumable(finished, "cancelled");
    Json accepted = start(p, run_id, root, {{"resumeToken", token}});
    ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
    EXPECT_EQ(accepted["result"]["planned"], "resume");
    Json resumed = p.event("backup.finished", run_id);
    ASSERT_EQ(resumed["data"]["outcome"], "completed") << resumed;
    expect_snapshot(root, first);
  }
}

// A cancelled run is discarded with a token of its own, the one its start gave or the one its
// end gave (another run's token is refused): its state folder and part files go, and the
// folder no longer plans a resume.
TEST_F(Backups, AnUnfinishedRunIsDiscarded) {
  Program p(program());
  for (const bool end_token : {false, true}) {
    SCOPED_TRACE(end_token ? "the token of the end" : "the token of the start");
    auto hold = script_interrupted();
    const fs::path root = dest(end_token ? "discard-end" : "discard-start");
    Json accepted = start_held(p, "run-x", root, *hold);
    ASSERT_FALSE(accepted.is_null());
    const std::string ended = cancel_held(p, "run-x", *hold);
    const std::string token =
        end_token ? ended : accepted["result"]["resumeToken"].get<std::string>();
    ASSERT_FALSE(token.empty());

    Json other = discard(p, root, {{"resumeToken", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB"}});
    EXPECT_EQ(other["error"]["code"], "backup.resume_other_run") << other;
    ASSERT_TRUE(fs::exists(root / ".lumenrik-run"));
    Json removed = discard(p, root, {{"resumeToken", token}});
    ASSERT_TRUE(removed.contains("result")) << removed;
    EXPECT_GT(removed["result"]["removedBytes"].get<std::uint64_t>(), 0u) << removed;
    EXPECT_FALSE(fs::exists(root / ".lumenrik-run"));
    for (const auto& e : fs::recursive_directory_iterator(root))
      EXPECT_FALSE(e.path().string().ends_with(".lk-part")) << e.path();
    Json planned = plan(p, root, {{"resumeToken", token}});
    EXPECT_NE(planned["result"]["mode"], "resume") << planned;
  }
}

// Two programs on one cancelled run: program B's resume of it is under way (its device held
// mid-upload) when program A asks to discard it. A is refused as busy and removes nothing; B goes
// on to the end.
TEST_F(Backups, AResumeUnderWayRefusesADiscardOfTheRunByAnotherProgram) {
  auto first_hold = script_interrupted();
  auto resume_hold = Hold::make(kMidUpload);
  holds_.push_back(resume_hold);
  lk::testkit::ScriptShape held;
  held.before_file = resume_hold->hook();
  auto resumed = sim->add_script();
  lk::testkit::script_full_backup(*resumed, first, held, std::nullopt);
  const fs::path root = dest("resuming");
  Program b(program());
  ASSERT_FALSE(start_held(b, "run-s", root, *first_hold).is_null());
  const std::string token = cancel_held(b, "run-s", *first_hold);
  ASSERT_FALSE(start_held(b, "run-s", root, *resume_hold, {{"resumeToken", token}}).is_null());

  {
    Program a(program());
    Json refused = discard(a, root, {{"resumeToken", token}});
    EXPECT_EQ(refused["error"]["code"], "busy.backup_running") << refused;
    EXPECT_TRUE(fs::exists(root / ".lumenrik-run" / "journal.lkj"));
    EXPECT_TRUE(fs::exists(root / ".lumenrik-run" / "lock"));
  }
  resume_hold->release();
  Json finished = b.event("backup.finished", "run-s");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  EXPECT_TRUE(resumed->problems().empty()) << resumed->problems().front();
  expect_snapshot(root, first);
}

// Plans of a folder from the program whose backup runs there, while the device holds the run
// and then again and again while it receives, moves, verifies and publishes: each answers the
// run's lock (or, once it is published, what the folder holds), and the backup ends whole.
TEST_F(Backups, PlansFromTheSameProgramBesideItsRunningBackupLeaveItWhole) {
  auto hold = script_interrupted(1);
  Program p(program());
  const fs::path root = dest("planned");
  ASSERT_FALSE(start_held(p, "run-p", root, *hold).is_null());
  for (int i = 0; i < 3; ++i) {
    Json held = plan(p, root);
    EXPECT_TRUE(lock_reason(held)) << held;
  }
  hold->release();
  const int asked = keep_asking([&] { return ended(p, "run-p"); },
                                [&] { expect_plan_beside_a_run(plan(p, root)); }, 500);
  RecordProperty("plans", asked);
  Json finished = finished_event(p, "run-p");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  expect_snapshot(root, first);
}

// Another program plans and discards the folder again and again while a backup starts there
// and runs to its end. A start that a discard's hold on the folder refuses is asked again; after
// five refusals the other program waits between two of its rounds for the next start, which
// nothing holds the folder against then, and goes on once it is answered. The backup accepted
// ends whole, and every refusal on either side is busy.
TEST_F(Backups, PlansAndDiscardsFromAnotherProgramBesideABackupLeaveItWhole) {
  auto script = sim->add_script();
  lk::testkit::script_full_backup(*script, first);
  const fs::path root = dest("beside");
  Program runner(program());
  std::atomic<bool> over{false};
  std::promise<void> asking;
  int asked = 0;
  // The other program's pause between rounds: asked for, reached, and its end.
  std::mutex m;
  std::condition_variable cv;
  bool pause = false;
  bool paused = false;
  bool other_done = false;
  std::thread other([&] {
    Program a(program());
    asked = keep_asking([&] { return over.load(); },
                        [&] {
                          {
                            std::unique_lock lk(m);
                            if (pause) {
                              paused = true;
                              cv.notify_all();
                              cv.wait(lk, [&] { return !pause; });
                              paused = false;
                            }
                          }
                          expect_plan_beside_a_run(plan(a, root));
                          expect_done_or_busy(discard(a, root));
                          if (asked++ == 0) asking.set_value();
                        },
                        400);
    if (asked == 0) asking.set_value();
    std::lock_guard lk(m);
    other_done = true;
    cv.notify_all();
  });
  asking.get_future().wait();
  Json accepted;
  int refused = 0;
  for (; refused < 5; ++refused) {
    accepted = start(runner, "run-b", root);
    expect_done_or_busy(accepted);
    if (accepted["result"]["accepted"] == true) break;
  }
  if (accepted["result"]["accepted"] != true) {
    {
      std::unique_lock lk(m);
      pause = true;
      EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return paused || other_done; }))
          << "the other program never came to the end of a round";
    }
    accepted = start(runner, "run-b", root);
    {
      std::lock_guard lk(m);
      pause = false;
      cv.notify_all();
    }
  }
  if (accepted["result"]["accepted"] == true) {
    Json finished = runner.event("backup.finished", "run-b");
    EXPECT_EQ(finished["data"]["outcome"], "completed") << finished;
  }
  over = true;
  other.join();
  RecordProperty("plans and discards", asked);
  RecordProperty("starts refused", refused);
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  EXPECT_TRUE(script->problems().empty()) << script->problems().front();
  expect_snapshot(root, first);
}

// Two programs start backups into one fresh folder at the same moment, a few rounds: one is
// accepted and ends whole, the other is refused as busy. The device holds the run accepted
// until both have answered, so that the refusal meets a run at work however fast it runs.
TEST_F(Backups, TwoProgramsStartingIntoOneFreshFolderAtOnce) {
  Program a(program());
  Program b(program());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto hold = Hold::make(1);
    holds_.push_back(hold);
    lk::testkit::ScriptShape held;
    held.before_file = hold->hook();
    auto script = sim->add_script();
    lk::testkit::script_full_backup(*script, first, held, std::nullopt);
    const fs::path root = dest("together-" + std::to_string(round));
    const std::string ra = "a-" + std::to_string(round);
    const std::string rb = "b-" + std::to_string(round);
    a.send(start_request(ra, root));
    b.send(start_request(rb, root));
    Json answers[] = {a.response("start-" + ra), b.response("start-" + rb)};
    int accepted = 0;
    for (Json& answer : answers) {
      expect_done_or_busy(answer);
      if (answer["result"]["accepted"] == true) ++accepted;
    }
    ASSERT_EQ(accepted, 1) << answers[0] << answers[1];
    hold->release();
    const bool first_won = answers[0]["result"]["accepted"] == true;
    Json finished = first_won ? a.event("backup.finished", ra) : b.event("backup.finished", rb);
    ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
    EXPECT_TRUE(script->problems().empty()) << script->problems().front();
    expect_snapshot(root, first);
  }
}

// A device that asks for what cannot be done, once it has uploaded everything and before its
// own moves: each request below is answered with a file error and touches nothing. None is the
// destination's failure: the backup completes verified with the device's files, and nothing
// beside the device's folder changes, in the destination or outside it.
TEST_F(Backups, ADeviceAskingForWhatCannotBeDoneStillCompletesVerified) {
  using lk::wire::plist::Array;
  using lk::wire::plist::DictEntry;
  using lk::wire::plist::Dictionary;
  using lk::wire::plist::Value;
  const fs::path root = dest("asks");
  const fs::path outside = dest("outside");
  // A folder of the host's beside the device's, made once the run holds the destination (a
  // start refuses a folder that is not empty).
  const fs::path beside = root / "other";
  std::ofstream(outside / "keep") << "the host's own";
  const std::string udid = sim->udid();
  const std::string out = udid + "/../../outside";
  const std::string state = udid + "/../.lumenrik-run";
  const std::string staged = udid + "/Snapshot";
  // The same ways out with Windows' own separator: on Linux each is one name beside the device's
  // folder, refused as well.
  const std::string out_back = udid + "\\..\\..\\outside";
  const std::string state_back = udid + "\\..\\.lumenrik-run";

  const auto download = [](std::string path) {
    return Array{Value("DLMessageDownloadFiles"), Value(Array{Value(std::move(path))}),
                 Value(Dictionary{}), Value(61.0)};
  };
  const auto remove = [](std::string path) {
    return Array{Value("DLMessageRemoveItems"), Value(Array{Value(std::move(path))}),
                 Value(Dictionary{}), Value(62.0)};
  };
  const auto make_folder = [](std::string path) {
    return Array{Value("DLMessageCreateDirectory"), Value(std::move(path)), Value(Dictionary{}),
                 Value(63.0)};
  };
  const auto move = [](std::string from, std::string to) {
    return Array{Value("DLMessageMoveItems"),
                 Value(Dictionary::from_entries({DictEntry{std::move(from), Value(std::move(to))}})),
                 Value(Dictionary{}), Value(64.0)};
  };
  const auto copy = [](std::string from, std::string to) {
    return Array{Value("DLMessageCopyItem"), Value(std::move(from)), Value(std::move(to))};
  };
  struct Ask {
    const char* what;
    Array message;
    bool downloads;
  };
  const std::vector<Ask> asks = {
      {"a download outside the destination", download(out + "/keep"), true},
      {"a download by the host's own path", download(host_path(outside / "keep")), true},
      {"a download beside the device's folder", download("other/keep"), true},
      {"a download of the run's journal", download(state + "/journal.lkj"), true},
      {"a removal outside the destination", remove(out), false},
      {"a removal of the state folder", remove(state), false},
      {"a removal beside the device's folder", remove("other"), false},
      {"a download outside by backslashes", download(out_back + "\\keep"), true},
      {"a folder outside the destination", make_folder(out + "/made"), false},
      {"a folder outside by backslashes", make_folder(out_back + "\\made"), false},
      {"a folder in the state folder", make_folder(state + "/made"), false},
      {"a move onto the run's journal", move(staged + "/Manifest.db", state + "/journal.lkj"),
       false},
      {"a move outside the destination", move(staged + "/Manifest.db", out + "/keep"), false},
      {"a move onto the journal by backslashes",
       move(staged + "/Manifest.db", state_back + "\\journal.lkj"), false},
      {"a copy outside the destination", copy(staged + "/Manifest.db", out + "/copied"), false},
      {"a copy of a folder into itself", copy(staged, staged + "/copy"), false},
      {"a move onto the folder that holds its source", move(staged + "/Manifest.plist", staged),
       false},
      {"a move of a file never sent", move(staged + "/ff/never-sent", udid + "/ff/never-sent"),
       false},
  };
  lk::testkit::ScriptShape shape;
  shape.before_moves = [&asks, beside](lk::testkit::Mb2Sim& s) {
    s.step("make a folder beside the device's", [beside](auto&) {
      fs::create_directories(beside);
      std::ofstream(beside / "keep") << "another folder's own";
      return fs::exists(beside / "keep");
    });
    for (const Ask& ask : asks) {
      s.send_message(ask.message);
      if (ask.downloads) s.expect_download();
      s.expect_status();
    }
  };
  auto script = sim->add_script();
  lk::testkit::script_full_backup(*script, first, shape);
  const auto outside_before = hash_tree(outside);

  Program p(program());
  Json accepted = start(p, "run-asks", root);
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  Json finished = p.event("backup.finished", "run-asks");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  EXPECT_EQ(finished["data"]["error"], nullptr) << finished;
  EXPECT_EQ(finished["data"]["verification"]["missing"], 0) << finished;
  ASSERT_TRUE(script->wait_finished());
  EXPECT_TRUE(script->problems().empty()) << script->problems().front();
  // Each of those requests, and nothing else, was answered with a file error; no download
  // carried a byte.
  std::vector<std::string> refused;
  for (const auto& st : script->statuses())
    if (st.code.to_string() != "0") refused.push_back(st.text);
  EXPECT_EQ(refused.size(), asks.size()) << ::testing::PrintToString(refused);
  for (const auto& files : script->downloads())
    for (const auto& f : files) EXPECT_TRUE(f.data.empty()) << f.path;
  expect_snapshot(root, first);
  EXPECT_FALSE(fs::exists(root / udid / "Snapshot"));
  lk::testkit::expect_same_tree(outside_before, hash_tree(outside));
  std::ifstream kept(beside / "keep");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "another folder's own");
  // Not even an empty folder was made there.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(beside), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace e2e
