// What the serve loop does with the writer thread's answers: the two round
// trips through the writer, the device's file operations answered from their
// outcome, and the events that arrive while nobody waits for them (above all
// the writer's confirmation of each kept upload file).
#pragma once

#include <variant>
#include <vector>

#include "lk/backup/engine/serve_context.hpp"

namespace lk::backup {

// The writer's answer to one FsRequest, or the step that ends serving when the
// exchange with the writer itself failed.
using FsRoundTrip = std::variant<ServeStep, Result<FsReply, BackupError>>;

[[nodiscard]] FsRoundTrip fs_request_round_trip(ServeContext& ctx, DeviceRequest request);

// Journals the records through the writer, commits and waits for the Ack.
[[nodiscard]] ServeStep commit_records_and_wait(ServeContext& ctx,
                                                std::vector<store::Record> records);

// Carries out a create, move, remove or copy request and answers the device.
[[nodiscard]] ServeStep file_op_status(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                                       DeviceRequest request);

// Applies the writer events that have already arrived, without waiting.
void drain_writer_events(ServeContext& ctx);

void handle_writer_event(ServeContext& ctx, WriterEvent event);

// The reply kind a store outcome is answered with (Refused becomes Generic).
[[nodiscard]] devicelink::DlFileError reply_kind(const FileOpStatus& status);

}  // namespace lk::backup
