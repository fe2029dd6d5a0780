// A child process appends and commits in a loop and reports every committed sequence number
// over a pipe; the parent kills it with SIGKILL at a random moment and reopens the journal.
// Every reported commit must be there, and nothing but the records that were written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "journal_test_util.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"

namespace lk::store {
namespace {

using testing::record_for;

constexpr std::uint64_t kMaxBatch = 8;

bool write_u64(int fd, std::uint64_t v) {
  return ::write(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

// The child: continue the journal, commit batches and report each commit; after
// `max_commits` it waits for its end, so that a journal grows by a bounded amount per round.
[[noreturn]] void run_child(const Path& journal, int report_fd, std::uint64_t seed,
                            std::uint64_t max_commits) {
  OsFs fs;
  auto opened = open_journal(fs, journal);
  if (!opened) _exit(2);
  Journal& j = opened->journal;
  std::mt19937_64 rng(seed);
  for (std::uint64_t c = 0; c < max_commits; ++c) {
    const std::uint64_t batch = 1 + rng() % kMaxBatch;
    for (std::uint64_t i = 0; i < batch; ++i)
      if (!append_record(j, record_for(j.next_seq()))) _exit(3);
    if (!commit_journal(j, fs)) _exit(4);
    if (!write_u64(report_fd, j.last_committed_seq())) _exit(5);
  }
  for (;;) pause();
}

TEST(JournalCrash, KilledWritersLoseNothingCommittedAndAddNothingElse) {
  testing::TempRoot root;
  OsFs fs;
  const Path journal = journal_path(root.path());
  ASSERT_TRUE(fs.create_dir_all(journal.parent_path()));
  ASSERT_TRUE(create_journal(fs, journal, testing::test_header()));

  std::mt19937_64 rng(20240501);
  std::uint64_t known = 0;  // records known to be in the journal
  int torn_tails = 0;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 3 == 2) {
      // A torn tail for the next writer to cut, which it may be killed while doing.
      const std::string next = *encode_journal_line(known + 1, record_for(known + 1));
      std::FILE* f = std::fopen(journal.c_str(), "ab");
      ASSERT_NE(f, nullptr);
      std::fwrite(next.data(), 1, 1 + rng() % (next.size() - 1), f);
      std::fclose(f);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::uint64_t wait_for = rng() % 10;  // reports before the kill; 0 kills at once
    const std::uint64_t max_commits = wait_for + rng() % 4;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      run_child(journal, fds[1], rng(), max_commits);
    }
    close(fds[1]);
    std::uint64_t reported = 0;
    std::uint64_t got = 0;
    std::uint64_t value = 0;
    while (got < wait_for && ::read(fds[0], &value, sizeof value) == sizeof value) {
      reported = value;
      ++got;
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Reports written before the kill landed are commits too.
    while (::read(fds[0], &value, sizeof value) == sizeof value) reported = value;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the child ended by itself with " << status;

    auto read = read_journal(fs, journal);
    ASSERT_TRUE(read) << read.error().display();
    const auto& recs = read->records;
    const std::string what = "round " + std::to_string(round);
    ASSERT_GE(recs.size(), std::max(known, reported)) << what;
    ASSERT_LE(recs.size(), std::max(known, reported) + kMaxBatch) << what;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      ASSERT_EQ(recs[i].first, i + 1) << what;
      ASSERT_EQ(recs[i].second, record_for(i + 1)) << what;
    }
    if (read->tail_len != 0) ++torn_tails;
    known = recs.size();
  }
  // The next writer cuts whatever tail the last kill left.
  auto opened = open_journal(fs, journal);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->journal.next_seq(), known + 1);
  auto clean = read_journal(fs, journal);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->tail_len, 0u);
  EXPECT_EQ(clean->records.size(), known);
  RecordProperty("records", static_cast<int>(known));
  RecordProperty("torn_tails", torn_tails);
}

}  // namespace
}  // namespace lk::store
