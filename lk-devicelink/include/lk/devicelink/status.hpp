// The DeviceLink file error kinds with their wire codes and texts, the status
// that answers one device request, and the per-file status dictionary that goes
// with "Multi status".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/describe.hpp"
#include "lk/wire/plist.hpp"

namespace lk::devicelink {

// Kind 0 is success; the others are the file errors answered to the device.
enum class DlFileError : std::uint8_t {
  Ok = 0,
  OperationNotSupported = 1,
  NoSuchFile = 2,
  FileExists = 3,
  NotADirectory = 4,
  IsADirectory = 5,
  SymlinkLoop = 6,
  InputOutput = 7,
  MultiStatus = 8,
  NoSpace = 9,
};

[[nodiscard]] std::string_view variant_name(DlFileError kind);
// 0, -1, -6, -7, -8, -9, -10, -11, -13, -15.
[[nodiscard]] std::int64_t dl_file_error_code(DlFileError kind);
// The code as the device reads it: the two's-complement pattern as an unsigned
// number, so every failure is above the largest signed value (the 16-byte
// integer of binary lists).
[[nodiscard]] wire::plist::Integer dl_file_error_wire_code(DlFileError kind);
// "___EmptyParameterString___" for success; "No such file or directory", ...
[[nodiscard]] std::string_view dl_file_error_text(DlFileError kind);

struct DlStatus {
  std::optional<wire::plist::Dictionary> payload;
  std::optional<std::string> text;
  DlFileError kind = DlFileError::Ok;
  // A payload that is not a dictionary (the free byte count answered to
  // GetFreeDiskSpace); sent in place of `payload` when present.
  std::optional<wire::plist::Integer> integer_payload;

  friend bool operator==(const DlStatus&, const DlStatus&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

// No payload, the kind's text, the kind (1 to 9).
[[nodiscard]] DlStatus file_error_status(DlFileError kind);

// Adds (or replaces in place) `path`'s entry {"DLFileErrorCode",
// "DLFileErrorString"}; the string is `text`, or the kind's text when empty.
void add_file_status(wire::plist::Dictionary& statuses, std::string_view path, DlFileError kind,
                     std::string_view text = {});

}  // namespace lk::devicelink
