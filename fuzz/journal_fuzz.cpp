// Reads bytes as a run journal and as one record. Whatever is accepted must hold together:
// the valid prefix and the tail make up the input, the state is the fold of the records,
// and every accepted record is written back and read again unchanged, as part of a journal
// whose read gives the same records and state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lk/store/journal/journal.hpp"

namespace {

using namespace lk::store;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto record = deserialize_record(text)) {
    std::string json;
    serialize_record(*record, json);
    auto again = deserialize_record(json);
    check(again && *again == *record);
  }

  auto read = parse_journal(std::vector<std::uint8_t>(data, data + size));
  if (!read) return 0;
  check(read->valid_len + read->tail_len == size);
  check(read->valid_bytes.size() == read->valid_len);
  check(std::string_view(reinterpret_cast<const char*>(read->valid_bytes.data()),
                         read->valid_bytes.size()) == text.substr(0, read->valid_len));
  check(read->header.format == JournalHeader::kFormat);

  JournalState folded;
  folded.planned_full = read->header.planned_mode == "full";
  std::string rewritten = *encode_journal_line(0, Record(read->header));
  std::uint64_t seq = 1;
  for (const auto& [n, record] : read->records) {
    check(n == seq);
    apply_record(folded, record);
    rewritten += *encode_journal_line(seq++, record);
  }
  check(folded == read->state);
  check(read->device_progress == device_progress_of(read->state));

  auto reread = parse_journal(std::vector<std::uint8_t>(rewritten.begin(), rewritten.end()));
  check(reread && reread->tail_len == 0 && reread->records == read->records &&
        reread->state == read->state && reread->header == read->header);
  return 0;
}
