// State files that the file system itself refuses to change, on a real disk: the immutable flag,
// which only root may set and only some file systems keep. A plan, a start and a discard answer
// at once that the destination cannot be written, naming the file; nobody waits it out, and no
// one is told that a run is at work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lk/backup/live/live_run_store.hpp"
#include "lk/backup/live/live_store.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"

namespace lk::sidecar {
namespace {

namespace fs = std::filesystem;
using Kind = backup::BackupError::Kind;

constexpr std::string_view kUdid = "DEV-1";

// Sets or clears the immutable flag of a file or folder; the error number of a refusal.
int set_immutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  int flags = 0;
  int err = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    err = errno;
  } else {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

// A folder on a disk that keeps the immutable flag, and the files flagged in it, cleared again
// when it goes. Empty where no candidate keeps the flag (tmpfs does not), or the test is not
// root.
class FlaggedFolder {
 public:
  FlaggedFolder() {
    if (::geteuid() != 0) {
      why_ = "setting the immutable flag takes root";
      return;
    }
    std::vector<fs::path> bases = {"/var/tmp", fs::temp_directory_path()};
    for (const auto& b : bases) {
      std::string templ = (b / "lk-immutable-XXXXXX").string();
      if (::mkdtemp(templ.data()) == nullptr) continue;
      const fs::path dir = templ;
      const fs::path probe = dir / "probe";
      std::ofstream(probe) << "x";
      const int err = set_immutable(probe, true);
      if (err == 0) (void)set_immutable(probe, false);
      fs::remove_all(dir);
      if (err != 0) {
        why_ += b.string() + ": " + std::strerror(err) + "; ";
        continue;
      }
      root_ = dir;
      fs::create_directories(root_);
      return;
    }
  }
  ~FlaggedFolder() {
    for (const auto& p : flagged_) (void)set_immutable(p, false);
    if (!root_.empty()) fs::remove_all(root_);
  }
  FlaggedFolder(const FlaggedFolder&) = delete;
  FlaggedFolder& operator=(const FlaggedFolder&) = delete;

  [[nodiscard]] bool usable() const { return !root_.empty(); }
  [[nodiscard]] const std::string& why_not() const { return why_; }
  [[nodiscard]] const fs::path& root() const { return root_; }
  void flag(const fs::path& p) {
    ASSERT_EQ(set_immutable(p, true), 0) << p;
    flagged_.push_back(p);
  }

 private:
  fs::path root_;
  std::string why_;
  std::vector<fs::path> flagged_;
};

void write_run_journal(const fs::path& folder) {
  store::JournalHeader h;
  h.engine = "0.1.0";
  h.run_folder_id = std::string(32, 'a');
  h.udid = std::string(kUdid);
  h.keep_list = "lumenrik-messages-v1";
  h.planned_mode = "full";
  auto line = store::encode_journal_line(0, store::Record(h));
  ASSERT_TRUE(line);
  fs::create_directories(folder);
  std::ofstream(folder / "journal.lkj", std::ios::binary) << *line;
}

struct Answers {
  std::optional<ErrorBody> plan;
  std::optional<ErrorBody> discard;
  std::optional<backup::BackupError> start;
};

// What a plan, a start (its look and then its open under the lock) and a discard of `root`
// answer, each from a program of its own.
Answers ask_all(const fs::path& root) {
  Answers out;
  auto fs = std::make_shared<store::OsFs>();
  RealBackend backend(usbmux::MuxConfig{}, nullptr, fs, "0.1.0",
                      std::make_shared<store::BaseCache>());
  wire::CancelToken token;
  BackupPlanParams plan;
  plan.udid = std::string(kUdid);
  plan.snapshot_path = root.string();
  plan.screening.profile = "lumenrik-messages-v1";
  if (auto planned = backend.plan_backup(plan, token); !planned) out.plan = planned.error();

  backup::BackupStartParams start;
  start.run_id = "run-2";
  start.udid = std::string(kUdid);
  start.snapshot_path = root.string();
  start.mode = backup::RequestedMode::Auto;
  start.critical_free_bytes = 0;
  backup::live::LiveStorePort port(fs, "0.1.0", std::make_shared<store::BaseCache>());
  auto selected = port.select_base(start, token);
  if (!selected) {
    out.start = selected.error();
  } else if (auto opened = port.open_run(start, *selected, token); !opened) {
    out.start = opened.error();
  }

  auto discarded = backend.discard_run(BackupDiscardParams{root.string(), std::nullopt}, token);
  if (!discarded) out.discard = discarded.error();
  return out;
}

// The lock file of an unfinished run carries the immutable flag: no run can be held in the
// folder. A plan says so as the start does, from the probe's open for writing; all three answer
// so, where a refusal that might be a file being deleted would be waited out and called busy.
TEST(RefusedStateFiles, AnImmutableLockIsAnsweredAtOnceAsNotWritable) {
  FlaggedFolder dir;
  if (!dir.usable()) GTEST_SKIP() << "no folder keeps the immutable flag here: " << dir.why_not();
  const fs::path root = dir.root() / "dest";
  const fs::path state = root / std::string(store::kStateFolder);
  ASSERT_NO_FATAL_FAILURE(write_run_journal(state));
  std::ofstream(state / "lock") << "1 gone\n";
  dir.flag(state / "lock");

  const Answers a = ask_all(root);
  const std::string lock = store::path_text(store::lock_path(root));
  ASSERT_TRUE(a.plan) << "the plan offered a run that no start can hold";
  EXPECT_EQ(a.plan->code, ErrorCode::DestinationNotWritable) << a.plan->message;
  ASSERT_TRUE(a.plan->detail);
  EXPECT_EQ(a.plan->detail->value("path", ""), lock) << a.plan->message;
  ASSERT_TRUE(a.start);
  EXPECT_EQ(a.start->kind(), Kind::DestinationNotWritable) << a.start->display();
  EXPECT_NE(a.start->display().find(lock), std::string::npos) << a.start->display();
  ASSERT_TRUE(a.discard);
  EXPECT_EQ(a.discard->code, ErrorCode::DestinationNotWritable) << a.discard->message;
  ASSERT_TRUE(a.discard->detail);
  EXPECT_EQ(a.discard->detail->value("path", ""), lock) << a.discard->message;
  EXPECT_TRUE(fs::exists(state / "journal.lkj"));
}

// A state file that cannot be removed (its immutable flag) in the retired state folder that a
// killed publishing left behind: a start and a discard, which remove that folder first, answer at
// once that the destination failed, naming the file, never that a run is at work (which they
// would say for ever).
TEST(RefusedStateFiles, AStateFileThatCannotBeRemovedIsTheDestinationsFailure) {
  FlaggedFolder dir;
  if (!dir.usable()) GTEST_SKIP() << "no folder keeps the immutable flag here: " << dir.why_not();
  const fs::path root = dir.root() / "dest";
  const fs::path retired = root / std::string(store::kRetiredStateFolder);
  ASSERT_NO_FATAL_FAILURE(write_run_journal(retired));
  dir.flag(retired / "journal.lkj");

  const Answers a = ask_all(root);
  const std::string journal = store::path_text(retired / "journal.lkj");
  ASSERT_TRUE(a.start);
  EXPECT_EQ(a.start->kind(), Kind::DestinationWriteFailed) << a.start->display();
  EXPECT_NE(a.start->display().find(journal), std::string::npos) << a.start->display();
  ASSERT_TRUE(a.discard);
  EXPECT_EQ(a.discard->code, ErrorCode::DestinationWriteFailed) << a.discard->message;
  ASSERT_TRUE(a.discard->detail);
  EXPECT_EQ(a.discard->detail->value("path", ""), journal) << a.discard->message;
  EXPECT_TRUE(fs::exists(retired / "journal.lkj"));
}

}  // namespace
}  // namespace lk::sidecar
