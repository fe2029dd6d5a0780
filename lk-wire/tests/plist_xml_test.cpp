// The XML form against literal documents, and the debug rendering of values.
#include <gtest/gtest.h>

#include "lk/wire/plist.hpp"

namespace lk::wire::plist {
namespace {

// Checks the XML property list reader and writer against text written out by hand, then the debug
// rendering of values and errors. The reading tests pass whole documents through this one helper,
// which fixes the size limit, and compare the result with a value tree built in C++ or with the
// error kind. The writer is compared with an exact string, so a change of whitespace alone fails
// it. Only the repair case for ill-formed UTF-8 feeds the writer's output back to the reader.
lk::Result<Value, PlistError> decode(const std::string& doc) {
  return decode_plist(doc, kMessageLimit);
}

TEST(PlistXml, ReadsEveryKindFromALiteralDocument) {
  const std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<!-- a comment before the root -->
<plist version="1.0">
<dict>
	<key>zeta</key>
	<string>a &amp; b &lt;c&gt; <![CDATA[<raw & text>]]> <!-- skipped -->&#233;</string>
	<key>alpha</key>
	<array>
		<integer>-42</integer>
		<integer> 18446744073709551615 </integer>
		<integer>0x10</integer>
		<real>2.5</real>
		<real>-1e-3</real>
		<true/>
		<false></false>
		<string/>
		<dict/>
		<array></array>
	</array>
	<key>data</key>
	<data>
	AAEC
	/w==
	</data>
	<key>date</key>
	<date>2001-01-02T00:00:01Z</date>
	<key>ref</key>
	<dict><key>CF$UID</key><integer>7</integer></dict>
	<key>&lt;k&gt;</key>
	<string>  spaced  </string>
</dict>
</plist>
)";
  auto r = decode(doc);
  ASSERT_TRUE(r) << format_plist_error(r.error());
  // The zeta text joins entities, CDATA and a character reference, and the comment inside it adds
  // nothing. The base64 is split over lines: AAEC gives 0, 1, 2 and /w== gives 255. Dates count
  // seconds from 2001-01-01 UTC, so one day and one second is 86401. A dictionary holding just
  // CF$UID reads as a Uid.
  Value expected = Dictionary{
      {"zeta", "a & b <c> <raw & text> \xC3\xA9"},
      {"alpha", Array{-42, Integer::from_u64(UINT64_MAX), 16, 2.5, -1e-3, true, false, "",
                      Dictionary{}, Array{}}},
      {"data", Data{0, 1, 2, 255}},
      {"date", Date{86401.0}},
      {"ref", Uid{7}},
      {"<k>", "  spaced  "},
  };
  EXPECT_EQ(*r, expected) << lk::base::describe_string(*r);
  // The first entry is zeta although alpha sorts before it: entries keep the order of the
  // document.
  EXPECT_EQ(r->as_dictionary()->entries()[0].key, "zeta");
}

TEST(PlistXml, MalformedDocumentsAreRefusedWithAPosition) {
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // The two long integers lie one past each end of the range: 2^64 is above the unsigned maximum,
  // and the negative one is one below INT64_MIN. A single base64 character carries 6 bits, too few
  // for a byte.
  const std::string bodies[] = {
      "<array><string>a</string></dict>",
      "<dict><key>k</key></dict>",
      "<dict><string>v</string></dict>",
      "<dict><key>a</key><key>b</key></dict>",
      "<array>text<true/></array>",
      "<array><bogus/></array>",
      "<string>a</string><string>b</string>",
      "<integer>12x</integer>",
      "<integer>18446744073709551616</integer>",
      "<integer>-9223372036854775809</integer>",
      "<integer></integer>",
      "<real>fast</real>",
      "<date>2001-13-01T00:00:00Z</date>",
      "<date>2001-02-31T00:00:00Z</date>",  // no such day
      "<date>2001-02-29T00:00:00Z</date>",  // not a leap year
      "<date>2001-01-01T23:59:60Z</date>",  // no leap seconds in a property list
      "<date>2001-01-01T00:00:00</date>",   // no zone: it would be local time
      "<date>2001-01-01T00:00:00+01:00</date>",
      "<data>AA*A</data>",
      "<data>A</data>",
      "<true>yes</true>",
      "<string>unterminated",
      "<string><b>bold</b></string>",
      "<array>",
      "",
      "<Dict></Dict>",
      "<string a=unquoted>x</string>",
      "<key>top</key>",
  };
  for (const auto& body : bodies) {
    // The closing plist tag is added even to the unterminated bodies, so their open element meets
    // a wrong end tag rather than the end of the input.
    auto r = decode(head + body + "</plist>");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, PlistError::Kind::Malformed) << body;
    EXPECT_TRUE(r.error().text.starts_with("at byte ")) << r.error().text;
  }
  // These faults lie around the root value, so each case is a whole document. Here only the error
  // kind is checked, not the position.
  const std::string documents[] = {
      "<plist/>",
      "<plist><true/></plist>trailing",
      "<plist><true/></plist></plist>",
      "<plist><true/>",
      "<!DOCTYPE plist><!DOCTYPE plist><plist><true/></plist>",
  };
  for (const auto& doc : documents) {
    auto r = decode(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().kind, PlistError::Kind::Malformed) << doc;
  }
}

TEST(PlistXml, ExtremeIntegersAndDatesParse) {
  struct Case {
    std::string body;
    Value value;
  };
  // 1970 is 11323 days before 2001, hence -978307200. From 1970 to 29 February 2000 is 10957 days
  // to the new year plus 59, which is 11016; 2000 is a leap year because 400 divides it. A real
  // too large for a double becomes infinity instead of an error.
  const Case cases[] = {
      {"<integer>-9223372036854775808</integer>", Value(Integer::from_i64(INT64_MIN))},
      {"<integer>+7</integer>", Value(7)},
      {"<date>1970-01-01T00:00:00Z</date>", Value(Date{-978307200.0})},
      {"<date>2000-12-31T23:59:59.5Z</date>", Value(Date{-0.5})},
      {"<date>2000-02-29T00:00:00Z</date>", Value(Date{-978307200.0 + 11016 * 86400.0})},
      {"<real>+infinity</real>", Value(std::numeric_limits<double>::infinity())},
      {"<real>1e999</real>", Value(std::numeric_limits<double>::infinity())},
  };
  for (const auto& c : cases) {
    auto r = decode("<plist>" + c.body + "</plist>");
    ASSERT_TRUE(r) << c.body << ": " << format_plist_error(r.error());
    EXPECT_EQ(*r, c.value) << c.body;
  }
}

TEST(PlistXml, WriterProducesTheCustomaryDocument) {
  Value v = Dictionary{
      {"MessageType", "ReadPairRecord"},
      {"Nested", Array{1, true, Dictionary{}, Data{1, 2, 3}}},
      {"Esc", "<a&b>"},
      {"When", Date{0.0}},
      {"Ref", Uid{3}},
  };
  auto xml = encode_plist_xml(v);
  ASSERT_TRUE(xml);
  // Entries come out in insertion order. The root value is not indented, each level below it adds
  // one tab, and base64 lines stand at the depth of their data tag.
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>MessageType</key>\n"
            "\t<string>ReadPairRecord</string>\n"
            "\t<key>Nested</key>\n"
            "\t<array>\n"
            "\t\t<integer>1</integer>\n"
            "\t\t<true/>\n"
            "\t\t<dict/>\n"
            "\t\t<data>\n"
            "\t\tAQID\n"
            "\t\t</data>\n"
            "\t</array>\n"
            "\t<key>Esc</key>\n"
            "\t<string>&lt;a&amp;b&gt;</string>\n"
            "\t<key>When</key>\n"
            "\t<date>2001-01-01T00:00:00Z</date>\n"
            "\t<key>Ref</key>\n"
            "\t<dict>\n"
            "\t\t<key>CF$UID</key>\n"
            "\t\t<integer>3</integer>\n"
            "\t</dict>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PlistXml, WriterRefusesWhatXmlCannotCarry) {
  // The literal is split because \x takes every hex digit that follows: unsplit, the b would join
  // the escape and give 0x1B. XML 1.0 cannot carry the byte 0x01 even as a character reference.
  auto ctl =
      encode_plist_xml(Value("a\x01"
                             "b"));
  ASSERT_FALSE(ctl);
  EXPECT_EQ(ctl.error().kind, PlistError::Kind::Encode);
  // 1e300 seconds is roughly 3e292 years, far outside what a calendar date can express.
  auto date = encode_plist_xml(Value(Date{1e300}));
  ASSERT_FALSE(date);
  EXPECT_EQ(date.error().kind, PlistError::Kind::Encode);
  // Ill-formed UTF-8 in a value is written repaired, so the document stays well-formed.
  auto bad = encode_plist_xml(Value(std::string("a\xFF")));
  ASSERT_TRUE(bad);
  // The lone 0xFF returns as EF BF BD, the UTF-8 form of U+FFFD, so such a string does not survive
  // a round trip unchanged.
  EXPECT_EQ(*decode(*bad), Value("a\xEF\xBF\xBD"));
}

TEST(PlistValue, DebugRenderingNamesEachKind) {
  Value v = Dictionary{
      {"z", Array{1, Integer::from_u64(UINT64_MAX), 1.0, true}},
      {"a", "q\"uote"},
      {"d", Data{0xAB, 0x01}},
      {"t", Date{0.0}},
      {"u", Uid{9}},
      {"e", Dictionary{}},
  };
  // Real(1.0) keeps its decimal so that it cannot be taken for Integer(1). Data shows its length
  // before the hex, and a quote inside a string is escaped.
  EXPECT_EQ(lk::base::describe_string(v),
            "Dictionary({\"z\": Array([Integer(1), Integer(18446744073709551615), Real(1.0), "
            "Boolean(true)]), \"a\": String(\"q\\\"uote\"), \"d\": Data(2 bytes ab01), "
            "\"t\": Date(2001-01-01T00:00:00.000Z), \"u\": Uid(9), \"e\": Dictionary({})})");
  EXPECT_EQ(lk::base::describe_string(PlistError::too_large(5, 4)),
            "TooLarge { len: 5, limit: 4 }");
  EXPECT_EQ(lk::base::describe_string(PlistError::malformed("x")), "Malformed(\"x\")");
}

}  // namespace
}  // namespace lk::wire::plist
