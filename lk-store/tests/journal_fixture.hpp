// Real run journals for tests, written through the journal's own writer.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"

namespace lk::store {

inline JournalHeader test_header(std::string udid, std::string planned = "full") {
  JournalHeader h;
  h.engine = "test";
  h.run_folder_id = "00112233445566778899aabbccddeeff";
  h.udid = std::move(udid);
  h.keep_list = "lumenrik-messages-v1";
  h.planned_mode = std::move(planned);
  return h;
}

// Creates root/.lumenrik-run/journal.lkj holding the header and the records, committed.
inline void write_journal(const Path& root, const JournalHeader& header,
                          const std::vector<Record>& records) {
  OsFs fs;
  std::filesystem::create_directories(state_dir(root));
  std::filesystem::remove(journal_path(root));
  auto journal = create_journal(fs, journal_path(root), header);
  ASSERT_TRUE(journal) << journal.error().display();
  for (const auto& r : records) ASSERT_TRUE(append_record(*journal, r));
  ASSERT_TRUE(commit_journal(*journal, fs));
}

}  // namespace lk::store
