#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "lk/base/platform.hpp"
#include "lk/base/text.hpp"
#include "lk/sidecar/config.hpp"
#include "process_os.hpp"

namespace lk::sidecar::detail {

namespace {
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// One ReadFile or WriteFile moves at most this much.
constexpr std::size_t kMaxChunk = 1u << 30;
}  // namespace

void prepare_standard_handles() {
  // The bytes go through ReadFile and WriteFile on the system handles, which never translate;
  // binary mode keeps anything that still uses the C streams byte-exact too.
  // A handle the parent did not give stays as it is.
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd < 3; ++fd) {
    HANDLE h = GetStdHandle(which[fd]);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) (void)_setmode(fd, _O_BINARY);
  }
  // No dialog box for a drive without a medium: the host shows the failure instead.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS);
}

Result<std::vector<std::string>, std::string> process_arguments(int, char**) {
  const wchar_t* line = GetCommandLineW();
  std::u16string text;
  if (line != nullptr)
    for (const wchar_t* p = line; *p != L'\0'; ++p) text += static_cast<char16_t>(*p);
  std::vector<std::u16string> wide = split_windows_command_line(text);
  std::vector<std::string> args;
  for (std::size_t i = 1; i < wide.size(); ++i) {
    auto utf8 = base::utf16_to_utf8(wide[i]);
    if (!utf8) return make_unexpected("argument " + std::to_string(i) + " is not valid Unicode");
    args.push_back(std::move(*utf8));
  }
  return args;
}

Result<std::size_t, std::string> read_descriptor(int fd, char* buf, std::size_t size) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return make_unexpected(base::win_error_text(ERROR_INVALID_HANDLE));
  DWORD got = 0;
  if (ReadFile(h, buf, static_cast<DWORD>(std::min(size, kMaxChunk)), &got, nullptr))
    return static_cast<std::size_t>(got);
  const DWORD err = GetLastError();
  // The writing end of a pipe was closed: the end of input.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
  return make_unexpected(base::win_error_text(err));
}

Result<void, std::string> write_descriptor(int fd, std::string_view bytes) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return make_unexpected(base::win_error_text(ERROR_INVALID_HANDLE));
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kMaxChunk)), &put,
                   nullptr))
      return make_unexpected(base::last_os_error_text());
    if (put == 0) return make_unexpected(base::win_error_text(ERROR_WRITE_FAULT));
    bytes.remove_prefix(put);
  }
  return {};
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

void let_go_of_open_files() {}

}  // namespace lk::sidecar::detail
