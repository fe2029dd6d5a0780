// The property-list codec leaves no copy of a secret in freed memory when it is used in its
// sensitive form: encoding into sized, wiped storage, decoding with wiped temporaries, and
// wiping the decoded value.
#include <gtest/gtest.h>

#include <string>

#include "lk/base/secret.hpp"
#include "lk/testkit/freed_memory_probe.hpp"
#include "lk/wire/plist.hpp"

namespace lk::wire::plist {
namespace {

using lk::testkit::FreedMemoryProbe;

constexpr std::string_view kMarker = "MARKER-PRIVATE-KEY-5d1f0c7a93be";

// A pair record's shape with a private key long enough to live on the heap and to span several
// base64 lines; it carries the marker both raw and, once encoded, as base64 text.
struct Record {
  Value value;
  std::string b64_needle;  // the first 60 base64 characters of the key
};

Record pair_record() {
  Data key;
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 20; ++i) pem += std::string(kMarker) + "\n";
  key.assign(pem.begin(), pem.end());
  lk::base::wipe_string(pem);
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string needle;
  for (std::size_t i = 0; i + 3 <= 45; i += 3) {
    std::uint32_t v = (key[i] << 16) | (key[i + 1] << 8) | key[i + 2];
    for (int s : {18, 12, 6, 0}) needle += kB64[(v >> s) & 63];
  }
  Value v = Dictionary{{"HostID", "5C3A1B9E-0000-4000-8000-000000000001"},
                       {"SystemBUID", "30B1A0C4-0000-4000-8000-000000000002"},
                       {"HostPrivateKey", std::move(key)},
                       {"Labels", Array{"a", "b", "c", "d", "e", "f", "g", "h", "i"}}};
  return {std::move(v), needle};
}

TEST(PlistSecrets, TheProbeFindsAPlainCopy) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  FreedMemoryProbe probe({kMarker});
  { std::string copy = std::string(kMarker) + std::string(100, 'x'); }
  EXPECT_GE(probe.hits(), 1u);
}

TEST(PlistSecrets, SensitiveEncodingsLeaveNoCopyBehind) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  Record rec = pair_record();
  {
    FreedMemoryProbe probe({kMarker, rec.b64_needle});
    {
      auto xml = encode_plist_xml_sensitive(rec.value);
      ASSERT_TRUE(xml);
      EXPECT_NE(std::string_view(reinterpret_cast<const char*>(xml->data()), xml->size())
                    .find(rec.b64_needle),
                std::string_view::npos);
      EXPECT_EQ(xml->capacity(), xml->size()) << "sized before writing";
    }
    {
      auto bin = encode_plist_binary_sensitive(rec.value);
      ASSERT_TRUE(bin);
      EXPECT_EQ(bin->capacity(), bin->size()) << "sized before writing";
    }
    EXPECT_EQ(probe.hits(), 0u);
  }
  rec.value.wipe();
}

TEST(PlistSecrets, DecodingAndWipingLeavesNoCopyBehind) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  Record rec = pair_record();
  auto xml = encode_plist_xml_sensitive(rec.value);
  auto bin = encode_plist_binary_sensitive(rec.value);
  ASSERT_TRUE(xml && bin);
  FreedMemoryProbe probe({kMarker, rec.b64_needle});
  for (const auto* bytes : {&*xml, &*bin}) {
    auto decoded =
        decode_plist(std::span<const std::uint8_t>(bytes->data(), bytes->size()), kMessageLimit);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, rec.value);
    decoded->wipe();
  }
  EXPECT_EQ(probe.hits(), 0u);
  rec.value.wipe();
}

TEST(PlistSecrets, WipeEmptiesTheWholeTree) {
  Record rec = pair_record();
  rec.value.wipe();
  EXPECT_EQ(rec.value, Value(Dictionary{}));
}

}  // namespace
}  // namespace lk::wire::plist
