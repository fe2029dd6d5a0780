#include "lk/store/journal/journal.hpp"

#include <algorithm>
#include <cstring>

#include "lk/base/log.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/journal/crc32c.hpp"
#include "lk/store/run/layout.hpp"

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
  const Path folder = file.parent_path();
  if (auto r = fs.sync(folder); !r)
    return make_unexpected(store_io_error("flush", folder, r.error()));
  return {};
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
  if (journal.poisoned_)
    return make_unexpected(corrupt("an earlier commit failed; reopen the journal"));
  if (journal.staged_.empty()) return {};
  auto fail = [&](std::string_view op, IoError error) {
    journal.poisoned_ = true;
    return make_unexpected(store_io_error(op, journal.path_, std::move(error)));
  };
  auto writer = fs.append(journal.path_);
  if (!writer) return fail("open", std::move(writer.error()));
  if (auto w = (*writer)->write_all(std::string_view(journal.staged_)); !w)
    return fail("write", std::move(w.error()));
  if (auto s = (*writer)->sync(); !s) return fail("flush", std::move(s.error()));
  writer->reset();
  journal.staged_.clear();
  journal.last_committed_seq_ = journal.next_seq_ == 0 ? 0 : journal.next_seq_ - 1;
  return {};
}

Result<JournalRead, StoreError> read_journal(const StoreFs& fs, const Path& path,
                                             const wire::CancelToken* cancel) {
  auto reader = fs.open(path);
  if (!reader) {
    if (classify_io_error(reader.error()) == IoClass::NotFound)
      return make_unexpected(corrupt("no journal"));
    return make_unexpected(store_io_error("open", path, std::move(reader.error())));
  }
  std::vector<std::uint8_t> bytes;
  // One allocation for the whole file when its size is known; a file that could not be
  // held in memory is refused before it is read.
  if (auto st = fs.stat(path); st && *st) {
    if ((*st)->len > kMaxJournalBytes) return make_unexpected(too_large((*st)->len));
    bytes.reserve((*st)->len + 1);
  }
  if (auto r = (*reader)->read_to_end(bytes); !r)
    return make_unexpected(store_io_error("read", path, std::move(r.error())));
  reader->reset();
  if (bytes.size() > kMaxJournalBytes) return make_unexpected(too_large(bytes.size()));
  return parse_journal(std::move(bytes), cancel);
}

Result<JournalRead, StoreError> parse_journal(std::vector<std::uint8_t> bytes,
                                              const wire::CancelToken* cancel) {
  JournalRead out;
  std::optional<JournalHeader> header;
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const std::size_t size = bytes.size();
  out.records.reserve(static_cast<std::size_t>(std::count(data, data + size, '\n')));
  std::size_t pos = 0;
  std::uint64_t expected = 0;
  while (pos < size) {
    const void* lf = std::memchr(data + pos, '\n', size - pos);
    if (lf == nullptr) break;
    if (cancel != nullptr && expected % kCancelEvery == 0 && cancel->is_cancelled())
      return make_unexpected(StoreError(StoreError::Cancelled{}));
    const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
    auto decoded = decode_journal_line(std::string_view(data + pos, end - pos));
    if (!decoded || decoded->first != expected) break;
    Record& record = decoded->second;
    const bool is_header = std::holds_alternative<Record::Header>(record.value);
    if (!header) {
      if (!is_header) return make_unexpected(corrupt("the first record is not a header"));
      header = std::get<Record::Header>(std::move(record.value));
    } else {
      if (is_header) break;
      apply_record(out.state, record);
      out.records.emplace_back(expected, std::move(record));
    }
    ++expected;
    pos = end + 1;
  }
  if (!header) return make_unexpected(corrupt("no readable header"));
  if (header->format != JournalHeader::kFormat)
    return make_unexpected(corrupt("unsupported format " + std::to_string(header->format)));
  out.state.planned_full = header->planned_mode == "full";
  out.header = std::move(*header);
  out.valid_len = pos;
  out.tail_len = size - pos;
  bytes.resize(pos);
  out.valid_bytes = std::move(bytes);
  out.device_progress = device_progress_of(out.state);
  return out;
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
  auto written = [&]() -> Result<void, StoreError> {
    auto writer = fs.create(part);
    if (!writer) return make_unexpected(store_io_error("create", part, std::move(writer.error())));
    if (auto w = (*writer)->write_all(std::string_view(*line)); !w)
      return make_unexpected(store_io_error("write", part, std::move(w.error())));
    if (auto s = (*writer)->sync(); !s)
      return make_unexpected(store_io_error("flush", part, std::move(s.error())));
    return {};
  }();
  if (!written) {
    (void)fs.remove_file(part);
    return make_unexpected(std::move(written.error()));
  }
  if (auto r = rename_with_retry(fs, part, path); !r) {
    (void)fs.remove_file(part);
    return make_unexpected(std::move(r.error()));
  }
  if (auto s = sync_folder(fs, path); !s) return make_unexpected(std::move(s.error()));
  JournalState state;
  state.planned_full = header.planned_mode == "full";
  return Journal(std::move(state), path, header, 1, 0);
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
  const std::uint64_t last = read->records.empty() ? 0 : read->records.back().first;
  Journal journal(read->state, path, read->header, last + 1, last);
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
