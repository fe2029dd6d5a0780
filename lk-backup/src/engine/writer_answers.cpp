/*
 * Turns what the writer reports into session state: counters, the device's verdict, records queued
 * for the journal, and the reply the device is owed. A round trip sends one command, then takes
 * events until the matching answer arrives, handing the others to handle_writer_event;
 * drain_writer_events applies what is already there without such a wait. A file's completion is
 * paired with the front of ctx.batch.pending_files, so entries must be queued in the order the
 * writer answers. The pair then takes the kept or the failed path, and both update the shared
 * ctx.progress and ctx.batch.
 */
#include "lk/backup/engine/writer_answers.hpp"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "lk/base/log.hpp"
#include "lk/base/text.hpp"
#include "lk/base/time.hpp"

namespace lk::backup {
namespace {

constexpr std::string_view kTarget = "lk_backup::serve";
constexpr std::string_view kSmsDbId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
constexpr std::string_view kAddressBookId = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";

void add_to(std::uint64_t& to, std::uint64_t n) { to = sat_add(to, n); }
void sub(std::uint64_t& from, std::uint64_t n) { from = sat_sub(from, n); }

// Waits for the writer's answer to the command just sent; other events are
// applied meanwhile. Returns the answer, or the writer's end as an error.
template <class Answer>
Result<Answer, BackupError> await_answer(ServeContext& ctx) {
  for (;;) {
    auto got = recv_writer_answer(*ctx.writer.events, ctx.progress.tuning.writer_slice);
    if (!got) return make_unexpected(std::move(got.error()));
    // No event has come and the writer has not ended, so the wait goes on; reporting here keeps
    // progress moving through a long write.
    if (!*got) {
      ctx.progress.set_activity(Activity::Writing);
      maybe_report_progress(ctx.progress);
      continue;
    }
    if (auto* answer = std::get_if<Answer>(&(*got)->v)) return std::move(*answer);
    // A FileDone for an earlier file can arrive before the answer. Dropping it would leave its
    // entry at the front of pending_files, to be paired with the next file's result.
    handle_writer_event(ctx, std::move(**got));
  }
}

// The id of a blob target; none for other kinds.
std::optional<std::string_view> blob_id(const DevicePath& path) {
  if (path.kind.tag == ItemKind::Tag::Blob || path.kind.tag == ItemKind::Tag::StagedBlob)
    return std::string_view(path.kind.file_id);
  return std::nullopt;
}

// The same metadata file has two tags, so a staged Status.plist does not match a query for the
// unstaged one.
bool is_metadata(const DevicePath& path, MetadataFile file, bool staged) {
  return path.kind.tag == (staged ? ItemKind::Tag::StagedMetadata : ItemKind::Tag::Metadata) &&
         path.kind.metadata == file;
}

// A missing date and a date with no system time both give none, so the verdict is still recorded
// without it.
std::optional<std::string> rfc3339_of(const std::optional<wire::plist::Date>& date) {
  if (!date) return std::nullopt;
  auto t = date->to_system_time();
  if (!t) return std::nullopt;
  return base::format_timestamp(*t);
}

std::string backup_state_debug(const store::BackupState& state) {
  switch (state.kind) {
    case store::BackupState::Kind::Empty:
      return "Empty";
    case store::BackupState::Kind::New:
      return "New";
    case store::BackupState::Kind::Other:
      break;
  }
  return "Other(" + base::quoted(state.other) + ")";
}

void apply_status_plist(ServeContext& ctx, const std::vector<std::uint8_t>& bytes) {
  auto status = ctx.formats.read_status_plist(bytes);
  if (!status) {
    LK_WARN(kTarget, "an uploaded Status.plist could not be read",
            {"error", base::log::ErrorText{status.error()}});
    // Nothing is stored on this path, so a later readable Status.plist can still set the verdict.
    return;
  }
  LK_DEBUG(kTarget, "Status.plist uploaded", {"snapshot_state", status->snapshot_state.text()},
           {"backup_state", base::log::DebugText{backup_state_debug(status->backup_state)}},
           {"is_full_backup", status->is_full_backup});
  // The first readable Status.plist decides the verdict, the mode report and the shown mode. Later
  // ones only replace last_status_plist.
  if (!ctx.device_verdict) {
    store::Record::DeviceVerdict verdict{
        status->is_full_backup, status->uuid, std::string(status->backup_state.text()),
        std::string(status->snapshot_state.text()), rfc3339_of(status->date)};
    std::vector<store::Record> records;
    records.push_back(store::Record(std::move(verdict)));
    if (!send_writer_command(*ctx.writer.commands,
                             WriterCommand{WriterCommand::StageRecords{std::move(records)}}))
      LK_DEBUG(kTarget, "the writer is gone; the device verdict is not journaled");
    if (ctx.mode_report != nullptr) {
      auto& report = *ctx.mode_report;
      report.effective = status->is_full_backup;
      // A reason is added only where the device departs from the plan: planned "incremental" with
      // a full backup gains one, planned "full" gains none.
      if (status->is_full_backup && report.planned != "full")
        report.reasons.push_back(ModeReason{ctx.resuming ? "resume" : "incremental",
                                            ctx.resuming ? "R8" : "device_chose_full",
                                            "the device chose a full backup"});
    }
    // A resumed run keeps the mode it already shows, whatever the device says.
    if (!ctx.resuming) {
      const std::string word = status->is_full_backup ? "full" : "incremental";
      if (ctx.progress.mode != word) {
        ctx.progress.mode = word;
        ctx.progress.changed = true;
      }
    }
    if (ctx.mode_report != nullptr) ctx.progress.reporter->on_mode(*ctx.mode_report);
    // Copied, not moved, because the same status is moved into last_status_plist below.
    ctx.device_verdict = *status;
  }
  ctx.last_status_plist = std::move(*status);
}

void apply_kept(ServeContext& ctx, const DevicePath& path, const KeptOutcome& kept,
                const std::optional<PendingFile>& record) {
  auto& c = ctx.progress.counters;
  add_to(c.files_received, 1);
  add_to(c.files_kept, 1);
  add_to(c.bytes_written, kept.size);
  add_to(c.bytes_snapshot, kept.size);
  // bytes_snapshot tracks what the snapshot holds, bytes_written what was written. With a snapshot
  // of 1000 bytes, a 500-byte file replacing 300 bytes takes it to 1500 and then 1200, while
  // bytes_written grows by the full 500.
  if (kept.replaced_bytes) {
    add_to(c.files_replaced, 1);
    sub(c.bytes_snapshot, *kept.replaced_bytes);
  }
  if (kept.recounted_bytes) sub(c.bytes_snapshot, *kept.recounted_bytes);
  ctx.progress.last_file_at = ctx.progress.clock->system_now();
  ctx.progress.changed = true;
  if (record) ctx.screening.keep(record->category, kept.size);
  if (auto id = blob_id(path); id && id->size() == 40) {
    if (*id == kSmsDbId) ctx.progress.required_seen.sms_db = true;
    if (*id == kAddressBookId) ctx.progress.required_seen.address_book = true;
  } else if (is_metadata(path, MetadataFile::Status, false)) {
    // The contents are at hand only if the pending record captured them; otherwise the file is
    // counted and no verdict is drawn from it.
    if (record && record->capture) apply_status_plist(ctx, *record->capture);
  } else if (is_metadata(path, MetadataFile::ManifestDb, true)) {
    ctx.manifest_db_seen = true;
    ctx.progress.required_seen.manifest_db = true;
  } else if (is_metadata(path, MetadataFile::ManifestPlist, true)) {
    // With no captured contents the encryption flag cannot be read, and the file counts as seen.
    // An unreadable one does too; only a plist that says encrypted withholds the mark.
    if (!record || !record->capture) {
      ctx.manifest_plist_seen = true;
    } else if (auto encrypted = ctx.formats.read_manifest_plist(*record->capture); !encrypted) {
      LK_WARN(kTarget, "the uploaded Manifest.plist could not be read",
              {"error", base::log::ErrorText{encrypted.error()}});
      ctx.manifest_plist_seen = true;
    } else if (*encrypted) {
      ctx.backup_encrypted = true;
    } else {
      ctx.manifest_plist_seen = true;
    }
  }
  // The two manifest files may arrive in either order, so this is tested after each kept file. The
  // queued flag limits the phase record to one, and an encrypted backup gets none.
  if (ctx.manifest_plist_seen && ctx.manifest_db_seen && !ctx.manifest_received_queued &&
      !ctx.backup_encrypted) {
    ctx.manifest_received_queued = true;
    ctx.batch.queued_records.push_back(
        store::Record(store::Record::Phase{store::PhaseMarker::ManifestReceived}));
  }
  if (record && record->early_read)
    ctx.batch.early_read_reports.push_back(EarlyReadReport{*record->early_read, kept});
}

void apply_failed(ServeContext& ctx, const DevicePath& path, const WriteFailure& failure,
                  const std::optional<PendingFile>& record) {
  if (record) {
    // The sink may already be streaming a later file, so the sequence numbers must match before
    // the stream is marked failed.
    if (auto* stream = ctx.batch.sink.get<FileSink::Stream>();
        stream != nullptr && stream->sequence == record->sequence)
      stream->failed = true;
  }
  auto& c = ctx.progress.counters;
  add_to(c.files_received, 1);
  add_to(c.files_failed, 1);
  ctx.progress.last_file_at = ctx.progress.clock->system_now();
  ctx.progress.changed = true;
  const bool read_failed = record && record->read_failed;
  ctx.progress.reporter->on_notice(
      Notice::file_failed(path.text, read_failed ? "device_error" : "write_error"));
  // Only a failure to read on the device marks a blob unreadable; a failed write does not. The
  // kSmsDbId blob is left out, so its loss is not excused.
  if (auto id = blob_id(path); id && *id != kSmsDbId && read_failed) {
    ctx.unreadable_ids.emplace_back(*id);
    // Journaled with the batch, before the device hears its answer: a resume without the
    // device excuses the file as this attempt does.
    ctx.batch.queued_records.push_back(store::Record(store::Record::Unreadable{path.text}));
  }
  if (failure.kind == WriteFailure::Kind::NoSpace) {
    // Running out of space sets the batch verdict even when the free amount is unknown; only the
    // displayed figure needs a number.
    ctx.batch.verdict.value = BatchVerdict::CriticalSpace{failure.free};
    if (failure.free && ctx.progress.free_bytes != *failure.free) {
      ctx.progress.free_bytes = *failure.free;
      ctx.progress.changed = true;
    }
  }
}

}  // namespace

devicelink::DlFileError reply_kind(const FileOpStatus& status) {
  using devicelink::DlFileError;
  switch (status.kind) {
    case FileOpStatus::Kind::Ok:
      return DlFileError::Ok;
    case FileOpStatus::Kind::NotFound:
      return DlFileError::NoSuchFile;
    case FileOpStatus::Kind::NotADirectory:
      return DlFileError::NotADirectory;
    case FileOpStatus::Kind::IsADirectory:
      return DlFileError::IsADirectory;
    case FileOpStatus::Kind::NoSpace:
      return DlFileError::NoSpace;
    case FileOpStatus::Kind::Io:
      return DlFileError::InputOutput;
    case FileOpStatus::Kind::Refused:
      return DlFileError::OperationNotSupported;
  }
  return DlFileError::InputOutput;
}

// The result has two layers: a ServeStep when the writer cannot be reached or ends, otherwise the
// writer's own result, which may itself be an error.
FsRoundTrip fs_request_round_trip(ServeContext& ctx, DeviceRequest request) {
  if (auto sent = send_writer_command(*ctx.writer.commands,
                                      WriterCommand{WriterCommand::FsRequest{std::move(request)}});
      !sent)
    return ServeStep::failed(false, true, std::move(sent.error()));
  auto answer = await_answer<WriterEvent::Fs>(ctx);
  if (!answer) return ServeStep::failed(false, true, std::move(answer.error()));
  return std::move(answer->result);
}

// Returns go_on only once the writer has acknowledged the commit, so a caller can order later
// steps after it. Cancellation is kept apart from failure.
ServeStep commit_records_and_wait(ServeContext& ctx, std::vector<store::Record> records) {
  if (auto sent = send_writer_command(
          *ctx.writer.commands, WriterCommand{WriterCommand::CommitRecords{std::move(records)}});
      !sent)
    return ServeStep::failed(false, true, std::move(sent.error()));
  auto answer = await_answer<WriterEvent::Ack>(ctx);
  if (!answer) return ServeStep::failed(false, true, std::move(answer.error()));
  if (answer->result) return ServeStep::go_on();
  if (answer->result.error().is_cancelled()) return ServeStep::cancelled(false);
  return ServeStep::failed(false, true, std::move(answer->result.error()));
}

ServeStep file_op_status(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                         DeviceRequest request) {
  auto trip = fs_request_round_trip(ctx, std::move(request));
  if (auto* step = std::get_if<ServeStep>(&trip)) return std::move(*step);
  auto& answer = std::get<Result<FsReply, BackupError>>(trip);
  if (!answer) {
    if (answer.error().is_cancelled()) return ServeStep::cancelled(false);
    return ServeStep::failed(false, true, std::move(answer.error()));
  }
  // Stays InputOutput if the writer's answer is some alternative other than Reply, so the device
  // still gets an error reply.
  devicelink::DlFileError kind = devicelink::DlFileError::InputOutput;
  if (const auto* reply = std::get_if<FsReply::Reply>(&answer->v)) {
    // Effects are counted before the status is looked at, so a request that fails part way still
    // has its finished changes counted.
    const FsEffects& fx = reply->effects;
    auto& c = ctx.progress.counters;
    add_to(c.files_replaced, fx.replaced);
    add_to(c.files_removed, fx.removed);
    sub(c.bytes_snapshot, fx.replaced_bytes);
    sub(c.bytes_snapshot, fx.removed_bytes);
    if (fx.replaced != 0 || fx.removed != 0) ctx.progress.changed = true;
    // Promoted files count as reused and re-enter the snapshot total: from 1000 bytes, replacing
    // 200 and promoting 250 gives 800, then 1050.
    if (fx.promoted != 0) {
      add_to(c.files_reused, fx.promoted);
      add_to(c.bytes_reused, fx.promoted_bytes);
      add_to(c.bytes_snapshot, fx.promoted_bytes);
      ctx.progress.changed = true;
    }
    if (fx.parked_bytes != 0) {
      sub(c.bytes_snapshot, fx.parked_bytes);
      ctx.progress.changed = true;
    }
    add_to(ctx.screening.virtual_moves, fx.virtual_moves);
    add_to(ctx.screening.virtual_removes, fx.virtual_removes);
    kind = reply_kind(reply->status);
  }
  if (kind == devicelink::DlFileError::Ok)
    return send_status_reply(channel, devicelink::DlStatus{});
  return send_error_reply(ctx, channel, kind);
}

void drain_writer_events(ServeContext& ctx) {
  while (auto event = ctx.writer.events->try_recv()) handle_writer_event(ctx, std::move(*event));
}

void handle_writer_event(ServeContext& ctx, WriterEvent event) {
  auto* done = std::get_if<WriterEvent::FileDone>(&event.v);
  if (done == nullptr) {
    // Answers are consumed by await_answer, so one that lands here has no waiter and is only
    // logged.
    LK_DEBUG(kTarget, "writer event outside a round trip", {"event", base::log::dbg(event)});
    return;
  }
  std::optional<PendingFile> record;
  // With nothing pending, the result is still counted but has no record, so screening, captured
  // contents and early-read reports are skipped.
  if (!ctx.batch.pending_files.empty()) {
    record = std::move(ctx.batch.pending_files.front());
    ctx.batch.pending_files.pop_front();
    if (!(record->target == done->path))
      LK_ERROR(kTarget, "the writer answered out of order", {"path", done->path.text});
  }
  if (done->result)
    apply_kept(ctx, done->path, *done->result, record);
  else
    apply_failed(ctx, done->path, done->result.error(), record);
}

}  // namespace lk::backup
