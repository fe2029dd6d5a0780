// "device.pair" through the dispatcher over a scripted backend: the answer for every outcome,
// what is recorded and announced, the waiting notices and their hold, and cancellation.
#include <gtest/gtest.h>

#include "dispatch_harness.hpp"

namespace lk::sidecar {
namespace {

using base::Json;
using pairing::PairingOutcome;
using testing::Harness;

// Requests send this text as the udid, and the events are expected to carry it back unchanged.
constexpr const char* kPairSerial = "00008030001A2B3C4D5E6F70";

// The fixed 1234 ms is what the answers must show as "elapsedMs".
PairResult result(PairingOutcome outcome, std::uint32_t attempts = 1) {
  return PairResult{std::move(outcome), std::chrono::milliseconds(1234), attempts};
}

// Picks events out of the lines written so far; "seq" tells an event from an answer. It does not
// wait, so call sync first when a late or missing event matters.
std::vector<Json> events(Harness& h, const std::string& name) {
  std::vector<Json> v;
  for (auto& j : h.lines())
    if (j.contains("seq") && j["event"] == name) v.push_back(j);
  return v;
}

// Says hello and lists the device before a test sends anything, since pairing a device that is not
// listed is answered with an error.
struct PairFixture {
  PairFixture() {
    h.hello();
    h.backend->set_devices({kPairSerial});
  }
  // The text in params goes in right after the udid's closing quote, so it must start with a
  // comma, as in ,"waitForUser":{...}. The call blocks until the answer to this id arrives, so it
  // does not suit a test that has to act while pairing is under way.
  Json pair(const std::string& id, const std::string& params = "") {
    h.send(R"({"id":")" + id + R"(","method":"device.pair","params":{"udid":")" + kPairSerial +
           "\"" + params + "}}");
    return h.response(Json(id));
  }
  // Every line before the ping has been written.
  void sync(const std::string& id) {
    h.send(R"({"id":")" + id + R"(","method":"$/ping"})");
    (void)h.response(Json(id));
  }
  Harness h;
};

TEST(DevicePair, EveryOutcomeIsAResultAndOnlySuccessIsRecorded) {
  struct Row {
    PairingOutcome outcome;
    const char* word;
    // A null here means the answer must carry "lockdownError" as an explicit null, not leave the
    // key out.
    Json lockdown_error;
  };
  const std::vector<Row> rows = {
      {PairingOutcome::dialog_pending(), "dialog_pending", "PairingDialogResponsePending"},
      {PairingOutcome::passcode_required(), "passcode_required", "PasswordProtected"},
      {PairingOutcome::denied(), "denied", "UserDeniedPairing"},
      {PairingOutcome::timed_out(), "timed_out", nullptr},
      {PairingOutcome::device_gone(), "device_gone", nullptr},
      {PairingOutcome::failed("PairingProhibitedOverThisConnection", "the device refused the pairing"), "failed",
       "PairingProhibitedOverThisConnection"},
      {PairingOutcome::failed(std::nullopt, "the device did not return DevicePublicKey"), "failed", nullptr},
  };
  PairFixture f;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    // The lambda refers to the current row, which is sound because pair() waits for the answer
    // before the loop moves on.
    f.h.backend->pair = [&](auto, auto&, auto&) -> Result<PairResult, ErrorBody> { return result(row.outcome, 4); };
    Json r = f.pair("p" + std::to_string(n++));
    EXPECT_EQ(
        r["result"],
        (Json{{"outcome", row.word}, {"lockdownError", row.lockdown_error}, {"attempts", 4}, {"elapsedMs", 1234}}));
  }
  // The ping's answer comes after anything the pairings wrote, so an empty list below means no
  // event was sent, not that one is still on its way.
  f.sync("s");
  EXPECT_TRUE(events(f.h, "device.trust_changed").empty());
  EXPECT_FALSE(f.h.registry->cached_reading(kPairSerial).trust.has_value());
}

TEST(DevicePair, PairedAlwaysAnnouncesTrustAlreadyPairedOnlyOnAChange) {
  PairFixture f;
  // The first of the two answers turns an unknown trust into a trusted one and is announced; the
  // second finds it trusted already and is not. Hence one event from two requests.
  f.h.backend->pair = [](auto, auto&, auto&) -> Result<PairResult, ErrorBody> {
    return result(PairingOutcome::already_paired(), 0);
  };
  EXPECT_EQ(f.pair("a1")["result"]["outcome"], "already_paired");
  EXPECT_EQ(f.pair("a2")["result"]["outcome"], "already_paired");
  f.sync("s1");
  auto changed = events(f.h, "device.trust_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["data"],
            (Json{{"udid", kPairSerial}, {"trust", "trusted"}, {"trustDetail", nullptr}}));
  // A change of trust concerns the device and not the request that revealed it, so the event names
  // no request.
  EXPECT_FALSE(changed[0].contains("requestId"));

  f.h.backend->pair = [](auto, auto&, auto&) -> Result<PairResult, ErrorBody> {
    return result(PairingOutcome::paired(), 2);
  };
  Json paired = f.pair("p1");
  EXPECT_EQ(paired["result"]["outcome"], "paired");
  EXPECT_EQ(paired["result"]["lockdownError"], nullptr);
  f.sync("s2");
  // The trust was already "trusted" here, yet a fresh pairing is announced again: one event from
  // before plus this one.
  EXPECT_EQ(events(f.h, "device.trust_changed").size(), 2u);
  EXPECT_EQ(f.h.registry->cached_reading(kPairSerial).trust, TrustState::Trusted);
}

TEST(DevicePair, TheWaitPolicyComesFromWaitForUser) {
  PairFixture f;
  // Filled by the scripted backend; each pair() has waited for its answer before the vector is
  // read.
  std::vector<std::optional<WaitPolicy>> seen;
  f.h.backend->pair = [&](std::optional<WaitPolicy> wait, auto&, auto&) -> Result<PairResult, ErrorBody> {
    seen.push_back(wait);
    return result(PairingOutcome::dialog_pending());
  };
  (void)f.pair("n");
  (void)f.pair("w", R"(,"waitForUser":{"maxMs":3000,"retryEveryMs":0})");
  ASSERT_EQ(seen.size(), 2u);
  // Without "waitForUser" the backend gets no policy at all, not one filled with defaults. A retry
  // interval of 0 is likewise handed on as it was given.
  EXPECT_FALSE(seen[0].has_value());
  ASSERT_TRUE(seen[1].has_value());
  EXPECT_EQ(seen[1]->longest, std::chrono::milliseconds(3000));
  EXPECT_EQ(seen[1]->retry_every, std::chrono::milliseconds(0));
}

TEST(DevicePair, WaitingNoticesCarryTheRequestAndHoldDuringTheDevicesBackup) {
  PairFixture f;
  // A registered run on the same device is what makes the waiting callback hold.
  ASSERT_TRUE(f.h.registry->register_run(
      ActiveRun{"run", kPairSerial, "/dst", wire::CancelToken(), std::nullopt}));
  // Atomic because the backend sets it while serving the request and the test's own thread reads
  // it.
  std::atomic<bool> held_result{false};
  // The callback writes its notice first and then blocks while the device's run is registered. The
  // second call is therefore not reached until release_run, and its notice cannot appear earlier.
  f.h.backend->pair = [&](auto, auto&, const PairWaitCallback& on_waiting) -> Result<PairResult, ErrorBody> {
    (void)on_waiting(PairWaitInfo{std::chrono::milliseconds(1500), 1, pairing::PairWaitReason::DialogPending});
    // Held until the backup ends.
    held_result =
        on_waiting(PairWaitInfo{std::chrono::milliseconds(2600), 2, pairing::PairWaitReason::PasscodeRequired});
    return result(PairingOutcome::paired(), 3);
  };
  // Sent by hand, since pair() would block for an answer that cannot come until the test releases
  // the run.
  f.h.send(R"({"id":"w","method":"device.pair","params":{"udid":")" + std::string(kPairSerial) +
           "\"}}");
  Json first = f.h.wait_line([](const Json& j) { return j.contains("seq") && j["event"] == "pair.waiting"; });
  EXPECT_EQ(first["requestId"], "w");
  EXPECT_FALSE(first.contains("runId"));
  EXPECT_EQ(first["data"], (Json{{"udid", kPairSerial},
                                 {"reason", "dialog_pending"},
                                 {"attempt", 1},
                                 {"elapsedMs", 1500}}));
  f.sync("s1");
  EXPECT_EQ(events(f.h, "pair.waiting").size(), 1u);  // the first notice holds

  f.h.registry->release_run("run");
  // The 1 passes over the notice already seen, so this waits for the second one.
  Json second = f.h.wait_line([](const Json& j) { return j.contains("seq") && j["event"] == "pair.waiting"; }, 1);
  EXPECT_EQ(second["data"]["reason"], "passcode_required");
  EXPECT_EQ(f.h.response(Json("w"))["result"]["outcome"], "paired");
  // False tells the flow to carry on: the hold ended with the backup, not with a cancellation.
  EXPECT_FALSE(held_result.load());
}

TEST(DevicePair, CancelledWhileHeldAnswersCancelledButASuccessStands) {
  PairFixture f;
  ASSERT_TRUE(f.h.registry->register_run(
      ActiveRun{"run", kPairSerial, "/dst", wire::CancelToken(), std::nullopt}));
  std::atomic<bool> held_result{false};
  f.h.backend->pair = [&](auto, auto&, const PairWaitCallback& on_waiting) -> Result<PairResult, ErrorBody> {
    // The run is still registered, so this call stays blocked until the cancel request below ends
    // the hold, and it then returns true.
    held_result = on_waiting(PairWaitInfo{std::chrono::milliseconds(10), 1, pairing::PairWaitReason::DialogPending});
    return result(PairingOutcome::dialog_pending());
  };
  f.h.send(R"({"id":"c","method":"device.pair","params":{"udid":")" + std::string(kPairSerial) +
           "\"}}");
  (void)f.h.wait_line([](const Json& j) { return j.contains("seq") && j["event"] == "pair.waiting"; });
  f.h.send(R"({"id":1,"method":"$/cancel","params":{"id":"c"}})");
  // The backend itself returned dialog_pending without an error; the cancelled request turns that
  // outcome into a "cancelled" error.
  Json c = f.h.response(Json("c"));
  EXPECT_EQ(c["error"]["code"], "cancelled");
  EXPECT_TRUE(held_result.load());
  f.h.registry->release_run("run");

  // Cancelled just after the device accepted: recorded and answered as paired.
  f.h.backend->pair = [&](auto, const wire::CancelToken& token, auto&) -> Result<PairResult, ErrorBody> {
    // The token is cancelled before the backend returns, so the dispatcher holds both a cancelled
    // request and a success. The success wins, because the device has already accepted the pairing
    // and reporting a cancellation would hide that.
    token.cancel(wire::CancelReason::User);
    return result(PairingOutcome::paired());
  };
  EXPECT_EQ(f.pair("late")["result"]["outcome"], "paired");
  EXPECT_EQ(f.h.registry->cached_reading(kPairSerial).trust, TrustState::Trusted);
}

TEST(DevicePair, FlowErrorsAndUnknownDevicesAreErrors) {
  PairFixture f;
  f.h.backend->pair = [](auto, auto&, auto&) -> Result<PairResult, ErrorBody> {
    // An error from the flow, unlike a refusal by the device, is answered as an error; its code,
    // detail and retryable flag reach the client.
    return make_unexpected(error_body(ErrorCode::PairingFailed, "the pair record could not be saved: x",
                                      Json{{"udid", "u"}, {"stage", "save_pair_record"}}));
  };
  Json failed = f.pair("e");
  EXPECT_EQ(failed["error"]["code"], "pairing.failed");
  EXPECT_EQ(failed["error"]["retryable"], true);
  EXPECT_EQ(failed["error"]["detail"]["stage"], "save_pair_record");

  // The scripted backend would still fail with "pairing.failed", so "device.not_found" shows that
  // the device is looked up before the flow is started.
  f.h.send(R"({"id":"u","method":"device.pair","params":{"udid":"nobody"}})");
  EXPECT_EQ(f.h.response(Json("u"))["error"]["code"], "device.not_found");
}

TEST(PairingErrors, StagesAndLowerLayers) {
  const std::string udid = "00008030-001A2B3C4D5E6F70";
  ErrorBody keys = pairing_error_body(pairing::PairingError::key_generation("no entropy"), udid);
  EXPECT_EQ(keys.code, ErrorCode::PairingFailed);
  EXPECT_EQ(keys.message, "key generation failed: no entropy");
  EXPECT_EQ(keys.detail, (Json{{"udid", udid}, {"stage", "keys"}}));
  // Three layers go into this body: the storage error with errno 5, the mux error around it and
  // the pairing error outside. The message joins their texts, while the detail names just the
  // stage.
  ErrorBody save = pairing_error_body(
      pairing::PairingError::save_failed(usbmux::MuxError(usbmux::MuxError::PairRecordStorage{5})), udid);
  EXPECT_EQ(save.detail, (Json{{"udid", udid}, {"stage", "save_pair_record"}}));
  EXPECT_EQ(save.message, "the pair record could not be saved: pair record storage failed (errno 5)");
  // A cancellation wrapped in a transport and a lockdown error still comes out as Cancelled, not
  // as PairingFailed, so the client can tell its own cancel from a failure.
  ErrorBody cancelled = pairing_error_body(
      pairing::PairingError::from_lockdown(lockdown::LockdownError::transport(wire::TransportError::cancelled())),
      udid);
  EXPECT_EQ(cancelled.code, ErrorCode::Cancelled);
}

}  // namespace
}  // namespace lk::sidecar
