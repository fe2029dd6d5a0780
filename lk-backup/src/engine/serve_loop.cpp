/*
 * Answers the device's DeviceLink messages until one ends the session. serve_device_link handles
 * notifications, checks for cancels, receives a message and passes it to serve_message, which
 * picks a handler; the handler has file work done through the writer and replies on the channel.
 * The ServeStep that comes back steers the loop: Continue means another round, and other steps
 * leave the loop and go to the caller after a last commit, progress report and upload summary.
 * Handlers share the ServeContext, which carries the writer link, progress, cancel token and flags
 * such as moves_journaled.
 */
#include "lk/backup/engine/serve_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "lk/backup/engine/notifications.hpp"
#include "lk/backup/engine/upload.hpp"
#include "lk/backup/engine/writer_answers.hpp"
#include "lk/base/log.hpp"
#include "lk/base/text.hpp"

namespace lk::backup {

using devicelink::DlFileError;
using devicelink::DlMessage;

namespace {

constexpr std::string_view kTarget = "lk_backup::serve";
constexpr std::size_t kLoggedItems = 4;

// Lists at most kLoggedItems masked paths, so a request with thousands of entries still gives a
// short line; log_message logs the full count beside it.
std::string first_paths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size() && i < kLoggedItems; ++i) {
    if (i != 0) out += ", ";
    out += base::quoted(mask_device_path(paths[i]));
  }
  return out + "]";
}

std::string first_pairs(const std::vector<DlMessage::MovePair>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size() && i < kLoggedItems; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("({}, {})", base::quoted(mask_device_path(pairs[i].from)),
                       base::quoted(mask_device_path(pairs[i].to)));
  }
  return out + "]";
}

// Spells an absent value as None and a present one as Some(...), which keeps a missing progress
// apart from a progress of zero in the log.
base::log::DebugText progress_text(std::optional<double> p) {
  if (!p) return base::log::DebugText{"None"};
  std::string s = "Some(";
  base::append_debug_double(s, *p);
  return base::log::DebugText{s + ")"};
}

// The raw value is kept as sent, while percent is clamped to 0..100 and does not go backwards:
// after 40, a report of 35 leaves percent at 40 and a report of 130 makes it 100. Absent, NaN and
// infinite values change nothing; NaN in particular would defeat the comparisons below.
void device_progress(AttemptProgress& progress, std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return;
  progress.device_percent_raw = *value;
  const double clamped = std::clamp(*value, 0.0, 100.0);
  progress.percent = progress.percent ? std::max(*progress.percent, clamped) : clamped;
  progress.changed = true;
}

ServeStep answer_generic(ServeContext& ctx, devicelink::DeviceLinkChannel& channel) {
  return send_error_reply(ctx, channel, DlFileError::OperationNotSupported);
}

// For errors that came back from the writer rather than the channel. The channel is still usable,
// so skip_disconnect is false, and a failure is marked resumable.
ServeStep from_error_answer(BackupError error) {
  if (error.is_cancelled()) return ServeStep::cancelled(false);
  return ServeStep::failed(false, true, std::move(error));
}

// Io and Closed are tested first and become LinkLost, which the session follows with a presence
// probe. A cancel takes skip_disconnect from the caller, and what remains is a protocol error
// after which the channel is not used for a disconnect.
ServeStep link_failure(const devicelink::DeviceLinkError& e, bool cancelled_skips) {
  using TK = wire::TransportError::Kind;
  if (e.is_transport(TK::Io) || e.is_transport(TK::Closed))
    return {ServeStep::LinkLost{e.transport_error()->display()}};
  if (e.is_cancelled()) return ServeStep::cancelled(cancelled_skips);
  return ServeStep::failed(true, true, BackupError::protocol_error(e.display()));
}

// The device's final status is committed and acknowledged before Finished is returned, so the
// journal holds the result before the session acts on it. If the commit does not return Continue,
// that step replaces Finished.
ServeStep on_process_message(ServeContext& ctx, DlMessage::ProcessMessage& m) {
  auto result = ctx.formats.read_final_result(m.dictionary);
  if (!result)
    return ServeStep::failed(
        false, true, BackupError::protocol_error(fmt::format("final message: {}", result.error())));
  std::vector<store::Record> records;
  records.push_back(store::Record(store::Record::FinalStatus{result->code, result->description}));
  auto committed = commit_records_and_wait(ctx, std::move(records));
  if (!committed.is_continue()) return committed;
  return {ServeStep::Finished{std::move(*result)}};
}

// Builds one item per requested path, in the request's order, then sends them together and answers
// with the status that send_files returned. Opening goes through the writer, so the round trips
// are finished before sending starts.
ServeStep on_download(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                      DlMessage::DownloadFiles& m) {
  device_progress(ctx.progress, m.progress);
  enter_phase(ctx.progress, Phase::of(RunPhase::DeviceDeciding));
  std::vector<devicelink::DownloadItem> items;
  items.reserve(m.paths.size());
  for (auto& path : m.paths) {
    auto target = resolve_request_path(ctx, path);
    // A refused path becomes a failed item and the loop goes on, so the other files are still
    // delivered. Move and remove requests differ: there one refused path fails the whole request.
    if (!target) {
      items.push_back(
          devicelink::DownloadItem::failed(std::move(path), DlFileError::OperationNotSupported));
      continue;
    }
    auto trip =
        fs_request_round_trip(ctx, DeviceRequest{DeviceRequest::OpenFile{std::move(*target)}});
    // A ServeStep in place of an answer means that the wait itself ended serving, so it is passed
    // on unchanged.
    if (auto* step = std::get_if<ServeStep>(&trip)) return std::move(*step);
    auto& answer = std::get<Result<FsReply, BackupError>>(trip);
    if (!answer) return from_error_answer(std::move(answer.error()));
    // There are three outcomes: an opened file is sent, a File reply without a file carries its
    // own status and reason, and a reply of another type is reported as an input/output error. In
    // each case the path is moved into the item, so m.paths must not be read afterwards.
    if (auto* file = std::get_if<FsReply::File>(&answer->v)) {
      if (file->file)
        items.push_back(devicelink::DownloadItem::open(std::move(path), std::move(file->file)));
      else
        items.push_back(
            devicelink::DownloadItem::failed(std::move(path), file->status, std::move(file->why)));
    } else {
      items.push_back(devicelink::DownloadItem::failed(std::move(path), DlFileError::InputOutput));
    }
  }
  auto sent = channel.send_files(devicelink::download_items(std::move(items)), ctx.token);
  // Cancelling in the middle of a transfer sets skip_disconnect, because the device may still be
  // expecting file data rather than a new message.
  if (!sent) return link_failure(sent.error(), true);
  return send_status_reply(channel, *sent);
}

// Unless the request asked for the actual value, the device is told kLargeFreeSpace and the writer
// is not consulted.
ServeStep on_free_space(ServeContext& ctx, devicelink::DeviceLinkChannel& channel) {
  enter_phase(ctx.progress, Phase::of(RunPhase::DeviceDeciding));
  std::uint64_t free = kLargeFreeSpace;
  if (ctx.free_space_actual) {
    auto trip = fs_request_round_trip(ctx, DeviceRequest{DeviceRequest::FreeSpace{}});
    if (auto* step = std::get_if<ServeStep>(&trip)) return std::move(*step);
    auto& answer = std::get<Result<FsReply, BackupError>>(trip);
    const auto* bytes = answer ? std::get_if<FsReply::Free>(&answer->v) : nullptr;
    // A failed measurement or a reply of another type is answered as an error status and serving
    // goes on, unlike on_contents, where a writer error ends it.
    if (bytes == nullptr) return answer_generic(ctx, channel);
    free = bytes->bytes;
  }
  devicelink::DlStatus reply;
  // The number travels in integer_payload; payload is the field used for a dictionary, as in
  // on_contents.
  reply.integer_payload = wire::plist::Integer::from_u64(free);
  return send_status_reply(channel, reply);
}

ServeStep on_purge(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                   const DlMessage::PurgeDiskSpace& m) {
  if (m.bytes) {
    LK_INFO(kTarget,
            fmt::format("The iPhone asked to free {} bytes on the PC (DLMessagePurgeDiskSpace); "
                        "answered not supported",
                        *m.bytes),
            {"bytes", *m.bytes});
  } else {
    LK_INFO(kTarget,
            "The iPhone asked to free space on the PC (DLMessagePurgeDiskSpace); answered not "
            "supported");
  }
  // Nothing is deleted for this request: it is logged, shown to the user's side as a notice, and
  // refused. A missing byte count is passed through as absent.
  ctx.progress.reporter->on_notice(Notice::purge_requested(m.bytes));
  return answer_generic(ctx, channel);
}

// The reply is a dictionary keyed by entry name, whose values hold type, size and modification
// date.
ServeStep on_contents(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                      const DlMessage::ContentsOfDirectory& m) {
  enter_phase(ctx.progress, Phase::of(RunPhase::DeviceDeciding));
  auto target = resolve_request_path(ctx, m.path);
  if (!target) return answer_generic(ctx, channel);
  auto trip =
      fs_request_round_trip(ctx, DeviceRequest{DeviceRequest::ListDirectory{std::move(*target)}});
  if (auto* step = std::get_if<ServeStep>(&trip)) return std::move(*step);
  auto& answer = std::get<Result<FsReply, BackupError>>(trip);
  if (!answer) return from_error_answer(std::move(answer.error()));
  wire::plist::Dictionary listing;
  // A reply that is not a Listing leaves the dictionary empty, and the device then gets an empty
  // directory and not an error.
  if (const auto* listed = std::get_if<FsReply::Listing>(&answer->v)) {
    // Read once, so that entries without a modification time share the same date within one
    // listing.
    const auto now = ctx.progress.clock->system_now();
    for (const auto& entry : listed->entries) {
      wire::plist::Dictionary item;
      item.insert_or_assign(
          "DLFileType", std::string(entry.is_dir ? "DLFileTypeDirectory" : "DLFileTypeRegular"));
      item.insert_or_assign("DLFileSize", wire::plist::Integer::from_u64(entry.size));
      item.insert_or_assign("DLFileModificationDate",
                            wire::plist::Date::from_system_time(entry.modified.value_or(now)));
      listing.insert_or_assign(entry.name, std::move(item));
    }
  }
  devicelink::DlStatus reply;
  reply.payload = std::move(listing);
  return send_status_reply(channel, reply);
}

// Progress and phase are updated before the path is checked, so they change even when the request
// is then refused.
ServeStep on_create_directory(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                              const DlMessage::CreateDirectory& m) {
  device_progress(ctx.progress, m.progress);
  enter_phase(ctx.progress, Phase::of(RunPhase::DeviceDeciding));
  auto target = resolve_request_path(ctx, m.path);
  if (!target) return answer_generic(ctx, channel);
  return file_op_status(ctx, channel,
                        DeviceRequest{DeviceRequest::CreateDirectory{std::move(*target)}});
}

ServeStep on_move(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                  const DlMessage::MoveItems& m) {
  device_progress(ctx.progress, m.progress);
  enter_phase(ctx.progress, Phase::of(RunPhase::Moving));
  // The marker must be in the journal before the first move is requested, so that a later resume
  // can tell that moves may have begun. The flag limits this to one commit per ServeContext; if
  // the commit fails, the returned step ends serving, so setting the flag early loses nothing.
  if (!ctx.moves_journaled) {
    ctx.moves_journaled = true;
    std::vector<store::Record> records;
    records.push_back(store::Record(store::Record::Phase{store::PhaseMarker::MovesStarted}));
    auto committed = commit_records_and_wait(ctx, std::move(records));
    if (!committed.is_continue()) return committed;
  }
  std::vector<std::pair<DevicePath, DevicePath>> pairs;
  pairs.reserve(m.pairs.size());
  // Both ends of each pair are mapped before anything is handed to the writer. One refused path
  // therefore means that none of the moves is requested, not that the first few are.
  for (const auto& pair : m.pairs) {
    auto from = resolve_request_path(ctx, pair.from);
    if (!from) return answer_generic(ctx, channel);
    auto to = resolve_request_path(ctx, pair.to);
    if (!to) return answer_generic(ctx, channel);
    pairs.emplace_back(std::move(*from), std::move(*to));
  }
  return file_op_status(ctx, channel, DeviceRequest{DeviceRequest::MoveItems{std::move(pairs)}});
}

ServeStep on_remove(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                    const DlMessage::RemoveItems& m) {
  device_progress(ctx.progress, m.progress);
  // Removals that come before an upload do not count as the moving phase, so the current phase is
  // kept for them.
  if (ctx.uploads_started) enter_phase(ctx.progress, Phase::of(RunPhase::Moving));
  std::vector<DevicePath> targets;
  targets.reserve(m.paths.size());
  // As with moves, the writer gets the list only once the last path has been mapped.
  for (const auto& path : m.paths) {
    auto target = resolve_request_path(ctx, path);
    if (!target) return answer_generic(ctx, channel);
    targets.push_back(std::move(*target));
  }
  return file_op_status(ctx, channel,
                        DeviceRequest{DeviceRequest::RemoveItems{std::move(targets)}});
}

ServeStep on_copy(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                  const DlMessage::CopyItem& m) {
  // Both paths are mapped before either result is tested, so if both are refused, both get their
  // notice.
  auto from = resolve_request_path(ctx, m.from);
  auto to = resolve_request_path(ctx, m.to);
  if (!from || !to) return answer_generic(ctx, channel);
  return file_op_status(ctx, channel,
                        DeviceRequest{DeviceRequest::CopyItem{std::move(*from), std::move(*to)}});
}

// Paths are logged with the identifier masked. Kinds without a case, such as UploadFiles and
// Disconnect, leave no line here.
void log_message(const DlMessage& message) {
  switch (message.kind()) {
    case DlMessage::Kind::DownloadFiles: {
      const auto& m = *message.get<DlMessage::DownloadFiles>();
      LK_DEBUG(kTarget, "DLMessageDownloadFiles", {"count", m.paths.size()},
               {"first", base::log::DebugText{first_paths(m.paths)}},
               {"progress", progress_text(m.progress)});
      break;
    }
    case DlMessage::Kind::GetFreeDiskSpace:
      LK_DEBUG(kTarget, "DLMessageGetFreeDiskSpace");
      break;
    case DlMessage::Kind::PurgeDiskSpace: {
      const auto& m = *message.get<DlMessage::PurgeDiskSpace>();
      if (m.bytes)
        LK_DEBUG(kTarget, "DLMessagePurgeDiskSpace", {"bytes", *m.bytes});
      else
        LK_DEBUG(kTarget, "DLMessagePurgeDiskSpace");
      break;
    }
    case DlMessage::Kind::ContentsOfDirectory:
      LK_DEBUG(kTarget, "DLContentsOfDirectory",
               {"path", mask_device_path(message.get<DlMessage::ContentsOfDirectory>()->path)});
      break;
    case DlMessage::Kind::CreateDirectory:
      // Logged at trace level, unlike the other messages, to keep directory creation out of the
      // debug log.
      LK_TRACE(kTarget, "DLMessageCreateDirectory",
               {"path", mask_device_path(message.get<DlMessage::CreateDirectory>()->path)});
      break;
    case DlMessage::Kind::MoveItems: {
      const auto& m = *message.get<DlMessage::MoveItems>();
      // One or two pairs fit on the debug line. From three on, debug shows the count and progress,
      // and the pairs go to a separate trace line.
      if (m.pairs.size() < 3) {
        LK_DEBUG(kTarget, "DLMessageMoveItems", {"count", m.pairs.size()},
                 {"first", base::log::DebugText{first_pairs(m.pairs)}},
                 {"progress", progress_text(m.progress)});
      } else {
        LK_DEBUG(kTarget, "DLMessageMoveItems", {"count", m.pairs.size()},
                 {"progress", progress_text(m.progress)});
        LK_TRACE(kTarget, "DLMessageMoveItems (first pairs)",
                 {"first", base::log::DebugText{first_pairs(m.pairs)}});
      }
      break;
    }
    case DlMessage::Kind::RemoveItems: {
      const auto& m = *message.get<DlMessage::RemoveItems>();
      LK_DEBUG(kTarget, "DLMessageRemoveItems", {"count", m.paths.size()},
               {"first", base::log::DebugText{first_paths(m.paths)}},
               {"progress", progress_text(m.progress)});
      break;
    }
    case DlMessage::Kind::CopyItem: {
      const auto& m = *message.get<DlMessage::CopyItem>();
      LK_DEBUG(kTarget, "DLMessageCopyItem", {"source", mask_device_path(m.from)},
               {"destination", mask_device_path(m.to)});
      break;
    }
    default:
      break;
  }
}

// The after-loop commit: what the writer has staged goes to the journal; the
// outcome does not change the loop's end (the writer commits again when it ends).
void final_commit(ServeContext& ctx) {
  if (!send_writer_command(*ctx.writer.commands, WriterCommand{WriterCommand::CommitRecords{}}))
    return;
  // Waits for the Ack of the command above. An empty answer means that the wait slice ran out, so
  // progress is reported and the wait goes on; other events are still handled, because they may
  // belong to work queued earlier. An error from the queue ends the wait quietly.
  for (;;) {
    auto got = recv_writer_answer(*ctx.writer.events, ctx.progress.tuning.writer_slice);
    if (!got) return;
    if (!*got) {
      ctx.progress.set_activity(Activity::Writing);
      maybe_report_progress(ctx.progress);
      continue;
    }
    if (std::holds_alternative<WriterEvent::Ack>((*got)->v)) return;
    handle_writer_event(ctx, std::move(**got));
  }
}

}  // namespace

// Returns Continue when the loop should receive the next message. Ownership of the message is
// taken because on_download and on_process_message move data out of it.
ServeStep serve_message(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                        DlMessage message) {
  log_message(message);
  switch (message.kind()) {
    // The handshake is over before serving starts, so seeing these here means that the two sides
    // disagree about the state of the channel; no disconnect message is sent after that.
    case DlMessage::Kind::VersionExchange:
    case DlMessage::Kind::DeviceReady:
      return ServeStep::failed(
          true, true,
          BackupError::protocol_error("DeviceLink handshake message inside the message loop"));
    case DlMessage::Kind::ProcessMessage:
      return on_process_message(ctx, *message.get<DlMessage::ProcessMessage>());
    case DlMessage::Kind::DownloadFiles:
      return on_download(ctx, channel, *message.get<DlMessage::DownloadFiles>());
    case DlMessage::Kind::UploadFiles:
      // Progress is the one thing read from the message here; the upload handler is given the
      // channel, not the message.
      device_progress(ctx.progress, message.get<DlMessage::UploadFiles>()->progress);
      return handle_upload_files(ctx, channel);
    case DlMessage::Kind::GetFreeDiskSpace:
      return on_free_space(ctx, channel);
    case DlMessage::Kind::PurgeDiskSpace:
      return on_purge(ctx, channel, *message.get<DlMessage::PurgeDiskSpace>());
    case DlMessage::Kind::ContentsOfDirectory:
      return on_contents(ctx, channel, *message.get<DlMessage::ContentsOfDirectory>());
    case DlMessage::Kind::CreateDirectory:
      return on_create_directory(ctx, channel, *message.get<DlMessage::CreateDirectory>());
    case DlMessage::Kind::MoveItems:
      return on_move(ctx, channel, *message.get<DlMessage::MoveItems>());
    case DlMessage::Kind::RemoveItems:
      return on_remove(ctx, channel, *message.get<DlMessage::RemoveItems>());
    case DlMessage::Kind::CopyItem:
      return on_copy(ctx, channel, *message.get<DlMessage::CopyItem>());
    case DlMessage::Kind::Disconnect:
      return {ServeStep::DeviceDisconnected{}};
    // A message with an unknown name does not end the session: it is reported and answered as not
    // supported, so the device can carry on without it.
    case DlMessage::Kind::Unknown: {
      const auto& name = message.get<DlMessage::Unknown>()->name;
      LK_WARN(kTarget, "unknown DeviceLink message", {"name", name});
      ctx.progress.reporter->on_notice(Notice::unknown_message(name));
      return answer_generic(ctx, channel);
    }
  }
  // Catches a kind value that matches no case above, so the device still gets an answer instead of
  // waiting for one.
  return answer_generic(ctx, channel);
}

// Every way out of the loop is a break, not a return, so the commit, report and summary after it
// run whatever ended serving.
ServeStep serve_device_link(ServeContext& ctx, devicelink::DeviceLinkChannel& channel) {
  ServeStep step = ServeStep::go_on();
  for (;;) {
    // Notifications come before the checks below, so what they change is taken into account before
    // the loop waits on the channel again.
    handle_notification(ctx);
    // The run's own cancel is tested before the device's, so it wins when both are set. No message
    // is half handled at this point, hence skip_disconnect is false.
    if (ctx.token.is_cancelled()) {
      step = ServeStep::cancelled(false);
      break;
    }
    if (ctx.device_cancel_requested) {
      step = {ServeStep::SyncCancelRequested{}};
      break;
    }
    auto received = channel.receive_message(ctx.token);
    if (!received) {
      const auto& e = received.error();
      using TK = wire::TransportError::Kind;
      // The one receive error that does not end the loop: the command was recognised but its
      // arguments were not, so it is answered like an unsupported one and the next message is
      // awaited.
      if (const auto* bad = e.get<devicelink::DeviceLinkError::BadArguments>()) {
        LK_WARN(kTarget, "device command with bad arguments", {"message_name", bad->message},
                {"detail", bad->detail});
        ctx.progress.reporter->on_notice(Notice::unknown_message(bad->message));
        step = answer_generic(ctx, channel);
        if (!step.is_continue()) break;
        continue;
      }
      // An oversized frame is the device breaking the protocol, not a lost
      // link: no probe and no local completion. The channel is out of step, so
      // the failure skips DLMessageDisconnect like every protocol failure here.
      if (e.is_transport(TK::Io) || e.is_transport(TK::Closed)) {
        step = {ServeStep::LinkLost{e.transport_error()->display()}};
        break;
      }
      if (e.is_cancelled()) {
        step = ServeStep::cancelled(false);
        break;
      }
      step = ServeStep::failed(true, true, BackupError::protocol_error(e.display()));
      break;
    }
    // A successful receive without a message means that nothing has arrived yet. The round still
    // goes on to the summary check and back to the cancel checks, which keeps a silent device from
    // blocking either.
    if (!*received) {
      ctx.progress.set_activity(Activity::WaitingDevice);
      maybe_report_progress(ctx.progress);
    } else {
      ctx.progress.last_activity_at = ctx.progress.clock->system_now();
      ctx.progress.set_activity(Activity::Control);
      step = serve_message(ctx, channel, std::move(**received));
      if (!step.is_continue()) break;
      maybe_report_after_message(ctx.progress);
    }
    // Keeps summaries at least a second apart and holds them back while a batch is marked as
    // started. If no line has been written yet, the first one is not delayed.
    if (!ctx.batch_started &&
        (!ctx.summary.last_line_at ||
         ctx.progress.now() - *ctx.summary.last_line_at >= std::chrono::seconds(1)))
      upload_summary(ctx.summary, std::nullopt, ctx.progress.now());
  }
  final_commit(ctx);
  if (ctx.progress.changed) report_progress(ctx.progress);
  // The one-second spacing does not apply here, so totals gathered since the last line are not
  // lost.
  upload_summary(ctx.summary, std::nullopt, ctx.progress.now());
  return step;
}

}  // namespace lk::backup
