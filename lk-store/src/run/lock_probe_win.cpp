// Whether another opener holds a lock file open for writing. The holder's handle has write
// access; this open shares no writing, so it fails with a sharing violation for as long as
// the holder lives, and a file left by a process that ended opens at once. The handle is
// closed straight away, so the probe never stands in a holder's way.
#include <windows.h>

#include "fs/win_path.hpp"
#include "lk/store/run/lock_probe.hpp"

namespace lk::store {

Result<bool, StoreError> lock_file_held(const Path& lock_file) {
  auto wide = win::extended_path(lock_file);
  if (!wide) return make_unexpected(store_io_error("lock", lock_file, std::move(wide.error())));
  // The link itself, never a target it names.
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_SHARING_VIOLATION) return true;
  IoError e = IoError::from_errno(static_cast<int>(err));
  if (classify_io_error(e) == IoClass::NotFound) return false;
  return make_unexpected(store_io_error("lock", lock_file, std::move(e)));
}

}  // namespace lk::store
