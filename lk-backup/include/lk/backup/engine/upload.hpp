// One DLMessageUploadFiles exchange: the device streams a batch of files; kept
// ones go through the writer into the snapshot, screened-out ones are only
// counted and journaled as present, and the batch is answered with one status.
#pragma once

#include <optional>
#include <string_view>

#include "lk/backup/engine/serve_context.hpp"

namespace lk::backup {

enum class UploadOutcome : std::uint8_t { Kept, Discarded, Unreadable };

[[nodiscard]] ServeStep handle_upload_files(ServeContext& ctx,
                                            devicelink::DeviceLinkChannel& channel);

// Closes the file still open in the batch: a streamed one is aborted, a
// discarded or skipped one counted.
[[nodiscard]] ServeStep close_open_file(ServeContext& ctx);

void account_upload_file(UploadSummary& summary, const CurrentUpload& file, UploadOutcome outcome);

// The backup domain a device path falls in, for the upload accounting.
[[nodiscard]] std::string_view device_path_domain(std::string_view device_path);

// The early-read file an uploaded blob is: its id must be one of theirs and the
// device path must end with that file's relative path (letter case ignored).
[[nodiscard]] std::optional<EarlyReadFile> early_read_kind(std::string_view file_id,
                                                           std::string_view device_path);

}  // namespace lk::backup
