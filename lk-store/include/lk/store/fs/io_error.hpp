// An I/O failure of the destination's file system as the store sees it: the OS error number
// when there is one, else a kind with a message, and the nine classes the store sorts it into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "lk/base/describe.hpp"

namespace lk::store {

// What a failure made by the program itself (no OS error number) is about.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  StorageFull,
  QuotaExceeded,
  CrossesDevices,
  TooManyLinks,
  Unsupported,
  Interrupted,
  InvalidInput,
  // Held by another opener (a lock conflict).
  ResourceBusy,
  NotADirectory,
  UnexpectedEof,
  WriteZero,
  Other,
};

[[nodiscard]] std::string_view variant_name(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  // The OS error number (errno; on Windows the GetLastError code); 0 for failures made by the
  // program itself.
  int code = 0;
  std::string text;

  // "{system message} (os error {code})" of an OS error number (errno; on Windows a
  // GetLastError code).
  [[nodiscard]] static IoError from_errno(int err);
  // An errno value as the platform would report that failure: itself where codes are errno
  // values, the matching Windows code on Windows. For fakes of the file system.
  [[nodiscard]] static IoError from_posix_errno(int err);
  // A failure std::filesystem reported: the OS's own code, or a kind for a generic one.
  [[nodiscard]] static IoError from_error_code(const std::error_code& ec);
  [[nodiscard]] static IoError custom(IoErrorKind kind, std::string text) {
    return IoError{kind, 0, std::move(text)};
  }

  // A full disk or an exhausted quota, whatever the platform calls it. The engine turns such
  // a failure into the critical-space error, so it must not depend on a platform's codes.
  [[nodiscard]] bool is_disk_full() const;
  [[nodiscard]] bool is_interrupted() const;
  // Not found, or on a volume no longer there to answer (a drive pulled or not ready).
  [[nodiscard]] bool is_not_found() const;

  [[nodiscard]] const std::string& display() const { return text; }
  base::FmtResult describe(base::Formatter& f) const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

// The store's classes of an I/O failure, in this order.
enum class IoClass : std::uint8_t {
  NotFound,
  AccessDenied,
  InUse,
  NoSpace,
  AlreadyExists,
  CrossVolume,
  TooManyLinks,
  Unsupported,
  Other,
};

[[nodiscard]] std::string_view variant_name(IoClass c);

// By the OS error number when there is one, else by the kind.
[[nodiscard]] IoClass classify_io_error(const IoError& error);

// The store's words for an entry that is not a regular file (a FIFO, a device node, a socket):
// in its I/O errors, and in what the device is told when it asks for one.
inline constexpr std::string_view kNotARegularFile = "not a regular file";
[[nodiscard]] inline IoError not_a_regular_file() {
  return IoError::custom(IoErrorKind::InvalidInput, std::string(kNotARegularFile));
}

}  // namespace lk::store
