// Phases with their ordering rules and timings, the progress throttle and the
// throughput window, on a manual clock.
#include <gtest/gtest.h>

#include <cmath>

#include "fakes.hpp"
#include "lk/backup/engine/progress.hpp"

namespace lk::backup {
namespace {

using testing::RecordingReporter;
using P = RunPhase;

// Members are initialised in the order declared, so the clock and the reporter must stay above the
// progress that is built from them. The 500 is the report interval in milliseconds.
struct ProgressTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RecordingReporter reporter;
  AttemptProgress progress{reporter, "full", 1, 500, clock};

  void enter_all(std::initializer_list<Phase> phases) {
    for (const Phase &p : phases)
      enter_phase(progress, p);
  }
};

// Ordinary phases have a rank, and entering one that is not higher than the last is ignored. The
// passcode phases stand outside that order and have rules of their own.
TEST_F(ProgressTest, PhasesMoveForwardByRank) {
  struct Case {
    std::string name;
    std::vector<Phase> entered;
    std::vector<P> reported;
  };
  // The rank reached survives a prompt: after Requested and a prompt, Requested may be entered
  // again but Connecting may not. Going on from an open prompt to Receiving inserts
  // PasscodeAccepted; going on to Verifying does not. Once Moving is reached, prompts are ignored.
  const Case cases[] = {
      {"forward",
       {Phase::of(P::Seeding), Phase::of(P::Connecting),
        Phase::of(P::Requested)},
       {P::Seeding, P::Connecting, P::Requested}},
      {"back is ignored",
       {Phase::of(P::Requested), Phase::of(P::Connecting)},
       {P::Requested}},
      {"twice is once",
       {Phase::of(P::Requested), Phase::of(P::Requested)},
       {P::Requested}},
      {"passcode then the interrupted phase again",
       {Phase::of(P::Requested), Phase::waiting_for_passcode(true),
        Phase::of(P::Requested)},
       {P::Requested, P::WaitingForPasscode, P::Requested}},
      {"passcode then a lower phase",
       {Phase::of(P::Requested), Phase::waiting_for_passcode(true),
        Phase::of(P::Connecting)},
       {P::Requested, P::WaitingForPasscode}},
      {"passcode accepted is put in before receiving",
       {Phase::of(P::Requested), Phase::waiting_for_passcode(std::nullopt),
        Phase::of(P::Receiving)},
       {P::Requested, P::WaitingForPasscode, P::PasscodeAccepted,
        P::Receiving}},
      {"no passcode accepted before verifying",
       {Phase::of(P::Requested), Phase::waiting_for_passcode(std::nullopt),
        Phase::of(P::Verifying)},
       {P::Requested, P::WaitingForPasscode, P::Verifying}},
      {"a prompt after moving is ignored",
       {Phase::of(P::Moving), Phase::waiting_for_passcode(true),
        Phase::of(P::PasscodeAccepted)},
       {P::Moving}},
      {"a prompt while receiving is not",
       {Phase::of(P::Receiving), Phase::waiting_for_passcode(true)},
       {P::Receiving, P::WaitingForPasscode}},
      {"passcode prompt again with new facts",
       {Phase::waiting_for_passcode(std::nullopt),
        Phase::waiting_for_passcode(std::nullopt),
        Phase::waiting_for_passcode(true)},
       {P::WaitingForPasscode, P::WaitingForPasscode}},
      {"a passcode phase first leaves the ranks open",
       {Phase::of(P::PasscodeAccepted), Phase::of(P::Seeding)},
       {P::PasscodeAccepted, P::Seeding}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own progress, since the rank reached in one would block the phases of
    // the next.
    RecordingReporter r;
    AttemptProgress p{r, "full", 1, 500, clock};
    for (const Phase &ph : c.entered)
      enter_phase(p, ph);
    EXPECT_EQ(r.phase_kinds(), c.reported);
  }
}

TEST_F(ProgressTest, ANewNegotiatedVersionIsReportedAgain) {
  // Entering the same phase twice is normally reported once. Here the version is compared as well,
  // so 2.1, 2.1, 3.0 gives two reports.
  enter_all(
      {Phase::negotiated(2.1), Phase::negotiated(2.1), Phase::negotiated(3.0)});
  ASSERT_EQ(reporter.phases.size(), 2u);
  EXPECT_EQ(reporter.phases[1].protocol_version, 3.0);
  // A version that is not a number never equals itself: reported again.
  enter_all({Phase::negotiated(std::nan("")), Phase::negotiated(std::nan(""))});
  EXPECT_EQ(reporter.phases.size(), 4u);
  // The passcode prompt keeps its facts.
  enter_all({Phase::waiting_for_passcode(true)});
  EXPECT_EQ(reporter.phases.back().password_protected, true);
}

// Requested is entered twice and its times are added in one entry: 2 s before the prompt and 1 s
// after it make 3 s. The entry keeps the place it got when first left, ahead of the prompt.
TEST_F(ProgressTest, TimingsKeepOneEntryPerPhaseInTheOrderFirstLeft) {
  enter_phase(progress, Phase::of(P::Requested));
  clock->advance(seconds(2));
  enter_phase(progress, Phase::waiting_for_passcode(true));
  clock->advance(seconds(3));
  enter_phase(progress, Phase::of(P::Requested));
  clock->advance(seconds(1));
  enter_phase(progress, Phase::of(P::Receiving));
  clock->advance(seconds(4));
  // A phase is normally timed when the next one is entered. The last has no successor and must be
  // closed explicitly, or its 4 s would be missing.
  close_phase_timing(progress);
  ASSERT_EQ(progress.timings.size(), 3u);
  EXPECT_EQ(progress.timings[0], (PhaseDuration{"requested", seconds(3)}));
  EXPECT_EQ(progress.timings[1],
            (PhaseDuration{"waiting_for_passcode", seconds(3)}));
  EXPECT_EQ(progress.timings[2], (PhaseDuration{"receiving", seconds(4)}));
  // A clock that went backwards adds nothing.
  clock->set_mono(clock->mono_now() - seconds(10));
  close_phase_timing(progress);
  // Closing again with the clock 10 s back leaves the 4 s as they were instead of reducing them.
  EXPECT_EQ(progress.timings[2].duration, seconds(4));
}

TEST_F(ProgressTest,
       TheThrottleReportsFirstThenByIntervalThenEveryFiveSeconds) {
  maybe_report_progress(progress); // first report, changed or not
  EXPECT_EQ(reporter.progress.size(), 1u);
  // This only sets the flag; the report waits until the interval of 500 ms has passed since the
  // last one, so 499 ms is still too early.
  progress.mark_changed();
  clock->advance(milliseconds(499));
  maybe_report_progress(progress);
  EXPECT_EQ(reporter.progress.size(), 1u);
  clock->advance(milliseconds(1));
  maybe_report_progress(progress);
  EXPECT_EQ(reporter.progress.size(), 2u);
  // Nothing changed: the heartbeat at 5 s.
  clock->advance(milliseconds(4999));
  // The five seconds count from the last report, not from the first. From the first, 500 + 4999 ms
  // would already be past them.
  maybe_report_progress(progress);
  EXPECT_EQ(reporter.progress.size(), 2u);
  clock->advance(milliseconds(1));
  maybe_report_progress(progress);
  EXPECT_EQ(reporter.progress.size(), 3u);
}

// Unlike maybe_report_progress, this call has neither a free first report nor a heartbeat. It
// needs a change, so the first call here reports nothing.
TEST_F(ProgressTest, AfterAMessageOnlyAChangeIsReported) {
  maybe_report_after_message(progress);
  EXPECT_TRUE(reporter.progress.empty());
  progress.set_activity(Activity::Control);
  maybe_report_after_message(progress);
  EXPECT_EQ(reporter.progress.size(), 1u);
  progress.set_activity(Activity::Data);
  clock->advance(seconds(6));
  // Setting the activity it already has does not clear the change still pending from the earlier
  // switch to Data, so a report follows.
  progress.set_activity(Activity::Data);
  maybe_report_after_message(progress);
  EXPECT_EQ(reporter.progress.size(), 2u);
  clock->advance(seconds(6));
  maybe_report_after_message(progress); // no 5 s rule here
  EXPECT_EQ(reporter.progress.size(), 2u);
}

TEST_F(ProgressTest, TheReportIntervalIsAtLeastOneHundredMilliseconds) {
  // An interval of 5 ms is asked for and raised to the minimum of 100 ms.
  AttemptProgress p{reporter, "full", 1, 5, clock};
  EXPECT_EQ(p.report_interval, milliseconds(100));
}

// The rate is the sum of the samples divided by the full ten seconds, even when less time has
// passed: 1000 + 1000 + 3000 = 5000 bytes give 500 after only 1.1 s.
TEST_F(ProgressTest, ThroughputCountsTheLastTenSeconds) {
  record_received_bytes(progress, 1000);
  clock->advance(milliseconds(500));
  record_received_bytes(progress, 1000); // same second: one sample
  EXPECT_EQ(progress.samples.size(), 1u);
  clock->advance(milliseconds(600));
  record_received_bytes(progress, 3000);
  EXPECT_EQ(progress.samples.size(), 2u);
  EXPECT_EQ(throughput_bps(progress), 500u);
  EXPECT_EQ(progress.counters.bytes_received, 5000u);
  report_progress(progress);
  EXPECT_EQ(reporter.progress.back().throughput_bps, 500u);
  // The first sample is exactly 10 s old: it stays.
  clock->advance(milliseconds(8900));
  // Now 1100 + 8900 ms = 10 s after the first sample. Recording 0 bytes still adds a sample and
  // drops those that are too old.
  record_received_bytes(progress, 0);
  EXPECT_EQ(progress.samples.size(), 3u);
  clock->advance(milliseconds(1));
  // At 10.001 s the first sample goes. The new record falls in the same second as the previous one
  // and adds no sample, so 3 become 2.
  record_received_bytes(progress, 0);
  EXPECT_EQ(progress.samples.size(), 2u);
  // No data for more than 10 s: nothing is counted.
  clock->advance(seconds(11));
  // The window is applied on reading too, so the rate falls to 0 without another record having to
  // push the old samples out.
  EXPECT_EQ(throughput_bps(progress), 0u);
}

// Plain addition would wrap round: the maximum less 1, plus 10, would come out as 8. The counter
// has to stay at the maximum instead.
TEST_F(ProgressTest, BytesSaturate) {
  progress.counters.bytes_received =
      std::numeric_limits<std::uint64_t>::max() - 1;
  record_received_bytes(progress, 10);
  EXPECT_EQ(progress.counters.bytes_received,
            std::numeric_limits<std::uint64_t>::max());
}

// Each kind counts its own files from 1. The second SmsDb gets 2 although its path and digest are
// those of the first, and the AddressBook after it starts at 1 again. The source plays no part in
// the numbering.
TEST_F(ProgressTest, EarlyReadFilesAreNumberedPerKindOnlyWhenWanted) {
  Sha256 digest{};
  report_early_read_file(progress, EarlyReadFile::SmsDb, digest, 10, "/a",
                         KeptFileSource::Received);
  report_early_read_file(progress, EarlyReadFile::SmsDb, digest, 11, "/a",
                         KeptFileSource::Seeded);
  report_early_read_file(progress, EarlyReadFile::AddressBook, digest, 1, "/b",
                         KeptFileSource::Received);
  ASSERT_EQ(reporter.kept_files.size(), 3u);
  EXPECT_EQ(reporter.kept_files[1].sequence, 2u);
  EXPECT_EQ(reporter.kept_files[1].source, KeptFileSource::Seeded);
  EXPECT_EQ(reporter.kept_files[2].sequence, 1u);

  RecordingReporter off;
  off.kept_files_wanted = false;
  AttemptProgress p{off, "full", 1, 500, clock};
  report_early_read_file(p, EarlyReadFile::SmsDb, digest, 10, "/a",
                         KeptFileSource::Received);
  EXPECT_TRUE(off.kept_files.empty());
  // A file that is not reported is not counted either, so no sequence number is used up.
  EXPECT_EQ(p.early_read_counts[0], 0u);
}

} // namespace
} // namespace lk::backup
