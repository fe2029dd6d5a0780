// What only the Windows OsFs must do: sharing violations, read-only targets, long paths,
// names beyond ASCII and reparse points.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "fs/win_path.hpp"
#include "journal_test_util.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/lock_probe.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/run/state_folder.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A handle of another opener, as a virus scanner or an editor keeps one.
class Holder {
 public:
  Holder(const Path& p, DWORD access, DWORD share)
      : h_(CreateFileW(p.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr)),
        err_(h_ == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}
  ~Holder() { release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  [[nodiscard]] bool held() const { return h_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] DWORD error() const { return err_; }
  void release() {
    if (held()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
  DWORD err_;
};

DWORD attributes(const Path& p) { return GetFileAttributesW(p.c_str()); }

void make_win_read_only(const Path& p) {
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY)) << p;
}

// A junction (mount point) at `link` to the folder `target`; false where the system has none.
bool make_junction(const Path& link, const Path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::wstring print = std::filesystem::absolute(target).wstring();
  const auto sub_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  const auto print_bytes = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  // The mount point layout: tag, data length, reserved, four offsets/lengths, the two names.
  std::vector<std::uint8_t> buf(8 + 8 + sub_bytes + 2 + print_bytes + 2, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(buf.data() + at, &v, 4); };
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(buf.data() + at, &v, 2); };
  put32(0, IO_REPARSE_TAG_MOUNT_POINT);
  put16(4, static_cast<std::uint16_t>(buf.size() - 8));
  put16(8, 0);
  put16(10, sub_bytes);
  put16(12, static_cast<std::uint16_t>(sub_bytes + 2));
  put16(14, print_bytes);
  std::memcpy(buf.data() + 16, substitute.data(), sub_bytes);
  std::memcpy(buf.data() + 16 + sub_bytes + 2, print.data(), print_bytes);
  DWORD returned = 0;
  const bool ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                  static_cast<DWORD>(buf.size()), nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

bool make_symlink(const Path& link, const Path& target, bool folder) {
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged
  // Some systems answer success and make nothing: the link must be there to count.
  return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0 &&
         (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class OsFsWinTest : public ::testing::Test {
 protected:
  OsFs fs;
  TempDir dir;
};

TEST_F(OsFsWinTest, TheStoresFilesKeepOtherWritersAwayButNotReaders) {
  std::filesystem::create_directories(dir / ".lumenrik-run");
  auto held = fs.create(dir / ".lumenrik-run/lock");
  ASSERT_TRUE(held);
  const Path lock = dir / ".lumenrik-run/lock";
  Holder writer(lock, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_FALSE(writer.held());
  EXPECT_EQ(writer.error(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  Holder reader(lock, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_TRUE(reader.held());
  reader.release();
  // The probe shares no writing: held while the writer lives, free once it is gone.
  EXPECT_TRUE(lock_file_held(fs, lock).value());
  EXPECT_TRUE(run_lock_held(OsFs(), dir.path()).value());
  held->reset();
  EXPECT_FALSE(run_lock_held(OsFs(), dir.path()).value());
  // A lock file whose holder ended is free and can be taken again.
  auto again = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(run_lock_held(OsFs(), dir.path()).value());
  auto second = acquire_run_lock(fs, dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            path_text(lock_path(dir.path())) + " is in use by another process");
}

// A run's open files turn readers away instead of being turned away by them. While the run
// holds its lock and its journal (from the first commit on), an open for reading that shares
// no writing (a plan's, a discard's, the probe's question) meets a sharing violation, and the
// commits go on beside a reader that shares writing. The probe's checks stand in no holder's
// way, and a holder that meets its question waits it out.
TEST_F(OsFsWinTest, ReadersBesideARunAreRefusedAndItsCommitsGoOn) {
  constexpr DWORD kShareReadDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;
  constexpr DWORD kShareAll = kShareReadDelete | FILE_SHARE_WRITE;
  auto lock = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(lock) << lock.error().display();
  const Path journal = journal_path(dir.path());
  auto j = create_journal(fs, journal, testing::test_header());
  ASSERT_TRUE(j) << j.error().display();
  ASSERT_TRUE(append_record(*j, testing::record_for(1)));
  ASSERT_TRUE(commit_journal(*j, fs));

  auto read = fs.open(journal);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, static_cast<int>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(held_open_by_another(read.error()));
  Holder header_reader(journal, GENERIC_READ, kShareReadDelete);
  EXPECT_EQ(header_reader.error(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  {
    Holder scanner(journal, GENERIC_READ, kShareAll);
    ASSERT_TRUE(scanner.held());
    ASSERT_TRUE(append_record(*j, testing::record_for(2)));
    auto c = commit_journal(*j, fs);
    ASSERT_TRUE(c) << c.error().display();
  }
  Holder question(lock_path(dir.path()), GENERIC_READ, kShareReadDelete);
  EXPECT_EQ(question.error(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(run_lock_held(fs, dir.path()).value());
  EXPECT_EQ(inspect_state_folder(fs, dir.path()).value(), StateFolderKind::Held);
  auto begun = journal_begins_a_run(fs, dir.path());
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().display(), run_folder_owned().display());

  // Let go, the file is everyone's again and holds both commits.
  release_journal_file(*j);
  auto back = read_journal(fs, journal);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->records.size(), 2u);
  EXPECT_EQ(inspect_state_folder(fs, dir.path()).value(), StateFolderKind::Run);

  ASSERT_TRUE(lock->release());
  const Path lock_file = lock_path(dir.path());
  write_text(lock_file, "");
  auto no_wait = [](std::chrono::milliseconds) { ADD_FAILURE() << "the holder waited"; };
  {
    Holder checks(lock_file, 0, kShareAll);
    ASSERT_TRUE(checks.held());
    auto taken = open_lock_writer(fs, lock_file, no_wait);
    ASSERT_TRUE(taken) << taken.error().text;
  }
  Holder asking(lock_file, GENERIC_READ, kShareReadDelete);
  ASSERT_TRUE(asking.held());
  std::vector<std::chrono::milliseconds> waits;
  auto taken = open_lock_writer(fs, lock_file, [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    if (waits.size() == 2) asking.release();
  });
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_TRUE(lock_file_held(fs, lock_file).value());
}

TEST_F(OsFsWinTest, ASharingViolationIsInUseAndRetriedThenReported) {
  write_text(dir / "part", "new");
  write_text(dir / "target", "old");
  Holder other(dir / "target", GENERIC_READ, 0);
  ASSERT_TRUE(other.held());
  auto plain = fs.rename(dir / "part", dir / "target");
  ASSERT_FALSE(plain);
  const IoClass c = classify_io_error(plain.error());
  EXPECT_TRUE(c == IoClass::InUse || c == IoClass::AccessDenied) << plain.error().text;
  EXPECT_NE(plain.error().text.find("(os error "), std::string::npos);

  std::vector<std::chrono::milliseconds> waits;
  auto r = rename_with_retry(fs, dir / "part", dir / "target",
                             [&](std::chrono::milliseconds ms) { waits.push_back(ms); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), path_text(dir / "target") + " is in use by another process");
  EXPECT_EQ(waits.size(), 8u);
  // Let go during the retries: the next attempt succeeds.
  waits.clear();
  r = rename_with_retry(fs, dir / "part", dir / "target", [&](std::chrono::milliseconds ms) {
    waits.push_back(ms);
    if (waits.size() == 2) other.release();
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_EQ(read_text(dir / "target"), "new");

  // Removals alike.
  Holder again(dir / "target", GENERIC_READ, 0);
  ASSERT_TRUE(again.held());
  waits.clear();
  auto removed = remove_with_retry(fs, Removal::RemoveFile, dir / "target",
                                   [&](std::chrono::milliseconds ms) { waits.push_back(ms); });
  ASSERT_FALSE(removed);
  EXPECT_EQ(waits.size(), 8u);
  again.release();
  EXPECT_TRUE(fs.remove_file(dir / "target"));
}

TEST_F(OsFsWinTest, ReadOnlyTargetsAreReplacedAndRemoved) {
  write_text(dir / "part", "fresh");
  write_text(dir / "target", "stale");
  make_win_read_only(dir / "target");
  auto renamed = fs.rename(dir / "part", dir / "target");
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(read_text(dir / "target"), "fresh");
  EXPECT_FALSE(std::filesystem::exists(dir / "part"));

  make_win_read_only(dir / "target");
  ASSERT_TRUE(fs.remove_file(dir / "target"));
  EXPECT_EQ(attributes(dir / "target"), INVALID_FILE_ATTRIBUTES);

  write_text(dir / "tree/sub/ro", "x");
  make_win_read_only(dir / "tree/sub/ro");
  auto tree = fs.remove_dir_all(dir / "tree");
  ASSERT_TRUE(tree) << tree.error().text;
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
}

TEST_F(OsFsWinTest, ErrorCodesOfTheContract) {
  write_text(dir / "file", "kept");
  auto made = fs.create(dir / "file");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ERROR_FILE_EXISTS);
  EXPECT_EQ(classify_io_error(made.error()), IoClass::AlreadyExists);
  EXPECT_EQ(read_text(dir / "file"), "kept");

  auto removed = fs.remove_dir_all(dir / "file");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, ERROR_DIRECTORY);

  auto under_file = fs.create_dir_all(dir / "file/sub");
  ASSERT_FALSE(under_file);

  auto absent = fs.append(dir / ".lumenrik-run/journal.lkj");
  ASSERT_FALSE(absent);
  EXPECT_EQ(classify_io_error(absent.error()), IoClass::NotFound);
  EXPECT_EQ(absent.error().text.find("(os error 3)") != std::string::npos ||
                absent.error().text.find("(os error 2)") != std::string::npos,
            true)
      << absent.error().text;
}

TEST_F(OsFsWinTest, PathsBeyondTheClassicLimitWork) {
  Path deep = dir.path();
  for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  ASSERT_GT(deep.native().size(), 300u);
  ASSERT_TRUE(fs.create_dir_all(deep));
  {
    auto w = fs.create(deep / "file.lk-part");
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE((*w)->write_all(std::string_view("deep bytes")));
    ASSERT_TRUE((*w)->sync());
  }
  ASSERT_TRUE(fs.rename(deep / "file.lk-part", deep / "file"));
  auto st = fs.stat(deep / "file");
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->len, 10u);
  ASSERT_TRUE(fs.hard_link(deep / "file", deep / "twin"));
  EXPECT_EQ(fs.link_count(deep / "file").value(), 2u);
  EXPECT_EQ(fs.file_identity(deep / "file").value(), fs.file_identity(deep / "twin").value());
  EXPECT_EQ(fs.copy_file(deep / "file", deep / "copy").value(), 10u);
  auto listed = fs.read_dir(deep);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "copy");
  auto reader = fs.open(deep / "copy");
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE((*reader)->read_to_end(bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "deep bytes");
  reader->reset();
  EXPECT_TRUE(fs.free_space(deep / "not/yet").value().total > 0);
  auto removed = fs.remove_dir_all(dir / std::string(60, 'a'));
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(std::filesystem::exists(dir / std::string(60, 'a')));
}

// A volume mounted without a drive letter is named by its GUID, and a drive or a share may
// be named in the extended form too; the host may spell these with either slash. Such a path
// keeps its extended form: its root is the volume, the drive or the share, and no second
// prefix is put before it.
TEST(WinPath, ExtendedFormsKeepTheirRootWhicheverSlashTheyAreSpeltWith) {
  const std::wstring volume = L"\\\\?\\Volume{0b4f2a10-0000-0000-0000-100000000000}\\";
  struct Row {
    std::wstring given;
    std::wstring root;
  };
  const Row rows[] = {
      {volume + L"Backups\\udid", volume},
      {L"//?/Volume{0b4f2a10-0000-0000-0000-100000000000}/Backups/udid", volume},
      {L"\\\\?\\Volume{0b4f2a10-0000-0000-0000-100000000000}\\Backups\\.\\udid\\", volume},
      {L"\\\\?\\C:\\Backups\\udid", L"\\\\?\\C:\\"},
      {L"//?/C:/Backups/udid", L"\\\\?\\C:\\"},
      {L"\\\\?\\UNC\\server\\share\\Backups\\udid", L"\\\\?\\UNC\\server\\share\\"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.given.begin(), r.given.end()));
    auto abs = win::make_absolute(Path(r.given));
    ASSERT_TRUE(abs) << abs.error().text;
    EXPECT_EQ(abs->root, r.root);
    EXPECT_EQ(abs->names, (std::vector<std::wstring>{L"Backups", L"udid"}));
    EXPECT_EQ(abs->extended(), r.root + L"Backups\\udid");
    EXPECT_EQ(abs->extended(0), r.root);
    EXPECT_EQ(abs->plain(1), r.root + L"Backups");
  }
}

// The same through the store, on the volume that holds the temporary folder, where the system
// names its volumes by GUID.
TEST_F(OsFsWinTest, AFolderOnAVolumeNamedByItsGuidIsUsedLikeAnyOther) {
  const std::wstring abs = std::filesystem::absolute(dir.path()).wstring();
  wchar_t mount[MAX_PATH] = {};
  wchar_t guid[MAX_PATH] = {};
  if (!GetVolumePathNameW(abs.c_str(), mount, MAX_PATH) ||
      !GetVolumeNameForVolumeMountPointW(mount, guid, MAX_PATH))
    GTEST_SKIP() << "this system names the volume by no GUID (error " << GetLastError() << ")";
  const Path on_volume = Path(std::wstring(guid) + abs.substr(std::wcslen(mount)));
  if (GetFileAttributesW(on_volume.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "this system opens nothing by the volume's GUID (error " << GetLastError()
                 << ")";
  ASSERT_TRUE(fs.create_dir_all(on_volume / "udid" / "ab"));
  {
    auto w = fs.create(on_volume / "udid" / "ab" / "file");
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE((*w)->write_all(std::string_view("on the volume")));
  }
  EXPECT_EQ(read_text(dir / "udid" / "ab" / "file"), "on the volume");
  auto listed = fs.read_dir(on_volume / "udid");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "ab");
  EXPECT_TRUE(fs.free_space(on_volume / "not/yet").value().total > 0);
  ASSERT_TRUE(fs.remove_dir_all(on_volume / "udid"));
  EXPECT_FALSE(std::filesystem::exists(dir / "udid"));
}

TEST_F(OsFsWinTest, NamesBeyondAsciiRoundTrip) {
  const std::string names[] = {"Ünïcødé", "日本語.plist", "emoji 😀", "ﬁ ligature"};
  for (const std::string& name : names) {
    auto w = fs.create(dir.path() / path_from_utf8(name));
    ASSERT_TRUE(w) << name;
    ASSERT_TRUE((*w)->write_all(name));
  }
  auto listed = fs.read_dir(dir.path());
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  for (const auto& e : *listed) got.push_back(e.name);
  std::vector<std::string> want(std::begin(names), std::end(names));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const std::string& name : names)
    EXPECT_EQ(read_text(dir.path() / path_from_utf8(name)), name) << name;
}

TEST_F(OsFsWinTest, ANameWithAnUnpairedSurrogateIsListedWithAReplacement) {
  // A name no UTF-8 text spells is listed with U+FFFD in its place.
  std::wstring odd = L"odd";
  odd.push_back(static_cast<wchar_t>(0xD800));
  HANDLE h =
      CreateFileW((dir.path() / odd).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    GTEST_SKIP() << "this file system keeps no unpaired surrogate in a name (error "
                 << GetLastError() << ")";
  CloseHandle(h);
  bool seen = false;
  const auto listed = fs.read_dir(dir.path()).value();
  for (const auto& e : listed) seen = seen || e.name == "odd\xEF\xBF\xBD";
  EXPECT_TRUE(seen);
  EXPECT_EQ(path_text(dir.path() / odd), path_text(dir.path()) + "\\odd\xEF\xBF\xBD");
}

TEST_F(OsFsWinTest, RemoveDirAllDeletesJunctionsAndLinksNeverTheirTargets) {
  TempDir outside;
  write_text(outside / "precious", "keep me");
  write_text(dir / "tree/file", "x");
  const bool junction = make_junction(dir / "tree/junction", outside.path());
  const bool dirlink = make_symlink(dir / "tree/dirlink", outside.path(), true);
  const bool filelink = make_symlink(dir / "tree/filelink", outside / "precious", false);
  // Say what this system could make; a run without any reparse point proves nothing here.
  RecordProperty("junction", junction ? "made" : "unsupported");
  RecordProperty("symlinks", dirlink && filelink ? "made" : "unsupported");
  if (!junction && !dirlink && !filelink)
    GTEST_SKIP() << "this system makes neither junctions nor symbolic links";

  if (junction) {
    auto st = fs.stat(dir / "tree/junction").value();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->kind, EntryKind::Link);
    EXPECT_TRUE(st->is_reparse_point);
    // Not a folder of the store: refused as the root of a removal, never emptied.
    auto r = fs.remove_dir_all(dir / "tree/junction");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ERROR_DIRECTORY);
  }
  if (dirlink) {
    EXPECT_EQ(fs.stat(dir / "tree/dirlink").value()->kind, EntryKind::Link);
  }
  ASSERT_TRUE(fs.remove_dir_all(dir / "tree"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "tree")));
  EXPECT_EQ(read_text(outside / "precious"), "keep me");
}

TEST_F(OsFsWinTest, BelowAConfinedRootAJunctionOnTheWayIsRefused) {
  TempDir outside;
  write_text(outside / "precious", "keep me");
  std::filesystem::create_directories(dir / "dest");
  if (!make_junction(dir / "dest/udid", outside.path()))
    GTEST_SKIP() << "this system makes no junctions";
  fs.confine_beneath(dir / "dest");
  EXPECT_FALSE(fs.create(dir / "dest/udid/new"));
  EXPECT_FALSE(fs.open(dir / "dest/udid/precious"));
  EXPECT_FALSE(fs.remove_file(dir / "dest/udid/precious"));
  EXPECT_FALSE(fs.read_dir(dir / "dest/udid"));
  EXPECT_FALSE(fs.create_dir_all(dir / "dest/udid/sub"));
  EXPECT_EQ(read_text(outside / "precious"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  EXPECT_FALSE(std::filesystem::exists(outside / "sub"));
}

TEST_F(OsFsWinTest, AtAVolumeRootTheStoresFoldersAreConfinedToo) {
  TempDir outside;
  write_text(outside / "precious", "keep me");
  if (!make_junction(dir / "udid", outside.path()))
    GTEST_SKIP() << "this system makes no junctions";
  std::filesystem::create_directories(dir / ".lumenrik-run");
  // The destination is the root of the volume that holds the test's folder.
  const Path volume = std::filesystem::absolute(dir.path()).root_path();
  fs.confine_beneath(volume);
  EXPECT_FALSE(fs.create(dir / "udid/new"));
  EXPECT_FALSE(fs.create_dir_all(dir / "udid/xx"));
  EXPECT_FALSE(fs.read_dir(dir / "udid"));
  EXPECT_FALSE(fs.rename(dir / "udid/precious", dir / ".lumenrik-run/taken"));
  EXPECT_FALSE(fs.remove_file(dir / "udid/precious"));
  EXPECT_EQ(read_text(outside / "precious"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  EXPECT_FALSE(std::filesystem::exists(outside / "xx"));
  // Folders that are folders serve as before, and the root itself is the user's.
  auto made = fs.create(dir / ".lumenrik-run/journal.lkj");
  ASSERT_TRUE(made) << made.error().text;
  made->reset();
  EXPECT_TRUE(fs.read_dir(volume));
  EXPECT_TRUE(fs.stat(volume).value().has_value());
}

// While a run holds folders, the destination's folder is pinned and every walk below it begins
// there. Within a check round its path is looked at once; even where it is not looked at, nothing
// lands in another folder that took the path meanwhile (as another volume takes a drive letter):
// the run goes on in the folder it holds. The first walk after the round finds the path naming
// another folder, and answers not found; each operation outside a round looks, on any thread.
// (Only opens, writes and listings are made in the gap: wine keeps the path a folder was opened
// by as its name, and renames and deletions by handle go by that name.)
TEST_F(OsFsWinTest, AWalkBelowAPinnedRootNeverReachesAnotherFolderAtItsPath) {
  const Path root = dir / "dest";
  const Path aside = dir / "aside";
  std::filesystem::create_directories(root / "udid");
  fs.confine_beneath(root);
  fs.hold_folders(root);
  {
    CheckRound round(fs);
    ASSERT_TRUE(fs.create_dir_all(root / "udid/ab"));
    std::filesystem::rename(root, aside);
    std::filesystem::create_directory(root);
    auto made = fs.create(root / "udid/ab/one");
    ASSERT_TRUE(made) << made.error().text;
    ASSERT_TRUE((*made)->write_all(std::string_view("bytes")) && (*made)->flush());
    made->reset();
    ASSERT_TRUE(fs.copy_file(root / "udid/ab/one", root / "udid/two"));
    auto listed = fs.read_dir(root / "udid");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2U);
    EXPECT_TRUE(std::filesystem::is_empty(root));
    EXPECT_EQ(read_text(aside / "udid/ab/one"), "bytes");
    EXPECT_EQ(read_text(aside / "udid/two"), "bytes");
    // Another thread, outside any round, looks at once: the destination is gone, not the file.
    std::optional<bool> gone;
    std::thread other([&] {
      auto seen = fs.stat(root / "udid/two");
      gone = !seen && seen.error().is_not_found();
    });
    other.join();
    EXPECT_EQ(gone, std::optional<bool>(true));
  }
  for (const char* rel : {"udid/three", "udid/ab/three"}) {
    SCOPED_TRACE(rel);
    auto refused = fs.create(root / rel);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_not_found()) << refused.error().text;
    // Not missing: a removal there has removed nothing, and says so.
    auto removed = fs.remove_file(root / rel);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().is_not_found()) << removed.error().text;
    EXPECT_NE(classify_io_error(removed.error()), IoClass::NotFound) << removed.error().text;
  }
  auto made = fs.create_dir_all(root / "udid");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is_not_found()) << made.error().text;
  EXPECT_TRUE(std::filesystem::is_empty(root));
  // With the run over, the folder the path names now is the destination.
  fs.let_go_of_folders(root);
  EXPECT_TRUE(fs.create_dir_all(root / "udid"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "udid"));
}

TEST_F(OsFsWinTest, AFinalLinkIsNeitherListedNorSyncedOutsideAConfinedRoot) {
  TempDir outside;
  write_text(outside / "precious", "keep me");
  if (!make_junction(dir / "junction", outside.path()))
    GTEST_SKIP() << "this system makes no junctions";
  auto listed = fs.read_dir(dir / "junction");
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().text.find("is a symbolic link or junction"), std::string::npos)
      << listed.error().text;
  auto synced = fs.sync(dir / "junction");
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().text.find("is a symbolic link or junction"), std::string::npos)
      << synced.error().text;
  // Named as a confined root it is the user's folder, links and all.
  fs.confine_beneath(dir / "junction");
  listed = fs.read_dir(dir / "junction");
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].name, "precious");
  EXPECT_TRUE(fs.sync(dir / "junction"));
}

TEST_F(OsFsWinTest, OnlyARegularFileIsHardLinked) {
  std::filesystem::create_directories(dir / "folder");
  auto folder = fs.hard_link(dir / "folder", dir / "twin");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().source.text, "not a regular file");
  TempDir outside;
  write_text(outside / "precious", "keep me");
  if (make_junction(dir / "junction", outside.path())) {
    auto linked = fs.hard_link(dir / "junction", dir / "twin");
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().source.text.find("is a symbolic link or junction"), std::string::npos)
        << linked.error().source.text;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "twin")));
  write_text(dir / "file", "x");
  ASSERT_TRUE(fs.hard_link(dir / "file", dir / "twin"));
  EXPECT_EQ(fs.link_count(dir / "file").value(), 2U);
}

// The lock probe walks as every other operation: a junction as the state folder or a link as
// the lock is refused with the store's own words, never followed to a lock held elsewhere.
TEST_F(OsFsWinTest, TheLockProbeRefusesAReparsePointOnItsWay) {
  TempDir elsewhere;
  auto other = acquire_run_lock(fs, elsewhere.path());
  ASSERT_TRUE(other);
  const Path root = dir / "dest";
  std::filesystem::create_directories(root);
  if (!make_junction(state_dir(root), state_dir(elsewhere.path())))
    GTEST_SKIP() << "this system makes no junctions";
  auto held = run_lock_held(fs, root);
  ASSERT_FALSE(held) << "answered " << *held;
  const auto* io = held.error().get_if<StoreError::Io>();
  ASSERT_NE(io, nullptr) << held.error().display();
  EXPECT_EQ(io->op, "lock");
  EXPECT_EQ(io->source.text,
            ".lumenrik-run is a symbolic link or junction, which the store does not follow");

  ASSERT_TRUE(RemoveDirectoryW(state_dir(root).c_str()));
  std::filesystem::create_directories(state_dir(root));
  if (!make_symlink(lock_path(root), lock_path(elsewhere.path()), false)) return;
  held = run_lock_held(fs, root);
  ASSERT_FALSE(held) << "answered " << *held;
  io = held.error().get_if<StoreError::Io>();
  ASSERT_NE(io, nullptr) << held.error().display();
  EXPECT_EQ(io->source.text,
            "lock is a symbolic link or junction, which the store does not follow");
}

TEST_F(OsFsWinTest, VolumeQuestions) {
  auto info = fs.volume_info(dir / "not/yet");
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_FALSE(info->fs_name.empty());
  EXPECT_FALSE(info->case_sensitive);
  auto kind = fs.volume_kind(dir.path());
  ASSERT_TRUE(kind) << kind.error().text;
  auto cloud = fs.cloud_state(dir / "x");
  ASSERT_TRUE(cloud) << cloud.error().text;
  EXPECT_FALSE(*cloud);
  auto space = fs.free_space(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GE(space->total, space->available);
  EXPECT_EQ(OsFs::nearest_existing_ancestor(dir / "x/y").value(), dir.path());
}

}  // namespace
}  // namespace lk::store
