// The backup folder's formats as the engine reads them while it serves the
// device: device paths checked and classified, the uploaded Status.plist and
// Manifest.plist read, the final result of the device interpreted, and
// Info.plist produced.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/base/time.hpp"
#include "lk/store/fs/device_path.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/journal/profile.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/wire/plist.hpp"

namespace lk::backup::live {

enum class InfoMode : std::uint8_t { Minimal, Full, None };
[[nodiscard]] std::string_view variant_name(InfoMode mode);

// The kind of a device path below the device folder.
struct PathKind {
  enum class Tag : std::uint8_t {
    DeviceFolder = 0,
    Metadata = 1,
    SnapshotMetadata = 2,
    Blob = 3,
    SnapshotBlob = 4,
    Folder = 5,
    Other = 6,
  };
  Tag tag = Tag::Other;
  // Metadata and SnapshotMetadata only.
  std::optional<store::MetadataFile> metadata;
  // Blob and SnapshotBlob only: 40 lower-case hexadecimal digits.
  std::string file_id;

  friend bool operator==(const PathKind &, const PathKind &) = default;
  base::FmtResult describe(base::Formatter &f) const;
};

struct MappedPath {
  std::string path;
  PathKind kind;
};

struct FinalResult {
  std::int64_t error_code = 0;
  std::optional<std::string> description;
  std::vector<std::int64_t> underlying;
};

struct InfoPlistInput {
  std::string name;
  std::string product_type;
  std::string product_version;
  std::string build_version;
  std::string target_identifier;
  std::string guid;
  std::optional<std::string> serial_number;
  base::SystemTime last_backup_date;
};

// The pure operations behind the formats port; each is usable on its own.
[[nodiscard]] Result<MappedPath, store::PathRefusal>
map_device_path(std::string_view path, std::string_view udid);
[[nodiscard]] Result<FinalResult, std::string>
read_final_result(const wire::plist::Dictionary &arguments);
[[nodiscard]] Result<store::StatusPlist, std::string>
read_status_plist(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<bool, std::string>
read_manifest_plist(std::span<const std::uint8_t> bytes);
// None for InfoMode::None; else the XML property list, or the writer's error
// text.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>, std::string>
write_info_plist(InfoMode mode, const InfoPlistInput &input);
// 32 upper-case hexadecimal digits of a new random version-4 UUID; none when
// the system's random source fails.
[[nodiscard]] std::optional<std::string> new_info_guid();

} // namespace lk::backup::live
