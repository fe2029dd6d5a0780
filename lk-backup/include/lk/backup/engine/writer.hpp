// The writer thread: while a device session runs, every write into the run
// store goes through it. Commands arrive over a channel bounded at 8 and are
// carried out in arrival order; answers leave over an unbounded channel. It
// keeps the run's free-space guard.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lk/backup/engine/errors.hpp"
#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/progress.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/backup/engine/tuning.hpp"
#include "lk/base/bytes.hpp"
#include "lk/base/channel.hpp"
#include "lk/base/result.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/record.hpp"

namespace lk::backup {

struct WriterCommand {
  struct BeginFile {
    DevicePath target;
  };
  struct FileData {
    base::ByteBuffer bytes;
  };
  struct FinishFile {};
  struct AbortFile {};
  struct JournalAddedFile {
    DevicePath target;
    std::uint64_t size = 0;
  };
  struct EndBatch {};
  struct CommitRecords {
    std::vector<store::Record> records;
  };
  struct StageRecords {
    std::vector<store::Record> records;
  };
  struct WriteMetadataFile {
    DevicePath target;
    std::vector<std::uint8_t> bytes;
  };
  struct FsRequest {
    DeviceRequest request;
  };
  using Variant = std::variant<BeginFile, FileData, FinishFile, AbortFile,
                               JournalAddedFile, EndBatch, CommitRecords,
                               StageRecords, WriteMetadataFile, FsRequest>;
  Variant v;
};

// The status a batch is answered with; the writer only ever sets Io and
// NoSpace.
enum class BatchStatus : std::uint8_t { Io, NoSpace };

struct WriterEvent {
  struct FileDone {
    DevicePath path;
    Result<KeptOutcome, WriteFailure> result;
  };
  struct BatchDone {
    std::optional<BatchStatus> status;
    std::optional<BackupError> fatal;
    std::uint64_t free = 0;
  };
  struct Ack {
    Result<void, BackupError> result;
  };
  struct Fs {
    Result<FsReply, BackupError> result;
  };
  using Variant = std::variant<FileDone, BatchDone, Ack, Fs>;
  Variant v;

  base::FmtResult describe(base::Formatter &f) const;
};

using WriterSender = base::Sender<WriterCommand>;
using WriterReceiver = base::Receiver<WriterEvent>;

// The free-space guard's inputs.
struct GuardConfig {
  store::Path destination; // the run's "snapshotPath"
  std::shared_ptr<store::StoreFs> fs;
  std::uint64_t threshold = 0; // "criticalFreeBytes"; 0 never fires
};

// The room of a full data buffer: the serve loop's 1 MiB and one more piece of the upload
// stream (64 KiB), which it appends before it sends the buffer.
inline constexpr std::size_t kDataBufferCapacity = 1'048'576 + 65'536;

// Full-size data buffers that the writer gives back once their bytes are written, for the
// serve loop to fill again: memory that stays mapped instead of a fresh allocation (and its
// page faults) per MiB received. Keeps a few; shared by both threads.
class DataBuffers {
 public:
  static constexpr std::size_t kKeep = 4;
  explicit DataBuffers(std::size_t capacity) : capacity_(capacity) {}
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // An empty buffer with room for capacity() bytes.
  [[nodiscard]] base::ByteBuffer take();
  // Kept when it has the full room and fewer than kKeep wait; freed otherwise.
  void give(base::ByteBuffer buffer);

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::vector<base::ByteBuffer> free_;
};

// The running writer: the session's ends of both channels and the thread that
// owns the run store until it is stopped.
class WriterThread {
public:
  WriterThread(WriterThread &&) noexcept;
  WriterThread &operator=(WriterThread &&) noexcept;
  ~WriterThread();

  // Starts "lk-backup-writer" owning `store`. Fails with Internal "cannot start
  // the writer thread: {}"; the store is then lost with the failed start.
  [[nodiscard]] static Result<WriterThread, BackupError>
  start(std::unique_ptr<RunStore> store, GuardConfig guard,
        std::shared_ptr<const Clock> clock = nullptr, EngineTuning tuning = {});

  [[nodiscard]] WriterSender &sender() { return *sender_; }
  [[nodiscard]] WriterReceiver &events() { return events_; }
  // Where the writer gives written data buffers back.
  [[nodiscard]] DataBuffers& buffers() { return *buffers_; }
  // Gives the command sender up (the writer ends once every copy is gone).
  void drop_sender() { sender_.reset(); }
  // Drops the sender, joins the thread and takes the run store back: Internal
  // "writer already stopped" without a thread, "the writer thread panicked"
  // when its body threw.
  [[nodiscard]] Result<std::unique_ptr<RunStore>, BackupError> stop();

private:
  struct Shared;
  WriterThread(std::optional<WriterSender> sender, WriterReceiver events, std::thread thread,
               std::shared_ptr<Shared> shared, std::shared_ptr<DataBuffers> buffers);

  std::optional<WriterSender> sender_;
  WriterReceiver events_;
  std::thread thread_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<DataBuffers> buffers_;
};

// Sends one command, blocking while 8 wait. Internal "the writer thread ended
// unexpectedly" when the writer has ended or the sender was given up; the
// command is dropped.
[[nodiscard]] Result<void, BackupError>
send_writer_command(const std::optional<WriterSender> &sender,
                    WriterCommand command);
[[nodiscard]] Result<void, BackupError>
send_writer_command(const WriterSender &sender, WriterCommand command);
// Waits one slice for the next event: the event, none when the slice passed, or
// Internal "the writer thread ended unexpectedly" once the writer ended and
// every event was taken.
[[nodiscard]] Result<std::optional<WriterEvent>, BackupError>
recv_writer_answer(WriterReceiver &events,
                   nanoseconds slice = std::chrono::seconds(1));
// Waits for the next Ack and gives its result; ticks the progress throttle on
// empty slices and drops (logging) other events.
[[nodiscard]] Result<void, BackupError> wait_for_ack(WriterReceiver &events,
                                                     AttemptProgress &progress);

} // namespace lk::backup
