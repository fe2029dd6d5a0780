// Who may open what the store makes on Windows: the folders of a run are its user's, SYSTEM's
// and the built-in Administrators' alone (so a disk moved to another computer can be read there
// by an administrator), as the POSIX store's are 0700; the user's own folders keep what they
// inherit.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/win_path.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using testing::TempDir;

std::wstring sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

std::wstring current_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"?";
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> user(size / sizeof(std::uint64_t) + 1);
  std::wstring out = L"?";
  if (GetTokenInformation(token, TokenUser, user.data(), size, &size))
    out = sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  CloseHandle(token);
  return out;
}

// Wine names itself through an export of its ntdll that Windows' has not.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct Ace {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::wstring sid;
};

struct Access {
  bool is_protected = false;
  std::vector<Ace> aces;
  std::wstring text;  // the list in SDDL, for comparisons and messages
};

Access access_of_descriptor(PSECURITY_DESCRIPTOR sd) {
  Access out;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    ADD_FAILURE() << "GetSecurityDescriptorDacl: " << GetLastError();
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision))
    out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  LPWSTR text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out.text = text;
    LocalFree(text);
  }
  for (DWORD i = 0; present && dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    const auto* header = static_cast<ACE_HEADER*>(raw);
    Ace ace{header->AceType, header->AceFlags, 0, L"?"};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both kinds share one layout: header, mask, then the SID.
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      ace.mask = allowed->Mask;
      ace.sid = sid_text(const_cast<DWORD*>(&allowed->SidStart));
    }
    out.aces.push_back(std::move(ace));
  }
  return out;
}

Access access_of(const Path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfoW " << p << ": " << err;
    return {};
  }
  Access out = access_of_descriptor(sd);
  LocalFree(sd);
  return out;
}

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

const std::wstring kSystem = L"S-1-5-18";
const std::wstring kAdministrators = L"S-1-5-32-544";  // the same on every computer

// The list a run's folders are made with, as CreateDirectoryW receives it: wine keeps none of
// it (below), so this is what shows there that the Administrators are named.
TEST(OsFsAccessTest, TheRunsListGivesFullControlToItsUserSystemAndTheAdministratorsAlone) {
  const std::wstring user = current_user();
  ASSERT_NE(user, L"?");
  auto sd = win::private_folder_descriptor();
  ASSERT_TRUE(sd) << sd.error();
  const Access a = access_of_descriptor(const_cast<void*>(*sd));
  SCOPED_TRACE(narrow(a.text));
  EXPECT_TRUE(a.is_protected);
  std::vector<std::wstring> named;
  for (const Ace& ace : a.aces) {
    EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(ace.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    named.push_back(ace.sid);
  }
  EXPECT_EQ(named, (std::vector<std::wstring>{user, kSystem, kAdministrators}));
}

TEST(OsFsAccessTest, ARunsFoldersAreItsUsersSystemsAndAdministratorsAndTheDestinationKeepsItsOwn) {
  TempDir dir;
  OsFs fs;
  const std::wstring user = current_user();
  ASSERT_NE(user, L"?");

  // A destination the store makes for the user is made as any folder there would be.
  const Path dest = dir / "dest";
  ASSERT_TRUE(fs.create_dir_all(dest));
  ASSERT_TRUE(CreateDirectoryW((dir / "plain").c_str(), nullptr));
  const std::wstring users_own = access_of(dir / "plain").text;
  EXPECT_EQ(access_of(dest).text, users_own);

  fs.confine_beneath(dest);
  ASSERT_TRUE(fs.create_dir_all(dest / ".lumenrik-run" / "trash"));
  ASSERT_TRUE(fs.create_dir_all(dest / "udid"));
  ASSERT_TRUE(fs.create_dir_all(dest / "udid" / "ab"));
  EXPECT_EQ(access_of(dest).text, users_own);

  auto full = [](const Ace& ace) { return (ace.mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS; };
  for (const Path& p : {dest / ".lumenrik-run", dest / "udid"}) {
    const Access a = access_of(p);
    SCOPED_TRACE(narrow(p.wstring() + L": " + a.text));
    bool users = false;
    bool administrators = false;
    for (const Ace& ace : a.aces) {
      EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_TRUE(ace.sid == user || ace.sid == kSystem || ace.sid == kAdministrators)
          << narrow(ace.sid);
      users = users || (ace.sid == user && full(ace));
      administrators = administrators || (ace.sid == kAdministrators && full(ace));
    }
    EXPECT_TRUE(users);
    // Wine keeps no access lists: it maps one onto the folder's Unix mode bits, which name
    // only the owner and SYSTEM and tell neither protection nor inheritance.
    if (!under_wine()) {
      EXPECT_TRUE(administrators);
      EXPECT_TRUE(a.is_protected);
    }
  }
  if (!under_wine()) {
    for (const Path& p : {dest / ".lumenrik-run" / "trash", dest / "udid" / "ab"}) {
      const Access a = access_of(p);
      SCOPED_TRACE(narrow(p.wstring() + L": " + a.text));
      std::vector<std::wstring> named;
      for (const Ace& ace : a.aces) {
        EXPECT_NE(ace.flags & INHERITED_ACE, 0);
        named.push_back(ace.sid);
      }
      std::sort(named.begin(), named.end());
      std::vector<std::wstring> want = {user, kSystem, kAdministrators};
      std::sort(want.begin(), want.end());
      EXPECT_EQ(named, want);
    }
  }
}

// Whether the run's folders get the list is read of the destination's own handle; a share
// (FILE_REMOTE_DEVICE) or a volume without lists is a seam's case (win_rules_test.cpp).
TEST(OsFsAccessTest, ALocalDestinationsVolumeIsReadOfItsOwnHandle) {
  TempDir dir;
  const win::DestinationVolume local = win::destination_volume(dir.path().native());
  ASSERT_TRUE(local.characteristics);
  EXPECT_EQ(*local.characteristics & win::kRemoteDevice, 0u);
  EXPECT_TRUE(win::gives_private_list(local));
  const win::DestinationVolume missing = win::destination_volume((dir / "absent").native());
  EXPECT_FALSE(missing.fs_flags);
  EXPECT_FALSE(missing.characteristics);
}

}  // namespace
}  // namespace lk::store
