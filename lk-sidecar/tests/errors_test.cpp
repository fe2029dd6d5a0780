/*
 * Pins the wire text of error codes, error bodies and request ids, which a host matches literally.
 * Codes and ids are checked in both directions, bodies only as written.
 */
#include <gtest/gtest.h>

#include "lk/sidecar/errors.hpp"

namespace lk::sidecar {
namespace {

TEST(ErrorCode, EveryWireNameReadsBackAsItsOwnCode) {
  int not_retryable = 0;
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(parse_error_code(wire_name(code)), code);
    if (!default_retryable(code)) ++not_retryable;
  }
  // A fixed count, so changing one code's retry default, or adding a code that is not retryable,
  // fails here until the number is updated.
  EXPECT_EQ(not_retryable, 12);
  EXPECT_EQ(parse_error_code("internal"), ErrorCode::Internal);
  EXPECT_EQ(parse_error_code("cancelled"), ErrorCode::Cancelled);
  // Matching is exact: case, surrounding spaces, a bare prefix such as "device" and empty text are
  // all refused.
  for (const char* bad : {"Internal", " internal", "internal ", "device", ""}) EXPECT_FALSE(parse_error_code(bad)) << bad;
  EXPECT_FALSE(default_retryable(ErrorCode::DestinationLinksUnsupported));
  EXPECT_TRUE(default_retryable(ErrorCode::DestinationCriticalSpace));
}

TEST(ErrorBody, WritesItsFourMembersInOrder) {
  std::string out;
  error_body(ErrorCode::DeviceNotFound, "no such device", base::Json{{"udid", "X"}}).write_json(out);
  EXPECT_EQ(out, R"({"code":"device.not_found","message":"no such device","retryable":true,"detail":{"udid":"X"}})");
  out.clear();
  // An absent detail is written as null, whereas error_body() called without one, as below, gives
  // an empty object.
  ErrorBody{ErrorCode::Cancelled, "cancelled", true, std::nullopt}.write_json(out);
  EXPECT_EQ(out, R"({"code":"cancelled","message":"cancelled","retryable":true,"detail":null})");
  out.clear();
  error_body(ErrorCode::RequestInvalid, "bad").write_json(out);
  EXPECT_EQ(out, R"({"code":"request.invalid","message":"bad","retryable":false,"detail":{}})");
}

TEST(RequestId, ReadsIntegersInRangeAndAnyString) {
  // Integers must fit a signed 64-bit value, so 9223372036854775807 passes and one more is
  // refused. Fractions and exponents are refused even when whole, as 1.0 and 1e3 are.
  struct Case {
    const char* json;
    const char* written;  // nullptr: refused
  } cases[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-5", "-5"},
      {"\"abc\"", "\"abc\""},
      {"\"\"", "\"\""},
      {"9223372036854775808", nullptr},
      {"1.0", nullptr},
      {"1e3", nullptr},
      {"true", nullptr},
      {"null", nullptr},
      {"[1]", nullptr},
      {"{}", nullptr},
  };
  for (const auto& c : cases) {
    auto id = deserialize_request_id(base::Json::parse(c.json));
    if (c.written == nullptr) {
      ASSERT_FALSE(id) << c.json;
      EXPECT_EQ(id.error(), "data did not match any variant of untagged enum RequestId");
    } else {
      ASSERT_TRUE(id) << c.json;
      std::string out;
      id->write_json(out);
      EXPECT_EQ(out, c.written);
    }
  }
  // The key carries the kind of id, so the number 1 ("n:1") and the text "1" can be in flight
  // together without colliding.
  EXPECT_NE(RequestId::number(1).key(), RequestId::text("1").key());
  EXPECT_EQ(RequestId::number(1).key(), "n:1");
  EXPECT_EQ(base::describe_string(RequestId::number(7)), "Number(7)");
  EXPECT_EQ(base::describe_string(RequestId::text("a")), R"(Text("a"))");
}

}  // namespace
}  // namespace lk::sidecar
