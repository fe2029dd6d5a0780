#include "lk/store/journal/journal.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "lk/base/log.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/folder_sync.hpp"
#include "lk/store/journal/crc32c.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/run_lock.hpp"

namespace lk::store {

namespace {

constexpr const char* kTarget = "lk_store::journal";
constexpr std::uint64_t kCancelEvery = 1024;

StoreError corrupt(std::string detail) { return StoreError::JournalCorrupt{std::move(detail)}; }

StoreError too_large(std::uint64_t len) {
  return corrupt("journal of " + std::to_string(len) + " bytes exceeds the limit of " +
                 std::to_string(kMaxJournalBytes));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly eight characters read as one hexadecimal number (one leading '+' allowed).
std::optional<std::uint32_t> parse_checksum(std::string_view token) {
  if (token.size() != 8) return std::nullopt;
  if (token[0] == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : token) {
    int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Decimal digits (one leading '+' allowed) that fit in 64 bits.
std::optional<std::uint64_t> parse_seq(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The line of a record; `repaired` tells that texts were written repaired, so the line
// does not read back as the record that was given.
std::string encode_line(std::uint64_t seq, const Record& record, bool& repaired) {
  std::string line;
  line.reserve(160);
  line.append(9, ' ');  // the checksum and its separator, filled in below
  line += std::to_string(seq);
  line += ' ';
  repaired = serialize_record(record, line).repaired;
  const std::uint32_t crc = crc32c_extend(0, line.data() + 9, line.size() - 9);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) line[static_cast<std::size_t>(i)] = kHex[(crc >> (28 - 4 * i)) & 0xF];
  line += '\n';
  return line;
}

Result<void, StoreError> sync_folder(const StoreFs& fs, const Path& file) {
  return sync_folder_names(fs, file.parent_path());
}

}  // namespace

std::string_view variant_name(DeviceProgress progress) {
  switch (progress) {
    case DeviceProgress::NotStarted:
      return "NotStarted";
    case DeviceProgress::UploadStarted:
      return "UploadStarted";
    case DeviceProgress::ManifestReceived:
      return "ManifestReceived";
    case DeviceProgress::FailedAfterManifest:
      return "FailedAfterManifest";
  }
  return "NotStarted";
}

DeviceProgress device_progress_of(const JournalState& state) {
  if (state.manifest_received)
    return state.device_error_code ? DeviceProgress::FailedAfterManifest
                                   : DeviceProgress::ManifestReceived;
  return state.upload_started ? DeviceProgress::UploadStarted : DeviceProgress::NotStarted;
}

Result<std::string, StoreError> encode_journal_line(std::uint64_t seq, const Record& record) {
  // Our writer cannot fail: records hold no value that JSON cannot express.
  bool repaired = false;
  return encode_line(seq, record, repaired);
}

std::optional<std::pair<std::uint64_t, Record>> decode_journal_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto crc = parse_checksum(line.substr(0, space));
  if (!crc) return std::nullopt;
  const std::string_view body = line.substr(space + 1);
  if (crc32c(body) != *crc) return std::nullopt;
  const auto space2 = body.find(' ');
  if (space2 == std::string_view::npos) return std::nullopt;
  const auto seq = parse_seq(body.substr(0, space2));
  if (!seq) return std::nullopt;
  auto record = deserialize_record(body.substr(space2 + 1));
  if (!record) return std::nullopt;
  return std::make_pair(*seq, std::move(*record));
}

std::uint64_t current_token_floor(const std::vector<std::pair<std::uint64_t, Record>>& records) {
  const std::uint64_t last = records.empty() ? 0 : records.back().first;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (std::holds_alternative<Record::AttemptStarted>(it->second.value)) return it->first;
    if (std::holds_alternative<Record::AttemptEnded>(it->second.value) && it->first != last)
      return last;
  }
  return last;
}

Journal::Journal(JournalState state, Path path, JournalHeader header, std::uint64_t next_seq,
                 std::uint64_t last_committed_seq)
    : state_(std::move(state)),
      path_(std::move(path)),
      header_(std::move(header)),
      next_seq_(next_seq),
      last_committed_seq_(last_committed_seq) {}

Result<std::uint64_t, StoreError> append_record(Journal& journal, const Record& record) {
  if (std::holds_alternative<Record::Header>(record.value))
    return make_unexpected(corrupt("a header can only start a journal"));
  const std::uint64_t seq = journal.next_seq_;
  bool repaired = false;
  std::string line = encode_line(seq, record, repaired);
  journal.staged_ += line;
  if (journal.next_seq_ != UINT64_MAX) ++journal.next_seq_;
  if (repaired) {
    // Fold what a later read will find, so the state never differs from a re-read.
    auto decoded = decode_journal_line(std::string_view(line).substr(0, line.size() - 1));
    if (decoded) {
      apply_record(journal.state_, decoded->second);
      return seq;
    }
  }
  apply_record(journal.state_, record);
  return seq;
}

Result<void, StoreError> commit_journal(Journal& journal, const StoreFs& fs) {
  // The journal on disk is whole up to its last commit: what stops it is the failure met then,
  // which a destination that went away or turned read-only keeps answering.
  if (journal.poisoned_)
    return make_unexpected(StoreError::Io{
        "commit", journal.path_, IoError::custom(IoErrorKind::Other, journal.poisoned_why_)});
  if (journal.staged_.empty()) return {};
  if (journal.commit_guard_) {
    if (auto allowed = journal.commit_guard_(); !allowed) {
      journal.poisoned_ = true;
      journal.poisoned_why_ = fmt::format("a commit was refused by its guard; reopen the journal ({})",
                                          allowed.error().display());
      journal.writer_.reset();
      return make_unexpected(std::move(allowed.error()));
    }
  }
  auto fail = [&](std::string_view op, IoError error) {
    StoreError failed = store_io_error(op, journal.path_, std::move(error));
    journal.poisoned_ = true;
    journal.poisoned_why_ =
        fmt::format("an earlier commit failed; reopen the journal ({})", failed.display());
    // Whatever its buffer still holds goes out now, before the journal is read back.
    journal.writer_.reset();
    return make_unexpected(std::move(failed));
  };
  if (!journal.writer_) {
    // A reader that holds the file without sharing writing (a plan or a discard reading the
    // header, a scanner) refuses this open for as long as it reads; once it is open, readers are
    // the ones refused.
    auto writer = retry_while_in_use([&] { return fs.append(journal.path_); });
    if (!writer) return fail("open", std::move(writer.error()));
    journal.writer_ = std::move(*writer);
  }
  if (auto w = journal.writer_->write_all(std::string_view(journal.staged_)); !w)
    return fail("write", std::move(w.error()));
  if (auto s = journal.writer_->sync(); !s) return fail("flush", std::move(s.error()));
  journal.staged_.clear();
  journal.last_committed_seq_ = journal.next_seq_ == 0 ? 0 : journal.next_seq_ - 1;
  fs.journal_committed(journal.path_, journal.last_committed_seq_);
  return {};
}

StoreError hold_back_staged(Journal& journal, StoreError error) {
  journal.poisoned_ = true;
  journal.poisoned_why_ = fmt::format(
      "records wait on folders that could not be flushed; reopen the journal ({})", error.display());
  journal.writer_.reset();
  return error;
}

void release_journal_file(Journal& journal) { journal.writer_.reset(); }

Result<bool, IoError> journal_names_its_file(const Journal& journal, const StoreFs& fs) {
  if (!journal.writer_) return false;
  return names_held_file(fs, journal.path_, *journal.writer_);
}

StoreError journal_lost(const Path& path) {
  return StoreError::Io{
      "journal", path,
      IoError::custom(IoErrorKind::Other,
                      "another program replaced or removed the run's journal: the run stops")};
}

namespace {

// Folds the lines of a journal one at a time, in file order, and says where the valid prefix
// ends; the same rules whether the lines come from memory or from a file read in pieces.
class LineScanner {
 public:
  // `kept`, when given, receives the bytes of every line of the valid prefix.
  LineScanner(const wire::CancelToken* cancel, const JournalVisitor& visit,
              std::vector<std::uint8_t>* kept = nullptr)
      : cancel_(cancel), visit_(visit), kept_(kept) {}

  enum class Step : std::uint8_t { Next, Stop };

  // One line without its line feed.
  Result<Step, StoreError> line(std::string_view text) {
    if (cancel_ != nullptr && expected_ % kCancelEvery == 0 && cancel_->is_cancelled())
      return make_unexpected(StoreError(StoreError::Cancelled{}));
    auto decoded = decode_journal_line(text);
    if (!decoded || decoded->first != expected_) return Step::Stop;
    Record& record = decoded->second;
    const bool is_header = std::holds_alternative<Record::Header>(record.value);
    if (!header_) {
      if (!is_header) return make_unexpected(corrupt("the first record is not a header"));
      header_ = std::get<Record::Header>(std::move(record.value));
    } else {
      if (is_header) return Step::Stop;
      visit_(expected_, std::move(record), text);
    }
    ++expected_;
    valid_len_ += text.size() + 1;
    if (kept_ != nullptr) {
      kept_->insert(kept_->end(), text.begin(), text.end());
      kept_->push_back('\n');
    }
    return Step::Next;
  }

  Result<JournalScan, StoreError> finish(std::uint64_t file_len) {
    if (!header_) return make_unexpected(corrupt("no readable header"));
    if (header_->format != JournalHeader::kFormat)
      return make_unexpected(corrupt("unsupported format " + std::to_string(header_->format)));
    JournalScan out;
    out.header = std::move(*header_);
    out.valid_len = valid_len_;
    out.tail_len = file_len - valid_len_;
    out.last_seq = expected_ == 0 ? 0 : expected_ - 1;
    return out;
  }

 private:
  const wire::CancelToken* cancel_;
  const JournalVisitor& visit_;
  std::vector<std::uint8_t>* kept_;
  std::optional<JournalHeader> header_;
  std::uint64_t expected_ = 0;
  std::uint64_t valid_len_ = 0;
};

Result<JournalScan, StoreError> scan_bytes(std::string_view bytes, const wire::CancelToken* cancel,
                                           const JournalVisitor& visit) {
  LineScanner scanner(cancel, visit, nullptr);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) break;
    auto step = scanner.line(bytes.substr(pos, lf - pos));
    if (!step) return make_unexpected(std::move(step.error()));
    if (*step == LineScanner::Step::Stop) break;
    pos = lf + 1;
  }
  return scanner.finish(bytes.size());
}

// Records of the fold that read_journal hands back, with the valid prefix's bytes.
struct Collected {
  JournalState state;
  std::vector<std::pair<std::uint64_t, Record>> records;
  std::vector<std::uint8_t> valid_bytes;
};

JournalRead read_of(JournalScan scan, Collected collected) {
  JournalRead out;
  out.state = std::move(collected.state);
  out.state.planned_full = scan.header.planned_mode == "full";
  out.header = std::move(scan.header);
  out.records = std::move(collected.records);
  out.valid_len = scan.valid_len;
  out.tail_len = scan.tail_len;
  out.valid_bytes = std::move(collected.valid_bytes);
  out.device_progress = device_progress_of(out.state);
  return out;
}

}  // namespace

namespace {

Result<JournalScan, StoreError> scan_file(const StoreFs& fs, const Path& path,
                                          const wire::CancelToken* cancel,
                                          const JournalVisitor& visit,
                                          std::vector<std::uint8_t>* kept) {
  auto reader = fs.open(path);
  if (!reader) {
    if (classify_io_error(reader.error()) == IoClass::NotFound)
      return make_unexpected(corrupt("no journal"));
    return make_unexpected(store_io_error("open", path, std::move(reader.error())));
  }
  if (auto st = fs.stat(path); st && *st && (*st)->len > kMaxJournalBytes)
    return make_unexpected(too_large((*st)->len));
  // The file passes through a window that holds at least one whole line: memory stays that
  // of the longest line, whatever the journal's length.
  std::vector<char> window(kJournalWindow);
  std::size_t begin = 0;  // first byte of the window not yet taken as a line
  std::size_t end = 0;    // bytes of the window filled
  std::uint64_t file_len = 0;
  bool stopped = false;
  LineScanner scanner(cancel, visit, kept);
  for (;;) {
    if (end == window.size()) {
      if (begin > 0) {
        std::memmove(window.data(), window.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      } else {
        window.resize(window.size() * 2);
      }
    }
    auto n = (*reader)->read(
        std::span(reinterpret_cast<std::uint8_t*>(window.data()) + end, window.size() - end));
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return make_unexpected(store_io_error("read", path, std::move(n.error())));
    }
    if (*n == 0) break;
    file_len += *n;
    if (file_len > kMaxJournalBytes) return make_unexpected(too_large(file_len));
    if (stopped) continue;  // only the length of the tail is still wanted
    const std::size_t scanned = end;
    end += *n;
    std::size_t from = scanned;
    while (!stopped) {
      const void* lf = std::memchr(window.data() + from, '\n', end - from);
      if (lf == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - window.data());
      auto step = scanner.line(std::string_view(window.data() + begin, at - begin));
      if (!step) return make_unexpected(std::move(step.error()));
      if (*step == LineScanner::Step::Stop) {
        stopped = true;
        break;
      }
      begin = at + 1;
      from = begin;
    }
    if (stopped) {
      begin = end = 0;
    }
  }
  return scanner.finish(file_len);
}

// The fold of read_journal: every record into the state and the list.
JournalVisitor collector(Collected& c) {
  return [&c](std::uint64_t seq, Record&& record, std::string_view) {
    apply_record(c.state, record);
    c.records.emplace_back(seq, std::move(record));
  };
}

}  // namespace

Result<JournalScan, StoreError> scan_journal(const StoreFs& fs, const Path& path,
                                             const wire::CancelToken* cancel,
                                             const JournalVisitor& visit) {
  return scan_file(fs, path, cancel, visit, nullptr);
}

Result<JournalSummary, StoreError> read_journal_state(const StoreFs& fs, const Path& path,
                                                      const wire::CancelToken* cancel) {
  JournalSummary out;
  const JournalVisitor visit = [&out](std::uint64_t, Record&& record, std::string_view) {
    apply_record(out.state, record);
  };
  auto scan = scan_file(fs, path, cancel, visit, nullptr);
  if (!scan) return make_unexpected(std::move(scan.error()));
  out.state.planned_full = scan->header.planned_mode == "full";
  out.device_progress = device_progress_of(out.state);
  out.scan = std::move(*scan);
  return out;
}

Result<JournalRead, StoreError> read_journal(const StoreFs& fs, const Path& path,
                                             const wire::CancelToken* cancel) {
  Collected c;
  auto scan = scan_file(fs, path, cancel, collector(c), &c.valid_bytes);
  if (!scan) return make_unexpected(std::move(scan.error()));
  return read_of(std::move(*scan), std::move(c));
}

Result<JournalRead, StoreError> parse_journal(std::vector<std::uint8_t> bytes,
                                              const wire::CancelToken* cancel) {
  Collected c;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto scan = scan_bytes(text, cancel, collector(c));
  if (!scan) return make_unexpected(std::move(scan.error()));
  bytes.resize(static_cast<std::size_t>(scan->valid_len));
  c.valid_bytes = std::move(bytes);
  return read_of(std::move(*scan), std::move(c));
}

Result<Journal, StoreError> create_journal(const StoreFs& fs, const Path& path,
                                           const JournalHeader& header) {
  auto line = encode_journal_line(0, Record(header));
  if (!line) return make_unexpected(std::move(line.error()));
  // The journal appears whole or not at all: a kill while the header is written leaves a part
  // file, never a journal without its header, which would look like a run to some readers and
  // like none to others.
  auto existing = fs.stat(path);
  if (!existing)
    return make_unexpected(store_io_error("create", path, std::move(existing.error())));
  if (*existing) {
    return make_unexpected(store_io_error(
        "create", path, IoError::custom(IoErrorKind::AlreadyExists, "the journal exists")));
  }
  const Path part = part_path(path);
  if (auto r = fs.remove_file(part); !r)
    return make_unexpected(store_io_error("create", part, std::move(r.error())));
  // The handle the header is written with is the one the run goes on appending through, so
  // the file is never free between its making and the first commit: a reader that shares no
  // writing (a scanner, an indexer, a plan) cannot get in and refuse the run its own journal.
  // It is renamed while held, which a file opened sharing deletion allows; where our own handle
  // refuses the rename (a share through a client that opens without sharing deletion), it is
  // closed for the rename and the journal opened again at once, under the run's lock.
  std::unique_ptr<FsWriter> writer;
  auto written = [&]() -> Result<void, StoreError> {
    auto made = fs.create(part);
    if (!made) return make_unexpected(store_io_error("create", part, std::move(made.error())));
    writer = std::move(*made);
    // Asked before the rename, which some file systems answer for a moved file less well (wine
    // gives a serial of 0): every commit compares the file held with the one at the name.
    (void)writer->identity();
    if (auto w = writer->write_all(std::string_view(*line)); !w)
      return make_unexpected(store_io_error("write", part, std::move(w.error())));
    if (auto s = writer->sync(); !s)
      return make_unexpected(store_io_error("flush", part, std::move(s.error())));
    return {};
  }();
  if (!written) {
    writer.reset();
    (void)fs.remove_file(part);
    return make_unexpected(std::move(written.error()));
  }
  if (auto once = fs.rename(part, path); !once) {
    const IoClass c = classify_io_error(once.error());
    if (c == IoClass::InUse && fs.own_handles_may_refuse_moves()) writer.reset();
    auto r = c == IoClass::InUse || c == IoClass::AccessDenied
                 ? rename_with_retry(fs, part, path)
                 : Result<void, StoreError>(
                       make_unexpected(store_io_error("rename", path, std::move(once.error()))));
    if (!r) {
      writer.reset();
      (void)fs.remove_file(part);
      return make_unexpected(std::move(r.error()));
    }
  }
  if (!writer) {
    auto again = retry_while_in_use([&] { return fs.append(path); });
    if (!again) return make_unexpected(store_io_error("open", path, std::move(again.error())));
    writer = std::move(*again);
    (void)writer->identity();
  }
  if (auto s = sync_folder(fs, path); !s) return make_unexpected(std::move(s.error()));
  JournalState state;
  state.planned_full = header.planned_mode == "full";
  Journal journal(std::move(state), path, header, 1, 0);
  journal.writer_ = std::move(writer);
  return journal;
}

Result<OpenedJournal, StoreError> open_journal(const StoreFs& fs, const Path& path) {
  auto read = read_journal(fs, path, nullptr);
  if (!read) return make_unexpected(std::move(read.error()));
  if (read->tail_len != 0) {
    LK_WARN(kTarget, "journal: cutting a torn tail", {"bytes", read->tail_len});
    if (auto w = write_file_atomic(fs, path, Bytes(read->valid_bytes)); !w)
      return make_unexpected(std::move(w.error()));
    if (auto s = sync_folder(fs, path); !s) return make_unexpected(std::move(s.error()));
  }
  // Held from here on, as a new journal is from its making: a reader that shares no writing
  // (a scanner, another program's plan) cannot get in between this read and the first commit,
  // which a resumed run makes only after checking its folder.
  auto writer = retry_while_in_use([&] { return fs.append(path); });
  if (!writer) return make_unexpected(store_io_error("open", path, std::move(writer.error())));
  (void)(*writer)->identity();  // kept by the writer, for the commits' look at the name
  const std::uint64_t last = read->records.empty() ? 0 : read->records.back().first;
  Journal journal(read->state, path, read->header, last + 1, last);
  journal.writer_ = std::move(*writer);
  return OpenedJournal{std::move(*read), std::move(journal)};
}

base::FmtResult JournalRead::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "JournalRead")
      .field("state", state)
      .field("header", Record(header))
      .field("records", records.size())
      .field("tail_len", tail_len)
      .field("device_progress", device_progress)
      .field("valid_len", valid_len)
      .finish_non_exhaustive();
}

base::FmtResult Journal::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "Journal")
      .field("path", base::Bare{path_text(path_)})
      .field("staged", staged_.size())
      .field("header", Record(header_))
      .field("next_seq", next_seq_)
      .field("last_committed_seq", last_committed_seq_)
      .field("poisoned", poisoned_)
      .finish_non_exhaustive();
}

}  // namespace lk::store
