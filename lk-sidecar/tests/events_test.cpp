/*
 * Pins the exact JSON of the events sent to the host and the debug text of their types. Most
 * events are built in memory, passed through line_of() and compared with a whole line, so member
 * order counts as well as values. Device facts have two written forms, one inside events and one
 * placed in a response object, and each has its own order.
 */
#include <gtest/gtest.h>

#include "lk/sidecar/events.hpp"

namespace lk::sidecar {
namespace {

// serialize_event() adds its members to an object the caller has opened, so the text is complete
// only after close().
std::string line_of(const Event& e) {
  std::string out;
  base::JsonObjectWriter w(out);
  serialize_event(e, w);
  w.close();
  return out;
}

// Absence takes two forms that must not be swapped: some members stay as null, such as "facts" and
// "trustDetail", while others are left out, such as "protocolVersion" in a phase or the unset
// second member of a trust detail.
TEST(Events, PayloadsKeepDeclarationOrderAndTheirFormsOfAbsence) {
  struct Case {
    Event event;
    const char* json;
  };
  DeviceFacts facts{"iPhone", "iPhone14,2", "17.0", "21A", "iPhone", "U1", std::nullopt, true, false,
                    *base::parse_timestamp("2024-01-01T00:00:00.000Z")};
  ModeReport resumed;
  resumed.requested = RequestedMode::Incremental;
  resumed.planned = "resume";
  // The flag selects a word: true is written as "full" and false as "incremental", independently
  // of the planned mode.
  resumed.effective = true;
  resumed.base = ModeBase{"S1", 3, 40, ReuseMethod::Copy};
  // The run ids come first in this initializer but last in the JSON, which reads attempt,
  // phaseReached, previousRunIds.
  resumed.resume_of = ResumeOf{{"r1", "r2"}, 2, backup::PhaseReached::P1};
  resumed.reasons = {{"full", "C", "d"}};
  ModeReport unknown_word;  // a word the host does not know is a full backup
  // "odd" is written as "full" in "planned", while the false flag still gives "incremental". The
  // untouched request defaults to "auto".
  unknown_word.planned = "odd";
  unknown_word.effective = false;
  BackupFinished finished;
  finished.outcome = Outcome::Cancelled;
  // Given as b then a on purpose: the output must be sorted by name, {"a":1,"b":2}.
  finished.durations = {{"b", 2}, {"a", 1}};
  Case cases[] = {
      {Event(ServiceUp{"127.0.0.1:27015"}), R"({"event":"service.up","data":{"endpoint":"127.0.0.1:27015"}})"},
      {Event(ServiceProblem{ProblemKind::UnsupportedDaemon, "d"}),
       R"({"event":"service.down","data":{"problem":"unsupported_daemon","detail":"d"}})"},
      {Event(Device{"U1", 3, ConnectionKind::Network, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
       R"({"event":"device.attached","data":{"udid":"U1","muxId":3,"connection":"network","productId":null,"locationId":null,"facts":null,"trust":null}})"},
      {Event(Device{"U1", 3, ConnectionKind::Usb, 4776, 1, facts, TrustState::Unknown}),
       R"({"event":"device.attached","data":{"udid":"U1","muxId":3,"connection":"usb","productId":4776,"locationId":1,"facts":{"name":"iPhone","productType":"iPhone14,2","productVersion":"17.0","buildVersion":"21A","deviceClass":"iPhone","uniqueDeviceId":"U1","serialNumber":null,"passwordProtected":true,"inSession":false,"readAt":"2024-01-01T00:00:00.000Z"},"trust":"unknown"}})"},
      {Event(TrustChanged{"U1", TrustState::NotTrusted, std::nullopt}),
       R"({"event":"device.trust_changed","data":{"udid":"U1","trust":"not_trusted","trustDetail":null}})"},
      {Event(TrustChanged{"U1", TrustState::NotTrusted, TrustDetail{TrustReason::InvalidHostId, std::nullopt}}),
       R"({"event":"device.trust_changed","data":{"udid":"U1","trust":"not_trusted","trustDetail":{"reason":"invalid_host_id"}}})"},
      {Event(BackupPhase{RunPhase::WaitingForPasscode, 2, std::nullopt, std::nullopt}),
       R"({"event":"backup.phase","data":{"phase":"waiting_for_passcode","attempt":2}})"},
      {Event(BackupPhase{RunPhase::Negotiated, 1, 2.0, false}),
       R"({"event":"backup.phase","data":{"phase":"negotiated","attempt":1,"protocolVersion":2.0,"passwordProtected":false}})"},
      {Event(resumed),
       R"({"event":"backup.mode","data":{"requested":"incremental","planned":"resume","effective":"full","base":{"snapshotId":"S1","reusedFiles":3,"reusedBytes":40,"method":"copy"},"resumeOf":{"attempt":2,"phaseReached":"p1","previousRunIds":["r1","r2"]},"reasons":[{"mode":"full","code":"C","detail":"d"}]}})"},
      {Event(unknown_word),
       R"({"event":"backup.mode","data":{"requested":"auto","planned":"full","effective":"incremental","base":null,"resumeOf":null,"reasons":[]}})"},
      {Event(BackupNotice{NoticeKind::PathRejected, std::nullopt}),
       R"({"event":"backup.notice","data":{"kind":"path_rejected","detail":null}})"},
      {Event(LogRecord{LogLevel::Info, "m", "t", std::nullopt, std::nullopt}),
       R"({"event":"log","data":{"level":"info","message":"m","target":"t"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_of(c.event), c.json);
  }
  // Checked by fragments rather than as a whole line, so members not named here can change without
  // failing this test. The counters are nested under "attempt" and "total", unlike in progress
  // events.
  std::string fin = line_of(Event(std::move(finished)));
  EXPECT_NE(fin.find(R"("outcome":"cancelled","error":null)"), std::string::npos) << fin;
  EXPECT_NE(fin.find(R"("durations":{"a":1,"b":2})"), std::string::npos) << fin;
  EXPECT_NE(fin.find(R"("counters":{"attempt":{"filesReceived":0)"), std::string::npos) << fin;
  EXPECT_NE(fin.find(R"("total":{"filesReceived":0)"), std::string::npos) << fin;
}

TEST(Events, ProgressCarriesTheCountersAsPlainMembers) {
  BackupProgress p;
  // JSON has no NaN, so an undefined percentage must come out as null.
  p.percent = std::numeric_limits<double>::quiet_NaN();
  p.counters.files_received = 5;
  p.last_activity_at = "2024-01-01T00:00:00.000Z";
  std::string json = line_of(Event(std::move(p)));
  EXPECT_NE(json.find(R"("percent":null,"devicePercentRaw":null,"filesReceived":5,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("bytesSnapshot":0,"reuseMethod":null,"requiredSeen":{"smsDb":false,"addressBook":false,"manifestDb":false})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("lastFileAt":null,"activity":"data","freeBytes":0})"), std::string::npos);
  // The counters sit directly beside "percent" in a progress event, so no member called "counters"
  // may appear.
  EXPECT_EQ(json.find("counters"), std::string::npos);
}

TEST(Events, DeviceErrorCodesAreSigned) {
  std::string out;
  // Negative codes must keep their sign in both "code" and "underlying"; written as unsigned
  // 32-bit, -1 would read 4294967295.
  DeviceError{-1, "d", "x", {-2, 3}}.write_json(out);
  EXPECT_EQ(out, R"({"code":-1,"description":"d","domain":"x","underlying":[-2,3]})");
}

TEST(Events, DeviceInfoFactsAreWrittenInKeyOrder) {
  base::Json result = base::Json::object();
  put_device_facts(result, std::nullopt);
  EXPECT_EQ(base::to_json_text(result), R"({"facts":null})");
  // Written into the same object as before, so the facts must replace the earlier null instead of
  // being ignored. The keys come out sorted, with buildVersion first, where the event form starts
  // with name. An unknown passwordProtected stays as null.
  put_device_facts(result, DeviceFacts{"n", "pt", "pv", "bv", "dc", "u", "s", std::nullopt, true,
                                       base::SystemTime{base::SystemTime::kUnixEpoch}});
  EXPECT_EQ(base::to_json_text(result),
            R"({"facts":{"buildVersion":"bv","deviceClass":"dc","inSession":true,"name":"n","passwordProtected":null,"productType":"pt","productVersion":"pv","readAt":"1970-01-01T00:00:00.000Z","serialNumber":"s","uniqueDeviceId":"u"}})");
}

TEST(Events, RenderVariantThenPayload) {
  EXPECT_EQ(base::describe_string(Event(ServiceUp{"e"})), R"(ServiceUp(ServiceUp { endpoint: "e" }))");
  // The second argument asks for the spread-out form, with one member per line, a four-space
  // indent and a trailing comma.
  EXPECT_EQ(base::describe_string(ServiceUp{"e"}, true), "ServiceUp {\n    endpoint: \"e\",\n}");
  ModeReport m;
  m.planned = "full";
  // An untouched "effective" renders as None, so a mode not yet decided stays distinct from both
  // true and false.
  EXPECT_EQ(base::describe_string(m),
            "ModeReport { requested: Auto, planned: \"full\", effective: None, base: None, resume_of: None, reasons: [] }");
}

}  // namespace
}  // namespace lk::sidecar
