/*
 * Receives a batch of uploaded files from a DeviceLink stream and passes the kept ones to the
 * writer as commands. handle_upload_files pulls events and gives each to its handler; the open
 * file lives in ctx.batch.sink as a Stream (kept), a Discard (read and journaled) or a Skip (read
 * and counted). Kept bytes land directly in the stream's pending buffer, which moves to the writer
 * once it is full enough. When the stream ends, on_stream_end waits for the writer's BatchDone
 * before it answers the device, so the reply reflects how the writing went. A handler result other
 * than continue ends the batch.
 */
#include "lk/backup/engine/upload.hpp"

#include <chrono>
#include <limits>

#include "lk/backup/engine/notifications.hpp"
#include "lk/backup/engine/writer_answers.hpp"
#include "lk/base/log.hpp"

namespace lk::backup {
using devicelink::UploadEvent;

namespace {

constexpr std::string_view kTarget = "lk_backup::serve";
constexpr auto kSummaryEvery = std::chrono::seconds(30);

void add(std::uint64_t& to, std::uint64_t n) { to = sat_add(to, n); }

// Holds summary lines at batch boundaries at least a second apart, so a run of very short batches
// does not log one each.
bool summary_due(const ServeContext& ctx) {
  const auto& s = ctx.summary;
  return !s.last_line_at || ctx.progress.now() - *s.last_line_at >= std::chrono::seconds(1);
}

bool is_metadata(const DevicePath& path) {
  return path.kind.tag == ItemKind::Tag::Metadata || path.kind.tag == ItemKind::Tag::StagedMetadata;
}

ServeStep writer_gone(BackupError e) { return ServeStep::failed(false, true, std::move(e)); }

// A discarded file counts as received too, so files_received includes it. Callers pass 0 bytes for
// a Skip sink, which keeps no size.
void count_discarded(ServeContext& ctx, std::uint64_t bytes) {
  add(ctx.screening.discarded_files, 1);
  add(ctx.screening.discarded_bytes, bytes);
  auto& c = ctx.progress.counters;
  add(c.files_received, 1);
  add(c.files_discarded, 1);
  ctx.progress.last_file_at = ctx.progress.clock->system_now();
  ctx.progress.changed = true;
}

template <class C>
Result<void, BackupError> send(ServeContext& ctx, C command) {
  return send_writer_command(*ctx.writer.commands, WriterCommand{std::move(command)});
}

// Runs after each event that lets the batch go on and whenever the stream has nothing to deliver,
// so notifications, writer events and progress keep moving during a long upload.
void tick(ServeContext& ctx) {
  handle_notification(ctx);
  drain_writer_events(ctx);
  maybe_report_progress(ctx.progress);
  if (ctx.batch_started) {
    // The interval runs from the later of the batch start and the last line: with a start at 0 s
    // and a line at 20 s, the next is due at 50 s.
    auto since = *ctx.batch_started;
    if (ctx.summary.last_line_at && *ctx.summary.last_line_at > since)
      since = *ctx.summary.last_line_at;
    if (ctx.progress.now() - since >= kSummaryEvery) {
      std::optional<InFlight> in_flight;
      const auto& cur = ctx.batch.current_file;
      // The open file is not in the summary totals yet, because account_upload_file adds it when
      // it ends, so it is passed separately.
      if (cur.state != FileState::None) in_flight = InFlight{cur.domain, cur.bytes};
      upload_summary(ctx.summary, in_flight, ctx.progress.now());
    }
  }
}

// Null when no pending entry has this sequence; callers then skip their update.
PendingFile* pending_with(ServeContext& ctx, std::uint64_t sequence) {
  for (auto& p : ctx.batch.pending_files)
    if (p.sequence == sequence) return &p;
  return nullptr;
}

// Chooses the sink for the new file: Skip when its target or the batch is already refused, Discard
// when classify_path gives no category, otherwise Stream after a BeginFile to the writer.
ServeStep on_file_start(ServeContext& ctx, const std::string& device_path,
                        const std::string& target_path) {
  // A sink still open here means the previous file never completed. Closing it first makes the
  // writer see its AbortFile before the next BeginFile.
  if (!ctx.batch.sink.is_none()) {
    auto closed = close_open_file(ctx);
    if (!closed.is_continue()) return closed;
  }
  auto mapped = ctx.formats.map_device_path(target_path);
  if (!mapped) {
    ctx.batch.current_file = CurrentUpload{"other", 0, FileState::NotKept};
    // Only the first refusal in a batch is logged and reported. The stream is still read to its
    // end, where on_stream_end sends the error reply.
    if (ctx.batch.verdict.is_ok()) {
      const std::string reason = mapped.error().display();
      LK_WARN(kTarget, "upload target refused", {"path", target_path}, {"error", reason});
      ctx.progress.reporter->on_notice(Notice::path_rejected(target_path, reason));
      ctx.batch.verdict.value = BatchVerdict::TargetRefused{};
    }
    ctx.batch.sink.value = FileSink::Skip{};
    return ServeStep::go_on();
  }
  DevicePath target = std::move(*mapped);
  const bool metadata = is_metadata(target);
  ctx.batch.current_file =
      CurrentUpload{metadata ? std::string_view("BackupMetadata") : device_path_domain(device_path),
                    0, FileState::NotKept};
  // Once the batch has a bad verdict, its remaining files are read and dropped without reaching
  // the writer.
  if (!ctx.batch.verdict.is_ok()) {
    ctx.batch.sink.value = FileSink::Skip{};
    return ServeStep::go_on();
  }
  const auto category = ctx.formats.classify_path(device_path, target_path);
  if (!category) {
    // The target is kept because the finished file is still journaled with its path and size.
    ctx.batch.sink.value = FileSink::Discard{std::move(target), 0};
    return ServeStep::go_on();
  }
  // Ties the stream to its PendingFile entry; files that are not kept take no number.
  const std::uint64_t sequence = ctx.batch.kept_sequence++;
  std::optional<EarlyReadFile> early;
  const auto tag = target.kind.tag;
  if ((tag == ItemKind::Tag::Blob || tag == ItemKind::Tag::StagedBlob) &&
      target.kind.file_id.size() == 40 && ctx.progress.reporter->wants_kept_files())
    early = early_read_kind(target.kind.file_id, device_path);
  std::optional<std::vector<std::uint8_t>> capture;
  // These two files are also collected in memory while they go to the writer. An empty vector
  // means collecting, no value means not collecting.
  if ((tag == ItemKind::Tag::Metadata && target.kind.metadata == MetadataFile::Status) ||
      (tag == ItemKind::Tag::StagedMetadata && target.kind.metadata == MetadataFile::ManifestPlist))
    capture.emplace();
  // Sends a copy of the target, since the original moves into pending_files below. The state
  // becomes Kept only after the send worked, so a file the writer never heard of is not counted as
  // kept.
  if (auto sent = send(ctx, WriterCommand::BeginFile{target}); !sent)
    return writer_gone(std::move(sent.error()));
  ctx.batch.current_file.state = FileState::Kept;
  ctx.batch.pending_files.push_back(
      PendingFile{std::move(target), std::nullopt, sequence, false, *category, early});
  FileSink::Stream stream;
  stream.capture = std::move(capture);
  stream.sequence = sequence;
  ctx.batch.sink.value = std::move(stream);
  return ServeStep::go_on();
}

// Most files are small: a file's buffer starts small and takes the whole size only once the
// file outgrows that (or the last kept file did), so a 4 KiB file does not cost a 1 MiB buffer.
constexpr std::size_t kFirstReserve = 64 * 1024;

base::ByteBuffer full_buffer(ServeContext& ctx) {
  if (ctx.writer.buffers != nullptr) return ctx.writer.buffers->take();
  base::ByteBuffer buffer;
  buffer.reserve(kDataBufferCapacity);
  return buffer;
}

// Room for the next piece of a kept file in its buffer, where the stream appends it itself, so
// that the buffer is never moved while it fills.
void make_room(ServeContext& ctx, FileSink::Stream& stream) {
  auto& pending = stream.pending;
  // The stream may append up to kUploadChunk bytes, so that much must be free before it reads;
  // otherwise the buffer could move while it fills.
  if (pending.capacity() - pending.size() >= devicelink::kUploadChunk) return;
  // Empty with bytes already sent: a large file goes on.
  if (pending.empty() && (ctx.batch.large_files || ctx.batch.current_file.bytes > 0)) {
    pending = full_buffer(ctx);
    return;
  }
  // First buffer of a file not expected to be large.
  if (pending.capacity() == 0) {
    pending.reserve(kFirstReserve);
    return;
  }
  // The small buffer is outgrown, so its bytes are copied over once. A 200 KiB file, for example,
  // starts with 64 KiB and comes here when less than a chunk is left.
  auto full = full_buffer(ctx);
  full.insert(full.end(), pending.begin(), pending.end());
  pending.swap(full);
  // Lets the next kept file start with a full buffer; on_file_complete sets it again from the real
  // size.
  ctx.batch.large_files = true;
}

// A kept file's bytes are in its buffer already: the stream read them there (its data sink), and
// the full buffer moves to the writer as it is.
ServeStep on_data(ServeContext& ctx, std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  record_received_bytes(ctx.progress, n);
  if (ctx.batch.current_file.state != FileState::None) add(ctx.batch.current_file.bytes, n);
  if (auto* discard = ctx.batch.sink.get<FileSink::Discard>()) {
    // The bytes themselves are dropped; the count is needed for the journal entry.
    add(discard->bytes, n);
    return ServeStep::go_on();
  }
  auto* stream = ctx.batch.sink.get<FileSink::Stream>();
  // Bytes of a skipped or failed file stop here, though they have already been counted as
  // received.
  if (stream == nullptr || stream->failed) return ServeStep::go_on();
  if (stream->capture) {
    if (stream->capture->size() + n > kCaptureLimit) {
      LK_WARN(kTarget, "an uploaded metadata file is too large to read",
              {"cap", static_cast<std::uint64_t>(kCaptureLimit)});
      // Only the in-memory copy is given up; the file itself still goes to the writer. With no
      // capture left, later pieces pass this block by.
      stream->capture.reset();
    } else {
      stream->capture->insert(stream->capture->end(), bytes.begin(), bytes.end());
    }
  }
  // The new piece is already in pending, so it is part of what is sent. The swap leaves pending
  // empty with no capacity, and make_room then takes a full buffer because the file has bytes
  // behind it.
  if (stream->pending.size() >= kWriterBufferBytes) {
    base::ByteBuffer full;
    full.swap(stream->pending);
    if (auto sent = send(ctx, WriterCommand::FileData{std::move(full)}); !sent)
      return writer_gone(std::move(sent.error()));
  }
  return ServeStep::go_on();
}

ServeStep on_file_complete(ServeContext& ctx) {
  auto& cur = ctx.batch.current_file;
  // Has to come before cur is reset below. A file of exactly 65,536 bytes leaves the flag false,
  // one of 65,537 sets it.
  if (cur.state == FileState::Kept) ctx.batch.large_files = cur.bytes > kFirstReserve;
  if (cur.state != FileState::None) {
    account_upload_file(
        ctx.summary, cur,
        cur.state == FileState::Kept ? UploadOutcome::Kept : UploadOutcome::Discarded);
    cur = CurrentUpload{};
  }
  // Takes the sink out before any send can return early, so the file cannot be closed a second
  // time.
  FileSink sink = std::exchange(ctx.batch.sink, FileSink{});
  if (auto* stream = sink.get<FileSink::Stream>()) {
    if (stream->failed) return ServeStep::go_on();
    // Holds the tail left below the sending threshold. An empty file has none and is just
    // BeginFile followed by FinishFile.
    if (!stream->pending.empty()) {
      if (auto sent = send(ctx, WriterCommand::FileData{std::move(stream->pending)}); !sent)
        return writer_gone(std::move(sent.error()));
    }
    if (auto sent = send(ctx, WriterCommand::FinishFile{}); !sent)
      return writer_gone(std::move(sent.error()));
    if (stream->capture) {
      // Handed over only for a file that completed; an aborted one loses its capture along with
      // the sink.
      if (auto* p = pending_with(ctx, stream->sequence)) p->capture = std::move(stream->capture);
    }
  } else if (auto* discard = sink.get<FileSink::Discard>()) {
    // The writer gets no data for this file, only its target and size, and the file is counted
    // once that command is sent.
    if (auto sent = send(ctx, WriterCommand::JournalAddedFile{discard->target, discard->bytes});
        !sent)
      return writer_gone(std::move(sent.error()));
    count_discarded(ctx, discard->bytes);
  } else if (sink.get<FileSink::Skip>() != nullptr) {
    count_discarded(ctx, 0);
  }
  return ServeStep::go_on();
}

// The error concerns one file, so the batch goes on unless the writer is gone.
ServeStep on_device_error(ServeContext& ctx, const std::string& text) {
  LK_WARN(kTarget, "the device could not read a file (0x0B)", {"detail", text});
  auto& cur = ctx.batch.current_file;
  if (cur.state != FileState::None) {
    account_upload_file(ctx.summary, cur, UploadOutcome::Unreadable);
    cur = CurrentUpload{};
  }
  add(ctx.progress.counters.files_unreadable, 1);
  ctx.progress.changed = true;
  FileSink sink = std::exchange(ctx.batch.sink, FileSink{});
  if (auto* stream = sink.get<FileSink::Stream>()) {
    if (stream->failed) return ServeStep::go_on();
    // The writer sees the same AbortFile as for a file that was cut off, so the read failure has
    // to be noted on the pending entry.
    if (auto* p = pending_with(ctx, stream->sequence)) p->read_failed = true;
    if (auto sent = send(ctx, WriterCommand::AbortFile{}); !sent)
      return writer_gone(std::move(sent.error()));
  } else if (auto* discard = sink.get<FileSink::Discard>()) {
    count_discarded(ctx, discard->bytes);
  } else if (sink.get<FileSink::Skip>() != nullptr) {
    count_discarded(ctx, 0);
  }
  return ServeStep::go_on();
}

// Closes the open file first, and a writer that is gone takes precedence over the stream's own
// error. Io and Closed become LinkLost, a cancel stays a cancel, and the rest are protocol errors.
ServeStep on_stream_failure(ServeContext& ctx, devicelink::DeviceLinkError error) {
  auto closed = close_open_file(ctx);
  ctx.batch_started.reset();
  if (!closed.is_continue()) return closed;
  using TK = wire::TransportError::Kind;
  if (error.is_transport(TK::Io) || error.is_transport(TK::Closed))
    return {ServeStep::LinkLost{error.transport_error()->display()}};
  if (error.is_cancelled()) return ServeStep::cancelled(true);
  return ServeStep::failed(true, true, BackupError::protocol_error(error.display()));
}

// The order matters: EndBatch, the wait for BatchDone, the record commit, the reply to the device,
// and last the result for the run.
ServeStep on_stream_end(ServeContext& ctx, devicelink::DeviceLinkChannel& channel) {
  ctx.batch_started.reset();
  add(ctx.summary.batches, 1);
  if (summary_due(ctx)) upload_summary(ctx.summary, std::nullopt, ctx.progress.now());
  if (auto sent = send(ctx, WriterCommand::EndBatch{}); !sent)
    return writer_gone(std::move(sent.error()));
  std::optional<WriterEvent::BatchDone> done;
  while (!done) {
    auto got = recv_writer_answer(*ctx.writer.events, ctx.progress.tuning.writer_slice);
    if (!got) return writer_gone(std::move(got.error()));
    // No answer within this slice; progress is still reported so that a slow writer does not look
    // like a stall.
    if (!*got) {
      // Only the progress part of the tick: a drain here could take BatchDone.
      ctx.progress.set_activity(Activity::Writing);
      maybe_report_progress(ctx.progress);
      continue;
    }
    if (auto* batch_done = std::get_if<WriterEvent::BatchDone>(&(*got)->v)) {
      done = std::move(*batch_done);
      break;
    }
    // Answers that come before BatchDone are handled first, so their effect on the batch is in
    // place when reports and records are taken below.
    handle_writer_event(ctx, std::move(**got));
  }
  if (ctx.progress.free_bytes != done->free) {
    ctx.progress.free_bytes = done->free;
    ctx.progress.changed = true;
  }
  // Both lists are moved out and then cleared, since a moved-from container has unspecified
  // contents.
  auto reports = std::move(ctx.batch.early_read_reports);
  ctx.batch.early_read_reports.clear();
  auto records = std::move(ctx.batch.queued_records);
  ctx.batch.queued_records.clear();
  // After a fatal writer error no file is reported as received and no record is committed.
  if (!done->fatal) {
    for (const auto& r : reports)
      report_early_read_file(ctx.progress, r.kind, r.outcome.sha256, r.outcome.size,
                             r.outcome.target, KeptFileSource::Received);
    if (!records.empty()) {
      // Committed before the reply, so the device is not told of success while the records are
      // still outstanding.
      auto committed = commit_records_and_wait(ctx, std::move(records));
      if (!committed.is_continue()) return committed;
    }
  }
  ServeStep answered = ServeStep::go_on();
  // A refused target decides the reply even if the writer also reported a status.
  if (std::holds_alternative<BatchVerdict::TargetRefused>(ctx.batch.verdict.value)) {
    answered = send_error_reply(ctx, channel, devicelink::DlFileError::OperationNotSupported);
  } else if (done->status) {
    answered = send_error_reply(ctx, channel,
                                *done->status == BatchStatus::NoSpace
                                    ? devicelink::DlFileError::NoSpace
                                    : devicelink::DlFileError::InputOutput);
  } else {
    answered = send_status_reply(channel, devicelink::DlStatus{});
  }
  if (!answered.is_continue()) return answered;
  maybe_report_after_message(ctx.progress);
  // The device has its answer by now. The run's result follows in order of precedence: fatal
  // writer error, critical space, refused target, then encryption.
  if (done->fatal) return ServeStep::failed(false, true, std::move(*done->fatal));
  if (const auto* space = std::get_if<BatchVerdict::CriticalSpace>(&ctx.batch.verdict.value))
    return ServeStep::failed(false, true, BackupError::critical_space(space->free));
  if (std::holds_alternative<BatchVerdict::TargetRefused>(ctx.batch.verdict.value))
    return ServeStep::failed(
        false, true,
        BackupError::protocol_error("the device sent a file outside the backup folder"));
  if (ctx.backup_encrypted)
    return ServeStep::failed(false, false, BackupError::encryption_enabled("run"));
  return ServeStep::go_on();
}

}  // namespace

// Ends a file that was cut off. Unlike on_file_complete it sends no FinishFile and journals
// nothing; a discarded file is only counted.
ServeStep close_open_file(ServeContext& ctx) {
  FileSink sink = std::exchange(ctx.batch.sink, FileSink{});
  if (auto* stream = sink.get<FileSink::Stream>()) {
    // A stream marked failed gets no further command.
    if (!stream->failed) {
      if (auto sent = send(ctx, WriterCommand::AbortFile{}); !sent)
        return writer_gone(std::move(sent.error()));
    }
  } else if (sink.get<FileSink::Discard>() != nullptr) {
    count_discarded(ctx, sink.get<FileSink::Discard>()->bytes);
  } else if (sink.get<FileSink::Skip>() != nullptr) {
    count_discarded(ctx, 0);
  }
  return ServeStep::go_on();
}

void account_upload_file(UploadSummary& summary, const CurrentUpload& file, UploadOutcome outcome) {
  const std::string_view word = outcome == UploadOutcome::Kept        ? "kept"
                                : outcome == UploadOutcome::Discarded ? "discarded"
                                                                      : "unreadable";
  LK_DEBUG(kTarget, "upload file", {"domain", file.domain}, {"size", file.bytes},
           {"outcome", word});
  add(summary.files, 1);
  // Adds the bytes that arrived, so an unreadable file contributes the part read before the error.
  add(summary.bytes, file.bytes);
  switch (outcome) {
    case UploadOutcome::Kept:
      add(summary.kept, 1);
      break;
    case UploadOutcome::Discarded:
      add(summary.discarded, 1);
      break;
    case UploadOutcome::Unreadable:
      add(summary.unreadable, 1);
      break;
  }
  summary.domains.insert(file.domain);
}

// Runs one batch from its first event to its end or failure, starting from a fresh UploadBatch so
// that no sink or verdict carries over.
ServeStep handle_upload_files(ServeContext& ctx, devicelink::DeviceLinkChannel& channel) {
  ctx.batch = UploadBatch{};
  if (!ctx.batch_started && summary_due(ctx))
    upload_summary(ctx.summary, std::nullopt, ctx.progress.now());
  // Set for as long as the batch runs, since tick measures its summary interval from it; each way
  // out of the loop clears it.
  ctx.batch_started = ctx.progress.now();
  enter_phase(ctx.progress, Phase::of(RunPhase::Receiving));
  // Queued once per context. The record is committed when the batch ends, not here.
  if (!ctx.uploads_started) {
    ctx.uploads_started = true;
    ctx.batch.queued_records.push_back(
        store::Record(store::Record::Phase{store::PhaseMarker::UploadStarted}));
  }
  auto stream = channel.upload_stream();
  for (;;) {
    // A kept file's bytes go from the connection into its buffer, which then moves to the
    // writer whole: no copy on the way.
    auto* kept = ctx.batch.sink.get<FileSink::Stream>();
    const bool into_buffer = kept != nullptr && !kept->failed;
    if (into_buffer) make_room(ctx, *kept);
    // Set again on each pass, because the last event may have opened or closed a file or swapped
    // its buffer, and an old pointer would then be stale.
    stream->set_data_sink(into_buffer ? &kept->pending : nullptr);
    auto next = stream->next_event(ctx.token);
    if (!next) {
      // The stream is released before the handler runs; on_stream_end needs the channel itself for
      // its reply.
      stream.reset();
      return on_stream_failure(ctx, std::move(next.error()));
    }
    // No event yet, which is not the end of the stream: only the housekeeping runs.
    if (!*next) {
      tick(ctx);
      continue;
    }
    // Refers into next, so it is valid for this pass only.
    const UploadEvent& event = **next;
    if (event.is<UploadEvent::End>()) {
      stream.reset();
      return on_stream_end(ctx, channel);
    }
    ctx.progress.last_activity_at = ctx.progress.clock->system_now();
    ctx.progress.set_activity(Activity::Data);
    ServeStep step = ServeStep::go_on();
    if (const auto* start = event.get<UploadEvent::FileStart>())
      step = on_file_start(ctx, start->device_path, start->host_path);
    else if (const auto* data = event.get<UploadEvent::Data>())
      step = on_data(ctx, data->bytes);
    else if (event.is<UploadEvent::FileComplete>())
      step = on_file_complete(ctx);
    else if (const auto* error = event.get<UploadEvent::DeviceError>())
      step = on_device_error(ctx, error->text);
    if (!step.is_continue()) {
      ctx.batch_started.reset();
      return step;
    }
    tick(ctx);
  }
}

}  // namespace lk::backup
