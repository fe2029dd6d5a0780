/*
 * Pins the text and the checksum that the journal is built on: the JSON of each record kind,
 * CRC-32C, the profile word, timestamps, run folder ids and the verification summary. Most tests
 * compare with literal text, so a change of format shows up even when writer and reader change
 * together. The writer is held to exact bytes, while the reader is checked both for the variations
 * it must accept and for the input it must refuse. The tests work on values in memory, share only
 * the small helpers at the top and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "lk/store/journal/crc32c.hpp"
#include "lk/store/journal/profile.hpp"
#include "lk/store/journal/record.hpp"

namespace lk::store {
namespace {

// Drops the result of serialize_record, so a repair of the text goes unnoticed here;
// RepairedTextIsReported checks that flag.
std::string json_of(const Record& r) {
  std::string out;
  serialize_record(r, out);
  return out;
}

// As long as a SHA-256 in hex. The record reader does not insist on this form: other tests below
// read back "s" as a checksum.
const std::string kSha(64, 'a');

// Leaves base unset and format at its default, which is written as 1. The expected header texts
// below spell out these values, so a change here has to be made there as well.
JournalHeader sample_header() {
  JournalHeader h;
  h.engine = "0.1.0";
  h.run_folder_id = "0123456789abcdef4123856789abcdef";
  h.udid = "00008030-001A";
  h.keep_list = std::string(Profile{}.word());
  h.planned_mode = "full";
  return h;
}

TEST(Crc32c, CheckValueForBothImplementations) {
  // The published check value of CRC-32C for these nine digits. It pins polynomial, bit order and
  // final inversion at once, which a mere comparison of the two implementations would not do.
  EXPECT_EQ(crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(crc32c_extend_table(0, "123456789", 9), 0xe3069283u);
  // The hardware version may be called only where the processor has the instructions, so on other
  // machines the test covers the table alone.
  if (crc32c_hardware_available()) {
    EXPECT_EQ(crc32c_extend_hardware(0, "123456789", 9), 0xe3069283u);
  }
  EXPECT_EQ(crc32c(""), 0u);
}

TEST(Crc32c, ImplementationsAgreeOnEveryLengthAndAlignment) {
  std::string data;
  // Since 131 is odd, the bytes go through all 256 values before they repeat: 7, 138, 13 and so
  // on. A swapped or skipped byte thus changes the data.
  for (int i = 0; i < 300; ++i) data += static_cast<char>((i * 131 + 7) & 0xFF);
  for (std::size_t off = 0; off < 9; ++off) {
    // Nine offsets cover each alignment within an 8-byte word. Lengths go up by 7, which shares no
    // factor with 8, so each possible number of leftover bytes comes up as well, and so does
    // length 0.
    for (std::size_t len = 0; off + len <= data.size(); len += 7) {
      const char* p = data.data() + off;
      const std::uint32_t t = crc32c_extend_table(0, p, len);
      if (crc32c_hardware_available()) {
        ASSERT_EQ(crc32c_extend_hardware(0, p, len), t) << off << " " << len;
      }
      // Extending over two pieces gives the checksum of the whole.
      const std::size_t cut = len / 3;
      // A length of 7 is cut into 2 and 5, and a length of 0 into two empty pieces. The returned
      // value goes in unchanged as the next start, so callers need no inversion of their own
      // between pieces.
      ASSERT_EQ(crc32c_extend(crc32c_extend(0, p, cut), p + cut, len - cut), t);
    }
  }
}

// The word is matched with its case. It is also what the sample header stores as its keep list, so
// the literal here guards text that journals on disk contain.
TEST(Profile, OnlyIdIsTheMessagesProfile) {
  EXPECT_EQ(Profile{}.word(), "lumenrik-messages-v1");
  EXPECT_EQ(parse_profile_word("lumenrik-messages-v1"), Profile{ProfileId::MessagesV1});
  EXPECT_EQ(parse_profile_word("Lumenrik-messages-v1"), std::nullopt);
}

// The exact bytes of every kind, members in their fixed order.
TEST(RecordWriter, WritesEveryKindByteExact) {
  JournalHeader with_base = sample_header();
  // The fingerprint is written as a nested object; the plain sample header shows the other form,
  // "base":null.
  with_base.base = BaseFingerprint{"snap-1", "UUID-1", 12345, kSha};
  const std::string sha = kSha;
  // An absent value has two forms, fixed per member: base, sha256 and description are written as
  // null, whereas date, device_date and a refusal's to are left out. Several numbers sit at the
  // edge of their type, such as 4294967295 for a 32-bit attempt and 18446744073709551615 for a
  // 64-bit size, to show that they are written in full and without a sign or an exponent.
  const std::vector<std::pair<Record, std::string>> cases = {
      {sample_header(),
       R"({"kind":"header","format":1,"engine":"0.1.0","runFolderId":"0123456789abcdef4123856789abcdef","udid":"00008030-001A","keepList":"lumenrik-messages-v1","plannedMode":"full","base":null})"},
      {with_base,
       R"({"kind":"header","format":1,"engine":"0.1.0","runFolderId":"0123456789abcdef4123856789abcdef","udid":"00008030-001A","keepList":"lumenrik-messages-v1","plannedMode":"full","base":{"snapshotId":"snap-1","statusUuid":"UUID-1","manifestSize":12345,"manifestSha256":")" +
           sha + R"("}})"},
      {Record::AttemptStarted{4294967295u, "run-7", "2024-05-01T10:00:00.5Z", "resume"},
       R"({"kind":"attemptStarted","attempt":4294967295,"run_id":"run-7","at":"2024-05-01T10:00:00.5Z","planned_mode":"resume"})"},
      {Record::AttemptEnded{2, "device.disconnected", true},
       R"({"kind":"attemptEnded","attempt":2,"reason":"device.disconnected","resumable":true})"},
      {Record::Seeded{"D/ab/x", 10, "link", std::nullopt},
       R"({"kind":"seeded","path":"D/ab/x","size":10,"method":"link","sha256":null})"},
      {Record::Seeded{"D/ab/x", 10, "copy", sha},
       R"({"kind":"seeded","path":"D/ab/x","size":10,"method":"copy","sha256":")" + sha + R"("})"},
      {Record::MetadataReplaced{"D/Info.plist", 3, sha},
       R"({"kind":"metadataReplaced","path":"D/Info.plist","size":3,"sha256":")" + sha + R"("})"},
      {Record::DeviceVerdict{true, "U", "new", "finished", std::nullopt},
       R"({"kind":"deviceVerdict","is_full_backup":true,"uuid":"U","backup_state":"new","snapshot_state":"finished"})"},
      {Record::DeviceVerdict{false, "U", "b", "s", "2024-01-02T03:04:05Z"},
       R"({"kind":"deviceVerdict","is_full_backup":false,"uuid":"U","backup_state":"b","snapshot_state":"s","date":"2024-01-02T03:04:05Z"})"},
      {Record::Phase{PhaseMarker::LocalCompletionStarted},
       R"({"kind":"phase","marker":"localCompletionStarted"})"},
      {Record::Kept{"D/ab/abc", 0, sha, "2024-01-02T03:04:05.1234567Z"},
       R"({"kind":"kept","path":"D/ab/abc","size":0,"sha256":")" + sha +
           R"(","mtime":"2024-01-02T03:04:05.1234567Z"})"},
      {Record::Ledger{LedgerOp::Add{"D/x", 18446744073709551615ull}},
       R"({"kind":"ledger","op":"add","path":"D/x","size":18446744073709551615})"},
      {Record::Ledger{LedgerOp::Move{"D/a", "D/b"}},
       R"({"kind":"ledger","op":"move","from":"D/a","to":"D/b"})"},
      {Record::Ledger{LedgerOp::Remove{"D/a"}}, R"({"kind":"ledger","op":"remove","path":"D/a"})"},
      {Record::Ledger{LedgerOp::Copy{"D/a", "D/b"}},
       R"({"kind":"ledger","op":"copy","from":"D/a","to":"D/b"})"},
      {Record::Moved{"D/a", "D/b"}, R"({"kind":"moved","from":"D/a","to":"D/b"})"},
      {Record::Removed{"D/a"}, R"({"kind":"removed","path":"D/a"})"},
      {Record::Parked{"D/a", "p1", 5, sha, std::nullopt},
       R"({"kind":"parked","from":"D/a","parked_as":"p1","size":5,"sha256":")" + sha + R"("})"},
      {Record::Parked{"D/a", "p1", 5, sha, "2020-01-01T00:00:00Z"},
       R"({"kind":"parked","from":"D/a","parked_as":"p1","size":5,"sha256":")" + sha +
           R"(","device_date":"2020-01-01T00:00:00Z"})"},
      {Record::Promoted{"p1", "D/b"}, R"({"kind":"promoted","parked_as":"p1","to":"D/b"})"},
      {Record::FinalStatus{-1, std::nullopt},
       R"({"kind":"finalStatus","code":-1,"description":null})"},
      {Record::FinalStatus{INT64_MIN, "boom"},
       R"({"kind":"finalStatus","code":-9223372036854775808,"description":"boom"})"},
      {Record::Verification{true, "kept 1/1"},
       R"({"kind":"verification","passed":true,"summary":"kept 1/1"})"},
      {Record::Completed{}, R"({"kind":"completed"})"},
      {Record::ResetStarted{"R3", false}, R"({"kind":"resetStarted","check":"R3","full":false})"},
      {Record::ResetDone{}, R"({"kind":"resetDone"})"},
      {Record::Refused{"D/Snapshot/ab/x", "D/ab/x", "D/ab/x is held", true},
       R"({"kind":"refused","path":"D/Snapshot/ab/x","to":"D/ab/x","why":"D/ab/x is held","held":true})"},
      {Record::Refused{"D/Snapshot/ab/x", std::nullopt, "write failed", false},
       R"({"kind":"refused","path":"D/Snapshot/ab/x","why":"write failed","held":false})"},
      {Record::Unreadable{"D/Snapshot/ab/x"}, R"({"kind":"unreadable","path":"D/Snapshot/ab/x"})"},
  };
  for (const auto& [record, want] : cases) {
    EXPECT_EQ(json_of(record), want);
    // Reads the expected text, not the writer's output, so a wrong writer cannot hide a fault in
    // the reader.
    auto back = deserialize_record(want);
    // Ends the whole test when a text is refused, because the next line uses the value. A mere
    // difference lets the remaining cases run.
    ASSERT_TRUE(back) << want << ": " << back.error().reason;
    EXPECT_EQ(*back, record) << want;
  }
}

TEST(RecordWriter, EscapesOnlyWhatJsonRequires) {
  // The literal is split after \x1f because the following e is a hex digit and would become part
  // of the escape. The length of 16 counts bytes: é takes two of them.
  Record r =
      Record::Removed{std::string("a\"b\\c\td\x1f"
                                  "e/\xC3\xA9\n\b\f\r",
                                  16)};
  EXPECT_EQ(json_of(r), R"({"kind":"removed","path":"a\"b\\c\td\u001fe/)"
                        "\xC3\xA9"
                        R"(\n\b\f\r"})");
  // A newline in a path is escaped, so the text of a record stays on one line.
  EXPECT_EQ(json_of(r).find('\n'), std::string::npos);
  EXPECT_EQ(*deserialize_record(json_of(r)), r);
}

TEST(RecordWriter, RepairedTextIsReported) {
  std::string out;
  EXPECT_FALSE(serialize_record(Record::Removed{"fine"}, out).repaired);
  out.clear();
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The record
  // read back then differs from the one given, and the flag is how the caller learns of it.
  EXPECT_TRUE(serialize_record(Record::Removed{"bad\xFF"}, out).repaired);
  EXPECT_EQ(*deserialize_record(out), Record(Record::Removed{"bad\xEF\xBF\xBD"}));
}

TEST(RecordReader, MemberOrderAndUnknownMembersDoNotMatter) {
  EXPECT_EQ(*deserialize_record(R"({"path":"D/a","kind":"removed"})"),
            Record(Record::Removed{"D/a"}));
  // Unknown members may hold nested values and may even occur twice.
  EXPECT_EQ(
      *deserialize_record(
          R"( {"size":1,"extra":[1,{"x":null}],"mtime":"m","sha256":"s","path":"p","kind":"kept","extra":2} )"),
      Record(Record::Kept{"p", 1, "s", "m"}));
  // A completed record has no path, so path counts as unknown here, and neither its type nor its
  // repetition matters. In a removed record the same repetition is refused, as the list of bad
  // texts shows.
  EXPECT_EQ(*deserialize_record(R"({"kind":"completed","path":1,"path":2})"),
            Record(Record::Completed{}));
  EXPECT_EQ(*deserialize_record(R"({"\u006bind":"removed","p\u0061th":"\ud83d\ude00\/"})"),
            Record(Record::Removed{"\xF0\x9F\x98\x80/"}));
  // The op may stand anywhere, too.
  EXPECT_EQ(*deserialize_record(R"({"to":"b","from":"a","kind":"ledger","op":"copy"})"),
            Record(Record::Ledger{LedgerOp::Copy{"a", "b"}}));
}

// Null and absence read alike, although the writer uses just one of the two forms for a given
// member.
TEST(RecordReader, OptionalFieldsTakeNullOrAbsence) {
  EXPECT_EQ(
      *deserialize_record(
          R"({"kind":"deviceVerdict","is_full_backup":true,"uuid":"U","backup_state":"b","snapshot_state":"s","date":null})"),
      Record(Record::DeviceVerdict{true, "U", "b", "s", std::nullopt}));
  EXPECT_EQ(*deserialize_record(R"({"kind":"seeded","path":"p","size":1,"method":"link"})"),
            Record(Record::Seeded{"p", 1, "link", std::nullopt}));
  EXPECT_EQ(*deserialize_record(R"({"kind":"finalStatus","code":0})"),
            Record(Record::FinalStatus{0, std::nullopt}));
  JournalHeader h = sample_header();
  EXPECT_EQ(
      *deserialize_record(
          R"({"kind":"header","format":1,"engine":"0.1.0","runFolderId":"0123456789abcdef4123856789abcdef","udid":"00008030-001A","keepList":"lumenrik-messages-v1","plannedMode":"full"})"),
      Record(h));
}

TEST(RecordReader, RefusesWhatIsNotExactlyARecord) {
  // The numbers lie one past their type: 4294967296 for 32 bits, 18446744073709551616 for unsigned
  // and 9223372036854775808 for signed 64 bits. They must be refused, not wrapped or clamped.
  // Whole numbers written as 1.0 or 1e0 are refused too. Other entries cover a missing, repeated
  // or wrongly typed member, text after the object, and broken strings: a raw control byte, half a
  // surrogate pair, an unknown escape and a cut UTF-8 sequence.
  const char* kBad[] = {
      "",
      "[]",
      R"(["removed","p"])",
      R"({"path":"p"})",
      R"({"kind":"removed","kind":"removed","path":"p"})",
      R"({"kind":"Removed","path":"p"})",
      R"({"kind":1,"path":"p"})",
      R"({"kind":"removed","path":"p","path":"q"})",
      R"({"kind":"removed","path":null})",
      R"({"kind":"removed","path":1})",
      R"({"kind":"removed"})",
      R"({"kind":"attemptStarted","attempt":4294967296,"run_id":"r","at":"","planned_mode":"full"})",
      R"({"kind":"attemptStarted","attempt":-1,"run_id":"r","at":"","planned_mode":"full"})",
      R"({"kind":"attemptStarted","attempt":1.0,"run_id":"r","at":"","planned_mode":"full"})",
      R"({"kind":"attemptStarted","attempt":1e0,"run_id":"r","at":"","planned_mode":"full"})",
      R"({"kind":"attemptStarted","attempt":"1","run_id":"r","at":"","planned_mode":"full"})",
      R"({"kind":"attemptStarted","attempt":01,"run_id":"r","at":"","planned_mode":"full"})",
      R"({"kind":"kept","path":"p","size":1,"sha256":"s"})",
      R"({"kind":"kept","path":"p","size":1,"sha256":null,"mtime":"m"})",
      R"({"kind":"kept","path":"p","size":18446744073709551616,"sha256":"s","mtime":"m"})",
      R"({"kind":"finalStatus","code":9223372036854775808})",
      R"({"kind":"finalStatus","code":-9223372036854775809})",
      R"({"kind":"attemptEnded","attempt":1,"reason":"x","resumable":1})",
      R"({"kind":"ledger","op":"rename","from":"a","to":"b"})",
      R"({"kind":"ledger","from":"a","to":"b"})",
      R"({"kind":"ledger","op":"add","op":"add","path":"a","size":1})",
      R"({"kind":"ledger","op":1,"path":"a"})",
      R"({"kind":"phase","marker":"done"})",
      R"({"kind":"phase","marker":{"seedingDone":null}})",
      R"({"kind":"header","format":1,"engine":"e","runFolderId":"r","udid":"u","keepList":"k","plannedMode":"full","base":{"snapshotId":"s","statusUuid":"u","manifestSize":1}})",
      R"({"kind":"header","format":1,"engine":"e","runFolderId":"r","udid":"u","keepList":"k","plannedMode":"full","base":{"snapshotId":"s","statusUuid":"u","manifestSize":1,"manifestSize":1,"manifestSha256":"x"}})",
      R"({"kind":"removed","path":"p"} x)",
      R"({"kind":"removed","path":"p",})",
      R"({"kind":"removed","path":"a)"
      "\x01"
      R"("})",
      R"({"kind":"removed","path":"\ud800"})",
      R"({"kind":"removed","path":"\x"})",
      R"({"kind":"removed","path":"p"}{})",
      "{\"kind\":\"removed\",\"path\":\"\xC3\"}",
  };
  // EXPECT rather than ASSERT, so one run names each text that was wrongly accepted.
  for (const char* text : kBad) EXPECT_FALSE(deserialize_record(text)) << text;
}

TEST(RecordReader, NestingIsBoundedAt127Levels) {
  auto nested = [](int containers) {
    // The record's own object plus containers - 1 arrays inside an ignored member.
    std::string s = R"({"kind":"completed","x":)";
    // Starts at 1 because the record's object is the first container: nested(127) holds 126
    // arrays. The arrays sit in a member the reader ignores, so the limit has to hold while
    // skipping as well.
    for (int i = 1; i < containers; ++i) s += '[';
    for (int i = 1; i < containers; ++i) s += ']';
    return s + "}";
  };
  EXPECT_TRUE(deserialize_record(nested(127)));
  EXPECT_FALSE(deserialize_record(nested(128)));
  // The largest attempt number that fits is accepted, the counterpart of 4294967296 in the refused
  // list.
  EXPECT_TRUE(deserialize_record(
      R"({"kind":"attemptStarted","attempt":4294967295,"run_id":"r","at":"","planned_mode":"full"})"));
}

TEST(JournalTime, TextHasTheFractionOnlyWhenNeeded) {
  // Times count steps of 100 nanoseconds from the start of 1601, and this is the count at the
  // start of 1970.
  constexpr std::int64_t kUnix = 116444736000000000LL;
  EXPECT_EQ(journal_time_text(kUnix), "1970-01-01T00:00:00Z");
  // Five million steps are half a second, written as .5 without trailing zeros. A single step
  // needs all seven digits.
  EXPECT_EQ(journal_time_text(kUnix + 5'000'000), "1970-01-01T00:00:00.5Z");
  EXPECT_EQ(journal_time_text(kUnix + 1), "1970-01-01T00:00:00.0000001Z");
  // 1704164645 is the Unix time in seconds of 03:04:05 on 2 January 2024. Ten million steps make a
  // second, and the 1234567 left over are the fraction.
  EXPECT_EQ(journal_time_text(kUnix + 1'704'164'645LL * 10'000'000 + 1'234'567),
            "2024-01-02T03:04:05.1234567Z");
  EXPECT_EQ(journal_time_text(0), "1601-01-01T00:00:00Z");
  // Negative counts must round down to the earlier second. Division that rounds toward zero would
  // give a negative fraction here instead of .9999999.
  EXPECT_EQ(journal_time_text(-1), "1600-12-31T23:59:59.9999999Z");
  EXPECT_EQ(journal_time_text(INT64_MAX), std::nullopt);  // year 30828
  EXPECT_EQ(journal_time_text(INT64_MIN), std::nullopt);
  // The last instant with a four-digit year, and year 0.
  const std::int64_t y10000 = (253402300800LL + kUnix / 10'000'000) * 10'000'000;
  EXPECT_EQ(journal_time_text(y10000 - 1), "9999-12-31T23:59:59.9999999Z");
  EXPECT_EQ(journal_time_text(y10000), std::nullopt);
  const std::int64_t y0 = (-62167219200LL + kUnix / 10'000'000) * 10'000'000;
  EXPECT_EQ(journal_time_text(y0), "0000-01-01T00:00:00Z");
  EXPECT_EQ(journal_time_text(y0 - 1), std::nullopt);
}

TEST(RunFolderId, NewIdsAreVersion4AndReadBack) {
  // The ids differ from call to call, so one id could satisfy the check of the variant digit by
  // chance; 32 of them make that unlikely.
  for (int i = 0; i < 32; ++i) {
    auto id = new_run_folder_id();
    ASSERT_TRUE(id);
    const std::string text = run_folder_id_text(*id);
    ASSERT_EQ(text.size(), 32u);
    // Digit 12 is the upper half of byte 6, where a UUID keeps its version. Digit 16 is the upper
    // half of byte 8, whose top bits are 10 for the standard variant, which leaves 8, 9, a or b.
    EXPECT_EQ(text[12], '4');
    EXPECT_NE(std::string_view("89ab").find(text[16]), std::string_view::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(parse_run_folder_id(text), id);
  }
  RunFolderId bytes{};
  // 17 is 0x11, so byte i shows its index twice, from 00 to ff. A swapped byte or half byte order
  // would be visible in the text.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(run_folder_id_text(bytes), "00112233445566778899aabbccddeeff");
  // Upper case is read, though ids are written in lower case. The refused texts have 31 digits, 33
  // digits, a g, and a plus sign in a text of the right length, which a general number parser
  // might let through.
  EXPECT_EQ(parse_run_folder_id("00112233445566778899AABBCCDDEEFF"), bytes);
  EXPECT_EQ(parse_run_folder_id("00112233445566778899aabbccddeef"), std::nullopt);
  EXPECT_EQ(parse_run_folder_id("00112233445566778899aabbccddeeff0"), std::nullopt);
  EXPECT_EQ(parse_run_folder_id("00112233445566778899aabbccddeefg"), std::nullopt);
  EXPECT_EQ(parse_run_folder_id("+0112233445566778899aabbccddeeff"), std::nullopt);
}

TEST(VerificationSummary, CountsInTheirOrder) {
  // The fields are filled by position, so the four counters have different values: two of them
  // swapped would change the text. Counters of zero are still written, as the second case shows.
  EXPECT_EQ(verification_summary({10, 12, 1, 2, 3, 4, false}),
            "kept 10/12, missing 1, unexpected 2, size mismatch 3, changed not delivered 4, sms.db "
            "not ok");
  EXPECT_EQ(
      verification_summary({5, 5, 0, 0, 0, 0, true}),
      "kept 5/5, missing 0, unexpected 0, size mismatch 0, changed not delivered 0, sms.db ok");
}

}  // namespace
}  // namespace lk::store
