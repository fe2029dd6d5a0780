// What is remembered about recently inspected bases, shared by every run of the process: the
// costly parts of a base check (Manifest.db's digest, SQLite's quick check, the kept-file
// scan). At most four entries, most recently used first, each valid for 600 s; the clock is
// a parameter so tests need no sleeping.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/base/sync.hpp"
#include "lk/base/time.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/profile.hpp"

namespace lk::store {

struct Stamp {
  std::uint64_t len = 0;
  base::SystemTime modified;
  friend bool operator==(const Stamp&, const Stamp&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct BaseKey {
  Path data_root;  // normalize_path_text of the base's data root
  Profile profile;
  Stamp manifest_db;
  Stamp status_plist;
  friend bool operator==(const BaseKey&, const BaseKey&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct KeptScan {
  std::uint64_t kept_files = 0;
  std::uint64_t kept_bytes = 0;
  std::uint64_t manifest_files = 0;
  friend bool operator==(const KeptScan&, const KeptScan&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

// A B7 or B8 refusal of the kept-file scan.
struct KeptRefusal {
  BaseCheck check = BaseCheck::B7KeptFiles;
  std::string detail;
  friend bool operator==(const KeptRefusal&, const KeptRefusal&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

using KeptOutcome = std::variant<KeptScan, KeptRefusal>;

struct ManifestHash {
  std::uint64_t len = 0;
  std::string sha256;
  friend bool operator==(const ManifestHash&, const ManifestHash&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct BaseFacts {
  bool quick_check_passed = false;
  std::optional<KeptOutcome> kept;
  std::optional<ManifestHash> manifest_hash;
  friend bool operator==(const BaseFacts&, const BaseFacts&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

// None when either file has no modification time.
[[nodiscard]] std::optional<BaseKey> base_cache_key(const Path& data_root, const Profile& profile,
                                                    const FileStat& manifest_db,
                                                    const FileStat& status_plist);

class BaseCache {
 public:
  static constexpr std::size_t kCapacity = 4;
  static constexpr std::int64_t kMaxAgeSeconds = 600;
  using Clock = std::function<base::Instant()>;

  explicit BaseCache(Clock clock = [] { return base::MonoClock::now(); })
      : clock_(std::move(clock)) {}

  // A copy of the remembered facts (empty when none); evicts entries 600 s old or older and
  // moves a hit to the front without renewing it.
  [[nodiscard]] BaseFacts lookup(const BaseKey& key);
  // Applies `update` to the key's facts (a new entry when none), which move to the front.
  void remember(const BaseKey& key, const std::function<void(BaseFacts&)>& update);
  void remember_manifest_hash(const BaseKey& key, ManifestHash hash);
  void remember_quick_check(const BaseKey& key);
  void remember_kept(const BaseKey& key, KeptOutcome outcome);
  // The facts a passed verification of the snapshot at the key's root found.
  void remember_verified(const BaseKey& key, KeptScan scan);
  // Drops every entry of this data root, whatever its stamps.
  void forget(const Path& data_root);

  struct Counts {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };
  [[nodiscard]] Counts counts() const {
    auto s = state_.lock();
    return {s->hits, s->misses};
  }
  [[nodiscard]] std::size_t size() const { return state_.lock()->entries.size(); }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  struct Entry {
    BaseKey key;
    BaseFacts facts;
    base::Instant stored;
    base::FmtResult describe(base::Formatter& f) const;
  };
  struct State {
    std::deque<Entry> entries;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    base::FmtResult describe(base::Formatter& f) const;
  };
  Clock clock_;
  base::Mutex<State> state_;
};

}  // namespace lk::store
