// The binary form against hand-written bytes, and round trips through both forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lk/wire/plist.hpp"
#include "plist_test_util.hpp"

namespace lk::wire::plist {
namespace {

using testing::bplist;
using testing::Bytes;

Value decode_ok(const Bytes& b) {
  auto r = decode_plist(b, kMessageLimit);
  EXPECT_TRUE(r) << (r ? "" : format_plist_error(r.error()));
  return r ? *r : Value();
}

// A pointer, null or not, is no property-list value; a bool is only ever a bool.
static_assert(!std::is_constructible_v<Value, std::nullptr_t>);
static_assert(!std::is_constructible_v<Value, const int*>);
static_assert(!std::is_constructible_v<Value, const Value*>);
static_assert(std::is_constructible_v<Value, const char*>);
static_assert(std::is_convertible_v<bool, Value>);

TEST(PlistBinary, ReadsEveryKindFromHandWrittenBytes) {
  // {"b": true, "i": [1-byte, 2-byte, 4-byte, negative 8-byte, unsigned 16-byte],
  //  "r": [float 1.5, double -0.25], "d": date 60 s, "x": <01 02>, "u": UID 258,
  //  "s": "é😀?" in UTF-16 with a lone surrogate, "a": ASCII with a stray high byte}
  std::vector<Bytes> objs = {
      /*0*/ {0xD8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      /*1*/ {0x51, 'b'},
      /*2*/ {0x51, 'i'},
      /*3*/ {0x51, 'r'},
      /*4*/ {0x51, 'd'},
      /*5*/ {0x51, 'x'},
      /*6*/ {0x51, 'u'},
      /*7*/ {0x51, 's'},
      /*8*/ {0x51, 'a'},
      /*9*/ {0x09},
      /*10*/ {0xA5, 17, 18, 19, 20, 21},
      /*11*/ {0xA2, 22, 23},
      /*12*/ {0x33, 0x40, 0x4E, 0, 0, 0, 0, 0, 0},
      /*13*/ {0x42, 0x01, 0x02},
      /*14*/ {0x81, 0x01, 0x02},
      /*15*/ {0x65, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00, 0xDC, 0x00, 0x00, 0x3F},
      /*16*/ {0x53, 'a', 0xFF, 'b'},
      /*17*/ {0x10, 0xFF},
      /*18*/ {0x11, 0x01, 0x00},
      /*19*/ {0x12, 0x00, 0x01, 0x00, 0x00},
      /*20*/ {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
      /*21*/ {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      /*22*/ {0x22, 0x3F, 0xC0, 0x00, 0x00},
      /*23*/ {0x23, 0xBF, 0xD0, 0, 0, 0, 0, 0, 0},
  };
  Value v = decode_ok(bplist(objs));
  Value expected = Dictionary{
      {"b", true},
      {"i", Array{255, 256, 65536, -2, Integer::from_u64(UINT64_MAX)}},
      {"r", Array{1.5, -0.25}},
      {"d", Date{60.0}},
      {"x", Data{1, 2}},
      {"u", Uid{258}},
      {"s", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD?"},
      {"a",
       "a\xEF\xBF\xBD"
       "b"},
  };
  EXPECT_EQ(v, expected) << lk::base::describe_string(v);
  // Keys stay in the order the dictionary holds them.
  std::string keys;
  for (const auto& e : *v.as_dictionary()) keys += e.key;
  EXPECT_EQ(keys, "birdxusa");
}

TEST(PlistBinary, LongLengthsAndWideReferences) {
  // A 20-byte data object (length as a following integer) in an array whose references and
  // offsets are two bytes wide.
  Bytes data = {0x4F, 0x10, 20};
  for (std::uint8_t i = 0; i < 20; ++i) data.push_back(i);
  Value v = decode_ok(bplist({{0xA1, 0x00, 0x01}, data}, {2, 2, 0}));
  Data expected;
  for (std::uint8_t i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(v, Value(Array{expected}));
}

TEST(PlistBinary, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  Value v = decode_ok(bplist(
      {{0xD3, 1, 2, 1, 3, 4, 5}, {0x51, 'k'}, {0x51, 'j'}, {0x10, 1}, {0x10, 2}, {0x10, 3}}));
  EXPECT_EQ(v, Value(Dictionary{{"k", 3}, {"j", 2}}));
  ASSERT_EQ(v.as_dictionary()->size(), 2u);
  EXPECT_EQ(v.as_dictionary()->entries()[0].key, "k");
}

TEST(PlistBinary, WriterProducesTheExpectedBytes) {
  auto out = encode_plist_binary(Value(Dictionary{{"a", 1}, {"b", Array{true, "a"}}}));
  ASSERT_TRUE(out);
  // Objects depth-first, the key "a" shared with the string value.
  Bytes expected =
      bplist({{0xD2, 1, 2, 3, 4}, {0x51, 'a'}, {0x51, 'b'}, {0x10, 1}, {0xA2, 5, 1}, {0x09}});
  EXPECT_EQ(*out, expected);
}

// Enough strings to grow the writer's string table several times: each distinct text is one
// object however often it appears, and every container keeps its own references.
TEST(PlistBinary, ManySharedStringsAreWrittenOnceEach) {
  Array items;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 3000; ++i)
      items.push_back(Dictionary{{"name", "file-" + std::to_string(i)}, {"n", i % 7}});
  Value top(std::move(items));
  auto out = encode_plist_binary(top);
  ASSERT_TRUE(out);
  EXPECT_EQ(decode_ok(*out), top);
  // The trailer's object count: the array, 6,000 dictionaries, 3,000 names, the keys "name"
  // and "n", and the integers (one object per occurrence).
  std::uint64_t objects = 0;
  for (std::size_t i = out->size() - 24; i < out->size() - 16; ++i) objects = (objects << 8) | (*out)[i];
  EXPECT_EQ(objects, 1u + 6000u + 3000u + 2u + 6000u);
}

// Distinct keys past what the string table is first sized for: it grows, and a key equal to
// another dictionary's value is still one object.
TEST(PlistBinary, ManyDistinctKeysShareObjectsWithEqualValues) {
  Array items;
  for (int i = 0; i < 3000; ++i)
    items.push_back(Dictionary{{"k" + std::to_string(i), "k" + std::to_string(i + 1)}});
  Value top(std::move(items));
  auto out = encode_plist_binary(top);
  ASSERT_TRUE(out);
  EXPECT_EQ(decode_ok(*out), top);
  std::uint64_t objects = 0;
  for (std::size_t i = out->size() - 24; i < out->size() - 16; ++i) objects = (objects << 8) | (*out)[i];
  // The array, 3,000 dictionaries and the strings "k0" ... "k3000".
  EXPECT_EQ(objects, 1u + 3000u + 3001u);
}

TEST(PlistBinary, IntegersOfEveryWidthRoundTrip) {
  const Integer cases[] = {
      Integer::from_i64(0),
      Integer::from_i64(255),
      Integer::from_i64(256),
      Integer::from_i64(65535),
      Integer::from_i64(65536),
      Integer::from_i64(4294967295),
      Integer::from_i64(4294967296),
      Integer::from_i64(INT64_MAX),
      Integer::from_i64(-1),
      Integer::from_i64(INT64_MIN),
      Integer::from_u64(static_cast<std::uint64_t>(INT64_MAX) + 1),
      Integer::from_u64(UINT64_MAX),
  };
  for (Integer i : cases) {
    auto bin = encode_plist_binary(Value(i));
    ASSERT_TRUE(bin);
    auto back = decode_plist(*bin, kMessageLimit);
    ASSERT_TRUE(back) << i.to_string();
    EXPECT_EQ(*back, Value(i)) << i.to_string();
    auto xml = encode_plist_xml(Value(i));
    ASSERT_TRUE(xml);
    EXPECT_EQ(decode_plist(*xml, kMessageLimit), back) << *xml;
  }
  EXPECT_EQ(Integer::from_u64(UINT64_MAX).as_i64(), std::nullopt);
  EXPECT_EQ(Integer::from_i64(-1).as_u64(), std::nullopt);
  EXPECT_EQ(Integer::from_u64(5), Integer::from_i64(5));
}

Value sample() {
  Data blob;
  for (int i = 0; i < 300; ++i) blob.push_back(static_cast<std::uint8_t>(i * 7));
  std::string long_text(40, 'L');
  return Dictionary{
      {"MessageType", "Listen"},
      {"zeta first", Dictionary{}},
      {"list", Array{1, -7, Integer::from_u64(UINT64_MAX), 2.5, -0.0, 1e300, true, false, Array{},
                     Array{Array{"deep"}}}},
      {"blob", blob},
      {"empty data", Data{}},
      {"when", Date{-978307200.0}},
      {"uid", Uid{70000}},
      {"text", "tab\there <&> \"quoted\" 'single' \xC3\xA9 \xF0\x9F\x98\x80"},
      {"", ""},
      {long_text, long_text},
  };
}

TEST(PlistBinary, ValuesRoundTripThroughBothForms) {
  const Value v = sample();
  auto bin = encode_plist_binary(v);
  ASSERT_TRUE(bin);
  auto from_bin = decode_plist(*bin, kMessageLimit);
  ASSERT_TRUE(from_bin) << format_plist_error(from_bin.error());
  EXPECT_EQ(*from_bin, v);

  auto xml = encode_plist_xml(v);
  ASSERT_TRUE(xml);
  auto from_xml = decode_plist(*xml, kMessageLimit);
  ASSERT_TRUE(from_xml) << format_plist_error(from_xml.error());
  EXPECT_EQ(*from_xml, v) << *xml;

  // Special reals survive the binary form; XML spells them as words.
  for (double d :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(*decode_plist(*encode_plist_binary(Value(d)), 100), Value(d));
    EXPECT_EQ(*decode_plist(*encode_plist_xml(Value(d)), 1000), Value(d));
  }
  auto nan = decode_plist(*encode_plist_xml(Value(std::nan(""))), 1000);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan->as_real()));
}

TEST(PlistBinary, WritersRefuseNestingTheReaderWouldRefuse) {
  auto nest = [](int depth) {
    Value v = Array{};
    for (int i = 1; i < depth; ++i) v = Array{v};
    return v;
  };
  auto ok = encode_plist_binary(nest(64));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(decode_plist(*ok, kMessageLimit));
  EXPECT_TRUE(encode_plist_xml(nest(64)));
  for (auto r : {encode_plist_binary(nest(65)).error(), encode_plist_xml(nest(65)).error()}) {
    EXPECT_EQ(format_plist_error(r), "cannot encode plist: nesting exceeds depth 64");
  }
}

}  // namespace
}  // namespace lk::wire::plist
