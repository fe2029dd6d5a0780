// Device paths: the '/'-separated names a device gives for what it wants written, moved,
// removed or read, relative to the destination and starting with the device folder. A device
// path becomes a host path only after check_device_path. Also the file-id rules and the
// classifiers that sort a device file into the screening categories. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/run/layout.hpp"

namespace lk::store {

inline constexpr std::size_t kMaxDevicePath = 1024;

// The path unchanged when it may be stored: at most 1,024 bytes, relative, segments of ASCII
// letters, digits, '-', '.' and '_' that are not empty, "." or "..", end in neither dot nor
// blank and are no reserved device name, and a first segment equal to the device folder.
[[nodiscard]] Result<std::string, PathRefusal> check_device_path(std::string_view path,
                                                                 std::string_view device_folder);

// The host path under `root` for a device path whose first segment names the device folder
// in any case; the folder is joined as stored. Refuses only what could leave the folder or
// cannot be a name (length, empty/"."/".." segments, NUL, '\', ':').
[[nodiscard]] Result<Path, PathRefusal> resolve_device_path(const Path& root,
                                                            std::string_view device_folder,
                                                            std::string_view path);
[[nodiscard]] Result<Path, PathRefusal> resolve_device_path(const SnapshotLocation& location,
                                                            std::string_view path);
// The same path's text alone (Path::native()), made without parsing it into a path.
[[nodiscard]] Result<Path::string_type, PathRefusal> resolve_device_text(
    const SnapshotLocation& location, std::string_view path);

// Exactly 40 hexadecimal digits, in lower case.
[[nodiscard]] std::optional<std::string> normalize_file_id(std::string_view text);
// A blob's folder and file name: the folder is the id's first two digits (any case).
[[nodiscard]] std::optional<std::string> parse_blob_path(std::string_view folder,
                                                         std::string_view name);

enum class ScreeningCategory : std::uint8_t {
  K1Metadata,
  K2Messages,
  K3Contacts,
  K4Preferences,
  K5KnownIds
};
[[nodiscard]] std::string_view variant_name(ScreeningCategory c);

[[nodiscard]] std::string normalize_classifier_path(std::string_view text);
[[nodiscard]] bool is_metadata_name(std::string_view piece);
[[nodiscard]] std::optional<ScreeningCategory> classify_device_path(std::string_view path,
                                                                    std::string_view second_path);
[[nodiscard]] std::optional<ScreeningCategory> classify_file(std::string_view relative_path,
                                                             std::string_view file_id);

}  // namespace lk::store
