// A sync engine's placeholders (reparse points that redirect no name) are the folders and files
// they stand for, to every part of the store that decides by what an entry is.
#include <gtest/gtest.h>

#include <set>

#include "lk/store/fs/folder_sync.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/testkit/placeholder_fs.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
using testkit::PlaceholderFs;

const std::string kDevice = "UDID-1";

// Empty placeholder folders under the names a run makes leave the destination empty for a plan
// and a start alike; one with something in it does not.
TEST(Placeholders, EmptyPlaceholderFoldersLeaveTheDestinationEmpty) {
  const std::string state(kStateFolder);
  struct Row {
    const char* what;
    std::vector<std::string> folders;
    std::string file;  // written inside, when named
    bool empty;
  };
  const Row rows[] = {
      {"the device folder", {kDevice}, "", true},
      {"the state folder", {state}, "", true},
      {"both", {kDevice, state}, "", true},
      {"the device folder with a file in it", {kDevice}, kDevice + "/x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    PlaceholderFs shown(std::make_shared<OsFs>());
    for (const std::string& f : row.folders) {
      fs::create_directories(dir / f);
      shown.mark(dir / f);
    }
    if (!row.file.empty()) write_text(dir / row.file, "x");
    auto empty = destination_is_empty(shown, dir.path(), kDevice);
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(*empty, row.empty);
  }
}

// A run can be inside the retired folder while publishing gives it back: a placeholder retired
// folder has its lock asked like any other, and goes once the lock is free.
TEST(Placeholders, APlaceholderRetiredFolderStaysWhileARunHoldsItsLock) {
  TempDir dir;
  const Path retired = dir / std::string(kRetiredStateFolder);
  const Path lock = retired / std::string(kLockFile);
  write_text(retired / "journal.lkj", "x");
  PlaceholderFs shown(std::make_shared<OsFs>());
  for (const Path& p : {retired, lock, retired / "journal.lkj"}) shown.mark(p);
  {
    OsFs os;
    auto holder = os.create(lock);
    ASSERT_TRUE(holder);
    auto removed = remove_unheld_retired_folder(shown, dir.path());
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(fs::exists(retired / "journal.lkj"));
  }
  auto removed = remove_unheld_retired_folder(shown, dir.path());
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(retired));
}

// Placeholders that records every folder flush, one by one as where no volume sync exists.
class FlushLog final : public PlaceholderFs {
 public:
  FlushLog() : PlaceholderFs(std::make_shared<OsFs>()) {}
  Result<void, IoError> sync(const Path& p) const override {
    synced.insert(p.lexically_normal());
    return inner().sync(p);
  }
  Result<void, IoError> sync_volume(const Path& p) const override {
    return StoreFs::sync_volume(p);
  }
  mutable std::set<Path> synced;
};

// A placeholder folder is opened as a folder and its names are flushed, not passed over.
TEST(Placeholders, PlaceholderFoldersAreOpenedAndFlushedAsFolders) {
  TempDir dir;
  const Path snap = dir / "snap";
  fs::create_directories(snap / "Snapshot" / "ab");
  fs::create_directories(snap / "cd");
  FlushLog shown;
  for (const Path& p : {snap, snap / "Snapshot", snap / "cd"}) shown.mark(p);

  // By path, as OsFs opens folders where it cannot hold them.
  auto folder = shown.StoreFs::open_folder(snap);
  ASSERT_TRUE(folder) << folder.error().display();

  auto flushed = sync_names_beneath(shown, snap);
  ASSERT_TRUE(flushed) << flushed.error().display();
  std::set<Path> want;
  for (const Path& p : {snap / "Snapshot" / "ab", snap / "Snapshot", snap / "cd", snap, dir.path()})
    want.insert(p.lexically_normal());
  EXPECT_EQ(shown.synced, want);
}

}  // namespace
}  // namespace lk::store
