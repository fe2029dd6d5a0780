// What GetValue answers mean: the facts the host sees about a device, and whether the device
// encrypts its backups. Pure functions of the dictionaries the caller fetched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/describe.hpp"
#include "lk/base/time.hpp"
#include "lk/wire/plist.hpp"

namespace lk::lockdown {

struct DeviceFacts {
  std::string name;
  std::string product_type;
  std::string product_version;
  std::string build_version;
  std::string device_class;
  std::string unique_device_id;
  std::optional<std::string> serial_number;  // read only inside a session
  std::optional<bool> password_protected;    // read only inside a session
  bool in_session = false;
  base::SystemTime read_at;

  base::FmtResult describe(base::Formatter& f) const;
};

enum class EncryptionState : std::uint8_t { On = 0, Off = 1, Unknown = 2 };
enum class EncryptionSource : std::uint8_t { WillEncrypt = 0, DomainWithoutWillEncrypt = 1 };
[[nodiscard]] std::string_view variant_name(EncryptionState s);
[[nodiscard]] std::string_view variant_name(EncryptionSource s);

struct BackupEncryption {
  EncryptionState state = EncryptionState::Unknown;
  std::optional<EncryptionSource> source;
  std::optional<bool> required_by_policy;
  std::optional<wire::plist::Value> raw;  // the whole domain dictionary

  base::FmtResult describe(base::Formatter& f) const;
};

// Control characters other than tab, line feed and carriage return become spaces.
[[nodiscard]] std::string clean_device_text(std::string_view text);

inline constexpr std::string_view kBackupDomain = "com.apple.mobile.backup";

}  // namespace lk::lockdown
