// The params of the host's request methods, decoded from JSON with their wire keys, kinds,
// defaults and closed word sets. Decoding checks the JSON form only; meaning (blank ids,
// profiles, times, layouts) is the handlers' business.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/backup/engine/request.hpp"
#include "lk/base/describe.hpp"
#include "lk/base/json.hpp"
#include "lk/base/log.hpp"
#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"
#include "lk/sidecar/errors.hpp"

namespace lk::sidecar {

// Every decoding failure is one fixed-form text, the wording the host knows.
template <class T>
using Decoded = Result<T, std::string>;

// ---- word sets (values numbered from 0 in wire order; the first is the default) ----

using LogLevel = base::log::Level;

enum class ShutdownMode : std::uint8_t { Graceful, Now };
enum class DeviceInfoPart : std::uint8_t { Facts, Trust, Encryption, Storage };
// The backup request's words are the engine's.
using RequestedMode = backup::RequestedMode;
using LinkPolicy = backup::LinkPolicy;
using FolderLayout = backup::FolderLayout;
using FreeSpaceAnswer = backup::FreeSpaceAnswer;
using InfoMode = backup::InfoMode;
using backup::variant_name;
using backup::wire_word;
using store::variant_name;
using store::wire_word;
enum class BackupCancelReason : std::uint8_t { User, CriticalSpace, Shutdown };

// The wire word of each value ("graceful", "link_or_copy", ...).
[[nodiscard]] std::string_view wire_word(ShutdownMode v);
[[nodiscard]] std::string_view wire_word(DeviceInfoPart v);
[[nodiscard]] std::string_view wire_word(BackupCancelReason v);

[[nodiscard]] std::string_view variant_name(ShutdownMode v);
[[nodiscard]] std::string_view variant_name(DeviceInfoPart v);
[[nodiscard]] std::string_view variant_name(BackupCancelReason v);

// Option-word decoding on its own: "word" or {"word": null}. Each params reader calls these
// for fields that are present.
[[nodiscard]] Decoded<RequestedMode> decode_requested_mode(const base::Json& value);
[[nodiscard]] Decoded<LinkPolicy> decode_link_policy(const base::Json& value);
[[nodiscard]] Decoded<FolderLayout> decode_folder_layout(const base::Json& value);
[[nodiscard]] Decoded<FreeSpaceAnswer> decode_free_space_answer(const base::Json& value);
[[nodiscard]] Decoded<InfoMode> decode_info_mode(const base::Json& value);

// ---- session and logging ----

// The protocol major versions the host speaks, both bounds included.
struct VersionRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;

  [[nodiscard]] bool contains(std::uint32_t major) const { return min <= major && major <= max; }
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const VersionRange&, const VersionRange&) = default;
};

struct LogSettings {
  LogLevel level = LogLevel::Info;
  std::optional<std::string> file{};

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const LogSettings&, const LogSettings&) = default;
};

struct HelloParams {
  VersionRange protocol{};
  std::string client{};
  LogSettings log{};
  std::optional<std::string> usbmuxd{};

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const HelloParams&, const HelloParams&) = default;
};

struct CancelParams {
  RequestId id{};

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const CancelParams&, const CancelParams&) = default;
};

struct ShutdownParams {
  ShutdownMode mode = ShutdownMode::Graceful;

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const ShutdownParams&, const ShutdownParams&) = default;
};

// None keeps the current level or file; an empty file text closes the log file.
struct LogConfigureParams {
  std::optional<LogLevel> level{};
  std::optional<std::string> file{};

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const LogConfigureParams&, const LogConfigureParams&) = default;
};

// ---- devices ----

// "devices.list" and "devices.watch" share these.
struct DevicesParams {
  bool include_network = false;

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const DevicesParams&, const DevicesParams&) = default;
};

// None means facts, trust and encryption; an empty list stays empty.
struct DeviceInfoParams {
  std::string udid{};
  std::optional<std::vector<DeviceInfoPart>> include{};
  bool force = false;

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const DeviceInfoParams&, const DeviceInfoParams&) = default;
};

struct DeviceEncryptionParams {
  std::string udid{};
  bool force = false;

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const DeviceEncryptionParams&, const DeviceEncryptionParams&) = default;
};

// Millisecond figures as the host sent them; the durations saturate instead of overflowing.
struct WaitForUser {
  std::uint64_t retry_every_ms = 5000;
  std::uint64_t max_ms = 120000;

  [[nodiscard]] std::chrono::nanoseconds retry_every() const;
  [[nodiscard]] std::chrono::nanoseconds max_wait() const;
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const WaitForUser&, const WaitForUser&) = default;
};

struct DevicePairParams {
  std::string udid{};
  std::optional<WaitForUser> wait_for_user{};
  std::optional<std::string> host_name{};

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const DevicePairParams&, const DevicePairParams&) = default;
};

// The password lives only in zeroing storage and renders as "<redacted>".
struct DisableEncryptionParams {
  std::string udid{};
  base::SecretString password{};

  base::FmtResult describe(base::Formatter& f) const;
};

// Releases the params, zeroing the password's whole storage first.
void drop_disable_encryption_params(DisableEncryptionParams&& params) noexcept;

struct DiskSpaceParams {
  std::string path{};

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const DiskSpaceParams&, const DiskSpaceParams&) = default;
};

// ---- backups ----

using BaseSpec = backup::BaseSpec;  // created_at is decoded for its type only
using Screening = backup::Screening;

using backup::kDefaultCriticalFreeBytes;

struct BackupPlanParams {
  std::string udid{};
  std::optional<std::string> snapshot_path{};
  std::optional<BaseSpec> base{};
  std::optional<std::string> resume_token{};
  std::optional<std::string> newest_complete_at{};
  Screening screening{};
  LinkPolicy link_policy = LinkPolicy::LinkOrCopy;

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const BackupPlanParams&, const BackupPlanParams&) = default;
};

using BackupStartParams = backup::BackupStartParams;

// None stays distinct from "user" here; the dispatcher cancels with User for both.
struct BackupCancelParams {
  std::string run_id{};
  std::optional<BackupCancelReason> reason{};

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const BackupCancelParams&, const BackupCancelParams&) = default;
};

struct BackupDiscardParams {
  std::string snapshot_path{};
  std::optional<std::string> resume_token{};

  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const BackupDiscardParams&, const BackupDiscardParams&) = default;
};

// ---- one decoder per struct; each yields the struct or exactly one error text ----

[[nodiscard]] Decoded<HelloParams> decode_hello_params(const base::Json& value);
[[nodiscard]] Decoded<CancelParams> decode_cancel_params(const base::Json& value);
[[nodiscard]] Decoded<ShutdownParams> decode_shutdown_params(const base::Json& value);
[[nodiscard]] Decoded<LogConfigureParams> decode_log_configure_params(const base::Json& value);
[[nodiscard]] Decoded<DevicesParams> decode_devices_params(const base::Json& value);
[[nodiscard]] Decoded<DeviceInfoParams> decode_device_info_params(const base::Json& value);
[[nodiscard]] Decoded<DeviceEncryptionParams> decode_device_encryption_params(const base::Json& value);
[[nodiscard]] Decoded<DevicePairParams> decode_device_pair_params(const base::Json& value);
// Its error texts never carry a value from the params: offending values are named by their
// JSON kind only, so a password sent in the wrong shape cannot reach an answer or a log.
[[nodiscard]] Decoded<DisableEncryptionParams> decode_disable_encryption_params(const base::Json& value);
[[nodiscard]] Decoded<DiskSpaceParams> decode_disk_space_params(const base::Json& value);
[[nodiscard]] Decoded<BackupPlanParams> decode_backup_plan_params(const base::Json& value);
[[nodiscard]] Decoded<BackupStartParams> decode_backup_start_params(const base::Json& value);
[[nodiscard]] Decoded<BackupCancelParams> decode_backup_cancel_params(const base::Json& value);
[[nodiscard]] Decoded<BackupDiscardParams> decode_backup_discard_params(const base::Json& value);

}  // namespace lk::sidecar
