// "device.pair" through the built program against the simulated usbmuxd and device: the
// trust prompt, the waiting notices, the outcomes, and the record usbmuxd keeps afterwards.
#include <gtest/gtest.h>

#include "lk/base/json.hpp"
#include "lk/lockdown/pair_record.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_keys.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "host.hpp"
#include "process.hpp"

namespace {

using lk::base::Json;
using lk::testkit::MuxAnswer;
using lk::testkit::MuxDevice;
using lk::testkit::PairAnswer;
using lk::testkit::UsbmuxdSim;
using lk::wire::plist::Dictionary;
using lk::wire::plist::Value;

const std::string kPairSerial = "00008030001A2B3C4D5E6F70";  // the test identity's device
// The same identifier as the serial, with a dash after its eighth character. Requests and events
// name the device by this form, while the simulated usbmuxd attaches it and files its record under
// the undashed one, so the two can't be swapped.
const std::string kPairUdid = "00008030-001A2B3C4D5E6F70";

using e2e::Host;

// Builds the request by plain concatenation, with no escaping. `extra` lands inside `params` right
// after the udid, so it must be empty or begin with a comma: `,"hostName":"e2e"` gives
// `"params":{"udid":"...","hostName":"e2e"}`.
std::string pair_line(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","method":"device.pair","params":{"udid":")" + kPairUdid + "\"" +
         extra + "}}";
}

std::string info_line(const std::string& id) {
  return R"({"id":")" + id + R"(","method":"device.info","params":{"udid":")" + kPairUdid + "\"}}";
}

// Gives the same refusal n times. Once these are used up the device accepts, so n = 2 means that
// the third attempt pairs.
std::vector<PairAnswer> refusals(const std::string& error, int n) {
  return std::vector<PairAnswer>(static_cast<std::size_t>(n), PairAnswer::refuse(error));
}

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = UsbmuxdSim::start();
    ASSERT_TRUE(sim);
    MuxDevice d;
    d.device_id = 1;
    d.serial = kPairSerial;
    sim->attach(d);
    // The id 1 must match the `device_id` attached above; the unplugging test detaches the same
    // id.
    lk::testkit::plug_lockdown(*sim, 1, device);
  }
  // Counts the pairing attempts that reached the device itself, to check independently what the
  // program reports in `attempts`.
  std::size_t pair_requests() const {
    std::size_t n = 0;
    for (const auto& r : device.requests()) {
      const Value* verb = r.find("Request");
      // The whole `&&` chain is the condition of the `?:`, so a request whose verb is missing or
      // isn't a string adds 0 and is never dereferenced.
      n += verb && verb->as_string() && *verb->as_string() == "Pair" ? 1 : 0;
    }
    return n;
  }
  // Counts the save requests usbmuxd received, whether or not it answered them with success.
  std::size_t saves() const {
    std::size_t n = 0;
    for (const auto& r : sim->requests()) n += r.command == "SavePairRecord" ? 1 : 0;
    return n;
  }
  std::optional<std::vector<std::uint8_t>> stored() const { return sim->pair_record(kPairSerial); }
  // usbmuxd keeps the device's own record, and the device behaves as `behaviour` says; the
  // record as stored.
  std::vector<std::uint8_t> stored_record_with(const lk::testkit::DeviceBehaviour& behaviour) {
    auto record = device.identity().pair_record_bytes();
    sim->set_pair_record(kPairSerial, record);
    device.set_behaviour(behaviour);
    return record;
  }

  lk::testkit::SimDevice device;  // outlives the simulated usbmuxd's tunnels
  // Declared after `device` because members are destroyed in reverse order: the simulated usbmuxd
  // goes first, while the device its tunnels lead to still exists.
  std::unique_ptr<UsbmuxdSim> sim;
};

TEST_F(Pairing, TheUserAcceptsAfterTwoPromptsAndTheRecordOpensASession) {
  device.script_pair(refusals("PairingDialogResponsePending", 2));
  Host host(sim->port());
  Json r = host.request(pair_line("p", R"(,"waitForUser":{"maxMs":30000,"retryEveryMs":100},"hostName":"e2e")"));
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"]["outcome"], "paired");
  EXPECT_EQ(r["result"]["lockdownError"], nullptr);
  EXPECT_EQ(r["result"]["attempts"], 3);
  EXPECT_TRUE(r["result"]["elapsedMs"].is_number_unsigned());

  // Only a refused attempt that will be retried gives a notice: attempts 1 and 2 do, the accepted
  // third doesn't.
  auto waiting = host.seen("pair.waiting");
  ASSERT_EQ(waiting.size(), 2u);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i]["requestId"], "p");
    EXPECT_EQ(waiting[i]["data"]["udid"], kPairUdid);
    EXPECT_EQ(waiting[i]["data"]["reason"], "dialog_pending");
    EXPECT_EQ(waiting[i]["data"]["attempt"], i + 1);
  }
  EXPECT_LE(waiting[0]["data"]["elapsedMs"].get<std::uint64_t>(), waiting[1]["data"]["elapsedMs"].get<std::uint64_t>());
  auto trust = host.seen("device.trust_changed");
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_EQ(trust[0]["data"],
            (Json{{"trust", "trusted"}, {"trustDetail", nullptr}, {"udid", kPairUdid}}));

  // usbmuxd keeps the new record, and the device trusts it.
  ASSERT_TRUE(stored().has_value());
  // Parsing the stored bytes, then comparing host ids, shows that the record usbmuxd kept is the
  // one the device accepted, not merely that something was saved.
  auto record = lk::lockdown::parse_pair_record(*stored());
  ASSERT_TRUE(record.has_value()) << record.error().display();
  ASSERT_EQ(device.paired_host_ids().size(), 1u);
  EXPECT_EQ(device.paired_host_ids()[0], record->host_id);
  EXPECT_TRUE(record->escrow_bag.has_value());

  // Reading the device's info has to open a session with the stored record. It finds the trust
  // already announced, so the count of trust events below stays at one.
  Json info = host.request(info_line("i"));
  EXPECT_EQ(info["result"]["trust"], "trusted") << info;
  EXPECT_EQ(info["result"]["facts"]["inSession"], true);
  EXPECT_EQ(info["result"]["facts"]["name"], "Simulated Device");
  EXPECT_EQ(host.seen("device.trust_changed").size(), 1u);
}

// A device erased since it was paired presents another key than the stored record's: it is
// not trusted (and says so), and pairing anew replaces the record once the user accepts.
TEST_F(Pairing, ADeviceWithAnotherKeyIsNotTrustedAndPairsAnew) {
  lk::testkit::DeviceBehaviour erased;
  erased.use_other_key = true;
  const auto original = stored_record_with(erased);
  Host host(sim->port());
  Json info = host.request(info_line("i"));
  EXPECT_EQ(info["result"]["trust"], "not_trusted") << info;
  EXPECT_EQ(info["result"]["trustDetail"]["reason"], "handshake_rejected") << info;
  auto trust = host.seen("device.trust_changed");
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_EQ(trust[0]["data"]["trust"], "not_trusted");

  // No refusal is scripted and no `waitForUser` is given, so the first Pair request must succeed.
  Json r = host.request(pair_line("p"));
  EXPECT_EQ(r["result"]["outcome"], "paired") << r;
  EXPECT_EQ(pair_requests(), 1u);
  ASSERT_TRUE(stored().has_value());
  EXPECT_NE(*stored(), original);
  info = host.request(info_line("j"));
  EXPECT_EQ(info["result"]["trust"], "trusted") << info;
  // The count covers the host's whole life: one event for `not_trusted` at the first reading, one
  // for `trusted` after pairing.
  EXPECT_EQ(host.seen("device.trust_changed").size(), 2u);
}

// A device that declines TLS for the session never proves it holds the record's key: it is
// not trusted, pairing does not report it paired, and nothing secret leaves in the clear.
TEST_F(Pairing, ADeviceThatDeclinesTlsIsNeverTrusted) {
  lk::testkit::DeviceBehaviour plain;
  plain.enable_session_ssl = false;
  const auto original = stored_record_with(plain);
  Host host(sim->port());
  Json info = host.request(info_line("i"));
  EXPECT_EQ(info["result"]["trust"], "not_trusted") << info;
  EXPECT_EQ(info["result"]["trustDetail"]["lockdownError"],
            "TLS handshake failed (HandshakeRejected): the device started the session without TLS");
  EXPECT_EQ(info["result"]["encryption"], nullptr);

  Json r = host.request(pair_line("p"));
  EXPECT_EQ(r["result"]["outcome"], "failed") << r;
  // Comparing the optional with the bytes also fails if the record is gone, so this checks both
  // that it is still there and that it is unchanged.
  EXPECT_EQ(stored(), original);
  for (const auto& req : device.received()) {
    // Only requests sent in the clear matter here; what travels inside TLS may carry these values.
    if (req.inside_tls) continue;
    for (const char* secret : {"EscrowBag", "HostPrivateKey", "RootPrivateKey"})
      EXPECT_FALSE(req.body.contains(secret)) << secret;
    const Value* domain = req.body.find("Domain");
    EXPECT_TRUE(domain == nullptr) << "a session-only value was asked for outside TLS";
  }
}

TEST_F(Pairing, AWorkingStoredRecordIsKept) {
  const auto original = stored_record_with({});
  Host host(sim->port());
  Json r = host.request(pair_line("p"));
  // The elapsed time varies from run to run, so it is copied from the reply. Comparing the whole
  // object still requires exactly these four members.
  EXPECT_EQ(r["result"], (Json{{"attempts", 0},
                               {"elapsedMs", r["result"]["elapsedMs"]},
                               {"lockdownError", nullptr},
                               {"outcome", "already_paired"}}));
  EXPECT_EQ(pair_requests(), 0u);
  EXPECT_EQ(saves(), 0u);
  EXPECT_EQ(stored(), original);
  EXPECT_EQ(host.seen("device.trust_changed").size(), 1u);  // the first reading of its trust
}

TEST_F(Pairing, AStaleRecordIsReplacedAnotherRefusalKeepsIt) {
  // A well-formed record that belongs to another identity, so the device doesn't accept it and the
  // program has to pair again.
  const auto stale = lk::testkit::second_identity().pair_record_bytes();
  sim->set_pair_record(kPairSerial, stale);
  Host host(sim->port());
  Json r = host.request(pair_line("stale"));
  EXPECT_EQ(r["result"]["outcome"], "paired") << r;
  EXPECT_EQ(r["result"]["attempts"], 1);
  ASSERT_TRUE(stored().has_value());
  EXPECT_NE(*stored(), stale);

  const auto kept = *stored();
  lk::testkit::DeviceBehaviour b;
  // The outer optional says whether the script steps in at all, the inner one holds its answer.
  // Every request but StartSession returns an empty outer optional and is left to the device.
  b.script = [](const Dictionary& req) -> std::optional<std::optional<Dictionary>> {
    const Value* verb = req.find("Request");
    if (!verb || !verb->as_string() || *verb->as_string() != "StartSession") return std::nullopt;
    return std::optional<Dictionary>(
        Dictionary{{"Request", Value("StartSession")}, {"Error", Value("PasswordProtected")}});
  };
  device.set_behaviour(b);
  r = host.request(pair_line("refused"));
  EXPECT_EQ(r["result"]["outcome"], "failed") << r;
  EXPECT_EQ(r["result"]["lockdownError"], "PasswordProtected");
  // Zero attempts: this refusal doesn't show the record to be stale, so no Pair request is made
  // that could replace it.
  EXPECT_EQ(r["result"]["attempts"], 0);
  EXPECT_EQ(stored(), kept);
}

TEST_F(Pairing, RefusalsAndTimeoutsAreOutcomes) {
  struct Row {
    std::vector<PairAnswer> answers;
    std::string params;
    std::string outcome;
    Json lockdown_error;
  };
  const std::vector<Row> rows = {
      {refusals("UserDeniedPairing", 1), "", "denied", "UserDeniedPairing"},
      {refusals("PasswordProtected", 1), "", "passcode_required", "PasswordProtected"},
      {refusals("PairingDialogResponsePending", 1), "", "dialog_pending", "PairingDialogResponsePending"},
      // A retry interval of 0 is accepted; the flow still spaces its attempts.
      {refusals("PairingDialogResponsePending", 1000), R"(,"waitForUser":{"maxMs":400,"retryEveryMs":0})", "timed_out",
       nullptr},
  };
  // One host serves all the rows, so the event checks after the loop cover the four of them
  // together.
  Host host(sim->port());
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.outcome);
    device.script_pair(row.answers);
    Json r = host.request(pair_line("r" + std::to_string(n++), row.params));
    ASSERT_TRUE(r.contains("result")) << r;
    EXPECT_EQ(r["result"]["outcome"], row.outcome);
    EXPECT_EQ(r["result"]["lockdownError"], row.lockdown_error);
    // Drops the answers left over; the last row uses only a few of its 1000.
    device.script_pair({});
  }
  EXPECT_FALSE(stored().has_value());
  EXPECT_TRUE(host.seen("device.trust_changed").empty());
  // The timed-out wait: one notice per attempt but the last, spaced out.
  const auto waiting = host.seen("pair.waiting");
  // The count depends on timing, hence a range. The upper bound is what proves the spacing:
  // without it, an interval of 0 would fit far more than four attempts into 400 ms.
  EXPECT_GE(waiting.size(), 1u);
  EXPECT_LE(waiting.size(), 4u);
}

TEST_F(Pairing, CancelledOrUnpluggedDuringTheWait) {
  // Enough refusals to outlast both waits: at one every 200 ms, 1000 would take 200 s, beyond the
  // 60 s limit.
  device.script_pair(refusals("PairingDialogResponsePending", 1000));
  Host host(sim->port());
  const std::string wait = R"(,"waitForUser":{"maxMs":60000,"retryEveryMs":200})";
  // Sent without waiting for the reply, which comes only when the wait is over. The first notice
  // then shows that the wait has begun before the cancel goes out.
  host.send(pair_line("c", wait));
  EXPECT_EQ(host.event("pair.waiting")["requestId"], "c");
  Json found = host.request(R"({"id":"x","method":"$/cancel","params":{"id":"c"}})");
  EXPECT_EQ(found["result"]["found"], true);
  // A cancel ends the request with an error, whereas unplugging the device, below, is a result
  // with its own outcome.
  Json c = host.response(Json("c"));
  EXPECT_EQ(c["error"]["code"], "cancelled") << c;

  host.send(pair_line("g", wait));
  Json w = host.event("pair.waiting");
  EXPECT_EQ(w["requestId"], "g");
  sim->detach(1);
  Json g = host.response(Json("g"));
  EXPECT_EQ(g["result"]["outcome"], "device_gone") << g;
  EXPECT_EQ(g["result"]["lockdownError"], nullptr);
  EXPECT_FALSE(stored().has_value());
}

TEST_F(Pairing, ASaveThatFailsThreeTimesIsAnError) {
  // One failure for each try the program is expected to make; a fourth save would find no scripted
  // failure, and the count below would show it.
  for (int i = 0; i < 3; ++i) sim->script("SavePairRecord", MuxAnswer::result(9));
  Host host(sim->port());
  Json r = host.request(pair_line("s"));
  ASSERT_TRUE(r.contains("error")) << r;
  EXPECT_EQ(r["error"]["code"], "pairing.failed");
  EXPECT_EQ(r["error"]["retryable"], true);
  EXPECT_EQ(r["error"]["detail"], (Json{{"stage", "save_pair_record"}, {"udid", kPairUdid}}));
  // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
  // cause after it open.
  EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("the pair record could not be saved: ", 0), 0u);
  EXPECT_EQ(saves(), 3u);
  // The device accepted the pairing, but without a saved record no change of trust may be
  // announced.
  EXPECT_TRUE(host.seen("device.trust_changed").empty());
}

}  // namespace
