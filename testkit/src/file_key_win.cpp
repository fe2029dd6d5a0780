#include <windows.h>

#include "lk/testkit/file_key.hpp"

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

}  // namespace lk::testkit
