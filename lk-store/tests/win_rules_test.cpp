// The plain arithmetic of the Windows file system: what counts as a link, as cloud-managed
// and as which kind of volume, and the UTF-16 conversions of paths. It runs everywhere,
// because no volume under test shows cloud marks or remote drive types.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/win_path.hpp"
#include "lk/store/fs/path_text.hpp"

namespace lk::store {
namespace {

using namespace win;

TEST(WinRules, EntryKindFollowsTheReparseTagNotTheAttributesAlone) {
  struct Row {
    std::uint32_t attrs;
    std::uint32_t tag;
    EntryKind want;
  };
  const Row rows[] = {
      {0x20, 0, EntryKind::File},
      {kAttrDirectory, 0, EntryKind::Dir},
      {kAttrReparsePoint, 0xA000000C, EntryKind::Link},                   // symbolic link
      {kAttrReparsePoint | kAttrDirectory, 0xA0000003, EntryKind::Link},  // junction
      {kAttrReparsePoint, 0x9000001A, EntryKind::File},                   // cloud placeholder
      {kAttrReparsePoint | kAttrDirectory, 0x9000101A, EntryKind::Dir},   // cloud folder
      {kAttrReparsePoint, 0x80000013, EntryKind::File},                   // deduplicated
      {0x20, 0xA000000C, EntryKind::File},  // a tag without the attribute means nothing
  };
  for (const Row& r : rows)
    EXPECT_EQ(entry_kind(r.attrs, r.tag), r.want) << std::hex << r.attrs << " " << r.tag;
}

TEST(WinRules, OnlyANameSurrogateOnTheWayIsRefusedOtherReparseFoldersAreEntered) {
  struct Row {
    const char* what;
    std::uint32_t attrs;
    std::uint32_t tag;
    OnTheWay want;
  };
  const std::uint32_t folder = kAttrDirectory;
  const std::uint32_t reparse_folder = kAttrDirectory | kAttrReparsePoint;
  const Row rows[] = {
      {"plain folder", folder, 0, OnTheWay::Enter},
      {"junction", reparse_folder, 0xA0000003, OnTheWay::Link},
      {"symbolic link", reparse_folder, 0xA000000C, OnTheWay::Link},
      {"another name surrogate", reparse_folder, 0x2000ABCD, OnTheWay::Link},
      {"cloud placeholder", reparse_folder, 0x9000001A, OnTheWay::Enter},
      {"cloud placeholder variant", reparse_folder, 0x9000F01A, OnTheWay::Enter},
      {"deduplicated", reparse_folder, 0x80000013, OnTheWay::Enter},
      {"WOF compressed", reparse_folder, 0x80000017, OnTheWay::Enter},
      {"app execution alias", kAttrReparsePoint, 0x8000001B, OnTheWay::NotAFolder},
      {"file", 0x20, 0, OnTheWay::NotAFolder},
      {"cloud file", kAttrReparsePoint, 0x9000001A, OnTheWay::NotAFolder},
  };
  for (const Row& r : rows) EXPECT_EQ(on_the_way(r.attrs, r.tag), r.want) << r.what;
}

// A file that is read or appended to (the journal, the run lock) is opened as itself first; one
// behind a reparse point that is no link is opened again the ordinary way, by its driver, and
// must be the same file. The first handle is gone before the second open: a writer's handle
// shares no writing, as the fake's sharing rule says.
TEST(WinRules, AFileBehindAReparsePointThatIsNoLinkIsOpenedAgainTheOrdinaryWay) {
  struct Calls {
    std::uint32_t attrs;
    std::uint32_t tag;
    bool same_file_again;
    mutable std::vector<std::string> steps;
    mutable int open_handles = 0;

    [[nodiscard]] Result<int, IoError> open(bool as_itself) const {
      if (open_handles > 0)
        return make_unexpected(IoError::custom(IoErrorKind::Other, "sharing violation"));
      ++open_handles;
      steps.emplace_back(as_itself ? "open as itself" : "open");
      return static_cast<int>(steps.size());
    }
    [[nodiscard]] Result<EntryFacts, IoError> check(const int&) const {
      return EntryFacts{attrs, tag};
    }
    [[nodiscard]] Result<FileIdentity, IoError> identity(const int& h) const {
      return FileIdentity{1, FileId{0, h == 1 || same_file_again ? 7U : 8U}};
    }
    void close(int&) const {
      --open_handles;
      steps.emplace_back("close");
    }
    [[nodiscard]] IoError refused() const { return IoError::custom(IoErrorKind::Other, "link"); }
  };
  using Steps = std::vector<std::string>;
  const Steps as_itself{"open as itself"};
  const Steps again{"open as itself", "close", "open"};
  struct Row {
    const char* what;
    std::uint32_t attrs;
    std::uint32_t tag;
    bool same_file_again;
    Steps steps;
    bool refused;
  };
  const Row rows[] = {
      {"plain file", 0x20, 0, true, as_itself, false},
      {"cloud placeholder", kAttrReparsePoint, 0x9000001A, true, again, false},
      {"cloud placeholder variant", kAttrReparsePoint, 0x9000F01A, true, again, false},
      {"deduplicated", kAttrReparsePoint, 0x80000013, true, again, false},
      {"WOF compressed", kAttrReparsePoint, 0x80000017, true, again, false},
      {"another file once opened again", kAttrReparsePoint, 0x9000001A, false, again, true},
      {"symbolic link", kAttrReparsePoint, 0xA000000C, true, as_itself, true},
      {"another name surrogate", kAttrReparsePoint, 0x2000ABCD, true, as_itself, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Calls calls{r.attrs, r.tag, r.same_file_again, {}};
    auto opened = open_regular_file(calls);
    EXPECT_EQ(calls.steps, r.steps);
    ASSERT_EQ(opened.has_value(), !r.refused) << (opened ? "" : opened.error().text);
    if (opened) {
      EXPECT_EQ(*opened, static_cast<int>(r.steps.size()));
    }
  }
}

// A removal of a single entry: what DeleteFileW refuses (a read-only file, a link to a folder,
// a junction) goes through a handle opened as itself with backup semantics, and only when the
// handle shows a link or a file; a real folder, a sync engine's placeholder folder included, is
// never removed this way. The fake keeps Windows's rules: DeleteFileW refuses every entry with
// the folder attribute and read-only files, and an open without backup semantics refuses every
// entry with the folder attribute.
TEST(WinRules, ARemovalTakesALinkToAFolderOrAJunctionButNeverARealFolder) {
  constexpr std::uint32_t kFolder = kAttrDirectory;
  constexpr std::uint32_t kLink = kAttrReparsePoint;
  struct Entry {
    std::uint32_t attrs;
    std::uint32_t tag;
    bool exists;
    mutable bool gone = false;
    mutable std::vector<std::string> steps;

    [[nodiscard]] std::uint32_t delete_name() const {
      steps.emplace_back("delete name");
      if (!exists) return 2;
      if ((attrs & (kFolder | kAttrReadOnly)) != 0) return kErrAccessDenied;
      gone = true;
      return 0;
    }
    [[nodiscard]] Result<int, IoError> open(std::uint32_t flags) const {
      steps.emplace_back("open");
      EXPECT_NE(flags & kFlagOpenReparsePoint, 0U) << "a link must be opened as itself";
      if ((attrs & kFolder) != 0 && (flags & kFlagBackupSemantics) == 0)
        return make_unexpected(IoError{IoErrorKind::PermissionDenied, 5, "access denied"});
      return 1;
    }
    [[nodiscard]] Result<EntryFacts, IoError> facts(const int&) const {
      return EntryFacts{attrs, tag};
    }
    [[nodiscard]] std::uint32_t delete_by_handle(const int&) const {
      steps.emplace_back("delete by handle");
      gone = true;
      return 0;
    }
  };
  using Steps = std::vector<std::string>;
  const Steps by_name{"delete name"};
  const Steps looked_at{"delete name", "open"};
  const Steps by_handle{"delete name", "open", "delete by handle"};
  struct Row {
    const char* what;
    std::uint32_t attrs;
    std::uint32_t tag;
    bool exists;
    std::uint32_t answer;
    Steps steps;
  };
  const Row rows[] = {
      {"plain file", 0x20, 0, true, 0, by_name},
      {"link to a file", kLink, 0xA000000C, true, 0, by_name},
      {"read-only file", kAttrReadOnly, 0, true, 0, by_handle},
      {"link to a folder", kFolder | kLink, 0xA000000C, true, 0, by_handle},
      {"junction", kFolder | kLink, 0xA0000003, true, 0, by_handle},
      {"read-only junction", kFolder | kLink | kAttrReadOnly, 0xA0000003, true, 0, by_handle},
      {"real folder", kFolder, 0, true, kErrAccessDenied, looked_at},
      {"placeholder folder", kFolder | kLink, 0x9000001A, true, kErrAccessDenied, looked_at},
      {"nothing there", 0, 0, false, 2, by_name},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Entry entry{r.attrs, r.tag, r.exists, false, {}};
    EXPECT_EQ(remove_entry(entry), r.answer);
    EXPECT_EQ(entry.steps, r.steps);
    EXPECT_EQ(entry.gone, r.answer == 0);
  }
}

bool same_ignoring_case(const std::wstring& a, const std::wstring& b) {
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](wchar_t x, wchar_t y) { return lower(x) == lower(y); });
}

TEST(WinRules, AVolumeOrShareRootIsConfinedAndOnlyARootsOwnLinkIsFollowed) {
  std::deque<AbsPath> roots;
  add_root(roots, AbsPath{L"E:\\", {}}, 8, same_ignoring_case);
  add_root(roots, AbsPath{L"\\\\server\\share\\", {}}, 8, same_ignoring_case);
  add_root(roots, AbsPath{L"C:\\", {L"Users", L"me", L"Backups"}}, 8, same_ignoring_case);
  add_root(roots, AbsPath{L"e:\\", {}}, 8, same_ignoring_case);  // named again
  EXPECT_EQ(roots.size(), 3U);
  struct Row {
    const char* what;
    AbsPath path;
    std::optional<std::size_t> root;
    bool checked;
    bool follows;
  };
  const Row rows[] = {
      {"the volume root itself", {L"E:\\", {}}, 0, false, true},
      {"the device folder's files", {L"e:\\", {L"UDID", L"0a", L"f"}}, 0, true, false},
      {"the state folder's journal", {L"E:\\", {L".lumenrik-run", L"journal.lkj"}}, 0, true, false},
      {"the device folder on a share's root", {L"\\\\SERVER\\Share\\", {L"udid"}}, 0, true, false},
      {"a root below a volume's", {L"C:\\", {L"Users", L"me", L"Backups"}}, 3, false, true},
      {"beneath it", {L"C:\\", {L"Users", L"me", L"Backups", L"udid"}}, 3, true, false},
      {"beside it", {L"C:\\", {L"Users", L"me", L"Other"}}, std::nullopt, false, false},
      {"another volume", {L"F:\\", {L"x"}}, std::nullopt, false, false},
  };
  for (const Row& r : rows) {
    const Placement p = place(r.path, roots, same_ignoring_case);
    EXPECT_EQ(p.root, r.root) << r.what;
    EXPECT_EQ(p.checked(), r.checked) << r.what;
    EXPECT_EQ(p.follows_final_link(), r.follows) << r.what;
  }
}

TEST(WinRules, CloudMarksAreTheTagInEveryVariantOrARecallOrPinningAttribute) {
  for (std::uint32_t variant = 0; variant < 16; ++variant) {
    const std::uint32_t tag = 0x9000001A | (variant << 12);
    EXPECT_TRUE(cloud_marked(kAttrReparsePoint, tag)) << std::hex << tag;
    EXPECT_FALSE(cloud_marked(0, tag)) << "no reparse point, no tag: " << std::hex << tag;
  }
  for (std::uint32_t attr : {0x40000U, 0x80000U, 0x100000U, 0x400000U})
    EXPECT_TRUE(cloud_marked(attr | 0x20, 0)) << std::hex << attr;
  EXPECT_FALSE(cloud_marked(kAttrReparsePoint, 0xA000000C));  // a symbolic link
  EXPECT_FALSE(cloud_marked(kAttrReparsePoint, 0x9000001B));  // another tag
  EXPECT_FALSE(cloud_marked(kAttrReparsePoint | kAttrDirectory, 0x9001001A));
  EXPECT_FALSE(cloud_marked(0x20 | kAttrReadOnly | 0x200000, 0));  // no cloud attribute
}

TEST(WinRules, DriveTypesGiveVolumeKinds) {
  const std::pair<unsigned, VolumeKind> rows[] = {
      {0, VolumeKind::Other}, {1, VolumeKind::Other},  {2, VolumeKind::Removable},
      {3, VolumeKind::Local}, {4, VolumeKind::Remote}, {5, VolumeKind::Other},
      {6, VolumeKind::Local}, {7, VolumeKind::Other},  {99, VolumeKind::Other},
  };
  for (const auto& [type, want] : rows) EXPECT_EQ(volume_kind_of_drive(type), want) << type;
}

// No volume under test is a share or keeps no lists: the rule on the facts of the volume
// where the destination lands.
TEST(WinRules, ARunsFoldersGetTheirOwnListOnlyOnALocalVolumeThatKeepsLists) {
  constexpr std::uint32_t kNtfs = 0x3E706FF;  // FILE_PERSISTENT_ACLS among the rest
  constexpr std::uint32_t kFat = 0x206;       // case-preserved, Unicode names, no lists
  constexpr std::uint32_t kRemovable = 0x1;   // FILE_REMOVABLE_MEDIA
  struct Row {
    const char* what;
    DestinationVolume volume;
    bool want;
  };
  const Row rows[] = {
      {"a fixed NTFS disk", {kNtfs, 0}, true},
      {"a moved NTFS disk", {kNtfs, kRemovable}, true},
      {"a FAT or exFAT stick", {kFat, kRemovable}, false},
      {"a share, or a folder linked to one", {kNtfs, kRemoteDevice}, false},
      {"a share whose flags are unread", {std::nullopt, kRemoteDevice}, false},
      {"a volume whose flags are unread", {std::nullopt, 0}, true},
      {"a volume without lists, its device unread", {kFat, std::nullopt}, false},
      {"nothing read", {std::nullopt, std::nullopt}, true},
  };
  for (const Row& r : rows) EXPECT_EQ(gives_private_list(r.volume), r.want) << r.what;
}

TEST(PathText, Utf16AndUtf8RoundTripAndRepairWhatIsIllFormed) {
  const std::string names[] = {"plain", "Ünïcødé", "日本語", "emoji 😀 pair", ""};
  for (const std::string& n : names) {
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(n)), n) << n;
    EXPECT_EQ(path_text(path_from_utf8(n)), n) << n;
  }
  EXPECT_EQ(utf8_to_utf16("😀"), (std::u16string{0xD83D, 0xDE00}));
  // Unpaired surrogates, alone, reversed or at the end, become U+FFFD.
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', 0xD800, u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xDC00, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'x', 0xD83D}), "x\xEF\xBF\xBD");
  // Stray bytes, overlong forms and encoded surrogates are no text.
  EXPECT_EQ(utf8_to_utf16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
  EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), (std::u16string{0xFFFD}));
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), (std::u16string{0xFFFD}));
}

}  // namespace
}  // namespace lk::store
