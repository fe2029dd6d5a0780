#include "lk/store/journal/journal.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "journal_mem_fs.hpp"
#include "journal_test_util.hpp"
#include "lk/base/log.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/journal/crc32c.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "temp_dir.hpp"
#include "warning_log.hpp"

namespace lk::store {
namespace {

using testing::MemFs;
using testing::WarningLog;

const Path kRoot = "/dest";
const Path kJournal = journal_path(kRoot);

JournalHeader header(std::string mode = "full") { return testing::test_header(std::move(mode)); }
using testing::record_for;

std::string line(std::uint64_t seq, const Record& r) { return *encode_journal_line(seq, r); }

std::string journal_text(std::uint64_t lines) {
  std::string s = line(0, header());
  for (std::uint64_t i = 1; i < lines; ++i) s += line(i, record_for(i));
  return s;
}

MemFs fs_with(const std::string& bytes) {
  MemFs fs;
  (void)fs.create_dir_all(kJournal.parent_path());
  fs.put(kJournal, bytes);
  return fs;
}

std::vector<std::uint64_t> seqs(const JournalRead& r) {
  std::vector<std::uint64_t> out;
  for (const auto& [seq, rec] : r.records) out.push_back(seq);
  return out;
}

std::string error_text(const StoreError& e) { return e.display(); }

TEST(JournalLine, FormatAndChecksum) {
  const std::string l = line(7, Record::Completed{});
  EXPECT_EQ(l.substr(8), " 7 {\"kind\":\"completed\"}\n");
  char want[9];
  std::snprintf(want, sizeof want, "%08x", crc32c("7 {\"kind\":\"completed\"}"));
  EXPECT_EQ(l.substr(0, 8), want);
  auto back = decode_journal_line(std::string_view(l).substr(0, l.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, 7u);
  EXPECT_EQ(back->second, Record(Record::Completed{}));
}

TEST(JournalLine, ChecksumTokenRules) {
  // A body whose checksum has letters in it.
  std::string body;
  for (int i = 0;; ++i) {
    body = std::to_string(i) + " {\"kind\":\"resetDone\"}";
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", crc32c(body));
    if (std::string_view(hex).find_first_of("abcdef") != std::string_view::npos) break;
  }
  char lower[9], upper[9];
  std::snprintf(lower, sizeof lower, "%08x", crc32c(body));
  std::snprintf(upper, sizeof upper, "%08X", crc32c(body));
  EXPECT_TRUE(decode_journal_line(std::string(lower) + " " + body));
  EXPECT_TRUE(decode_journal_line(std::string(upper) + " " + body));
  EXPECT_FALSE(decode_journal_line(std::string(lower + 1) + " " + body));    // 7 digits
  EXPECT_FALSE(decode_journal_line("0" + std::string(lower) + " " + body));  // 9 digits
  for (int i = 0; i < 8; ++i) {
    std::string bad = lower;
    bad[static_cast<std::size_t>(i)] = bad[static_cast<std::size_t>(i)] == '0' ? '1' : '0';
    EXPECT_FALSE(decode_journal_line(bad + " " + body)) << i;
  }
  EXPECT_FALSE(decode_journal_line(std::string(lower) + body));  // no separator
  EXPECT_FALSE(decode_journal_line(std::string(lower) + " " + body + "x"));
  // The JSON may have whitespace around it; the sequence number must be decimal.
  const std::string padded = "12 \t{\"kind\":\"resetDone\"} \r";
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", crc32c(padded));
  EXPECT_EQ(decode_journal_line(std::string(hex) + " " + padded)->first, 12u);
  const std::string neg = "-1 {\"kind\":\"resetDone\"}";
  std::snprintf(hex, sizeof hex, "%08x", crc32c(neg));
  EXPECT_FALSE(decode_journal_line(std::string(hex) + " " + neg));
}

TEST(JournalLine, TextsWithLineFeedsStayOnOneLine) {
  Record r = Record::Removed{"a\nb\r\n"};
  const std::string l = line(3, r);
  EXPECT_EQ(l.find('\n'), l.size() - 1);
  EXPECT_EQ(decode_journal_line(std::string_view(l).substr(0, l.size() - 1))->second, r);
}

struct ReadCase {
  const char* name;
  std::string bytes;
  std::vector<std::uint64_t> seqs;  // records read
  std::uint64_t tail;
};

TEST(JournalRead, ValidPrefixAndTail) {
  const std::string l0 = line(0, header());
  std::string flipped = line(3, record_for(3));
  flipped[flipped.size() - 4] ^= 0x01;  // inside the JSON
  const std::string half = line(1, record_for(1)).substr(0, 20);
  const std::vector<ReadCase> cases = {
      {"header only", l0, {}, 0},
      {"half a line", l0 + half, {}, half.size()},
      {"flipped bit",
       l0 + line(1, record_for(1)) + line(2, record_for(2)) + flipped + line(4, record_for(4)) +
           line(5, record_for(5)),
       {1, 2},
       flipped.size() + line(4, record_for(4)).size() + line(5, record_for(5)).size()},
      {"gap",
       l0 + line(1, record_for(1)) + line(3, record_for(3)),
       {1},
       line(3, record_for(3)).size()},
      {"second header",
       journal_text(5) + line(5, header()) + line(6, record_for(6)),
       {1, 2, 3, 4},
       line(5, header()).size() + line(6, record_for(6)).size()},
      {"carriage return", l0.substr(0, l0.size() - 1) + "\r\n", {}, 0},
  };
  for (const auto& c : cases) {
    MemFs fs = fs_with(c.bytes);
    auto r = read_journal(fs, kJournal);
    if (std::string_view(c.name) == "carriage return") {
      // The JSON reader takes a trailing CR as whitespace, but the checksum covers it.
      ASSERT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << error_text(r.error());
    EXPECT_EQ(seqs(*r), c.seqs) << c.name;
    EXPECT_EQ(r->tail_len, c.tail) << c.name;
    EXPECT_EQ(r->valid_len + r->tail_len, c.bytes.size()) << c.name;
    EXPECT_EQ(std::string(r->valid_bytes.begin(), r->valid_bytes.end()),
              c.bytes.substr(0, r->valid_len));
    EXPECT_EQ(r->header, header()) << c.name;
  }
}

// The file passes through a window of limited size: lines that straddle its edge, a line
// longer than the window and a flaw far behind the start read as from one whole buffer, by
// every reader.
TEST(JournalRead, ReadersThatStreamAgreeWithTheWholeRead) {
  const std::string long_path = "Dev/" + std::string(kJournalWindow + 1000, 'p');
  std::string good = line(0, header());
  std::uint64_t seq = 1;
  for (; good.size() < 3 * kJournalWindow; ++seq) {
    good += line(seq, seq == 700 ? Record(Record::Removed{long_path}) : record_for(seq));
  }
  good += line(seq, Record::Completed{});
  std::string flipped = line(seq + 1, record_for(seq + 1));
  flipped[flipped.size() / 2] ^= 0x01;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"whole", good},
      {"torn", good + line(seq + 1, record_for(seq + 1)).substr(0, 40)},
      {"flaw", good + flipped + line(seq + 2, record_for(seq + 2))},
      {"long line last", good + line(seq + 1, Record::Removed{long_path})},
  };
  for (const auto& [name, bytes] : cases) {
    MemFs fs = fs_with(bytes);
    auto whole = parse_journal(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(whole) << name;
    auto read = read_journal(fs, kJournal);
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(read->state, whole->state) << name;
    EXPECT_EQ(seqs(*read), seqs(*whole)) << name;
    EXPECT_EQ(read->valid_len, whole->valid_len) << name;
    EXPECT_EQ(read->tail_len, whole->tail_len) << name;
    EXPECT_EQ(read->valid_bytes, whole->valid_bytes) << name;
    auto summary = read_journal_state(fs, kJournal);
    ASSERT_TRUE(summary) << name;
    EXPECT_EQ(summary->state, whole->state) << name;
    EXPECT_EQ(summary->device_progress, whole->device_progress) << name;
    EXPECT_EQ(summary->scan.valid_len, whole->valid_len) << name;
    EXPECT_EQ(summary->scan.tail_len, whole->tail_len) << name;
    EXPECT_EQ(summary->scan.header, whole->header) << name;
    std::vector<std::uint64_t> visited;
    std::uint64_t line_bytes = 0;
    auto scan =
        scan_journal(fs, kJournal, nullptr, [&](std::uint64_t n, Record&&, std::string_view text) {
          visited.push_back(n);
          line_bytes += text.size() + 1;
        });
    ASSERT_TRUE(scan) << name;
    EXPECT_EQ(visited, seqs(*whole)) << name;
    EXPECT_EQ(scan->last_seq, visited.empty() ? 0 : visited.back()) << name;
    EXPECT_EQ(line_bytes + line(0, header()).size(), whole->valid_len) << name;
  }
}

TEST(JournalRead, Failures) {
  JournalHeader v2 = header();
  v2.format = 2;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "journal corrupt: no readable header"},
      {line(0, header()).substr(0, line(0, header()).size() - 1),
       "journal corrupt: no readable header"},
      {line(1, header()), "journal corrupt: no readable header"},
      {"garbage\n" + line(0, header()), "journal corrupt: no readable header"},
      {line(0, Record::Completed{}), "journal corrupt: the first record is not a header"},
      {line(0, v2) + line(1, record_for(1)), "journal corrupt: unsupported format 2"},
  };
  for (const auto& [bytes, want] : cases) {
    MemFs fs = fs_with(bytes);
    auto r = read_journal(fs, kJournal);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(error_text(r.error()), want);
  }
  MemFs huge = fs_with(journal_text(3));
  huge.pretend_length(std::uint64_t{3} << 30);
  auto refused = read_journal(huge, kJournal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()),
            "journal corrupt: journal of 3221225472 bytes exceeds the limit of 2147483648");

  MemFs empty;
  auto missing = read_journal(empty, kJournal);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "journal corrupt: no journal");
}

TEST(JournalRead, CancelIsAskedBeforeLineZero) {
  MemFs fs = fs_with(line(0, header()));
  wire::CancelToken token;
  token.cancel(wire::CancelReason::User);
  auto r = read_journal(fs, kJournal, &token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StoreError::Cancelled>());
  EXPECT_TRUE(read_journal(fs, kJournal, nullptr));
}

TEST(JournalRead, FoldsStateAndDeviceProgress) {
  std::string text = line(0, header("incremental"));
  const std::vector<Record> recs = {Record::Phase{PhaseMarker::UploadStarted},
                                    Record::Phase{PhaseMarker::ManifestReceived},
                                    Record::FinalStatus{9, "bad"}};
  std::vector<DeviceProgress> want = {DeviceProgress::UploadStarted,
                                      DeviceProgress::ManifestReceived,
                                      DeviceProgress::FailedAfterManifest};
  for (std::size_t i = 0; i < recs.size(); ++i) {
    text += line(i + 1, recs[i]);
    MemFs fs = fs_with(text);
    auto r = read_journal(fs, kJournal);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->device_progress, want[i]);
    EXPECT_FALSE(r->state.planned_full);
  }
}

TEST(JournalWriter, CreateAppendCommitReadBack) {
  MemFs fs;
  ASSERT_TRUE(fs.create_dir_all(kJournal.parent_path()));
  auto j = create_journal(fs, kJournal, header());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->next_seq(), 1u);
  EXPECT_EQ(j->last_committed_seq(), 0u);
  EXPECT_TRUE(j->state().planned_full);
  EXPECT_EQ(*fs.contents(kJournal), line(0, header()));

  // Creating again is refused and leaves the file alone.
  auto again = create_journal(fs, kJournal, header("incremental"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StoreError::Io>());
  EXPECT_EQ(*fs.contents(kJournal), line(0, header()));

  auto refused = append_record(*j, Record(header()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "journal corrupt: a header can only start a journal");

  for (std::uint64_t i = 1; i <= 20; ++i) {
    EXPECT_EQ(*append_record(*j, record_for(i)), i);
    if (i % 7 == 0) {
      ASSERT_TRUE(commit_journal(*j, fs));
    }
  }
  // Staged records are in the state already, not yet in the file.
  EXPECT_EQ(j->last_committed_seq(), 14u);
  EXPECT_EQ(fs.contents(kJournal)->size(), journal_text(15).size());
  ASSERT_TRUE(commit_journal(*j, fs));
  EXPECT_EQ(j->last_committed_seq(), 20u);
  EXPECT_TRUE(j->staged().empty());
  EXPECT_EQ(*fs.contents(kJournal), journal_text(21));

  auto r = read_journal(fs, kJournal);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->records.size(), 20u);
  EXPECT_EQ(r->state, j->state());
  EXPECT_EQ(r->tail_len, 0u);
}

// Stopped at every change it makes and crashed, creating a journal leaves either no journal
// (a part file at most, which the next creation replaces) or one whose header reads: never a
// journal file without its header.
TEST(JournalWriter, ACreationCutShortLeavesNoJournalWithoutItsHeader) {
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    for (std::uint64_t fault = 1;; ++fault) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", change " << fault);
      MemFs fs(seed);
      ASSERT_TRUE(fs.create_dir_all(kJournal.parent_path()));
      fs.arm_fault(fault);
      const bool made = create_journal(fs, kJournal, header()).has_value();
      fs.crash();
      if (auto text = fs.contents(kJournal)) {
        EXPECT_EQ(*text, line(0, header()));
      } else {
        ASSERT_TRUE(create_journal(fs, kJournal, header()));
        EXPECT_EQ(*fs.contents(kJournal), line(0, header()));
        EXPECT_FALSE(fs.contents(part_path(kJournal)));
      }
      if (made) break;
    }
  }
}

TEST(JournalWriter, StateOfRepairedTextsEqualsAReRead) {
  MemFs fs;
  ASSERT_TRUE(fs.create_dir_all(kJournal.parent_path()));
  auto j = create_journal(fs, kJournal, header());
  ASSERT_TRUE(append_record(*j, Record::Kept{"Dev/\xFF", 1, "s", "m"}));
  ASSERT_TRUE(commit_journal(*j, fs));
  auto r = read_journal(fs, kJournal);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, j->state());
  EXPECT_EQ(r->state.files.begin()->second.path, "Dev/\xEF\xBF\xBD");
}

TEST(JournalWriter, NothingStagedTouchesNoFile) {
  MemFs fs;
  ASSERT_TRUE(fs.create_dir_all(kJournal.parent_path()));
  auto j = create_journal(fs, kJournal, header());
  ASSERT_TRUE(fs.remove_file(kJournal));
  const auto before = fs.changes();
  EXPECT_TRUE(commit_journal(*j, fs));
  EXPECT_EQ(fs.changes(), before);
  EXPECT_FALSE(fs.contents(kJournal));
}

TEST(JournalWriter, FailedCommitPoisonsUntilReopened) {
  for (std::uint64_t fault = 1; fault <= 2; ++fault) {  // the write, then the flush
    MemFs fs(fault);
    ASSERT_TRUE(fs.create_dir_all(kJournal.parent_path()));
    auto j = create_journal(fs, kJournal, header());
    ASSERT_TRUE(append_record(*j, record_for(1)));
    ASSERT_TRUE(commit_journal(*j, fs));
    ASSERT_TRUE(append_record(*j, record_for(2)));
    fs.arm_fault(fault);
    auto failed = commit_journal(*j, fs);
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_text(failed.error()).rfind(fault == 1 ? "write " : "flush ", 0), 0u)
        << error_text(failed.error());
    EXPECT_TRUE(j->poisoned());
    EXPECT_FALSE(j->staged().empty());
    fs.crash();
    EXPECT_EQ(*append_record(*j, record_for(3)), 3u);
    auto refused = commit_journal(*j, fs);
    ASSERT_FALSE(refused);
    // The journal is not corrupt: what stopped it is named again.
    const std::string again = error_text(refused.error());
    EXPECT_NE(again.find("an earlier commit failed; reopen the journal ("), std::string::npos)
        << again;
    EXPECT_NE(again.find(fault == 1 ? "write " : "flush "), std::string::npos) << again;
    EXPECT_EQ(again.find("corrupt"), std::string::npos) << again;
    EXPECT_EQ(j->last_committed_seq(), 1u);

    // Reopening cuts what the failure left and continues after the last whole line.
    auto opened = open_journal(fs, kJournal);
    ASSERT_TRUE(opened) << error_text(opened.error());
    const std::uint64_t last = opened->journal.last_committed_seq();
    EXPECT_TRUE(last == 1 || last == 2) << last;
    EXPECT_EQ(*fs.contents(kJournal), journal_text(last + 1));
    EXPECT_EQ(*append_record(opened->journal, record_for(last + 1)), last + 1);
    ASSERT_TRUE(commit_journal(opened->journal, fs));
    EXPECT_EQ(*fs.contents(kJournal), journal_text(last + 2));
  }
}

TEST(JournalWriter, OpenCutsATornTail) {
  WarningLog& log = WarningLog::installed();
  log.take();
  const std::string whole = journal_text(8);
  const std::string half = line(8, record_for(8)).substr(0, 17);
  MemFs fs = fs_with(whole + half);
  auto opened = open_journal(fs, kJournal);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->read.tail_len, half.size());
  EXPECT_EQ(log.take(), std::vector<std::string>{"message=journal: cutting a torn tail;bytes=17;"});
  EXPECT_EQ(opened->journal.next_seq(), 8u);
  EXPECT_EQ(opened->journal.last_committed_seq(), 7u);
  EXPECT_EQ(*fs.contents(kJournal), whole);
  EXPECT_FALSE(fs.contents(part_path(kJournal)));
  EXPECT_EQ(*append_record(opened->journal, record_for(8)), 8u);
  ASSERT_TRUE(commit_journal(opened->journal, fs));
  EXPECT_EQ(*fs.contents(kJournal), journal_text(9));

  // A journal with only its header continues at line 1 and is not rewritten.
  MemFs fs2 = fs_with(journal_text(1));
  const auto before = fs2.changes();
  auto o2 = open_journal(fs2, kJournal);
  ASSERT_TRUE(o2);
  EXPECT_EQ(o2->journal.next_seq(), 1u);
  EXPECT_EQ(o2->journal.last_committed_seq(), 0u);
  EXPECT_EQ(fs2.changes(), before);
  EXPECT_TRUE(log.take().empty());
}

// Every truncation and every single-bit flip of a journal reads as a prefix of it: the
// lines before the damage, never a changed or an extra record.
TEST(JournalSweep, TruncationsAndBitFlipsReadAsThePrefix) {
  constexpr std::uint64_t kLines = 7;  // the header and one record of each generated kind
  const std::string text = journal_text(kLines);
  std::vector<std::size_t> line_end;  // one past each line feed
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') line_end.push_back(i + 1);
  std::vector<Record> reference;
  for (std::uint64_t i = 1; i < kLines; ++i) reference.push_back(record_for(i));
  auto line_of = [&](std::size_t byte) {
    std::size_t k = 0;
    while (line_end[k] <= byte) ++k;
    return k;
  };
  auto check_prefix = [&](const std::string& bytes, std::size_t want_records,
                          const std::string& what) {
    MemFs fs = fs_with(bytes);
    auto r = read_journal(fs, kJournal);
    ASSERT_TRUE(r) << what << ": " << error_text(r.error());
    ASSERT_EQ(r->records.size(), want_records) << what;
    for (std::size_t i = 0; i < want_records; ++i)
      ASSERT_EQ(r->records[i].second, reference[i]) << what;
    ASSERT_EQ(r->valid_len, want_records == 0 ? line_end[0] : line_end[want_records]) << what;
  };

  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string bytes = text.substr(0, cut);
    if (cut < line_end[0]) {
      MemFs fs = fs_with(bytes);
      ASSERT_FALSE(read_journal(fs, kJournal)) << cut;
      continue;
    }
    std::size_t whole = 0;
    while (whole < line_end.size() && line_end[whole] <= cut) ++whole;
    check_prefix(bytes, whole - 1, "cut at " + std::to_string(cut));
  }

  for (std::size_t byte = 0; byte < text.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bytes = text;
      bytes[byte] = static_cast<char>(bytes[byte] ^ (1 << bit));
      const std::size_t k = line_of(byte);
      const std::size_t start = k == 0 ? 0 : line_end[k - 1];
      // Only the letter case of a checksum digit may change without harm.
      const char c = text[byte];
      const bool harmless =
          byte - start < 8 && bit == 5 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
      const std::string what = "flip " + std::to_string(byte) + "." + std::to_string(bit);
      if (harmless) {
        check_prefix(bytes, kLines - 1, what);
      } else if (k == 0) {
        MemFs fs = fs_with(bytes);
        ASSERT_FALSE(read_journal(fs, kJournal)) << what;
      } else {
        check_prefix(bytes, k - 1, what);
      }
    }
  }
}

// The durability model: the store dies at every possible change of a run of commits (and of
// the cut of a torn tail), loses what was not forced to disk, and is reopened. Every commit
// that succeeded survives, nothing else but whole lines of the batch in flight.
TEST(JournalDurability, CrashAtEveryChangeKeepsACommittedPrefix) {
  for (std::uint64_t fault = 1; fault <= 40; ++fault) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      MemFs fs(seed * 1000 + fault);
      ASSERT_TRUE(fs.create_dir_all(kJournal.parent_path()));
      fs.arm_fault(fault);
      std::uint64_t committed = 0;
      std::uint64_t staged = 0;
      bool created = false;
      auto j = create_journal(fs, kJournal, header());
      if (j) {
        created = true;
        for (std::uint64_t i = 1; i <= 30; ++i) {
          staged = *append_record(*j, record_for(i));
          if (i % 3 != 0) continue;
          if (!commit_journal(*j, fs)) break;
          committed = j->last_committed_seq();
        }
      }
      const std::string what = "fault " + std::to_string(fault) + " seed " + std::to_string(seed);
      fs.crash();
      // The cut of a torn tail may itself be interrupted once.
      fs.arm_fault(1 + seed % 3);
      (void)open_journal(fs, kJournal);
      fs.crash();
      auto opened = open_journal(fs, kJournal);
      if (!created) {
        // The header line never became durable, or only in part, or it did whole.
        if (!opened) {
          const std::string e = error_text(opened.error());
          EXPECT_TRUE(e == "journal corrupt: no journal" ||
                      e == "journal corrupt: no readable header")
              << what << ": " << e;
        } else {
          EXPECT_EQ(opened->read.records.size(), 0u) << what;
        }
        continue;
      }
      ASSERT_TRUE(opened) << what << ": " << error_text(opened.error());
      const auto& recs = opened->read.records;
      EXPECT_GE(recs.size(), committed) << what;
      EXPECT_LE(recs.size(), staged) << what;
      for (std::size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].first, i + 1) << what;
        EXPECT_EQ(recs[i].second, record_for(i + 1)) << what;
      }
      EXPECT_EQ(*fs.contents(kJournal), journal_text(recs.size() + 1)) << what;
    }
  }
}

// On the real file system: the machine stops after every possible number of bytes of a run
// of commits. The reopened journal holds every successful commit and a prefix of the rest.
TEST(JournalDurability, StopAfterAnyByteOnTheRealFileSystem) {
  testing::TempRoot root;
  const Path journal = journal_path(root.path());
  const std::string whole = journal_text(10);
  const std::size_t header_len = line(0, header()).size();
  for (std::size_t budget = 0; budget <= whole.size() - header_len; budget += 13) {
    auto fs = std::make_shared<lk::testkit::FaultFs>();
    std::filesystem::remove_all(journal.parent_path());
    ASSERT_TRUE(fs->create_dir_all(journal.parent_path()));
    auto j = create_journal(*fs, journal, header());
    ASSERT_TRUE(j);
    fs->crash_after_bytes(budget);
    std::uint64_t committed = 0;
    for (std::uint64_t i = 1; i < 10; ++i) {
      ASSERT_TRUE(append_record(*j, record_for(i)));
      if (i % 2 == 1 && i != 9) continue;
      if (!commit_journal(*j, *fs)) break;
      committed = j->last_committed_seq();
    }
    fs->reset();
    auto opened = open_journal(*fs, journal);
    ASSERT_TRUE(opened) << budget;
    const auto n = opened->read.records.size();
    EXPECT_GE(n, committed) << budget;
    EXPECT_EQ(opened->read.valid_len + opened->read.tail_len,
              std::min(whole.size(), header_len + budget));
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_EQ(opened->read.records[i].second, record_for(i + 1));
    // The journal holds its file; a reader of its own lets it go first.
    release_journal_file(opened->journal);
    auto bytes = read_whole_file_bounded(*fs, journal);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), journal_text(n + 1)) << budget;
  }
}

// A new journal on the real file system, behind a FaultFs.
struct FaultyJournal {
  testing::TempRoot root;
  const Path journal = journal_path(root.path());
  lk::testkit::FaultFs fs;
  Result<Journal, StoreError> j = [this] {
    (void)fs.create_dir_all(journal.parent_path());
    return create_journal(fs, journal, header());
  }();
};

// A full disk during a commit reads as such and poisons the journal.
TEST(JournalWriter, FullDiskDuringCommit) {
  FaultyJournal f;
  auto& [root, journal, fs, j] = f;
  ASSERT_TRUE(j);
  ASSERT_TRUE(append_record(*j, record_for(1)));
  fs.fail(lk::testkit::FsOp::WriterSync, ENOSPC);
  auto failed = commit_journal(*j, fs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "the destination is full");
  EXPECT_TRUE(j->poisoned());
  // A journal is created in an existing folder only.
  auto j2 = create_journal(fs, journal_path(root.path() / "other"), header());
  ASSERT_FALSE(j2);
  EXPECT_EQ(j2.error().display().rfind("create ", 0), 0u) << j2.error().display();
}

// A new journal's file is the run's from its making: a reader that would refuse an open for
// writing (a scanner, an indexer, another program's plan) finds it held before the first
// commit, which opens nothing. A journal that let its file go holds it again from its next
// commit: a reader in the way of that open costs the commit a moment, as the open is tried
// again; one that stays fails the commit as in use. A failed commit lets the file go.
TEST(JournalWriter, TheFileIsHeldFromItsMakingAndAReaderInTheWayOfAReopenIsWaitedOut) {
  FaultyJournal f;
  auto& [root, journal, fs, j] = f;
  ASSERT_TRUE(j);
  EXPECT_TRUE(fs.lock_held(journal).value());
  fs.fail(lk::testkit::FsOp::Append, EBUSY, "journal.lkj", 1, 0);
  ASSERT_TRUE(append_record(*j, record_for(1)));
  auto first = commit_journal(*j, fs);
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_EQ(fs.calls(lk::testkit::FsOp::Append), 0u);
  EXPECT_EQ(testing::read_text(journal), journal_text(2));
  release_journal_file(*j);
  EXPECT_FALSE(fs.lock_held(journal).value());
  fs.reset();

  ASSERT_TRUE(append_record(*j, record_for(2)));
  fs.fail(lk::testkit::FsOp::Append, EBUSY, "journal.lkj", 1, 2);
  auto committed = commit_journal(*j, fs);
  ASSERT_TRUE(committed) << error_text(committed.error());
  EXPECT_EQ(fs.calls(lk::testkit::FsOp::Append), 3u);
  EXPECT_TRUE(fs.lock_held(journal).value());
  ASSERT_TRUE(append_record(*j, record_for(3)));
  ASSERT_TRUE(commit_journal(*j, fs));
  EXPECT_EQ(fs.calls(lk::testkit::FsOp::Append), 3u);
  EXPECT_EQ(testing::read_text(journal), journal_text(4));
  release_journal_file(*j);
  EXPECT_FALSE(fs.lock_held(journal).value());

  fs.fail(lk::testkit::FsOp::Append, EBUSY, "journal.lkj", 1, 0);
  ASSERT_TRUE(append_record(*j, record_for(4)));
  auto refused = commit_journal(*j, fs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), path_text(journal) + " is in use by another process");
  EXPECT_EQ(fs.calls(lk::testkit::FsOp::Append), 3u + 1 + kRetryDelays.size());
  EXPECT_TRUE(j->poisoned());
  fs.reset();

  auto opened = open_journal(fs, journal);
  ASSERT_TRUE(opened) << error_text(opened.error());
  ASSERT_TRUE(append_record(opened->journal, record_for(4)));
  ASSERT_TRUE(commit_journal(opened->journal, fs));
  EXPECT_TRUE(fs.lock_held(journal).value());
  fs.fail(lk::testkit::FsOp::Write, EIO, "journal.lkj", 1, 1);
  ASSERT_TRUE(append_record(opened->journal, record_for(5)));
  EXPECT_FALSE(commit_journal(opened->journal, fs));
  EXPECT_FALSE(fs.lock_held(journal).value());
}

// A journal opened again (a resumed run) is held from that moment, as a new one is from its
// making: a reader that shares no writing and comes before the first commit is refused, and
// the commit opens nothing. A reader in the way of the opening itself is waited out.
TEST(JournalWriter, AReopenedJournalIsHeldFromItsOpening) {
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "with a torn tail cut" : "whole");
    FaultyJournal f;
    auto& [root, journal, fs, j] = f;
    ASSERT_TRUE(j);
    ASSERT_TRUE(append_record(*j, record_for(1)));
    ASSERT_TRUE(commit_journal(*j, fs));
    release_journal_file(*j);
    if (torn)
      testing::write_text(journal,
                          testing::read_text(journal) + line(2, record_for(2)).substr(0, 9));
    fs.fail(lk::testkit::FsOp::Append, EBUSY, "journal.lkj", 1, 2);
    auto opened = open_journal(fs, journal);
    ASSERT_TRUE(opened) << error_text(opened.error());
    EXPECT_EQ(fs.calls(lk::testkit::FsOp::Append), 3u);
    EXPECT_TRUE(fs.lock_held(journal).value());
    // Had a reader got in now, every open for appending would be refused.
    fs.fail(lk::testkit::FsOp::Append, EBUSY, "journal.lkj", 1, 0);
    ASSERT_TRUE(append_record(opened->journal, record_for(2)));
    auto committed = commit_journal(opened->journal, fs);
    ASSERT_TRUE(committed) << error_text(committed.error());
    EXPECT_EQ(fs.calls(lk::testkit::FsOp::Append), 3u);
    EXPECT_EQ(testing::read_text(journal), journal_text(3));
    release_journal_file(opened->journal);
    EXPECT_FALSE(fs.lock_held(journal).value());
  }
}

TEST(JournalWriter, AJournalWithAnotherNameIsNotAppendedTo) {
  // A second name may be someone else's file: the commit that opens the journal again must
  // not write into it.
  testing::TempDir dir;
  OsFs fs;
  const Path journal = journal_path(dir.path());
  std::filesystem::create_directories(journal.parent_path());
  auto j = create_journal(fs, journal, header());
  ASSERT_TRUE(j);
  release_journal_file(*j);
  std::filesystem::create_hard_link(journal, dir / "elsewhere");
  ASSERT_TRUE(append_record(*j, record_for(1)));
  auto failed = commit_journal(*j, fs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()),
            "open " + path_text(journal) + ": the file has other hard links; it is not used");
  EXPECT_TRUE(j->poisoned());
  EXPECT_EQ(testing::read_text(dir / "elsewhere"), line(0, header()));
}

// A new journal's name is forced to disk with its folder: a folder that cannot be flushed fails
// the creation, one on a volume that cannot flush folders at all does not.
TEST(JournalWriter, CreationFlushesTheFolderWhereTheVolumeCan) {
  for (int err : {EIO, EINVAL, ENOSYS}) {
    SCOPED_TRACE(err);
    testing::TempDir dir;
    const Path journal = journal_path(dir.path());
    std::filesystem::create_directories(journal.parent_path());
    testkit::FaultFs fs(std::make_shared<OsFs>());
    fs.fail(testkit::FsOp::Sync, err, "", 1, 0);
    auto j = create_journal(fs, journal, header());
    EXPECT_EQ(j.has_value(), err != EIO);
    if (!j) {
      EXPECT_EQ(error_text(j.error()).rfind("flush ", 0), 0u) << error_text(j.error());
    }
  }
}

}  // namespace
}  // namespace lk::store
