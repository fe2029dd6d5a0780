// mobilebackup2's Hello reply checks, the Backup request and the error codes of
// the device's error descriptions.
#include "lk/devicelink/mb2.hpp"

#include <gtest/gtest.h>

namespace lk::devicelink {
namespace {

using wire::plist::Dictionary;
using wire::plist::Value;

// Several rows have more than one thing wrong or leave a field out, so the expected text also
// fixes which check speaks first. A reply with ErrorCode 5 and no ProtocolVersion is reported as
// refused, and one with neither field is reported for its ErrorCode.
TEST(HelloReplyTest, ChecksInOrder) {
  struct Row {
    Dictionary reply;
    std::optional<double> version;
    std::string error;
  };
  // The version is compared with a small tolerance: 2.0000009 is 0.0000009 away from 2.0 and
  // passes, 2.000002 is 0.000002 away and fails. Types count as well as values, so an integer 2 is
  // no version and a real 0.0 is no error code. UINT64_MAX, which does not fit a signed 64-bit
  // code, is answered like a missing one.
  const Row rows[] = {
      {{{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 2.1}}, 2.1, ""},
      {{{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 2.0}}, 2.0, ""},
      {{{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 2.0000009}},
       2.0000009,
       ""},
      {{{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 2.000002}},
       std::nullopt,
       "bad arguments for DLMessageProcessMessage: Hello reply: the negotiated "
       "version was not offered"},
      {{{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 2.2}},
       std::nullopt,
       "bad arguments for DLMessageProcessMessage: Hello reply: the negotiated "
       "version was not offered"},
      {{{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 1.0}},
       std::nullopt,
       "bad arguments for DLMessageProcessMessage: Hello reply: the negotiated "
       "version was not offered"},
      {{{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 2}},
       std::nullopt,
       "bad arguments for DLMessageProcessMessage: Hello reply: no real "
       "ProtocolVersion"},
      {{{"MessageName", "Response"}, {"ErrorCode", 5}},
       std::nullopt,
       "mobilebackup2 Hello refused with ErrorCode 5"},
      {{{"MessageName", "Response"}, {"ErrorCode", 0.0}, {"ProtocolVersion", 2.1}},
       std::nullopt,
       "bad arguments for DLMessageProcessMessage: Hello reply: no integer "
       "ErrorCode"},
      {{{"MessageName", "Response"}, {"ErrorCode", wire::plist::Integer::from_u64(UINT64_MAX)}},
       std::nullopt,
       "bad arguments for DLMessageProcessMessage: Hello reply: no integer "
       "ErrorCode"},
      {{{"MessageName", "Response"}},
       std::nullopt,
       "bad arguments for DLMessageProcessMessage: Hello reply: no integer "
       "ErrorCode"},
      {{{"MessageName", "Hello"}, {"ErrorCode", 0}, {"ProtocolVersion", 2.1}},
       std::nullopt,
       "bad arguments for DLMessageProcessMessage: Hello reply: MessageName is "
       "not Response"},
  };
  for (const auto& row : rows) {
    auto r = check_hello_reply(row.reply);
    if (row.version) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // An exact comparison of doubles: for 2.0000009 a result rounded to the offered 2.0 would
      // fail here.
      EXPECT_EQ(*r, *row.version);  // the device's value itself
    } else {
      ASSERT_FALSE(r.has_value()) << row.error;
      EXPECT_EQ(r.error().display(), row.error);
    }
  }
  // The refusal also carries the code as a number, sign kept, so callers need not read it out of
  // the text.
  EXPECT_EQ(check_hello_reply({{"MessageName", "Response"}, {"ErrorCode", -3}})
                .error()
                .get<DeviceLinkError::HelloRefused>()
                ->code,
            -3);
}

TEST(BackupRequestTest, KeysInOrderAndOptionsOnlyWhenForced) {
  auto plain = build_backup_request({"target", std::nullopt, false});
  EXPECT_EQ(plain, (Dictionary{{"MessageName", "Backup"}, {"TargetIdentifier", "target"}}));
  auto full = build_backup_request({"target", "source", true});
  // The keys are gathered by iterating, which puts their order itself under test, whatever
  // equality of dictionaries says about order.
  std::vector<std::string> keys;
  for (const auto& e : full) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageName", "TargetIdentifier", "SourceIdentifier",
                                            "Options"}));
  EXPECT_EQ(*full.find("SourceIdentifier"), Value("source"));
  EXPECT_EQ(*full.find("Options"), Value(Dictionary{{"ForceFullBackup", true}}));
  // The versions are offered as reals, and they are the two that the reply check above accepts.
  EXPECT_EQ(build_hello_request(),
            (Dictionary{{"MessageName", "Hello"},
                        {"SupportedProtocolVersions", wire::plist::Array{2.0, 2.1}}}));
}

TEST(MbErrorCodesTest, ReadsEveryOccurrence) {
  struct Row {
    std::string text;
    std::vector<std::int64_t> codes;
  };
  // A number is an optional minus and digits, read up to the first other character: "-3x" gives
  // -3, while a plus or a space gives nothing. After a prefix without a number the search goes on,
  // so the doubled prefix still yields 12. A number outside the signed 64-bit range is dropped
  // alone: the 20-digit one disappears and the 1 after it is kept.
  const Row rows[] = {
      {"failed (MBErrorDomain/205) then (MBErrorDomain/207)", {205, 207}},
      {"MBErrorDomain/-3x", {-3}},
      {"MBErrorDomain/+4", {}},
      {"MBErrorDomain/-", {}},
      {"MBErrorDomain/ 7", {}},
      {"ends with MBErrorDomain/", {}},
      {"MBErrorDomain/12345678901234567890 and MBErrorDomain/1", {1}},
      {"MBErrorDomain/MBErrorDomain/12", {12}},
      {"MBErrorDomain/9223372036854775807 MBErrorDomain/-9223372036854775808 "
       "MBErrorDomain/9223372036854775808",
       {INT64_MAX, INT64_MIN}},
      {"no codes here", {}},
      {"", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_mb_error_codes(row.text), row.codes) << row.text;
}

}  // namespace
}  // namespace lk::devicelink
