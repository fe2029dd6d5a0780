#include "lk/backup/engine/writer.hpp"

#include <atomic>
#include <deque>

#include <fmt/format.h>

#include "lk/base/log.hpp"
#include "lk/base/thread.hpp"

namespace lk::backup {

namespace {

constexpr std::string_view kWriterTarget = "lk_backup::writer";
constexpr std::string_view kGuardTarget = "lk_backup::guard";
constexpr std::string_view kSessionTarget = "lk_backup::session";
constexpr std::string_view kWriterEnded =
    "the writer thread ended unexpectedly";

using store::StoreError;

// Finished files wait for one shared trip to the disk (the run store's
// settle_files) until the batch ends, another command needs the store, a
// failure must be answered in order, or this many files or bytes wait: a bound
// on open part files and on the tail of the wait. Each trip costs a flush of the
// disk's cache, which on a loaded disk takes tens of milliseconds: files of
// 1 MiB share one per 256 of them, as small files do, not one per 64.
constexpr std::size_t kSettleFiles = 256;
constexpr std::uint64_t kSettleBytes = 256ULL * 1024 * 1024;

// The writer's own state; lives on the writer thread only.
class Writer {
public:
 Writer(base::Sender<WriterEvent> events, std::unique_ptr<RunStore> store, GuardConfig guard,
        std::shared_ptr<const Clock> clock, EngineTuning tuning,
        std::shared_ptr<DataBuffers> buffers)
     : events_(std::move(events)),
       guard_(std::move(guard)),
       store_(std::move(store)),
       clock_(std::move(clock)),
       tuning_(tuning),
       buffers_(std::move(buffers)) {}

 // Carries out commands until every sender is gone, then hands the store back.
 std::unique_ptr<RunStore> run(base::Receiver<WriterCommand>& commands) {
   for (;;) {
     auto next = commands.recv();
     auto* command = std::get_if<WriterCommand>(&next);
     if (command == nullptr) break;
     handle(std::move(*command));
   }
   fail_current(WriteFailure::aborted());
   current_.reset();
   settle();
   round_.reset();
   // Nothing more is written to a destination that went away.
   if (dirty_ && !gone_) {
     if (auto r = store_->commit_journal(); r) {
       dirty_ = false;
     } else {
       LK_WARN(kWriterTarget, "final journal commit failed",
               {"error", base::log::display(r.error())});
     }
   }
   pending_.reset();
   events_.reset();
   return std::move(store_);
 }

private:
  struct Current {
    DevicePath path;
    bool failed = false;
    std::uint64_t bytes = 0;
  };

  void emit(WriterEvent::Variant event) {
    (void)events_.send(WriterEvent{std::move(event)});
  }

  void set_pending(BackupError error) {
    if (!pending_)
      pending_ = std::move(error);
  }

  void handle(WriterCommand command) {
    if (!round_ || clock_->mono_now() - round_started_ >= kRoundAge)
      renew_round();
    std::visit([this](auto &c) { on(c); }, command.v);
  }

  // The folders that the store holds are checked once per settle of files and
  // once per device request, not once per path; a device that stalls within a
  // batch does not stretch a round past kRoundAge.
  void renew_round() {
    round_.reset();
    if (guard_.fs) {
      round_.emplace(*guard_.fs);
      round_started_ = clock_->mono_now();
    }
  }

  void on(WriterCommand::BeginFile &c) {
    fail_current(WriteFailure::aborted());
    current_ = Current{std::move(c.target), false};
    if (gone_) {
      fail_current(WriteFailure::aborted());
      return;
    }
    if (status_ == BatchStatus::NoSpace) {
      fail_current(WriteFailure::no_space(batch_free_));
      return;
    }
    if (measure_due_at_begin())
      measure();
    if (last_free_ < guard_.threshold) {
      fail_current(WriteFailure::no_space(last_free_));
      return;
    }
    if (auto r = store_->begin_file(current_->path); !r)
      fail_current(classify(r.error()));
  }

  void on(WriterCommand::FileData &c) {
    if (!current_ || current_->failed) {
      buffers_->give(std::move(c.bytes));
      return;
    }
    if (auto r = store_->write_file_data(c.bytes); !r) {
      fail_current(classify(r.error()));
      return;
    }
    current_->bytes = sat_add(current_->bytes, c.bytes.size());
    written_since_ = sat_add(written_since_, c.bytes.size());
    buffers_->give(std::move(c.bytes));
    if (!measure_due())
      return;
    measure();
    if (last_free_ < guard_.threshold)
      fail_current(WriteFailure::no_space(last_free_));
  }

  void on(WriterCommand::FinishFile &) {
    if (!current_)
      return;
    if (current_->failed) {
      current_.reset();
      return;
    }
    auto r = store_->finish_file_later();
    if (!r) {
      fail_current(classify(r.error()));
      current_.reset();
      return;
    }
    DevicePath path = std::move(current_->path);
    const std::uint64_t bytes = current_->bytes;
    current_.reset();
    if (*r) {
      settle();
      dirty_ = true;
      emit(WriterEvent::FileDone{std::move(path), std::move(**r)});
      return;
    }
    unsettled_.push_back(std::move(path));
    unsettled_bytes_ = sat_add(unsettled_bytes_, bytes);
    if (unsettled_.size() >= kSettleFiles || unsettled_bytes_ >= kSettleBytes)
      settle();
  }

  // Makes the finished files durable together and answers each, in finishing
  // order.
  void settle() {
    if (unsettled_.empty())
      return;
    auto results = store_->settle_files();
    for (auto &result : results) {
      if (unsettled_.empty())
        break;
      DevicePath path = std::move(unsettled_.front());
      unsettled_.pop_front();
      if (result) {
        dirty_ = true;
        emit(WriterEvent::FileDone{std::move(path), std::move(*result)});
      } else {
        WriteFailure failure = classify(result.error());
        note_failure(failure);
        journal_lost_upload(path, failure);
        emit(WriterEvent::FileDone{std::move(path),
                                   unexpected(std::move(failure))});
      }
    }
    // A store that answered fewer files than it was given lost the rest.
    for (; !unsettled_.empty(); unsettled_.pop_front())
      emit(WriterEvent::FileDone{std::move(unsettled_.front()),
                                 unexpected(WriteFailure::aborted())});
    unsettled_bytes_ = 0;
    renew_round();
  }

  void on(WriterCommand::AbortFile &) {
    fail_current(WriteFailure::aborted());
    current_.reset();
  }

  void on(WriterCommand::JournalAddedFile &c) {
    if (auto r = store_->journal_added_file(c.target, c.size); r)
      dirty_ = true;
    else
      set_pending(store_failure(std::move(r.error())));
  }

  void on(WriterCommand::EndBatch &) {
    fail_current(WriteFailure::aborted());
    current_.reset();
    settle();
    if (dirty_) {
      if (auto r = store_->commit_journal(); r)
        dirty_ = false;
      else
        set_pending(store_failure(std::move(r.error())));
    }
    std::optional<BatchStatus> status = status_;
    if (!status && pending_)
      status = BatchStatus::Io;
    std::optional<BackupError> fatal = std::move(pending_);
    pending_.reset();
    status_.reset();
    round_.reset();
    emit(WriterEvent::BatchDone{status, std::move(fatal), last_free_});
  }

  void on(WriterCommand::CommitRecords &c) {
    settle();
    for (auto &record : c.records) {
      if (auto r = store_->journal_record(std::move(record)); !r) {
        emit(WriterEvent::Ack{unexpected(store_failure(std::move(r.error())))});
        return;
      }
      dirty_ = true;
    }
    emit(WriterEvent::Ack{commit()});
  }

  void on(WriterCommand::StageRecords &c) {
    settle();
    for (auto &record : c.records) {
      if (auto r = store_->journal_record(std::move(record)); r)
        dirty_ = true;
      else
        set_pending(store_failure(std::move(r.error())));
    }
  }

  void on(WriterCommand::WriteMetadataFile &c) {
    settle();
    if (auto r = store_->write_metadata_file(c.target, c.bytes); !r) {
      emit(WriterEvent::Ack{unexpected(store_failure(std::move(r.error())))});
      return;
    }
    dirty_ = true;
    emit(WriterEvent::Ack{commit()});
  }

  void on(WriterCommand::FsRequest &c) {
    settle();
    const bool journaled = c.request.changes_snapshot();
    if (gone_) {
      emit(WriterEvent::Fs{unexpected(destination_gone())});
      return;
    }
    renew_round();
    auto reply = store_->apply_device_request(std::move(c.request));
    renew_round();
    if (!reply) {
      emit(WriterEvent::Fs{unexpected(store_failure(std::move(reply.error())))});
      return;
    }
    // A request that failed here because the destination went away ends the run, as a write
    // that met it does.
    if (const auto *r = std::get_if<FsReply::Reply>(&reply->v);
        r != nullptr && r->status.kind == FileOpStatus::Kind::Io && store_->destination_gone()) {
      gone_ = true;
      emit(WriterEvent::Fs{unexpected(destination_gone())});
      return;
    }
    if (journaled) {
      dirty_ = true;
      if (auto r = commit(); !r) {
        emit(WriterEvent::Fs{unexpected(std::move(r.error()))});
        return;
      }
    }
    emit(WriterEvent::Fs{std::move(*reply)});
  }

  // Commits when something is staged; success at once otherwise.
  Result<void, BackupError> commit() {
    if (!dirty_)
      return {};
    if (auto r = store_->commit_journal(); !r)
      return unexpected(store_failure(std::move(r.error())));
    dirty_ = false;
    return {};
  }

  static BackupError destination_gone() {
    return BackupError::of(BackupError::Kind::DestinationNotFound);
  }

  // A failure of the store, or the destination's absence when that is what it met (a disk
  // pulled): from then on nothing more is written, and the run ends at once.
  BackupError store_failure(StoreError error) {
    if (!gone_ && (error.is<StoreError::Io>() || error.is<StoreError::InUse>()) &&
        store_->destination_gone())
      gone_ = true;
    if (gone_) return destination_gone();
    if (volume_full(error)) return BackupError::critical_space(free_now());
    return from_store_error(std::move(error));
  }

  static bool volume_full(const StoreError &error) {
    const auto *io = error.get_if<StoreError::Io>();
    return (io != nullptr && io->source.is_disk_full()) || error.is<StoreError::NoSpace>();
  }

  // The free space as the volume refused a write for want of it, or none when it cannot be
  // measured then: the guard's last sample tells how much was free before, not why it failed.
  std::optional<std::uint64_t> free_now() {
    if (!guard_.fs)
      return std::nullopt;
    auto free = guard_.fs->free_space(guard_.destination);
    if (!free) {
      LK_WARN(kGuardTarget, "free space could not be measured after a full volume's refusal",
              {"error", base::log::display(free.error())});
      return std::nullopt;
    }
    last_free_ = free->available;
    last_measured_ = clock_->mono_now();
    written_since_ = 0;
    return free->available;
  }

  void fail_current(WriteFailure failure) {
    if (!current_ || current_->failed)
      return;
    // Files finished before this one are answered before it.
    settle();
    current_->failed = true;
    if (auto r = store_->abort_file(); !r)
      LK_WARN(kWriterTarget, "could not delete a part file",
              {"error", base::log::display(r.error())});
    note_failure(failure);
    journal_lost_upload(current_->path, failure);
    emit(WriterEvent::FileDone{current_->path, unexpected(std::move(failure))});
  }

  // A file the device sent that the destination failed to land is lost to the run until the
  // device sends it again: journaled as it happens, so that the journal says so however the
  // attempt ends. A file the device could not read, or one the run gave up, is no loss here.
  void journal_lost_upload(const DevicePath &path, const WriteFailure &failure) {
    if (failure.kind == WriteFailure::Kind::Aborted)
      return;
    std::string why = !failure.held.empty() ? failure.held
                      : failure.kind == WriteFailure::Kind::NoSpace
                          ? std::string("the destination has no room for it")
                          : failure.text;
    store::Record::Refused record{path.text, std::nullopt, std::move(why),
                                  !failure.held.empty()};
    if (auto r = store_->journal_record(std::move(record)); r)
      dirty_ = true;
  }

  void note_failure(const WriteFailure &failure) {
    switch (failure.kind) {
    case WriteFailure::Kind::NoSpace:
      // The later files of the batch are refused with the figure of the one that failed.
      if (status_ != BatchStatus::NoSpace)
        batch_free_ = failure.free;
      status_ = BatchStatus::NoSpace;
      break;
    case WriteFailure::Kind::Write:
      if (!status_)
        status_ = BatchStatus::Io;
      break;
    case WriteFailure::Kind::Aborted:
      break;
    }
  }

  WriteFailure classify(const StoreError &error) {
    if (volume_full(error))
      return WriteFailure::no_space(free_now());
    if (const auto *cs = error.get_if<StoreError::CriticalSpace>())
      return WriteFailure::no_space(cs->free);
    if (error.is<StoreError::Cancelled>())
      return WriteFailure::aborted();
    if (const BackupError failure = store_failure(error); gone_) {
      set_pending(failure);
      return WriteFailure::aborted();
    }
    WriteFailure failure = WriteFailure::write(error.display());
    // The run's own answer for a file in use, denied or held: busy, as any store error of the
    // kind becomes (on Windows a held file refuses its replacement as access denied).
    if (const auto *in_use = error.get_if<StoreError::InUse>())
      failure.held = store::path_text(in_use->path);
    return failure;
  }

  bool measure_due() const {
    return !last_measured_ || written_since_ >= tuning_.guard_bytes ||
           clock_->mono_now() - *last_measured_ >= tuning_.guard_interval;
  }

  // A file is measured for before it starts unless the last measurement left
  // more room above the threshold than the writer may write, and time may pass,
  // before its next one: then no file can start below the threshold unseen
  // except by another program filling the disk that fast.
  bool measure_due_at_begin() const {
    if (measure_due())
      return true;
    const std::uint64_t room = sat_add(sat_add(guard_.threshold, tuning_.guard_bytes),
                                       written_since_);
    return last_free_ < room;
  }

  void measure() {
    if (guard_.fs) {
      auto free = guard_.fs->free_space(guard_.destination);
      if (free) {
        last_free_ = free->available;
      } else {
        LK_WARN(kGuardTarget,
                "free space could not be measured; keeping the last value",
                {"error", base::log::display(free.error())});
        if (!last_measured_)
          last_free_ = std::numeric_limits<std::uint64_t>::max();
      }
    } else if (!last_measured_) {
      last_free_ = std::numeric_limits<std::uint64_t>::max();
    }
    last_measured_ = clock_->mono_now();
    written_since_ = 0;
  }

  base::Sender<WriterEvent> events_;
  GuardConfig guard_;
  std::uint64_t last_free_ = 0;
  std::optional<base::Instant> last_measured_;
  std::uint64_t written_since_ = 0;
  std::optional<Current> current_;
  std::deque<DevicePath> unsettled_;
  std::uint64_t unsettled_bytes_ = 0;
  std::optional<BackupError> pending_;
  std::unique_ptr<RunStore> store_;
  bool dirty_ = false;
  std::optional<BatchStatus> status_;
  // While the batch status is NoSpace: the free bytes of the failure that set it.
  std::optional<std::uint64_t> batch_free_;
  // The destination went away: nothing more is written.
  bool gone_ = false;
  std::shared_ptr<const Clock> clock_;
  EngineTuning tuning_;
  std::shared_ptr<DataBuffers> buffers_;
  std::optional<store::CheckRound> round_;
  base::Instant round_started_{};
  static constexpr std::chrono::seconds kRoundAge{1};
};

BackupError writer_ended() {
  return BackupError::internal(std::string(kWriterEnded));
}

} // namespace

struct WriterThread::Shared {
  std::atomic<bool> panicked{false};
  std::unique_ptr<RunStore> store; // the thread's result
};

base::ByteBuffer DataBuffers::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      auto out = std::move(free_.back());
      free_.pop_back();
      return out;
    }
  }
  base::ByteBuffer out;
  out.reserve(capacity_);
  return out;
}

void DataBuffers::give(base::ByteBuffer buffer) {
  if (buffer.capacity() < capacity_) return;
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (free_.size() < kKeep) free_.push_back(std::move(buffer));
}

WriterThread::WriterThread(std::optional<WriterSender> sender, WriterReceiver events,
                           std::thread thread, std::shared_ptr<Shared> shared,
                           std::shared_ptr<DataBuffers> buffers)
    : sender_(std::move(sender)),
      events_(std::move(events)),
      thread_(std::move(thread)),
      shared_(std::move(shared)),
      buffers_(std::move(buffers)) {}

WriterThread::WriterThread(WriterThread &&) noexcept = default;

WriterThread &WriterThread::operator=(WriterThread &&other) noexcept {
  if (this != &other) {
    sender_.reset();
    if (thread_.joinable())
      thread_.join();
    sender_ = std::move(other.sender_);
    events_ = std::move(other.events_);
    thread_ = std::move(other.thread_);
    shared_ = std::move(other.shared_);
    buffers_ = std::move(other.buffers_);
  }
  return *this;
}

WriterThread::~WriterThread() {
  sender_.reset();
  if (thread_.joinable())
    thread_.join();
}

Result<WriterThread, BackupError>
WriterThread::start(std::unique_ptr<RunStore> store, GuardConfig guard,
                    std::shared_ptr<const Clock> clock, EngineTuning tuning) {
  if (!clock)
    clock = Clock::real();
  // A sender held back by a full channel goes on once half of it is done: with small files
  // (three commands each) the two threads would otherwise take turns command by command.
  auto [command_tx, command_rx] = base::make_channel<WriterCommand>(8, 4);
  auto [event_tx, event_rx] = base::make_channel<WriterEvent>();
  auto shared = std::make_shared<Shared>();
  auto buffers = std::make_shared<DataBuffers>(kDataBufferCapacity);
  auto body = [commands = std::move(command_rx), events = std::move(event_tx),
               store = std::move(store), guard = std::move(guard), clock, tuning, shared,
               buffers]() mutable {
    try {
      // The writer (and with it the run store and its run lock) is gone before
      // a panic is reported, whatever the body threw.
      Writer writer(std::move(events), std::move(store), std::move(guard), std::move(clock), tuning,
                    std::move(buffers));
      shared->store = writer.run(commands);
    } catch (...) {
      shared->panicked = true;
      commands.reset();
      throw;
    }
    commands.reset();
  };
  auto thread = base::spawn_named("lk-backup-writer", std::move(body));
  if (!thread)
    return unexpected(BackupError::internal(fmt::format(
        "cannot start the writer thread: {}", thread.error().message())));
  return WriterThread(std::optional<WriterSender>(std::move(command_tx)), std::move(event_rx),
                      std::move(*thread), std::move(shared), std::move(buffers));
}

Result<std::unique_ptr<RunStore>, BackupError> WriterThread::stop() {
  sender_.reset();
  if (!thread_.joinable())
    return unexpected(BackupError::internal("writer already stopped"));
  thread_.join();
  if (shared_->panicked)
    return unexpected(BackupError::internal("the writer thread panicked"));
  if (!shared_->store)
    return unexpected(BackupError::internal("writer already stopped"));
  return std::move(shared_->store);
}

Result<void, BackupError> send_writer_command(const WriterSender &sender,
                                              WriterCommand command) {
  if (!sender.send(std::move(command)))
    return unexpected(writer_ended());
  return {};
}

Result<void, BackupError>
send_writer_command(const std::optional<WriterSender> &sender,
                    WriterCommand command) {
  if (!sender)
    return unexpected(writer_ended());
  return send_writer_command(*sender, std::move(command));
}

Result<std::optional<WriterEvent>, BackupError>
recv_writer_answer(WriterReceiver &events, nanoseconds slice) {
  auto next = events.recv_for(slice);
  if (auto *event = std::get_if<WriterEvent>(&next))
    return std::optional<WriterEvent>(std::move(*event));
  if (std::get<base::RecvError>(next) == base::RecvError::Timeout)
    return std::optional<WriterEvent>();
  return unexpected(writer_ended());
}

Result<void, BackupError> wait_for_ack(WriterReceiver &events,
                                       AttemptProgress &progress) {
  for (;;) {
    auto next = recv_writer_answer(events, progress.tuning.writer_slice);
    if (!next)
      return unexpected(std::move(next.error()));
    if (!*next) {
      maybe_report_progress(progress);
      continue;
    }
    if (auto *ack = std::get_if<WriterEvent::Ack>(&(*next)->v))
      return std::move(ack->result);
    LK_DEBUG(kSessionTarget,
             "writer event while waiting for an acknowledgement",
             {"other", base::log::dbg(**next)});
  }
}

base::FmtResult WriterEvent::describe(base::Formatter &f) const {
  return std::visit(
      [&](const auto &e) -> base::FmtResult {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, FileDone>) {
          auto s = base::DebugStruct(f, "FileDone");
          s.field("path", e.path);
          if (e.result)
            s.field("result", *e.result);
          else
            s.field("result", e.result.error());
          return s.finish();
        } else if constexpr (std::is_same_v<T, BatchDone>) {
          std::optional<std::string_view> status;
          if (e.status)
            status = *e.status == BatchStatus::Io ? "Io" : "NoSpace";
          return base::DebugStruct(f, "BatchDone")
              .field("status", status)
              .field("fatal", e.fatal)
              .field("free", e.free)
              .finish();
        } else if constexpr (std::is_same_v<T, Ack>) {
          auto s = base::DebugStruct(f, "Ack");
          if (e.result)
            s.field("result", base::Bare{"Ok"});
          else
            s.field("result", e.result.error());
          return s.finish();
        } else {
          auto s = base::DebugStruct(f, "Fs");
          if (e.result)
            s.field("result", *e.result);
          else
            s.field("result", e.result.error());
          return s.finish();
        }
      },
      v);
}

} // namespace lk::backup
