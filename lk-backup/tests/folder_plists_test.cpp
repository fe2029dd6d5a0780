/*
 * Checks how the Status.plist and Manifest.plist of a backup folder are parsed, how a status is
 * rendered back, and which file names count as metadata. The plist tests mostly start from one
 * valid dictionary, edit a copy, encode it with bin and hand the bytes to the parser, so a failure
 * can be put down to the edit. Error cases compare the complete displayed text, which makes the
 * wording and the key it names part of the tested behaviour. Everything runs on in-memory bytes
 * and strings.
 */
#include <gtest/gtest.h>

#include "format_test_util.hpp"
#include "lk/backup/format/manifest_format.hpp"

namespace lk::backup {
namespace {

using store::BackupState;
using store::MetadataFile;
using store::SnapshotState;
using wire::plist::Array;
using wire::plist::Dictionary;
using wire::plist::Value;

// The encoder's result is dereferenced without a test, so pass only dictionaries that can be
// encoded.
std::vector<std::uint8_t> bin(Dictionary d) {
  return *wire::encode_plist_binary(Value(std::move(d)));
}

// Returned by value: each caller edits its own copy and cannot disturb another test.
Dictionary good_status() {
  return Dictionary{{"IsFullBackup", true}, {"Version", "3.3"},
                    {"UUID", "U-1"},        {"Date", wire::plist::Date{7.0e8}},
                    {"BackupState", "new"}, {"SnapshotState", "finished"}};
}

TEST(StatusPlist, ParsesAndRendersBackTheSameFields) {
  auto s = parse_status_plist(bin(good_status()));
  ASSERT_TRUE(s) << error_text(s.error());
  EXPECT_TRUE(s->is_full_backup);
  EXPECT_EQ(s->snapshot_state.kind, SnapshotState::Kind::Finished);
  EXPECT_EQ(s->backup_state.kind, BackupState::Kind::New);
  ASSERT_TRUE(s->date);
  auto bytes = render_status_plist(*s);
  ASSERT_TRUE(bytes);
  auto again = parse_status_plist(*bytes);
  ASSERT_TRUE(again);
  // Compares parsed values rather than bytes, so the test does not depend on how the input was
  // encoded.
  EXPECT_EQ(*again, *s);
  // The rendered keys, in their fixed order.
  auto v = wire::decode_plist(*bytes, 1 << 20);
  std::vector<std::string> keys;
  for (const auto& e : *v->as_dictionary()) keys.push_back(e.key);
  // The expected order is alphabetical, although good_status lists IsFullBackup first.
  EXPECT_EQ(keys, (std::vector<std::string>{"BackupState", "Date", "IsFullBackup", "SnapshotState",
                                            "UUID", "Version"}));
}

TEST(StatusPlist, UnknownWordsAreKeptVerbatimAndNoDateRendersNone) {
  auto d = good_status();
  d.insert_or_assign("BackupState", "Empty");
  d.insert_or_assign("SnapshotState", "");
  // A missing Date is accepted and leaves the field empty, whereas a Date of the wrong type is an
  // error in the field error cases below.
  d.erase("Date");
  auto s = parse_status_plist(bin(d));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->backup_state, (BackupState{BackupState::Kind::Other, "Empty"}));
  EXPECT_EQ(s->snapshot_state, (SnapshotState{SnapshotState::Kind::Other, ""}));
  EXPECT_FALSE(s->date);
  auto v = wire::decode_plist(*render_status_plist(*s), 1 << 20);
  EXPECT_FALSE(v->find("Date"));
  EXPECT_EQ(*v->find("BackupState")->as_string(), "Empty");
}

TEST(StatusPlist, FieldErrorsNameTheFirstBadKey) {
  struct Case {
    const char* name;
    std::function<void(Dictionary&)> edit;
    std::string want;
  };
  // Types are not coerced: the integer 1 does not pass for true, nor a date written as text for a
  // date.
  std::vector<Case> cases = {
      {"integer flag", [](Dictionary& d) { d.insert_or_assign("IsFullBackup", 1); },
       "Status.plist: IsFullBackup is not a boolean"},
      {"version and uuid missing",
       [](Dictionary& d) {
         // With both keys gone only Version is reported, so it is checked before UUID; the order
         // of checks is not alphabetical.
         d.erase("Version");
         d.erase("UUID");
       },
       "Status.plist: Version is missing"},
      {"date as text", [](Dictionary& d) { d.insert_or_assign("Date", "2024-01-01"); },
       "Status.plist: Date is not a date"},
      {"state missing", [](Dictionary& d) { d.erase("SnapshotState"); },
       "Status.plist: SnapshotState is missing"},
      {"state as integer", [](Dictionary& d) { d.insert_or_assign("BackupState", 3); },
       "Status.plist: BackupState is not a string"},
  };
  for (const auto& c : cases) {
    auto d = good_status();
    c.edit(d);
    auto s = parse_status_plist(bin(d));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(error_text(s.error()), c.want) << c.name;
  }
}

TEST(StatusPlist, RootAndCodecFailures) {
  // This input decodes well and fails only on the type of its root, unlike the junk below, which
  // fails in the codec and arrives as a Plist error.
  auto arr = *wire::encode_plist_binary(Value(Array{Value(1)}));
  auto s = parse_status_plist(arr);
  ASSERT_FALSE(s);
  EXPECT_EQ(error_text(s.error()), "Status.plist: the root is not a dictionary");

  std::vector<std::uint8_t> junk = {'h', 'e', 'l', 'l', 'o'};
  s = parse_status_plist(junk);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is<store::ManifestError::Plist>());

  // One byte over 64 MiB, 67,108,865 bytes. The spaces are no plist either, so expecting TooLarge
  // pins that size is reported ahead of content.
  std::vector<std::uint8_t> huge((64u << 20) + 1, ' ');
  s = parse_status_plist(huge);
  ASSERT_FALSE(s);
  // Must be an ASSERT: the next statement dereferences get_if, which needs this alternative to be
  // held.
  ASSERT_TRUE(s.error().is<store::ManifestError::Plist>());
  EXPECT_EQ(s.error().get_if<store::ManifestError::Plist>()->error.kind,
            wire::PlistError::Kind::TooLarge);
}

TEST(ManifestPlist, Fields) {
  Dictionary full{
      {"IsEncrypted", false},
      {"Version", "10.0"},
      {"WasPasscodeSet", true},
      {"Lockdown", Dictionary{{"UniqueDeviceID", "udid-1"}, {"ProductVersion", "17.4"}}}};
  auto m = parse_manifest_plist(bin(full));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->unique_device_id, "udid-1");
  EXPECT_EQ(m->product_version, "17.4");
  EXPECT_EQ(m->was_passcode_set, true);

  auto no_lockdown = full;
  // Lockdown may be absent, which leaves both device fields empty; if present, it must be a
  // dictionary, as the first case below requires.
  no_lockdown.erase("Lockdown");
  m = parse_manifest_plist(bin(no_lockdown));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->unique_device_id);
  EXPECT_FALSE(m->product_version);

  struct Case {
    std::function<void(Dictionary&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](Dictionary& d) { d.insert_or_assign("Lockdown", Array{}); },
       "Manifest.plist: Lockdown is not a dictionary"},
      {[](Dictionary& d) { d.erase("IsEncrypted"); }, "Manifest.plist: IsEncrypted is missing"},
      {[](Dictionary& d) { d.insert_or_assign("Version", 10); },
       "Manifest.plist: Version is not a string"},
      {[](Dictionary& d) {
         // Replaces the whole nested dictionary, so ProductVersion goes too, yet the error is
         // about UniqueDeviceID, named without its parent key.
         d.insert_or_assign("Lockdown", Dictionary{{"UniqueDeviceID", 5}});
       },
       "Manifest.plist: UniqueDeviceID is not a string"},
  };
  for (const auto& c : cases) {
    auto d = full;
    c.edit(d);
    auto r = parse_manifest_plist(bin(d));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(error_text(r.error()), c.want);
  }
}

TEST(MetadataFileKind, MatchesWholeNamesIgnoringAsciiCase) {
  EXPECT_EQ(store::metadata_file_kind("STATUS.PLIST"), MetadataFile::Status);
  EXPECT_EQ(store::metadata_file_kind("Info.plist"), MetadataFile::Info);
  EXPECT_EQ(store::metadata_file_kind("manifest.PLIST"), MetadataFile::ManifestPlist);
  EXPECT_EQ(store::metadata_file_kind("Manifest.db"), MetadataFile::ManifestDb);
  // A known name followed by a suffix, or by a space as in the next check, is no match: nothing is
  // trimmed or matched by prefix.
  EXPECT_FALSE(store::metadata_file_kind("Manifest.db-wal"));
  EXPECT_FALSE(store::metadata_file_kind("Status.plist "));
  EXPECT_FALSE(store::metadata_file_kind(""));
}

}  // namespace
}  // namespace lk::backup
