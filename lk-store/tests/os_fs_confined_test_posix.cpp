// What OsFs does beneath a confined root when another local user swaps a folder for a link,
// plants a FIFO, or a caller hands it a path with a NUL; and what the files it makes let other
// users do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <map>
#include <thread>

#include "fifo.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

namespace sfs = std::filesystem;
using testing::ends_without_blocking;
using testing::make_fifo;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kBlob = "ab";
constexpr const char* kConfinedUdid = "00008030-001A2B3C4D5E6F70";

// Every entry below `top` with its kind and bytes: what must not change.
std::map<std::string, std::string> snapshot_of(const sfs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = sfs::recursive_directory_iterator(top); it != sfs::recursive_directory_iterator();
       ++it) {
    const std::string rel = sfs::relative(it->path(), top).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + sfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + read_text(it->path());
    }
  }
  return out;
}

// One operation on the place `at` (a folder below the root that has been swapped for a link)
// and on `top`, a file directly in the root. Succeeds when the store did what was asked.
struct Case {
  const char* name;
  std::function<bool(const OsFs&, const sfs::path& at, const sfs::path& top)> run;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"create", [](auto& fs, auto& at, auto&) { return fs.create(at / "new").has_value(); }},
      {"open", [](auto& fs, auto& at, auto&) { return fs.open(at / "file").has_value(); }},
      {"rename from",
       [](auto& fs, auto& at, auto& top) {
         return fs.rename(at / "file", top.parent_path() / "moved").has_value();
       }},
      {"rename to",
       [](auto& fs, auto& at, auto& top) { return fs.rename(top, at / "in").has_value(); }},
      {"hard_link from",
       [](auto& fs, auto& at, auto& top) {
         return fs.hard_link(at / "file", top.parent_path() / "linked").has_value();
       }},
      {"hard_link to",
       [](auto& fs, auto& at, auto& top) { return fs.hard_link(top, at / "linked").has_value(); }},
      {"copy_file from",
       [](auto& fs, auto& at, auto& top) {
         return fs.copy_file(at / "file", top.parent_path() / "copied").has_value();
       }},
      {"copy_file to",
       [](auto& fs, auto& at, auto& top) { return fs.copy_file(top, at / "copied").has_value(); }},
      {"remove_file",
       [](auto& fs, auto& at, auto&) { return fs.remove_file(at / "file").has_value(); }},
      {"remove_dir_all",
       [](auto& fs, auto& at, auto&) { return fs.remove_dir_all(at / "sub").has_value(); }},
      {"stat", [](auto& fs, auto& at, auto&) { return fs.stat(at / "file").has_value(); }},
      {"read_dir of the link",
       [](auto& fs, auto& at, auto&) { return fs.read_dir(at).has_value(); }},
      {"read_dir below it",
       [](auto& fs, auto& at, auto&) { return fs.read_dir(at / "sub").has_value(); }},
      {"file_identity",
       [](auto& fs, auto& at, auto&) { return fs.file_identity(at / "file").has_value(); }},
      {"sync", [](auto& fs, auto& at, auto&) { return fs.sync(at / "file").has_value(); }},
      {"link_count",
       [](auto& fs, auto& at, auto&) { return fs.link_count(at / "file").has_value(); }},
      {"create_dir_all of the link",
       [](auto& fs, auto& at, auto&) { return fs.create_dir_all(at).has_value(); }},
      {"create_dir_all below it",
       [](auto& fs, auto& at, auto&) { return fs.create_dir_all(at / "made/deeper").has_value(); }},
      {"append", [](auto& fs, auto& at,
                    auto&) { return fs.append(at / ".lumenrik-run" / "journal.lkj").has_value(); }},
  };
  return all;
}

class ConfinedRoot : public ::testing::TestWithParam<const char*> {
 protected:
  ConfinedRoot() {
    root = dir / "dest";
    outside = dir / "outside";
    // What a link would lead to: the same names as the store expects, so following it works.
    write_text(outside / "file", "outside bytes");
    write_text(outside / "sub/inner", "inner bytes");
    write_text(outside / ".lumenrik-run/journal.lkj", "outside journal");
    write_text(root / "top", "top bytes");
    fs.confine_beneath(root);
  }

  // Builds the store's tree, then swaps the place for a link to the outside folder.
  sfs::path swap_for_link(const std::string& place) {
    if (sfs::is_symlink(root / place)) sfs::remove(root / place);
    sfs::create_directories(root / kConfinedUdid / "Snapshot" / kBlob);
    sfs::create_directories(root / ".lumenrik-run");
    sfs::remove_all(root / place);
    sfs::create_directory_symlink(outside, root / place);
    return root / place;
  }

  TempDir dir;
  sfs::path root;
  sfs::path outside;
  OsFs fs;
};

TEST_P(ConfinedRoot, ALinkOnTheWayIsAnErrorForEveryOperation) {
  const std::string place = GetParam();
  const auto before = snapshot_of(outside);
  for (const Case& c : cases()) {
    const sfs::path at = swap_for_link(place);
    EXPECT_FALSE(c.run(fs, at, root / "top")) << place << ": " << c.name;
    EXPECT_EQ(snapshot_of(outside), before) << place << ": " << c.name;
    if (!sfs::exists(root / "top")) write_text(root / "top", "top bytes");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, ConfinedRoot,
    ::testing::Values(kConfinedUdid, "00008030-001A2B3C4D5E6F70/Snapshot",
                      "00008030-001A2B3C4D5E6F70/Snapshot/ab", ".lumenrik-run"),
    [](const auto& info) {
      return std::string(std::array{"udid", "Snapshot", "blob", "state"}[info.index]);
    });

TEST(Confinement, TheRootsOwnPathMayHoldTheUsersLinks) {
  TempDir dir;
  write_text(dir / "real/dest/file", "x");
  sfs::create_directory_symlink(dir / "real", dir / "chosen");
  OsFs fs;
  const sfs::path root = dir / "chosen/dest";
  fs.confine_beneath(root);
  EXPECT_TRUE(fs.create_dir_all(root / kConfinedUdid / "Snapshot"));
  EXPECT_TRUE(sfs::is_directory(dir / "real/dest" / kConfinedUdid / "Snapshot"));
  ASSERT_TRUE(fs.stat(root / "file").value().has_value());
  EXPECT_EQ(fs.read_dir(root).value().size(), 2u);
  EXPECT_TRUE(fs.sync(root));

  // A root that is itself the user's link is listed and synced through it.
  sfs::create_directory_symlink(dir / "real/dest", dir / "dest-link");
  fs.confine_beneath(dir / "dest-link");
  EXPECT_EQ(fs.read_dir(dir / "dest-link").value().size(), 2u);
  EXPECT_TRUE(fs.sync(dir / "dest-link"));
  EXPECT_TRUE(fs.stat(dir / "dest-link" / kConfinedUdid).value().has_value());
}

// The root is taken as the folder it names, however it is spelt.
TEST(Confinement, ARootSpeltAnyWayConfinesTheSameFolder) {
  TempDir dir;
  write_text(dir / "outside/file", "x");
  sfs::create_directories(dir / "dest");
  sfs::create_directory_symlink(dir / "outside", dir / "dest/sub");
  const std::string base = dir.path().native();
  const auto cwd = sfs::current_path();
  for (const std::string& spelt :
       {base + "/dest/", base + "//x/../dest/.", sfs::relative(dir / "dest", cwd).native()}) {
    SCOPED_TRACE(spelt);
    OsFs fs;
    ASSERT_TRUE(fs.stat(dir / "dest/sub/file").value().has_value());
    fs.confine_beneath(spelt);
    EXPECT_FALSE(fs.stat(dir / "dest/sub/file"));
    EXPECT_TRUE(fs.stat(dir / "dest/sub").value().has_value());
  }
}

TEST(Confinement, AMissingEntryBelowTheRootIsStillAnAnswer) {
  TempDir dir;
  OsFs fs;
  fs.confine_beneath(dir.path());
  write_text(dir / "file", "x");
  EXPECT_FALSE(fs.stat(dir / "absent/deeper").value().has_value());
  EXPECT_FALSE(fs.stat(dir / "file/below").value().has_value());
  EXPECT_TRUE(fs.read_dir(dir / "absent").value().empty());
  EXPECT_TRUE(fs.remove_file(dir / "absent/x"));
  EXPECT_TRUE(fs.remove_dir_all(dir / "absent/x"));
  auto made = fs.create_dir_all(dir / "file/below");
  ASSERT_FALSE(made);
  EXPECT_EQ(classify_io_error(made.error()), IoClass::AlreadyExists);
}

// A destination with one blob folder, confined; `write` lands a small file through the store.
class HeldFolders : public ::testing::Test {
 protected:
  HeldFolders() {
    sfs::create_directories(blob);
    fs.confine_beneath(root);
  }
  bool write(const sfs::path& path) const {
    auto w = fs.create(path);
    return w && (*w)->write_all(Bytes(reinterpret_cast<const std::uint8_t*>("new"), 3)) &&
           (*w)->flush();
  }

  TempDir dir;
  OsFs fs;
  const sfs::path root = dir / "dest";
  const sfs::path device = root / kConfinedUdid;
  const sfs::path blob = device / "Snapshot" / kBlob;
};

// Folders walked to are held open for the next operation; what their path names at the time
// of each operation is what counts.
TEST_F(HeldFolders, AFolderHeldFromAnEarlierWalkServesOnlyWhileItsPathNamesIt) {
  fs.hold_folders(root);
  ASSERT_TRUE(write(blob / "one"));

  // Replaced by another folder: the new one is used, the old one (moved aside) is left alone.
  sfs::rename(blob, dir / "aside");
  sfs::create_directories(blob);
  ASSERT_TRUE(write(blob / "two"));
  EXPECT_TRUE(sfs::exists(blob / "two"));
  EXPECT_FALSE(sfs::exists(dir / "aside" / "two"));
  ASSERT_TRUE(fs.create_dir_all(blob));
  EXPECT_TRUE(fs.rename(blob / "two", blob / "three"));
  EXPECT_TRUE(sfs::exists(blob / "three"));

  // Removed: a missing folder again, nothing is written into the removed one.
  sfs::remove_all(blob);
  EXPECT_FALSE(fs.stat(blob / "three").value().has_value());
  EXPECT_FALSE(write(blob / "four"));

  // Swapped for a link after it was held: refused, and the link's target is untouched.
  sfs::create_directories(blob);
  ASSERT_TRUE(write(blob / "five"));
  const sfs::path outside = dir / "outside";
  write_text(outside / "keep", "outside bytes");
  sfs::remove_all(blob);
  sfs::create_directory_symlink(outside, blob);
  EXPECT_FALSE(write(blob / "six"));
  EXPECT_FALSE(fs.create_dir_all(blob));
  EXPECT_FALSE(fs.stat(blob / "keep"));
  EXPECT_FALSE(sfs::exists(outside / "six"));

  // Once let go of, nothing is held; the same operations walk and answer the same.
  fs.let_go_of_folders(root);
  EXPECT_FALSE(write(blob / "six"));
  EXPECT_FALSE(sfs::exists(outside / "six"));
}

// Descriptors of this process open on something beneath `root`.
std::size_t open_beneath(const sfs::path& root) {
  std::size_t n = 0;
  for (const auto& e : sfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = sfs::read_symlink(e.path(), ec);
    if (!ec && target.native().starts_with(root.native() + "/")) ++n;
  }
  return n;
}

// Held folders keep the destination's volume busy (it cannot be ejected): only a run holds
// them, and the last of runs side by side lets them go.
TEST_F(HeldFolders, AreHeldOnlyWhileARunHoldsThem) {
  ASSERT_TRUE(write(blob / "outside-a-run"));
  EXPECT_EQ(open_beneath(root), 0u);

  fs.hold_folders(root);
  fs.hold_folders(root);
  ASSERT_TRUE(write(blob / "in-two-runs"));
  EXPECT_GT(open_beneath(root), 0u);
  // Another destination walked meanwhile (a plan of it) is not the runs': nothing of it stays.
  const sfs::path other = dir / "other";
  sfs::create_directories(other / kConfinedUdid / "Snapshot");
  fs.confine_beneath(other);
  ASSERT_TRUE(write(other / kConfinedUdid / "Snapshot" / "planned"));
  EXPECT_EQ(open_beneath(other), 0u);
  fs.let_go_of_folders(root);
  ASSERT_TRUE(write(blob / "in-one-run"));
  EXPECT_GT(open_beneath(root), 0u);
  fs.let_go_of_folders(root);
  EXPECT_EQ(open_beneath(root), 0u);
  ASSERT_TRUE(write(blob / "after-the-runs"));
  EXPECT_EQ(open_beneath(root), 0u);
}

// A folder above the held one moved out of the root, and a link to where it went put in its
// place: the whole path still leads to the held folder, but only through the link.
TEST_F(HeldFolders, OneWhoseAncestorWasMovedOutBehindALinkIsNotUsed) {
  fs.hold_folders(root);
  ASSERT_TRUE(write(blob / "one"));

  const sfs::path moved = dir / "moved";
  sfs::rename(device, moved);
  sfs::create_directory_symlink(moved, device);
  const sfs::path moved_blob = moved / "Snapshot" / kBlob;

  EXPECT_FALSE(write(blob / "two"));
  EXPECT_FALSE(fs.create_dir_all(blob));
  EXPECT_FALSE(fs.rename(blob / "one", blob / "three"));
  EXPECT_FALSE(fs.stat(blob / "one"));
  EXPECT_FALSE(sfs::exists(moved_blob / "two"));
  EXPECT_TRUE(sfs::exists(moved_blob / "one"));
  EXPECT_FALSE(sfs::exists(moved_blob / "three"));
}

// Within a check round a folder found in place serves unchecked; what the store itself moves
// or removes meanwhile, a round that has ended, and another thread's operations are checked.
TEST_F(HeldFolders, ARoundSparesOnlyItsOwnThreadAndWhatTheStoreDidNotChange) {
  fs.hold_folders(root);
  {
    CheckRound round(fs);
    ASSERT_TRUE(write(blob / "one"));

    // Moved aside and made anew by the store itself: the new folder is used.
    ASSERT_TRUE(fs.rename(blob, device / "aside"));
    ASSERT_TRUE(fs.create_dir_all(blob));
    ASSERT_TRUE(write(blob / "two"));
    EXPECT_TRUE(sfs::exists(blob / "two"));
    EXPECT_FALSE(sfs::exists(device / "aside" / "two"));

    // An ancestor removed by the store and made anew: nothing lands in the removed tree.
    ASSERT_TRUE(fs.remove_dir_all(device));
    ASSERT_TRUE(fs.create_dir_all(blob));
    ASSERT_TRUE(write(blob / "three"));
    EXPECT_TRUE(sfs::exists(blob / "three"));

    // Another thread, outside any round, checks: an ancestor moved out behind a link is refused
    // there although this thread's round found it in place.
    const sfs::path moved = dir / "moved";
    sfs::rename(device, moved);
    sfs::create_directory_symlink(moved, device);
    bool written = true;
    std::thread other([&] { written = write(blob / "four"); });
    other.join();
    EXPECT_FALSE(written);
    EXPECT_FALSE(sfs::exists(moved / "Snapshot" / kBlob / "four"));
  }
  // The round over, this thread checks again too.
  EXPECT_FALSE(write(blob / "five"));
  EXPECT_FALSE(fs.stat(blob / "three"));
  EXPECT_FALSE(sfs::exists(dir / "moved" / "Snapshot" / kBlob / "five"));
  fs.let_go_of_folders(root);
}

TEST(SpecialFiles, AFifoIsItsOwnKindAndIsNeverOpened) {
  TempDir dir;
  OsFs fs;
  fs.confine_beneath(dir.path());
  const sfs::path fifo = dir / ".lumenrik-run/fifo";
  make_fifo(fifo);
  write_text(dir / "plain", "x");

  EXPECT_EQ(fs.stat(fifo).value()->kind, EntryKind::Special);
  auto listed = fs.read_dir(fifo.parent_path()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, EntryKind::Special);

  struct Call {
    const char* name;
    std::function<bool()> run;  // true: the store did it
  };
  const std::vector<Call> calls = {
      {"open", [&] { return fs.open(fifo).has_value(); }},
      {"append", [&] { return fs.append(fifo).has_value(); }},
      {"copy_file", [&] { return fs.copy_file(fifo, dir / "copy").has_value(); }},
      {"sha256_file", [&] { return sha256_file(fs, fifo, nullptr).has_value(); }},
      {"read_whole_file_bounded", [&] { return read_whole_file_bounded(fs, fifo).has_value(); }},
  };
  for (const Call& c : calls) {
    bool done = true;
    EXPECT_TRUE(ends_without_blocking(fifo, [&] { done = c.run(); })) << c.name;
    EXPECT_FALSE(done) << c.name;
  }
  EXPECT_FALSE(sfs::exists(dir / "copy"));
  // A regular file opened the same way reads as before.
  auto reader = fs.open(dir / "plain");
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE((*reader)->read_to_end(bytes));
  EXPECT_EQ(bytes.size(), 1u);
}

// Other local users get nothing: the mode bits are the store's, whatever the umask allows.
TEST(Privacy, FoldersAreTheUsersAloneAndSoAreFiles) {
  TempDir dir;
  OsFs fs;
  const mode_t old = ::umask(0);
  // A confined root is never made: the destination is made before it is named.
  EXPECT_TRUE(fs.create_dir_all(dir / "dest"));
  fs.confine_beneath(dir / "dest");
  write_text(dir / "source", "x");
  ::chmod((dir / "source").c_str(), 0644);
  auto mode_of = [](const sfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(fs.create_dir_all(dir / "dest" / kConfinedUdid / "Snapshot"));
  ASSERT_TRUE(fs.create_dir_all(dir / "unconfined/a"));
  ASSERT_TRUE(fs.create(dir / "dest" / kConfinedUdid / "made"));
  ASSERT_TRUE(fs.copy_file(dir / "source", dir / "dest" / kConfinedUdid / "copied"));
  ASSERT_TRUE(write_file_atomic(fs, dir / "dest" / kConfinedUdid / "Status.plist", as_bytes("s")));
  ::umask(old);
  for (const sfs::path& folder :
       {dir / "dest", dir / "dest" / kConfinedUdid, dir / "dest" / kConfinedUdid / "Snapshot",
        dir / "unconfined", dir / "unconfined/a"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const char* file : {"made", "copied", "Status.plist"})
    EXPECT_EQ(mode_of(dir / "dest" / kConfinedUdid / file), 0600u) << file;
}

// A folder held open is the folder that was opened: no link leads into it or out of it.
TEST(Confinement, FoldersHeldOpenNeverGoThroughALink) {
  TempDir dir;
  OsFs fs;
  const auto root = dir / "root";
  sfs::create_directories(root / "real");
  sfs::create_directories(dir / "elsewhere");
  write_text(dir / "elsewhere" / "secret", "not the store's");
  write_text(root / "real" / "f", "mine");
  sfs::create_directory_symlink(dir / "elsewhere", root / "linked");
  sfs::create_symlink(dir / "elsewhere" / "secret", root / "real" / "file-link");
  fs.confine_beneath(root);

  EXPECT_FALSE(fs.open_folder(root / "linked"));
  EXPECT_FALSE(fs.open_folder(root / "linked" / "deeper"));
  auto real = fs.open_folder(root / "real");
  ASSERT_TRUE(real);
  auto link_stat = (*real)->stat("file-link");
  ASSERT_TRUE(link_stat && *link_stat);
  EXPECT_EQ((*link_stat)->kind, EntryKind::Link);
  EXPECT_FALSE((*real)->open_folder("file-link"));

  // The folder swapped for a link after it was opened: the handle still names the folder.
  sfs::rename(root / "real", root / "moved");
  sfs::create_directory_symlink(dir / "elsewhere", root / "real");
  auto still = (*real)->stat("f");
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->len, 4u);
  auto missing = (*real)->stat("secret");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // A link entry is linked as the link, never as what it points to.
  auto target = fs.open_folder(root / "moved");
  ASSERT_TRUE(target);
  ASSERT_TRUE((*real)->hard_link("file-link", **target, "copy-of-link"));
  EXPECT_TRUE(sfs::is_symlink(root / "moved" / "copy-of-link"));
  EXPECT_EQ(read_text(dir / "elsewhere" / "secret"), "not the store's");
}

TEST(NulInPaths, RefusedBeforeAnySystemCall) {
  TempDir dir;
  OsFs fs;
  write_text(dir / "keep/file", "kept");
  const std::string cut = (dir / "keep").string() + std::string(1, '\0') + "/x";
  const sfs::path p(cut);
  auto invalid = [](const IoError& e) { return e.kind == IoErrorKind::InvalidInput; };
  // Cut at the NUL, each of these would act on "keep" itself.
  auto removed = fs.remove_dir_all(p);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(invalid(removed.error()));
  EXPECT_TRUE(invalid(fs.remove_file(p).error()));
  EXPECT_TRUE(invalid(fs.stat(p).error()));
  EXPECT_TRUE(invalid(fs.read_dir(p).error()));
  EXPECT_TRUE(invalid(fs.create_dir_all(p).error()));
  EXPECT_TRUE(invalid(fs.create(p).error()));
  EXPECT_TRUE(invalid(fs.open(p).error()));
  EXPECT_TRUE(invalid(fs.sync(p).error()));
  EXPECT_TRUE(invalid(fs.rename(dir / "keep/file", p).error()));
  EXPECT_TRUE(invalid(fs.hard_link(dir / "keep/file", p).error().source));
  EXPECT_TRUE(invalid(fs.copy_file(dir / "keep/file", p).error()));
  EXPECT_TRUE(invalid(fs.free_space(p).error()));
  EXPECT_EQ(read_text(dir / "keep/file"), "kept");
  EXPECT_EQ(snapshot_of(dir.path()).size(), 2u);
}

}  // namespace
}  // namespace lk::store
