// Device values passed to the host as JSON, and the result objects of the device methods.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lk/lockdown/client.hpp"
#include "lk/sidecar/plist_json.hpp"
#include "lk/sidecar/results.hpp"

namespace lk::sidecar {
namespace {

using base::Json;
using wire::plist::Dictionary;
using wire::plist::Value;

// Comparing the dumped text also pins key order and number format, which comparing Json values
// would not.
std::string written(const Json& j) { return j.dump(); }

TEST(PlistJson, EveryKind) {
  struct Row {
    Value value;
    std::string json;
  };
  // Bytes become padded base64, so 1, 2, 3 gives "AQID" and 0xFF gives "/w==". Date 0 is the plist
  // epoch, the start of 2001. NaN and the infinities have no JSON number and become null, also
  // inside a date. The integer rows sit at the ends of the unsigned and signed 64-bit ranges,
  // where a detour through double would lose digits.
  std::vector<Row> rows = {
      {Value(true), "true"},
      {Value(wire::plist::Data{1, 2, 3}), R"("AQID")"},
      {Value(wire::plist::Data{0xFF}), R"("/w==")"},
      {Value(wire::plist::Data{}), R"("")"},
      {Value(wire::plist::Date{0}), R"("2001-01-01T00:00:00.000Z")"},
      {Value(wire::plist::Date{std::numeric_limits<double>::infinity()}), "null"},
      {Value(2.5), "2.5"},
      {Value(std::nan("")), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
      {Value(std::int64_t{-1}), "-1"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(std::int64_t{INT64_MIN}), "-9223372036854775808"},
      {Value(wire::plist::Uid{7}), "7"},
      {Value("text"), R"("text")"},
      {Value(wire::plist::Array{Value(1), Value("a")}), R"([1,"a"])"},
  };
  for (const auto& r : rows) EXPECT_EQ(written(plist_to_json(r.value)), r.json) << r.json;
}

TEST(PlistJson, DictionariesAreWrittenInKeyOrderAndEncryptionKeepsTheDomain) {
  // The keys are listed out of order at both levels, so the sorted output below is not just the
  // order of insertion.
  Dictionary domain{{"WillEncrypt", Value(true)},
                    {"RequiresEncryption", Value(false)},
                    {"Date", Value(wire::plist::Date{0})},
                    {"Nested", Value(Dictionary{{"b", Value(1)}, {"a", Value(2)}})}};
  EXPECT_EQ(written(plist_dict_to_json(domain)),
            R"({"Date":"2001-01-01T00:00:00.000Z","Nested":{"a":2,"b":1},"RequiresEncryption":false,"WillEncrypt":true})");
  EXPECT_EQ(written(plist_dict_to_json(Dictionary{})), "{}");

  lockdown::BackupEncryption on = lockdown::LockdownClient::read_backup_encryption(&domain);
  Encryption e = encryption_from_reading(on);
  EXPECT_EQ(e.state, EncryptionState::On);
  EXPECT_EQ(e.source, EncryptionSource::WillEncrypt);
  EXPECT_EQ(e.required_by_policy, false);
  // The second argument is the "stale" value. encryption_json, used below, writes the same object
  // without that key.
  EXPECT_EQ(written(encryption_result(e, false)),
            R"({"raw":{"Date":"2001-01-01T00:00:00.000Z","Nested":{"a":2,"b":1},"RequiresEncryption":false,)"
            R"("WillEncrypt":true},"requiredByPolicy":false,"source":"will_encrypt","stale":false,"state":"on"})");
  // A null pointer stands for no domain at all: raw is empty and the state is unknown. The empty
  // dictionary further down is a domain that was read, and keeps raw as {} instead of null.
  Encryption none = encryption_from_reading(lockdown::LockdownClient::read_backup_encryption(nullptr));
  EXPECT_FALSE(none.raw);
  EXPECT_EQ(written(encryption_json(none)), R"({"raw":null,"requiredByPolicy":null,"source":null,"state":"unknown"})");
  Dictionary empty;
  EXPECT_EQ(encryption_from_reading(lockdown::LockdownClient::read_backup_encryption(&empty)).raw, Json::object());
}

TEST(Results, DeviceInfoKeysPresentOnlyWhenKnown) {
  DeviceInfoAnswer a;
  a.udid = "u";
  a.trust = TrustState::NotTrusted;
  // With no lockdown error the "lockdownError" key is left out, not written as null. The storage
  // keys are left out likewise, whereas "encryption" and "facts" are written as null.
  a.trust_detail = TrustDetail{TrustReason::NoPairRecord, std::nullopt};
  Json j = device_info_result(a);
  EXPECT_EQ(written(j),
            R"({"certificateMismatch":false,"encryption":null,"facts":null,"stale":false,"trust":"not_trusted",)"
            R"("trustDetail":{"reason":"no_pair_record"},"udid":"u"})");
  a.trust_detail = TrustDetail{TrustReason::InvalidHostId, "InvalidHostID"};
  a.used_storage_bytes = 10;
  a.free_storage_bytes = 20;
  j = device_info_result(a);
  EXPECT_EQ(j["trustDetail"], (Json{{"lockdownError", "InvalidHostID"}, {"reason", "invalid_host_id"}}));
  EXPECT_EQ(j["usedStorageBytes"], 10);
  EXPECT_EQ(j["freeStorageBytes"], 20);
}

TEST(Results, DiskUsageNumbers) {
  // A missing argument leaves its key out of the dictionary, so absent and zero can be tested
  // apart.
  auto usage = [](std::optional<std::int64_t> total, std::optional<std::int64_t> available) {
    Dictionary d;
    if (total) d.insert_or_assign("TotalDataCapacity", Value(*total));
    if (available) d.insert_or_assign("AmountDataAvailable", Value(*available));
    return storage_from_disk_usage(Value(std::move(d)));
  };
  // The pair is used, then free: 100 - 30 = 70 used and 30 free.
  EXPECT_EQ(usage(100, 30), (std::pair<std::uint64_t, std::uint64_t>(70, 30)));
  EXPECT_EQ(usage(100, 100), (std::pair<std::uint64_t, std::uint64_t>(0, 100)));
  EXPECT_FALSE(usage(0, 0));
  // More free than total would make the used size 10 - 20 = -10, which the unsigned result cannot
  // hold, so there is no answer.
  EXPECT_FALSE(usage(10, 20));
  EXPECT_FALSE(usage(10, std::nullopt));
  EXPECT_FALSE(usage(-1, 0));
  // Not a dictionary at all; the reader returns nothing.
  EXPECT_FALSE(storage_from_disk_usage(Value(std::uint64_t{1} << 63)));
}

}  // namespace
}  // namespace lk::sidecar
