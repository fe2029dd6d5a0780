// The guard in front of the readers: limits, form recognition, nesting and expansion.
#include <gtest/gtest.h>

#include <string>

#include "lk/wire/plist.hpp"
#include "plist_internal.hpp"
#include "plist_test_util.hpp"

namespace lk::wire::plist {
namespace {

using testing::as_text;
using testing::bplist;
using testing::Bytes;

const std::string kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

std::string error_text(const lk::Result<Value, PlistError>& r) {
  return r ? std::string("ok") : format_plist_error(r.error());
}

// A binary plist of `depth` arrays, each holding the next; the innermost is empty.
Bytes nested_binary(int depth) {
  std::vector<Bytes> objs;
  for (int i = 0; i < depth; ++i) {
    if (i + 1 < depth) {
      objs.push_back({0xA1, static_cast<std::uint8_t>(i + 1)});
    } else {
      objs.push_back({0xA0});
    }
  }
  return bplist(objs);
}

std::string nested_xml(int depth, std::string_view inner = "") {
  std::string s = kXmlHead;
  for (int i = 0; i < depth; ++i) s += "<array>";
  s += inner;
  for (int i = 0; i < depth; ++i) s += "</array>";
  return s + "</plist>\n";
}

TEST(PlistDecode, InputOfExactlyTheLimitIsDecodedOneMoreIsTooLarge) {
  std::string xml = kXmlHead + "<string>x</string></plist>";
  auto at = decode_plist(xml, xml.size());
  ASSERT_TRUE(at) << error_text(at);
  EXPECT_EQ(*at, Value("x"));

  auto over = decode_plist(xml, xml.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), PlistError::too_large(xml.size(), xml.size() - 1));
  EXPECT_EQ(format_plist_error(over.error()), "plist of " + std::to_string(xml.size()) +
                                                  " bytes exceeds the limit of " +
                                                  std::to_string(xml.size() - 1));

  Bytes bin = bplist({{0x09}});
  EXPECT_TRUE(decode_plist(bin, bin.size()));
  EXPECT_EQ(decode_plist(bin, bin.size() - 1).error(),
            PlistError::too_large(bin.size(), bin.size() - 1));
}

TEST(PlistDecode, GarbageShowsItsFirstBytesInHex) {
  struct Case {
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"hello", "not a plist (first bytes: 68656c6c6f)"},
      {"", "not a plist (first bytes: )"},
      {std::string(40, 'a'), "not a plist (first bytes: " + repeat("61", 32) + ")"},
      {"  \n<html>", "not a plist (first bytes: 20200a3c68746d6c3e)"},
      {"bplist0", "not a plist (first bytes: 62706c69737430)"},
  };
  for (const auto& c : cases) {
    auto r = decode_plist(c.input, kUsbmuxLimit);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().kind, PlistError::Kind::NotAPlist);
    EXPECT_EQ(format_plist_error(r.error()), c.text);
  }
}

TEST(PlistDecode, XmlAfterByteOrderMarkAndBlankLinesIsRecognised) {
  std::string doc = "\xEF\xBB\xBF\n\r\n \t\f" + kXmlHead + "<true/></plist>";
  auto r = decode_plist(doc, kUsbmuxLimit);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, Value(true));
  EXPECT_TRUE(decode_plist(std::string("<plist><false/></plist>"), 100));
}

TEST(PlistDecode, SixtyFourLevelsDecodeSixtyFiveAreTooDeepInBothForms) {
  auto bin64 = decode_plist(nested_binary(64), kUsbmuxLimit);
  ASSERT_TRUE(bin64) << error_text(bin64);
  const Value* v = &*bin64;
  int levels = 0;
  while (const auto* a = v->as_array()) {
    ++levels;
    if (a->empty()) break;
    v = &a->front();
  }
  EXPECT_EQ(levels, 64);
  auto bin65 = decode_plist(nested_binary(65), kUsbmuxLimit);
  ASSERT_FALSE(bin65);
  EXPECT_EQ(format_plist_error(bin65.error()), "plist nesting exceeds depth 64");

  auto xml64 = decode_plist(nested_xml(64), kUsbmuxLimit);
  EXPECT_TRUE(xml64) << error_text(xml64);
  EXPECT_EQ(decode_plist(nested_xml(64), kUsbmuxLimit), bin64);
  EXPECT_EQ(decode_plist(nested_xml(65), kUsbmuxLimit).error(), PlistError::too_deep());
}

// decode_plist's guard refuses these before a reader runs; the readers keep their own checks
// for any caller that reaches them another way, so they are called here directly.
TEST(PlistReaders, RefuseDepthAndBudgetOnTheirOwn) {
  auto bin = detail::read_binary(as_text(nested_binary(65)), 1u << 20);
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error(), PlistError::too_deep());
  auto xml = detail::read_xml(nested_xml(65), 1u << 20);
  ASSERT_FALSE(xml);
  EXPECT_EQ(xml.error(), PlistError::too_deep());
  EXPECT_TRUE(detail::read_binary(as_text(nested_binary(64)), 1u << 20));
  EXPECT_TRUE(detail::read_xml(nested_xml(64), 1u << 20));

  // Ten strings of 100 bytes: a budget of a few values is spent long before the end.
  Bytes arr = {0xAA};
  std::vector<Bytes> objs;
  for (std::uint8_t i = 1; i <= 10; ++i) arr.push_back(i);
  objs.push_back(arr);
  std::string xml_doc = kXmlHead + "<array>";
  for (int i = 0; i < 10; ++i) {
    Bytes str = {0x5F, 0x10, 100};
    str.insert(str.end(), 100, 'a');
    objs.push_back(str);
    xml_doc += "<string>" + std::string(100, 'a') + "</string>";
  }
  xml_doc += "</array></plist>";
  const std::uint64_t small = 4 * detail::memory_cost(100);
  const std::uint64_t ample = 64 * detail::memory_cost(100);
  auto bin_small = detail::read_binary(as_text(bplist(objs)), small);
  ASSERT_FALSE(bin_small);
  EXPECT_EQ(bin_small.error().kind, PlistError::Kind::TooLarge);
  auto xml_small = detail::read_xml(xml_doc, small);
  ASSERT_FALSE(xml_small);
  EXPECT_EQ(xml_small.error().kind, PlistError::Kind::TooLarge);
  EXPECT_TRUE(detail::read_binary(as_text(bplist(objs)), ample));
  EXPECT_TRUE(detail::read_xml(xml_doc, ample));
}

TEST(PlistDecode, XmlDepthScanFollowsTagsNotText) {
  struct Case {
    std::string doc;
    bool too_deep;
  };
  const Case cases[] = {
      {nested_xml(63, "<dict/>"), false},
      {nested_xml(64, "<dict/>"), true},  // refused although it opens nothing
      {nested_xml(64, "<!-- <dict> --><string>a</string>"), false},
      {nested_xml(64, "<string><![CDATA[<dict>]]></string>"), false},
      {nested_xml(64, "<x:dict></x:dict>"), true},  // a prefix does not hide it
      {nested_xml(64, "<Dict></Dict>"), false},     // not a container: the reader refuses it
      {nested_xml(64, "<string attr='>'><dict></string>"), true},
  };
  for (const auto& c : cases) {
    auto r = decode_plist(c.doc, kUsbmuxLimit);
    bool deep = !r && r.error() == PlistError::too_deep();
    EXPECT_EQ(deep, c.too_deep) << error_text(r) << "\n" << c.doc.substr(c.doc.size() - 80);
  }
  // After an internal DOCTYPE subset every container start tag counts, end tags never.
  std::string counted = "<!DOCTYPE plist [ ]><plist>";
  for (int i = 0; i < 33; ++i) counted += "<dict></dict><array/>";
  EXPECT_EQ(decode_plist(counted, kUsbmuxLimit).error(), PlistError::too_deep());
}

TEST(PlistDecode, SharedReferenceBombIsRefusedAsTooLarge) {
  // 21 arrays, each holding the next one twice; the last holds a one-letter string.
  std::vector<Bytes> objs;
  for (std::uint8_t i = 0; i < 20; ++i)
    objs.push_back({0xA2, std::uint8_t(i + 1), std::uint8_t(i + 1)});
  objs.push_back({0xA1, 21});
  objs.push_back({0x51, 'a'});
  Bytes bomb = bplist(objs);
  ASSERT_EQ(bomb.size(), 126u);
  auto r = decode_plist(bomb, kUsbmuxLimit);
  ASSERT_FALSE(r);
  // Walked once each: A21 expands to 2, A20 to 5, ... A16 to 95; adding A16's second copy
  // inside A15 first passes the length.
  EXPECT_EQ(r.error(), PlistError::too_large(205, 126));
  EXPECT_EQ(format_plist_error(r.error()), "plist of 205 bytes exceeds the limit of 126");
}

TEST(PlistDecode, SharedStringsCannotMultiplyMemory) {
  // An array of 200 references to one 1000-byte string: 201 values fit the length, but the
  // copies would be 200,000 bytes from about 1,300.
  Bytes big = {0x5F, 0x11, 0x03, 0xE8};
  big.insert(big.end(), 1000, 'x');
  Bytes arr = {0xAF, 0x10, 200};
  arr.insert(arr.end(), 200, 1);
  auto r = decode_plist(bplist({arr, big}), kUsbmuxLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PlistError::Kind::TooLarge);
}

// Tiny references to one shared integer: within the length and count rules, yet each
// reference builds a whole value node. The memory budget refuses it before the tree is built.
Bytes references_to_one_integer(std::size_t total) {
  std::size_t refs = total - 56;  // header, two markers, the integer, offsets, trailer
  Bytes arr = {0xAF, 0x12};
  testing::put_be(arr, refs, 4);
  arr.insert(arr.end(), refs, 1);
  return bplist({arr, {0x10, 7}}, {.offset_size = 4});
}

TEST(PlistDecode, ReferencesToOneValueAreBoundedByTheMemoryBudget) {
  Bytes bomb = references_to_one_integer(16 << 20);
  ASSERT_EQ(bomb.size(), std::size_t{16} << 20);
  auto r = decode_plist(bomb, kMessageLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PlistError::Kind::TooLarge);
  EXPECT_EQ(r.error().limit, kMessageLimit * kMemoryBudgetFactor);

  // A small list of the same shape is well inside the budget.
  auto small = decode_plist(references_to_one_integer(4096), kMessageLimit);
  ASSERT_TRUE(small) << error_text(small);
  EXPECT_EQ(small->as_array()->size(), 4096u - 56u);
}

TEST(PlistDecode, XmlValuesAreChargedAgainstTheBudgetOfTheLimit) {
  std::string doc = "<plist><array>";
  for (int i = 0; i < 10000; ++i) doc += "<true/>";
  doc += "</array></plist>";
  // Seven input bytes per value cannot pay for a value node within 4x the input...
  auto tight = decode_plist(doc, doc.size());
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().kind, PlistError::Kind::TooLarge);
  // ...but a limit well above the document leaves room for it.
  auto roomy = decode_plist(doc, kUsbmuxLimit);
  ASSERT_TRUE(roomy) << error_text(roomy);
  EXPECT_EQ(roomy->as_array()->size(), 10000u);
}

TEST(PlistDecode, ArrayContainingItselfIsMalformed) {
  auto r = decode_plist(bplist({{0xA1, 0}}), kUsbmuxLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PlistError::Kind::Malformed);
  EXPECT_NE(r.error().text.find("cycle"), std::string::npos) << r.error().text;
  // Through a dictionary value as well.
  auto d = decode_plist(bplist({{0xD1, 1, 0}, {0x51, 'k'}}), kUsbmuxLimit);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, PlistError::Kind::Malformed);
}

TEST(PlistDecode, BrokenBinaryStructureIsMalformed) {
  const Bytes good = bplist({{0xA2, 1, 2}, {0x51, 'a'}, {0x10, 7}});
  ASSERT_TRUE(decode_plist(good, kUsbmuxLimit));
  const std::size_t n = good.size();
  auto with = [&](std::size_t at, std::uint8_t b) {
    Bytes c = good;
    c[at] = b;
    return c;
  };
  struct Case {
    const char* what;
    Bytes input;
  };
  const Case cases[] = {
      {"header only", Bytes(good.begin(), good.begin() + 8)},
      {"header and 23 bytes", Bytes(good.begin(), good.begin() + 31)},
      {"trailer cut", Bytes(good.begin(), good.end() - 1)},
      {"offset size 0", with(n - 26, 0)},
      {"reference size 0", with(n - 25, 0)},
      {"object count too large", with(n - 17, 200)},
      {"object count 0", with(n - 17, 0)},
      {"top object out of range", with(n - 9, 3)},
      {"offset table inside the trailer", with(n - 1, static_cast<std::uint8_t>(n - 20))},
      {"offset table beyond the input", with(n - 2, 1)},
      {"object offset into the trailer", with(n - 35, static_cast<std::uint8_t>(n - 10))},
      {"object offset into the header", with(n - 35, 2)},
      {"reference out of range", with(9, 9)},
      {"string longer than the input", with(11, 0x5E)},
      {"array longer than the input", with(8, 0xAE)},
      {"length marker missing", with(8, 0xAF)},
      {"unknown marker", with(13, 0xE0)},
      {"null object", with(13, 0x00)},
      {"non-string key", bplist({{0xD1, 1, 1}, {0x10, 7}})},
      {"integer wider than 128 bits", bplist({{0x15, 1, 2, 3}})},
      {"128-bit integer beyond 64 bits",
       [] {
         Bytes o = {0x14, 0, 0, 0, 0, 0, 0, 0, 1};
         o.insert(o.end(), 8, 0);
         return bplist({o});
       }()},
      {"UID of 9 bytes", bplist({{0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9}})},
      {"length marker not an integer", bplist({{0x5F, 0x22, 1}})},
  };
  for (const auto& c : cases) {
    auto r = decode_plist(c.input, kUsbmuxLimit);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, PlistError::Kind::Malformed) << c.what << ": " << error_text(r);
    EXPECT_TRUE(format_plist_error(r.error()).starts_with("malformed plist: ")) << c.what;
  }
}

TEST(PlistDecode, HugeCountsInTheInputAreCheckedBeforeUse) {
  // An array claiming 2^62 entries and a data object claiming 2^63 bytes.
  Bytes arr = {0xAF, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0};
  Bytes data = {0x4F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 0};
  Bytes dict = {0xDF, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 1};
  for (const auto& obj : {arr, data, dict}) {
    auto r = decode_plist(bplist({obj}), kUsbmuxLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PlistError::Kind::Malformed) << error_text(r);
  }
}

TEST(PlistDecode, StrayControlBytesInXmlBecomeSpaces) {
  std::string doc = kXmlHead +
                    "<string>a\x01"
                    "b\tc\nd\re\x1f</string></plist>";
  auto r = decode_plist(doc, kUsbmuxLimit);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, Value("a b\tc\nd\re "));
}

TEST(PlistDecode, EntityDeclarationsAndUnknownEntitiesAreRefused) {
  const std::string refused[] = {
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY x \"boom\">]>\n"
      "<plist><string>&x;</string></plist>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist SYSTEM \"file:///etc/passwd\" [<!ENTITY x SYSTEM "
      "\"file:///etc/passwd\">]><plist><string>&x;</string></plist>",
      kXmlHead + "<string>&x;</string></plist>",
      kXmlHead + "<string>&lt</string></plist>",
      kXmlHead + "<string>&#xZZ;</string></plist>",
  };
  for (const auto& doc : refused) {
    auto r = decode_plist(doc, kUsbmuxLimit);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().kind, PlistError::Kind::Malformed) << doc;
  }
  // An external DOCTYPE without a subset is read but never followed.
  auto ok = decode_plist(std::string("<!DOCTYPE plist SYSTEM \"http://127.0.0.1:1/x.dtd\">"
                                     "<plist><string>&lt;&gt;&amp;&quot;&apos;&#65;&#x1F600;"
                                     "</string></plist>"),
                         kUsbmuxLimit);
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(*ok, Value("<>&\"'A\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace lk::wire::plist
