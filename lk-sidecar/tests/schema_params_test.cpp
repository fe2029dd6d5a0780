// (method, params) -> decoded params or the exact error text, object and array forms alike.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/sidecar/params.hpp"
#include "lk/sidecar/request.hpp"

namespace lk::sidecar {
namespace {

using base::Json;

// Takes one row's input through three steps: the params text becomes a Json value, the wire name
// becomes a Method, and request_from_value joins them into a typed call or an error text. That
// last result is returned unchanged, so check sees the exact wording. Failures in the first two
// steps mean the test input itself is wrong, because even the error rows use valid JSON and known
// method names.
Result<MethodCall, std::string> decode(std::string_view method, std::string_view params_text) {
  auto params = parse_json_line(params_text, 64);
  // EXPECT is paired with an explicit return because GoogleTest's ASSERT macros return void and
  // would not compile in a function that returns a value. The text returned below equals no
  // expected error in the tables, so a malformed row also fails in check instead of passing as a
  // decoding error.
  EXPECT_TRUE(params.has_value()) << params_text;
  if (!params) return make_unexpected(std::string("unparsable test input"));
  auto m = match_method_name(method);
  EXPECT_TRUE(m.has_value()) << method;
  if (!m) return make_unexpected(std::string("unknown test method"));
  // Both dereferences rely on the early returns above. Keep those returns if this function is
  // reordered, since EXPECT alone records a failure and carries on.
  return request_from_value(*m, *params);
}

// One table entry. The alternative held by expected selects the kind of test: a std::string means
// decoding must fail with that text, a MethodCall means it must succeed. The call is stored as a
// value and is rendered only when check compares it. Rows are normally built with ok and err,
// which pick the alternative through the type they pass.
struct Row {
  const char* method;
  // Kept as raw JSON text instead of a Json value so that spellings survive until the parser sees
  // them: a repeated key, 1.0 as opposed to 1, or 18446744073709551616, which does not fit in 64
  // bits.
  const char* params;
  // The error text, or the rendering of the expected call.
  std::variant<std::string, MethodCall> expected;
};

// Wraps typed params as the call for method M. M is given explicitly and T is deduced from the
// argument, so the params type has to be one that MethodCall::make accepts for that method.
template <Method M, class T>
MethodCall call(T value) {
  return MethodCall::make<M>(std::move(value));
}

// Builds a failure row. The method is spelled as its wire name, for example "$/cancel" for
// Method::Cancel, because there is no typed value here to derive it from.
Row err(const char* method, const char* params, std::string text) { return {method, params, std::move(text)}; }

// Builds a success row. The wire name is derived from M, the same constant that types the expected
// call, so the two cannot drift apart. It also means each success row sends the name from
// method_name back through match_method_name.
template <Method M, class T>
Row ok(const char* params, T value) {
  // Only the pointer from data() is stored, and check later turns it into a std::string. The name
  // must therefore be null-terminated and must outlive the row.
  return {method_name(M).data(), params, call<M>(std::move(value))};
}

// Runs the rows in order and compares each result with its expectation. Calls are compared by
// their describe_string text, so a difference counts only if the rendering shows it. A password is
// rendered as <redacted>, which is why device.disable_encryption has separate tests that read the
// fields. A failed ASSERT returns from check and skips the remaining rows, while a failed EXPECT
// lets the loop go on.
void check(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // Adds the method and params to the messages of failures in this iteration. Without it every
    // failure would point at the same lines below, with no hint of which row caused it.
    SCOPED_TRACE(std::string(row.method) + " " + row.params);
    auto got = decode(row.method, row.params);
    if (const auto* text = std::get_if<std::string>(&row.expected)) {
      // The streamed *got is evaluated only if the assertion fails, which is exactly when got
      // holds a call. The success branch streams got.error() under the mirrored condition.
      ASSERT_FALSE(got.has_value()) << base::describe_string(*got);
      EXPECT_EQ(got.error(), *text);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      // std::get cannot throw here: the variant has two alternatives and get_if has just ruled out
      // the string.
      EXPECT_EQ(base::describe_string(*got), base::describe_string(std::get<MethodCall>(row.expected)));
    }
  }
}

// Used for expected values only. The raw JSON literals cannot splice in a constant and repeat the
// text, so a change here has to be made in those literals as well.
constexpr const char* kProfile = "lumenrik-messages-v1";

// These methods have no params struct, so the JSON value is carried through whatever its type: an
// array, the number 5 or the string "x". Null is the exception and arrives as an empty object. The
// struct methods agree with that: "null" for hello gives the same missing field error as "{}".
TEST(ParamsDecodingTest, RawValueMethodsKeepTheirParams) {
  check({
      ok<Method::Ping>("null", Json::object()),
      ok<Method::Ping>("[1, 2]", Json::array({1, 2})),
      ok<Method::ServiceStatus>("5", Json(5)),
      ok<Method::DevicesUnwatch>("null", Json::object()),
      ok<Method::DevicesUnwatch>("\"x\"", Json("x")),
  });
}

// Covers the rules shared by the struct decoders. An object may carry unknown keys, which are
// ignored, and the last of two equal keys wins. An array fills the fields by position. Optional
// fields accept null as unset, whereas fields that merely have a default reject it: a null usbmuxd
// decodes, but a null client is an error.
TEST(ParamsDecodingTest, SessionAndLogging) {
  // Only protocol is set, so the other members keep their struct defaults. Rows that compare equal
  // to this value therefore also pin the defaults for client, log and usbmuxd.
  HelloParams base_hello{.protocol = {1, 1}};
  // Differs from the defaults in each field, matching the row that gives all four by position:
  // protocol, client, log, usbmuxd. Designated initializers must follow declaration order, so
  // reordering the struct members breaks this line.
  HelloParams full_hello{
      .protocol = {0, 2}, .client = "host", .log = {LogLevel::Trace, "f.log"}, .usbmuxd = "127.0.0.1:1"};
  // The numeric rows probe the edges of u32. 4294967296 is one above its maximum and -1 is below
  // zero; both are reported as integers with a bad value. 18446744073709551616 is 2^64, fits no
  // 64-bit integer and is reported as a floating point type error. 1.0 and 1e3 are refused too,
  // although they are whole numbers. For cancel ids the number 7 and the text "7" stay distinct,
  // and 9223372036854775808, one above INT64_MAX, matches neither form.
  check({
      ok<Method::Hello>(R"({"protocol": {"min": 1, "max": 1}})", base_hello),
      ok<Method::Hello>(R"({"protocol": {"min": 1, "max": 1}, "usbmuxd": null, "extra": [1]})", base_hello),
      ok<Method::Hello>(R"({"protocol": [1, 3]})", HelloParams{.protocol = {1, 3}}),
      ok<Method::Hello>(R"({"protocol": {"min": 9, "max": 9}, "protocol": {"min": 1, "max": 1}})", base_hello),
      ok<Method::Hello>(R"([[0, 2], "host", ["trace", "f.log"], "127.0.0.1:1"])", full_hello),
      ok<Method::Hello>(R"({"protocol": [1, 1], "log": {"level": "debug"}})",
                        HelloParams{.protocol = {1, 1}, .log = {LogLevel::Debug, std::nullopt}}),
      ok<Method::Hello>(R"({"protocol": [1, 1], "log": {"level": {"warn": null}, "file": null}})",
                        HelloParams{.protocol = {1, 1}, .log = {LogLevel::Warn, std::nullopt}}),
      err("hello", "null", "missing field `protocol`"),
      err("hello", "{}", "missing field `protocol`"),
      err("hello", "[]", "invalid length 0, expected struct HelloParams with 4 elements"),
      err("hello", R"([[1, 1], "c", ["info"], null, 5])", "invalid length 5, expected fewer elements in array"),
      err("hello", "\"hi\"", "invalid type: string \"hi\", expected struct HelloParams"),
      err("hello", R"({"protocol": {}})", "missing field `min`"),
      err("hello", R"({"protocol": {"min": 1}})", "missing field `max`"),
      err("hello", R"({"protocol": [1]})", "invalid length 1, expected struct VersionRange with 2 elements"),
      err("hello", R"({"protocol": [1, 2, 3]})", "invalid length 3, expected fewer elements in array"),
      err("hello", R"({"protocol": 1})", "invalid type: integer `1`, expected struct VersionRange"),
      err("hello", R"({"protocol": {"min": 4294967296, "max": 1}})",
          "invalid value: integer `4294967296`, expected u32"),
      err("hello", R"({"protocol": {"min": -1, "max": 1}})", "invalid value: integer `-1`, expected u32"),
      err("hello", R"({"protocol": {"min": 18446744073709551616, "max": 1}})",
          "invalid type: floating point `1.8446744073709552e19`, expected u32"),
      err("hello", R"({"protocol": {"min": 1.5, "max": 1}})", "invalid type: floating point `1.5`, expected u32"),
      err("hello", R"({"protocol": {"min": 1.0, "max": 1}})", "invalid type: floating point `1.0`, expected u32"),
      err("hello", R"({"protocol": {"min": 1e3, "max": 1}})", "invalid type: floating point `1000.0`, expected u32"),
      err("hello", R"({"protocol": {"min": "1", "max": 1}})", "invalid type: string \"1\", expected u32"),
      err("hello", R"({"protocol": [1, 1], "client": null})", "invalid type: null, expected a string"),
      err("hello", R"({"protocol": [1, 1], "log": null})", "invalid type: null, expected struct LogSettings"),
      err("hello", R"([[1, 1], "c", null])", "invalid type: null, expected struct LogSettings"),
      err("hello", R"({"protocol": [1, 1], "log": {"level": null}})", "invalid type: null, expected string or map"),
      err("hello", R"({"protocol": [1, 1], "log": {"level": "DEBUG"}})",
          "unknown variant `DEBUG`, expected one of `error`, `warn`, `info`, `debug`, `trace`"),
      err("hello", R"({"protocol": [1, 1], "log": {"file": 3}})", "invalid type: integer `3`, expected a string"),
      err("hello", R"({"protocol": [1, 1], "usbmuxd": false})", "invalid type: boolean `false`, expected a string"),
      // "client" sorts before "protocol": its fault is reported although "protocol" is bad too.
      err("hello", R"({"protocol": 7, "client": 8})", "invalid type: integer `8`, expected a string"),

      ok<Method::Cancel>(R"({"id": 7})", CancelParams{RequestId::number(7)}),
      ok<Method::Cancel>(R"({"id": "7"})", CancelParams{RequestId::text("7")}),
      ok<Method::Cancel>(R"(["x"])", CancelParams{RequestId::text("x")}),
      ok<Method::Cancel>(R"({"id": -9223372036854775808})", CancelParams{RequestId::number(INT64_MIN)}),
      err("$/cancel", R"({"id": 1.5})", "data did not match any variant of untagged enum RequestId"),
      err("$/cancel", R"({"id": 9223372036854775808})", "data did not match any variant of untagged enum RequestId"),
      err("$/cancel", R"({"id": null})", "data did not match any variant of untagged enum RequestId"),
      err("$/cancel", "{}", "missing field `id`"),
      err("$/cancel", "[]", "invalid length 0, expected struct CancelParams with 1 element"),
      err("$/cancel", "[7, 8]", "invalid length 2, expected fewer elements in array"),
      err("$/cancel", "true", "invalid type: boolean `true`, expected struct CancelParams"),

      ok<Method::Shutdown>("null", ShutdownParams{ShutdownMode::Graceful}),
      ok<Method::Shutdown>("[]", ShutdownParams{ShutdownMode::Graceful}),
      ok<Method::Shutdown>(R"({"mode": "now"})", ShutdownParams{ShutdownMode::Now}),
      ok<Method::Shutdown>(R"({"mode": {"now": null}})", ShutdownParams{ShutdownMode::Now}),
      ok<Method::Shutdown>(R"(["now"])", ShutdownParams{ShutdownMode::Now}),
      err("shutdown", R"({"mode": "Now"})", "unknown variant `Now`, expected `graceful` or `now`"),
      err("shutdown", R"({"mode": null})", "invalid type: null, expected string or map"),
      err("shutdown", R"(["now", 1])", "invalid length 2, expected fewer elements in array"),
      err("shutdown", "0", "invalid type: integer `0`, expected struct ShutdownParams"),

      ok<Method::LogConfigure>("{}", LogConfigureParams{}),
      ok<Method::LogConfigure>("null", LogConfigureParams{}),
      ok<Method::LogConfigure>(R"({"level": null, "file": null})", LogConfigureParams{}),
      ok<Method::LogConfigure>(R"({"file": ""})", LogConfigureParams{std::nullopt, ""}),
      ok<Method::LogConfigure>(R"(["warn"])", LogConfigureParams{LogLevel::Warn, std::nullopt}),
      ok<Method::LogConfigure>(R"([null, "x.log"])", LogConfigureParams{std::nullopt, "x.log"}),
      err("log.configure", R"({"level": 3})", "invalid type: integer `3`, expected string or map"),
      err("log.configure", R"({"level": "info", "file": "a", "x": 1, "level": "verbose"})",
          "unknown variant `verbose`, expected one of `error`, `warn`, `info`, `debug`, `trace`"),
      err("log.configure", "true", "invalid type: boolean `true`, expected struct LogConfigureParams"),
      err("log.configure", R"(["info", null, null])", "invalid length 3, expected fewer elements in array"),
  });
}

// Adds lists, nested structs and optional values to the shared rules. For include, null or absence
// gives nullopt while [] gives an empty list, and the two must stay distinguishable. List entries
// keep their order and duplicates, so [{"trust": null}, "trust", "facts"] yields Trust, Trust,
// Facts. Decoding stops at the first bad entry: in ["trust", "bogus", 5] only "bogus" is reported.
TEST(ParamsDecodingTest, Devices) {
  using Parts = std::vector<DeviceInfoPart>;
  // For waitForUser, absence or null means no waiting value, but {} and [] mean one with its
  // defaults, 5000 and 120000. [1000] replaces the first and keeps the second. The array order is
  // retryEveryMs then maxMs, while object fields are decoded in sorted key order. That order
  // decides which fault is reported: with udid 5 and include 7 the error is about 7, because
  // "include" sorts before "udid". Keys are case-sensitive, so "UDID" counts as unknown and udid
  // as missing.
  check({
      ok<Method::DevicesList>("null", DevicesParams{false}),
      ok<Method::DevicesList>("{}", DevicesParams{false}),
      ok<Method::DevicesList>("[]", DevicesParams{false}),
      ok<Method::DevicesList>("[true]", DevicesParams{true}),
      ok<Method::DevicesWatch>(R"({"includeNetwork": true, "timeoutMs": 5, "comment": {"x": []}})",
                               DevicesParams{true}),
      err("devices.list", R"({"includeNetwork": null})", "invalid type: null, expected a boolean"),
      err("devices.watch", R"({"includeNetwork": 1})", "invalid type: integer `1`, expected a boolean"),
      err("devices.list", "[true, 1]", "invalid length 2, expected fewer elements in array"),
      err("devices.list", "\"x\"", "invalid type: string \"x\", expected struct DevicesParams"),

      ok<Method::DeviceInfo>(R"({"udid": "abc"})", DeviceInfoParams{"abc", std::nullopt, false}),
      ok<Method::DeviceInfo>(R"({"udid": "abc", "include": null})", DeviceInfoParams{"abc", std::nullopt, false}),
      ok<Method::DeviceInfo>(R"({"udid": "abc", "include": []})", DeviceInfoParams{"abc", Parts{}, false}),
      ok<Method::DeviceInfo>(R"({"udid": "abc", "include": ["storage"]})",
                             DeviceInfoParams{"abc", Parts{DeviceInfoPart::Storage}, false}),
      ok<Method::DeviceInfo>(
          R"({"udid": "", "include": [{"trust": null}, "trust", "facts"], "force": true})",
          DeviceInfoParams{"", Parts{DeviceInfoPart::Trust, DeviceInfoPart::Trust, DeviceInfoPart::Facts}, true}),
      ok<Method::DeviceInfo>(R"(["abc", null, true])", DeviceInfoParams{"abc", std::nullopt, true}),
      err("device.info", R"({"udid": "abc", "include": "facts"})",
          "invalid type: string \"facts\", expected a sequence"),
      err("device.info", R"({"udid": "abc", "include": ["Facts"]})",
          "unknown variant `Facts`, expected one of `facts`, `trust`, `encryption`, `storage`"),
      err("device.info", R"({"udid": "abc", "include": [{"trust": null, "facts": null}]})",
          "invalid value: map, expected map with a single key"),
      err("device.info", R"({"udid": "abc", "include": [{}]})", "invalid value: map, expected map with a single key"),
      err("device.info", R"({"udid": "abc", "include": [2]})", "invalid type: integer `2`, expected string or map"),
      err("device.info", R"({"udid": "abc", "include": [{"trust": 1}]})", "invalid type: integer `1`, expected unit"),
      err("device.info", R"({"udid": "abc", "include": ["trust", "bogus", 5]})",
          "unknown variant `bogus`, expected one of `facts`, `trust`, `encryption`, `storage`"),
      err("device.info", "[]", "invalid length 0, expected struct DeviceInfoParams with 3 elements"),
      err("device.info", R"({"udid": 5, "include": 7})", "invalid type: integer `7`, expected a sequence"),
      err("device.info", R"({"UDID": "abc"})", "missing field `udid`"),

      ok<Method::DeviceEncryption>(R"(["u", true])", DeviceEncryptionParams{"u", true}),
      err("device.encryption", R"({"udid": 5, "force": 1})", "invalid type: integer `1`, expected a boolean"),
      err("device.encryption", R"({"force": true})", "missing field `udid`"),
      err("device.encryption", R"({"udid": "u", "force": null})", "invalid type: null, expected a boolean"),

      ok<Method::DevicePair>(R"({"udid": "abc"})", DevicePairParams{"abc", std::nullopt, std::nullopt}),
      ok<Method::DevicePair>(R"({"udid": "abc", "waitForUser": null, "hostName": null})",
                             DevicePairParams{"abc", std::nullopt, std::nullopt}),
      ok<Method::DevicePair>(R"({"udid": "abc", "waitForUser": {}})",
                             DevicePairParams{"abc", WaitForUser{5000, 120000}, std::nullopt}),
      ok<Method::DevicePair>(R"({"udid": "abc", "waitForUser": []})",
                             DevicePairParams{"abc", WaitForUser{5000, 120000}, std::nullopt}),
      ok<Method::DevicePair>(R"({"udid": "abc", "waitForUser": [1000]})",
                             DevicePairParams{"abc", WaitForUser{1000, 120000}, std::nullopt}),
      ok<Method::DevicePair>(R"(["abc", {"maxMs": 18446744073709551615, "retryEveryMs": 0}, "host"])",
                             DevicePairParams{"abc", WaitForUser{0, UINT64_MAX}, "host"}),
      err("device.pair", R"({"udid": "a", "waitForUser": [1000, 30000, 5]})",
          "invalid length 3, expected fewer elements in array"),
      err("device.pair", R"({"udid": "a", "waitForUser": {"maxMs": -1}})", "invalid value: integer `-1`, expected u64"),
      err("device.pair", R"({"udid": "a", "waitForUser": {"retryEveryMs": 1.5}})",
          "invalid type: floating point `1.5`, expected u64"),
      err("device.pair", R"({"udid": "a", "waitForUser": {"retryEveryMs": 1e3}})",
          "invalid type: floating point `1000.0`, expected u64"),
      err("device.pair", R"({"udid": "a", "waitForUser": {"maxMs": 18446744073709551616}})",
          "invalid type: floating point `1.8446744073709552e19`, expected u64"),
      err("device.pair", R"({"udid": "a", "waitForUser": {"maxMs": null}})", "invalid type: null, expected u64"),
      err("device.pair", R"({"udid": "a", "waitForUser": true})",
          "invalid type: boolean `true`, expected struct WaitForUser"),
      // "maxMs" sorts before "retryEveryMs".
      err("device.pair", R"({"udid": "a", "waitForUser": {"retryEveryMs": -2, "maxMs": -1}})",
          "invalid value: integer `-1`, expected u64"),
      err("device.pair", R"({"udid": "a", "hostName": 3})", "invalid type: integer `3`, expected a string"),
      err("device.pair", R"({"udid": 5, "hostName": 3})", "invalid type: integer `3`, expected a string"),
      err("device.pair", R"({"waitForUser": {}})", "missing field `udid`"),

      ok<Method::DiskSpace>(R"({"path": ""})", DiskSpaceParams{""}),
      ok<Method::DiskSpace>(R"(["C:/x"])", DiskSpaceParams{"C:/x"}),
      ok<Method::DiskSpace>(R"({"path": "a", "path": "b"})", DiskSpaceParams{"b"}),
      err("disk.space", "{}", "missing field `path`"),
      err("disk.space", "null", "missing field `path`"),
      err("disk.space", R"({"path": null})", "invalid type: null, expected a string"),
      err("disk.space", "5", "invalid type: integer `5`, expected struct DiskSpaceParams"),
      err("disk.space", "-5", "invalid type: integer `-5`, expected struct DiskSpaceParams"),
      err("disk.space", R"({"path": 2.5})", "invalid type: floating point `2.5`, expected a string"),
      err("disk.space", R"({"path": true})", "invalid type: boolean `true`, expected a string"),
      err("disk.space", R"({"path": ["x"]})", "invalid type: sequence, expected a string"),
      err("disk.space", R"({"path": {}})", "invalid type: map, expected a string"),
      err("disk.space", "[]", "invalid length 0, expected struct DiskSpaceParams with 1 element"),
      err("disk.space", R"(["C:/x", 1])", "invalid length 2, expected fewer elements in array"),
      err("disk.space", R"("a\"b\\c\n\r\t")",
          R"(invalid type: string "a\"b\\c\n\r\t", expected struct DiskSpaceParams)"),
  });
}

// Checks the two largest params structs in object and array form. When an object lacks several
// required fields, the first in declaration order is named: null params for backup.plan report
// udid, although screening is missing too and sorts earlier. Fields that are present are decoded
// before missing ones are reported, so a wrong udid type is the error even when runId is absent.
TEST(ParamsDecodingTest, BackupPlanAndStart) {
  // The smallest valid plan: the two required fields, with the rest left at their defaults. Three
  // differently written inputs below must all decode to it.
  const BackupPlanParams plan{.udid = "U1", .screening = {kProfile}};
  // Holds just the four required fields. It is the base for the two variants below and also the
  // expected result of a row that writes out the default values.
  const BackupStartParams start{.run_id = "r1", .udid = "U1", .snapshot_path = "D:/Backups", .screening = {kProfile}};
  // The JSON counterpart of start. Both must name the same four fields and values, or the first
  // backup.start row fails.
  const char* start_min =
      R"({"runId": "r1", "udid": "U1", "snapshotPath": "D:/Backups", "screening": {"profile": "lumenrik-messages-v1"}})";
  // A copy of start in which all eleven remaining fields get a value other than their default, so
  // a field that the decoder ignored would show up as a mismatch. A field added to the struct
  // should be added here and to the matching row as well.
  BackupStartParams every = start;
  every.mode = RequestedMode::Resume;
  every.base = BaseSpec{"D:/Old", "S1", "k", "yesterday"};
  every.resume_token = "tok";
  every.newest_complete_at = "last week";
  every.link_policy = LinkPolicy::Link;
  every.layout = FolderLayout::Flat;
  // Zero is a legal value and must not be read as unset. The default is 536870912, as the row that
  // spells out the defaults shows.
  every.critical_free_bytes = 0;
  every.free_space_answer = FreeSpaceAnswer::Actual;
  every.progress_interval_ms = UINT64_MAX;
  every.info_plist = InfoMode::None;
  every.report_kept_files = true;
  // Expected result of the array that stops after ten elements. The tenth, screening, is the last
  // required one, so the five fields after it may be left out and keep their defaults.
  BackupStartParams ten = start;
  ten.mode = RequestedMode::Full;
  ten.link_policy = LinkPolicy::Copy;
  ten.screening = {"p"};
  ten.snapshot_path = "D:/B";

  // A short array is an error only when a required element is missing, and the reported length is
  // the position of that element, not the array's size. ["U1"] for backup.plan has one element but
  // reports 5, since positions 1 to 4 are optional and screening sits at 5. Likewise three
  // elements for backup.start report 9. An array that is too long reports its full size, for
  // example 16. Null works only at optional positions: at position 3 it meets mode, which has a
  // default but refuses null.
  check({
      ok<Method::BackupPlan>(R"({"udid": "U1", "screening": {"profile": "lumenrik-messages-v1"}})", plan),
      ok<Method::BackupPlan>(R"({"udid": "U1", "screening": ["lumenrik-messages-v1"], "snapshotPath": null})", plan),
      ok<Method::BackupPlan>(R"(["U1", null, null, null, null, ["lumenrik-messages-v1"]])", plan),
      ok<Method::BackupPlan>(R"({"udid": "U1", "screening": {"profile": "other"}, "linkPolicy": {"copy": null},
                                 "base": ["D:/Old", "S1"], "newestCompleteAt": "last week"})",
                             BackupPlanParams{.udid = "U1",
                                              .base = BaseSpec{"D:/Old", "S1", std::nullopt, std::nullopt},
                                              .newest_complete_at = "last week",
                                              .screening = {"other"},
                                              .link_policy = LinkPolicy::Copy}),
      err("backup.plan", R"({"udid": "U1"})", "missing field `screening`"),
      err("backup.plan", R"({"udid": "U1", "screening": null})", "invalid type: null, expected struct Screening"),
      err("backup.plan", "null", "missing field `udid`"),
      err("backup.plan", "[]", "invalid length 0, expected struct BackupPlanParams with 7 elements"),
      err("backup.plan", R"(["U1"])", "invalid length 5, expected struct BackupPlanParams with 7 elements"),
      err("backup.plan", R"(["U1", null, null, null, null, ["p"], "link", 8])",
          "invalid length 8, expected fewer elements in array"),
      err("backup.plan", "3", "invalid type: integer `3`, expected struct BackupPlanParams"),
      err("backup.plan", R"({"UDID": "U1", "screening": ["p"]})", "missing field `udid`"),
      err("backup.plan", R"({"udid": "U1", "screening": {}})", "missing field `profile`"),
      err("backup.plan", R"({"udid": "U1", "screening": []})",
          "invalid length 0, expected struct Screening with 1 element"),
      err("backup.plan", R"({"udid": "U1", "screening": ["a", "b"]})",
          "invalid length 2, expected fewer elements in array"),
      err("backup.plan", R"({"udid": "U1", "screening": ["p"], "base": {}})", "missing field `snapshotPath`"),
      err("backup.plan", R"({"udid": "U1", "screening": ["p"], "base": {"snapshotPath": "D:/Old"}})",
          "missing field `snapshotId`"),
      err("backup.plan", R"({"udid": "U1", "screening": ["p"], "base": ["D:/Old"]})",
          "invalid length 1, expected struct BaseSpec with 4 elements"),
      err("backup.plan", R"({"udid": "U1", "screening": ["p"], "base": "D:/Old"})",
          "invalid type: string \"D:/Old\", expected struct BaseSpec"),
      err("backup.plan",
          R"({"udid": "U1", "screening": ["p"], "base": {"snapshotPath": "D:/Old", "snapshotId": "S1", "createdAt": 5}})",
          "invalid type: integer `5`, expected a string"),
      err("backup.plan", R"({"udid": "U1", "screening": ["p"], "linkPolicy": 1})",
          "invalid type: integer `1`, expected string or map"),
      err("backup.plan", R"({"udid": "U1", "screening": ["p"], "linkPolicy": "hardlink"})",
          "unknown variant `hardlink`, expected one of `link_or_copy`, `copy`, `link`"),

      ok<Method::BackupStart>(start_min, start),
      ok<Method::BackupStart>(
          R"({"runId": "r1", "udid": "U1", "snapshotPath": "D:/Backups", "screening": ["lumenrik-messages-v1"],
                                  "mode": {"auto": null}, "linkPolicy": "link_or_copy", "layout": "nested",
                                  "criticalFreeBytes": 536870912, "freeSpaceAnswer": "large",
                                  "progressIntervalMs": 500, "infoPlist": "minimal", "reportKeptFiles": false,
                                  "base": null, "resumeToken": null, "newestCompleteAt": null})",
          start),
      ok<Method::BackupStart>(
          R"({"runId": "r1", "udid": "U1", "snapshotPath": "D:/Backups", "screening": ["lumenrik-messages-v1"],
                                  "mode": "resume", "base": ["D:/Old", "S1", "k", "yesterday"], "resumeToken": "tok",
                                  "newestCompleteAt": "last week", "linkPolicy": "link", "layout": "flat",
                                  "criticalFreeBytes": 0, "freeSpaceAnswer": {"actual": null},
                                  "progressIntervalMs": 18446744073709551615, "infoPlist": {"none": null},
                                  "reportKeptFiles": true})",
          every),
      ok<Method::BackupStart>(R"(["r1", "U1", "D:/B", "full", null, null, null, "copy", "nested", ["p"]])", ten),
      ok<Method::BackupStart>(
          R"({"runId": "   ", "udid": "U1", "snapshotPath": "D:/Backups", "screening": ["lumenrik-messages-v1"]})",
          BackupStartParams{.run_id = "   ", .udid = "U1", .snapshot_path = "D:/Backups", .screening = {kProfile}}),
      err("backup.start", R"({"udid": "U1", "snapshotPath": "D:/Backups", "screening": {"profile": "x"}})",
          "missing field `runId`"),
      err("backup.start", R"({"runId": "r1", "udid": "U1", "screening": {"profile": "x"}})",
          "missing field `snapshotPath`"),
      err("backup.start", R"({"runId": "r1", "udid": "U1", "snapshotPath": null, "screening": ["x"]})",
          "invalid type: null, expected a string"),
      err("backup.start", "null", "missing field `runId`"),
      err("backup.start", R"(["r1"])", "invalid length 1, expected struct BackupStartParams with 15 elements"),
      err("backup.start", R"(["r1", "U1", "D:/Backups"])",
          "invalid length 9, expected struct BackupStartParams with 15 elements"),
      err("backup.start", R"(["r1", "U1", "D:/Backups", null, null, null, null, null, null])",
          "invalid type: null, expected string or map"),
      err("backup.start", R"(["r", "U", "D", "auto", null, null, null, "copy", "nested", ["p"], 0, "large", 0,
                              "full", false, 16])",
          "invalid length 16, expected fewer elements in array"),
      err("backup.start", R"({"runId": "r1", "udid": 5, "snapshotPath": "D", "screening": ["p"], "linkPolicy": 1})",
          "invalid type: integer `1`, expected string or map"),
      err("backup.start", R"({"udid": 5, "snapshotPath": "D", "screening": ["p"]})",
          "invalid type: integer `5`, expected a string"),
      err("backup.start", "[1]", "invalid type: integer `1`, expected a string"),
  });
}

// Each value in place of one start field of an otherwise complete request.
TEST(ParamsDecodingTest, BackupStartFieldValues) {
  // One substitution into a valid backup.start request: the field to set, its new value as JSON
  // text, and the expected outcome.
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // nullptr: decodes
  };
  // Each key here belongs to backup.start and each value is valid JSON, so a failure comes from
  // the field decoder. An option word may be a string or a map with that word as its single key
  // and null as its value: {"none": null} is accepted elsewhere, but {"none": 0} fails on the 0.
  // Words must match exactly, including case and spaces. An unknown word is reported before its
  // payload is looked at, as {"auto": 5} for freeSpaceAnswer shows.
  const Case cases[] = {
      {"criticalFreeBytes", "0", nullptr},
      {"criticalFreeBytes", "18446744073709551615", nullptr},
      {"criticalFreeBytes", "4294967296", nullptr},
      {"criticalFreeBytes", "-1", "invalid value: integer `-1`, expected u64"},
      {"criticalFreeBytes", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"criticalFreeBytes", "1.5", "invalid type: floating point `1.5`, expected u64"},
      {"criticalFreeBytes", "1.0", "invalid type: floating point `1.0`, expected u64"},
      {"criticalFreeBytes", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"criticalFreeBytes", "null", "invalid type: null, expected u64"},
      {"criticalFreeBytes", "\"123\"", "invalid type: string \"123\", expected u64"},
      {"progressIntervalMs", "0", nullptr},
      {"progressIntervalMs", "-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
      {"reportKeptFiles", "1", "invalid type: integer `1`, expected a boolean"},
      {"reportKeptFiles", "null", "invalid type: null, expected a boolean"},
      {"mode", "\"full\"", nullptr},
      {"mode", "\"Full\"", "unknown variant `Full`, expected one of `auto`, `full`, `incremental`, `resume`"},
      {"mode", "\" full\"", "unknown variant ` full`, expected one of `auto`, `full`, `incremental`, `resume`"},
      {"mode", "[\"full\"]", "invalid type: sequence, expected string or map"},
      {"mode", "null", "invalid type: null, expected string or map"},
      {"mode", "1", "invalid type: integer `1`, expected string or map"},
      {"linkPolicy", "1", "invalid type: integer `1`, expected string or map"},
      {"layout", "\"flat\"", nullptr},
      {"layout", "{}", "invalid value: map, expected map with a single key"},
      {"layout", R"({"flat": null, "nested": null})", "invalid value: map, expected map with a single key"},
      {"layout", "\"Nested\"", "unknown variant `Nested`, expected `nested` or `flat`"},
      {"infoPlist", R"({"none": {}})", "invalid type: map, expected unit"},
      {"infoPlist", R"({"none": 0})", "invalid type: integer `0`, expected unit"},
      {"infoPlist", R"({"none": false})", "invalid type: boolean `false`, expected unit"},
      {"infoPlist", R"({"all": 0})", "unknown variant `all`, expected one of `minimal`, `full`, `none`"},
      {"freeSpaceAnswer", R"({"auto": 5})", "unknown variant `auto`, expected `large` or `actual`"},
      {"freeSpaceAnswer", "true", "invalid type: boolean `true`, expected string or map"},
      {"screening", "\"lumenrik-messages-v1\"",
       "invalid type: string \"lumenrik-messages-v1\", expected struct Screening"},
      {"base", "7", "invalid type: integer `7`, expected struct BaseSpec"},
      {"newestCompleteAt", "5", "invalid type: integer `5`, expected a string"},
      {"resumeToken", "[]", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.value);
    // Parsed afresh for each case, so that a bad value from one case cannot remain in the object
    // and spoil the next. The four required fields are present, which keeps missing field errors
    // out of the results. The substitution below replaces an existing key such as screening, or
    // adds an absent one such as mode.
    auto params = parse_json_line(R"({"runId": "r1", "udid": "U1", "snapshotPath": "D", "screening": ["p"]})", 8);
    ASSERT_TRUE(params.has_value());
    auto value = parse_json_line(c.value, 8);
    ASSERT_TRUE(value.has_value());
    (*params)[c.key] = *value;
    // Calls the struct decoder directly, without the method lookup and dispatch that decode goes
    // through.
    auto got = decode_backup_start_params(*params);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Calls the option decoders without an enclosing struct and also checks the opposite direction,
// from enumerator to text. Two spellings exist and must not be mixed: wire_word gives the protocol
// form, such as "link_or_copy", while describe_string gives the enumerator's name, so
// InfoMode::None prints as "None" although its wire word is "none".
TEST(ParamsDecodingTest, OptionWordsOnTheirOwn) {
  // Dereferences the parse result without a check, so it may be given only valid JSON. The auto
  // return type makes it return a copy, which does not depend on the temporary result.
  auto j = [](const char* text) { return *parse_json_line(text, 8); };
  EXPECT_EQ(decode_requested_mode(j("\"incremental\"")).value(), RequestedMode::Incremental);
  EXPECT_EQ(decode_link_policy(j(R"({"link": null})")).value(), LinkPolicy::Link);
  EXPECT_EQ(decode_folder_layout(j("\"flat\"")).value(), FolderLayout::Flat);
  EXPECT_EQ(decode_free_space_answer(j("\"actual\"")).value(), FreeSpaceAnswer::Actual);
  EXPECT_EQ(decode_info_mode(j("\"full\"")).value(), InfoMode::Full);
  // An empty string is handled like any other unknown word, which leaves nothing between the
  // backquotes in the message.
  EXPECT_EQ(decode_info_mode(j("\"\"")).error(), "unknown variant ``, expected one of `minimal`, `full`, `none`");
  EXPECT_EQ(wire_word(LinkPolicy::LinkOrCopy), "link_or_copy");
  EXPECT_EQ(wire_word(BackupCancelReason::CriticalSpace), "critical_space");
  EXPECT_EQ(base::describe_string(InfoMode::None), "None");
}

// The cancel reason is optional, and its wire words use underscores: "critical_space" decodes,
// while "critical-space" and "criticalSpace" are refused. An empty runId is accepted, so this
// layer checks types and presence, not whether the id makes sense.
TEST(ParamsDecodingTest, BackupCancelAndDiscard) {
  // The discard paths are escaped twice in different ways. Inside a raw literal the double
  // backslash is a JSON escape, and in the ordinary literal it is a C++ escape; both stand for one
  // backslash. The rows with two faults depend on sorted key order again: "reason" comes before
  // "runId", so the unknown word is reported and the numeric runId is not.
  check({
      ok<Method::BackupCancel>(R"({"runId": "r1"})", BackupCancelParams{"r1", std::nullopt}),
      ok<Method::BackupCancel>(R"({"runId": "r1", "reason": null})", BackupCancelParams{"r1", std::nullopt}),
      ok<Method::BackupCancel>(R"({"runId": "r1", "reason": "user"})",
                               BackupCancelParams{"r1", BackupCancelReason::User}),
      ok<Method::BackupCancel>(R"({"runId": "", "reason": "critical_space"})",
                               BackupCancelParams{"", BackupCancelReason::CriticalSpace}),
      ok<Method::BackupCancel>(R"({"runId": "r1", "reason": {"shutdown": null}})",
                               BackupCancelParams{"r1", BackupCancelReason::Shutdown}),
      ok<Method::BackupCancel>(R"(["r1"])", BackupCancelParams{"r1", std::nullopt}),
      ok<Method::BackupCancel>(R"(["r1", null])", BackupCancelParams{"r1", std::nullopt}),
      ok<Method::BackupCancel>(R"(["r1", "shutdown"])", BackupCancelParams{"r1", BackupCancelReason::Shutdown}),
      err("backup.cancel", R"({"runId": "r1", "reason": "critical-space"})",
          "unknown variant `critical-space`, expected one of `user`, `critical_space`, `shutdown`"),
      err("backup.cancel", R"({"runId": "r1", "reason": "criticalSpace"})",
          "unknown variant `criticalSpace`, expected one of `user`, `critical_space`, `shutdown`"),
      err("backup.cancel", R"({"runId": "r1", "reason": "User"})",
          "unknown variant `User`, expected one of `user`, `critical_space`, `shutdown`"),
      err("backup.cancel", R"({"runId": "r1", "reason": 1})", "invalid type: integer `1`, expected string or map"),
      err("backup.cancel", R"({"runId": "r1", "reason": {}})", "invalid value: map, expected map with a single key"),
      err("backup.cancel", R"({"runId": "r1", "reason": {"user": 0}})", "invalid type: integer `0`, expected unit"),
      err("backup.cancel", "{}", "missing field `runId`"),
      err("backup.cancel", "[]", "invalid length 0, expected struct BackupCancelParams with 2 elements"),
      err("backup.cancel", R"(["r1", null, 3])", "invalid length 3, expected fewer elements in array"),
      err("backup.cancel", R"({"runId": 7, "reason": "bogus"})",
          "unknown variant `bogus`, expected one of `user`, `critical_space`, `shutdown`"),

      ok<Method::BackupDiscard>(R"({"snapshotPath": "D:\\b"})", BackupDiscardParams{"D:\\b", std::nullopt}),
      ok<Method::BackupDiscard>(R"({"snapshotPath": "D:\\b", "resumeToken": null})",
                                BackupDiscardParams{"D:\\b", std::nullopt}),
      ok<Method::BackupDiscard>(R"(["D:\\b", "tok"])", BackupDiscardParams{"D:\\b", "tok"}),
      err("backup.discard", R"({"resumeToken": 5})", "invalid type: integer `5`, expected a string"),
      err("backup.discard", R"({"resumeToken": "x"})", "missing field `snapshotPath`"),
      err("backup.discard", "[]", "invalid length 0, expected struct BackupDiscardParams with 2 elements"),
      err("backup.discard", R"(["D", "t", "x"])", "invalid length 3, expected fewer elements in array"),
  });
}

// Checks both halves of the password's handling: the decoded value is intact for the code that
// needs it, and the printable form of the call hides it.
TEST(DisableEncryptionParamsTest, DecodesAndRedactsThePassword) {
  // The two inputs give the fields in opposite orders. The object has the password first plus an
  // unknown key, which is ignored, while the array must hold udid and then password.
  for (const char* text : {R"({"password": "hunter2", "udid": "U1", "timeoutMs": 3})", R"(["U1", "hunter2"])"}) {
    SCOPED_TRACE(text);
    auto got = decode("device.disable_encryption", text);
    ASSERT_TRUE(got.has_value()) << got.error();
    // Reads the typed params instead of comparing renderings, because two calls with different
    // passwords would render alike.
    const auto& p = got->get<Method::DeviceDisableEncryption>();
    EXPECT_EQ(p.udid, "U1");
    EXPECT_EQ(p.password.view(), "hunter2");
    auto shown = base::describe_string(*got);
    // The first check proves that the password is absent, the second that the field is still shown
    // with its marker. Either alone would be too weak: an empty rendering would satisfy the first.
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<redacted>"), std::string::npos) << shown;
  }
}

// For this method the error texts name the type of a bad value but leave out the value. Elsewhere
// a number is quoted, as in "integer `5`, expected a string"; here the text is just "integer,
// expected a string". The rule covers udid and the params as a whole too, since a caller may put
// the password in the wrong place.
TEST(DisableEncryptionParamsTest, ErrorTextsNeverCarryAValueFromTheParams) {
  struct Case {
    const char* params;
    const char* error;
  };
  // The password stands in here as "hunter2" or, where a number is needed, 246813579, including as
  // a map key and as the entire params value. The two searches in the loop look for exactly these
  // texts, so a new case should reuse them.
  const Case cases[] = {
      {R"({"udid": "U1"})", "missing field `password`"},
      {R"({"password": "hunter2"})", "missing field `udid`"},
      {R"({"password": 246813579, "udid": "U1"})", "invalid type: integer, expected a string"},
      {R"({"password": -246813579, "udid": "U1"})", "invalid type: integer, expected a string"},
      {R"({"password": 246813579.5, "udid": "U1"})", "invalid type: floating point, expected a string"},
      {R"({"password": ["hunter2"], "udid": "U1"})", "invalid type: sequence, expected a string"},
      {R"({"password": {"hunter2": null}, "udid": "U1"})", "invalid type: map, expected a string"},
      {R"({"password": "hunter2", "udid": 246813579})", "invalid type: integer, expected a string"},
      {R"({"password": "hunter2", "udid": true})", "invalid type: boolean, expected a string"},
      {R"(["U1", 246813579])", "invalid type: integer, expected a string"},
      {R"([246813579, "hunter2"])", "invalid type: integer, expected a string"},
      {R"(["U1"])", "invalid length 1, expected struct DisableEncryptionParams with 2 elements"},
      {R"(["U1", "hunter2", "hunter2"])", "invalid length 3, expected fewer elements in array"},
      {R"("hunter2")", "invalid type: string, expected struct DisableEncryptionParams"},
      {"246813579", "invalid type: integer, expected struct DisableEncryptionParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = decode("device.disable_encryption", c.params);
    ASSERT_FALSE(got.has_value());
    // The exact comparison fixes the wording. The searches after it state the actual rule, and
    // they would still catch a leak if someone updated the expected texts to match a changed
    // message.
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(got.error().find("hunter2"), std::string::npos);
    EXPECT_EQ(got.error().find("246813579"), std::string::npos);
  }
}

// Follows one password through a move and then through the explicit drop, checking after each step
// that the source object no longer holds it. The text is long on purpose, so that it exercises
// storage outside the inline buffer.
TEST(DisableEncryptionParamsTest, DropWipesThePassword) {
  auto got =
      decode_disable_encryption_params(*parse_json_line(R"(["U1", "a password longer than the inline buffer"])", 8));
  ASSERT_TRUE(got.has_value());
  // Moving out of *got leaves got itself engaged, with a moved-from value inside. That is why the
  // next line may still read got->password.
  DisableEncryptionParams params = std::move(*got);
  EXPECT_TRUE(got->password.empty());  // a moved-from secret is wiped and empty
  // std::move is only a cast here, so params remains a live object after the call and can be
  // inspected. What empties it is the function taking it over.
  drop_disable_encryption_params(std::move(params));
  EXPECT_TRUE(params.password.empty());
}

// The millisecond fields span all of u64, but the wait is also offered in nanoseconds, where the
// conversion multiplies by 1000000. UINT64_MAX milliseconds would be about 1.8e25 nanoseconds, far
// above the signed 64-bit limit of about 9.2e18, so the result must stop at the maximum instead of
// wrapping to a short or negative wait. An ordinary value such as 1500 must come through
// unchanged.
TEST(WaitForUserTest, DurationsSaturate) {
  WaitForUser w{1500, UINT64_MAX};
  EXPECT_EQ(w.retry_every(), std::chrono::milliseconds(1500));
  EXPECT_EQ(w.max_wait(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace lk::sidecar
