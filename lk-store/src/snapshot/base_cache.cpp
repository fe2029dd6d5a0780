/*
 * Keeps in memory what earlier checks learned about a base, so that a later check can skip the
 * costly ones. Entries are found by a key made of the normalized root, the profile and the stamps
 * of Manifest.db and Status.plist; once a stamp changes, the old entry no longer matches. The
 * narrow remember functions go through remember, which merges one fact into the entry for the key,
 * while lookup hands back the facts gathered so far. They share one locked list with the latest
 * use at the front, so the back is what goes when it is full.
 */
#include "lk/store/base_cache.hpp"

#include "lk/store/fs/file_ops.hpp"

namespace lk::store {

base::FmtResult Stamp::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "Stamp").field("len", len).field("modified", modified).finish();
}

base::FmtResult BaseKey::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "BaseKey")
      .field("data_root", path_text(data_root))
      .field("profile", profile.id)
      .field("manifest_db", manifest_db)
      .field("status_plist", status_plist)
      .finish();
}

base::FmtResult KeptScan::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "KeptScan")
      .field("kept_files", kept_files)
      .field("kept_bytes", kept_bytes)
      .field("manifest_files", manifest_files)
      .finish();
}

base::FmtResult KeptRefusal::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "KeptRefusal").field("check", check).field("detail", detail).finish();
}

base::FmtResult ManifestHash::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "ManifestHash").field("len", len).field("sha256", sha256).finish();
}

base::FmtResult BaseFacts::describe(base::Formatter& f) const {
  // Prints None for an empty optional, otherwise whichever alternative the variant holds, a scan
  // or a refusal.
  auto kept_view = base::DescribeWith{[this](base::Formatter& g) -> base::FmtResult {
    if (!kept) return g.write("None");
    return std::visit([&](const auto& k) { return base::describe_to(g, k); }, *kept);
  }};
  return base::DebugStruct(f, "BaseFacts")
      .field("quick_check_passed", quick_check_passed)
      .field("kept", kept_view)
      .field("manifest_hash", manifest_hash)
      .finish();
}

std::optional<BaseKey> base_cache_key(const Path& data_root, const Profile& profile,
                                      const FileStat& manifest_db, const FileStat& status_plist) {
  // A length alone cannot tell a rewritten file from the old one, so without both times there is
  // no key and the caller goes uncached.
  if (!manifest_db.modified || !status_plist.modified) return std::nullopt;
  return BaseKey{normalize_path_text(data_root), profile,
                 Stamp{manifest_db.len, *manifest_db.modified},
                 Stamp{status_plist.len, *status_plist.modified}};
}

BaseFacts BaseCache::lookup(const BaseKey& key) {
  auto now = clock_();
  auto s = state_.lock();
  // Expiry runs before the search, so an entry past its age is not returned as a hit; one aged
  // exactly kMaxAgeSeconds already goes.
  std::erase_if(s->entries, [&](const Entry& e) {
    if (e.stored > now) return false;  // an age that cannot be computed keeps the entry
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - e.stored).count();
    return age >= kMaxAgeSeconds;
  });
  for (auto it = s->entries.begin(); it != s->entries.end(); ++it) {
    if (it->key == key) {
      ++s->hits;
      // Moved out before the erase, which destroys the element, then put in front as the latest
      // used.
      Entry hit = std::move(*it);
      s->entries.erase(it);
      s->entries.push_front(std::move(hit));
      return s->entries.front().facts;
    }
  }
  ++s->misses;
  return {};
}

void BaseCache::remember(const BaseKey& key, const std::function<void(BaseFacts&)>& update) {
  auto now = clock_();
  auto s = state_.lock();
  Entry entry{key, {}, now};
  for (auto it = s->entries.begin(); it != s->entries.end(); ++it) {
    if (it->key == key) {
      // The old entry keeps its first stored time: adding a fact does not make the earlier ones
      // live longer.
      entry = std::move(*it);
      s->entries.erase(it);
      break;
    }
  }
  // Runs with the state lock held, so a callback should only touch the facts it is given.
  update(entry.facts);
  s->entries.push_front(std::move(entry));
  while (s->entries.size() > kCapacity) s->entries.pop_back();
}

void BaseCache::remember_manifest_hash(const BaseKey& key, ManifestHash hash) {
  remember(key, [&](BaseFacts& f) { f.manifest_hash = hash; });
}

void BaseCache::remember_quick_check(const BaseKey& key) {
  remember(key, [](BaseFacts& f) { f.quick_check_passed = true; });
}

void BaseCache::remember_kept(const BaseKey& key, KeptOutcome outcome) {
  remember(key, [&](BaseFacts& f) { f.kept = outcome; });
}

void BaseCache::remember_verified(const BaseKey& key, KeptScan scan) {
  remember(key, [&](BaseFacts& f) { f.kept = std::move(scan); });
}

void BaseCache::forget(const Path& data_root) {
  auto root = normalize_path_text(data_root);
  auto s = state_.lock();
  // Matches the root alone, so entries for every profile and stamp of that folder go.
  std::erase_if(s->entries, [&](const Entry& e) { return e.key.data_root == root; });
}

base::FmtResult BaseCache::Entry::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "Entry")
      .field("key", key)
      .field("facts", facts)
      .field("stored", base::InstantView{stored})
      .finish();
}

base::FmtResult BaseCache::State::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "State")
      .field("entries", entries)
      .field("hits", hits)
      .field("misses", misses)
      .finish();
}

base::FmtResult BaseCache::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "BaseCache").field("inner", state_).finish();
}

}  // namespace lk::store
