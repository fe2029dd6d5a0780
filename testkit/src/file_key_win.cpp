#include <windows.h>

#include "lk/testkit/file_key.hpp"
#include "lk/testkit/file_time.hpp"

namespace lk::testkit {

std::optional<FileKey> file_key(const std::filesystem::path& path) {
  // Opened for its attributes only, with every sharing allowed, so the code under test can go
  // on using the file; a folder needs backup semantics to be opened at all.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return FileKey{info.dwVolumeSerialNumber, 0,
                 (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

namespace {
// FILETIME counts 100 ns from 1601; kept here as such, seconds and the rest.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
}  // namespace

std::optional<FileTime> file_time(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  FILETIME written{};
  const bool ok = ::GetFileTime(h, nullptr, nullptr, &written) != 0;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
  return FileTime{ticks / kTicksPerSecond, (ticks % kTicksPerSecond) * 100};
}

bool set_file_time(const std::filesystem::path& path, FileTime time) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const auto ticks =
      static_cast<std::uint64_t>(time.seconds * kTicksPerSecond + time.nanoseconds / 100);
  FILETIME written{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &written) != 0;
  ::CloseHandle(h);
  return ok;
}

}  // namespace lk::testkit
