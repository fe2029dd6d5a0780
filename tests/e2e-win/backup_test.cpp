// Whole backups through the Windows program under wine, into folders it names as Z:\...,
// beside the scenarios it shares with the Linux program (../e2e/backup_common_test.cpp): an
// incremental backup killed and resumed, a cancelled run resumed in a folder beyond ASCII and
// the classic path limit, the run folder's lock held by one program against another and freed
// when the holder is killed, a small volume that is below the critical free space and then
// full, and links planted in the state folder. Every finished snapshot is compared with the
// device's bytes, and the base with itself.
//
// Wine's volumes do not claim FILE_SUPPORTS_HARD_LINKS (CreateHardLinkW works there all the
// same): the store believes the volume and seeds by copying, as on a FAT volume, so under
// wine an incremental backup copies its base's files. Without a launcher (any build of the
// program run directly) the same tests see links.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup_runs.hpp"
#include "program.hpp"

namespace e2e {

Launch Backups::launch(std::uint16_t port) {
  return {e2e_win::command({"--usbmuxd", "127.0.0.1:" + std::to_string(port)}),
          e2e_win::environment()};
}
std::string Backups::host_path(const std::filesystem::path& p) {
  return e2e_win::mapped_path(p.string());
}
// Wine claims no hard links for its volumes: the store copies the base's files.
std::string Backups::reuse_method() { return e2e_win::windows() ? "copy" : "link"; }

}  // namespace e2e

namespace {

namespace fs = std::filesystem;
using e2e::Program;
using lk::testkit::hash_tree;
using Json = lk::base::Json;

// What the file holds, or as much as could be read: a /proc file of a process that ends
// meanwhile (any process of the machine) fails its read.
std::string read_text(const fs::path& p) {
  std::string text;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The processes that run the program started as `pid`: that process and every descendant, by
// their parent links in /proc.
std::set<pid_t> process_tree(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      // "pid (comm) state ppid": the name may hold blanks and parentheses; the last ')' ends it.
      const std::string stat = read_text(fs::path("/proc") / e->d_name / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      parent[p] = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    }
    ::closedir(d);
  }
  std::set<pid_t> tree = {pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [p, pp] : parent)
      if (tree.count(pp) && tree.insert(p).second) grew = true;
  }
  return tree;
}

bool alive(pid_t pid) {
  // A zombie has ended; only its parent's wait is missing.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The scenarios only the Windows program runs.
class WinBackups : public e2e::Backups {};

// An incremental backup killed mid-upload, after its seeding, is resumed by the next program
// to the same snapshot; the base stays as it was throughout.
TEST_F(WinBackups, AnIncrementalBackupKilledMidUploadIsResumedAndTheBaseKept) {
  const DeviceContents second = first.changed();
  lk::testkit::script_full_backup(*sim->add_script(), first);
  auto hold = e2e::Hold::make(1);
  holds_.push_back(hold);
  lk::testkit::ScriptShape held;
  held.before_file = hold->hook();
  lk::testkit::script_incremental_backup(*sim->add_script(), first, second, held, std::nullopt);
  whole_ = sim->add_script();
  lk::testkit::script_incremental_backup(*whole_, first, second, {}, std::nullopt);

  const fs::path one = dest("one");
  const fs::path two = dest("two");
  const fs::path snap1 = one / sim->udid();
  const Json base = base_of(one, "full-1");
  std::map<std::string, lk::testkit::TreeFile> base_before;
  {
    Program p(program());
    Json accepted = start(p, "full-1", one);
    ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
    ASSERT_EQ(p.event("backup.finished", "full-1")["data"]["outcome"], "completed");
    base_before = hash_tree(snap1);
    accepted = start_held(p, "incr-k", two, *hold, {{"base", base}});
    ASSERT_EQ(accepted["result"]["planned"], "incremental") << accepted;
    p.kill_hard();
  }
  hold->release();
  lk::testkit::expect_same_tree(base_before, hash_tree(snap1));

  Program next(program());
  resume_to_the_end(next, "incr-k", two, std::nullopt, 2, {{"base", base}}, &second);
  lk::testkit::expect_same_tree(base_before, hash_tree(snap1));
}

// A destination whose names go beyond ASCII and whose files' paths go beyond the classic
// 260 characters: a run cancelled there is planned as a resume and resumed to its end, and
// the snapshot serves as the base of the next plan, its manifest read by SQLite at that length.
TEST_F(WinBackups, ARunInAFolderBeyondAsciiAndTheClassicPathLimit) {
  fs::path root = dir.path();
  const std::u8string name = u8"Sicherung-Ünïcødé-日本-😀-";
  while (host_path(root).size() < 230) root /= fs::path(name + u8"0123456789");
  fs::create_directories(root);
  auto hold = script_interrupted_then_whole();
  Program p(program());
  ASSERT_FALSE(start_held(p, "long-1", root, *hold).is_null());
  const std::string token = cancel_held(p, "long-1", *hold);
  resume_to_the_end(p, "long-1", root, token);
  EXPECT_GT(host_path(root / sim->udid() / "Manifest.db").size(), 260u);

  const fs::path next = root / "next";
  fs::create_directories(next);
  Json planned = plan(p, next, {{"base", base_of(root, "long-1")}});
  EXPECT_EQ(planned["result"]["mode"], "incremental") << planned;
  EXPECT_EQ(planned["result"]["reuse"]["files"], first.kept().size()) << planned;
}

// One program's run holds the folder's lock: a second program asked to back up or discard the
// same folder answers busy. SIGKILL of the first (the process the host started, in which wine
// runs the program) ends it for good and frees the lock; the second resumes the run with the
// token the plan gives.
TEST_F(WinBackups, TheRunLockHoldsAcrossProgramsUntilTheHolderIsKilled) {
  auto hold = script_interrupted_then_whole();
  const fs::path root = dest("locked");
  Program holder(program());
  ASSERT_FALSE(start_held(holder, "run-k", root, *hold).is_null());

  Program other(program());
  Json busy = start(other, "run-k", root);
  EXPECT_EQ(busy["error"]["code"], "busy.backup_running") << busy;
  Json kept = discard(other, root);
  EXPECT_EQ(kept["error"]["code"], "busy.backup_running") << kept;
  EXPECT_EQ(kept["error"]["message"], "resume rejected by R6Lock: the run folder's lock is held")
      << kept;
  EXPECT_TRUE(fs::exists(root / ".lumenrik-run" / "lock"));

  const auto tree = process_tree(holder.pid());
  holder.kill_hard();
  for (const pid_t pid : tree)
    EXPECT_FALSE(alive(pid)) << "process " << pid << " outlived the kill";
  hold->release();

  // The lock file is left behind, held by nobody.
  EXPECT_TRUE(fs::exists(root / ".lumenrik-run" / "lock"));
  resume_to_the_end(other, "run-k", root, std::nullopt);
}

fs::path store_journal(const fs::path& root) { return root / ".lumenrik-run" / "journal.lkj"; }

// Another program beside the backups that shares only reading (tests/e2e-win/
// outside_reader_win.cpp), run by the launcher; it ends when its standard input does.
class OutsideReader {
 public:
  OutsideReader(const std::string& mode, const std::string& path)
      : p_(command(mode, path), e2e_win::environment()) {}
  ~OutsideReader() {
    if (!done_) (void)stop();
  }
  OutsideReader(const OutsideReader&) = delete;
  OutsideReader& operator=(const OutsideReader&) = delete;

  static fs::path program() { return fs::path(e2e_win::program()).parent_path() / kName; }
  static bool available() { return e2e_win::windows() && fs::exists(program()); }
  // Its next line ("held" once a held file is open); none when it said nothing for a while.
  std::optional<std::string> line() { return p_.read_line(std::chrono::seconds(30)); }
  // Lets go and ends; the number of opens that succeeded.
  long stop() {
    done_ = true;
    p_.close_stdin();
    long opened = -1;
    while (auto l = p_.read_line(std::chrono::seconds(30))) {
      if (!l->starts_with("opened ")) continue;
      opened = std::atol(l->c_str() + 7);
      break;
    }
    p_.close_stdout();
    (void)p_.wait();
    return opened;
  }

 private:
  static constexpr const char* kName = "lk-outside-reader.exe";
  static std::vector<std::string> command(const std::string& mode, const std::string& path) {
    std::vector<std::string> c = e2e_win::launcher();
    c.push_back(program().string());
    c.push_back(mode);
    c.push_back(path);
    return c;
  }
  e2e::Process p_;
  bool done_ = false;
};

// A program that opens random files of the destination, each for 20 to 200 ms, sharing only
// reading (a virus scanner, an indexer, a sync engine), reads beside a full backup and an
// incremental one seeded from it. A start it gets in the way of answers busy, and the host asks
// again; none answers that the folder cannot be written, and both runs end whole. A second such
// program holds the snapshot's Status.plist, which the device sends again at the end of the
// incremental run, for longer than the run waits on it: the run ends busy and resumable, and
// once that program lets go its resume completes. A third one waits for a new run's journal and
// would take it the moment it is free: it never is.
TEST_F(WinBackups, AnOutsideReaderBesideAFullAndAnIncrementalBackup) {
  if (!OutsideReader::available())
    GTEST_SKIP() << "the reader is a Windows program, built beside morvel.exe";
  // The scripts in the order the runs connect; the resume's last, as it needs the device only
  // when its device part is not over.
  const DeviceContents second = first.changed();
  lk::testkit::script_full_backup(*sim->add_script(), first);
  auto watched = sim->add_script();
  lk::testkit::script_full_backup(*watched, first);
  auto hold = e2e::Hold::make(1);
  holds_.push_back(hold);
  lk::testkit::ScriptShape held;
  held.before_file = hold->hook();
  lk::testkit::script_incremental_backup(*sim->add_script(), first, second, held, std::nullopt);
  whole_ = sim->add_script();
  lk::testkit::script_incremental_backup(*whole_, first, second, {}, std::nullopt);

  const fs::path one = dest("one");
  const fs::path two = dest("two");
  const fs::path three = dest("three");
  Program p(program());
  OutsideReader reader("random", host_path(dir.path()));
  int busy_starts = 0;
  // A start, asked again while the reader makes it busy.
  auto start_beside = [&](const std::string& run_id, const fs::path& root, const Json& extra) {
    Json answer;
    for (int tries = 0; tries < 20; ++tries) {
      answer = start(p, run_id, root, extra);
      EXPECT_NE(answer["error"]["code"], "destination.not_writable") << answer;
      if (answer["error"]["code"] != "destination.busy") break;
      EXPECT_EQ(answer["error"]["retryable"], true) << answer;
      ++busy_starts;
    }
    return answer;
  };

  Json accepted = start_beside("full-r", one, Json::object());
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  Json finished = p.event("backup.finished", "full-r");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  expect_snapshot(one, first);

  // One that takes a new run's journal the moment it can never gets it: the run holds the file
  // from its making (a start is accepted after its first commit), and is accepted at once.
  {
    OutsideReader watcher("hold", host_path(store_journal(three)));
    accepted = start(p, "full-w", three);
    EXPECT_EQ(watcher.stop(), 0);
    ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  }
  finished = p.event("backup.finished", "full-w");
  EXPECT_EQ(finished["data"]["outcome"], "completed") << finished;
  EXPECT_TRUE(watched->problems().empty()) << watched->problems().front();
  expect_snapshot(three, first);

  const Json base = {{"base", base_of(one, "full-r")}};
  accepted = start_beside("incr-r", two, base);
  ASSERT_EQ(accepted["result"]["planned"], "incremental") << accepted;
  ASSERT_TRUE(hold->wait_reached());
  {
    OutsideReader holder("hold", host_path(two / sim->udid() / "Status.plist"));
    EXPECT_EQ(holder.line(), "held");
    hold->release();
    finished = p.event("backup.finished", "incr-r");
    expect_resumable(finished, "destination.busy");
    EXPECT_EQ(holder.stop(), 1);
  }
  resume_to_the_end(p, "incr-r", two, finished["data"]["resumeToken"].get<std::string>(), 2, base,
                    &second);
  const long opened = reader.stop();
  EXPECT_GT(opened, 0);
  RecordProperty("reader opens", static_cast<int>(opened));
  RecordProperty("busy starts", busy_starts);
  expect_snapshot(one, first);
}

// An incremental whose one change, the messages database, another program holds as the
// device moves it into place: the staged new copy, or the seeded old copy the move replaces,
// opened sharing only reading. The device reports success; the snapshot would verify against
// the base's Manifest.db, old messages and all. The run never says "completed": it ends busy,
// naming the held file, and resumable; once the holder lets go the resume gives the device's
// new data, and the base stays as it was.
TEST_F(WinBackups, AnIncrementalBesideAHeldFileIsNeverCompletedWithTheBasesData) {
  if (!OutsideReader::available())
    GTEST_SKIP() << "the reader is a Windows program, built beside morvel.exe";
  const DeviceContents second = first.messages_grew();
  const auto* sms = second.find("Library/SMS/sms.db");
  ASSERT_NE(sms, nullptr);
  lk::testkit::script_full_backup(*sim->add_script(), first);
  Program p(program());
  const fs::path one = dest("one");
  ASSERT_EQ(start(p, "full-h", one)["result"]["accepted"], true);
  Json finished = p.event("backup.finished", "full-h");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  const auto base_before = hash_tree(one / sim->udid());
  const Json base = {{"base", base_of(one, "full-h")}};

  for (const bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "the staged new copy held" : "the seeded old copy held");
    const std::string run = staged ? "incr-staged" : "incr-seeded";
    const fs::path two = dest(run);
    const fs::path held = staged ? two / sim->udid() / "Snapshot" / lk::testkit::blob(*sms)
                                 : two / sim->udid() / lk::testkit::blob(*sms);
    // One file a batch: the device sends the next only once the program has landed the last.
    // It waits before the file after the held one's landing (the staged copy), or before its
    // first (seeding is done), until the holder has the file.
    auto hold = e2e::Hold::make(staged ? 2 : 0);
    holds_.push_back(hold);
    lk::testkit::ScriptShape shape;
    shape.files_per_batch = 1;
    shape.before_file = hold->hook();
    lk::testkit::script_incremental_backup(*sim->add_script(), first, second, shape,
                                           std::nullopt);
    Json accepted = start(p, run, two, base);
    ASSERT_EQ(accepted["result"]["planned"], "incremental") << accepted;
    ASSERT_TRUE(hold->wait_reached());
    {
      OutsideReader holder("hold", host_path(held));
      EXPECT_EQ(holder.line(), "held");
      hold->release();
      finished = p.event("backup.finished", run);
      const std::string token = expect_resumable(finished, "destination.busy");
      EXPECT_NE(finished["data"]["error"]["message"].get<std::string>().find(sms->file_id()),
                std::string::npos)
          << finished;
      EXPECT_EQ(holder.stop(), 1);
      Json extra = base;
      extra["resumeToken"] = token;
      Json planned = plan(p, two, extra);
      ASSERT_EQ(planned["result"]["mode"], "resume") << planned;
      if (planned["result"]["resume"]["deviceTransfer"] != "none") {
        whole_ = sim->add_script();
        lk::testkit::script_incremental_backup(*whole_, first, second, {}, std::nullopt);
      }
      accepted = start(p, run, two, extra);
      ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
    }
    finished = p.event("backup.finished", run);
    ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
    expect_snapshot(two, second);
    lk::testkit::expect_same_tree(base_before, hash_tree(one / sim->udid()));
  }
}

// A small tmpfs volume of its own, mounted for the test and detached at its end.
class SmallVolume {
 public:
  explicit SmallVolume(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=2m") != 0) error_ = std::strerror(errno);
  }
  ~SmallVolume() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  const std::string& error() const { return error_; }
  bool grow() { return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, "size=32m") == 0; }

 private:
  fs::path at_;
  std::string error_;
};

// On a volume of 2 MiB: a threshold above its size ends the run at its first file with the
// critical-space error and the free space that the program measured there (the small volume's,
// not that of the folder above it); without a threshold the device's 3.6 MB fill the volume,
// and the write that finds it full ends the run with the same error, resumable; grown, the
// volume takes the resumed run to its end.
TEST_F(WinBackups, ASmallVolumeBelowTheCriticalFreeSpaceThenFullThenGrown) {
  const fs::path root = dir / "small";
  SmallVolume volume(root);
  if (!volume.error().empty())
    GTEST_SKIP() << "mounting a small tmpfs needs root (CAP_SYS_ADMIN): " << volume.error();
  for (int i = 0; i < 2; ++i)
    lk::testkit::script_full_backup(*sim->add_script(), first, {}, std::nullopt);
  whole_ = sim->add_script();
  lk::testkit::script_full_backup(*whole_, first, {}, std::nullopt);
  Program p(program());

  Json space = p.request(
      Json{{"id", "space"}, {"method", "disk.space"}, {"params", {{"path", host_path(root)}}}});
  EXPECT_EQ(space["result"]["totalBytes"], 2u << 20) << space;

  Json accepted = start(p, "run-s", root, {{"criticalFreeBytes", 4u << 20}});
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  Json finished = p.event("backup.finished", "run-s");
  std::string token = expect_resumable(finished, "destination.critical_space");
  const Json free = finished["data"]["error"]["detail"]["freeBytes"];
  EXPECT_TRUE(free.is_number_unsigned() && free.get<std::uint64_t>() > 0 &&
              free.get<std::uint64_t>() <= (2u << 20))
      << finished;

  // A full volume ends the run the same way, with the free space that was left: too little
  // for the large attachment.
  accepted = start(p, "run-s", root, {{"resumeToken", token}});
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  finished = p.event("backup.finished", "run-s");
  token = expect_resumable(finished, "destination.critical_space");
  const auto* movie = first.find("Library/SMS/Attachments/1b/01/VID_0002.MOV");
  EXPECT_LT(finished["data"]["error"]["detail"]["freeBytes"].get<std::uint64_t>(), movie->size)
      << finished;
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(e.path().string().ends_with(".lk-part")) << e.path();

  ASSERT_TRUE(volume.grow()) << std::strerror(errno);
  resume_to_the_end(p, "run-s", root, token, 3);
}

// A drive letter of wine's: a link in its prefix's dosdevices folder. Pointed at one folder and
// then at another, it plays a letter that Windows gives to one volume and then to another (a
// second backup disk plugged in while the first was away for a moment).
class DriveLetter {
 public:
  explicit DriveLetter(const fs::path& target) {
    const char* prefix = std::getenv("WINEPREFIX");
    const char* home = std::getenv("HOME");
    const fs::path devices =
        prefix != nullptr && *prefix != '\0'
            ? fs::path(prefix) / "dosdevices"
            : fs::path(home != nullptr ? home : "/root") / ".wine" / "dosdevices";
    // A letter nobody uses, taken in one step.
    for (char c = 'm'; c <= 'y'; ++c) {
      const fs::path link = devices / (std::string(1, c) + ":");
      if (::symlink(target.c_str(), link.c_str()) == 0) {
        letter_ = c;
        link_ = link;
        return;
      }
    }
  }
  ~DriveLetter() {
    if (letter_ != 0) ::unlink(link_.c_str());
  }
  DriveLetter(const DriveLetter&) = delete;
  DriveLetter& operator=(const DriveLetter&) = delete;

  [[nodiscard]] bool made() const { return letter_ != 0; }
  // The letter names `target` from now on, replaced in one step.
  [[nodiscard]] bool point_at(const fs::path& target) const {
    const fs::path next = link_.parent_path() / (".lk-" + std::string(1, letter_) + "-next");
    ::unlink(next.c_str());
    const bool made =
        ::symlink(target.c_str(), next.c_str()) == 0 && ::rename(next.c_str(), link_.c_str()) == 0;
    changed_ = std::chrono::system_clock::now();
    return made;
  }
  // Returns once a running program sees the letter's last change. Wine finds the drive of a
  // file from a table of the letters that a program reads again only once the clock's second
  // has changed: until then it may tell the volume of the letter's old target, and a disk that
  // changed hands a moment ago looks like one that keeps changing.
  void wait_until_seen() const {
    const auto next_second =
        std::chrono::ceil<std::chrono::seconds>(changed_ + std::chrono::milliseconds(1));
    std::this_thread::sleep_until(next_second + std::chrono::milliseconds(20));
  }
  // The path of `rel` on the letter's drive, as Windows names it.
  [[nodiscard]] std::string path(const std::string& rel) const {
    return std::string(1, static_cast<char>(letter_ - 'a' + 'A')) + ":\\" + rel;
  }

 private:
  char letter_ = 0;
  fs::path link_;
  mutable std::chrono::system_clock::time_point changed_ = std::chrono::system_clock::now();
};

// Every entry below `folder`, folders included, with its files' bytes.
std::pair<std::set<std::string>, std::map<std::string, lk::testkit::TreeFile>> everything_in(
    const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    names.insert(fs::relative(e.path(), folder).generic_string());
  return {names, hash_tree(folder)};
}

// The destination is a drive's root, or a folder on it, when another disk takes the drive's
// letter in the middle of the run: between two files the device uploads. The other disk has
// the same folder, and in one case a published snapshot of the same device there. The run holds
// its destination's folder: nothing of it is made or written on the other disk (its snapshot
// stays byte for byte as it was), and the run ends with the destination not found, resumable.
// With the letter back on the first disk, the plan offers the resume and it finishes there.
//
// Wine tells a program the volume serial of a file from the drive letters it last looked at
// (at most a second old): the letter is made before the program starts, and the resume is left
// to a program started once the letter is back.
TEST_F(WinBackups, AnotherDiskThatTakesTheDriveLetterMidRunGetsNothing) {
  if (!e2e_win::windows()) GTEST_SKIP() << "the drive letters played here are wine's";
  struct Case {
    const char* what;
    const char* folder;  // on both disks; empty: the drive's root
    bool published;      // the other disk holds a published snapshot of the device there
  };
  const Case cases[] = {
      {"a drive's root", "", false},
      {"a folder both disks have", "Backups", false},
      {"a folder where the other disk holds the device's snapshot", "Backups", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path disk_a = dest("disk-a-" + std::to_string(n));
    const fs::path disk_b = dest("disk-b-" + std::to_string(n++));
    const fs::path on_a = disk_a / c.folder;
    const fs::path on_b = disk_b / c.folder;
    fs::create_directories(on_a);
    fs::create_directories(on_b);
    DriveLetter letter(disk_a);
    ASSERT_TRUE(letter.made()) << "no free drive letter in wine's prefix";
    const std::string destination = letter.path(c.folder);
    if (c.published) {
      lk::testkit::script_full_backup(*sim->add_script(), first);
      Program other(program());
      Json accepted = start(other, "other-disk", on_b);
      ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
      ASSERT_EQ(other.event("backup.finished", "other-disk")["data"]["outcome"], "completed");
    }
    const auto before = everything_in(disk_b);

    auto hold = script_interrupted_then_whole();
    const std::string run = "run-" + std::to_string(n);
    std::string token;
    {
      Program p(program());
      Json accepted = p.request(start_request(run, on_a, {{"snapshotPath", destination}}));
      ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
      ASSERT_TRUE(hold->wait_reached())
          << "the device was never held: " << p.event("backup.finished", run);
      ASSERT_TRUE(letter.point_at(disk_b)) << std::strerror(errno);
      hold->release();
      token = expect_resumable(p.event("backup.finished", run), "destination.not_found");
    }
    const auto after = everything_in(disk_b);
    EXPECT_EQ(after.first, before.first);
    lk::testkit::expect_same_tree(before.second, after.second);
    EXPECT_TRUE(fs::exists(on_a / ".lumenrik-run" / "journal.lkj"));

    ASSERT_TRUE(letter.point_at(disk_a)) << std::strerror(errno);
    Program next(program());
    Json planned = plan(next, on_a, {{"snapshotPath", destination}, {"resumeToken", token}});
    EXPECT_EQ(planned["result"]["mode"], "resume") << planned;
    Json resumed = next.request(
        start_request(run, on_a, {{"snapshotPath", destination}, {"resumeToken", token}}));
    ASSERT_EQ(resumed["result"]["accepted"], true) << resumed;
    EXPECT_EQ(resumed["result"]["planned"], "resume");
    ASSERT_EQ(next.event("backup.finished", run)["data"]["outcome"], "completed");
    EXPECT_TRUE(whole_->problems().empty()) << whole_->problems().front();
    expect_snapshot(on_a, first);
    EXPECT_EQ(everything_in(disk_b).first, before.first);
  }
}

// A disk's folder copied whole to `to` (which must not exist yet), times and all, as cp -a
// copies it: two copies are two disks holding the same thing.
bool copy_disk(const fs::path& from, const fs::path& to) {
  const std::string command = "cp -a '" + from.string() + "' '" + to.string() + "'";
  return std::system(command.c_str()) == 0;
}

// What an answer says, its id left out.
Json said(Json answer) {
  if (answer.is_object()) answer.erase("id");
  return answer;
}

// One program runs a backup into a folder on one drive letter while the host plans and discards
// folders on another letter, which holds an interrupted run. Mid-run that second letter passes
// to another disk: empty, with an empty folder of the same name, or holding an interrupted run
// of its own. Each plan and discard of the letter's folder answers for the disk the letter names
// then, exactly as the same requests answer for a copy of that disk once the run has ended, and
// does to it what they do to the copy; the first disk, its interrupted run included, stays as
// it was, and once it has its letter back the plan offers that run's resume again.
TEST_F(WinBackups, AnotherLetterThatChangesHandsDuringARunIsPlannedAndDiscardedAsAfterIt) {
  if (!e2e_win::windows()) GTEST_SKIP() << "the drive letters played here are wine's";
  struct Case {
    const char* what;
    fs::path during;  // the other disk while the run goes on ...
    fs::path after;   // ... and an identical one for the requests after it
    Json plan = Json();
    Json discard = Json();
  };
  const std::string folder = "Backups";
  const fs::path first_disk = dest("first-disk");
  const fs::path run_disk = dest("run-disk");
  const fs::path with_run = dest("with-run");
  fs::create_directories(first_disk / folder);
  fs::create_directories(run_disk / folder);
  fs::create_directories(with_run / folder);
  // Made before the program starts: wine tells the volume of a path from the letters it looked
  // at last (see above).
  DriveLetter a_letter(run_disk);
  DriveLetter e_letter(with_run);
  ASSERT_TRUE(a_letter.made() && e_letter.made()) << "no free drive letters in wine's prefix";
  const Json on_a = {{"snapshotPath", a_letter.path(folder)}};
  const Json on_e = {{"snapshotPath", e_letter.path(folder)}};

  auto other_hold = script_interrupted();
  auto first_hold = script_interrupted();
  auto run_hold = script_interrupted();  // then goes on to the end once released
  Program p(program());
  // A run into the folder on the letter's disk, cancelled mid-upload: its token.
  const auto interrupted = [&](const std::string& run, const fs::path& disk, e2e::Hold& hold) {
    Json accepted = start(p, run, disk / folder, on_e);
    EXPECT_EQ(accepted["result"]["accepted"], true) << accepted;
    if (!hold.wait_reached()) {
      ADD_FAILURE() << "the device was never held: " << p.event("backup.finished", run);
      return std::string();
    }
    return cancel_held(p, run, hold);
  };
  const std::string other_token = interrupted("other-run", with_run, *other_hold);
  ASSERT_FALSE(other_token.empty());

  std::vector<Case> cases = {
      {"an empty disk", dir / "empty-during", dir / "empty-after"},
      {"a disk with an empty folder of the name", dir / "bare-during", dir / "bare-after"},
      {"a disk holding another interrupted run", dir / "run-during", dir / "run-after"}};
  for (const fs::path& d : {cases[0].during, cases[0].after}) fs::create_directories(d);
  for (const fs::path& d : {cases[1].during, cases[1].after}) fs::create_directories(d / folder);
  ASSERT_TRUE(copy_disk(with_run, cases[2].during) && copy_disk(with_run, cases[2].after));

  ASSERT_TRUE(e_letter.point_at(first_disk)) << std::strerror(errno);
  e_letter.wait_until_seen();
  const std::string first_token = interrupted("first-run", first_disk, *first_hold);
  ASSERT_FALSE(first_token.empty());
  const auto first_before = everything_in(first_disk);

  ASSERT_FALSE(start_held(p, "run-a", run_disk / folder, *run_hold, on_a).is_null());
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(e_letter.point_at(first_disk)) << std::strerror(errno);
    e_letter.wait_until_seen();
    Json planned = plan(p, first_disk / folder, on_e);
    EXPECT_EQ(planned["result"]["mode"], "resume") << planned;
    EXPECT_EQ(planned["result"]["resumeToken"], first_token) << planned;
    ASSERT_TRUE(e_letter.point_at(c.during)) << std::strerror(errno);
    e_letter.wait_until_seen();
    c.plan = plan(p, c.during / folder, on_e);
    c.discard = discard(p, c.during / folder, on_e);
  }
  EXPECT_FALSE(ended(p, "run-a")) << "the run ended before the letter changed hands";
  lk::testkit::expect_same_tree(first_before.second, everything_in(first_disk).second);
  EXPECT_EQ(everything_in(first_disk).first, first_before.first);

  run_hold->release();
  Json finished = finished_event(p, "run-a");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  expect_snapshot(run_disk / folder, first);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(e_letter.point_at(c.after)) << std::strerror(errno);
    e_letter.wait_until_seen();
    EXPECT_EQ(said(c.plan), said(plan(p, c.after / folder, on_e)));
    EXPECT_EQ(said(c.discard), said(discard(p, c.after / folder, on_e)));
    const auto during = everything_in(c.during);
    const auto after = everything_in(c.after);
    EXPECT_EQ(during.first, after.first);
    for (const auto& [name, file] : after.second) {
      const auto it = during.second.find(name);
      if (it != during.second.end()) {
        EXPECT_EQ(it->second.sha256, file.sha256) << name;
      }
    }
  }
  // What the copies answer is what a disk holding that should answer.
  EXPECT_EQ(cases[0].plan["error"]["code"], "destination.not_found") << cases[0].plan;
  EXPECT_EQ(cases[1].plan["result"]["mode"], "full") << cases[1].plan;
  EXPECT_EQ(cases[2].plan["result"]["mode"], "resume") << cases[2].plan;
  EXPECT_EQ(cases[2].plan["result"]["resumeToken"], other_token) << cases[2].plan;
  const Json removed =
      cases[2].discard.value("result", Json::object()).value("removedBytes", Json());
  EXPECT_TRUE(removed.is_number_unsigned() && removed.get<std::uint64_t>() > 0) << cases[2].discard;
  EXPECT_FALSE(fs::exists(cases[2].during / folder / ".lumenrik-run"));

  lk::testkit::expect_same_tree(first_before.second, everything_in(first_disk).second);
  ASSERT_TRUE(e_letter.point_at(first_disk)) << std::strerror(errno);
  e_letter.wait_until_seen();
  Json planned = plan(p, first_disk / folder, on_e);
  EXPECT_EQ(planned["result"]["mode"], "resume") << planned;
  EXPECT_EQ(planned["result"]["resumeToken"], first_token) << planned;
}

// A run's own letter passes to another disk that holds a copy of the run's folder, and the
// device then asks to remove a file it uploaded, to list the folder it uploads into, or to have
// the file back: nothing below the moved destination can be removed or looked at, and the run
// must not tell the device that the file is gone or the folder empty. The run ends with the
// destination not found, resumable; the other disk, with the very file and folder the device named,
// stays byte for byte as it was, and so does the file on the run's own disk.
TEST_F(WinBackups, ARemovalOrALookBelowARunsMovedDestinationIsAFailure) {
  using lk::wire::plist::Array;
  using lk::wire::plist::Dictionary;
  using lk::wire::plist::Value;
  if (!e2e_win::windows()) GTEST_SKIP() << "the drive letters played here are wine's";
  const auto* sms = first.find("Library/SMS/sms.db");
  ASSERT_NE(sms, nullptr);
  const std::string staging = sim->udid() + "/Snapshot";
  const std::string staged = staging + "/" + lk::testkit::blob(*sms);
  struct Case {
    const char* what;
    Array asked;
    bool downloads;  // the host answers with a download stream before its status
  };
  const Case cases[] = {
      {"a removal",
       Array{Value("DLMessageRemoveItems"), Value(Array{Value(staged)}), Value(Dictionary{}),
             Value(70.0)},
       false},
      {"a listing", Array{Value("DLContentsOfDirectory"), Value(staging)}, false},
      {"a download",
       Array{Value("DLMessageDownloadFiles"), Value(Array{Value(staged)}), Value(Dictionary{}),
             Value(70.0)},
       true},
  };
  const std::string folder = "Backups";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string run = "run-m" + std::to_string(n);
    const fs::path disk = dest("disk-" + std::to_string(n));
    const fs::path other = dir / ("other-disk-" + std::to_string(n++));
    fs::create_directories(disk / folder);
    DriveLetter letter(disk);
    ASSERT_TRUE(letter.made()) << "no free drive letter in wine's prefix";

    auto hold = e2e::Hold::make(0);
    holds_.push_back(hold);
    auto script = sim->add_script();
    // The device's answers read before it asks: the next one is the answer to its question.
    auto answered = std::make_shared<std::atomic<std::size_t>>(0);
    lk::testkit::ScriptShape shape;
    shape.before_moves = [&, s = script.get()](lk::testkit::Mb2Sim& sim) {
      sim.step("held before it asks", [s, answered, h = hold->hook()](auto&) {
        answered->store(s->statuses().size());
        h(0);
        return true;
      });
      sim.send_message(c.asked);
      if (c.downloads) sim.expect_download();
      sim.expect_status();
    };
    lk::testkit::script_full_backup(*script, first, shape, std::nullopt);

    Program p(program());
    Json accepted = start(p, run, disk / folder, {{"snapshotPath", letter.path(folder)}});
    ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
    ASSERT_TRUE(hold->wait_reached())
        << "the device was never held: " << p.event("backup.finished", run);
    ASSERT_TRUE(fs::exists(disk / folder / staged));
    ASSERT_TRUE(copy_disk(disk, other));
    const auto before = everything_in(other);
    ASSERT_TRUE(letter.point_at(other)) << std::strerror(errno);
    letter.wait_until_seen();
    hold->release();

    expect_resumable(p.event("backup.finished", run), "destination.not_found");
    ASSERT_TRUE(script->wait_finished());
    const auto statuses = script->statuses();
    if (statuses.size() > answered->load()) {
      const auto& reply = statuses[answered->load()];
      EXPECT_NE(reply.code.bits(), 0u) << "answered as done: " << reply.text << " "
                                       << lk::testkit::plist_text(Value(reply.payload));
    }
    const auto after = everything_in(other);
    EXPECT_EQ(after.first, before.first);
    lk::testkit::expect_same_tree(before.second, after.second);
    EXPECT_TRUE(fs::exists(disk / folder / staged));
  }
}

// Links planted in the state folder, to a file and to a folder outside, go with the discard;
// what they point to stays.
TEST_F(WinBackups, LinksPlantedInTheStateFolderGoWithoutTheirTargets) {
  if (e2e_win::windows())
    GTEST_SKIP() << "wine opens the target of a Unix symbolic link even with "
                    "FILE_FLAG_OPEN_REPARSE_POINT, so a deletion by handle deletes the target "
                    "and keeps the link (and wine makes no links of its own to test with)";
  auto hold = script_interrupted();
  Program p(program());
  const fs::path root = dest("links");
  ASSERT_FALSE(start_held(p, "run-l", root, *hold).is_null());
  const std::string token = cancel_held(p, "run-l", *hold);
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "file") << "not the run's";
  fs::create_directories(root / ".lumenrik-run" / "trash");
  fs::create_symlink(outside / "file", root / ".lumenrik-run" / "trash" / "to-file");
  fs::create_directory_symlink(outside / "folder", root / ".lumenrik-run" / "to-folder");
  Json removed = discard(p, root, {{"resumeToken", token}});
  ASSERT_TRUE(removed.contains("result")) << removed;
  EXPECT_FALSE(fs::exists(root / ".lumenrik-run"));
  EXPECT_EQ(read_text(outside / "file"), "not the run's");
  EXPECT_TRUE(fs::is_directory(outside / "folder"));
}

}  // namespace
