// The pairing flow against the simulated usbmuxd and device: keeping, replacing and refusing
// stored records, waiting for the user, the outcomes that are not errors, and the failures.
#include "lk/pairing/flow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lk/lockdown/mux_port.hpp"
#include "lk/pairing/pair_request.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/shared_keys.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "lk/tls/connector.hpp"

namespace lk::pairing {
namespace {

using std::chrono::milliseconds;
using testkit::MuxAnswer;
using testkit::PairAnswer;

// Stored records are filed under the serial, while attaching and detaching go by this id; run()
// passes both to the flow.
constexpr std::uint32_t kDeviceId = 3;
constexpr std::string_view kSerial = "00008030001A2B3C4D5E6F70";

// Counts over the whole life of the simulator, so a test that runs the flow more than once has to
// compare with an earlier count.
std::size_t count(const testkit::UsbmuxdSim& sim, std::string_view command) {
  std::size_t n = 0;
  for (const auto& r : sim.requests()) n += r.command == command ? 1 : 0;
  return n;
}

// Also cumulative for the device. A message whose Request is absent or not a string is passed
// over, because as_string() gives a null pointer that must not be dereferenced.
std::size_t pair_requests(const testkit::SimDevice& device) {
  std::size_t n = 0;
  for (const auto& r : device.requests()) {
    const auto* verb = r.find("Request");
    n += verb && verb->as_string() && *verb->as_string() == "Pair" ? 1 : 0;
  }
  return n;
}

// Scripted refusals are used up one per Pair request, and the device accepts once they run out, so
// n decides on which attempt a pairing can succeed. A negative n would become a huge size in the
// cast.
std::vector<PairAnswer> refusals(std::string_view error, int n) {
  return std::vector<PairAnswer>(static_cast<std::size_t>(n),
                                 PairAnswer::refuse(std::string(error)));
}

// Gives each test its own usbmuxd simulator with one attached device, and a client that talks to
// it. Tests script the device or the simulator first, then call run(), then read the outcome
// together with waits_, stored() and the request counts.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testkit::UsbmuxdSim::start();
    // A fatal failure here makes gtest skip the test body, so sim_ can be dereferenced below and
    // in the tests.
    ASSERT_NE(sim_, nullptr);
    testkit::MuxDevice attached;
    attached.device_id = kDeviceId;
    attached.serial = std::string(kSerial);
    sim_->attach(attached);
    testkit::plug_lockdown(*sim_, kDeviceId, device_);
    usbmux::MuxConfig config;
    config.endpoint = sim_->endpoint();
    mux_.emplace(usbmux::MuxClient{config});
    // The log capture is shared by the whole process; without this, entries of earlier tests would
    // break the check for exactly one "pairing finished".
    testkit::LogCapture::instance().clear();
  }

  // Without arguments the flow gets no wait policy. Each wait is recorded in waits_ before the
  // test's own callback sees it, so a test can check the waits even when it passes no callback.
  Result<PairResult, PairingError> run(std::optional<WaitPolicy> wait = std::nullopt,
                                       const PairWaitCallback& on_waiting = {}) {
    PairingTarget target{*mux_, tls_, std::string(kSerial), kDeviceId, std::string("flow-test")};
    auto record_wait = [&](const PairWaitInfo& info) {
      waits_.push_back(info);
      // Returning false lets the wait go on, as the first test shows by reaching its third
      // attempt. An empty callback is tested for here and not called.
      return on_waiting ? on_waiting(info) : false;
    };
    // Keys from the shared source spare each pairing the slow generation of new RSA keys.
    return run_pairing_flow(target, wait, token_, record_wait, testkit::shared_pair_keys());
  }

  // Reads the simulator's copy directly and not through the flow, so it shows what was really
  // saved; empty when there is no record for the serial.
  std::optional<std::vector<std::uint8_t>> stored() const {
    return sim_->pair_record(std::string(kSerial));
  }

  std::unique_ptr<testkit::UsbmuxdSim> sim_;
  testkit::SimDevice device_;
  // Optional because the client needs the endpoint of a running simulator, which exists only once
  // SetUp has started it. Members are destroyed in reverse order, so the client goes before
  // device_ and sim_.
  std::optional<lockdown::MuxClientPort> mux_;
  tls::DeviceTlsConnector tls_{tls::CertPolicy::Strict};
  wire::CancelToken token_;
  // Grows over repeated run() calls within a test; a loop that checks it per round must clear it.
  std::vector<PairWaitInfo> waits_;
};

TEST_F(FlowTest, WaitsThroughTheDialogThenPairsSavesAndProvesTheRecord) {
  // Two refusals and then acceptance make three attempts and two waits, since the callback runs
  // after a refusal that will be retried and not after the accepted request.
  device_.script_pair(refusals("PairingDialogResponsePending", 2));
  auto r = run(WaitPolicy{milliseconds(10), std::chrono::seconds(30)});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome, PairingOutcome::paired());
  EXPECT_EQ(r->attempts, 3u);
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_EQ(waits_[0].attempt, 1u);
  EXPECT_EQ(waits_[1].attempt, 2u);
  EXPECT_EQ(waits_[1].reason, PairWaitReason::DialogPending);
  EXPECT_LE(waits_[0].elapsed, waits_[1].elapsed);

  auto saved = stored();
  ASSERT_TRUE(saved.has_value());
  auto record = lockdown::parse_pair_record(*saved);
  ASSERT_TRUE(record.has_value()) << record.error().display();
  // Exactly one host was paired, and it is the one in the saved record: the two refused attempts
  // left nothing behind on the device.
  EXPECT_THAT(device_.paired_host_ids(), ::testing::ElementsAre(record->host_id));
  EXPECT_TRUE(record->escrow_bag.has_value());
  // The host's own pair is saved; without it TLS would quietly present the root pair instead.
  EXPECT_TRUE(record->has_host_pair());
  EXPECT_TRUE(record->has_root_pair());
  EXPECT_NE(record->host_certificate, record->root_certificate);
  // The saved record was proven: after the accepted Pair, a session was started with it and
  // its TLS carried a request.
  const auto received = device_.received();
  // Searching from the back finds the accepted Pair, because the refused ones came earlier.
  auto last_pair = std::find_if(received.rbegin(), received.rend(), [](const auto& r) {
    const auto* verb = r.body.find("Request");
    return verb && verb->as_string() && *verb->as_string() == "Pair";
  });
  ASSERT_NE(last_pair, received.rend());
  bool session = false, inside = false;
  // base() of a reverse iterator points one past the element found: for a Pair at index 5 the walk
  // starts at index 6. Sessions from before the pairing therefore cannot count as proof.
  for (auto it = last_pair.base(); it != received.end(); ++it) {
    const auto* verb = it->body.find("Request");
    const auto* host = it->body.find("HostID");
    if (verb && verb->as_string() && *verb->as_string() == "StartSession" && host && host->as_string() &&
        *host->as_string() == record->host_id)
      session = true;
    // Messages inside TLS count only once a StartSession with the saved HostID has been seen, so
    // the order is checked as well.
    inside = inside || (session && it->inside_tls);
  }
  EXPECT_TRUE(session);
  EXPECT_TRUE(inside);
  // Each attempt sent the same request, with the host's name.
  for (const auto& req : device_.requests()) {
    const auto* verb = req.find("Request");
    if (verb && verb->as_string() && *verb->as_string() == "Pair") {
      ASSERT_NE(req.find("HostName"), nullptr);
      EXPECT_EQ(*req.find("HostName")->as_string(), "flow-test");
    }
  }
  auto finished = testkit::LogCapture::instance().find(kFlowTarget, "pairing finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].fields["attempts"], "3");
  // The parsed record holds private keys. It is moved from here, so checks that read it have to
  // stay above this line.
  drop_pairing_secrets(std::move(*record));
}

TEST_F(FlowTest, AWorkingStoredRecordIsKeptWithoutAPairRequest) {
  const auto original = device_.identity().pair_record_bytes();
  sim_->set_pair_record(std::string(kSerial), original);
  auto r = run(WaitPolicy{milliseconds(10), std::chrono::seconds(5)});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome, PairingOutcome::already_paired());
  EXPECT_EQ(r->attempts, 0u);
  EXPECT_EQ(pair_requests(device_), 0u);
  // The stored bytes alone would not reveal a save of the same content, so the number of save
  // requests is checked too.
  EXPECT_EQ(count(*sim_, "SavePairRecord"), 0u);
  EXPECT_EQ(stored(), original);
}

TEST_F(FlowTest, AStaleOrUnreadableStoredRecordIsReplaced) {
  // The first value is a well-formed record of another identity, which this device does not
  // accept; the second cannot be parsed at all. Both lead to one new pairing.
  for (auto bytes :
       {testkit::second_identity().pair_record_bytes(), std::vector<std::uint8_t>{'n', 'o'}}) {
    sim_->set_pair_record(std::string(kSerial), bytes);
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->outcome, PairingOutcome::paired());
    EXPECT_EQ(r->attempts, 1u);
    ASSERT_TRUE(stored().has_value());
    EXPECT_NE(*stored(), bytes);
  }
}

TEST_F(FlowTest, AStoredRecordRefusedForAnotherReasonIsKept) {
  const auto original = device_.identity().pair_record_bytes();
  sim_->set_pair_record(std::string(kSerial), original);
  testkit::DeviceBehaviour b;
  // The outer optional says whether the script answers, the inner one holds the answer. Requests
  // other than StartSession are passed over with nullopt, so the refusal hits the session and
  // nothing before it.
  b.script = [](const wire::plist::Dictionary& req)
      -> std::optional<std::optional<wire::plist::Dictionary>> {
    const auto* verb = req.find("Request");
    if (!verb || !verb->as_string() || *verb->as_string() != "StartSession") return std::nullopt;
    return std::optional<wire::plist::Dictionary>(
        wire::plist::Dictionary{{"Request", wire::plist::Value("StartSession")},
                                {"Error", wire::plist::Value("PasswordProtected")}});
  };
  device_.set_behaviour(b);
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The same error name means passcode_required() when it answers a Pair request. Here it answers
  // a session with a stored record, which does not show the record to be stale, so the flow
  // reports a failure and keeps it.
  EXPECT_EQ(r->outcome,
            PairingOutcome::failed("PasswordProtected",
                                   "the existing pair record was refused; it was not replaced"));
  EXPECT_EQ(stored(), original);
  EXPECT_EQ(pair_requests(device_), 0u);
}

TEST_F(FlowTest, AStoredRecordRefusedInTlsIsKept) {
  const auto original = device_.identity().pair_record_bytes();
  sim_->set_pair_record(std::string(kSerial), original);
  testkit::DeviceBehaviour b;
  b.tls_mode = testkit::DeviceBehaviour::TlsMode::Alert;
  device_.set_behaviour(b);
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Must be fatal, since failure() is dereferenced next and holds a detail only for this kind.
  ASSERT_EQ(r->outcome.kind(), PairingOutcome::Kind::Failed);
  // The text in the brackets comes from the TLS layer, so only the words around it are fixed.
  // MatchesRegex compares the whole string.
  EXPECT_THAT(r->outcome.failure()->detail,
              ::testing::MatchesRegex(
                  "the existing pair record was refused in TLS \\(.*\\); it was not replaced"));
  EXPECT_EQ(stored(), original);
}

// Without a wait policy the first refusal is the outcome, and the callback is never called.
TEST_F(FlowTest, RefusalsWithoutWaitingAreOutcomes) {
  // The first three errors have outcomes of their own; the last stands for an error without one,
  // whose name is carried in the failure.
  struct Row {
    std::string error;
    PairingOutcome outcome;
  };
  const std::vector<Row> rows = {
      {"PairingDialogResponsePending", PairingOutcome::dialog_pending()},
      {"PasswordProtected", PairingOutcome::passcode_required()},
      {"UserDeniedPairing", PairingOutcome::denied()},
      {"PairingProhibitedOverThisConnection",
       PairingOutcome::failed("PairingProhibitedOverThisConnection",
                              "the device refused the pairing")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    // The rows share one device and simulator, with one refusal scripted and used per row. A row
    // that sent a second Pair would be accepted and would leave a record, which the last check
    // catches.
    device_.script_pair({PairAnswer::refuse(row.error)});
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->outcome, row.outcome);
    EXPECT_EQ(r->attempts, 1u);
    EXPECT_TRUE(waits_.empty());
    EXPECT_FALSE(stored().has_value());
  }
}

TEST_F(FlowTest, DenialWhileWaitingEndsTheWait) {
  // Two attempts but one wait: the passcode refusal is retried, the denial is final although most
  // of the 30 seconds remain.
  device_.script_pair(
      {PairAnswer::refuse("PasswordProtected"), PairAnswer::refuse("UserDeniedPairing")});
  auto r = run(WaitPolicy{milliseconds(10), std::chrono::seconds(30)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, PairingOutcome::denied());
  EXPECT_EQ(r->attempts, 2u);
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_EQ(waits_[0].reason, PairWaitReason::PasscodeRequired);
}

TEST_F(FlowTest, AUserWhoNeverAnswersTimesOut) {
  // Far more refusals than can be used in 350 ms; if they ran out, the device would accept and the
  // test would see a pairing.
  device_.script_pair(refusals("PairingDialogResponsePending", 1000));
  // A retry interval of 0 is raised to the floor, so the wait is not a tight loop.
  auto r = run(WaitPolicy{milliseconds(0), milliseconds(350)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, PairingOutcome::timed_out());
  // The count depends on timing, so a range is checked. Whatever it is, the last refusal is not
  // followed by a wait: 4 attempts go with 3 waits.
  EXPECT_GE(r->attempts, 2u);
  EXPECT_LE(r->attempts, 5u);
  EXPECT_EQ(waits_.size(), r->attempts - 1);
  EXPECT_EQ(pair_requests(device_), r->attempts);
}

TEST_F(FlowTest, ALongestWaitOfZeroTimesOutAfterOneAttempt) {
  device_.script_pair(refusals("PasswordProtected", 5));
  // The limit is checked after the first attempt and before the callback, so one Pair is sent and
  // no wait is announced.
  auto r = run(WaitPolicy{milliseconds(1000), milliseconds(0)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, PairingOutcome::timed_out());
  EXPECT_EQ(r->attempts, 1u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(FlowTest, CancellingDuringTheWaitIsAnErrorUnlessTheDeviceWasDetached) {
  for (auto reason : {wire::CancelReason::User, wire::CancelReason::DeviceDetached}) {
    // A cancelled token stays cancelled and would end the second round before its first request.
    token_ = wire::CancelToken();
    waits_.clear();
    // With a single refusal scripted, a retry after the cancellation would succeed and show up as
    // a pairing and as a second Pair request.
    device_.script_pair(refusals("PairingDialogResponsePending", 1));
    const auto before = pair_requests(device_);
    auto r = run(WaitPolicy{std::chrono::seconds(30), std::chrono::seconds(60)},
                 [&](const PairWaitInfo&) {
                   // The wait is about to last 30 seconds, so the flow has to notice the token
                   // during it. The reason decides the result: User gives an error, DeviceDetached
                   // an outcome.
                   token_.cancel(reason);
                   return false;
                 });
    EXPECT_EQ(pair_requests(device_), before + 1);
    if (reason == wire::CancelReason::User) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is_cancelled()) << r.error().display();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->outcome, PairingOutcome::device_gone());
      EXPECT_EQ(r->attempts, 1u);
    }
  }
}

TEST_F(FlowTest, ADeviceUnpluggedDuringTheWaitIsGone) {
  device_.script_pair(refusals("PairingDialogResponsePending", 5));
  auto r = run(WaitPolicy{milliseconds(10), std::chrono::seconds(30)}, [&](const PairWaitInfo&) {
    // Nothing cancels the token here. The flow finds out by trying again, and that failed second
    // try is counted as an attempt.
    sim_->detach(kDeviceId);
    return false;
  });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome, PairingOutcome::device_gone());
  EXPECT_EQ(r->attempts, 2u);
}

TEST_F(FlowTest, ADetachedDeviceBeforeTheStartIsGone) {
  sim_->detach(kDeviceId);
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome, PairingOutcome::device_gone());
  // No Pair could be sent, so nothing is counted, unlike a device lost during a wait.
  EXPECT_EQ(r->attempts, 0u);
}

TEST_F(FlowTest, ASaveThatFailsThreeTimesIsASaveFailure) {
  // One failing answer for each of the three tries. Unlike a refusal this is an error and not an
  // outcome, and no "pairing finished" line is logged for it.
  for (int i = 0; i < 3; ++i) sim_->script("SavePairRecord", MuxAnswer::result(9));
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PairingError::Kind::SaveFailed);
  EXPECT_THAT(r.error().display(), ::testing::StartsWith("the pair record could not be saved: "));
  EXPECT_EQ(count(*sim_, "SavePairRecord"), 3u);
  EXPECT_TRUE(testkit::LogCapture::instance().find(kFlowTarget, "pairing finished").empty());
}

TEST_F(FlowTest, AMissingPublicKeyIsAFailedOutcome) {
  // The value exists but is an integer and not data, which the flow treats like a missing key. It
  // stops before the first Pair, hence 0 attempts.
  device_.set_value("", "DevicePublicKey", wire::plist::Value(std::int64_t{7}));
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome,
            PairingOutcome::failed(std::nullopt, "the device did not return DevicePublicKey"));
  EXPECT_EQ(r->attempts, 0u);
}

TEST(FlowErrors, DeviceGoneIsReadFromTheLostConnectionOnly) {
  using wire::TransportError;
  EXPECT_TRUE(shows_device_gone(
      PairingError::from_usbmux(usbmux::MuxError(usbmux::MuxError::BadDevice{}))));
  EXPECT_TRUE(shows_device_gone(
      PairingError::from_lockdown(lockdown::LockdownError::transport(TransportError::closed()))));
  EXPECT_TRUE(shows_device_gone(PairingError::from_lockdown(
      lockdown::LockdownError::usbmux(usbmux::MuxError(usbmux::MuxError::BadDevice{})))));
  // The same BadDevice counts as gone when it comes from usbmux or lockdown, but a failed save
  // stays a save failure. A cancellation or a timeout says nothing about whether the device is
  // attached.
  EXPECT_FALSE(shows_device_gone(
      PairingError::save_failed(usbmux::MuxError(usbmux::MuxError::BadDevice{}))));
  EXPECT_FALSE(shows_device_gone(PairingError::from_lockdown(
      lockdown::LockdownError::transport(TransportError::cancelled()))));
  EXPECT_FALSE(shows_device_gone(
      PairingError::from_usbmux(usbmux::MuxError::unreachable(usbmux::ProblemKind::Timeout, "x"))));
}

}  // namespace
}  // namespace lk::pairing
