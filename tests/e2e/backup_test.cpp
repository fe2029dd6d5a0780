// Backups through the Linux program against the simulated device, beside the scenarios it
// shares with the Windows program (backup_common_test.cpp): runs that end early (device
// detached, program killed, disk full, shutdown) and are resumed with their token, a verified
// run left unretired, a resume token with a mode for new runs, a link planted in the device
// folder, and backup disks that are pulled, whose FUSE driver dies or that turn read-only
// mid-run. Each checks what the host sees and the snapshot's files against the device's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backup_runs.hpp"
#include "lk/base/platform.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "shell.hpp"

namespace e2e {

Launch Backups::launch(std::uint16_t port) {
  return {{MORVEL_BIN, "--usbmuxd", "127.0.0.1:" + std::to_string(port)},
          {{"USBMUXD_SOCKET_ADDRESS", std::nullopt}}};
}
std::string Backups::host_path(const std::filesystem::path& p) { return p.string(); }
std::string Backups::reuse_method() { return "link"; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = lk::base::Json;
using lk::testkit::BackupDeviceSim;
using lk::testkit::hash_tree;

TEST_F(Backups, TheDeviceDetachedMidRunThenResumed) {
  auto hold = script_interrupted_then_whole();
  Program p(program());
  watch_devices(p);
  const fs::path root = dest("detach");
  ASSERT_FALSE(start_held(p, "run-u", root, *hold).is_null());
  detach_seen(p);
  Json finished = p.event("backup.finished", "run-u");
  const std::string token = expect_resumable(finished, "device.disconnected");
  EXPECT_EQ(finished["data"]["error"]["detail"]["evidence"], "detach_event") << finished;
  hold->release();
  attach_seen(p);
  resume_to_the_end(p, "run-u", root, token);
}

// A device unplugged at the same point of its upload, attempt after attempt: the attempts that
// bring nothing new count toward the cap, and the one that reaches it ends the run without a
// token. A host that then follows the answers is told the same by the plan and the start,
// discards the run, and the next start into the folder makes a whole backup.
TEST_F(Backups, AHostFollowingTheAnswersPastTheAttemptCapReachesABackup) {
  Program p(program());
  watch_devices(p);
  const fs::path root = dest("capped");
  std::optional<std::string> token;
  Json last;
  // The first attempt brings the files before the cut, the others nothing but, once, the file in
  // flight at the cut (whether it lands before the detach is seen depends on timing): five
  // attempts without progress come within seven.
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE("attempt " + std::to_string(n));
    auto hold = script_interrupted();
    Json extra = Json::object();
    if (token) extra["resumeToken"] = *token;
    const std::string run = "run-cap-" + std::to_string(n);
    ASSERT_FALSE(start_held(p, run, root, *hold, extra).is_null());
    detach_seen(p);
    last = p.event("backup.finished", run);
    hold->release();
    attach_seen(p);
    Json d = last.value("data", Json::object());
    EXPECT_EQ(d["error"]["code"], "device.disconnected") << last;
    if (d["resumable"] != true) break;
    token = expect_resumable(last, "device.disconnected");
  }
  Json d = last.value("data", Json::object());
  ASSERT_EQ(d["resumable"], false) << "no attempt reached the cap: " << last;
  EXPECT_FALSE(d.contains("resumeToken") && !d["resumeToken"].is_null()) << last;
  EXPECT_FALSE(d["error"]["detail"].contains("resumeToken")) << last;

  // No answer offers what another refuses: the plan and a start (with the last token offered,
  // or in mode auto) say alike that the run cannot go on.
  Json planned = plan(p, root);
  EXPECT_EQ(planned["error"]["code"], "backup.resume_unusable") << planned;
  EXPECT_EQ(planned["error"]["detail"]["check"], "R9") << planned;
  for (const bool with_token : {true, false}) {
    Json refused = start(p, with_token ? "run-token" : "run-auto", root,
                         with_token ? Json{{"resumeToken", *token}} : Json::object());
    EXPECT_EQ(refused["error"]["code"], "backup.resume_unusable") << refused;
    EXPECT_EQ(refused["error"]["detail"]["check"], "R9") << refused;
  }

  // The host discards the run, its snapshot folder with it; the folder then takes a new backup.
  Json removed = discard(p, root);
  ASSERT_TRUE(removed.contains("result")) << removed;
  EXPECT_FALSE(fs::exists(root / sim->udid()));
  planned = plan(p, root);
  EXPECT_EQ(planned["result"]["mode"], "full") << planned;
  lk::testkit::script_full_backup(*sim->add_script(), first, {}, std::nullopt);
  Json accepted = start(p, "run-new", root);
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  EXPECT_EQ(accepted["result"]["planned"], "full") << accepted;
  Json finished = p.event("backup.finished", "run-new");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  expect_snapshot(root, first);
}

TEST_F(Backups, AProgramKilledMidUploadIsResumedByTheNext) {
  auto hold = script_interrupted_then_whole();
  const fs::path root = dest("killed");
  {
    Program p(program());
    ASSERT_FALSE(start_held(p, "run-k", root, *hold).is_null());
    p.kill_hard();
  }
  hold->release();
  Program next(program());
  resume_to_the_end(next, "run-k", root, std::nullopt);
}

// SIGTERM and SIGINT end the program as a kill does: nothing is answered or reported after
// them, no "backup.finished" comes, and the next program resumes the run.
TEST_F(Backups, SigtermAndSigintEndTheProgramAsAKillDoes) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    for (auto& h : holds_) h->release();
    sim = BackupDeviceSim::start();
    ASSERT_NE(sim, nullptr);
    auto hold = script_interrupted_then_whole();
    const std::string run_id = "run-sig" + std::to_string(sig);
    const fs::path root = dest(run_id);
    {
      Program p(program());
      ASSERT_FALSE(start_held(p, run_id, root, *hold).is_null());
      auto [rest, code] = p.end_by_signal(sig);
      EXPECT_EQ(code, 128 + sig);
      for (const Json& line : rest) EXPECT_NE(line.value("event", ""), "backup.finished") << line;
    }
    hold->release();
    Program next(program());
    resume_to_the_end(next, run_id, root, std::nullopt);
  }
}

// The writer's free-space guard: with a threshold above the destination's free space the
// first file written fails the run with critical space, resumable; with room it resumes.
TEST_F(Backups, ADiskBelowTheCriticalSpaceEndsTheRunResumably) {
  lk::testkit::script_full_backup(*sim->add_script(), first, {}, std::nullopt);
  whole_ = sim->add_script();
  lk::testkit::script_full_backup(*whole_, first, {}, std::nullopt);
  Program p(program());
  const fs::path root = dest("space");
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(root.c_str(), &vfs), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  Json accepted = start(p, "run-s", root, {{"criticalFreeBytes", free + (1ULL << 40)}});
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  Json finished = p.event("backup.finished", "run-s");
  const std::string token = expect_resumable(finished, "destination.critical_space");
  EXPECT_GT(finished["data"]["error"]["detail"]["freeBytes"].get<std::uint64_t>(), 0u) << finished;
  resume_to_the_end(p, "run-s", root, token);
}

// A shutdown while a backup runs: in mode "graceful" the run is cancelled and reported before
// the answer; in mode "now" the program answers at once. Either way it exits with 0 and the
// next program resumes the run.
TEST_F(Backups, AShutdownDuringABackupInBothModes) {
  for (const std::string mode : {"graceful", "now"}) {
    SCOPED_TRACE(mode);
    for (auto& h : holds_) h->release();
    sim = BackupDeviceSim::start();
    ASSERT_NE(sim, nullptr);
    auto hold = script_interrupted_then_whole();
    const fs::path root = dest("shutdown-" + mode);
    std::optional<std::string> token;
    {
      Program p(program());
      ASSERT_FALSE(start_held(p, "run-" + mode, root, *hold).is_null());
      const auto t0 = std::chrono::steady_clock::now();
      auto [answer, code] = p.shutdown(mode);
      EXPECT_TRUE(answer.contains("result")) << answer;
      EXPECT_EQ(code, 0);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
      if (mode == "graceful") {
        const auto finished = p.events("backup.finished", "run-" + mode);
        ASSERT_EQ(finished.size(), 1u);
        token = expect_resumable(finished[0], "cancelled");
      }
    }
    hold->release();
    Program next(program());
    resume_to_the_end(next, "run-" + mode, root, token);
  }
}

// What a program killed after a run was verified and journaled complete, before it retired the
// state folder, leaves beside the published snapshot: the journal ending in the verification
// and the completion, and a lock file nobody holds.
void leave_unretired_state_folder(const fs::path& root, const std::string& udid,
                                  const std::string& run_id) {
  namespace store = lk::store;
  store::OsFs os;
  fs::create_directories(store::state_dir(root));
  store::JournalHeader header;
  header.engine = "e2e";
  header.run_folder_id = "4e2a6c1b9d0f47e8a3b5c7d9e1f30a42";
  header.udid = udid;
  header.keep_list = "lumenrik-messages-v1";
  header.planned_mode = "full";
  auto journal = store::create_journal(os, store::journal_path(root), header);
  ASSERT_TRUE(journal) << journal.error().display();
  using store::Record;
  // The metadata in place as the run received them.
  for (const Record& r :
       {Record(Record::AttemptStarted{1, run_id, "2026-12-14T01:00:00Z", "full"}),
        Record(Record::Phase{store::PhaseMarker::UploadStarted})}) {
    ASSERT_TRUE(store::append_record(*journal, r));
  }
  for (const char* name : {"Status.plist", "Manifest.plist", "Manifest.db"}) {
    auto digest = store::sha256_file(os, root / udid / name);
    ASSERT_TRUE(digest) << name;
    ASSERT_TRUE(store::append_record(
        *journal, Record::Kept{udid + "/" + name, digest->size, digest->sha256, ""}));
  }
  for (const Record& r : {
        Record(Record::Phase{store::PhaseMarker::ManifestReceived}),
        Record(Record::FinalStatus{0, std::nullopt}),
        Record(Record::Verification{true,
                                    "kept 5/5, missing 0, unexpected 0, size mismatch 0, "
                                    "changed not delivered 0, sms.db ok"}),
        Record(Record::Completed{})}) {
    ASSERT_TRUE(store::append_record(*journal, r));
  }
  ASSERT_TRUE(store::commit_journal(*journal, os));
  lk::testkit::write_bytes(store::lock_path(root), "4242 " + run_id + "\n");
}

// Killed between journaling the completion and retiring the state folder, a verified run is
// still published by the documented recovery: the plan offers only finalizing it, with a
// token, and a start with that token, or in mode auto without one, publishes it without the
// device and reports a completed run. The snapshot is left as it was.
TEST_F(Backups, AVerifiedRunLeftUnretiredIsPublishedByTheNextStart) {
  lk::testkit::script_full_backup(*sim->add_script(), first);
  Program p(program());
  watch_devices(p);
  const fs::path root = dest("unretired");
  Json accepted = start(p, "run-f", root);
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  ASSERT_EQ(p.event("backup.finished", "run-f")["data"]["outcome"], "completed");
  const auto published = hash_tree(root / sim->udid());

  // Published and retired: a host that missed the end is told by the plan what a start tells
  // it, and that the folder holds a finished snapshot.
  Json refused_plan = plan(p, root);
  ASSERT_TRUE(refused_plan.contains("error")) << refused_plan;
  EXPECT_EQ(refused_plan["error"]["code"], "destination.not_empty") << refused_plan;
  EXPECT_EQ(refused_plan["error"]["detail"]["finishedSnapshot"], true) << refused_plan;
  Json refused_start = start(p, "run-again", root);
  ASSERT_TRUE(refused_start.contains("error")) << refused_start;
  EXPECT_EQ(refused_start["error"]["code"], refused_plan["error"]["code"]) << refused_start;
  lk::testkit::expect_same_tree(published, hash_tree(root / sim->udid()));

  for (const bool with_token : {true, false}) {
    SCOPED_TRACE(with_token ? "the plan's token" : "mode auto without a token");
    leave_unretired_state_folder(root, sim->udid(), "run-f");
    Json planned = plan(p, root);
    EXPECT_EQ(planned["result"]["mode"], "finalize_only") << planned;
    ASSERT_TRUE(planned["result"]["resumeToken"].is_string()) << planned;

    detach_seen(p);
    const std::string run = with_token ? "publish-1" : "publish-2";
    Json extra = Json::object();
    if (with_token) extra["resumeToken"] = planned["result"]["resumeToken"];
    accepted = start(p, run, root, extra);
    ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
    EXPECT_EQ(accepted["result"]["planned"], "resume");
    EXPECT_EQ(accepted["result"]["attempt"], 2);
    Json finished = p.event("backup.finished", run);
    const Json& d = finished["data"];
    EXPECT_EQ(d["outcome"], "completed") << finished;
    EXPECT_EQ(d["error"], nullptr) << finished;
    EXPECT_EQ(d["resumable"], false) << finished;
    EXPECT_EQ(d["verification"]["missing"], 0) << finished;
    EXPECT_EQ(d["snapshotState"], "finished") << finished;
    EXPECT_FALSE(fs::exists(root / ".lumenrik-run"));
    EXPECT_FALSE(fs::exists(root / ".lumenrik-run.lk-part"));
    lk::testkit::expect_same_tree(published, hash_tree(root / sim->udid()));
    attach_seen(p);
  }
}

// A resume token sent with a mode that only ever starts a new run is refused for the mode,
// and nothing in the folder changes; with mode auto the same token resumes the run.
TEST_F(Backups, AResumeTokenWithAModeForNewRunsIsRefusedForTheMode) {
  auto hold = script_interrupted_then_whole();
  Program p(program());
  const fs::path root = dest("mode");
  ASSERT_FALSE(start_held(p, "run-m", root, *hold).is_null());
  const std::string token = cancel_held(p, "run-m", *hold);

  const auto before = hash_tree(root);
  for (const std::string mode : {"incremental", "full"}) {
    SCOPED_TRACE(mode);
    Json refused = start(p, "run-m", root, {{"resumeToken", token}, {"mode", mode}});
    EXPECT_EQ(refused["error"]["code"], "request.invalid") << refused;
    EXPECT_EQ(refused["error"]["detail"]["reason"], "mode") << refused;
    EXPECT_EQ(refused["error"]["message"],
              "mode \"" + mode +
                  "\" cannot continue a run: with a resume token the mode is \"resume\" or "
                  "\"auto\"")
        << refused;
  }
  lk::testkit::expect_same_tree(before, hash_tree(root));

  resume_to_the_end(p, "run-m", root, token);
}

std::size_t part_files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".lk-part";
  return n;
}

// A journal that is not a regular file (a FIFO) is one condition, and the plan and the start
// answer it with one code: the store's I/O error, as the error conversion maps it. Neither
// waits in the open for a writer.
TEST_F(Backups, AJournalThatIsNoRegularFileGetsOneAnswerFromPlanAndStart) {
  const fs::path root = dest("fifo");
  fs::create_directories(root / ".lumenrik-run");
  ASSERT_EQ(::mkfifo((root / ".lumenrik-run" / "journal.lkj").c_str(), 0600), 0);
  Program p(program());
  Json planned = plan(p, root);
  EXPECT_EQ(planned["error"]["code"], "destination.write_failed") << planned;
  Json started = start(p, "run-fifo", root);
  EXPECT_EQ(started["error"]["code"], planned["error"]["code"]) << started;
  for (const Json* answer : {&planned, &started}) {
    EXPECT_NE((*answer)["error"]["message"].get<std::string>().find("not a regular file"),
              std::string::npos)
        << *answer;
  }
}

// Lets a stopped program go on, whatever the test's end.
struct Resumes {
  pid_t pid;
  ~Resumes() { ::kill(pid, SIGCONT); }
};

// Stops a child of this process and returns once every thread of it has stopped: the signal
// is only queued by kill(), and a thread may finish a removal meanwhile. The stop is not
// consumed (WNOWAIT), and an exit instead is left for the child's own wait. True when it
// stopped.
bool stop_and_wait(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return false;
  return info.si_code == CLD_STOPPED;
}

// Two programs on one cancelled run: program A discards it while program B resumes it with its
// token. The order is made, not waited for: A is stopped (SIGSTOP, and waited for until all its
// threads are) at the first part file its discard removes, seen through inotify, with thousands
// still to go. By then the run's state folder is gone (it goes aside before any part file) and A
// holds the lock inside the retired folder: B finds a discard at work, is refused busy, and takes
// nothing of A's; A then goes on and removes the rest. (The other order, a resume under way when a discard
// comes, both programs run:
// backup_common_test.cpp.)
TEST_F(Backups, ADiscardUnderWayRefusesAResumeOfTheRunByAnotherProgram) {
  auto hold = script_interrupted_then_whole();
  const fs::path root = dest("discarding");
  Program a(program());
  ASSERT_FALSE(start_held(a, "run-r", root, *hold).is_null());
  const std::string token = cancel_held(a, "run-r", *hold);
  const fs::path leftovers = root / "leftovers";
  fs::create_directories(leftovers);
  constexpr std::size_t kParts = 4000;
  for (std::size_t i = 0; i < kParts; ++i)
    std::ofstream(leftovers / (std::to_string(i) + ".lk-part")) << "left";

  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, leftovers.c_str(), IN_DELETE), 0);
  const Json discard_id = "discard-under-way";
  a.send(Json{{"id", discard_id},
              {"method", "backup.discard"},
              {"params", {{"snapshotPath", host_path(root)}, {"resumeToken", token}}}});
  pollfd removal{watch, POLLIN, 0};
  const int seen = ::poll(&removal, 1, 30000);
  Resumes goes_on{a.pid()};
  const bool stopped = stop_and_wait(a.pid());
  ::close(watch);
  ASSERT_TRUE(stopped) << "program A did not stop";
  ASSERT_EQ(seen, 1) << "the discard removed no part file";
  const std::size_t left = part_files_in(leftovers);
  ASSERT_GT(left, 0u) << "the discard was done before it could be stopped";
  ASSERT_FALSE(fs::exists(root / ".lumenrik-run")) << "part files went before the run did";

  {
    Program b(program());
    Json refused = start(b, "run-r", root, {{"resumeToken", token}});
    EXPECT_EQ(refused["error"]["code"], "busy.backup_running") << refused;
  }
  EXPECT_EQ(part_files_in(leftovers), left);
  EXPECT_FALSE(fs::exists(root / ".lumenrik-run"));

  ::kill(a.pid(), SIGCONT);
  Json removed = a.response(discard_id);
  ASSERT_TRUE(removed.contains("result")) << removed;
  EXPECT_GT(removed["result"]["removedBytes"].get<std::uint64_t>(), 0u) << removed;
  EXPECT_EQ(part_files_in(leftovers), 0u);
  EXPECT_FALSE(fs::exists(root / ".lumenrik-run"));
  EXPECT_FALSE(fs::exists(root / ".lumenrik-run.lk-part"));
}

// Everything below a folder with its kind and bytes, links as their targets.
std::map<std::string, std::string> tree_of(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), top).string();
    if (it->is_symlink()) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// Another local user swaps a link into the device folder while a backup runs, and the device
// then lists it, makes a folder through it, removes a file through it and asks for a host file
// through it. Nothing outside is listed, made, removed or sent; each request is answered with
// a file error, and the download that cannot even be looked at ends the run as failed.
TEST_F(Backups, ALinkPlantedInTheDeviceFolderLeadsNowhere) {
  using lk::wire::plist::Array;
  using lk::wire::plist::Dictionary;
  using lk::wire::plist::Value;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "secret") << "the host's secret";
  std::ofstream(outside / "victim") << "must stay";
  std::ofstream(outside / "folder" / "inner") << "inner";
  const auto before = tree_of(outside);
  const fs::path root = dest("leak");
  const std::string udid = sim->udid();
  const std::string leak = udid + "/leak";

  auto script = sim->add_script();
  script->version_exchange().hello().expect_process_message();
  script
      ->send_message(
          Array{Value("DLMessageCreateDirectory"), Value(udid), Value(Dictionary{}), Value(1.0)})
      .expect_status();
  script->step("plant a link in the device folder", [outside, root, udid](auto&) {
    std::error_code ec;
    fs::create_directory_symlink(outside, root / udid / "leak", ec);
    return !ec;
  });
  script->send_message(Array{Value("DLContentsOfDirectory"), Value(leak)}).expect_status();
  script
      ->send_message(Array{Value("DLMessageCreateDirectory"), Value(leak + "/made"),
                           Value(Dictionary{}), Value(2.0)})
      .expect_status();
  script
      ->send_message(Array{Value("DLMessageRemoveItems"), Value(Array{Value(leak + "/victim")}),
                           Value(Dictionary{}), Value(3.0)})
      .expect_status();
  script
      ->send_message(Array{Value("DLMessageDownloadFiles"), Value(Array{Value(leak + "/secret")}),
                           Value(Dictionary{}), Value(4.0)})
      .expect_download()
      .expect_status()
      .send_message(lk::testkit::final_result_message(0))
      .expect_disconnect();

  Program p(program());
  Json accepted = start(p, "run-leak", root);
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  Json finished = p.event("backup.finished", "run-leak");
  EXPECT_EQ(finished["data"]["outcome"], "failed") << finished;
  ASSERT_TRUE(script->wait_finished());
  EXPECT_EQ(tree_of(outside), before);

  const auto statuses = script->statuses();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0].code.bits(), 0u) << statuses[0].text;
  // The listing names nothing of the outside; the folder and the removal fail.
  const std::string listing = lk::testkit::plist_text(Value(statuses[1].payload));
  for (const char* name : {"secret", "victim", "folder"})
    EXPECT_EQ(listing.find(name), std::string::npos) << listing;
  EXPECT_NE(statuses[2].code.bits(), 0u) << statuses[2].text;
  EXPECT_NE(statuses[3].code.bits(), 0u) << statuses[3].text;
  for (const auto& files : script->downloads())
    for (const auto& f : files) EXPECT_TRUE(f.data.empty()) << f.path;
}

// A small volume on a loop device of its own, mounted at a folder: a backup disk, made by `mkfs`
// and mounted by `mount` (each a command that the image, or the device and the folder,
// follow). Mounted again after a lazy unmount, the device gives the same volume, also while what
// the program still held of it keeps the unmounted one alive. Unmounted and let go at the end.
class LoopVolume {
 public:
  // None, and why, where no volume can be made and mounted here.
  static std::unique_ptr<LoopVolume> make(const fs::path& image, const fs::path& at,
                                          std::string& why,
                                          const std::string& mkfs = "mkfs.ext4 -q -F",
                                          const std::string& mount = "mount") {
    if (shell("truncate -s 64M " + quoted(image), &why) != 0 ||
        shell(mkfs + " " + quoted(image), &why) != 0)
      return nullptr;
    std::string device;
    if (shell("losetup -f --show " + quoted(image), &device) != 0) {
      why = device;
      return nullptr;
    }
    auto volume = std::unique_ptr<LoopVolume>(new LoopVolume(device, at, mount));
    if (!volume->mount(&why)) return nullptr;
    return volume;
  }
  ~LoopVolume() {
    if (paused_ > 0) ::kill(paused_, SIGCONT);
    if (mounted_ && shell("umount " + quoted(at_)) != 0) (void)shell("umount -l " + quoted(at_));
    (void)shell("losetup -d " + device_);
  }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  [[nodiscard]] const std::string& device() const { return device_; }

  bool mount(std::string* why = nullptr) {
    std::string said;
    mounted_ = shell(mount_ + " " + device_ + " " + quoted(at_), &said) == 0;
    if (!mounted_ && why != nullptr) *why = said;
    return mounted_;
  }
  // Refused while anything on the volume is still open.
  bool unmount(std::string* why = nullptr) {
    if (shell("umount " + quoted(at_), why) != 0) return false;
    mounted_ = false;
    return true;
  }
  // As a desktop does with a disk pulled: the mount point stays, an empty folder.
  bool unmount_lazily() {
    if (shell("umount -l " + quoted(at_)) != 0) return false;
    mounted_ = false;
    return true;
  }

  // Stops (SIGSTOP) or lets go on (SIGCONT) the FUSE driver that serves the volume: while it is
  // stopped every call below the folder waits, as on a share gone from the network. Returns
  // once the driver is stopped or let go. False, and why, otherwise.
  bool pause_driver(bool stop, std::string& why) {
    const pid_t pid = stop ? driver() : paused_;
    if (pid <= 0) {
      why = "no driver process serves " + at_.string();
      return false;
    }
    if (::kill(pid, stop ? SIGSTOP : SIGCONT) != 0) {
      why = std::string("cannot signal the driver: ") + std::strerror(errno);
      return false;
    }
    paused_ = stop ? pid : 0;
    // A signal is taken in its own time, and no event tells of a stop: its state is looked at.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text(std::istreambuf_iterator<char>(stat), {});
      const auto close = text.rfind(')');
      const bool is_stopped = close != std::string::npos && close + 2 < text.size() &&
                              text[close + 2] == 'T';
      if (is_stopped == stop) return true;
      if (std::chrono::steady_clock::now() > until) {
        why = "the driver's state did not change within 10 s: " + text;
        return false;
      }
      ::usleep(10000);
    }
  }

  // Kills the FUSE driver that serves the volume (the process `mount` left running for this
  // device and folder) and returns once it is gone: every call below the folder then answers
  // "not connected". False, and why, otherwise.
  bool kill_driver(std::string& why) const {
    const pid_t pid = driver();
    if (pid <= 0) {
      why = "no driver process serves " + at_.string();
      return false;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 || ::kill(pid, SIGKILL) != 0) {
      why = std::string("cannot kill the driver: ") + std::strerror(errno);
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    pollfd gone{pidfd, POLLIN, 0};
    const int ended = ::poll(&gone, 1, 30000);
    ::close(pidfd);
    if (ended != 1) {
      why = "the driver " + std::to_string(pid) + " did not end within 30 s of its kill";
      return false;
    }
    // An open asks the driver (a stat may be answered from the kernel's cache).
    const int dirfd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = dirfd >= 0 ? 0 : errno;
    if (dirfd >= 0) ::close(dirfd);
    if (err != ENOTCONN) {
      why = std::string("the folder answers \"") + std::strerror(err) + "\", not \"not connected\"";
      return false;
    }
    return true;
  }

 private:
  LoopVolume(std::string device, fs::path at, std::string mount)
      : device_(std::move(device)), at_(std::move(at)), mount_(std::move(mount)) {}

  // The process whose command line is the mount command with this device and folder.
  [[nodiscard]] pid_t driver() const {
    std::string wanted = mount_;
    std::replace(wanted.begin(), wanted.end(), ' ', '\0');
    wanted += '\0' + device_ + '\0' + at_.string() + '\0';
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      if (std::string(std::istreambuf_iterator<char>(in), {}) == wanted)
        return static_cast<pid_t>(std::stol(name));
    }
    return 0;
  }

  std::string device_;
  fs::path at_;
  std::string mount_;
  bool mounted_ = false;
  pid_t paused_ = 0;  // the driver while it is stopped
};

// The log of a run whose destination failed under it blames neither another program nor the
// journal; where the destination went away, it says so.
void expect_log_blames_the_destination(const Program& p, bool went_away) {
  bool said = false;
  for (const std::string& line : p.logs()) {
    said |= line.find("the destination went away") != std::string::npos;
    EXPECT_EQ(line.find("another program"), std::string::npos) << line;
    EXPECT_EQ(line.find("corrupt"), std::string::npos) << line;
  }
  if (went_away) {
    EXPECT_TRUE(said) << "no log line says the destination went away";
  }
}

// A backup disk pulled during a run: the desktop unmounts it lazily and its mount point stays as
// an empty folder of the system disk. The run ends with the destination not found, resumable;
// nothing lands under the bare mount point; while the disk is away plan, start and discard say
// the destination is not there; once it is mounted again the resume finishes verified.
TEST_F(Backups, ADiskUnmountedDuringARunEndsItAndTheResumeFinishesOnceItIsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
  const fs::path mount_point = dir / "disk";
  fs::create_directories(mount_point);
  std::string why;
  auto volume = LoopVolume::make(dir / "disk.img", mount_point, why);
  if (!volume) GTEST_SKIP() << "no loop-mounted ext4 volume here: " << why;
  const fs::path root = mount_point / "backups" / "phone";
  fs::create_directories(root);
  auto hold = script_interrupted_then_whole();
  Program p(program());
  ASSERT_FALSE(start_held(p, "run-d", root, *hold).is_null());
  ASSERT_TRUE(volume->unmount_lazily());
  hold->release();
  Json finished = p.event("backup.finished", "run-d");
  ASSERT_EQ(finished["data"]["error"]["code"], "destination.not_found") << finished;
  ASSERT_EQ(finished["data"]["resumable"], true) << finished;
  const std::string token = expect_resumable(finished, "destination.not_found");
  EXPECT_TRUE(fs::is_empty(mount_point));
  for (Json answer : {plan(p, root), start(p, "run-x", root), discard(p, root)}) {
    EXPECT_EQ(answer["error"]["code"], "destination.not_found") << answer;
    EXPECT_EQ(answer["error"]["retryable"], true) << answer;
  }
  EXPECT_TRUE(fs::is_empty(mount_point));
  ASSERT_TRUE(volume->mount());
  resume_to_the_end(p, "run-d", root, token);
}

// A backup into a disk's mount point itself, the disk pulled mid-run: the run ends with the
// destination not found, resumable. The bare mount point is then an empty folder of the system
// disk, which this program knows for what it is: a plan, a start with the run's token, one in
// mode resume, one in mode auto and a discard all answer that the destination is not there,
// retryable, and nothing is written beneath it. Mounted again, the run resumes to its end.
TEST_F(Backups, AMountPointWhoseDiskWasPulledIsNoDestinationUntilTheDiskIsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
  const fs::path root = dir / "disk";
  fs::create_directories(root);
  std::string why;
  auto volume = LoopVolume::make(dir / "disk.img", root, why);
  if (!volume) GTEST_SKIP() << "no loop-mounted ext4 volume here: " << why;
  fs::remove_all(root / "lost+found");
  auto hold = script_interrupted_then_whole();
  Program p(program());
  ASSERT_FALSE(start_held(p, "run-d", root, *hold).is_null());
  ASSERT_TRUE(volume->unmount_lazily());
  hold->release();
  const std::string token = expect_resumable(p.event("backup.finished", "run-d"),
                                             "destination.not_found");
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(fs::is_empty(root));
  for (Json answer : {plan(p, root), plan(p, root, {{"resumeToken", token}}),
                      start(p, "run-d", root, {{"resumeToken", token}}),
                      start(p, "run-d", root, {{"resumeToken", token}, {"mode", "resume"}}),
                      start(p, "run-y", root), discard(p, root),
                      discard(p, root, {{"resumeToken", token}})}) {
    EXPECT_EQ(answer["error"]["code"], "destination.not_found") << answer;
    EXPECT_EQ(answer["error"]["retryable"], true) << answer;
  }
  EXPECT_TRUE(fs::is_empty(root));
  ASSERT_TRUE(volume->mount());
  resume_to_the_end(p, "run-d", root, token);
}

// An exFAT backup disk served by its FUSE driver, which dies during a run (killed): every call
// on the volume then answers "not connected". The run ends with the destination not found,
// resumable with its token, and its log says the destination went away; a plan meanwhile says it
// is not there. Mounted again, the plan offers the resume and it finishes with the device's files.
TEST_F(Backups, AnExfatDiskWhoseDriverDiesEndsTheRunResumableAndTheResumeFinishesOnceItIsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
  if (shell("command -v mkfs.exfat && command -v mount.exfat-fuse") != 0)
    GTEST_SKIP() << "no exFAT FUSE driver here (exfat-fuse, exfatprogs)";
  const fs::path mount_point = dir / "exfat";
  fs::create_directories(mount_point);
  std::string why;
  auto volume =
      LoopVolume::make(dir / "exfat.img", mount_point, why, "mkfs.exfat", "mount.exfat-fuse");
  if (!volume) GTEST_SKIP() << "no FUSE-mounted exFAT volume here: " << why;
  const fs::path root = mount_point / "backups" / "phone";
  fs::create_directories(root);
  auto hold = script_interrupted_then_whole();
  Program p(program());
  ASSERT_FALSE(start_held(p, "run-e", root, *hold).is_null());
  ASSERT_TRUE(volume->kill_driver(why)) << why;
  hold->release();
  Json finished = p.event("backup.finished", "run-e");
  const std::string token = expect_resumable(finished, "destination.not_found");
  expect_log_blames_the_destination(p, true);
  Json dead = plan(p, root, {{"resumeToken", token}});
  EXPECT_EQ(dead["error"]["code"], "destination.not_found") << dead;
  EXPECT_EQ(dead["error"]["retryable"], true) << dead;

  ASSERT_TRUE(volume->unmount_lazily());
  ASSERT_TRUE(volume->mount(&why)) << why;
  resume_to_the_end(p, "run-e", root, token);
}

// An exFAT backup disk whose FUSE driver is stopped during a run (SIGSTOP), as a share gone from
// the network without a reset: every call on the volume then waits for as long as it is
// stopped. The host's cancel still ends the run within 30 s, resumable with its token; another
// backup starts and finishes meanwhile; a shutdown ends the program. Once the driver goes on,
// the resume finishes with the device's files.
TEST_F(Backups, AnExfatDiskWhoseDriverIsStoppedHoldsNothingAndTheResumeFinishesOnceItGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
  if (shell("command -v mkfs.exfat && command -v mount.exfat-fuse") != 0)
    GTEST_SKIP() << "no exFAT FUSE driver here (exfat-fuse, exfatprogs)";
  const fs::path mount_point = dir / "exfat";
  fs::create_directories(mount_point);
  std::string why;
  auto volume =
      LoopVolume::make(dir / "exfat.img", mount_point, why, "mkfs.exfat", "mount.exfat-fuse");
  if (!volume) GTEST_SKIP() << "no FUSE-mounted exFAT volume here: " << why;
  const fs::path root = mount_point / "backups" / "phone";
  fs::create_directories(root);
  auto hold = script_interrupted_then_whole();
  lk::testkit::script_full_backup(*sim->add_script(), first, {}, std::nullopt);
  std::string token;
  {
    Program p(program());
    ASSERT_FALSE(start_held(p, "run-s", root, *hold).is_null());
    ASSERT_TRUE(volume->pause_driver(true, why)) << why;
    const auto asked = std::chrono::steady_clock::now();
    Json stopping = cancel(p, "run-s");
    EXPECT_EQ(stopping["result"]["status"], "stopping") << stopping;
    token = expect_resumable(p.event("backup.finished", "run-s"), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    hold->release();

    const fs::path other = dest("other");
    Json accepted = start(p, "run-o", other);
    ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
    Json finished = p.event("backup.finished", "run-o");
    ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
    expect_snapshot(other, first);

    const auto shut = std::chrono::steady_clock::now();
    auto [answer, code] = p.shutdown("graceful");
    EXPECT_TRUE(answer.contains("result")) << answer;
    EXPECT_EQ(code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - shut, 10s);
  }
  ASSERT_TRUE(volume->pause_driver(false, why)) << why;
  Program next(program());
  resume_to_the_end(next, "run-s", root, token);
}

// An ext4 backup disk mounted to turn read-only on an error, which it finds during a run: every
// change on the volume is then refused. The run ends with the destination failing its writes,
// resumable with its token, its log blaming neither the journal nor another program. Once the
// volume is writable again (ext4 will not remount read-write after it aborted its journal: out,
// checked and in again, as a user would), the plan offers the resume and it finishes with the
// device's files.
TEST_F(Backups, AnExt4DiskTurnedReadOnlyByAnErrorEndsTheRunResumableAndTheResumeFinishes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
  const fs::path mount_point = dir / "ext4";
  fs::create_directories(mount_point);
  std::string why;
  auto volume = LoopVolume::make(dir / "ext4.img", mount_point, why, "mkfs.ext4 -q -F",
                                 "mount -o errors=remount-ro");
  if (!volume) GTEST_SKIP() << "no loop-mounted ext4 volume here: " << why;
  const fs::path trigger =
      fs::path("/sys/fs/ext4") / fs::path(volume->device()).filename() / "trigger_fs_error";
  if (!fs::exists(trigger)) GTEST_SKIP() << "this kernel cannot raise an ext4 error: no " << trigger;
  const fs::path root = mount_point / "backups" / "phone";
  fs::create_directories(root);
  auto hold = script_interrupted_then_whole();
  Program p(program());
  ASSERT_FALSE(start_held(p, "run-ro", root, *hold).is_null());
  {
    std::ofstream error(trigger);
    error << "1" << std::flush;
    ASSERT_TRUE(error.good()) << "no error raised through " << trigger;
  }
  const int made = ::mkdir((mount_point / "probe").c_str(), 0700) == 0 ? 0 : errno;
  ASSERT_EQ(made, EROFS) << "the error left the volume writable: " << std::strerror(made);
  hold->release();
  Json finished = p.event("backup.finished", "run-ro");
  const std::string token = expect_resumable(finished, "destination.write_failed");
  expect_log_blames_the_destination(p, false);

  ASSERT_TRUE(volume->unmount(&why)) << "the volume is still in use after the run ended: " << why;
  const int checked = shell("e2fsck -fy " + volume->device(), &why);
  ASSERT_TRUE(WIFEXITED(checked) && WEXITSTATUS(checked) < 4) << why;
  ASSERT_TRUE(volume->mount(&why)) << why;
  resume_to_the_end(p, "run-ro", root, token);
}

// A snapshot the program verified and remembered as a base is still looked at file by file as
// the next run seeds from it: one of its files grown since refuses the base before the device
// sends anything, the run leaves nothing to resume, and the next plan says the same. The base
// is left as it was.
TEST_F(Backups, ABaseFileGrownAfterItsSnapshotWasVerifiedIsRefusedAsTheNextRunSeeds) {
  lk::testkit::script_full_backup(*sim->add_script(), first);
  lk::testkit::script_incremental_backup(*sim->add_script(), first, first);
  Program p(program());
  const fs::path one = dest("one");
  ASSERT_EQ(start(p, "full-1", one)["result"]["accepted"], true);
  Json finished = p.event("backup.finished", "full-1");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;

  const auto* movie = first.find("Library/SMS/Attachments/1b/01/VID_0002.MOV");
  ASSERT_NE(movie, nullptr);
  const fs::path grown = one / sim->udid() / blob(*movie);
  { std::ofstream(grown, std::ios::app | std::ios::binary) << "x"; }
  const auto base_before = hash_tree(one / sim->udid());

  const fs::path two = dest("two");
  Json accepted = start(p, "incr-1", two, {{"base", base_of(one, "full-1")}});
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  ASSERT_EQ(accepted["result"]["planned"], "incremental") << accepted;
  finished = p.event("backup.finished", "incr-1");
  EXPECT_EQ(finished["data"]["outcome"], "failed") << finished;
  EXPECT_EQ(finished["data"]["error"]["code"], "backup.base_unusable") << finished;
  EXPECT_EQ(finished["data"]["error"]["detail"]["check"], "B7") << finished;
  EXPECT_EQ(finished["data"]["resumable"], false) << finished;
  EXPECT_TRUE(finished["data"]["resumeToken"].is_null()) << finished;
  EXPECT_FALSE(fs::exists(two / sim->udid()));
  lk::testkit::expect_same_tree(base_before, hash_tree(one / sim->udid()));
}

// A file mounted onto itself: renaming or removing it answers EBUSY, as a file another program
// holds does on Windows. Root only; undone when the test ends.
class BindMount {
 public:
  explicit BindMount(fs::path path) : path_(std::move(path)) {
    ok_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    err_ = ok_ ? 0 : errno;
  }
  ~BindMount() { release(); }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  void release() {
    if (ok_) ::umount2(path_.c_str(), 0);
    ok_ = false;
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int error() const { return err_; }

 private:
  fs::path path_;
  bool ok_ = false;
  int err_ = 0;
};

// An incremental whose one change, the messages database, cannot be moved into place: the
// staged new copy or the seeded old one is held (a mount onto itself). The device reports
// success; the snapshot would verify against the base's Manifest.db, old messages and all. The
// run never says "completed": it ends busy and resumable, and once the file is free the resume
// gives the device's new data. The base stays byte for byte as it was.
TEST_F(Backups, AnIncrementalBesideAHeldFileIsNeverCompletedWithTheBasesData) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const DeviceContents second = first.messages_grew();
  const auto* sms = second.find("Library/SMS/sms.db");
  ASSERT_NE(sms, nullptr);

  lk::testkit::script_full_backup(*sim->add_script(), first);
  Program p(program());
  const fs::path one = dest("one");
  ASSERT_EQ(start(p, "full-1", one)["result"]["accepted"], true);
  Json finished = p.event("backup.finished", "full-1");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  const auto base_before = hash_tree(one / sim->udid());

  for (const bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "the staged new copy held" : "the seeded old copy held");
    const std::string run = staged ? "incr-staged" : "incr-seeded";
    const fs::path two = dest(run);
    const fs::path snap = two / sim->udid();
    const fs::path held = staged ? snap / "Snapshot" / blob(*sms) : snap / blob(*sms);
    std::unique_ptr<BindMount> mount;
    std::mutex m;
    std::condition_variable cv;
    bool mounted = false;
    // One file a batch: the device sends the next only once the program has landed the last.
    // The hold starts before the next file (the staged copy is there by then; seeding is
    // long done).
    lk::testkit::ScriptShape shape;
    shape.files_per_batch = 1;
    shape.before_file = [&, at = std::size_t(staged ? 2 : 0)](std::size_t i) {
      if (i != at) return;
      std::lock_guard g(m);
      mount = std::make_unique<BindMount>(held);
      mounted = true;
      cv.notify_all();
    };
    lk::testkit::script_incremental_backup(*sim->add_script(), first, second, shape);

    Json accepted = start(p, run, two, {{"base", base_of(one, "full-1")}});
    ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
    {
      std::unique_lock g(m);
      ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return mounted; })) << "the device never got there";
      if (!mount->ok()) GTEST_SKIP() << "no bind mount here: errno " << mount->error();
    }
    finished = p.event("backup.finished", run);
    const std::string token = expect_resumable(finished, "destination.busy");
    EXPECT_NE(finished["data"]["error"]["message"].get<std::string>().find(held.string()),
              std::string::npos)
        << finished;
    {
      std::lock_guard g(m);
      mount->release();
    }
    Json planned = plan(p, two, {{"base", base_of(one, "full-1")}, {"resumeToken", token}});
    ASSERT_EQ(planned["result"]["mode"], "resume") << planned;
    // Where the device removed what the refusal left, the resume asks it again; what is still
    // staged is completed without it.
    std::shared_ptr<lk::testkit::Mb2Sim> again;
    if (planned["result"]["resume"]["deviceTransfer"] != "none") {
      again = sim->add_script();
      lk::testkit::script_incremental_backup(*again, first, second);
    }
    accepted = start(p, run, two, {{"base", base_of(one, "full-1")}, {"resumeToken", token}});
    ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
    finished = p.event("backup.finished", run);
    ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
    expect_snapshot(two, second);
    if (again) {
      EXPECT_TRUE(again->problems().empty()) << again->problems().front();
    }
    lk::testkit::expect_same_tree(base_before, hash_tree(one / sim->udid()));
  }
}

// One folder seen through two FUSE mounts (bindfs) whose locks stay each mount's own: two
// computers on one share, as far as a lock can tell. Unmounted at the end.
class TwoMounts {
 public:
  // None, and why, where two such mounts cannot be made here.
  static std::unique_ptr<TwoMounts> make(const fs::path& top, std::string& why) {
    if (::geteuid() != 0) {
      why = "mounting needs root";
      return nullptr;
    }
    if (shell("command -v bindfs", &why) != 0) {
      why = "no bindfs: " + why;
      return nullptr;
    }
    auto m = std::unique_ptr<TwoMounts>(new TwoMounts(top));
    fs::create_directories(m->shared);
    for (const fs::path& at : {m->a, m->b}) {
      fs::create_directories(at);
      if (shell("bindfs " + quoted(m->shared) + " " + quoted(at), &why) != 0) return nullptr;
      m->mounted_.push_back(at);
    }
    return m;
  }
  ~TwoMounts() {
    for (const fs::path& at : mounted_)
      if (shell("fusermount -u " + quoted(at)) != 0) (void)shell("umount -l " + quoted(at));
  }
  TwoMounts(const TwoMounts&) = delete;
  TwoMounts& operator=(const TwoMounts&) = delete;

  const fs::path shared, a, b;

 private:
  explicit TwoMounts(const fs::path& top)
      : shared(top / "share"), a(top / "computer-a"), b(top / "computer-b") {}
  std::vector<fs::path> mounted_;
};

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Computer A runs a backup on the share; computer B, whose own lock never sees A's, plans,
// starts, resumes with A's token and discards: each is refused busy and retryable, and nothing
// of B's lands in A's run. A's run then ends verified.
TEST_F(Backups, ALiveRunOnAShareIsNeverTakenByAnotherComputer) {
  std::string why;
  auto mounts = TwoMounts::make(dir / "nas", why);
  if (!mounts) GTEST_SKIP() << "no two FUSE mounts of one folder here: " << why;
  auto hold = script_interrupted();
  const fs::path on_a = mounts->a / "phone";
  const fs::path on_b = mounts->b / "phone";
  fs::create_directories(on_a);
  Program a(program());
  Json accepted = start_held(a, "run-a", on_a, *hold);
  ASSERT_FALSE(accepted.is_null());
  const std::string token = accepted["result"]["resumeToken"];
  const fs::path state = mounts->shared / "phone" / ".lumenrik-run";
  const std::string journal_before = text_of(state / "journal.lkj");
  ASSERT_FALSE(journal_before.empty());
  {
    Program b(program());
    const Json planned = plan(b, on_b, {{"resumeToken", token}});
    EXPECT_TRUE(lock_reason(planned)) << planned;
    EXPECT_FALSE(planned.contains("result") && planned["result"]["mode"] == "resume") << planned;
    for (const Json& answer :
         {start(b, "run-b", on_b), start(b, "run-b2", on_b, {{"resumeToken", token}}),
          discard(b, on_b, {{"resumeToken", token}})}) {
      // A copy: a member missing from a const object is no null but an abort of the whole binary.
      Json error = answer.value("error", Json::object());
      EXPECT_EQ(error["code"], "busy.backup_running") << answer;
      EXPECT_EQ(error["retryable"], true) << answer;
    }
  }
  // A's run goes on meanwhile; nothing of B's is in it: no attempt of B's in the journal, no
  // claim of B's in the lock file, and nothing beside A's folders.
  const std::string journal_after = text_of(state / "journal.lkj");
  EXPECT_EQ(journal_after.substr(0, journal_before.size()), journal_before);
  EXPECT_EQ(journal_after.find("run-b"), std::string::npos) << journal_after;
  EXPECT_EQ(text_of(state / "lock").find("run-b"), std::string::npos) << text_of(state / "lock");
  for (const auto& e : fs::directory_iterator(mounts->shared / "phone"))
    EXPECT_TRUE(e.path().filename() == ".lumenrik-run" || e.path().filename() == sim->udid())
        << e.path();
  hold->release();
  Json finished = a.event("backup.finished", "run-a");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  expect_snapshot(mounts->shared / "phone", first);
}

// Both computers start a backup into one new folder on the share at the same moment: exactly
// one runs (and ends verified), the other is refused busy and retryable. LK_E2E_LEASE_ROUNDS
// asks for more rounds.
TEST_F(Backups, TwoComputersStartingAtOnceOnAShareGiveOneRun) {
  std::string why;
  auto mounts = TwoMounts::make(dir / "nas", why);
  if (!mounts) GTEST_SKIP() << "no two FUSE mounts of one folder here: " << why;
  const int rounds = std::stoi(lk::base::env_var("LK_E2E_LEASE_ROUNDS").value_or("4"));
  Program a(program());
  Program b(program());
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "phone-" + std::to_string(round);
    fs::create_directories(mounts->shared / name);
    auto script = sim->add_script();
    lk::testkit::script_full_backup(*script, first, {}, std::nullopt);
    const std::string id = "run-" + std::to_string(round);
    const Json on_a = start_request(id + "a", mounts->a / name);
    const Json on_b = start_request(id + "b", mounts->b / name);
    a.send(on_a);
    b.send(on_b);
    Json answers[] = {a.response(on_a["id"]), b.response(on_b["id"])};
    int ran = -1;
    for (int i = 0; i < 2; ++i) {
      if (answers[i].contains("result")) {
        EXPECT_EQ(ran, -1) << "both ran: " << answers[0] << " " << answers[1];
        ran = i;
        EXPECT_EQ(answers[i]["result"]["accepted"], true) << answers[i];
      } else {
        Json error = answers[i].value("error", Json::object());
        EXPECT_EQ(error["code"], "busy.backup_running") << answers[i];
        EXPECT_EQ(error["retryable"], true) << answers[i];
      }
    }
    ASSERT_NE(ran, -1) << "neither ran: " << answers[0] << " " << answers[1];
    Program& runner = ran == 0 ? a : b;
    Json finished = runner.event("backup.finished", id + (ran == 0 ? "a" : "b"));
    ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
    EXPECT_TRUE(script->problems().empty()) << script->problems().front();
    expect_snapshot(mounts->shared / name, first);
  }
}

}  // namespace
}  // namespace e2e
