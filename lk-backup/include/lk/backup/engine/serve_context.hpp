// The serve loop's state for one device session: what the loop, the upload
// handling, the notification handling and the writer-answer handling share on
// the session thread, the result of one served message, and the small pieces
// every request reply goes through.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lk/backup/engine/errors.hpp"
#include "lk/backup/engine/notification_queue.hpp"
#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/progress.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/backup/engine/writer.hpp"
#include "lk/base/channel.hpp"
#include "lk/base/time.hpp"
#include "lk/devicelink/connection.hpp"
#include "lk/store/journal/record.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::backup {

inline constexpr std::size_t kWriterBufferBytes = 1'048'576;
inline constexpr std::size_t kCaptureLimit = 8'388'608;
// What "large" answers GetFreeDiskSpace with: 20 TiB.
inline constexpr std::uint64_t kLargeFreeSpace = 21'990'232'555'520ULL;

// The result of handling one DeviceLink message, and the serve loop's end.
struct ServeStep {
  struct Continue {};
  struct Finished {
    FinalResult result;
  };
  struct DeviceDisconnected {};
  struct LinkLost {
    std::string text;
  };
  struct Cancelled {
    bool skip_disconnect = false;
  };
  struct SyncCancelRequested {};
  struct Failed {
    bool skip_disconnect = false;
    bool resumable = true;
    BackupError error;
  };
  using Value = std::variant<Continue, Finished, DeviceDisconnected, LinkLost, Cancelled,
                             SyncCancelRequested, Failed>;
  Value value;

  [[nodiscard]] static ServeStep go_on() { return {Continue{}}; }
  [[nodiscard]] static ServeStep failed(bool skip_disconnect, bool resumable, BackupError e) {
    return {Failed{skip_disconnect, resumable, std::move(e)}};
  }
  [[nodiscard]] static ServeStep cancelled(bool skip_disconnect) {
    return {Cancelled{skip_disconnect}};
  }
  [[nodiscard]] bool is_continue() const { return std::holds_alternative<Continue>(value); }
  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&value);
  }
  base::FmtResult describe(base::Formatter& f) const;
};

enum class FileState : std::uint8_t { None, Kept, NotKept };

struct CurrentUpload {
  std::string_view domain = "other";
  std::uint64_t bytes = 0;
  FileState state = FileState::None;
};

// Where the bytes of the file being received go.
struct FileSink {
  struct None {};
  struct Stream {
    base::ByteBuffer pending;
    std::optional<std::vector<std::uint8_t>> capture;
    std::uint64_t sequence = 0;
    bool failed = false;
  };
  struct Skip {};
  struct Discard {
    DevicePath target;
    std::uint64_t bytes = 0;
  };
  std::variant<None, Stream, Skip, Discard> value;

  template <class T>
  [[nodiscard]] T* get() {
    return std::get_if<T>(&value);
  }
  [[nodiscard]] bool is_none() const { return std::holds_alternative<None>(value); }
};

struct PendingFile {
  DevicePath target;
  std::optional<std::vector<std::uint8_t>> capture;
  std::uint64_t sequence = 0;
  bool read_failed = false;
  ScreeningCategory category = ScreeningCategory::K1Metadata;
  std::optional<EarlyReadFile> early_read;
};

struct BatchVerdict {
  struct Ok {};
  struct CriticalSpace {
    std::optional<std::uint64_t> free;  // none: not measured as the file failed
  };
  struct TargetRefused {};
  std::variant<Ok, CriticalSpace, TargetRefused> value;

  [[nodiscard]] bool is_ok() const { return std::holds_alternative<Ok>(value); }
};

struct EarlyReadReport {
  EarlyReadFile kind;
  KeptOutcome outcome;
};

// The state of one upload exchange; reset when the next one starts.
struct UploadBatch {
  BatchVerdict verdict;
  // The last kept file outgrew a small buffer: the next one starts with a full one.
  bool large_files = false;
  std::deque<PendingFile> pending_files;
  std::vector<EarlyReadReport> early_read_reports;
  std::vector<store::Record> queued_records;
  FileSink sink;
  CurrentUpload current_file;
  std::uint64_t kept_sequence = 0;
};

// Counts since the last summary line.
struct UploadSummary {
  std::uint64_t batches = 0;
  std::uint64_t files = 0;
  std::uint64_t kept = 0;
  std::uint64_t discarded = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t bytes = 0;
  std::set<std::string_view> domains;  // static names
  std::optional<base::Instant> last_line_at;
};

struct InFlight {
  std::string_view domain;
  std::uint64_t bytes = 0;
};

// The first uploaded Status.plist of the session that could be read.
using DeviceVerdictInfo = store::StatusPlist;

// The writer as the serve loop reaches it.
struct WriterLink {
  const WriterSender* commands = nullptr;
  WriterReceiver* events = nullptr;
  // Where full data buffers come from; none: each is allocated.
  DataBuffers* buffers = nullptr;
};

struct ServeContext {
  ServeContext(const FormatsPort& formats, WriterLink writer, AttemptProgress& progress,
               NotificationReceiver* notifications, const wire::CancelToken& token)
      : formats(formats),
        writer(writer),
        progress(progress),
        notifications(notifications),
        token(token) {}

  const FormatsPort& formats;
  WriterLink writer;
  AttemptProgress& progress;
  NotificationReceiver* notifications;  // null: the session goes on without them
  const wire::CancelToken& token;
  bool free_space_actual = false;
  UploadBatch batch;

  // Kept by the writer-event handling.
  std::optional<DeviceVerdictInfo> device_verdict;
  std::optional<store::StatusPlist> last_status_plist;
  std::vector<std::string> unreadable_ids;
  bool manifest_plist_seen = false;
  bool manifest_db_seen = false;
  bool manifest_received_queued = false;
  bool backup_encrypted = false;
  // The session's mode report, amended from the device's first Status.plist.
  ModeReport* mode_report = nullptr;

  bool resuming = false;
  std::optional<bool> password_protected;

  // Discarded files and bytes, the kept files by category, virtual moves and
  // removals.
  ScreeningTally screening;

  bool uploads_started = false;
  bool moves_journaled = false;
  bool device_cancel_requested = false;
  UploadSummary summary;
  std::optional<base::Instant> batch_started;
};

// Sends one status reply: Continue, Cancelled (skip) for a cancelled transport,
// else LinkLost with the error's text.
[[nodiscard]] ServeStep send_status_reply(devicelink::DeviceLinkChannel& channel,
                                          const devicelink::DlStatus& reply);
// The same for a failure the serve code built itself: counted in host_errors.
[[nodiscard]] ServeStep send_error_reply(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                                         devicelink::DlFileError kind);

// The backup-folder target of a device path, or none after the refusal was
// logged and reported; the caller answers Generic.
[[nodiscard]] std::optional<DevicePath> resolve_request_path(ServeContext& ctx,
                                                             std::string_view device_path);

// "<UDID>/rest" or "<UDID>".
[[nodiscard]] std::string mask_device_path(std::string_view device_path);

// Writes the summary line (when anything was received or a file is in flight)
// and empties the counts.
void upload_summary(UploadSummary& summary, std::optional<InFlight> in_flight, base::Instant now);

// Counts one reply of a failure in host_errors.
void count_host_error(AttemptProgress& progress);

}  // namespace lk::backup
