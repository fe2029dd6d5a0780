#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "lk/base/platform.hpp"
#include "lk/base/text.hpp"
#include "log_file.hpp"

namespace lk::sidecar::detail {

namespace {
constexpr std::string_view kNotRegular = "it is not a regular file";

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!GetFileInformationByHandle(a, &ia) || !GetFileInformationByHandle(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}
}  // namespace

Result<int, std::string> open_log_file(const std::string& path) {
  // An interior NUL would cut the path short and name another file.
  if (path.find('\0') != std::string::npos)
    return make_unexpected(base::win_error_text(ERROR_INVALID_NAME));
  std::u16string u16 = base::utf8_to_utf16(path);
  std::wstring wide(u16.begin(), u16.end());
  // Append-only access: every write lands at the end, whoever else writes the file. Others
  // may read, write, rename and delete it while it is open.
  HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_unexpected(base::last_os_error_text());
  auto refuse = [h](std::string why) {
    CloseHandle(h);
    return make_unexpected(std::move(why));
  };
  // A console, NUL or a pipe would take records at its own pace or not at all; only a file
  // on a disk is a log file.
  if (GetFileType(h) != FILE_TYPE_DISK) return refuse(std::string(kNotRegular));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return refuse(base::last_os_error_text());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return refuse(std::string(kNotRegular));
  // Raw log lines on the protocol stream would bypass the writer and break the host's framing.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && same_file(h, out))
    return refuse("it is the standard output");
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) return refuse(base::errno_text(errno));
  return fd;
}

void write_log_bytes(int handle, std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(handle));
  if (h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), chunk, &put, nullptr) || put == 0) return;
    bytes.remove_prefix(put);
  }
}

void close_log_file(int handle) {
  // Closes the system handle with it.
  if (handle >= 0) _close(handle);
}

}  // namespace lk::sidecar::detail
