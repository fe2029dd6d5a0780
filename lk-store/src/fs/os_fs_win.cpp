// OsFs on Windows. Every path reaches Windows absolute, in UTF-16 and in the extended-length
// form, so long paths work and no name is read as a device. The store's files are opened
// sharing only reading and deleting: another writer of a file the store holds fails with a
// sharing violation, which is what the run folder's lock rests on.
//
// Beneath a confined root every folder on the way to an entry is opened (never through a
// reparse point) and held, sharing no deletion, for as long as the operation lasts: a link
// (a reparse point that is a name surrogate: a symbolic link, a junction, a mount point) is
// refused, and none that was checked can be renamed or swapped for a junction before the
// operation is done. Each folder after the first is opened by its name in the one before, and
// the entry itself by its name in the last one, so the whole walk below the first folder stays
// on the volume it began on. Other reparse points (cloud placeholders, deduplicated or
// compressed folders) redirect no name: they are folders like any other. The entry itself is
// opened with FILE_FLAG_OPEN_REPARSE_POINT wherever Windows lets the store choose, and only
// files on disk (FILE_TYPE_DISK) are read or written.
//
// While a run holds folders, a confined root is pinned: its folder is opened once, its volume
// serial and file id kept, and every walk below it begins at that handle. A drive letter or a
// mount folder that another volume takes meanwhile (or a disk that goes away and leaves its
// mount folder bare) leads no walk there: each one first looks whether the root's path still
// names the pinned folder, and answers not found when it does not. Within a check round the
// root, once found in place, is not looked at again.
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "lk/base/log.hpp"
#include "lk/base/text.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "win_path.hpp"

// The directory listing of ntdll, which no SDK header this build uses declares.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID apc_context, PIO_STATUS_BLOCK io, PVOID info,
                                               ULONG length, FILE_INFORMATION_CLASS info_class,
                                               BOOLEAN single_entry, PUNICODE_STRING name,
                                               BOOLEAN restart);

namespace lk::store {
namespace {

using win::AbsPath;
using win::last_error;

constexpr std::string_view kTarget = "lk_store::fs";

// Not every SDK header names these.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kNtFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr DWORD kDispositionFlags = 0x13;  // delete, POSIX semantics, ignore read-only
constexpr DWORD kRenameFlags = 0x3;        // replace if exists, POSIX semantics
constexpr DWORD kShareReadDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kNoFollow = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// Append only: FILE_GENERIC_WRITE without FILE_WRITE_DATA.
constexpr DWORD kAppendAccess = FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA);
constexpr DWORD kErrNotADirectory = ERROR_DIRECTORY;  // 267
// What a folder on the way is opened for: listing (and the names below it), nothing else.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000F);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

Result<Handle, IoError> open_handle(const std::wstring& path, DWORD access, DWORD share,
                                    DWORD disposition, DWORD flags) {
  Handle h(CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
  if (!h.valid()) return make_unexpected(last_error());
  return h;
}

bool is_missing(const IoError& e) { return classify_io_error(e) == IoClass::NotFound; }

// The error a system call's status stands for, as GetLastError would tell it.
IoError status_error(NTSTATUS status) {
  return IoError::from_errno(static_cast<int>(RtlNtStatusToDosError(status)));
}

// A name as the system's calls take it; a name is at most a few hundred bytes.
UNICODE_STRING nt_string(std::wstring_view name) {
  const auto bytes = static_cast<USHORT>(
      std::min<std::size_t>(name.size() * sizeof(wchar_t), std::numeric_limits<USHORT>::max()));
  return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(name.data())};
}

// An open of the entry `name` in the open folder `dir`, found by its name there and never by a
// path, with what CreateFileW makes of access, share mode, disposition (OPEN_EXISTING or
// CREATE_NEW) and flags (backup semantics, the reparse point itself). An empty name opens the
// folder itself again. An existing entry refuses CREATE_NEW with the already-exists error 80.
Result<Handle, IoError> open_at(HANDLE dir, std::wstring_view name, DWORD access, DWORD share,
                                DWORD disposition, DWORD flags) {
  UNICODE_STRING us = nt_string(name);
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
  options |= (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 ? FILE_OPEN_FOR_BACKUP_INTENT
                                                       : FILE_NON_DIRECTORY_FILE;
  if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) options |= FILE_OPEN_REPARSE_POINT;
  const ULONG how = disposition == CREATE_NEW ? FILE_CREATE : FILE_OPEN;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attrs, &io, nullptr,
                   FILE_ATTRIBUTE_NORMAL, share, how, options, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    if (status == kStatusObjectNameCollision && how == FILE_CREATE)
      return make_unexpected(IoError::from_errno(ERROR_FILE_EXISTS));
    return make_unexpected(status_error(status));
  }
  return Handle(h);
}

// The folder `name` in `dir`, made when it is missing (with the attributes `security()` gives,
// asked only then), or the entry that is there, opened as itself for the caller to judge. Open
// as a folder on the way is.
template <class Security>
Result<Handle, IoError> folder_at(HANDLE dir, std::wstring_view name, Security security) {
  for (int attempt = 0;; ++attempt) {
    auto there = open_at(dir, name, kFolderAccess, kShareNoDelete, OPEN_EXISTING, kNoFollow);
    if (there || !is_missing(there.error()) || attempt >= 2) return there;
    UNICODE_STRING us = nt_string(name);
    OBJECT_ATTRIBUTES attrs;
    const SECURITY_ATTRIBUTES* given = security();
    InitializeObjectAttributes(&attrs, &us, OBJ_CASE_INSENSITIVE, dir,
                               given != nullptr ? given->lpSecurityDescriptor : nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status = NtCreateFile(&h, kFolderAccess | SYNCHRONIZE, &attrs, &io, nullptr,
                                         FILE_ATTRIBUTE_NORMAL, kShareNoDelete, FILE_CREATE,
                                         FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                             FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT,
                                         nullptr, 0);
    if (NT_SUCCESS(status)) return Handle(h);
    // Made by another program meanwhile: opened as it is.
    if (status != kStatusObjectNameCollision) return make_unexpected(status_error(status));
  }
}

// The system's own name of a path in the extended-length form, for names that calls by handle
// take whole: "\\?\C:\a" is "\??\C:\a".
std::wstring nt_name(const std::wstring& extended) {
  if (extended.starts_with(L"\\\\?\\") || extended.starts_with(L"\\\\.\\"))
    return L"\\??\\" + extended.substr(4);
  return extended;
}

bool code_is(const IoError& e, DWORD code) { return e.code == static_cast<int>(code); }

std::string name_text(const std::wstring& w) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

IoError link_refused(const std::wstring& name) {
  return IoError{IoErrorKind::Other, ERROR_CANT_ACCESS_FILE,
                 fmt::format("{} is a symbolic link or junction, which the store does not follow",
                             name_text(name))};
}

IoError extra_links() {
  return IoError::custom(IoErrorKind::Other, "the file has other hard links; it is not used");
}

// What the store reads of an entry.
struct Meta {
  DWORD attrs = 0;
  DWORD tag = 0;
  std::uint64_t size = 0;
  FILETIME written{};
  [[nodiscard]] EntryKind kind() const { return win::entry_kind(attrs, tag); }
  [[nodiscard]] bool reparse() const { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  [[nodiscard]] bool is_link() const { return kind() == EntryKind::Link; }
  [[nodiscard]] bool is_dir() const { return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  [[nodiscard]] win::OnTheWay on_the_way() const { return win::on_the_way(attrs, tag); }
};

std::optional<base::SystemTime> file_time(const FILETIME& ft) {
  const std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (t == 0) return std::nullopt;
  return base::SystemTime{t};
}

// The facts of an open entry are asked of the file alone, never with
// GetFileInformationByHandle, which also reads the volume's serial number: wine answers that
// through its mount manager, a driver in another process, and the store asks for every
// folder on the way to every file it lands (a backup of 10,000 small files spent most of its
// quarter of an hour there). On Windows the serial is one more query of the volume.
Result<Meta, IoError> meta_of_handle(HANDLE h) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    return make_unexpected(last_error());
  Meta m;
  m.attrs = basic.FileAttributes;
  m.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  const auto written = static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart);
  m.written = FILETIME{static_cast<DWORD>(written), static_cast<DWORD>(written >> 32)};
  if (m.reparse()) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
      m.tag = tag.ReparseTag;
  }
  return m;
}

// The attributes and reparse tag of an open entry: all that a folder on the way is checked for.
Result<Meta, IoError> attributes_of_handle(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
    return make_unexpected(last_error());
  Meta m;
  m.attrs = tag.FileAttributes;
  m.tag = m.reparse() ? tag.ReparseTag : 0;
  return m;
}

// The facts of a directory search for the path itself, for entries that refuse even an open
// for attributes.
Result<Meta, IoError> meta_by_search(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find =
      FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return make_unexpected(last_error());
  FindClose(find);
  Meta m;
  m.attrs = data.dwFileAttributes;
  m.tag = m.reparse() ? data.dwReserved0 : 0;
  m.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  m.written = data.ftLastWriteTime;
  return m;
}

// One entry of a directory listing, as the system lists it: its name, attributes, size, last
// write and, for a reparse point, its tag (which a listing gives in place of the size of the
// extended attributes).
Meta meta_of_listed(const FILE_FULL_DIR_INFORMATION& e) {
  Meta m;
  m.attrs = e.FileAttributes;
  m.tag = m.reparse() ? e.EaSize : 0;
  m.size = static_cast<std::uint64_t>(e.EndOfFile.QuadPart);
  const auto written = static_cast<std::uint64_t>(e.LastWriteTime.QuadPart);
  m.written = FILETIME{static_cast<DWORD>(written), static_cast<DWORD>(written >> 32)};
  return m;
}

// Lists the open folder `dir` from its start (or only the entry `name`, when given), calling
// `each` with every entry's name and facts; "." and ".." are left out. The folder must have been
// opened for listing, for synchronous use.
template <class Each>
Result<void, IoError> list_open_folder(HANDLE dir, const std::wstring* name, Each each) {
  std::vector<std::uint64_t> buf(64 * 1024 / sizeof(std::uint64_t));
  UNICODE_STRING pattern = name != nullptr ? nt_string(*name) : UNICODE_STRING{};
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryDirectoryFile(
        dir, nullptr, nullptr, nullptr, &io, buf.data(),
        static_cast<ULONG>(buf.size() * sizeof(std::uint64_t)), FileFullDirectoryInformation, FALSE,
        first && name != nullptr ? &pattern : nullptr, first ? TRUE : FALSE);
    if (status == kStatusNoMoreFiles || (first && status == kStatusNoSuchFile)) return {};
    if (!NT_SUCCESS(status)) return make_unexpected(status_error(status));
    const auto* at = reinterpret_cast<const std::uint8_t*>(buf.data());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(at);
      std::wstring entry(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (entry != L"." && entry != L"..") each(std::move(entry), meta_of_listed(*e));
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

// The facts of the entry `name` in the open folder `dir`, as its listing tells them, for entries
// that refuse even an open for attributes. The folder is opened once more for the search: a
// listing keeps the first name it was asked for.
Result<Meta, IoError> meta_by_search_at(HANDLE dir, const std::wstring& name) {
  auto again =
      open_at(dir, L"", FILE_LIST_DIRECTORY, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!again) return make_unexpected(std::move(again.error()));
  std::optional<Meta> found;
  auto listed = list_open_folder(again->get(), &name, [&](std::wstring, Meta m) {
    if (!found) found = m;
  });
  if (!listed) return make_unexpected(std::move(listed.error()));
  if (!found) return make_unexpected(IoError::from_errno(ERROR_FILE_NOT_FOUND));
  return *found;
}

// Metadata without following links of the entry `name` in the open folder `dir`.
Result<Meta, IoError> meta_nofollow_at(HANDLE dir, const std::wstring& name) {
  auto h = open_at(dir, name, 0, kShareAll, OPEN_EXISTING, kNoFollow);
  if (!h) {
    if (code_is(h.error(), ERROR_ACCESS_DENIED) || code_is(h.error(), ERROR_SHARING_VIOLATION))
      return meta_by_search_at(dir, name);
    return make_unexpected(std::move(h.error()));
  }
  return meta_of_handle(h->get());
}

// Metadata without following links.
Result<Meta, IoError> meta_nofollow(const std::wstring& path) {
  auto h = open_handle(path, 0, kShareAll, OPEN_EXISTING, kNoFollow);
  if (!h) {
    if (code_is(h.error(), ERROR_ACCESS_DENIED) || code_is(h.error(), ERROR_SHARING_VIOLATION))
      return meta_by_search(path);
    return make_unexpected(std::move(h.error()));
  }
  return meta_of_handle(h->get());
}

FileStat to_stat(const Meta& m) {
  return FileStat{m.is_dir() ? 0 : m.size, file_time(m.written), m.reparse(), m.kind()};
}

// A check round of the calling thread (StoreFs::begin_check_round); rounds nest. Ids are never
// reused, so a mark left by an ended round never passes for the current one; 0 outside a round.
struct WinRound {
  std::uint64_t id = 0;
  unsigned depth = 0;
};
thread_local WinRound t_win_round;
std::atomic<std::uint64_t> g_win_last_round{0};

Result<FileIdentity, IoError> identity_of(HANDLE h);

}  // namespace

struct OsFs::Roots {
  // A confined root that a run walked below while folders were held: its folder, opened once,
  // and what it was (volume serial and file id), with the round that last found its path still
  // naming it.
  struct Pin {
    AbsPath root;
    std::shared_ptr<const Handle> folder;
    FileIdentity identity;
    std::uint64_t round = 0;
  };

  // A destination that a run holds, with the number of its holds (they nest).
  struct Held {
    AbsPath root;
    std::size_t holds = 0;
  };

  mutable std::mutex mutex;
  std::deque<AbsPath> list;  // the newest last
  mutable std::vector<Held> held;
  mutable std::vector<Pin> pins;

  // Whether a run holds `root` (under the lock).
  [[nodiscard]] bool holds(const AbsPath& root) const {
    return std::any_of(held.begin(), held.end(), [&](const Held& h) {
      return h.root.names.size() == root.names.size() && win::starts_with(root, h.root, same_name);
    });
  }

  static bool same_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  }

  [[nodiscard]] win::Placement place(const AbsPath& path) const {
    std::lock_guard lock(mutex);
    return win::place(path, list, same_name);
  }
};

namespace {

// Not "missing": nothing below the root can be looked at or removed there, and an answer of
// absent or removed would be about another volume's folder.
IoError destination_moved() {
  return IoError{IoErrorKind::NotFound, ERROR_DEV_NOT_EXIST,
                 "the destination is no longer the folder it was (another volume took its "
                 "drive letter or folder, or its disk went away)"};
}

// A confined root, opened by its path as the user named it (its links followed: they are the
// user's), to walk below it.
Result<Handle, IoError> open_root_folder(const AbsPath& root) {
  auto h = open_handle(root.extended(), kFolderAccess, kShareAll, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return h;
  auto m = attributes_of_handle(h->get());
  if (!m) return make_unexpected(std::move(m.error()));
  if (!m->is_dir()) return make_unexpected(IoError::from_errno(ERROR_PATH_NOT_FOUND));
  return h;
}

AbsPath root_of(const AbsPath& abs, std::size_t count) {
  AbsPath root;
  root.root = abs.root;
  root.names.assign(abs.names.begin(), abs.names.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(count, abs.names.size())));
  return root;
}

bool same_root(const AbsPath& a, const AbsPath& b) {
  return a.names.size() == b.names.size() && win::starts_with(a, b, OsFs::Roots::same_name);
}

// The pinned folder of the confined root of `count` names of `abs`, where a run holds folders;
// none where none does (every walk then begins at the root's path). The first walk below the
// root in a run pins it; each later one, once per check round, looks whether the root's path
// still names that folder: another folder there now (a volume that took the drive letter or
// the mount folder, a disk's bare mount folder) is the destination not found.
Result<std::shared_ptr<const Handle>, IoError> pinned_root(const OsFs::Roots& roots,
                                                           const AbsPath& abs, std::size_t count) {
  const AbsPath root = root_of(abs, count);
  const std::uint64_t round = t_win_round.id;
  std::shared_ptr<const Handle> held;
  FileIdentity identity;
  {
    std::lock_guard lock(roots.mutex);
    // Only a run's own destination is pinned; every other root is walked by its path.
    if (!roots.holds(root)) return std::shared_ptr<const Handle>();
    for (const auto& pin : roots.pins) {
      if (!same_root(pin.root, root)) continue;
      if (round != 0 && pin.round == round) return pin.folder;
      held = pin.folder;
      identity = pin.identity;
      break;
    }
  }
  if (held) {
    auto now =
        open_handle(root.extended(), 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!now) return make_unexpected(std::move(now.error()));
    auto id = identity_of(now->get());
    if (!id) return make_unexpected(std::move(id.error()));
    if (*id != identity) return make_unexpected(destination_moved());
    if (round != 0) {
      std::lock_guard lock(roots.mutex);
      for (auto& pin : roots.pins)
        if (pin.folder == held) pin.round = round;
    }
    return held;
  }
  auto folder = open_root_folder(root);
  if (!folder) return make_unexpected(std::move(folder.error()));
  auto id = identity_of(folder->get());
  if (!id) return make_unexpected(std::move(id.error()));
  auto shared = std::make_shared<const Handle>(std::move(*folder));
  std::lock_guard lock(roots.mutex);
  // Let go of meanwhile: this walk alone uses it.
  if (!roots.holds(root)) return shared;
  for (const auto& pin : roots.pins) {
    // Pinned by another thread meanwhile: the first pin holds.
    if (!same_root(pin.root, root)) continue;
    if (pin.identity != *id) return make_unexpected(destination_moved());
    return pin.folder;
  }
  roots.pins.push_back(OsFs::Roots::Pin{root, shared, *id, round});
  return shared;
}

// An entry, with the folders on its way below a confined root held open.
struct Where {
  AbsPath abs;
  std::wstring path;  // extended form
  win::Placement placed;
  // The pinned root the walk began at, when a run holds folders.
  std::shared_ptr<const Handle> root;
  std::vector<Handle> held;
  // The folder that holds the entry, where the walk reached it (else the entry is reached by its
  // path): the root's pinned folder or the last one held.
  HANDLE parent = nullptr;
};

// Opens each folder between the root and the entry's parent, refusing links, and keeps them
// open sharing no deletion, so none can be renamed or replaced meanwhile. Each is opened by its
// name in the one before (the first, where no root is pinned, by its path).
Result<Where, IoError> locate(const OsFs::Roots& roots, const Path& path) {
  auto abs = win::make_absolute(path);
  if (!abs) {
    // An empty path names nothing.
    if (path.empty()) return make_unexpected(IoError::from_errno(ERROR_PATH_NOT_FOUND));
    return make_unexpected(std::move(abs.error()));
  }
  Where w;
  w.abs = std::move(*abs);
  w.path = w.abs.extended();
  w.placed = roots.place(w.abs);
  if (!w.placed.checked()) return w;
  const std::size_t root = *w.placed.root;
  auto pinned = pinned_root(roots, w.abs, root);
  if (!pinned) return make_unexpected(std::move(pinned.error()));
  w.root = std::move(*pinned);
  HANDLE at = w.root ? w.root->get() : nullptr;
  for (std::size_t i = root; i + 1 < w.abs.names.size(); ++i) {
    auto h = at != nullptr ? open_at(at, w.abs.names[i], kFolderAccess, kShareNoDelete,
                                     OPEN_EXISTING, kNoFollow)
                           : open_handle(w.abs.extended(i + 1), kFolderAccess, kShareNoDelete,
                                         OPEN_EXISTING, kNoFollow);
    if (!h) return make_unexpected(std::move(h.error()));
    auto m = attributes_of_handle(h->get());
    if (!m) return make_unexpected(std::move(m.error()));
    const win::OnTheWay way = m->on_the_way();
    if (way == win::OnTheWay::Link) return make_unexpected(link_refused(w.abs.names[i]));
    if (way != win::OnTheWay::Enter)
      return make_unexpected(IoError::from_errno(ERROR_PATH_NOT_FOUND));
    w.held.push_back(std::move(*h));
    at = w.held.back().get();
  }
  w.parent = at;
  return w;
}

const std::wstring& final_name(const Where& w) {
  static const std::wstring kNone;
  return w.abs.names.empty() ? kNone : w.abs.names.back();
}

// The entry itself: by its name in its folder where the walk reached that folder, else by its
// path.
Result<Handle, IoError> open_entry(const Where& w, DWORD access, DWORD share, DWORD disposition,
                                   DWORD flags) {
  if (w.parent != nullptr)
    return open_at(w.parent, final_name(w), access, share, disposition, flags);
  return open_handle(w.path, access, share, disposition, flags);
}

Result<Meta, IoError> meta_nofollow(const Where& w) {
  if (w.parent != nullptr) return meta_nofollow_at(w.parent, final_name(w));
  return meta_nofollow(w.path);
}

// Only a file on disk: never a device, a pipe or a folder.
Result<void, IoError> require_regular(HANDLE h, const Meta& m, const std::wstring& name) {
  if (m.is_link()) return make_unexpected(link_refused(name));
  if (m.is_dir() || GetFileType(h) != FILE_TYPE_DISK) return make_unexpected(not_a_regular_file());
  return {};
}

// The number of names of an open file, for the store's own checks (see meta_of_handle).
Result<std::uint32_t, IoError> links_of(HANDLE h) {
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    return make_unexpected(last_error());
  return static_cast<std::uint32_t>(standard.NumberOfLinks);
}

class OsWriter final : public FsWriter {
 public:
  OsWriter(Handle h, std::size_t capacity) : h_(std::move(h)), capacity_(capacity) {}
  ~OsWriter() override { (void)drain(); }
  OsWriter(const OsWriter&) = delete;
  OsWriter& operator=(const OsWriter&) = delete;

  Result<std::size_t, IoError> write(Bytes bytes) override {
    if (buf_.size() + bytes.size() > capacity_) {
      auto r = drain();
      if (!r) return make_unexpected(std::move(r.error()));
    }
    if (bytes.size() >= capacity_) return write_some(bytes.data(), bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }

  Result<void, IoError> flush() override { return drain(); }

  Result<void, IoError> sync() override {
    auto r = drain();
    if (!r) return r;
    if (!FlushFileBuffers(h_.get())) return make_unexpected(last_error());
    return {};
  }

  // Windows cannot start writeback on its own: the bytes are handed over and the buffer let
  // go; the file is flushed on its own when its batch settles (wait_writeback is sync).
  Result<void, IoError> start_writeback() override {
    auto r = drain();
    if (!r) return r;
    std::vector<std::uint8_t>().swap(buf_);
    return {};
  }

  // Kept from the first answer, which a lock's opener asks for at once: a file keeps its
  // identity, and what a handle tells of
  // its volume once a folder above it was renamed is not to be trusted everywhere (wine answers
  // a serial of 0). A writer's handle may have no right to read attributes: the file is then
  // asked through a second handle of its own, which conflicts with no sharing.
  Result<FileIdentity, IoError> identity() const override {
    if (identity_) return *identity_;
    auto direct = identity_of(h_.get());
    if (!direct) {
      Handle again(ReOpenFile(h_.get(), FILE_READ_ATTRIBUTES, kShareAll, 0));
      if (!again.valid()) return direct;
      direct = identity_of(again.get());
    }
    if (direct) identity_ = *direct;
    return direct;
  }

  base::FmtResult describe(base::Formatter& f) const override {
    return base::DebugStruct(f, "OsWriter")
        .field("file", reinterpret_cast<std::uintptr_t>(h_.get()))
        .finish();
  }

 private:
  Result<std::size_t, IoError> write_some(const std::uint8_t* data, std::size_t size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
    DWORD done = 0;
    if (!WriteFile(h_.get(), data, want, &done, nullptr)) return make_unexpected(last_error());
    return static_cast<std::size_t>(done);
  }

  // Writes out the buffer; what could not be written stays buffered.
  Result<void, IoError> drain() {
    std::size_t done = 0;
    Result<void, IoError> out;
    while (done < buf_.size()) {
      auto n = write_some(buf_.data() + done, buf_.size() - done);
      if (!n) {
        out = make_unexpected(std::move(n.error()));
        break;
      }
      if (*n == 0) {
        out = make_unexpected(
            IoError::custom(IoErrorKind::WriteZero, "failed to write the buffered data"));
        break;
      }
      done += *n;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(done));
    return out;
  }

  Handle h_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buf_;  // grows up to capacity_ as the file needs it
  mutable std::optional<FileIdentity> identity_;
};

class OsReader final : public FsReader {
 public:
  explicit OsReader(Handle h) : h_(std::move(h)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1U << 30));
    DWORD got = 0;
    if (!ReadFile(h_.get(), buf.data(), want, &got, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return std::size_t{0};
      return make_unexpected(IoError::from_errno(static_cast<int>(err)));
    }
    return static_cast<std::size_t>(got);
  }
  // The handle is synchronous: an offset in an OVERLAPPED makes ReadFile read there and wait.
  Result<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    // No file reaches past 2^63; above it the offset would read as a special value.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1U << 30));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(h_.get(), buf.data(), want, &got, &at)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) return std::size_t{0};
      return make_unexpected(IoError::from_errno(static_cast<int>(err)));
    }
    return static_cast<std::size_t>(got);
  }
  Result<std::uint64_t, IoError> size() override {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(h_.get(), &n)) return make_unexpected(last_error());
    return static_cast<std::uint64_t>(n.QuadPart);
  }
  base::FmtResult describe(base::Formatter& f) const override {
    return base::DebugStruct(f, "OsReader")
        .field("file", reinterpret_cast<std::uintptr_t>(h_.get()))
        .finish();
  }

 private:
  Handle h_;
};

// The identity of an open file: the 64-bit volume serial and 128-bit id where the volume
// gives them, else the 32-bit serial and 64-bit index.
Result<FileIdentity, IoError> identity_of(HANDLE h) {
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, id.FileId.Identifier, 8);
    std::memcpy(&high, id.FileId.Identifier + 8, 8);
    return FileIdentity{id.VolumeSerialNumber, FileId{high, low}};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return make_unexpected(last_error());
  return FileIdentity{
      info.dwVolumeSerialNumber,
      FileId{0, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow}};
}

// An open of the regular file `w` names that never goes through a link, with `access` (reading
// or appending). A reparse point that is no link (a cloud placeholder, a deduplicated file) is
// opened again the ordinary way and must still be the same file (win::open_regular_file).
Result<Handle, IoError> open_regular(const Where& w, DWORD access) {
  struct Calls {
    const Where& w;
    DWORD access;
    [[nodiscard]] Result<Handle, IoError> open(bool as_itself) const {
      return open_entry(w, access, kShareReadDelete, OPEN_EXISTING,
                        as_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    }
    [[nodiscard]] Result<win::EntryFacts, IoError> check(const Handle& h) const {
      auto m = meta_of_handle(h.get());
      if (!m) return make_unexpected(std::move(m.error()));
      if (auto ok = require_regular(h.get(), *m, final_name(w)); !ok)
        return make_unexpected(ok.error());
      return win::EntryFacts{m->attrs, m->tag};
    }
    [[nodiscard]] Result<FileIdentity, IoError> identity(const Handle& h) const {
      return identity_of(h.get());
    }
    void close(Handle& h) const { h.reset(); }
    [[nodiscard]] IoError refused() const { return link_refused(final_name(w)); }
  };
  return win::open_regular_file(Calls{w, access});
}

bool unsupported_call(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_NOT_SUPPORTED || err == ERROR_CALL_NOT_IMPLEMENTED;
}

// Clears the read-only attribute of an open entry (for systems that cannot ignore it).
bool clear_read_only(HANDLE h) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  basic.CreationTime.QuadPart = 0;  // 0: unchanged
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Deletes the entry behind a handle opened with DELETE (and, for the fallback,
// FILE_WRITE_ATTRIBUTES): POSIX semantics where the system has them, read-only or not.
// Answers the system's error code, 0 on success.
DWORD delete_by_handle(HANDLE h) {
  struct {
    DWORD flags;
  } ex{kDispositionFlags};
  if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex)) return 0;
  DWORD err = GetLastError();
  if (!unsupported_call(err)) return err;
  (void)clear_read_only(h);
  FILE_DISPOSITION_INFO plain{TRUE};
  if (SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain)) return 0;
  return GetLastError();
}

// How many times a busy entry, or a folder not yet empty, is tried again, and the first wait.
constexpr int kRemoveAttempts = 6;
constexpr int kRemoveFirstWaitMs = 5;

void remove_wait(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(kRemoveFirstWaitMs << attempt));
}

bool retryable(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
         err == ERROR_DIR_NOT_EMPTY || err == ERROR_ACCESS_DENIED;
}

struct Listed {
  std::wstring name;
  Meta meta;
};

// The names in the open folder `dir`, "." and ".." left out, with what the listing tells of them.
Result<std::vector<Listed>, IoError> list_folder(HANDLE dir) {
  std::vector<Listed> out;
  auto listed = list_open_folder(dir, nullptr, [&](std::wstring name, Meta m) {
    out.push_back(Listed{std::move(name), m});
  });
  if (!listed) return make_unexpected(std::move(listed.error()));
  return out;
}

// An open of a folder for listing that no one can rename or delete meanwhile. It does not ask
// for DELETE itself, so that it shares with a listing that shares no deletion.
Result<Handle, IoError> hold_folder(const Where& w) {
  return open_entry(w, kFolderAccess, kShareNoDelete, OPEN_EXISTING, kNoFollow);
}

// Deletes the entry `name` in the open folder `dir` itself (never what a reparse point names);
// 0 or the error code.
DWORD delete_entry_at(HANDLE dir, const std::wstring& name) {
  auto h = open_at(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                   OPEN_EXISTING, kNoFollow);
  if (!h) return static_cast<DWORD>(h.error().code != 0 ? h.error().code : ERROR_GEN_FAILURE);
  return delete_by_handle(h->get());
}

// The same for the entry `w` names.
DWORD delete_entry(const Where& w) {
  auto h = open_entry(w, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                      OPEN_EXISTING, kNoFollow);
  if (!h) return static_cast<DWORD>(h.error().code != 0 ? h.error().code : ERROR_GEN_FAILURE);
  return delete_by_handle(h->get());
}

bool gone(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// Empties the open folder `dir` depth first, each entry reached by its name in its folder. A
// reparse point is deleted as what it is and never entered; busy entries and folders not yet
// empty are tried again a few times.
Result<void, IoError> remove_contents(HANDLE dir, int depth) {
  if (depth > 4096)
    return make_unexpected(IoError::custom(IoErrorKind::Other, "folder tree too deep"));
  for (int attempt = 0;; ++attempt) {
    auto names = list_folder(dir);
    if (!names) return make_unexpected(std::move(names.error()));
    std::optional<IoError> busy;
    for (const Listed& entry : *names) {
      if (entry.meta.on_the_way() == win::OnTheWay::Enter) {
        auto h = open_at(dir, entry.name, kFolderAccess, kShareNoDelete, OPEN_EXISTING, kNoFollow);
        if (!h) {
          if (is_missing(h.error())) continue;
          if (!retryable(static_cast<DWORD>(h.error().code)))
            return make_unexpected(std::move(h.error()));
          busy = std::move(h.error());
          continue;
        }
        // What it is now, not what the listing said: a link is never entered.
        auto m = attributes_of_handle(h->get());
        if (!m) return make_unexpected(std::move(m.error()));
        if (m->on_the_way() == win::OnTheWay::Enter) {
          auto r = remove_contents(h->get(), depth + 1);
          if (!r) return r;
        }
      }
      const DWORD err = delete_entry_at(dir, entry.name);
      if (err == 0 || gone(err)) continue;
      if (!retryable(err)) return make_unexpected(IoError::from_errno(static_cast<int>(err)));
      busy = IoError::from_errno(static_cast<int>(err));
    }
    if (!busy) return {};
    if (attempt + 1 >= kRemoveAttempts) return make_unexpected(std::move(*busy));
    remove_wait(attempt);
  }
}

Result<void, IoError> create_folder(const std::wstring& path,
                                    const SECURITY_ATTRIBUTES* security = nullptr) {
  if (CreateDirectoryW(path.c_str(), const_cast<SECURITY_ATTRIBUTES*>(security))) return {};
  return make_unexpected(last_error());
}

// The characteristics of the device an open entry lives on: FILE_REMOTE_DEVICE is what makes
// GetDriveTypeW answer DRIVE_REMOTE, here asked of the entry itself rather than of a drive.
std::optional<std::uint32_t> device_characteristics(HANDLE h) {
  IO_STATUS_BLOCK io{};
  FILE_FS_DEVICE_INFORMATION device{};
  if (!NT_SUCCESS(
          NtQueryVolumeInformationFile(h, &io, &device, sizeof device, FileFsDeviceInformation)))
    return std::nullopt;
  return device.Characteristics;
}

}  // namespace

namespace win {

// The Administrators' SID is the same on every computer: a backup disk moved to another one
// stays readable there by its administrators, without taking ownership first.
Result<const void*, std::string> private_folder_descriptor() {
  static const Result<const void*, std::string> made = []() -> Result<const void*, std::string> {
    auto failed = [](std::string_view step) {
      return make_unexpected(fmt::format("{}: error {}", step, GetLastError()));
    };
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
      return failed("OpenProcessToken");
    const Handle held(token);
    DWORD size = 0;
    (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint64_t> user((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size))
      return failed("GetTokenInformation");
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
      return failed("ConvertSidToStringSidW");
    const std::wstring sddl =
        L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
      return failed("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    return sd;  // kept for the process
  }();
  return made;
}

// Followed through links: a folder linked to a share lands on the share.
DestinationVolume destination_volume(const std::wstring& root) {
  DestinationVolume out;
  auto h = open_handle(root, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return out;
  DWORD flags = 0;
  if (GetVolumeInformationByHandleW(h->get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    out.fs_flags = flags;
  out.characteristics = device_characteristics(h->get());
  return out;
}

}  // namespace win

namespace {

// The security a run's folder right beneath the destination is made with; null leaves it
// the parent's list.
const SECURITY_ATTRIBUTES* run_folder_security(const AbsPath& abs, std::size_t root) {
  const win::DestinationVolume volume = win::destination_volume(abs.extended(root));
  if (!win::gives_private_list(volume)) {
    LK_DEBUG(kTarget, "the run's folders keep the destination's access list",
             {"path", name_text(abs.plain(root))}, {"fs_flags", volume.fs_flags.value_or(0)},
             {"device", volume.characteristics.value_or(0)});
    return nullptr;
  }
  const auto descriptor = win::private_folder_descriptor();
  if (!descriptor) {
    LK_DEBUG(kTarget, "no access list of the run's own: its folders keep the destination's",
             {"error", descriptor.error()});
    return nullptr;
  }
  static const SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES),
                                              const_cast<void*>(*descriptor), FALSE};
  return &attributes;
}

bool exists_error(const IoError& e) {
  return code_is(e, ERROR_ALREADY_EXISTS) || code_is(e, ERROR_FILE_EXISTS) ||
         code_is(e, ERROR_ACCESS_DENIED);
}

// An existing folder (or a link to one, outside confined roots) is accepted; anything else at
// the name fails with its already-exists error.
Result<void, IoError> accept_existing(const std::wstring& path, IoError made, bool follow) {
  if (!exists_error(made)) return make_unexpected(std::move(made));
  auto m = meta_nofollow(path);
  // Gone again since (another program removed it meanwhile): missing, as before it was made, so
  // the caller may make it anew.
  if (!m) return make_unexpected(is_missing(m.error()) ? std::move(m.error()) : std::move(made));
  if (m->is_dir() && (follow || !m->is_link())) return {};
  if (!follow && m->is_link()) return make_unexpected(link_refused(path));
  if (code_is(made, ERROR_ACCESS_DENIED)) return make_unexpected(std::move(made));
  return make_unexpected(IoError::from_errno(ERROR_ALREADY_EXISTS));
}

}  // namespace

OsFs::OsFs() : roots_(std::make_shared<Roots>()) {}

void OsFs::confine_beneath(const Path& root) const {
  auto abs = win::make_absolute(root);
  if (!abs) return;
  std::lock_guard lock(roots_->mutex);
  win::add_root(roots_->list, std::move(*abs), kMaxRoots, Roots::same_name,
                [&](const AbsPath& r) { return roots_->holds(r); });
}

// A run's destination is pinned from its first walk below it until the run lets go; only then,
// so that nothing keeps a destination's volume busy between runs.
void OsFs::hold_folders(const Path& root) const {
  auto abs = win::make_absolute(root);
  if (!abs) return;
  confine_beneath(root);
  std::lock_guard lock(roots_->mutex);
  for (auto& h : roots_->held) {
    if (h.root.names.size() == abs->names.size() &&
        win::starts_with(*abs, h.root, Roots::same_name)) {
      ++h.holds;
      return;
    }
  }
  roots_->held.push_back(Roots::Held{std::move(*abs), 1});
}

void OsFs::let_go_of_folders(const Path& root) const {
  auto abs = win::make_absolute(root);
  if (!abs) return;
  std::vector<Roots::Pin> pins;
  std::lock_guard lock(roots_->mutex);
  auto& held = roots_->held;
  auto it = std::find_if(held.begin(), held.end(), [&](const Roots::Held& h) {
    return h.root.names.size() == abs->names.size() &&
           win::starts_with(*abs, h.root, Roots::same_name);
  });
  if (it == held.end() || --it->holds > 0) return;
  held.erase(it);
  // Its pin goes once the lock is let go (the handle closes last).
  for (auto p = roots_->pins.begin(); p != roots_->pins.end();) {
    if (same_root(p->root, *abs)) {
      pins.push_back(std::move(*p));
      p = roots_->pins.erase(p);
    } else {
      ++p;
    }
  }
}

void OsFs::begin_check_round() const {
  if (t_win_round.depth++ == 0) t_win_round.id = ++g_win_last_round;
}

void OsFs::end_check_round() const {
  if (t_win_round.depth == 0) return;
  if (--t_win_round.depth == 0) t_win_round.id = 0;
}

Result<Path, IoError> OsFs::nearest_existing_ancestor(const Path& path) {
  auto abs = win::make_absolute(path);
  if (!abs) return make_unexpected(std::move(abs.error()));
  for (std::size_t n = abs->names.size() + 1; n-- > 0;) {
    // A dangling link exists; any error counts as missing.
    if (meta_nofollow(abs->extended(n))) return Path(abs->plain(n));
  }
  return make_unexpected(
      IoError::custom(IoErrorKind::NotFound, "no existing ancestor of the path"));
}

Result<void, IoError> OsFs::create_dir_all(const Path& path) const {
  if (path.empty()) return {};
  auto abs = win::make_absolute(path);
  if (!abs) return make_unexpected(std::move(abs.error()));
  const std::optional<std::size_t> confined = roots_->place(*abs).root;
  const std::size_t root = confined.value_or(abs->names.size());
  std::shared_ptr<const Handle> pinned;
  if (confined) {
    auto pin = pinned_root(*roots_, *abs, root);
    if (!pin) return make_unexpected(std::move(pin.error()));
    pinned = std::move(*pin);
  }
  if (confined && !pinned) {
    // A confined root (a drive's root too) is the user's to make: one that is not there is not
    // made again, since a volume that went away can leave its mount folder behind, and the
    // run's files would land on another disk.
    auto m = meta_nofollow(abs->extended(root));
    if (!m)
      return make_unexpected(is_missing(m.error()) ? IoError::from_errno(ERROR_PATH_NOT_FOUND)
                                                   : std::move(m.error()));
    if (!m->is_dir()) return make_unexpected(IoError::from_errno(ERROR_ALREADY_EXISTS));
  } else if (!confined) {
    // Outside every confined root links are the user's.
    std::size_t n = root;
    while (n > 0 && !meta_nofollow(abs->extended(n))) --n;
    if (n > 0 && n < root) {
      // Something that is no folder (nor a link to one) stands where a folder must be made.
      auto m = meta_nofollow(abs->extended(n));
      if (m && !m->is_dir()) return make_unexpected(IoError::from_errno(ERROR_ALREADY_EXISTS));
    }
    for (std::size_t i = n + 1; i <= root; ++i) {
      const std::wstring p = abs->extended(i);
      if (auto made = create_folder(p); !made) {
        auto ok = accept_existing(p, std::move(made.error()), true);
        if (!ok) return ok;
      }
    }
    if (n == root && root > 0) {
      // The top existed already: it must be a folder or a link to one.
      auto m = meta_nofollow(abs->extended(root));
      if (m && !m->is_dir()) return make_unexpected(IoError::from_errno(ERROR_ALREADY_EXISTS));
    }
    return {};
  }
  // Below the root each folder is made or checked and held, never through a link, each by its
  // name in the one before (the first by its path where the root is not pinned).
  // The one made right beneath the root (the state or the snapshot folder) is the run's own and
  // private, as on POSIX, where the volume keeps access lists; a share is left to its own rules,
  // where another machine's user may mean nothing to the server.
  std::vector<Handle> held;
  HANDLE at = pinned ? pinned->get() : nullptr;
  for (std::size_t i = root; i < abs->names.size(); ++i) {
    const bool first = i == root;
    Result<Handle, IoError> h = make_unexpected(IoError{});
    if (at != nullptr) {
      h = folder_at(at, abs->names[i], [&]() -> const SECURITY_ATTRIBUTES* {
        return first ? run_folder_security(*abs, root) : nullptr;
      });
    } else {
      const std::wstring p = abs->extended(i + 1);
      const SECURITY_ATTRIBUTES* security = nullptr;
      if (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES)
        security = run_folder_security(*abs, root);
      if (auto made = create_folder(p, security); !made) {
        auto ok = accept_existing(p, std::move(made.error()), false);
        if (!ok) return ok;
      }
      h = open_handle(p, kFolderAccess, kShareNoDelete, OPEN_EXISTING, kNoFollow);
    }
    if (!h) return make_unexpected(std::move(h.error()));
    auto m = attributes_of_handle(h->get());
    if (!m) return make_unexpected(std::move(m.error()));
    const win::OnTheWay way = m->on_the_way();
    if (way == win::OnTheWay::Link) return make_unexpected(link_refused(abs->names[i]));
    if (way != win::OnTheWay::Enter)
      return make_unexpected(IoError::from_errno(ERROR_ALREADY_EXISTS));
    held.push_back(std::move(*h));
    at = held.back().get();
  }
  return {};
}

Result<std::unique_ptr<FsWriter>, IoError> OsFs::create(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) return make_unexpected(std::move(w.error()));
  auto h =
      open_entry(*w, GENERIC_WRITE, kShareReadDelete, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return make_unexpected(std::move(h.error()));
  // A new file can have no other name, unless one was added between the create and now.
  auto links = links_of(h->get());
  if (!links) return make_unexpected(std::move(links.error()));
  if (*links > 1) return make_unexpected(extra_links());
  return std::make_unique<OsWriter>(std::move(*h), kCreateBuffer);
}

Result<std::unique_ptr<FsWriter>, IoError> OsFs::append(const Path& path) const {
  if (path.native().find(L'\0') != std::wstring::npos)
    return make_unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "the path holds a NUL character"));
  if (!inside_state_folder(path))
    return make_unexpected(
        IoError::custom(IoErrorKind::PermissionDenied, std::string(kAppendRefused)));
  auto w = locate(*roots_, path);
  if (!w) return make_unexpected(std::move(w.error()));
  // A journal or lock that a sync engine has made a placeholder is appended to through it.
  auto h = open_regular(*w, kAppendAccess);
  if (!h) return make_unexpected(std::move(h.error()));
  // A second name of the file may lie anywhere: an appended line would land under it too.
  auto links = links_of(h->get());
  if (!links) return make_unexpected(std::move(links.error()));
  if (*links > 1) return make_unexpected(extra_links());
  return std::make_unique<OsWriter>(std::move(*h), kAppendBuffer);
}

Result<std::unique_ptr<FsReader>, IoError> OsFs::open(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) return make_unexpected(std::move(w.error()));
  auto h = open_regular(*w, GENERIC_READ);
  if (!h) return make_unexpected(std::move(h.error()));
  return std::make_unique<OsReader>(std::move(*h));
}

namespace {

// Gives the entry open as `h` the name `to` names (by its name in its folder where the walk
// reached that folder, else by its path): a rename, or with FileLinkInformation a new link.
// `flags` is ReplaceIfExists for the plain classes and the flags of the extended rename.
NTSTATUS set_name(HANDLE h, const Where& to, FILE_INFORMATION_CLASS info_class, ULONG flags) {
  const std::wstring target = to.parent != nullptr ? final_name(to) : nt_name(to.path);
  const std::size_t bytes = sizeof(FILE_RENAME_INFORMATION) + target.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> storage((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t),
                                     0);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(storage.data());
  // The link information has the rename's layout. The extended rename's flags sit where
  // ReplaceIfExists does.
  if (info_class == kNtFileRenameInformationEx) {
    std::memcpy(info, &flags, sizeof flags);
  } else {
    info->ReplaceIfExists = flags != 0 ? TRUE : FALSE;
  }
  info->RootDirectory = to.parent;
  info->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(h, &io, info, static_cast<ULONG>(bytes), info_class);
}

// The entry `from` names, moved to the name `to` names: replacing what is there, or with
// `replace` unset refusing it (already-exists). Opened as MoveFileExW opens it, as itself.
Result<void, IoError> rename_entry(const Where& from, const Where& to, bool replace) {
  auto h = open_entry(from, DELETE, kShareAll, OPEN_EXISTING, kNoFollow);
  if (!h) return make_unexpected(std::move(h.error()));
  NTSTATUS status = set_name(h->get(), to, FileRenameInformation, replace ? 1 : 0);
  if (NT_SUCCESS(status)) return {};
  IoError first = status_error(status);
  if (!replace || !code_is(first, ERROR_ACCESS_DENIED)) return make_unexpected(std::move(first));
  // A read-only target, say: the extended rename replaces it all the same.
  status = set_name(h->get(), to, kNtFileRenameInformationEx, kRenameFlags);
  if (NT_SUCCESS(status)) return {};
  DWORD err = RtlNtStatusToDosError(status);
  if (err == ERROR_DIR_NOT_EMPTY) return make_unexpected(IoError::from_errno(ERROR_DIR_NOT_EMPTY));
  if (unsupported_call(err)) {
    // Without the extended rename: make the target writable, then move over it once more.
    auto target_h = open_entry(to, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                               OPEN_EXISTING, kNoFollow);
    if (target_h && clear_read_only(target_h->get())) {
      target_h->reset();
      status = set_name(h->get(), to, FileRenameInformation, 1);
      if (NT_SUCCESS(status)) return {};
      if (RtlNtStatusToDosError(status) == ERROR_DIR_NOT_EMPTY)
        return make_unexpected(IoError::from_errno(ERROR_DIR_NOT_EMPTY));
    }
  }
  return make_unexpected(std::move(first));
}

}  // namespace

Result<void, IoError> OsFs::rename(const Path& from, const Path& to) const {
  auto wf = locate(*roots_, from);
  if (!wf) return make_unexpected(std::move(wf.error()));
  auto wt = locate(*roots_, to);
  if (!wt) return make_unexpected(std::move(wt.error()));
  return rename_entry(*wf, *wt, true);
}

Result<void, LinkFailure> OsFs::hard_link(const Path& from, const Path& to) const {
  auto failure = [&](IoError source) {
    IoClass c = classify_io_error(source);
    return make_unexpected(LinkFailure{from, to, std::move(source), c});
  };
  auto wf = locate(*roots_, from);
  if (!wf) return failure(std::move(wf.error()));
  auto wt = locate(*roots_, to);
  if (!wt) return failure(std::move(wt.error()));
  // A link is never linked: the new name must be the file's. The source is held as itself,
  // sharing no deletion, so it cannot be renamed away or replaced while it is linked.
  auto source = open_entry(*wf, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           OPEN_EXISTING, kNoFollow);
  if (!source) return failure(std::move(source.error()));
  auto m = meta_of_handle(source->get());
  if (!m) return failure(std::move(m.error()));
  if (auto ok = require_regular(source->get(), *m, final_name(*wf)); !ok)
    return failure(std::move(ok.error()));
  auto identity = identity_of(source->get());
  if (!identity) return failure(std::move(identity.error()));
  NTSTATUS status = set_name(source->get(), *wt, FileLinkInformation, 0);
  if (!NT_SUCCESS(status) && RtlNtStatusToDosError(status) == ERROR_ACCESS_DENIED) {
    // Where making a name asks for the right to change the file's attributes: the file held
    // is opened once more with it (it cannot have moved while held).
    auto writable = open_entry(*wf, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, kNoFollow);
    auto again = writable ? identity_of(writable->get()) : Result<FileIdentity, IoError>();
    if (writable && again && *again == *identity)
      status = set_name(writable->get(), *wt, FileLinkInformation, 0);
  }
  if (!NT_SUCCESS(status)) return failure(status_error(status));
  // Where the hold does not keep a rename out (a remote volume, say), the new name is looked at:
  // another file under it is taken away again.
  auto made = open_entry(*wt, 0, kShareAll, OPEN_EXISTING, kNoFollow);
  if (!made) return failure(std::move(made.error()));
  auto linked = identity_of(made->get());
  if (linked && *linked == *identity) return {};
  made->reset();
  (void)delete_entry(*wt);
  if (!linked) return failure(std::move(linked.error()));
  return failure(link_refused(final_name(*wf)));
}

namespace {

// Copies what is left of `from` into `to`, in blocks of 1 MiB.
Result<std::uint64_t, IoError> copy_contents(HANDLE from, HANDLE to) {
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return total;
      return make_unexpected(last_error());
    }
    if (got == 0) return total;
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      if (!WriteFile(to, buf.data() + done, got - done, &put, nullptr))
        return make_unexpected(last_error());
      if (put == 0)
        return make_unexpected(
            IoError::custom(IoErrorKind::WriteZero, "failed to write the copied data"));
      done += put;
    }
    total += got;
  }
}

// The attributes a copy takes from its source, as a copy by the system takes them.
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

// The copy is made by hand, each file reached by its name in its folder: the system's copy
// takes paths, which a volume that took the destination's drive letter would answer. The new
// file gets the source's last write and its plain attributes, as the system's copy gives them;
// a copy that fails is removed.
Result<std::uint64_t, IoError> OsFs::copy_file(const Path& from, const Path& to) const {
  auto wf = locate(*roots_, from);
  if (!wf) return make_unexpected(std::move(wf.error()));
  auto wt = locate(*roots_, to);
  if (!wt) return make_unexpected(std::move(wt.error()));
  auto m = meta_nofollow(*wf);
  if (!m) return make_unexpected(std::move(m.error()));
  if (m->is_link()) return make_unexpected(link_refused(final_name(*wf)));
  if (m->is_dir()) return make_unexpected(not_a_regular_file());
  // A link put in the source's place meanwhile is refused, never read through.
  auto source = open_regular(*wf, GENERIC_READ);
  if (!source) return make_unexpected(std::move(source.error()));
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(source->get(), FileBasicInfo, &basic, sizeof basic))
    return make_unexpected(last_error());
  auto target = open_entry(*wt, GENERIC_WRITE | DELETE, kShareReadDelete, CREATE_NEW,
                           FILE_FLAG_OPEN_REPARSE_POINT);
  if (!target) return make_unexpected(std::move(target.error()));
  auto copied = copy_contents(source->get(), target->get());
  if (copied) {
    FILE_BASIC_INFO times{};
    times.LastWriteTime = basic.LastWriteTime;
    times.FileAttributes = basic.FileAttributes & kCopiedAttributes;
    if (times.FileAttributes == 0) times.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(target->get(), FileBasicInfo, &times, sizeof times))
      copied = make_unexpected(last_error());
  }
  if (!copied) {
    (void)delete_by_handle(target->get());
    return copied;
  }
  return *copied;
}

Result<void, IoError> OsFs::remove_file(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) {
    if (is_missing(w.error())) return {};
    return make_unexpected(std::move(w.error()));
  }
  struct Ops {
    const Where& w;
    // As DeleteFileW deletes: the entry itself, never a folder, read-only refused.
    std::uint32_t delete_name() const {
      auto h = open_entry(w, DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
      if (!h)
        return static_cast<std::uint32_t>(h.error().code != 0 ? h.error().code : ERROR_GEN_FAILURE);
      FILE_DISPOSITION_INFO plain{TRUE};
      if (SetFileInformationByHandle(h->get(), FileDispositionInfo, &plain, sizeof plain)) return 0;
      return static_cast<std::uint32_t>(GetLastError());
    }
    Result<Handle, IoError> open(std::uint32_t flags) const {
      return open_entry(w, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                        OPEN_EXISTING, flags);
    }
    Result<win::EntryFacts, IoError> facts(const Handle& h) const {
      auto m = attributes_of_handle(h.get());
      if (!m) return make_unexpected(std::move(m.error()));
      return win::EntryFacts{m->attrs, m->tag};
    }
    std::uint32_t delete_by_handle(const Handle& h) const {
      return static_cast<std::uint32_t>(lk::store::delete_by_handle(h.get()));
    }
  };
  const std::uint32_t err = win::remove_entry(Ops{*w});
  if (err == 0) return {};
  IoError first = IoError::from_errno(static_cast<int>(err));
  if (is_missing(first)) return {};
  return make_unexpected(std::move(first));
}

namespace {

// Deletes the folder `w` names by a handle opened as itself, never a link's target and never
// anything that is not a folder: the system's answer (0, or an error that the caller judges),
// or what kept the handle from opening or the entry from being a folder. A folder that is not
// there reads as gone.
Result<DWORD, IoError> delete_folder_itself(const Where& w) {
  auto h = open_entry(w, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                      OPEN_EXISTING, kNoFollow);
  if (!h) {
    if (is_missing(h.error())) return static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    return make_unexpected(std::move(h.error()));
  }
  auto m = attributes_of_handle(h->get());
  if (!m) return make_unexpected(std::move(m.error()));
  if (m->on_the_way() != win::OnTheWay::Enter)
    return make_unexpected(IoError::from_errno(kErrNotADirectory));
  return delete_by_handle(h->get());
}

}  // namespace

Result<void, IoError> OsFs::remove_dir_all(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) {
    if (is_missing(w.error())) return {};
    return make_unexpected(std::move(w.error()));
  }
  for (int attempt = 0;; ++attempt) {
    {
      auto h = hold_folder(*w);
      if (!h) {
        if (is_missing(h.error())) return {};
        return make_unexpected(std::move(h.error()));
      }
      auto m = attributes_of_handle(h->get());
      if (!m) return make_unexpected(std::move(m.error()));
      if (m->on_the_way() != win::OnTheWay::Enter)
        return make_unexpected(IoError::from_errno(kErrNotADirectory));
      auto r = remove_contents(h->get(), 0);
      if (!r) return r;
    }
    // Swapped for something else since it was emptied: not ours to delete.
    auto err = delete_folder_itself(*w);
    if (!err) return make_unexpected(std::move(err.error()));
    if (*err == 0 || gone(*err)) return {};
    if (!retryable(*err) || attempt + 1 >= kRemoveAttempts)
      return make_unexpected(IoError::from_errno(static_cast<int>(*err)));
    remove_wait(attempt);
  }
}

Result<void, IoError> OsFs::remove_empty_dir(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) {
    if (is_missing(w.error())) return {};
    return make_unexpected(std::move(w.error()));
  }
  // Deleting a folder by handle fails while anything is in it (ERROR_DIR_NOT_EMPTY).
  auto err = delete_folder_itself(*w);
  if (!err) return make_unexpected(std::move(err.error()));
  if (*err == 0 || gone(*err)) return {};
  return make_unexpected(IoError::from_errno(static_cast<int>(*err)));
}

Result<std::optional<FileStat>, IoError> OsFs::stat(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) {
    if (is_missing(w.error())) return std::optional<FileStat>{};
    return make_unexpected(std::move(w.error()));
  }
  auto m = meta_nofollow(*w);
  if (!m) {
    if (is_missing(m.error())) return std::optional<FileStat>{};
    return make_unexpected(std::move(m.error()));
  }
  return std::optional<FileStat>{to_stat(*m)};
}

Result<std::vector<DirEntry>, IoError> OsFs::read_dir(const Path& path) const {
  std::vector<DirEntry> out;
  auto w = locate(*roots_, path);
  if (!w) {
    if (is_missing(w.error())) return out;
    return make_unexpected(std::move(w.error()));
  }
  // A linked folder is not listed through, confined or not: its target is not the store's.
  // Only a confined root is the user's, links and all. Held meanwhile, and listed by its handle.
  const bool follow = w->placed.follows_final_link();
  auto folder = follow ? open_handle(w->path, kFolderAccess, kShareNoDelete, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS)
                       : hold_folder(*w);
  if (!folder) {
    if (is_missing(folder.error())) return out;
    return make_unexpected(std::move(folder.error()));
  }
  auto m = attributes_of_handle(folder->get());
  if (!m) return make_unexpected(std::move(m.error()));
  const win::OnTheWay way = m->on_the_way();
  if (way == win::OnTheWay::Link && !follow) return make_unexpected(link_refused(final_name(*w)));
  if (!m->is_dir()) return make_unexpected(IoError::from_errno(kErrNotADirectory));
  auto names = list_folder(folder->get());
  if (!names) return make_unexpected(std::move(names.error()));
  for (const Listed& entry : *names) {
    auto facts = meta_nofollow_at(folder->get(), entry.name);
    if (!facts) {
      if (is_missing(facts.error())) continue;  // vanished since the listing
      return make_unexpected(std::move(facts.error()));
    }
    FileStat s = to_stat(*facts);
    out.push_back(DirEntry{name_text(entry.name), s.len, s.modified, s.is_reparse_point, s.kind});
  }
  std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return out;
}

Result<FileIdentity, IoError> OsFs::file_identity(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) return make_unexpected(std::move(w.error()));
  auto h = open_entry(*w, 0, kShareAll, OPEN_EXISTING, kNoFollow);
  if (!h) return make_unexpected(std::move(h.error()));
  return identity_of(h->get());
}

Result<FreeSpace, IoError> OsFs::free_space(const Path& path) const {
  auto nearest = nearest_existing_ancestor(path);
  if (!nearest) return make_unexpected(std::move(nearest.error()));
  auto abs = win::make_absolute(*nearest);
  if (!abs) return make_unexpected(std::move(abs.error()));
  // Following links: the space is the target's volume's.
  auto h = open_handle(abs->extended(), 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return make_unexpected(std::move(h.error()));
  auto m = meta_of_handle(h->get());
  if (!m) return make_unexpected(std::move(m.error()));
  h->reset();
  std::size_t count = abs->names.size();
  if (!m->is_dir() && count > 0) --count;
  std::wstring folder = abs->extended(count);
  if (!folder.ends_with(L'\\')) folder += L'\\';
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, &total, nullptr))
    return make_unexpected(last_error());
  return FreeSpace{available.QuadPart, total.QuadPart};
}

Result<VolumeInfo, IoError> OsFs::volume_info(const Path& path) const {
  auto nearest = nearest_existing_ancestor(path);
  if (!nearest) return make_unexpected(std::move(nearest.error()));
  auto wide = win::extended_path(*nearest);
  if (!wide) return make_unexpected(std::move(wide.error()));
  auto h = open_handle(*wide, 0, kShareAll, OPEN_EXISTING, kNoFollow);
  if (!h) return make_unexpected(std::move(h.error()));
  wchar_t fs_name[64] = {};
  DWORD serial32 = 0;
  DWORD max_component = 0;
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(h->get(), nullptr, 0, &serial32, &max_component, &flags,
                                     fs_name, 64))
    return make_unexpected(last_error());
  VolumeInfo out;
  std::wstring name(fs_name, wcsnlen(fs_name, 64));
  out.fs_name = name_text(name);
  out.supports_hard_links = (flags & FILE_SUPPORTS_HARD_LINKS) != 0;
  out.case_sensitive = false;
  FILE_ID_INFO id{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandleEx(h->get(), FileIdInfo, &id, sizeof id))
    out.serial = id.VolumeSerialNumber;
  else if (GetFileInformationByHandle(h->get(), &info))
    out.serial = info.dwVolumeSerialNumber;
  else
    out.serial = serial32;
  return out;
}

Result<void, IoError> OsFs::sync(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) return make_unexpected(std::move(w.error()));
  // Backup semantics, so that folders open too; never through a link but a confined root's.
  const bool follow = w->placed.follows_final_link();
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  auto h = open_entry(*w, GENERIC_WRITE, kShareAll, OPEN_EXISTING, flags);
  if (!h) return make_unexpected(std::move(h.error()));
  if (!follow) {
    auto m = meta_of_handle(h->get());
    if (!m) return make_unexpected(std::move(m.error()));
    if (m->is_link()) return make_unexpected(link_refused(final_name(*w)));
  }
  if (GetFileType(h->get()) != FILE_TYPE_DISK) return make_unexpected(not_a_regular_file());
  if (!FlushFileBuffers(h->get())) return make_unexpected(last_error());
  return {};
}

// Flushing a whole volume takes a volume handle and administrator rights: callers flush file by
// file and folder by folder instead.
Result<void, IoError> OsFs::sync_volume(const Path& path) const {
  return StoreFs::sync_volume(path);
}

// Without replacing, a name in use, file or folder, is refused in the same step
// (already-exists).
Result<void, IoError> OsFs::rename_new(const Path& from, const Path& to) const {
  auto wf = locate(*roots_, from);
  if (!wf) return make_unexpected(std::move(wf.error()));
  auto wt = locate(*roots_, to);
  if (!wt) return make_unexpected(std::move(wt.error()));
  return rename_entry(*wf, *wt, false);
}

// Nor a watch over the volume, as there is no volume sync.
std::unique_ptr<VolumeWatch> OsFs::watch_volume(const Path& path) const {
  return StoreFs::watch_volume(path);
}

// Folders are reached by path here, each operation resolved beneath the root as it always is.
Result<std::unique_ptr<FsFolder>, IoError> OsFs::open_folder(const Path& path) const {
  return StoreFs::open_folder(path);
}

Result<std::uint32_t, IoError> OsFs::link_count(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) return make_unexpected(std::move(w.error()));
  auto h = open_entry(*w, 0, kShareAll, OPEN_EXISTING, kNoFollow);
  if (!h) return make_unexpected(std::move(h.error()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h->get(), &info)) return make_unexpected(last_error());
  return static_cast<std::uint32_t>(info.nNumberOfLinks);
}

// The checks (a regular file, not a link) are made on a handle for attributes only, which
// shares everything and takes no part in sharing: it stands in nobody's way. The question itself
// is an open for reading that shares no writing, closed at once: the holder's handle has write
// access, so that open fails with a sharing violation for as long as the holder lives. By the
// same rule a holder that opens the file in that instant is refused; it tries again a moment
// later (open_lock_writer), so the probe never turns a holder away.
Result<bool, IoError> OsFs::lock_held(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) {
    if (is_missing(w.error())) return false;
    return make_unexpected(std::move(w.error()));
  }
  {
    auto a = open_entry(*w, 0, kShareAll, OPEN_EXISTING, kNoFollow);
    if (!a) {
      if (is_missing(a.error())) return false;
      return make_unexpected(std::move(a.error()));
    }
    auto m = meta_of_handle(a->get());
    if (!m) return make_unexpected(std::move(m.error()));
    if (auto ok = require_regular(a->get(), *m, final_name(*w)); !ok)
      return make_unexpected(ok.error());
  }
  auto h =
      open_entry(*w, GENERIC_READ, kShareReadDelete, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (h) return false;
  if (code_is(h.error(), ERROR_SHARING_VIOLATION)) return true;
  if (is_missing(h.error())) return false;
  return make_unexpected(std::move(h.error()));
}

bool OsFs::probe_blocks_takers() const { return true; }

bool OsFs::denial_may_be_deletion() const { return true; }

// The store's handles share deleting: a sharing violation at a rename or removal is always
// another opener's.
bool OsFs::own_handles_may_refuse_moves() const { return false; }

Result<VolumeKind, IoError> OsFs::volume_kind(const Path& path) const {
  auto nearest = nearest_existing_ancestor(path);
  if (!nearest) return make_unexpected(std::move(nearest.error()));
  auto wide = win::extended_path(*nearest);
  if (!wide) return make_unexpected(std::move(wide.error()));
  std::vector<wchar_t> root(1024, L'\0');
  if (!GetVolumePathNameW(wide->c_str(), root.data(), static_cast<DWORD>(root.size())))
    return make_unexpected(last_error());
  return win::volume_kind_of_drive(GetDriveTypeW(root.data()));
}

Result<bool, IoError> OsFs::cloud_state(const Path& path) const {
  auto abs = win::make_absolute(path);
  if (!abs) return make_unexpected(std::move(abs.error()));
  for (std::size_t n = abs->names.size() + 1; n-- > 0;) {
    auto h = open_handle(abs->extended(n), 0, kShareAll, OPEN_EXISTING, kNoFollow);
    IoError e;
    if (h) {
      FILE_ATTRIBUTE_TAG_INFO tag{};
      if (GetFileInformationByHandleEx(h->get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        if (win::cloud_marked(tag.FileAttributes, tag.ReparseTag)) return true;
        continue;
      }
      e = last_error();
    } else {
      e = std::move(h.error());
    }
    // A folder above the destination that the user may not open does not fail the question.
    IoClass c = classify_io_error(e);
    if (c != IoClass::NotFound && c != IoClass::AccessDenied) return make_unexpected(std::move(e));
  }
  return false;
}

}  // namespace lk::store
