// Completion after the device's end: local completion, reconciliation,
// verification and the booking of what completion changed, against the
// in-memory run store.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "lk/backup/engine/context.hpp"

namespace lk::backup {
namespace {

using testing::FakeRunStore;
using testing::RecordingReporter;
using testing::StoreOp;
using K = BackupError::Kind;
using SE = store::StoreError;

// The context is declared last, so it is destroyed first, while the reporter, request and cancel
// token it was built from still exist. Keep that order when adding members.
struct ContextTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RecordingReporter reporter;
  BackupStartParams request;
  wire::CancelToken run_cancel;
  // Not owned: it points into the store that the context holds, and dangles once the context or
  // its run_store is gone.
  FakeRunStore *store = nullptr;
  std::unique_ptr<AttemptContext> context;

  // Loops over cases call this again by hand to get a fresh store and context. The reporter is not
  // replaced, so its recorded phases add up across calls within one test.
  void SetUp() override {
    auto owned = std::make_unique<FakeRunStore>();
    // The raw pointer has to be taken before the move below, which leaves `owned` null.
    store = owned.get();
    context = std::make_unique<AttemptContext>(
        AttemptProgress{reporter, "full", 1, 500, clock}, RunPlan{},
        ModeReport{}, "/dest/snapshot", AttemptPorts{}, request, run_cancel,
        std::move(owned), clock);
  }
  // Results built here differ in their code alone, so comparing two of them compares the codes.
  static FinalResult device_result(std::int64_t code) {
    return FinalResult{code, "x", {}};
  }
};

TEST_F(ContextTest, ACleanVerificationCompletesWithOrWithoutADeviceError) {
  // The caller reads this status and passes it to finish_attempt; its text and flag come back as
  // snapshot_state and device_is_full_backup.
  store->snapshot_status.read =
      SnapshotStatus::Read{store::SnapshotState::from_text("finished"), true};
  context->unreadable_ids = {"aa"};
  SessionResult ok = finish_attempt(*context, false, std::nullopt, false,
                                    store->read_snapshot_status());
  EXPECT_EQ(ok.outcome, Outcome::Completed);
  EXPECT_FALSE(ok.error);
  EXPECT_FALSE(ok.resumable);
  EXPECT_EQ(ok.snapshot_state, "finished");
  EXPECT_EQ(ok.device_is_full_backup, true);
  // The unreadable ids are handed over to the store and the context's list is left empty, so a
  // second completion does not pass them again.
  EXPECT_EQ(store->seen_unreadable, std::vector<std::string>{"aa"});
  EXPECT_TRUE(context->unreadable_ids.empty());
  // Reconciliation runs inside finish_attempt too, but announces no phase of its own.
  EXPECT_EQ(reporter.phase_kinds(), std::vector<RunPhase>{RunPhase::Verifying});

  SessionResult dev =
      finish_attempt(*context, true, device_result(207), false, {});
  EXPECT_EQ(dev.outcome, Outcome::CompletedWithDeviceError);
  EXPECT_EQ(dev.final_result, device_result(207));
}

TEST_F(ContextTest, AFailedVerificationIsAFinalFailure) {
  // Here the verification itself runs and returns a bad result, which is different from the store
  // failing while it verifies.
  store->verification.missing = 2;
  store->verification.first_problem =
      store::VerificationProblem{"missing", "ab"};
  // The device reported 0, yet the missing files decide the outcome. Continuing the run is not
  // offered, whereas a store error during verification leaves it resumable, as the next test
  // shows.
  SessionResult r =
      finish_attempt(*context, false, device_result(0), false, {});
  EXPECT_EQ(r.outcome, Outcome::Failed);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), K::VerificationFailed);
  EXPECT_FALSE(r.resumable);
  EXPECT_EQ(r.final_result, device_result(0));
  ASSERT_TRUE(r.verification);
  EXPECT_EQ(r.verification->missing, 2u);
}

TEST_F(ContextTest, AFailedStepKeepsOrDropsTheFinalResult) {
  struct Case {
    std::string name;
    StoreOp op;
    bool local; // complete_locally rather than finish_attempt
    bool keeps_final_result;
  };
  // Local completion finalizes first and verifies afterwards. A failure in finalizing loses the
  // device's result, while a failure in any later step keeps it.
  const Case cases[] = {
      {"finalize fails", StoreOp::FinalizeSnapshot, true, false},
      {"reconcile fails", StoreOp::ReconcileManifest, false, true},
      {"verify fails", StoreOp::Verify, false, true},
      {"verify fails after local completion", StoreOp::Verify, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per case, so that the failure injected for one row does not also strike in the
    // next.
    SetUp();
    store->fail(c.op, SE::JournalCorrupt{"bad"});
    SessionResult r =
        c.local ? complete_locally(*context, device_result(5),
                                   kDeviceErrorFromResult)
                : finish_attempt(*context, true, device_result(5), false, {});
    EXPECT_EQ(r.outcome, Outcome::Failed);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->display(), "writing failed: journal: bad");
    EXPECT_TRUE(r.resumable);
    // This holds for the last row as well, where finalizing succeeded and only the verification
    // after it failed.
    EXPECT_FALSE(r.finalized_locally);
    EXPECT_EQ(r.final_result.has_value(), c.keeps_final_result);
  }
}

TEST_F(ContextTest, WithoutTheRunStoreBothStepsFail) {
  // This destroys the fake, so `store` must not be used in the rest of the test.
  context->run_store.reset();
  SessionResult a = complete_locally(*context, device_result(1), 0);
  SessionResult b =
      finish_attempt(*context, false, device_result(1), false, {});
  for (const auto *r : {&a, &b}) {
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->display(), "internal error: the run store was lost");
    EXPECT_TRUE(r->resumable);
  }
  // The same split as in the table above: local completion returns without the device's result,
  // finish_attempt with it.
  EXPECT_FALSE(a.final_result);
  EXPECT_TRUE(b.final_result);
}

TEST_F(ContextTest, LocalCompletionSkipsReconciliationAndMarksTheResult) {
  // With kDeviceErrorFromResult the device error is derived from the result: code 3 counts as one,
  // and no result at all, as further down, counts as none.
  SessionResult r =
      complete_locally(*context, device_result(3), kDeviceErrorFromResult);
  EXPECT_EQ(r.outcome, Outcome::CompletedWithDeviceError);
  EXPECT_TRUE(r.finalized_locally);
  EXPECT_EQ(store->state()
                ->calls[static_cast<std::size_t>(StoreOp::ReconcileManifest)],
            0u);
  EXPECT_EQ(reporter.phase_kinds(),
            (std::vector<RunPhase>{RunPhase::CompletingLocally,
                                   RunPhase::Verifying}));
  SessionResult plain =
      complete_locally(*context, std::nullopt, kDeviceErrorFromResult);
  EXPECT_EQ(plain.outcome, Outcome::Completed);
  // An explicit 1 marks a device error even though there is no result to derive it from.
  SessionResult forced = complete_locally(*context, std::nullopt, 1);
  EXPECT_EQ(forced.outcome, Outcome::CompletedWithDeviceError);
}

TEST_F(ContextTest, ACompletionReportIsBookedWithItsNotices) {
  // The expected 40 fixes the order of the bookkeeping: the subtraction stops at 0 and the 40
  // promoted bytes are added after it. Added first, 140 less the removed 200 would end at 0.
  context->progress.counters.bytes_snapshot = 100;
  CompletionReport report;
  report.replaced = 1;
  report.replaced_bytes = 30;
  report.removed = 2;
  report.removed_bytes = 200; // more than is left: stops at 0
  report.promoted = 3;
  report.promoted_bytes = 40;
  report.rule_mismatches = 2;
  report.rule_mismatch_ids = {"id1", "id2"};
  apply_completion_report(context->progress, report);
  const Counters &c = context->progress.counters;
  EXPECT_EQ(c.files_replaced, 1u);
  EXPECT_EQ(c.files_removed, 2u);
  EXPECT_EQ(c.files_reused, 3u);
  EXPECT_EQ(c.bytes_reused, 40u);
  EXPECT_EQ(c.bytes_snapshot, 40u);
  EXPECT_TRUE(context->progress.changed);
  // One notice sums up the promotion and each mismatched id gets its own, 1 + 2 = 3. Replaced and
  // removed files raise none.
  ASSERT_EQ(reporter.notices.size(), 3u);
  EXPECT_EQ(reporter.notices[0], Notice::promoted(3, 40));
  EXPECT_EQ(reporter.notices[1], Notice::rule_mismatch("id1"));
  EXPECT_EQ(reporter.notices[2], Notice::rule_mismatch("id2"));
}

TEST_F(ContextTest, TheRunsCancelReachesTheAttemptUnlessItIsADetach) {
  struct Case {
    wire::CancelReason reason;
    bool forwarded;
    K error;
  };
  // The error of the detach row is not looked at, because the loop goes on before it is compared.
  const Case cases[] = {
      {wire::CancelReason::CriticalSpace, true, K::CriticalSpace},
      {wire::CancelReason::User, true, K::Cancelled},
      {wire::CancelReason::Shutdown, true, K::Cancelled},
      {wire::CancelReason::DeviceDetached, false, K::Cancelled}};
  for (const Case &c : cases) {
    SCOPED_TRACE(variant_name(c.reason));
    // The token is replaced before SetUp, so that the new context is tied to one that no earlier
    // case has cancelled.
    run_cancel = wire::CancelToken();
    SetUp();
    run_cancel.cancel(c.reason);
    EXPECT_EQ(context->cancel.is_cancelled(), c.forwarded);
    if (!c.forwarded) {
      // Completion goes on under the attempt's own token.
      EXPECT_EQ(
          finish_attempt(*context, false, std::nullopt, false, {}).outcome,
          Outcome::Completed);
      continue;
    }
    // The store's Cancelled carries no reason. The kind expected below has to come from the reason
    // on the token.
    store->fail(StoreOp::ReconcileManifest, SE::Cancelled{});
    SessionResult r = finish_attempt(*context, false, std::nullopt, false, {});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), c.error);
    if (c.error == K::CriticalSpace) {
      EXPECT_EQ(r.error->free_bytes(), 0u);
    }
    // Running out of space arrives as a cancel but ends as Failed; only a plain cancel gives
    // Outcome::Cancelled.
    EXPECT_EQ(r.outcome,
              c.error == K::Cancelled ? Outcome::Cancelled : Outcome::Failed);
  }
}

} // namespace
} // namespace lk::backup
