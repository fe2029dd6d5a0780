// Reading a request line: the bounded JSON reader, the envelope, method names, deadlines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/sidecar/request.hpp"

namespace lk::sidecar {
namespace {

using base::Json;

// The reader decides which of two equal keys survives, how keys are ordered and which numeric kind
// a literal gets. The envelope and timeout decoding tested below rest on these choices.
TEST(JsonLineTest, KeepsTheReaderContract) {
  // Last duplicate wins; keys come back in ascending byte order, not line order.
  auto v = parse_json_line(R"({"b": 1, "\u00e9": 2, "a": 3, "Z": 4, "b": 5})", 4);
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->get_ref<const Json::object_t&>()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ((*v)["b"], 5);

  // The literals sit on the edges of the 64-bit ranges. 18446744073709551615 is the largest
  // unsigned value, and one more turns into a float, as does one below the smallest signed value.
  // 1.0 and 1e3 are floats too, although they are whole.
  auto nums = parse_json_line("[-1, 0, 18446744073709551615, 18446744073709551616, 1.0, 1e3, -9223372036854775809]", 2);
  ASSERT_TRUE(nums.has_value());
  // The second check is needed because is_number_integer() is also true for unsigned values.
  EXPECT_TRUE((*nums)[0].is_number_integer() && !(*nums)[0].is_number_unsigned());
  EXPECT_TRUE((*nums)[1].is_number_unsigned());
  EXPECT_TRUE((*nums)[2].is_number_unsigned());
  EXPECT_TRUE((*nums)[3].is_number_float());
  EXPECT_TRUE((*nums)[4].is_number_float());
  EXPECT_TRUE((*nums)[5].is_number_float());
  EXPECT_TRUE((*nums)[6].is_number_float());
}

TEST(JsonLineTest, RefusesBadTextWithoutThrowing) {
  for (const char* text :
       {"", "{", "{\"a\": }", "{} x", "[1,]", "{'a': 1}", "nul", "\"\xff\"", "{\"a\" 1}", "// c\n{}"}) {
    SCOPED_TRACE(text);
    // The limit of 64 is far above the nesting of these texts, so a failure can come only from the
    // syntax. That includes a second token after a complete value and a raw byte that is not
    // UTF-8.
    auto v = parse_json_line(text, 64);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, JsonLineError::Kind::Syntax);
    EXPECT_FALSE(v.error().text.empty());
  }
}

// Each array or object counts as one level, even when empty, and a scalar counts as none. So
// "[[[1]]]" just fits a limit of 3, and "5" passes with a limit of 0.
TEST(JsonLineTest, BoundsNesting) {
  EXPECT_TRUE(parse_json_line("[[[1]]]", 3).has_value());
  EXPECT_TRUE(parse_json_line(R"({"a": {"b": []}})", 3).has_value());
  EXPECT_TRUE(parse_json_line("5", 0).has_value());
  // Each text reaches a fourth level. In the last one the first child closes at level 2 and only
  // its sibling goes on to level 4.
  for (const char* text : {"[[[[1]]]]", R"({"a": {"b": [{}]}})", "[[], [[[]]]]"}) {
    SCOPED_TRACE(text);
    auto v = parse_json_line(text, 3);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, JsonLineError::Kind::TooDeep);
  }
  // Far deeper than any stack would take if the tree were built and walked recursively.
  std::string deep(1'000'000, '[');
  // The brackets are never closed either, so TooDeep here also means that the limit is reported
  // ahead of the missing ends.
  auto v = parse_json_line(deep, 128);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, JsonLineError::Kind::TooDeep);
}

// Parses and decodes in one step for the tables below. The text must be valid JSON nested at most
// 16 deep. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
Result<Request, std::string> envelope(const char* text) {
  auto line = parse_json_line(text, 16);
  EXPECT_TRUE(line.has_value()) << text;
  return decode_request(*line);
}

TEST(RequestEnvelopeTest, ValidEnvelopes) {
  struct Case {
    const char* line;
    RequestId id;
    const char* method;
    Json params;
  };
  // Absent and null params both decode to a null Json. Empty ids and unknown or empty method names
  // pass, as names are matched in a later step. Unknown members are ignored whatever their type,
  // such as the outer "timeoutMs". In the last row the later id, the number 7, replaces the text
  // "7".
  const Case cases[] = {
      {R"({"id": -4, "method": "hello"})", RequestId::number(-4), "hello", Json()},
      {R"({"id": 0, "method": "Hello", "params": null})", RequestId::number(0), "Hello", Json()},
      {R"({"id": "", "method": "", "params": [1]})", RequestId::text(""), "", Json::array({1})},
      {R"({"id": 9223372036854775807, "method": "x", "params": {"timeoutMs": 5}, "timeoutMs": "no"})",
       RequestId::number(INT64_MAX), "x", Json{{"timeoutMs", 5}}},
      {R"({"method": "m", "id": "7", "jsonrpc": {"deep": [1, 2]}, "id": 7})", RequestId::number(7), "m", Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = envelope(c.line);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->params, c.params);
  }
}

TEST(RequestEnvelopeTest, FaultsAndTheirOrder) {
  // An id must be text or an integer that fits a signed 64-bit value: 9223372036854775808 is one
  // too large, and 2.0 is refused because the reader keeps it as a float. When both fields are
  // absent, `id` is the one reported.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"method": "hello"})", "missing field `id`"},
      {R"({"id": 1})", "missing field `method`"},
      {R"({})", "missing field `id`"},
      {R"({"id": 1, "method": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"id": 1, "method": null})", "invalid type: null, expected a string"},
      {R"({"id": 9223372036854775808, "method": "m"})", "data did not match any variant of untagged enum RequestId"},
      {R"({"id": 2.0, "method": "m"})", "data did not match any variant of untagged enum RequestId"},
      {R"({"id": true, "method": "m"})", "data did not match any variant of untagged enum RequestId"},
      {R"({"id": null, "method": "m"})", "data did not match any variant of untagged enum RequestId"},
      {R"({"id": [1], "method": "m"})", "data did not match any variant of untagged enum RequestId"},
      // "id" is visited first; a present key's fault comes before any absent one.
      {R"({"id": {}, "method": 5})", "data did not match any variant of untagged enum RequestId"},
      {R"({"method": 5})", "invalid type: integer `5`, expected a string"},
      {R"([1, "hello"])", "invalid type: sequence, expected struct Request"},
  };
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    auto r = envelope(line);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
  }
}

// Decoding takes the line by reference and empties it only on success, so who must wipe a password
// depends on the result.
TEST(RequestEnvelopeTest, ParamsMoveOutOfTheLine) {
  auto line = parse_json_line(R"({"id": 1, "method": "m", "params": {"password": "pw"}})", 8);
  ASSERT_TRUE(line.has_value());
  auto r = decode_request(*line);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->params["password"], "pw");
  EXPECT_TRUE((*line)["params"].is_null());

  // The params are well formed here, but the missing id makes decoding fail, and they must still
  // be in the line afterwards.
  auto bad = parse_json_line(R"({"method": "m", "params": {"password": "pw"}})", 8);
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(decode_request(*bad).has_value());
  EXPECT_EQ((*bad)["params"]["password"], "pw");  // left for the caller to wipe
}

TEST(MethodNameTest, MatchesWholeNamesExactly) {
  // The cast relies on the Method values running from 0 to kMethodCount - 1 without gaps.
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    auto m = static_cast<Method>(i);
    EXPECT_EQ(match_method_name(method_name(m)), m);
  }
  EXPECT_EQ(match_method_name("device.disable_encryption"), Method::DeviceDisableEncryption);
  EXPECT_EQ(match_method_name("$/ping"), Method::Ping);
  EXPECT_EQ(match_method_name("disk.space"), Method::DiskSpace);
  for (const char* name : {"", "Hello", "hello ", " hello", "ping", "$/Ping", "devices", "disk.space\n"})
    EXPECT_FALSE(match_method_name(name).has_value()) << name;
  // The explicit length keeps the trailing NUL in the name. Built from the plain literal, the view
  // would end after five characters and match "hello".
  EXPECT_FALSE(match_method_name(std::string_view("hello\0", 6)).has_value());
}

TEST(MethodCallTest, EveryMethodDecodesIntoItsOwnVariant) {
  // The rows must follow the order of the Method values, because the loop compares the row number
  // with both the enum value and the index of the params variant. A new method needs its row at
  // the same position in all three. Params may be positional arrays as well as objects.
  const std::pair<const char*, const char*> calls[] = {
      {"hello", R"({"protocol": [1, 1]})"},
      {"$/ping", "null"},
      {"$/cancel", R"({"id": 3})"},
      {"shutdown", "null"},
      {"log.configure", "null"},
      {"service.status", "null"},
      {"devices.list", "null"},
      {"devices.watch", "null"},
      {"devices.unwatch", "null"},
      {"device.info", R"(["u"])"},
      {"device.encryption", R"(["u"])"},
      {"device.pair", R"(["u"])"},
      {"device.disable_encryption", R"(["u", "p"])"},
      {"backup.plan", R"({"udid": "u", "screening": ["p"]})"},
      {"backup.start", R"({"runId": "r", "udid": "u", "snapshotPath": "d", "screening": ["p"]})"},
      {"backup.cancel", R"(["r"])"},
      {"backup.discard", R"(["d"])"},
      {"disk.space", R"(["d"])"},
  };
  // Stops the build when a method is added without a row here.
  static_assert(std::size(calls) == kMethodCount);
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    SCOPED_TRACE(calls[i].first);
    auto m = match_method_name(calls[i].first);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(static_cast<std::size_t>(*m), i);
    auto call = request_from_value(*m, *parse_json_line(calls[i].second, 8));
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(call->method(), *m);
    EXPECT_EQ(call->params().index(), i);
  }
}

TEST(MethodCallTest, RenderingsHidePasswords) {
  // One password lies inside an array within the params and one key holds a number, so hiding only
  // top-level strings would not be enough.
  auto line = parse_json_line(
      R"({"id": 1, "method": "$/ping", "params": {"password": "hunter2", "x": [{"oldPassword": "hunter3"}], "newPassword": 5}})",
      8);
  ASSERT_TRUE(line.has_value());
  auto req = decode_request(*line);
  ASSERT_TRUE(req.has_value());
  auto shown = base::describe_string(*req);
  EXPECT_EQ(shown.find("hunter"), std::string::npos) << shown;
  // Other members must stay visible; otherwise a rendering that dropped the params altogether
  // would pass.
  EXPECT_NE(shown.find("\"x\""), std::string::npos) << shown;
  auto call = request_from_value(Method::Ping, req->params);
  ASSERT_TRUE(call.has_value());
  shown = base::describe_string(*call);
  EXPECT_EQ(shown.find("hunter"), std::string::npos) << shown;
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(shown.rfind("Ping(", 0), 0u) << shown;
}

// device.disable_encryption's params may carry the password in any shape: the whole params
// value renders as "<redacted>", in the object form and the array form alike.
TEST(MethodCallTest, DisableEncryptionParamsAreRedactedInEitherForm) {
  // In the array form no key marks the password, so hiding values by key name would let "hunter2"
  // through.
  for (const char* params : {R"({"udid": "u", "password": "hunter2"})", R"(["u", "hunter2"])"}) {
    auto line = parse_json_line(
        std::string(R"({"id": 1, "method": "device.disable_encryption", "params": )") + params + "}",
        8);
    ASSERT_TRUE(line.has_value());
    auto req = decode_request(*line);
    ASSERT_TRUE(req.has_value());
    auto shown = base::describe_string(*req);
    EXPECT_EQ(shown.find("hunter"), std::string::npos) << shown;
    EXPECT_NE(shown.find("params: \"<redacted>\""), std::string::npos) << shown;
  }
}

TEST(DeadlineTest, TimeoutMsIsANonNegativeInteger) {
  // A timeout of 0 is a real value, distinct from having none. Every unusable form gives nullopt
  // rather than an error: 1.0 and 18446744073709551616 because the reader made them floats,
  // "timeoutms" because keys are case-sensitive, and an array because it has no keys.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"timeoutMs": 5})", 5},
      {R"({"timeoutMs": 0})", 0},
      {R"({"timeoutMs": 18446744073709551615})", UINT64_MAX},
      {R"({"timeoutMs": -1})", std::nullopt},
      {R"({"timeoutMs": 1.5})", std::nullopt},
      {R"({"timeoutMs": 1.0})", std::nullopt},
      {R"({"timeoutMs": 18446744073709551616})", std::nullopt},
      {R"({"timeoutMs": "5"})", std::nullopt},
      {R"({"timeoutMs": null})", std::nullopt},
      {R"({"timeoutms": 5})", std::nullopt},
      {R"([5])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(params_timeout_ms(*parse_json_line(text, 4)), want);
  }
}

TEST(DeadlineTest, FarDeadlinesSaturate) {
  auto now = base::MonoClock::now();
  EXPECT_EQ(deadline_after_ms(now, 1500), now + std::chrono::milliseconds(1500));
  EXPECT_EQ(deadline_after_ms(now, 0), now);
  EXPECT_EQ(deadline_after_ms(now, UINT64_MAX), base::Instant::max());
  // 2^32 ms needs more than 32 bits; cut down to 32 it would become 0 and the deadline would be
  // now.
  EXPECT_EQ(deadline_after_ms(now, std::uint64_t{1} << 32), now + std::chrono::milliseconds(std::int64_t{1} << 32));
  // In nanoseconds this is 9,223,372,036,854,000,000, which still fits a signed 64-bit count with
  // 775,807 to spare. The sum with now is what can overflow, so checking the timeout alone is not
  // enough.
  EXPECT_EQ(deadline_after_ms(now, 9'223'372'036'854ULL), base::Instant::max());
}

}  // namespace
}  // namespace lk::sidecar
