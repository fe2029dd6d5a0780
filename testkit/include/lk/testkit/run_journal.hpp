#pragma once

// A run folder's journal written as a run would leave it, for tests that start from a given
// folder state.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"

namespace lk::testkit {

inline void write_run_journal(const std::filesystem::path& root, const store::JournalHeader& h,
                              const std::vector<store::Record>& records) {
  store::OsFs os;
  std::filesystem::create_directories(store::state_dir(root));
  auto journal = store::create_journal(os, store::journal_path(root), h);
  ASSERT_TRUE(journal) << journal.error().display();
  for (const auto& r : records) ASSERT_TRUE(store::append_record(*journal, r));
  ASSERT_TRUE(store::commit_journal(*journal, os));
}

}  // namespace lk::testkit
