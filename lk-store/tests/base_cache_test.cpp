/*
 * Drives the cache with a hand-set clock and checks what lookup returns, what counts and size
 * report, and which entries remain. Facts go in through the remember calls under a key made of
 * root, profile and two file stamps, and lookup hands back whatever is held under that exact key.
 * Age, the limit of four entries and forget each remove entries, and each has its own test here.
 */
#include "lk/store/base_cache.hpp"

#include <gtest/gtest.h>

#include "lk/store/fs/file_ops.hpp"

namespace lk::store {
namespace {

using namespace std::chrono_literals;

// The function from fn reads this object through its captured pointer, so the clock must outlive
// the cache and stay where it is. Each test therefore declares it first.
struct FakeClock {
  base::Instant now = base::Instant{} + 1000h;
  BaseCache::Clock fn() {
    return [this] { return now; };
  }
};

// Two keys are equal when root and status_modified are, since the other parts are fixed here.
BaseKey key(std::string root, std::uint64_t status_modified = 1) {
  // As base_cache_key makes it: "/a" is "c:/a" on Windows.
  return BaseKey{normalize_path_text(Path(root)), Profile{}, Stamp{100, base::SystemTime{5}},
                 Stamp{10, base::SystemTime{status_modified}}};
}

TEST(BaseCache, EntriesLiveSixHundredSecondsFromWhenTheyWereMade) {
  FakeClock clock;
  BaseCache cache(clock.fn());
  cache.remember_quick_check(key("/a"));
  clock.now += 599s;
  EXPECT_TRUE(cache.lookup(key("/a")).quick_check_passed);
  // A hit does not renew the entry.
  clock.now += 1s;
  EXPECT_FALSE(cache.lookup(key("/a")).quick_check_passed);
  EXPECT_EQ(cache.size(), 0u);
  auto counts = cache.counts();
  EXPECT_EQ(counts.hits, 1u);
  EXPECT_EQ(counts.misses, 1u);
}

TEST(BaseCache, HoldsFourMostRecentlyUsed) {
  FakeClock clock;
  BaseCache cache(clock.fn());
  // From least to most recently used this gives /1, /2, /3, /4. The hit turns it into /2, /3, /4,
  // /1, and adding /5 drops /2.
  for (auto r : {"/1", "/2", "/3", "/4"}) cache.remember_quick_check(key(r));
  // A hit moves /1 ahead of the newer ones, so /2 is the one pushed out.
  EXPECT_TRUE(cache.lookup(key("/1")).quick_check_passed);
  cache.remember_quick_check(key("/5"));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_TRUE(cache.lookup(key("/1")).quick_check_passed);
  EXPECT_FALSE(cache.lookup(key("/2")).quick_check_passed);
  for (auto r : {"/3", "/4", "/5"}) EXPECT_TRUE(cache.lookup(key(r)).quick_check_passed) << r;
  for (auto r : {"/6", "/7", "/8", "/9"}) cache.remember_quick_check(key(r));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_FALSE(cache.lookup(key("/1")).quick_check_passed);
}

TEST(BaseCache, ChangedStampsMissAndForgetDropsEveryStampOfARoot) {
  FakeClock clock;
  BaseCache cache(clock.fn());
  cache.remember_manifest_hash(key("/a"), ManifestHash{100, "ab"});
  cache.remember_kept(key("/a"), KeptScan{1, 2, 3});
  cache.remember_quick_check(key("/a", 2));
  cache.remember_quick_check(key("/b"));
  auto facts = cache.lookup(key("/a"));
  ASSERT_TRUE(facts.manifest_hash);
  EXPECT_EQ(facts.manifest_hash->sha256, "ab");
  EXPECT_EQ(facts.kept, KeptOutcome(KeptScan{1, 2, 3}));
  EXPECT_FALSE(facts.quick_check_passed);  // that was remembered under another stamp
  // A newer Status.plist (same length, other time) is another key.
  EXPECT_EQ(cache.lookup(key("/a", 7)), BaseFacts{});

  // Takes a path and no stamps, so both entries of /a go, those with times 1 and 2, and /b is
  // left.
  cache.forget(Path("/a"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.lookup(key("/b")).quick_check_passed);
}

TEST(BaseCache, KeysNeedBothModificationTimes) {
  FileStat with{10, base::SystemTime{3}, false, EntryKind::File};
  FileStat without{10, std::nullopt, false, EntryKind::File};
  EXPECT_TRUE(base_cache_key("/x", Profile{}, with, with));
  EXPECT_FALSE(base_cache_key("/x", Profile{}, without, with));
  EXPECT_FALSE(base_cache_key("/x", Profile{}, with, without));
}

TEST(BaseCache, DescribesItsEntries) {
  FakeClock clock;
  BaseCache cache(clock.fn());
  cache.remember_kept(key("/a"), KeptRefusal{BaseCheck::B8NoPlaceholders, "x"});
  auto text = base::describe_string(cache);
  EXPECT_NE(text.find("BaseKey"), std::string::npos) << text;
  EXPECT_NE(text.find("B8NoPlaceholders"), std::string::npos) << text;
  EXPECT_NE(text.find("MessagesV1"), std::string::npos) << text;
}

}  // namespace
}  // namespace lk::store
