// The run journal "journal.lkj": one self-checking line per record,
//   "{crc32c:08x} {seq} {json}\n"
// where the checksum covers "{seq} {json}". Records are staged in memory and committed in
// batches, each commit one append and one flush to disk; a read trusts the file only up to
// its first flaw and reports the rest as a torn tail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/record.hpp"
#include "lk/store/journal/state.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

// The complete line, line feed included.
[[nodiscard]] Result<std::string, StoreError> encode_journal_line(std::uint64_t seq,
                                                                  const Record& record);

// One line without its line feed; none when it is not a well-formed, checksummed record.
[[nodiscard]] std::optional<std::pair<std::uint64_t, Record>> decode_journal_line(
    std::string_view line);

// How far the device part of the run got.
enum class DeviceProgress : std::uint8_t {
  NotStarted = 0,
  UploadStarted = 1,
  ManifestReceived = 2,
  FailedAfterManifest = 3,
};
[[nodiscard]] std::string_view variant_name(DeviceProgress progress);
[[nodiscard]] DeviceProgress device_progress_of(const JournalState& state);

struct JournalRead {
  JournalState state;
  JournalHeader header;
  std::vector<std::pair<std::uint64_t, Record>> records;  // lines 1, 2, ... of the valid prefix
  std::uint64_t tail_len = 0;
  DeviceProgress device_progress = DeviceProgress::NotStarted;
  std::vector<std::uint8_t> valid_bytes;
  std::uint64_t valid_len = 0;

  base::FmtResult describe(base::Formatter& f) const;
};

// The oldest line that a resume token of this journal may name and still be current. A token
// is stale once another attempt has gone on with the run after the line it names. Lines that the
// token's own attempt committed after it are not: such an attempt may have been told over while
// a commit of it was still on its way (a destination that stopped answering), and the host was
// told of that attempt's end. A line after an attempt's end is no attempt's own, and leaves
// every earlier token stale.
[[nodiscard]] std::uint64_t current_token_floor(
    const std::vector<std::pair<std::uint64_t, Record>>& records);

struct OpenedJournal;

// The open journal of one run folder; one owner at a time. It holds the file open for
// writing from its creation or its opening on, so that a reader
// (a plan, a discard, another program's start, a scanner) meets a sharing violation instead
// of making a commit fail; see release_journal_file for when it must let go.
class Journal {
 public:
  [[nodiscard]] const JournalState& state() const { return state_; }
  [[nodiscard]] const Path& path() const { return path_; }
  [[nodiscard]] const JournalHeader& header() const { return header_; }
  [[nodiscard]] std::string_view staged() const { return staged_; }
  [[nodiscard]] std::uint64_t next_seq() const { return next_seq_; }
  [[nodiscard]] std::uint64_t last_committed_seq() const { return last_committed_seq_; }
  [[nodiscard]] bool poisoned() const { return poisoned_; }
  // Whether it holds its file open now (from its making or opening until it lets go).
  [[nodiscard]] bool holds_file() const { return writer_ != nullptr; }
  // A check that every commit that writes makes first (for a run: that its lock file and its
  // journal are still the files it holds). Its failure holds back what is staged, and everything
  // after it, and is the commit's answer.
  void guard_commits(std::function<Result<void, StoreError>()> guard) {
    commit_guard_ = std::move(guard);
  }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  Journal(JournalState state, Path path, JournalHeader header, std::uint64_t next_seq,
          std::uint64_t last_committed_seq);

  friend Result<std::uint64_t, StoreError> append_record(Journal& journal, const Record& record);
  friend Result<void, StoreError> commit_journal(Journal& journal, const StoreFs& fs);
  friend StoreError hold_back_staged(Journal& journal, StoreError error);
  friend void release_journal_file(Journal& journal);
  friend Result<bool, IoError> journal_names_its_file(const Journal& journal, const StoreFs& fs);
  friend Result<Journal, StoreError> create_journal(const StoreFs& fs, const Path& path,
                                                    const JournalHeader& header);
  friend Result<OpenedJournal, StoreError> open_journal(const StoreFs& fs, const Path& path);

  JournalState state_;
  Path path_;
  std::string staged_;
  JournalHeader header_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t last_committed_seq_ = 0;
  bool poisoned_ = false;
  std::string poisoned_why_;
  // The file, held open for writing from its creation or opening until released.
  std::unique_ptr<FsWriter> writer_;
  std::function<Result<void, StoreError>()> commit_guard_;
};

// Stages the record as the next line and folds it into the state; touches no file. A header
// is refused: it only ever starts a journal.
[[nodiscard]] Result<std::uint64_t, StoreError> append_record(Journal& journal,
                                                              const Record& record);

// Appends the staged lines and flushes them to disk. A file the journal does not hold (it was
// reopened or let go) is opened at this commit (retried for a moment while a reader holds it)
// and kept open. After a failure the journal lets the file go and refuses every later commit
// until it is opened again.
[[nodiscard]] Result<void, StoreError> commit_journal(Journal& journal, const StoreFs& fs);

// For staged records that describe changes whose names could not be forced to disk: a record
// durable ahead of its names would be believed after a crash, so nothing staged (nor anything
// after it) is committed until the journal is opened again. Returns `error`, the failed flush.
[[nodiscard]] StoreError hold_back_staged(Journal& journal, StoreError error);

// Lets the file go; the next commit opens it again. Before anything moves, replaces or removes
// the journal or its folder (publishing, a discard, the removal of the resume state), before
// the run reads the file itself, and before the run lock is let go: the next holder must find
// the file free.
void release_journal_file(Journal& journal);

// Whether the journal's path still names the file it holds open; false while it holds none.
[[nodiscard]] Result<bool, IoError> journal_names_its_file(const Journal& journal,
                                                           const StoreFs& fs);

// What a run whose journal another program replaced or removed answers.
[[nodiscard]] StoreError journal_lost(const Path& path);

// A larger journal is refused as corrupt. A run of 100,000 files journals about 60 MB.
inline constexpr std::uint64_t kMaxJournalBytes = std::uint64_t{2} << 30;

// The piece in which a journal file is read; it grows only for a longer line.
inline constexpr std::size_t kJournalWindow = std::size_t{256} << 10;

// Where the valid prefix of a journal ends, and its header.
struct JournalScan {
  JournalHeader header;
  std::uint64_t valid_len = 0;
  std::uint64_t tail_len = 0;
  std::uint64_t last_seq = 0;  // of the last line of the valid prefix; 0 when only the header
};

// Called with each record of the valid prefix after the header, in order, and its line's text
// (without the line feed). A failed read may already have visited some records.
using JournalVisitor =
    std::function<void(std::uint64_t seq, Record&& record, std::string_view line)>;

// The reading rules of read_journal, with the file read in pieces and nothing kept: memory
// stays that of the longest line.
[[nodiscard]] Result<JournalScan, StoreError> scan_journal(const StoreFs& fs, const Path& path,
                                                           const wire::CancelToken* cancel,
                                                           const JournalVisitor& visit);

// read_journal without the records and the bytes, for readers that only want the state.
struct JournalSummary {
  JournalState state;
  JournalScan scan;
  DeviceProgress device_progress = DeviceProgress::NotStarted;
};
[[nodiscard]] Result<JournalSummary, StoreError> read_journal_state(
    const StoreFs& fs, const Path& path, const wire::CancelToken* cancel = nullptr);

// Reads the longest valid prefix. A token, when given, is asked every 1024 lines.
[[nodiscard]] Result<JournalRead, StoreError> read_journal(
    const StoreFs& fs, const Path& path, const wire::CancelToken* cancel = nullptr);

// What read_journal does once the file is in memory.
[[nodiscard]] Result<JournalRead, StoreError> parse_journal(
    std::vector<std::uint8_t> bytes, const wire::CancelToken* cancel = nullptr);

// A new journal file holding only the header line, flushed with its folder; the journal holds
// it from that moment on.
[[nodiscard]] Result<Journal, StoreError> create_journal(const StoreFs& fs, const Path& path,
                                                         const JournalHeader& header);

struct OpenedJournal {
  JournalRead read;
  Journal journal;
};

// Reads the journal, cuts a torn tail off the file, and continues after the last record,
// holding the file from then on (an open that a reader refuses is tried again for a moment).
[[nodiscard]] Result<OpenedJournal, StoreError> open_journal(const StoreFs& fs, const Path& path);

}  // namespace lk::store
