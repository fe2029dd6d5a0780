/*
 * Checks how usbmuxd device records become typed values: cleaning up the serial, the required
 * keys, the optional fields and equality. Tests build a property list dictionary in memory with
 * entry(), pass it to parse_device_record and compare fields or error text; serial_to_udid is
 * tested directly on strings. No daemon or socket is involved and the tests share no state, so
 * they can run in any order.
 */
#include "lk/usbmux/device.hpp"

#include <gtest/gtest.h>

namespace lk::usbmux {
namespace {

namespace plist = wire::plist;

// Wraps props as a record: under Properties, beside a top-level DeviceID of 5 unless told
// otherwise. Passing std::nullopt leaves the id out, and a value of another type gives a malformed
// one.
plist::Dictionary entry(plist::Dictionary props, std::optional<plist::Value> top_id = plist::Value(5)) {
  plist::Dictionary d;
  if (top_id) d.insert_or_assign("DeviceID", *top_id);
  d.insert_or_assign("Properties", plist::Value(std::move(props)));
  return d;
}

TEST(SerialToUdid, NormalisesOnlyTwentyFourHexDigits) {
  struct Row {
    std::string serial, as_reported, normalized;
  };
  // Surrounding white space is stripped first, Unicode spaces included. A dash then goes in after
  // the eighth digit only if exactly 24 hex digits remain, and letter case is kept. The G in the
  // second row and the 40 digits of the third leave the text unchanged.
  const Row rows[] = {
      {"  00008030001a2B3C4D5E6F70 \n", "00008030001a2B3C4D5E6F70", "00008030-001a2B3C4D5E6F70"},
      {"00008030001A2B3C4D5E6F7G", "00008030001A2B3C4D5E6F7G", "00008030001A2B3C4D5E6F7G"},
      {"0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567",
       "0123456789abcdef0123456789abcdef01234567"},
      {"\u3000\u00a0abc\u2029", "abc", "abc"},
      {"", "", ""},
  };
  for (const Row& r : rows) {
    Udid u = serial_to_udid(r.serial);
    EXPECT_EQ(u.as_reported, r.as_reported);
    EXPECT_EQ(u.normalized, r.normalized);
  }
}

TEST(ParseDeviceRecord, FieldsAndConnectionTypes) {
  auto rec = parse_device_record(entry({{"ConnectionType", plist::Value("USB")},
                                        {"SerialNumber", plist::Value("00008030001A2B3C4D5E6F70")},
                                        {"ProductID", plist::Value(-1)},
                                        {"LocationID", plist::Value(4294967295LL)}}));
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_EQ(rec->device_id.value, 5u);
  EXPECT_EQ(rec->connection, ConnectionType::usb());
  // A negative ProductID costs only that field, not the record. The LocationID below is the
  // largest unsigned 32-bit value and must survive whole.
  EXPECT_EQ(rec->product_id, std::nullopt);
  EXPECT_EQ(rec->location_id, 4294967295u);
  EXPECT_EQ(rec->udid.normalized, "00008030-001A2B3C4D5E6F70");
  EXPECT_EQ(rec->raw.size(), 4u);

  // Matching is case-sensitive, so lower-case usb becomes Other. A missing or non-string type does
  // not fail the record; it gives Other with empty text.
  const std::pair<std::optional<plist::Value>, ConnectionType> types[] = {
      {plist::Value("Network"), ConnectionType::network()},
      {plist::Value("usb"), ConnectionType::of_other("usb")},
      {plist::Value(1), ConnectionType::of_other("")},
      {std::nullopt, ConnectionType::of_other("")},
  };
  for (const auto& [value, expected] : types) {
    plist::Dictionary props{{"SerialNumber", plist::Value("x")}};
    if (value) props.insert_or_assign("ConnectionType", *value);
    EXPECT_EQ(parse_device_record(entry(props))->connection, expected);
  }
  EXPECT_EQ(base::describe_string(ConnectionType::of_other("usb")), "Other(\"usb\")");
}

TEST(ParseDeviceRecord, RequiredKeys) {
  const plist::Dictionary serial{{"SerialNumber", plist::Value("abc")}};
  struct Row {
    plist::Dictionary d;
    std::string error;  // empty: accepted
  };
  // DeviceID must fit 32 unsigned bits: 4294967295 passes, 4294967296 and -1 do not. The inner
  // DeviceID counts only when the top-level key is absent. A blank serial is treated like a
  // missing one.
  const Row rows[] = {
      {plist::Dictionary{{"DeviceID", plist::Value(1)}}, "Attached record without Properties"},
      {plist::Dictionary{{"DeviceID", plist::Value(1)}, {"Properties", plist::Value("x")}},
       "Attached record without Properties"},
      // A bad top-level id is not replaced by the inner one.
      {entry({{"SerialNumber", plist::Value("abc")}, {"DeviceID", plist::Value(3)}}, plist::Value("3")),
       "Attached record without a valid DeviceID"},
      {entry({{"SerialNumber", plist::Value("abc")}, {"DeviceID", plist::Value(3)}}, std::nullopt), ""},
      {entry(serial, plist::Value(4294967296LL)), "Attached record without a valid DeviceID"},
      {entry(serial, plist::Value(4294967295LL)), ""},
      {entry(serial, plist::Value(-1)), "Attached record without a valid DeviceID"},
      {entry({{"SerialNumber", plist::Value(" \t")}}), "Attached record without SerialNumber"},
      {entry({{"SerialNumber", plist::Value(12)}}), "Attached record without SerialNumber"},
      {entry({}), "Attached record without SerialNumber"},
  };
  for (const Row& r : rows) {
    auto got = parse_device_record(r.d);
    // An unexpected success is compared as the word accepted, since a result that holds a value
    // has no error to read.
    if (r.error.empty())
      EXPECT_TRUE(got) << got.error().display();
    else
      EXPECT_EQ(got ? std::string("accepted") : got.error().display(), "usbmuxd protocol violation: " + r.error);
  }
}

TEST(DeviceRecordEquality, RawComparedByContent) {
  auto a = parse_device_record(entry({{"SerialNumber", plist::Value("abc")},
                                      {"Speed", plist::Value(0.0)},
                                      {"List", plist::Value(plist::Array{plist::Value(1), plist::Value("x")})}}))
               .value();
  // Same content inserted in another order, with -0.0 in place of 0.0; both must still compare
  // equal.
  auto b = parse_device_record(entry({{"List", plist::Value(plist::Array{plist::Value(1), plist::Value("x")})},
                                      {"Speed", plist::Value(-0.0)},
                                      {"SerialNumber", plist::Value("abc")}}))
               .value();
  EXPECT_EQ(a, b);
  auto c = b;
  // Unlike the keys of a dictionary, the elements of an array are compared in order.
  c.raw.insert_or_assign("List", plist::Value(plist::Array{plist::Value("x"), plist::Value(1)}));
  EXPECT_NE(a, c);
  auto d = b;
  d.raw.insert_or_assign("Speed", plist::Value(0));  // an integer is no real
  EXPECT_NE(a, d);
}

}  // namespace
}  // namespace lk::usbmux
