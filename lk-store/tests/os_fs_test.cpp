#include "lk/store/fs/os_fs.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lk/testkit/fault_fs.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using testing::inode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Only the owner may read it: on Windows, the read-only attribute.
void make_read_only(const std::filesystem::path& p) {
  std::filesystem::permissions(p, std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
}

class OsFsTest : public ::testing::Test {
 protected:
  OsFs fs;
  TempDir dir;
};

TEST_F(OsFsTest, CreateNeverOpensWhatIsThere) {
  write_text(dir / "kept", "base bytes");
  std::filesystem::create_hard_link(dir / "kept", dir / "linked");
#ifndef _WIN32
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
#else
  write_text(dir / "dangling", "");  // links: os_fs_test_win, where the system makes them
#endif
  for (const char* name : {"kept", "linked", "dangling"}) {
    auto w = fs.create(dir / name);
    ASSERT_FALSE(w) << name;
    EXPECT_EQ(classify_io_error(w.error()), IoClass::AlreadyExists) << name;
  }
  EXPECT_EQ(read_text(dir / "kept"), "base bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));  // the link was not followed

  auto w = fs.create(dir / "new");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write_all(std::string_view("hello ")));
  ASSERT_TRUE((*w)->write_fmt("{}-{}", 1, "two"));
  ASSERT_TRUE((*w)->sync());
  w->reset();
  EXPECT_EQ(read_text(dir / "new"), "hello 1-two");
}

TEST_F(OsFsTest, ReleasingAWriterWritesOutItsBuffer) {
  {
    auto w = fs.create(dir / "f");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_all(std::string_view("buffered")));
    EXPECT_EQ(read_text(dir / "f"), "");  // still in the writer's buffer
  }
  EXPECT_EQ(read_text(dir / "f"), "buffered");
}

TEST_F(OsFsTest, PiecesLargerThanTheBufferKeepTheirOrder) {
  std::string big(OsFs::kCreateBuffer + 12345, 'b');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + i % 10);
  {
    auto w = fs.create(dir / "f");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_all(std::string_view("head")));
    ASSERT_TRUE((*w)->write_all(big));
    ASSERT_TRUE((*w)->write_all(std::string_view("tail")));
    std::vector<Bytes> parts = {as_bytes("v1"), as_bytes(""), as_bytes("v2")};
    ASSERT_TRUE((*w)->write_all_vectored(parts));
  }
  EXPECT_EQ(read_text(dir / "f"), "head" + big + "tailv1v2");
}

TEST_F(OsFsTest, AppendOnlyInsideTheStateFolder) {
  write_text(dir / "journal.lkj", "x");
  write_text(dir / ".LUMENRIK-RUN/journal.lkj", "a");
  write_text(dir / ".lumenrik-run/sub/file", "b");

  // A state folder's name on the way that ".." climbs out of again does not count.
  for (const std::filesystem::path& p :
       {dir / "journal.lkj", std::filesystem::path("journal.lkj"),
        dir / ".lumenrik-run/../journal.lkj", dir / ".LUMENRIK-RUN/sub/../../journal.lkj"}) {
    auto w = fs.append(p);
    ASSERT_FALSE(w) << p;
    EXPECT_EQ(w.error().text, "append is allowed only inside the .lumenrik-run state folder");
    EXPECT_EQ(classify_io_error(w.error()), IoClass::AccessDenied);
  }
  auto missing = fs.append(dir / ".lumenrik-run/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(classify_io_error(missing.error()), IoClass::NotFound);

  for (auto [rel, want] :
       {std::pair{".LUMENRIK-RUN/journal.lkj", "a+"}, std::pair{".lumenrik-run/sub/file", "b+"}}) {
    auto w = fs.append(dir / rel);
    ASSERT_TRUE(w) << rel;
    ASSERT_TRUE((*w)->write_all(std::string_view("+")));
    ASSERT_TRUE((*w)->flush());
    w->reset();
    EXPECT_EQ(read_text(dir / rel), want);
  }
  EXPECT_EQ(read_text(dir / "journal.lkj"), "x");
}

TEST_F(OsFsTest, AFileHeldByAWriterCannotBeOpenedForWritingAgain) {
  auto held = fs.create(dir / ".lumenrik-run/lock");
  ASSERT_FALSE(held);  // no folder yet
  std::filesystem::create_directories(dir / ".lumenrik-run");
  held = fs.create(dir / ".lumenrik-run/lock");
  ASSERT_TRUE(held);
  auto second = fs.append(dir / ".lumenrik-run/lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(classify_io_error(second.error()), IoClass::InUse);
#ifndef _WIN32
  // Readers are not kept away. (On Windows the store's readers share no writing, so they are,
  // like the lock probe; a reader that shares writing is not: os_fs_test_win.)
  EXPECT_TRUE(fs.open(dir / ".lumenrik-run/lock"));
#endif
  held->reset();
  EXPECT_TRUE(fs.append(dir / ".lumenrik-run/lock"));
}

TEST_F(OsFsTest, AFileWithOtherHardLinksIsNeverWrittenThroughTheStateFolder) {
  // Someone's file linked in as the journal or the lock would take the store's lines.
  write_text(dir / "elsewhere", "someone's bytes");
  std::filesystem::create_directories(dir / ".lumenrik-run");
  for (const char* name : {"journal.lkj", "lock"}) {
    const Path p = dir / ".lumenrik-run" / name;
    std::filesystem::create_hard_link(dir / "elsewhere", p);
    auto w = fs.append(p);
    ASSERT_FALSE(w) << name;
    EXPECT_EQ(w.error().text, "the file has other hard links; it is not used") << name;
    // Not "in use": nobody holds it, and it will not do once free either.
    EXPECT_EQ(classify_io_error(w.error()), IoClass::Other) << name;
    std::filesystem::remove(p);
  }
  EXPECT_EQ(read_text(dir / "elsewhere"), "someone's bytes");
  EXPECT_EQ(std::filesystem::hard_link_count(dir / "elsewhere"), 1U);
}

TEST_F(OsFsTest, MissingEntriesAreAnswersNotFailures) {
  for (const std::filesystem::path& p :
       {dir / "absent", dir / "absent/deeper", std::filesystem::path()}) {
    auto st = fs.stat(p);
    ASSERT_TRUE(st) << p;
    EXPECT_FALSE(st->has_value());
    auto list = fs.read_dir(p);
    ASSERT_TRUE(list) << p;
    EXPECT_TRUE(list->empty());
    EXPECT_TRUE(fs.remove_file(p)) << p;
    EXPECT_TRUE(fs.remove_dir_all(p)) << p;
  }
  write_text(dir / "file", "x");
  EXPECT_FALSE(fs.stat(dir / "file/below").value().has_value());  // ENOTDIR counts as missing
  auto opened = fs.open(dir / "absent");
  ASSERT_FALSE(opened);
  EXPECT_EQ(classify_io_error(opened.error()), IoClass::NotFound);
}

#ifndef _WIN32  // symbolic links to folders and files; on Windows: os_fs_test_win
TEST_F(OsFsTest, RemoveDirAllNeverFollowsALink) {
  TempDir outside;
  write_text(outside / "precious", "keep me");
  write_text(outside / "sub/deep", "keep me too");
  write_text(dir / "tree/a/b/file", "x");
  write_text(dir / "tree/file", "y");
  std::filesystem::create_directory_symlink(outside.path(), dir / "tree/a/to-outside");
  std::filesystem::create_symlink(outside / "precious", dir / "tree/to-file");
  ::chmod((dir / "tree/a/b").c_str(), 0500);  // read-only folders are emptied too

  ASSERT_TRUE(fs.remove_dir_all(dir / "tree"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_EQ(read_text(outside / "precious"), "keep me");
  EXPECT_EQ(read_text(outside / "sub/deep"), "keep me too");

  // The tree's own root must be a folder: neither a link to one nor a file is removed.
  std::filesystem::create_directory_symlink(outside.path(), dir / "link-root");
  write_text(dir / "plain", "z");
  for (const char* name : {"link-root", "plain"}) {
    auto r = fs.remove_dir_all(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, IoErrorKind::NotADirectory);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / name)));
  }
  EXPECT_EQ(read_text(outside / "precious"), "keep me");
}
#endif

#ifndef _WIN32  // symbolic links
TEST_F(OsFsTest, ALinkSwappedInDuringTheWalkLeadsNowhere) {
  // Another process swaps folders of the tree for links to the outside while it is removed.
  TempDir outside;
  write_text(outside / "precious", "keep me");
  for (int round = 0; round < 25; ++round) {
    for (int i = 0; i < 4; ++i) write_text(dir / ("tree/sub" + std::to_string(i) + "/f"), "x");
    std::thread swapper([&] {
      for (int i = 0; i < 4; ++i) {
        std::string sub = "tree/sub" + std::to_string(i);
        std::error_code ec;
        std::filesystem::rename(dir / sub, dir / (sub + "-moved"), ec);
        std::filesystem::create_directory_symlink(outside.path(), dir / sub, ec);
      }
    });
    auto removed = fs.remove_dir_all(dir / "tree");
    swapper.join();
    // Whatever the interleaving, nothing outside is touched; a removal racing the swapper may
    // fail, and a second one finishes the job.
    if (!removed) {
      ASSERT_TRUE(fs.remove_dir_all(dir / "tree")) << removed.error().text;
    }
    (void)fs.remove_dir_all(dir / "tree");
    ASSERT_EQ(read_text(outside / "precious"), "keep me") << round;
    ASSERT_TRUE(std::filesystem::is_directory(outside.path()));
  }
}
#endif

#ifndef _WIN32  // a symbolic link among the entries; on Windows: os_fs_test_win
TEST_F(OsFsTest, StatAndReadDirReportLinksAsThemselvesSortedByName) {
  write_text(dir / "b", "12345");
  write_text(dir / "a.txt", "");
  write_text(dir / "a", "1");
  std::filesystem::create_directory(dir / "Z");
  std::filesystem::create_directory_symlink(dir / "Z", dir / "link");
  auto list = fs.read_dir(dir.path());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "a.txt", "b", "link"}));
  EXPECT_EQ((*list)[0].kind, EntryKind::Dir);
  EXPECT_EQ((*list)[3].len, 5u);
  EXPECT_EQ((*list)[4].kind, EntryKind::Link);
  EXPECT_TRUE((*list)[4].is_reparse_point);

  auto st = fs.stat(dir / "link");
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->kind, EntryKind::Link);
  auto file = fs.stat(dir / "b").value();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->kind, EntryKind::File);
  EXPECT_FALSE(file->is_reparse_point);
  ASSERT_TRUE(file->modified.has_value());
  auto now = base::SystemTime::now().intervals;
  EXPECT_LT(now - file->modified->intervals, 600ull * 10'000'000);
}
#endif

TEST_F(OsFsTest, CopyFileKeepsModificationTimeAndTheOwnersMode) {
  write_text(dir / "src", std::string(300'000, 'q'));
#ifndef _WIN32
  ::chmod((dir / "src").c_str(), 0640);
  struct timespec times[2] = {{1'000'000'000, 0}, {1'234'567'890, 123'456'700}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
#else
  std::filesystem::last_write_time(
      dir / "src", std::filesystem::last_write_time(dir / "src") - std::chrono::hours(24 * 400));
#endif

  auto size = fs.copy_file(dir / "src", dir / "dst");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 300'000u);
  EXPECT_EQ(read_text(dir / "dst"), read_text(dir / "src"));
  EXPECT_NE(inode_of(dir / "dst"), inode_of(dir / "src"));
  EXPECT_EQ(fs.stat(dir / "dst").value()->modified, fs.stat(dir / "src").value()->modified);
#ifndef _WIN32
  struct stat st {};
  ::stat((dir / "dst").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // nothing for the group the source allowed
#endif

  write_text(dir / "other", "old");
  auto again = fs.copy_file(dir / "src", dir / "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(classify_io_error(again.error()), IoClass::AlreadyExists);
  EXPECT_EQ(read_text(dir / "other"), "old");
}

TEST_F(OsFsTest, HardLinksShareIdentityAndCountLinks) {
  write_text(dir / "a", "x");
  ASSERT_TRUE(fs.hard_link(dir / "a", dir / "b"));
  EXPECT_EQ(fs.link_count(dir / "a").value(), 2u);
  EXPECT_EQ(fs.file_identity(dir / "a").value(), fs.file_identity(dir / "b").value());
  write_text(dir / "c", "y");
  EXPECT_NE(fs.file_identity(dir / "a").value(), fs.file_identity(dir / "c").value());

  auto exists = fs.hard_link(dir / "a", dir / "c");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().io_class, IoClass::AlreadyExists);
  EXPECT_EQ(exists.error().to, dir / "c");
  auto missing = fs.hard_link(dir / "absent", dir / "d");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_class, IoClass::NotFound);
}

#ifndef _WIN32  // /dev/shm as the second volume
TEST_F(OsFsTest, AcrossVolumesLinksFailAsCrossVolumeAndCopiesStillWork) {
  std::filesystem::path other = "/dev/shm";
  std::error_code ec;
  if (!std::filesystem::is_directory(other, ec) ||
      fs.file_identity(other).value().volume_serial ==
          fs.file_identity(dir.path()).value().volume_serial)
    GTEST_SKIP() << "no second volume";
  std::filesystem::path far = other / ("lk-store-" + std::to_string(::getpid()));
  write_text(dir / "src", std::string(70'000, 'v'));
  auto link = fs.hard_link(dir / "src", far);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().io_class, IoClass::CrossVolume);
  EXPECT_EQ(fs.copy_file(dir / "src", far).value(), 70'000u);
  EXPECT_EQ(read_text(far), read_text(dir / "src"));
  EXPECT_EQ(fs.stat(far).value()->modified, fs.stat(dir / "src").value()->modified);
  std::filesystem::remove(far);
}
#endif

// OsFs holds folders open; every other store gets folders that act through its path operations
// (a decorator forwarding to an OsFs stands for them). Both act alike on a folder's entries.
TEST_F(OsFsTest, FoldersHeldOpenActOnTheirEntriesByName) {
  // Where the volume claims no hard links (wine's), everything but the links is tried.
  const bool links = testing::temp_volume_claims_hard_links();
  testkit::FaultFs by_path;
  const std::vector<std::pair<const char*, const StoreFs*>> stores = {{"OsFs", &fs},
                                                                      {"by path", &by_path}};
  for (const auto& [name, store] : stores) {
    SCOPED_TRACE(name);
    const auto top = dir / name;
    std::filesystem::create_directories(top / "a" / "sub");
    std::filesystem::create_directories(top / "b");
    write_text(top / "a" / "f", "bytes");

    auto a = store->open_folder(top / "a");
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ((*a)->path(), top / "a");
    auto st = (*a)->stat("f");
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->kind, EntryKind::File);
    EXPECT_EQ((*st)->len, 5u);
    auto gone = (*a)->stat("missing");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);

    auto b = store->open_folder(top / "b");
    ASSERT_TRUE(b);
    if (links) {
      ASSERT_TRUE((*a)->hard_link("f", **b, "g"));
      EXPECT_EQ(inode_of(top / "b" / "g"), inode_of(top / "a" / "f"));
      EXPECT_EQ(*(*a)->file_identity("f"), *(*b)->file_identity("g"));
      auto again = (*a)->hard_link("f", **b, "g");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().io_class, IoClass::AlreadyExists);
      EXPECT_EQ(again.error().to, top / "b" / "g");
    }
    EXPECT_EQ(*(*a)->file_identity("f"), *store->file_identity(top / "a" / "f"));

    auto sub = (*a)->open_folder("sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ((*sub)->path(), top / "a" / "sub");
    EXPECT_FALSE((*a)->open_folder("f"));
    auto no_sub = (*a)->open_folder("missing");
    ASSERT_FALSE(no_sub);
    EXPECT_EQ(classify_io_error(no_sub.error()), IoClass::NotFound);
    auto no_folder = store->open_folder(top / "missing");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(classify_io_error(no_folder.error()), IoClass::NotFound);
    EXPECT_FALSE(store->open_folder(top / "a" / "f"));

    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "sub/f", "sub\\f", std::string("f\0x", 3)}) {
      auto refused = (*a)->stat(bad);
      ASSERT_FALSE(refused) << bad;
      EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput) << bad;
      EXPECT_FALSE((*a)->open_folder(bad)) << bad;
      EXPECT_FALSE((*a)->file_identity(bad)) << bad;
      EXPECT_FALSE((*a)->hard_link(bad, **b, "h")) << bad;
      EXPECT_FALSE((*a)->hard_link("f", **b, bad)) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(top / "b" / "h"));
  }
}

TEST_F(OsFsTest, RenameReplacesTheTarget) {
  write_text(dir / "part", "new");
  write_text(dir / "target", "old");
  make_read_only(dir / "target");
  ASSERT_TRUE(fs.rename(dir / "part", dir / "target"));
  EXPECT_EQ(read_text(dir / "target"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "part"));
  write_text(dir / "ro", "x");
  make_read_only(dir / "ro");
  EXPECT_TRUE(fs.remove_file(dir / "ro"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ro"));
}

// Whatever holds the target's name (a file, a folder, a link to nothing) stays, and so does the
// part; a new name, in the part's folder or another, is taken. Where the platform cannot
// refuse in the same step it says so and moves nothing.
TEST_F(OsFsTest, ARenameToANewNameNeverReplaces) {
  write_text(dir / "part", "new");
  write_text(dir / "file", "old");
  std::filesystem::create_directories(dir / "folder");
  std::vector<std::string> taken = {"file", "folder"};
#ifndef _WIN32
  std::filesystem::create_symlink(dir / "nowhere", dir / "link");
  taken.push_back("link");
#endif
  for (const auto& name : taken) {
    auto r = fs.rename_new(dir / "part", dir / name);
    ASSERT_FALSE(r) << name;
#ifndef _WIN32  // where the file system has no such flag; Windows always refuses in one step
    if (r.error().kind == IoErrorKind::Unsupported) {
      EXPECT_EQ(read_text(dir / "part"), "new");
      GTEST_SKIP() << "no rename that refuses a target here";
    }
#endif
    EXPECT_EQ(classify_io_error(r.error()), IoClass::AlreadyExists) << name;
    EXPECT_EQ(read_text(dir / "part"), "new");
  }
  EXPECT_EQ(read_text(dir / "file"), "old");
  ASSERT_TRUE(fs.rename_new(dir / "part", dir / "fresh"));
  ASSERT_TRUE(fs.rename_new(dir / "fresh", dir / "folder/fresh"));
  EXPECT_EQ(read_text(dir / "folder/fresh"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "part"));
  EXPECT_FALSE(std::filesystem::exists(dir / "fresh"));
}

#ifndef _WIN32  // a symbolic link to a folder
TEST_F(OsFsTest, CreateDirAllAcceptsFoldersAndLinksToThemOnly) {
  ASSERT_TRUE(fs.create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(fs.create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(fs.create_dir_all(dir / "a/b/c/"));
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(fs.create_dir_all(dir / "link"));
  EXPECT_TRUE(fs.create_dir_all(dir / "link/new"));
  write_text(dir / "file", "x");
  for (const char* rel : {"file", "file/below"}) {
    auto r = fs.create_dir_all(dir / rel);
    ASSERT_FALSE(r) << rel;
  }
  EXPECT_EQ(classify_io_error(fs.create_dir_all(dir / "file").error()), IoClass::AlreadyExists);
  EXPECT_TRUE(fs.create_dir_all(""));
}
#endif

// A confined root is the user's to make: one that went away (a disk pulled, its mount point
// left bare) is never made again by a folder wanted beneath it, nor is anything above it.
TEST_F(OsFsTest, CreateDirAllNeverMakesAConfinedRootOrWhatIsAboveIt) {
  const std::filesystem::path root = dir / "disk/backups/phone";
  fs.confine_beneath(root);
  for (const char* rel : {"", "udid", "udid/Snapshot/ab"}) {
    SCOPED_TRACE(rel);
    auto made = fs.create_dir_all(*rel ? root / rel : root);
    ASSERT_FALSE(made);
    EXPECT_EQ(classify_io_error(made.error()), IoClass::NotFound) << made.error().display();
    EXPECT_FALSE(std::filesystem::exists(dir / "disk"));
  }
  // A file in the root's place stays as it is.
  std::filesystem::create_directories(root.parent_path());
  write_text(root, "not a folder");
  EXPECT_FALSE(fs.create_dir_all(root / "udid"));
  EXPECT_EQ(read_text(root), "not a folder");
  // Beneath a root that is there, folders are made as always.
  std::filesystem::remove(root);
  std::filesystem::create_directory(root);
  ASSERT_TRUE(fs.create_dir_all(root / "udid/Snapshot/ab"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "udid/Snapshot/ab"));
  EXPECT_TRUE(fs.create_dir_all(root));
}

// The destination gone from under a held root: an error that says so (as the destination not
// found), never an answer about the folder that took its path (absent, empty, removed).
::testing::AssertionResult destination_gone(const IoError& e) {
  if (e.is_not_found() && classify_io_error(e) != IoClass::NotFound)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the destination gone: " << e.display();
}

// A disk that goes away leaves its mount point bare under the root's path, and on Windows
// another volume can take the drive letter or the mount folder (a folder moved aside and
// another made in its place stands for either without root's rights). A run's walks below its
// own root never reach that other folder: every look and change there is the destination's
// failure, never "absent" or "removed". A new confinement with nothing held takes the folder
// the path names now.
TEST_F(OsFsTest, WalksBelowARootNeverWriteIntoAnotherFolderUnderItsPath) {
  struct Case {
    const char* name;
    bool mounted;  // a tmpfs unmounted lazily, else the root renamed and made anew
  };
  for (const Case c : {Case{"renamed", false}, Case{"unmounted", true}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path root = dir / c.name;
    std::filesystem::create_directory(root);
    if (c.mounted) {
#ifdef _WIN32
      continue;  // a tmpfs is Linux's
#else
      if (::geteuid() != 0) continue;
      const std::string cmd = "mount -t tmpfs -o size=1m morvel-test '" + root.string() + "'";
      if (std::system(cmd.c_str()) != 0) continue;
#endif
    }
    fs.confine_beneath(root);
    fs.hold_folders(root);
    ASSERT_TRUE(fs.create_dir_all(root / "udid/Snapshot"));
    ASSERT_TRUE(fs.create(root / "udid/Snapshot/a.lk-part"));
    if (c.mounted) {
#ifndef _WIN32
      ASSERT_EQ(std::system(("umount -l '" + root.string() + "'").c_str()), 0);
#endif
    } else {
      std::filesystem::rename(root, dir / "aside");
      std::filesystem::create_directory(root);
    }
    // The folder now at the path holds what the old one held, by name: nothing is about it.
    std::filesystem::create_directories(root / "udid/Snapshot");
    write_text(root / "udid/Snapshot/a.lk-part", "another disk's");
    for (const char* rel : {"udid/Snapshot", "udid/Snapshot/b", "other"}) {
      SCOPED_TRACE(rel);
      auto made = fs.create_dir_all(root / rel);
      ASSERT_FALSE(made);
      EXPECT_TRUE(destination_gone(made.error()));
    }
    auto file = fs.create(root / "udid/Snapshot/c.lk-part");
    ASSERT_FALSE(file);
    EXPECT_TRUE(destination_gone(file.error()));
    for (const char* rel : {"udid/Snapshot/a.lk-part", "udid/Snapshot/none", "udid/none/x"}) {
      SCOPED_TRACE(rel);
      auto seen = fs.stat(root / rel);
      ASSERT_FALSE(seen) << "answered " << (seen->has_value() ? "present" : "absent");
      EXPECT_TRUE(destination_gone(seen.error()));
      auto removed = fs.remove_file(root / rel);
      ASSERT_FALSE(removed) << "answered removed";
      EXPECT_TRUE(destination_gone(removed.error()));
      auto tree = fs.remove_dir_all(root / rel);
      ASSERT_FALSE(tree) << "answered removed";
      EXPECT_TRUE(destination_gone(tree.error()));
    }
    auto listed = fs.read_dir(root / "udid/Snapshot");
    ASSERT_FALSE(listed) << "listed " << listed->size();
    EXPECT_TRUE(destination_gone(listed.error()));
    EXPECT_EQ(read_text(root / "udid/Snapshot/a.lk-part"), "another disk's");
    // Beside the run, the root is confined again: the run's folder stands.
    fs.confine_beneath(root);
    EXPECT_FALSE(fs.create_dir_all(root / "other"));
    EXPECT_FALSE(std::filesystem::exists(root / "other"));
    // With the run over, the folder the path names now is the root.
    fs.let_go_of_folders(root);
    fs.confine_beneath(root);
    ASSERT_TRUE(fs.create_dir_all(root / "other"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "other"));
    auto now = fs.stat(root / "udid/Snapshot/a.lk-part");
    ASSERT_TRUE(now && now->has_value());
    if (!c.mounted) std::filesystem::remove_all(dir / "aside");
  }
}

// A run holds its own destination only. Another destination that the program plans or discards
// meanwhile is walked by its path, as without a run: a folder that takes that path (another
// volume taking its drive letter) is the one looked at, listed and changed, as after the run.
TEST_F(OsFsTest, ARunPinsOnlyItsOwnDestination) {
  const std::filesystem::path own = dir / "own";
  const std::filesystem::path other = dir / "other";
  std::filesystem::create_directories(own / "udid");
  std::filesystem::create_directories(other / "udid");
  write_text(other / "udid/first", "first disk");
  fs.confine_beneath(own);
  fs.hold_folders(own);
  ASSERT_TRUE(fs.create_dir_all(own / "udid/Snapshot"));

  // What a plan and a discard of `other` do while the run goes on: walks below its root.
  struct Seen {
    std::vector<std::string> names;
    std::optional<std::uint64_t> len;
    bool removed = false;
  };
  auto look = [&] {
    fs.confine_beneath(other);
    Seen s;
    auto listed = fs.read_dir(other / "udid");
    EXPECT_TRUE(listed) << listed.error().display();
    if (listed)
      for (const auto& e : *listed) s.names.push_back(e.name);
    auto st = fs.stat(other / "udid/second");
    EXPECT_TRUE(st) << st.error().display();
    if (st && st->has_value()) s.len = (*st)->len;
    return s;
  };
  const Seen before = look();
  EXPECT_EQ(before.names, std::vector<std::string>{"first"});

  // Another disk takes the other destination's path during the run.
  std::filesystem::rename(other, dir / "other-aside");
  std::filesystem::create_directories(other / "udid");
  write_text(other / "udid/second", "second disk");
  const Seen during = look();
  EXPECT_EQ(during.names, std::vector<std::string>{"second"});
  EXPECT_EQ(during.len, std::optional<std::uint64_t>(11));
  ASSERT_TRUE(fs.remove_file(other / "udid/second"));
  EXPECT_FALSE(std::filesystem::exists(other / "udid/second"));
  EXPECT_EQ(read_text(dir / "other-aside/udid/first"), "first disk");
  write_text(other / "udid/second", "second disk");

  // The run's own destination is still its own, and the other one answers as after the run.
  ASSERT_TRUE(fs.create(own / "udid/Snapshot/a.lk-part"));
  fs.let_go_of_folders(own);
  const Seen after = look();
  EXPECT_EQ(after.names, during.names);
  EXPECT_EQ(after.len, during.len);
}

TEST_F(OsFsTest, VolumeQuestionsWorkOnTheNearestExistingAncestor) {
  write_text(dir / "file", "x");
  auto here = fs.free_space(dir.path());
  ASSERT_TRUE(here);
  EXPECT_GT(here->total, 0u);
  EXPECT_LE(here->available, here->total);
  for (const char* rel : {"not/yet/made", "file"}) {
    auto there = fs.free_space(dir / rel);
    ASSERT_TRUE(there) << rel;
    EXPECT_EQ(there->total, here->total);
  }
  auto info = fs.volume_info(dir / "not/yet");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->case_sensitive);
  EXPECT_FALSE(info->fs_name.empty());
  EXPECT_EQ(info->serial, fs.file_identity(dir.path()).value().volume_serial);
  EXPECT_TRUE(fs.volume_kind(dir / "not/yet"));
  EXPECT_EQ(fs.cloud_state(dir / "file").value(), false);

  auto empty = fs.free_space("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "cannot make an empty path absolute");
  EXPECT_EQ(OsFs::nearest_existing_ancestor(dir / "x/y").value(), dir.path());
}

TEST_F(OsFsTest, SyncTakesFilesAndFolders) {
  write_text(dir / "file", "x");
  EXPECT_TRUE(fs.sync(dir / "file"));
  EXPECT_TRUE(fs.sync(dir.path()));
  EXPECT_FALSE(fs.sync(dir / "absent"));
}

// A watch over a healthy volume finds its syncs clean; a missing path gives none, and so does
// a kernel whose syncfs keeps the files' write failures to itself. The Windows store keeps no
// watch at all, on Windows as under wine.
TEST_F(OsFsTest, AVolumeWatchFindsAHealthyVolumeClean) {
  EXPECT_EQ(fs.watch_volume(dir / "absent"), nullptr);
  auto watch = fs.watch_volume(dir.path());
#ifdef _WIN32
  if (!watch)
    GTEST_SKIP() << "the Windows store has no volume watch: a volume is flushed whole only "
                    "with administrator rights, so each file is flushed on its own";
#else
  if (!watch) GTEST_SKIP() << "the kernel's syncfs does not report writeback failures";
#endif
  write_text(dir / "file", "x");
  EXPECT_TRUE(watch->sync_clean());
  EXPECT_TRUE(watch->sync_clean());
}

#ifndef _WIN32  // POSIX spellings
// However a path is spelt, it names the same entry, within a confined root as without.
TEST_F(OsFsTest, PathsSpeltAnyWayNameTheSameEntry) {
  write_text(dir / "sub/f", "four");
  const std::string base = dir.path().native();
  const auto cwd = std::filesystem::current_path();
  const std::string spellings[] = {
      base + "/sub/f",
      base + "/sub/./f",
      base + "/sub/../sub/f",
      base + "//sub//f",
      base + "/./sub/f/.",
      base + "/x/../sub/f",
      std::filesystem::relative(dir / "sub/f", cwd).native(),
  };
  for (bool confined : {false, true}) {
    OsFs os;
    if (confined) os.confine_beneath(dir.path());
    for (const std::string& p : spellings) {
      SCOPED_TRACE(p + (confined ? " (confined)" : ""));
      auto st = os.stat(p);
      ASSERT_TRUE(st && st->has_value());
      EXPECT_EQ((*st)->len, 4u);
    }
    EXPECT_FALSE(os.stat(base + "/sub/g").value().has_value());
  }
}
#endif

TEST_F(OsFsTest, ReadersReadExactlyAndToTheEnd) {
  write_text(dir / "f", "0123456789");
  auto r = fs.open(dir / "f");
  ASSERT_TRUE(r);
  std::uint8_t four[4];
  ASSERT_TRUE((*r)->read_exact(four));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "0123");
  std::vector<std::uint8_t> rest;
  EXPECT_EQ((*r)->read_to_end(rest).value(), 6u);
  std::uint8_t more[1];
  auto eof = (*r)->read_exact(more);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind, IoErrorKind::UnexpectedEof);
}

// Places in any order, as a database reads its pages; the fault decorator passes them on.
TEST_F(OsFsTest, PositionedReadsTakeAnyPlaceAndStopAtTheEnd) {
  write_text(dir / "f", "0123456789");
  testkit::FaultFs faulty;
  for (const StoreFs* files : std::initializer_list<const StoreFs*>{&fs, &faulty}) {
    auto r = files->open(dir / "f");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->size().value(), 10u);
    struct Case {
      std::uint64_t at;
      std::string want;
    };
    for (const Case& c : {Case{6, "6789"}, Case{1, "1234"}, Case{8, "89"}, Case{10, ""},
                          Case{std::uint64_t{1} << 40, ""}, Case{~std::uint64_t{0}, ""}}) {
      std::uint8_t buf[4] = {};
      auto n = (*r)->read_at(c.at, buf);
      ASSERT_TRUE(n) << c.at << ": " << n.error().display();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), c.want) << c.at;
    }
  }
  faulty.fail(testkit::FsOp::Read, EIO, "f");
  auto r = faulty.open(dir / "f");
  ASSERT_TRUE(r);
  std::uint8_t buf[4];
  EXPECT_FALSE((*r)->read_at(0, buf));
}

}  // namespace
}  // namespace lk::store
