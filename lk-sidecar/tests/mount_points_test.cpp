// A destination that is a disk's mount point: when a run into it ends because the disk went
// away, the bare folder left behind is no destination for plans, starts and discards of this
// program until a disk is mounted there again.
#include "lk/sidecar/mount_points.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "lk/sidecar/backend.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/forwarding_fs.hpp"
#include "os_helpers.hpp"

namespace lk::sidecar {
namespace {

namespace fs = std::filesystem;

std::string normal(const store::Path& p) {
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

// The folder `at` with a disk mounted at it while `mounted`: it then reads as a volume other than
// the one of the folder above it. With `pull_at_stat`, the next stat of the folder finds nothing
// and pulls the disk, as a run that looks at its destination meets a disk gone.
class MountedFolder final : public testkit::ForwardingFs {
 public:
  explicit MountedFolder(store::Path at)
      : ForwardingFs(std::make_shared<store::OsFs>()), at_(normal(at)) {}

  mutable std::atomic<bool> mounted{true};
  mutable std::atomic<bool> pull_at_stat{false};

  [[nodiscard]] Result<store::FileIdentity, store::IoError> file_identity(
      const store::Path& p) const override {
    auto id = inner().file_identity(p);
    if (id && mounted && normal(p) == at_) id->volume_serial ^= 0x5a5a;
    return id;
  }
  [[nodiscard]] Result<std::optional<store::FileStat>, store::IoError> stat(
      const store::Path& p) const override {
    if (normal(p) == at_ && pull_at_stat.exchange(false)) {
      mounted = false;
      return std::optional<store::FileStat>();
    }
    return inner().stat(p);
  }

 private:
  std::string at_;
};

struct Place {
  Place() : root(testing::make_temp_folder("lk-mount-")), at(root / "disk") {
    fs::create_directories(at);
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path at;
};

TEST(MountPointMemory, AMountPointIsAFolderOnAnotherVolumeThanTheOneAboveIt) {
  Place place;
  MountedFolder fs(place.at);
  EXPECT_TRUE(MountPointMemory::is_mount_point(fs, place.at));
  EXPECT_TRUE(MountPointMemory::is_mount_point(fs, place.at.string() + "/"));
  EXPECT_FALSE(MountPointMemory::is_mount_point(fs, place.root));
  EXPECT_FALSE(MountPointMemory::is_mount_point(fs, place.root / "missing"));
  EXPECT_FALSE(MountPointMemory::is_mount_point(fs, "/"));
  fs.mounted = false;
  EXPECT_FALSE(MountPointMemory::is_mount_point(fs, place.at));
}

// Remembered, the folder is bare exactly while no disk is mounted at it, however the path is
// spelt; a folder never remembered, or a file in the folder's place, is not.
TEST(MountPointMemory, ARememberedMountPointIsBareOnlyWhileItsDiskIsAway) {
  Place place;
  MountedFolder fs(place.at);
  MountPointMemory memory;
  memory.remember(place.at);
  EXPECT_FALSE(memory.is_bare(fs, place.at));
  fs.mounted = false;
  for (const fs::path& spelt : {place.at, fs::path(place.at.string() + "/"), place.at / "."})
    EXPECT_TRUE(memory.is_bare(fs, spelt)) << spelt;
  EXPECT_FALSE(memory.is_bare(fs, place.root));
  fs.mounted = true;
  EXPECT_FALSE(memory.is_bare(fs, place.at));
  fs.mounted = false;
  fs::remove(place.at);
  { std::ofstream(place.at) << "a file"; }
  EXPECT_FALSE(memory.is_bare(fs, place.at));
}

class SilentReporter final : public backup::RunReporter {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("SilentReporter"); }
  void on_accepted(std::string_view, std::string_view, std::uint32_t) override {}
  void on_phase(const backup::Phase&, std::uint32_t) override {}
  void on_mode(const backup::ModeReport&) override {}
  void on_progress(const backup::ProgressSnapshot&) override {}
  void on_notice(const backup::Notice&) override {}
  bool wants_kept_files() const override { return false; }
  void on_kept_file(const backup::KeptFileReport&) override {}
};

// A run into a mount point ends because the disk went away: from then on the folder beneath is
// not found for a plan, a discard and a start (one with the run's token among them), and nothing
// is made in it; with a disk mounted there again it is planned as any folder. A program that saw
// no such run plans the bare folder as the empty folder it is.
TEST(RealBackendMountPoints, AMountPointWhoseDiskWentAwayUnderARunIsNoDestinationUntilOneIsBack) {
  Place place;
  auto fs = std::make_shared<MountedFolder>(place.at);
  RealBackend backend(usbmux::MuxConfig{}, nullptr, fs, "0.1.0",
                      std::make_shared<store::BaseCache>());
  RealBackend unaware(usbmux::MuxConfig{}, nullptr, fs, "0.1.0",
                      std::make_shared<store::BaseCache>());
  wire::CancelToken token;
  StartRequest start;
  start.params.run_id = "r1";
  start.params.udid = "00008030-001A2B3C4D5E6F70";
  start.params.snapshot_path = place.at.string();
  start.params.screening.profile = "lumenrik-messages-v1";
  SilentReporter reporter;
  fs->pull_at_stat = true;
  auto ended = backend.start_backup(start, reporter, token);
  ASSERT_FALSE(ended);
  ASSERT_EQ(ended.error().kind(), backup::BackupError::Kind::DestinationNotFound);
  ASSERT_FALSE(fs->mounted);

  BackupPlanParams plan;
  plan.udid = start.params.udid;
  plan.screening.profile = "lumenrik-messages-v1";
  plan.snapshot_path = place.at.string() + "/";
  auto planned = backend.plan_backup(plan, token);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().code, ErrorCode::DestinationNotFound);
  EXPECT_TRUE(planned.error().retryable);
  EXPECT_EQ(planned.error().message, kBareMountPointMessage);
  EXPECT_EQ((*planned.error().detail)["path"], *plan.snapshot_path);
  BackupDiscardParams discard;
  discard.snapshot_path = place.at.string();
  auto discarded = backend.discard_run(discard, token);
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().code, ErrorCode::DestinationNotFound);
  for (auto resume_token : {std::optional<std::string>(), std::optional<std::string>(
                                                              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB")}) {
    start.params.resume_token = resume_token;
    auto again = backend.start_backup(start, reporter, token);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), backup::BackupError::Kind::DestinationNotFound);
  }
  EXPECT_TRUE(fs::is_empty(place.at));

  auto elsewhere = unaware.plan_backup(plan, token);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_EQ(elsewhere->mode, PlanMode::Full);

  fs->mounted = true;
  auto back = backend.plan_backup(plan, token);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->mode, PlanMode::Full);
}

}  // namespace
}  // namespace lk::sidecar
