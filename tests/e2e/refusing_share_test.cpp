// Backups onto a share that refuses to rename or remove a file anyone holds open, the program's
// own handles included, as a share mounted through a user-space SMB client does: a FUSE file
// system of the test kit (lk-refusing-fs) over a folder that plays the server's disk. A full
// backup and an incremental one seeded from it by hard links complete verified there, and a run
// cut short (cancelled, or its program killed) resumes to its end. Each checks the files that
// landed on the server's disk against the device's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "backup_runs.hpp"
#include "shell.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = lk::base::Json;
using lk::testkit::DeviceContents;
using lk::testkit::hash_tree;

// The share, mounted at `at` over `backing` (the server's disk), unmounted at the end. Its
// refusals are lines in `log`.
class RefusingShare {
 public:
  // None, and why, where it cannot be mounted here.
  static std::unique_ptr<RefusingShare> make(const fs::path& top, std::string& why) {
#ifndef LK_REFUSING_FS
    (void)top;
    why = "lk-refusing-fs was not built (no FUSE 2 library: libfuse-dev)";
    return nullptr;
#else
    if (::geteuid() != 0) {
      why = "mounting needs root";
      return nullptr;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why = std::string("no /dev/fuse: ") + std::strerror(errno);
      return nullptr;
    }
    auto share = std::unique_ptr<RefusingShare>(new RefusingShare(top));
    fs::create_directories(share->backing);
    fs::create_directories(share->at);
    // The daemon goes into the background once the mount is up.
    if (shell(std::string(LK_REFUSING_FS) + " --log " + quoted(share->log) + " " +
                  quoted(share->backing) + " " + quoted(share->at),
              &why) != 0)
      return nullptr;
    share->mounted_ = true;
    return share;
#endif
  }
  ~RefusingShare() {
    if (::testing::Test::HasFailure()) std::cerr << "refused on the share:\n" << refusals();
    if (mounted_ && shell("fusermount -u " + quoted(at)) != 0)
      (void)shell("fusermount -u -z " + quoted(at) + " || umount -l " + quoted(at));
  }
  RefusingShare(const RefusingShare&) = delete;
  RefusingShare& operator=(const RefusingShare&) = delete;

  // Empty where the share refuses to rename and to remove an open file and lets both be done
  // once it is closed; else what it did instead. Without this the tests below would prove
  // nothing.
  [[nodiscard]] std::string refuses_open_files() const {
    const fs::path a = at / "probe-a";
    const fs::path b = at / "probe-b";
    const int fd = ::open(a.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("cannot create a file there: ") + std::strerror(errno);
    const int renamed = ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
    const int removed = ::unlink(a.c_str()) == 0 ? 0 : errno;
    ::close(fd);
    if (renamed != EBUSY || removed != EBUSY)
      return std::string("an open file: rename answered \"") + std::strerror(renamed) +
             "\", removal \"" + std::strerror(removed) + "\"";
    // The file system hears of the close after close() returns.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int err = 0;
    while ((err = ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno) == EBUSY &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (err != 0 || ::unlink(b.c_str()) != 0)
      return std::string("a closed file was not renamed and removed within 10 s: ") +
             std::strerror(err != 0 ? err : errno);
    // The daemon keeps appending to the file.
    fs::resize_file(log, 0);
    return {};
  }
  // The renames and removals refused so far, one a line.
  [[nodiscard]] std::string refusals() const {
    std::ifstream in(log);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  const fs::path backing, at, log;

 private:
  explicit RefusingShare(const fs::path& top)
      : backing(top / "server-disk"), at(top / "share"), log(top / "refusals.log") {}
  bool mounted_ = false;
};

std::uint64_t links_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_nlink;
}

// A full backup, then an incremental one seeded from it: both complete verified, the server's
// disk holds the device's bytes, the unchanged files of the second are hard links to the
// first's, and the first stays as it was.
TEST_F(Backups, AShareThatRefusesToMoveOpenFilesTakesAFullAndAnIncrementalBackup) {
  std::string why;
  auto share = RefusingShare::make(dir / "nas", why);
  if (!share) GTEST_SKIP() << "no share that refuses to move open files here: " << why;
  ASSERT_EQ(share->refuses_open_files(), "");
  const DeviceContents second = first.changed();
  auto full_script = sim->add_script();
  lk::testkit::script_full_backup(*full_script, first);
  auto inc_script = sim->add_script();
  lk::testkit::script_incremental_backup(*inc_script, first, second);
  Program p(program());

  const fs::path one = share->at / "one";
  fs::create_directories(one);
  Json accepted = start(p, "full-1", one);
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  Json finished = p.event("backup.finished", "full-1");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  EXPECT_TRUE(full_script->problems().empty()) << full_script->problems().front();
  expect_snapshot(share->backing / "one", first);
  const fs::path snap1 = share->backing / "one" / sim->udid();
  const auto base_before = hash_tree(snap1);

  const fs::path two = share->at / "two";
  fs::create_directories(two);
  accepted = start(p, "incr-1", two, {{"base", base_of(one, "full-1")}});
  ASSERT_EQ(accepted["result"]["accepted"], true) << accepted;
  ASSERT_EQ(accepted["result"]["planned"], "incremental") << accepted;
  finished = p.event("backup.finished", "incr-1");
  ASSERT_EQ(finished["data"]["outcome"], "completed") << finished;
  EXPECT_EQ(finished["data"]["mode"]["base"]["method"], "link") << finished;
  EXPECT_TRUE(inc_script->problems().empty()) << inc_script->problems().front();
  expect_snapshot(share->backing / "two", second);
  const auto now = hash_tree(share->backing / "two" / sim->udid());
  const auto* contacts = first.find("Library/AddressBook/AddressBook.sqlitedb");
  ASSERT_NE(contacts, nullptr);
  EXPECT_EQ(now.at(blob(*contacts)).inode, base_before.at(blob(*contacts)).inode);
  EXPECT_EQ(links_of(snap1 / blob(*contacts)), 2u);
  lk::testkit::expect_same_tree(base_before, hash_tree(snap1));
  for (const fs::path& root : {share->backing / "one", share->backing / "two"})
    for (const auto& e : fs::directory_iterator(root))
      EXPECT_EQ(e.path().filename(), sim->udid()) << "left beside the snapshot: " << e.path();
}

// A run cut short on the share, by the host's cancel or by a kill of its program, lets go of
// its journal and its lock there; the resume takes both again and finishes verified.
TEST_F(Backups, ARunCutShortOnAShareThatRefusesToMoveOpenFilesResumesToItsEnd) {
  std::string why;
  auto share = RefusingShare::make(dir / "nas", why);
  if (!share) GTEST_SKIP() << "no share that refuses to move open files here: " << why;
  ASSERT_EQ(share->refuses_open_files(), "");
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the program killed" : "cancelled by the host");
    auto hold = script_interrupted_then_whole();
    const std::string run = killed ? "run-k" : "run-c";
    const fs::path root = share->at / run;
    fs::create_directories(root);
    std::optional<std::string> token;
    {
      Program p(program());
      ASSERT_FALSE(start_held(p, run, root, *hold).is_null());
      if (killed) {
        p.kill_hard();
        hold->release();
      } else {
        token = cancel_held(p, run, *hold);
        ASSERT_FALSE(token->empty());
      }
    }
    Program next(program());
    resume_to_the_end(next, run, root, token);
    expect_snapshot(share->backing / run, first);
  }
}

}  // namespace
}  // namespace e2e
