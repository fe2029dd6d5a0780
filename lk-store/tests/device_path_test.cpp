/*
 * Pins down how a device path is accepted, mapped to disk and classified. The strict side,
 * check_device_path, hands an acceptable path back unchanged or gives one refusal kind, while
 * resolve_device_path tolerates more names and yields a location under the root and the device
 * folder. Further tests cover the 40-digit file ids behind blob paths, and the screening that
 * picks a category from a normalized path or from a known id. Several table rows break more than
 * one rule at once, so they also fix which refusal wins.
 */
#include "lk/store/fs/device_path.hpp"

#include <gtest/gtest.h>

namespace lk::store {
namespace {

// The capital A at the end lets a row differ from the folder in case alone, as 00008030-001a does:
// the strict check refuses that spelling, and the resolver accepts it.
constexpr const char* kFolder = "00008030-001A";

TEST(DevicePath, CheckRefusesWhatCannotBeStoredFaithfully) {
  using K = PathRefusal::Kind;
  const std::string f = kFolder;
  // Longest accepted path: 13 bytes of folder, one slash and 1010 letters make 1024. One more byte
  // of any value must tip it into TooLong.
  std::string exact = f + "/" + std::string(1024 - f.size() - 1, 'a');
  ASSERT_EQ(exact.size(), 1024u);
  struct Row {
    std::string path;
    std::optional<PathRefusal> want;  // none: accepted
  };
  // Order matters where a row breaks two rules. "dev:x" is outside the folder too, yet its colon
  // is reported, so characters are checked before the folder. A "." segment ends in a dot but
  // counts as EmptySegment, not as a trailing dot. A single letter before the colon makes "C:foo"
  // absolute. Reserved names match in any case and with any extension, but only as the whole stem,
  // so "console" and "com10" pass. The invalid byte 0xFF is reported as U+FFFD.
  const Row rows[] = {
      {f + "/Manifest.db", std::nullopt},
      {f + "/Snapshot/3d/3d0d7e5fb2ce", std::nullopt},
      {exact, std::nullopt},
      {exact + "b", PathRefusal{K::TooLong}},
      {exact + std::string(1, '\0'), PathRefusal{K::TooLong}},  // length first
      {f + "/a" + std::string(1, '\0') + "b", PathRefusal::forbidden(0)},
      {"/" + f, PathRefusal{K::Absolute}},
      {"\\dev", PathRefusal{K::Absolute}},
      {"C:foo", PathRefusal{K::Absolute}},
      {"dev:x", PathRefusal::forbidden(':')},
      {f + "/a b", PathRefusal::forbidden(' ')},
      {f + "/ab ", PathRefusal{K::TrailingDotOrSpace}},
      {f + "/ab.", PathRefusal{K::TrailingDotOrSpace}},
      {f + "/a\\b", PathRefusal::forbidden('\\')},
      {f + "/caf\xC3\xA9", PathRefusal::forbidden(0xE9)},
      {f + "/x\xFFy", PathRefusal::forbidden(0xFFFD)},
      {f + "/con.txt", PathRefusal{K::ReservedName}},
      {f + "/Com1", PathRefusal{K::ReservedName}},
      {f + "/lpt9.tar.gz", PathRefusal{K::ReservedName}},
      {f + "/NUL", PathRefusal{K::ReservedName}},
      {f + "/console", std::nullopt},
      {f + "/com10", std::nullopt},
      {f + "/COM0", std::nullopt},
      {f + "//x", PathRefusal{K::EmptySegment}},
      {f + "/", PathRefusal{K::EmptySegment}},
      {"", PathRefusal{K::EmptySegment}},
      {f + "/./x", PathRefusal{K::EmptySegment}},
      {f + "/../other", PathRefusal{K::EmptySegment}},
      {"00008030-001a/x", PathRefusal{K::OutsideDeviceFolder}},  // folder case matters
      {"other/x", PathRefusal{K::OutsideDeviceFolder}},
  };
  for (const Row& r : rows) {
    auto got = check_device_path(r.path, kFolder);
    if (!r.want) {
      EXPECT_TRUE(got) << r.path << ": " << got.error().display();
      // EXPECT_TRUE lets the test go on after a failure, so the value may be read only once it is
      // known to exist.
      if (got) {
        EXPECT_EQ(*got, r.path);
      }
    } else {
      // Stops the whole test on an unexpected success, because error() may not be read from a
      // result that holds a value.
      ASSERT_FALSE(got) << r.path;
      EXPECT_EQ(got.error(), *r.want) << r.path << ": " << got.error().display();
    }
  }
  // An empty device folder must not act as a prefix that matches every path.
  EXPECT_FALSE(check_device_path("x/y", ""));
}

TEST(DevicePath, ResolveMapsOnlyUnderTheDeviceFolder) {
  Path root = "/dest";
  // The first segment is matched without regard to case, but the result carries the spelling of
  // the given folder, so both spellings land in one place.
  EXPECT_EQ(resolve_device_path(root, kFolder, "00008030-001a/ab/x").value(),
            Path("/dest/00008030-001A/ab/x"));
  EXPECT_EQ(resolve_device_path(root, kFolder, kFolder).value(), Path("/dest/00008030-001A"));
  // The resolver accepts a space and the name CON, both of which check_device_path refuses.
  EXPECT_EQ(resolve_device_path(SnapshotLocation{root, kFolder}, std::string(kFolder) + "/a b/CON")
                .value(),
            Path("/dest/00008030-001A/a b/CON"));
  struct Row {
    std::string path;
    const char* text;
  };
  const std::string f = kFolder;
  // The first row is outside the folder as well, which shows that length is tested first. An empty
  // path is "outside" here, whereas the strict check calls it an empty segment.
  const Row rows[] = {
      {std::string(1025, 'a'), "path too long"},
      {"other/x", "outside the device folder"},
      {"", "outside the device folder"},
      {f + "/../x", "empty, '.' or '..' segment"},
      {f + "//x", "empty, '.' or '..' segment"},
      {f + "/a:b", "forbidden character ':'"},
      {f + "/a\\b", "forbidden character '\\\\'"},
      {f + "/a" + std::string(1, '\0'), "forbidden character '\\0'"},
  };
  // A device folder that is no plain name resolves nothing, not even the root.
  for (const std::string& folder :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"),
        std::string("a\0b", 3), std::string("a:b")}) {
    // The path equal to the folder and the one below it would match as plain text, so a refusal
    // here must come from the folder itself. For "a:b" the text names no forbidden character,
    // which shows that the folder is judged before the path.
    for (const std::string& path : {std::string(), folder, folder + "/x"}) {
      auto got = resolve_device_path(root, folder, path);
      ASSERT_FALSE(got) << folder << " " << path;
      EXPECT_EQ(got.error().display(), "outside the device folder");
    }
  }
  for (const Row& r : rows) {
    auto got = resolve_device_path(root, kFolder, r.path);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error().display(), r.text);
  }
}

TEST(DevicePath, FileIdsAndBlobPaths) {
  const std::string id = "3D0D7E5FB2CE288813306E4D4636395E047A3D28";
  EXPECT_EQ(normalize_file_id(id), "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  // The three refusals are 39 digits, 41 digits, and 40 characters of which the last is no hex
  // digit.
  EXPECT_EQ(normalize_file_id(id.substr(1)), std::nullopt);
  EXPECT_EQ(normalize_file_id(id + "0"), std::nullopt);
  EXPECT_EQ(normalize_file_id(id.substr(1) + "g"), std::nullopt);
  // Every byte value at either end of each group of eight the id is checked in, between the
  // lowest and the highest digits.
  for (char fill : {'0', 'F'}) {
    for (std::size_t at : {0, 7, 8, 15, 16, 31, 32, 39}) {
      // The counter is an int because 256 does not fit in a byte: an unsigned char would wrap to 0
      // and the loop would never end.
      for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::string text(40, fill);
        text[at] = c;
        const bool hex =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // Builds the expected id without calling the code under test. With fill '0', position 7
        // and byte 'B', the text 0000000B000... must come back as 0000000b000...
        std::string lowered(40, fill == 'F' ? 'f' : fill);
        lowered[at] = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
        EXPECT_EQ(normalize_file_id(text), hex ? std::optional(lowered) : std::nullopt)
            << "byte " << b << " at " << at << " among " << fill;
      }
    }
  }
  // The folder must be exactly the first two digits of the id, in either case. The last call fails
  // because only 38 digits are left of the id.
  EXPECT_TRUE(parse_blob_path("3D", id));
  EXPECT_TRUE(parse_blob_path("3d", id));
  EXPECT_FALSE(parse_blob_path("3e", id));
  EXPECT_FALSE(parse_blob_path("3d0", id));
  EXPECT_FALSE(parse_blob_path("3d", id.substr(2)));
}

TEST(DevicePath, ScreeningClasses) {
  using C = ScreeningCategory;
  const std::string sms_db = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
  EXPECT_EQ(classify_file("Library/SMS/sms.db", "0123"), C::K2Messages);
  EXPECT_EQ(classify_file("Library/AddressBook/AddressBook.sqlitedb", "ab"), C::K3Contacts);
  EXPECT_EQ(classify_file("Library/Preferences/com.apple.MobileSMS.plist", "aa"), C::K4Preferences);
  // The path says nothing here, so the category can come only from the file id.
  EXPECT_TRUE(classify_file("anything/else", sms_db));
  EXPECT_EQ(classify_file("Manifest.db", "ff"), C::K1Metadata);
  EXPECT_EQ(classify_file("Media/DCIM/IMG_0001.JPG", "ab12"), std::nullopt);
  EXPECT_EQ(classify_file("Library/xsms/x", "ab"), std::nullopt);  // the marker follows a letter
  EXPECT_EQ(classify_device_path("/Manifest.db/", "/Snapshot/ab/ab12"), std::nullopt);
  // Surrounding spaces are trimmed before matching, and an empty second path does no harm.
  EXPECT_EQ(classify_device_path("  /private/var/mobile/Library/SMS/x ", ""), C::K2Messages);
  // ASCII text takes a path of its own; a case that ends in a plain character has a twin with
  // one beyond ASCII after it, which must come out the same around it.
  const std::pair<std::string, std::string> normalized[] = {
      {" A\\B/ ", "/a/b"},
      {"", ""},
      {" \t\r\n", ""},
      {"/", ""},
      {"\\\\", ""},
      {"x", "/x"},
      {"Library/SMS/", "/library/sms"},
      {"\\Library\\Prefs//", "/library/prefs"},
      {"\tA b\x0B", "/a b"},
      {std::string("a\0B", 3), std::string("/a\0b", 4)},
      {"/Snapshot/AB/Ab12", "/snapshot/ab/ab12"},
  };
  for (const auto& [text, want] : normalized) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalize_classifier_path(text), want);
    // Skips texts whose last character is stripped at the end of a path: with more text after it,
    // that character would sit inside and stay. The empty test must come first, since back() on an
    // empty string is undefined.
    if (want.empty() || std::string_view(" \t\r\n\x0B/\\").find(text.back()) != std::string::npos)
      continue;
    // The twin ends in a capital E with acute, which must come out in lower case. "x" therefore
    // becomes "/x/" and the small letter, with the part before it just as in the ASCII result.
    EXPECT_EQ(normalize_classifier_path(text + "/\xC3\x89"), want + "/\xC3\xA9");
  }
  EXPECT_EQ(normalize_classifier_path("\xC3\x89T\xC3\xA9"), "/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(normalize_classifier_path("\xC4\xB0"), "/\xC4\xB0");  // U+0130 stays
  // A file id too short, or cut inside a character, adds no prefix and breaks nothing.
  EXPECT_EQ(classify_file("x", "a"), std::nullopt);
  EXPECT_EQ(classify_file("x", "a\xC3\xA9"), std::nullopt);
}

}  // namespace
}  // namespace lk::store
