/*
 * Checks the conversions between what a device sends or stores and the host's own types: paths
 * below a device folder become item kinds, a final result dictionary becomes a code with its
 * details, and property lists are read and written. The functions are called directly on values
 * built in memory, so these tests need no fixture and no disk. The Info.plist tests go round in a
 * circle: info_input makes the facts, write_info_plist turns them into bytes, and keys_of decodes
 * those bytes again, so the checks see what a reader of the file would see.
 */
#include "lk/backup/live/live_formats.hpp"

#include <gtest/gtest.h>

#include "lk/backup/engine/session.hpp"

namespace lk::backup::live {
namespace {

using store::MetadataFile;
using Tag = ItemKind::Tag;
using wire::plist::Dictionary;
using wire::plist::Value;

// The upper-case letters matter: a lower-cased copy must be refused as a folder name, and
// Info.plist must give this spelling as its Unique Identifier.
constexpr std::string_view kFormatsUdid = "00008030-001A2B3C4D5E6F70";
// 2 + 38 = 40 characters, the length a blob name needs. Its first two, "ab", are also the name of
// the folder the blob must lie in.
const std::string kFormatsId = "ab" + std::string(38, '0');
const std::string kIdUpper = "AB" + std::string(38, '0');

TEST(LiveFormatsMap, ClassifiesTheShapesBelowTheDeviceFolder) {
  struct Case {
    std::string rest;
    Tag tag;
    MetadataFile metadata;
    // The expected id is in lower case, whichever case the path used.
    std::string file_id;
  };
  // Names below the device folder match without regard to case, but their shape is strict. A
  // blob's folder must equal the first two digits of its name, so "/ac/AB00..." is Other; so are
  // "/0g", which is not hexadecimal, a name of 39 characters, and anything below a blob.
  const Case cases[] = {
      {"", Tag::Root, {}, ""},
      {"/Manifest.plist", Tag::Metadata, MetadataFile::ManifestPlist, ""},
      {"/manifest.PLIST", Tag::Metadata, MetadataFile::ManifestPlist, ""},
      {"/Info.plist", Tag::Metadata, MetadataFile::Info, ""},
      {"/Snapshot/Status.plist", Tag::StagedMetadata, MetadataFile::Status, ""},
      {"/sNaPsHoT/Manifest.db", Tag::StagedMetadata, MetadataFile::ManifestDb, ""},
      {"/ab/" + kIdUpper, Tag::Blob, {}, kFormatsId},
      {"/AB/" + kFormatsId, Tag::Blob, {}, kFormatsId},
      {"/ac/" + kIdUpper, Tag::Other, {}, ""},
      {"/Snapshot/ab/" + kFormatsId, Tag::StagedBlob, {}, kFormatsId},
      {"/snapshot/ac/" + kFormatsId, Tag::Other, {}, ""},
      {"/snapshot", Tag::Folder, {}, ""},
      {"/SNAPSHOT/0f", Tag::Folder, {}, ""},
      {"/0f", Tag::Folder, {}, ""},
      {"/0g", Tag::Other, {}, ""},
      {"/snapshots", Tag::Other, {}, ""},
      {"/Snapshot/notes.txt", Tag::Other, {}, ""},
      {"/Snapshot/ab/" + kFormatsId + "/x", Tag::Other, {}, ""},
      {"/ab/" + kFormatsId.substr(0, 39), Tag::Other, {}, ""},
  };
  for (const auto& c : cases) {
    std::string path = std::string(kFormatsUdid) + c.rest;
    auto m = map_device_path(path, kFormatsUdid);
    ASSERT_TRUE(m) << path;
    // The text keeps the device's spelling even where the kind was matched in another case; only
    // file_id is normalised.
    EXPECT_EQ(m->text, path);
    EXPECT_EQ(m->kind.tag, c.tag) << path;
    EXPECT_EQ(m->kind.metadata, c.metadata) << path;
    EXPECT_EQ(m->kind.file_id, c.file_id) << path;
  }
}

TEST(LiveFormatsMap, RefusesPathsOutsideTheDeviceFolderBeforeClassifying) {
  std::string lower(kFormatsUdid);
  // Passing a negative char to std::tolower is undefined, hence the cast to unsigned char first.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The device folder's own name is compared with its case, unlike the names below it. The last
  // two paths start with the right folder and are refused all the same, for a ".." component and
  // for a name Windows reserves.
  for (const std::string& path :
       {std::string("other-device/Manifest.plist"), lower + "/Manifest.plist",
        std::string(kFormatsUdid) + "/a/../b", std::string(kFormatsUdid) + "/CON"}) {
    auto m = map_device_path(path, kFormatsUdid);
    EXPECT_FALSE(m) << path;
  }
  auto outside = map_device_path("other/Manifest.plist", kFormatsUdid);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "outside the device folder");
}

TEST(LiveFormatsFinalResult, ReadsTheCodeDescriptionAndUnderlyingCodes) {
  auto none = read_final_result(Dictionary{{"ErrorCode", 0}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->code, 0);
  EXPECT_FALSE(none->description);
  EXPECT_TRUE(none->domain_codes.empty());

  // The description repeats the ErrorCode itself, 105, so it adds no underlying code.
  auto one = read_final_result(
      Dictionary{{"ErrorCode", 105}, {"ErrorDescription", "failed (MBErrorDomain/105)"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->code, 105);
  EXPECT_EQ(one->description, "failed (MBErrorDomain/105)");
  EXPECT_TRUE(one->domain_codes.empty());

  // Both codes stand in the text, but 1 equals the ErrorCode and is dropped, which leaves 207.
  auto two = read_final_result(Dictionary{
      {"ErrorCode", 1}, {"ErrorDescription", "x MBErrorDomain/1 y MBErrorDomain/207 z"}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->domain_codes, std::vector<std::int64_t>{207});

  // A description of the wrong type counts as absent; the code beside it is still usable, so the
  // result is not refused.
  auto not_text = read_final_result(Dictionary{{"ErrorCode", 3}, {"ErrorDescription", 5}});
  ASSERT_TRUE(not_text);
  EXPECT_FALSE(not_text->description);
}

TEST(LiveFormatsFinalResult, RefusesAResultWithoutAnIntegerCode) {
  // In turn: no code, a code as text, a real number even though it is whole, and an integer too
  // large for a signed 64-bit value.
  const Dictionary bad[] = {
      Dictionary{},
      Dictionary{{"ErrorCode", "0"}},
      Dictionary{{"ErrorCode", 1.0}},
      Dictionary{{"ErrorCode", wire::plist::Integer::from_u64(UINT64_MAX)}},
  };
  for (const auto& d : bad) {
    auto r = read_final_result(d);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("the final result has no integer ErrorCode"), std::string::npos)
        << r.error();
    // The error must also name the message the result came in, not just the missing key.
    EXPECT_NE(r.error().find("DLMessageProcessMessage"), std::string::npos) << r.error();
  }
}

TEST(LiveFormatsPlists, ManifestGivesOnlyItsEncryptionFlagAndErrorsAreTexts) {
  auto bytes = [](Dictionary d) { return *wire::encode_plist_binary(Value(std::move(d))); };
  auto on = read_manifest_plist(bytes(Dictionary{{"IsEncrypted", true}, {"Version", "10.0"}}));
  ASSERT_TRUE(on) << on.error();
  // There are two levels here: the result says whether the list could be read, and the value
  // inside it is the flag.
  EXPECT_TRUE(*on);
  auto off = read_manifest_plist(bytes(Dictionary{{"IsEncrypted", false}}));
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off);
  std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e'};
  auto bad = read_manifest_plist(junk);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  auto bad_status = read_status_plist(junk);
  ASSERT_FALSE(bad_status);
  EXPECT_FALSE(bad_status.error().empty());
}

// Passing nullopt as the serial models a device without one, for which the Serial Number key must
// be left out altogether. The target identifier is in lower case so that the upper-casing of
// Unique Identifier shows.
InfoPlistFacts info_input(std::optional<std::string> serial) {
  InfoPlistFacts in;
  in.device_name = "Ann's phone";
  in.product_type = "iPhone12,1";
  in.product_version = "17.2";
  in.build_version = "21C62";
  in.target_identifier = "00008030-001a2b3c4d5e6f70";
  in.guid = *random_guid();
  in.serial_number = std::move(serial);
  in.last_backup_date = base::SystemTime::from_unix_seconds(1'700'000'000).intervals;
  return in;
}

// Returns the keys in the order the decoded dictionary holds them, so comparing the lists checks
// order as well as presence. On a decoding failure it returns no keys and leaves *out as it was;
// the check is an EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<std::string> keys_of(const std::vector<std::uint8_t>& xml, Dictionary* out) {
  auto v = wire::decode_plist(std::span<const std::uint8_t>(xml), 1 << 20);
  EXPECT_TRUE(v);
  std::vector<std::string> keys;
  if (!v || v->as_dictionary() == nullptr) return keys;
  *out = *v->as_dictionary();
  for (const auto& e : *out) keys.push_back(e.key);
  return keys;
}

TEST(InfoPlist, NoneWritesNothing) {
  auto r = write_info_plist(InfoMode::None, info_input("C39X"));
  ASSERT_TRUE(r);
  // Success without bytes: the outer result holds, the optional inside it is empty.
  EXPECT_FALSE(*r);
}

TEST(InfoPlist, MinimalAndFullHoldTheirKeysInOrder) {
  // Keys sort by byte value, so the lower-case "iTunes" keys follow all the upper-case ones.
  const std::vector<std::string> minimal_serial = {
      "Build Version",     "Device Name",  "Display Name",      "GUID",
      "Last Backup Date",  "Product Type", "Product Version",   "Serial Number",
      "Target Identifier", "Target Type",  "Unique Identifier", "iTunes Version"};
  const std::vector<std::string> full_no_serial = {"Applications",
                                                   "Build Version",
                                                   "Device Name",
                                                   "Display Name",
                                                   "GUID",
                                                   "Installed Applications",
                                                   "Last Backup Date",
                                                   "Product Type",
                                                   "Product Version",
                                                   "Target Identifier",
                                                   "Target Type",
                                                   "Unique Identifier",
                                                   "iTunes Files",
                                                   "iTunes Settings",
                                                   "iTunes Version"};
  Dictionary d;
  auto minimal = write_info_plist(InfoMode::Minimal, info_input("C39X"));
  ASSERT_TRUE(minimal && *minimal);
  EXPECT_EQ(keys_of(**minimal, &d), minimal_serial);
  EXPECT_EQ(*d.find("Serial Number")->as_string(), "C39X");
  EXPECT_EQ(*d.find("Target Type")->as_string(), "Device");
  EXPECT_EQ(*d.find("iTunes Version")->as_string(), "10.0.1");
  EXPECT_EQ(*d.find("Device Name")->as_string(), "Ann's phone");
  EXPECT_EQ(*d.find("Display Name")->as_string(), "Ann's phone");
  EXPECT_EQ(*d.find("Target Identifier")->as_string(), "00008030-001a2b3c4d5e6f70");
  EXPECT_EQ(*d.find("Unique Identifier")->as_string(), "00008030-001A2B3C4D5E6F70");
  EXPECT_EQ(d.find("Last Backup Date")->kind(), wire::plist::Kind::Date);

  auto full = write_info_plist(InfoMode::Full, info_input(std::nullopt));
  ASSERT_TRUE(full && *full);
  // Full mode adds four keys to the minimal set: 12 - 1 for the absent serial + 4 = 15.
  EXPECT_EQ(keys_of(**full, &d), full_no_serial);
  ASSERT_NE(d.find("Installed Applications")->as_array(), nullptr);
  EXPECT_TRUE(d.find("Installed Applications")->as_array()->empty());
  for (const char* k : {"Applications", "iTunes Files", "iTunes Settings"}) {
    ASSERT_NE(d.find(k)->as_dictionary(), nullptr) << k;
    EXPECT_TRUE(d.find(k)->as_dictionary()->empty()) << k;
  }
  std::string text(full->value().begin(), full->value().end());
  // Searching backwards from position 0 can match only at the start, so this asks for XML text and
  // not a binary list.
  EXPECT_EQ(text.rfind("<?xml", 0), 0U);
}

TEST(InfoPlist, EachSessionGetsANewGuid) {
  auto a = random_guid();
  auto b = random_guid();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 32U);
  for (char c : *a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *a;
  // Without hyphens the groups of 8, 4, 4, 4 and 12 digits run together, so the third group starts
  // at 8 + 4 = 12 and the fourth at 16.
  EXPECT_EQ((*a)[12], '4');  // version nibble
  EXPECT_NE(std::string_view("89AB").find((*a)[16]), std::string_view::npos) << *a;  // variant
}

}  // namespace
}  // namespace lk::backup::live
