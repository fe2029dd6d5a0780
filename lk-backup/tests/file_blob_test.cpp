/*
 * Checks how file records stored as keyed-archive property lists decode into size, mode and
 * modification time. The first tests build a FileRecord with record(), or spell out $objects and
 * $top directly, then encode it and compare what decode_file_blob returns with a table of expected
 * values or error texts. The later tests assemble binary plists object by object, so they control
 * each marker byte and reference, and check which archives decode_file_blob_fast takes and which
 * it leaves to decode_file_blob_general. Most of those go through fast_agrees, which also compares
 * the readers' results with each other.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "format_test_util.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/testkit/backup_folder.hpp"

namespace lk::backup {
namespace {

using testkit::archive_file_record;
using testkit::FileRecord;
using wire::plist::Array;
using wire::plist::Dictionary;
using wire::plist::Uid;
using wire::plist::Value;

// The Unix epoch as a file time, which counts 100-nanosecond ticks from 1601. Expected times below
// are this value plus seconds times 10000000, so one second after 1970 is kEpoch + 10000000.
constexpr std::int64_t kEpoch = 116444736000000000LL;

std::vector<std::uint8_t> bin(Value v) { return *wire::encode_plist_binary(v); }

// Fields left at nullopt are absent from the record, and the decoder must then report no value
// rather than zero. A size is required here, so the case without one builds its FileRecord
// directly.
FileRecord record(Value size, std::optional<Value> lm = std::nullopt,
                  std::optional<Value> mode = std::nullopt, bool indirect = false) {
  FileRecord r;
  r.size = std::move(size);
  r.last_modified = std::move(lm);
  r.mode = std::move(mode);
  r.indirect = indirect;
  return r;
}

TEST(FileBlob, DecodesFieldsStoredInPlaceOrThroughUids) {
  struct Case {
    const char* name;
    FileRecord rec;
    std::uint64_t size;
    std::optional<std::int64_t> lm;
    std::optional<std::uint32_t> mode;
  };
  // Plain numbers count seconds from 1970 and plist dates count from 2001, so Date{0} gains
  // 978307200 seconds before the change to ticks. Fractions survive: -0.25 seconds is 2500000
  // ticks before kEpoch. Modes are written in octal, and the largest size and mode fill their 64
  // and 32 bits exactly.
  std::vector<Case> cases = {
      {"in place", record(Value(42), Value(0), Value(0100644)), 42, kEpoch, 0100644},
      {"through UIDs", record(Value(42), Value(1), std::nullopt, true), 42, kEpoch + 10000000,
       std::nullopt},
      {"negative seconds", record(Value(1), Value(-1)), 1, 116444735990000000LL, std::nullopt},
      {"real seconds", record(Value(1), Value(1.5)), 1, kEpoch + 15000000, std::nullopt},
      {"negative real", record(Value(1), Value(-0.25)), 1, kEpoch - 2500000, std::nullopt},
      {"a date", record(Value(1), Value(wire::plist::Date{0})), 1, 978307200LL * 10000000 + kEpoch,
       std::nullopt},
      {"largest size", record(Value(std::numeric_limits<std::uint64_t>::max())),
       std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt},
      {"largest mode", record(Value(1), std::nullopt, Value(0xffffffffULL)), 1, std::nullopt,
       0xffffffffU},
  };
  for (const auto& c : cases) {
    auto m = decode_file_blob(archive_file_record(c.rec));
    ASSERT_TRUE(m) << c.name << ": " << error_text(m.error());
    EXPECT_EQ(m->size, c.size) << c.name;
    EXPECT_EQ(m->last_modified, c.lm) << c.name;
    EXPECT_EQ(m->mode, c.mode) << c.name;
  }
}

// A date that no file time holds leaves the row without a date and keeps the rest of the record;
// the stored value still tells two such dates apart.
TEST(FileBlob, ADateNoFileTimeHoldsIsNoDate) {
  using Kind = store::UnheldDate::Kind;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* name;
    Value date;
    Kind kind;
    // The date as stored, not a time: the bit pattern of a real or a plist date, or the integer
    // itself converted to unsigned.
    std::uint64_t bits;
  };
  // Each date falls outside the file time range in its own way. Anything below -11644473600
  // seconds lies before 1601, which -1.2e10 just passes. The largest signed integer overflows once
  // multiplied by 10000000, and Date{1e12} comes to about 1.01e19 ticks, more than the signed
  // 64-bit maximum of about 9.2e18.
  std::vector<Case> cases = {
      {"NaN", Value(nan), Kind::Real, std::bit_cast<std::uint64_t>(nan)},
      {"infinite", Value(inf), Kind::Real, std::bit_cast<std::uint64_t>(inf)},
      {"minus infinite", Value(-inf), Kind::Real, std::bit_cast<std::uint64_t>(-inf)},
      {"huge real", Value(1e300), Kind::Real, std::bit_cast<std::uint64_t>(1e300)},
      {"real before 1601", Value(-1.2e10), Kind::Real, std::bit_cast<std::uint64_t>(-1.2e10)},
      {"before 1601", Value(-20000000000LL), Kind::Signed,
       static_cast<std::uint64_t>(-20000000000LL)},
      {"seconds overflow", Value(std::numeric_limits<std::int64_t>::max()), Kind::Signed,
       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
      {"beyond signed 64", Value(std::numeric_limits<std::uint64_t>::max()), Kind::Unsigned,
       std::numeric_limits<std::uint64_t>::max()},
      {"0001-01-01", Value(wire::plist::Date{-63113904000.0}), Kind::Date,
       std::bit_cast<std::uint64_t>(-63113904000.0)},
      {"date past 64-bit ticks", Value(wire::plist::Date{1e12}), Kind::Date,
       std::bit_cast<std::uint64_t>(1e12)},
  };
  for (const auto& c : cases) {
    for (bool indirect : {false, true}) {
      const auto bytes = archive_file_record(record(Value(7), c.date, Value(0100644), indirect));
      auto m = decode_file_blob(bytes);
      ASSERT_TRUE(m) << c.name << ": " << error_text(m.error());
      EXPECT_EQ(m->size, 7u) << c.name;
      EXPECT_EQ(m->mode, std::optional<std::uint32_t>(0100644)) << c.name;
      EXPECT_EQ(m->last_modified, std::nullopt) << c.name;
      // Comparing bits rather than doubles lets the NaN case pass, since a NaN never equals
      // itself. The kind matters too, because equal bits may come from a real or from a date.
      EXPECT_EQ(m->unheld_date, (store::UnheldDate{c.kind, c.bits})) << c.name;
      auto general = decode_file_blob_general(bytes);
      ASSERT_TRUE(general) << c.name;
      EXPECT_EQ(*general, *m) << c.name;
    }
  }
  // Values of kinds that hold no time: the stored form is the value (a boolean) or a digest of
  // its content, which tells another value of the same kind apart.
  struct Other {
    const char* name;
    Value date;
    // Same kind as date but different content. The array pair holds the same two elements in
    // swapped order, so the digest has to depend on order.
    Value another;
    Kind kind;
  };
  const std::vector<Other> others = {
      {"text", Value("yesterday"), Value("today"), Kind::Text},
      {"data", Value(wire::plist::Data{1, 2, 3}), Value(wire::plist::Data{1, 2, 4}), Kind::Data},
      {"array", Value(Array{Value(1), Value("a")}), Value(Array{Value("a"), Value(1)}),
       Kind::Array},
      {"dictionary", Value(Dictionary{{"NS.time", Value(1.5)}}),
       Value(Dictionary{{"NS.time", Value(2.5)}}), Kind::Dictionary},
      {"boolean", Value(true), Value(false), Kind::Boolean},
  };
  for (const auto& c : others) {
    for (bool indirect : {false, true}) {
      const auto bytes = archive_file_record(record(Value(7), c.date, Value(0100644), indirect));
      auto m = decode_file_blob(bytes);
      ASSERT_TRUE(m) << c.name << ": " << error_text(m.error());
      EXPECT_EQ(m->size, 7u) << c.name;
      EXPECT_EQ(m->mode, std::optional<std::uint32_t>(0100644)) << c.name;
      EXPECT_EQ(m->last_modified, std::nullopt) << c.name;
      EXPECT_EQ(m->unheld_date.kind, c.kind) << c.name;
      // Both of these store their fields in place, while m comes from the indirect form on the
      // second pass. The stored form must therefore depend on the date value alone and not on how
      // the record reaches it.
      auto same = decode_file_blob(archive_file_record(record(Value(7), c.date)));
      auto other = decode_file_blob(archive_file_record(record(Value(7), c.another)));
      ASSERT_TRUE(same && other) << c.name;
      EXPECT_EQ(same->unheld_date, m->unheld_date) << c.name;
      EXPECT_NE(other->unheld_date, m->unheld_date) << c.name;
    }
  }
  // Text and data made of the same two bytes must still differ, so the kind has to be part of the
  // comparison.
  EXPECT_NE(
      decode_file_blob(archive_file_record(record(Value(7), Value("ab"))))->unheld_date,
      decode_file_blob(archive_file_record(record(Value(7), Value(wire::plist::Data{'a', 'b'}))))
          ->unheld_date);

  // The edges that a file time holds keep their dates.
  for (std::int64_t seconds : {-11644473600LL, -2208988800LL, -1LL, 0LL, 253402300799LL}) {
    // The first value, -11644473600, gives exactly 0 ticks, which must come back as a real date
    // and not be mistaken for an absent one. The last is the final second of the year 9999, about
    // 2.65e18 ticks, still well inside 64 bits.
    auto m = decode_file_blob(archive_file_record(record(Value(7), Value(seconds))));
    ASSERT_TRUE(m) << seconds;
    EXPECT_EQ(m->last_modified, kEpoch + seconds * 10000000) << seconds;
    EXPECT_EQ(m->unheld_date, store::UnheldDate{}) << seconds;
  }
}

TEST(FileBlob, RefusesBadFieldsWithTheirTexts) {
  struct Case {
    const char* name;
    FileRecord rec;
    std::string want;
  };
  // Unlike a date that no file time holds, a bad size or mode fails the whole record. The wide
  // mode, 0x100000000, is one more than the largest mode accepted above.
  std::vector<Case> cases = {
      {"negative size", record(Value(-1)), "Size is not a non-negative integer"},
      {"size as text", record(Value("12")), "Size is not a non-negative integer"},
      {"no size", FileRecord{std::nullopt, std::nullopt, std::nullopt, false}, "Size is missing"},
      {"mode too wide", record(Value(1), std::nullopt, Value(0x100000000ULL)),
       "Mode is not a 32-bit unsigned integer"},
      {"negative mode", record(Value(1), std::nullopt, Value(-1)),
       "Mode is not a 32-bit unsigned integer"},
  };
  for (const auto& c : cases) {
    auto m = decode_file_blob(archive_file_record(c.rec));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(error_text(m.error()), "MBFile archive: " + c.want) << c.name;
  }
}

TEST(FileBlob, EveryUidIsCheckedBeforeUse) {
  auto archive = [](Value objects, Value top) {
    return bin(Value(Dictionary{{"$objects", std::move(objects)}, {"$top", std::move(top)}}));
  };
  // UID 99 is far past the two-element $objects array this dictionary is placed in, so the root
  // resolves but its Size field does not.
  Dictionary root{{"Size", Uid{99}}};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  // The cases follow the order of lookup: the archive, $objects, $top, the root UID, the root
  // object, then a field. UID 1 against a single object tests the first invalid index, and ~0ULL
  // would wrap to 0 in a check that added one. In the last case Size leads to objects[0], a UID
  // pointing to itself. Only one step is taken, so the value found is a UID and is refused as a
  // size, where following it would never end.
  std::vector<Case> cases = {
      {"root not a dictionary", bin(Value(Array{})), "the archive is not a dictionary"},
      {"no objects", bin(Value(Dictionary{{"$top", Dictionary{}}})), "no $objects array"},
      {"objects not an array", archive(Value(Dictionary{}), Value(Dictionary{})),
       "no $objects array"},
      {"no top", bin(Value(Dictionary{{"$objects", Array{}}})), "no $top dictionary"},
      {"root not a UID", archive(Value(Array{}), Value(Dictionary{{"root", 0}})),
       "$top.root is not a UID"},
      {"root beyond objects",
       archive(Value(Array{Value("$null")}), Value(Dictionary{{"root", Uid{1}}})),
       "UID out of range"},
      {"huge root UID", archive(Value(Array{}), Value(Dictionary{{"root", Uid{~0ULL}}})),
       "UID out of range"},
      {"root object not a dictionary",
       archive(Value(Array{Value("$null")}), Value(Dictionary{{"root", Uid{0}}})),
       "the root object is not a dictionary"},
      {"field UID beyond objects",
       archive(Value(Array{Value("$null"), Value(root)}), Value(Dictionary{{"root", Uid{1}}})),
       "UID out of range"},
      {"a UID to a UID is not followed",
       archive(Value(Array{Value(Uid{0}), Value(Dictionary{{"Size", Uid{0}}})}),
               Value(Dictionary{{"root", Uid{1}}})),
       "Size is not a non-negative integer"},
  };
  for (const auto& c : cases) {
    auto m = decode_file_blob(c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(error_text(m.error()), "MBFile archive: " + c.want) << c.name;
  }
  std::vector<std::uint8_t> junk = {1, 2, 3};
  auto m = decode_file_blob(junk);
  ASSERT_FALSE(m);
  // Bytes that are no property list at all give the Plist error kind, separate from the archive
  // errors above, whose texts start with "MBFile archive: ".
  EXPECT_TRUE(m.error().is<store::ManifestError::Plist>());
}

TEST(FileBlob, XmlArchivesDecodeToo) {
  Dictionary archive{{"$objects", Array{Value("$null"), Value(Dictionary{{"Size", 7}})}},
                     {"$top", Dictionary{{"root", Uid{1}}}}};
  auto xml = *wire::encode_plist_xml(Value(archive));
  // The decoder takes bytes, so the XML characters are passed by pointer and length; the local xml
  // keeps them alive during the call.
  auto m = decode_file_blob({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()});
  ASSERT_TRUE(m) << error_text(m.error());
  EXPECT_EQ(m->size, 7u);
}

}  // namespace
}  // namespace lk::backup

// The fast reader of binary archives must read exactly what the general one reads, or leave
// the archive to it.
#include "../../lk-wire/tests/plist_test_util.hpp"

namespace lk::backup {
namespace {

using wire::plist::testing::bplist;
using Bytes = std::vector<std::uint8_t>;

// Builds a binary plist ASCII string, with the length in the low four bits of the marker: "Size"
// starts with 0x54. The string must stay under 15 characters, because 0xF there means that a
// separate length follows.
Bytes ascii(std::string_view s) {
  Bytes b = {static_cast<std::uint8_t>(0x50 | s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// $objects = ["$null", root]; the root dictionary is objects[6] with keys and values given.
Bytes archive(Bytes root, std::vector<Bytes> extra) {
  // An object's position in this list is the number that references use, so inserting or moving
  // one breaks all the bytes that refer to it. Dictionaries list their key references first, then
  // their values. The UID counts differently: UID 1 is the second element of the $objects array,
  // which is object 6. References are one byte each here.
  std::vector<Bytes> objects = {
      {0xD2, 3, 4, 1, 2},  // {"$objects": 1, "$top": 2}
      {0xA2, 5, 6},        // ["$null", root]
      {0xD1, 7, 8},        // {"root": UID 1}
      ascii("$objects"),  ascii("$top"), ascii("$null"),
      std::move(root),    ascii("root"), {0x80, 0x01},
  };
  for (auto& e : extra) objects.push_back(std::move(e));
  return bplist(objects);
}

// Whether the fast reader took the archive; either way both readers agree.
bool fast_agrees(const Bytes& bytes) {
  // A refusal by the fast reader is not a failure, only a sign that the general reader must
  // decide. If it does return a result, the general reader must succeed with an equal one.
  auto fast = decode_file_blob_fast(bytes);
  auto general = decode_file_blob_general(bytes);
  if (fast) {
    EXPECT_TRUE(general) << error_text(general.error());
    if (general) {
      EXPECT_EQ(*fast, *general);
    }
  }
  // The combined entry point is held to the general reader in every outcome, including the error
  // text, so callers cannot tell which reader did the work.
  auto either = decode_file_blob(bytes);
  EXPECT_EQ(either.has_value(), general.has_value());
  if (either && general) {
    EXPECT_EQ(*either, *general);
  }
  if (!either && !general) {
    EXPECT_EQ(error_text(either.error()), error_text(general.error()));
  }
  return fast.has_value();
}

// An archive whose objects from 9 on are `extra`, and whether the fast reader takes it.
struct ArchiveCase {
  const char* name;
  // Raw bytes of the root dictionary, object 6. {0xD1, 9, 10} is one pair whose key is object 9
  // and whose value is object 10.
  Bytes root;
  std::vector<Bytes> extra;
  bool fast;
};

// Checks both directions: a case with fast set to false fails if the fast reader does take it.
void expect_fast_takes(const std::vector<ArchiveCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(fast_agrees(archive(c.root, c.extra)), c.fast) << c.name;
  }
}

// In {0xD2, 9, 11, 10, 12} the keys are objects 9 and 11 and the values 10 and 12, so the repeated
// Size ends as 2. The 4-byte real 0x3fc00000 is 1.5. The final case declares an 8-byte integer but
// supplies one byte, so the other seven are read from the offset table behind it; both readers
// must do this alike.
TEST(FastFileBlob, TakesPlainArchivesAndLeavesTheRest) {
  testkit::FileRecord rec = record(Value(12), Value(1.25), Value(0755));
  EXPECT_TRUE(fast_agrees(archive_file_record(rec)));
  rec.indirect = true;
  EXPECT_TRUE(fast_agrees(archive_file_record(rec)));

  // objects 9.. : "Size", 42, and whatever a case adds.
  std::vector<ArchiveCase> cases = {
      {"plain", {0xD1, 9, 10}, {ascii("Size"), {0x10, 42}}, true},
      {"repeated key: the last value",
       {0xD2, 9, 11, 10, 12},
       {ascii("Size"), {0x10, 1}, ascii("Size"), {0x10, 2}},
       true},
      {"a shared value", {0xD2, 9, 11, 10, 10}, {ascii("Size"), {0x10, 1}, ascii("Mode")}, true},
      {"UTF-16 key", {0xD1, 9, 10}, {{0x64, 0, 'S', 0, 'i', 0, 'z', 0, 'e'}, {0x10, 42}}, false},
      {"128-bit size",
       {0xD1, 9, 10},
       {ascii("Size"), Bytes{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
       false},
      {"negative size",
       {0xD1, 9, 10},
       {ascii("Size"), Bytes{0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
       false},
      {"size as a string", {0xD1, 9, 10}, {ascii("Size"), ascii("42")}, false},
      {"a key that is no string", {0xD1, 10, 10}, {ascii("Size"), {0x10, 42}}, false},
      {"4-byte real time",
       {0xD2, 9, 11, 10, 12},
       {ascii("Size"), {0x10, 1}, ascii("LastModified"), {0x22, 0x3f, 0xc0, 0, 0}},
       true},
      {"date time",
       {0xD2, 9, 11, 10, 12},
       {ascii("Size"), {0x10, 1}, ascii("LastModified"), {0x33, 0x41, 0xc4, 0, 0, 0, 0, 0, 0}},
       true},
      {"boolean size", {0xD1, 9, 10}, {ascii("Size"), {0x09}}, false},
      {"an integer reaching into the offset table",
       {0xD1, 9, 10},
       {ascii("Size"), {0x13, 1}},
       true},
  };
  expect_fast_takes(cases);
  // A cycle and a reference outside the objects are left to the general reader.
  EXPECT_FALSE(fast_agrees(archive({0xD1, 9, 6}, {ascii("Size")})));
  // One extra object makes ten in all, numbered 0 to 9, so reference 40 names nothing. In the
  // check before it, Size refers to object 6, the root dictionary itself.
  EXPECT_FALSE(fast_agrees(archive({0xD1, 9, 40}, {ascii("Size")})));
}

TEST(FastFileBlob, ObjectsSharingBytesAreLeftToTheGeneralReader) {
  // One data object referenced sixty times: its bytes, counted per reference, exceed what the
  // general reader allows for the input's length.
  Bytes data = {0x4F, 0x10, 200};
  data.insert(data.end(), 200, 'x');
  // Slot 0 is held for the array, the top object, so that the data becomes object 1, the number
  // each of the sixty references carries.
  std::vector<Bytes> objects = {{}};
  Bytes array = {0xAF, 0x10, 60};
  for (int i = 0; i < 60; ++i) array.push_back(1);
  objects[0] = array;
  objects.push_back(data);
  auto bytes = bplist(objects);
  EXPECT_FALSE(decode_file_blob_fast(bytes));
}

TEST(FastFileBlob, SharedStrayOrOutsizedObjectsAreLeftToTheGeneralReader) {
  Bytes many = {0xAF, 0x11, 0x01, 0x2C};  // 300 references to the Size value
  many.insert(many.end(), 300, 10);
  std::vector<Bytes> chain;  // 50 arrays, each holding the next
  // The chain starts at object 12, after the three entries of nested, so element i is object 12 +
  // i and refers to 13 + i. The last link, object 60, points to the empty array at 61. Adding an
  // entry before the chain would shift these numbers.
  for (std::uint8_t i = 0; i < 49; ++i) chain.push_back({0xA1, static_cast<std::uint8_t>(13 + i)});
  chain.push_back({0xA0});
  std::vector<Bytes> nested = {ascii("Size"), {0x10, 42}, ascii("A")};
  nested.insert(nested.end(), chain.begin(), chain.end());
  // A container reached twice is refused, although a number shared by two keys is taken in the
  // test above. Objects that nothing refers to count as well: a malformed one or a stray array is
  // enough to hand the archive over. Depth alone is no reason, as the 50 nested arrays show.
  std::vector<ArchiveCase> cases = {
      {"a container under two keys",
       {0xD3, 9, 11, 12, 10, 13, 13},
       {ascii("Size"), {0x10, 42}, ascii("A"), ascii("B"), {0xA0}},
       false},
      {"the top reached again",
       {0xD2, 9, 11, 10, 0},
       {ascii("Size"), {0x10, 42}, ascii("A")},
       false},
      {"a malformed object nothing reaches",
       {0xD1, 9, 10},
       {ascii("Size"), {0x10, 42}, {0x0F}},
       false},
      {"a stray array holding the root object",
       {0xD1, 9, 10},
       {ascii("Size"), {0x10, 42}, {0xA1, 6}},
       false},
      {"more references than the fast reader counts",
       {0xD2, 9, 11, 10, 12},
       {ascii("Size"), {0x10, 42}, ascii("A"), many},
       false},
      {"a string running past its bytes",
       {0xD2, 9, 11, 10, 12},
       {ascii("Size"), {0x10, 42}, ascii("A"), {0x5F, 0x10, 200, 'x'}},
       false},
      {"a UID wider than 8 bytes",
       {0xD1, 9, 10},
       {ascii("Size"), {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
       false},
      {"arrays nested 50 deep", {0xD2, 9, 11, 10, 12}, nested, true},
  };
  expect_fast_takes(cases);

  // Offsets and references of every width the trailer can give them, each read alike.
  for (unsigned offsets : {1u, 2u, 3u, 8u}) {
    for (unsigned refs : {1u, 2u, 5u}) {
      auto container = [&](std::uint8_t marker, std::vector<std::uint64_t> to) {
        Bytes b = {marker};
        for (auto r : to) {
          // Writes the reference high byte first in exactly refs bytes, so 9 becomes 00 09 at
          // width 2. Testing k before decrementing it lets the unsigned counter end at zero.
          for (unsigned k = refs; k-- > 0;) b.push_back(static_cast<std::uint8_t>(r >> (8 * k)));
        }
        return b;
      };
      // The same layout as archive() builds, written out again because that helper only produces
      // one-byte references. The size 0x0100 is 256, and the mode 0x81A4 is 0100644 in octal.
      std::vector<Bytes> wide = {
          container(0xD2, {3, 4, 1, 2}),
          container(0xA2, {5, 6}),
          container(0xD1, {7, 8}),
          ascii("$objects"),
          ascii("$top"),
          ascii("$null"),
          container(0xD2, {9, 11, 10, 12}),
          ascii("root"),
          {0x80, 0x01},
          ascii("Size"),
          {0x11, 0x01, 0x00},
          ascii("Mode"),
          {0x12, 0x00, 0x00, 0x81, 0xA4},
      };
      // One-byte offsets can only address objects starting in the first 256 bytes. Even with
      // 5-byte references these objects end near byte 117, so objects added here must keep within
      // that limit.
      auto bytes =
          bplist(wide, {static_cast<std::uint8_t>(offsets), static_cast<std::uint8_t>(refs), 0});
      // Names the two widths in any failure, including those reported inside fast_agrees, which
      // cannot know them.
      SCOPED_TRACE(::testing::Message() << offsets << "-byte offsets, " << refs << "-byte refs");
      EXPECT_TRUE(fast_agrees(bytes));
      // Agreement alone would also hold if both readers were wrong in the same way, so the decoded
      // values are checked against known numbers too.
      auto meta = decode_file_blob_fast(bytes);
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->size, 256u);
      EXPECT_EQ(meta->mode, 0100644u);
    }
  }
}

}  // namespace
}  // namespace lk::backup
