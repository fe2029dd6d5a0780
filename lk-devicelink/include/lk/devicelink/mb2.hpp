// mobilebackup2's requests over DeviceLink process messages: the Hello (the
// channel's `hello`), the Backup request, and the error codes inside the
// device's error descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/devicelink/error.hpp"
#include "lk/wire/plist.hpp"

namespace lk::devicelink {

inline constexpr double kOfferedVersions[] = {2.0, 2.1};
inline constexpr double kVersionTolerance = 0.000001;

struct BackupRequest {
  std::string target_identifier;
  std::optional<std::string> source_identifier;
  bool force_full = false;
};

// {"MessageName": "Hello", "SupportedProtocolVersions": [2.0, 2.1]}.
[[nodiscard]] wire::plist::Dictionary build_hello_request();

// MessageName, TargetIdentifier, SourceIdentifier when given, Options
// {ForceFullBackup: true} only when forced full, in that order.
[[nodiscard]] wire::plist::Dictionary build_backup_request(const BackupRequest& request);

// The numbers right after each "MBErrorDomain/", in order; a run that is no
// signed 64-bit number gives nothing for its occurrence.
[[nodiscard]] std::vector<std::int64_t> parse_mb_error_codes(std::string_view text);

// BadArguments for "DLMessageProcessMessage" with "Hello reply: {text}".
[[nodiscard]] DeviceLinkError hello_reply_error(std::string_view text);

// The checks of the device's answer to the Hello, in order; the version it
// chose.
[[nodiscard]] Result<double, DeviceLinkError> check_hello_reply(
    const wire::plist::Dictionary& reply);

}  // namespace lk::devicelink
