// The checks of a proposed base (B1 to B9) before a run seeds from it, and whether its files
// can be hard-linked into the destination. Only reads; the costly parts are remembered in the
// process's BaseCache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lk/store/base_cache.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/profile.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/store/snapshot/manifest_memo.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

// 0 "link_or_copy", 1 "copy", 2 "link".
enum class LinkPolicy : std::uint8_t { LinkOrCopy = 0, Copy = 1, Link = 2 };

// The base snapshot the host proposes.
struct BaseSpec {
  std::string snapshot_path;
  std::string snapshot_id;
  std::optional<std::string> keep_list;
  std::optional<std::string> created_at;
  friend bool operator==(const BaseSpec&, const BaseSpec&) = default;
};

struct BaseCheckContext {
  const StoreFs& fs;
  const BackupFolderFormat& format;
  Profile profile;
  std::string udid;
  std::shared_ptr<BaseCache> cache;  // may be null: nothing is looked up or remembered
  // The run's readings of Manifest.db files; may be null: the rows are read for this check only.
  ManifestMemo* memo = nullptr;
};

// What a run needs to know of an accepted base.
struct BaseInspection {
  BaseSpec spec;
  Path folder;     // the base folder as proposed
  Path data_root;  // where its metadata files and blobs are
  std::string status_uuid;
  ManifestHash manifest;
  KeptScan kept;
  bool links_possible = false;
};
using BaseView = BaseInspection;

// Why seeding must copy rather than link, in this order.
enum class CopyReason : std::uint8_t {
  Policy,
  NoLinkSupport,
  CrossVolume,
  RemoteVolume,
  CloudSync
};
[[nodiscard]] std::string_view variant_name(CopyReason reason);
// "policy", "no_link_support", ...
[[nodiscard]] std::string_view copy_reason_word(CopyReason reason);

// Links are asked of the destination's volume itself, by one made and removed in
// `links_probed_in` (the destination when not given), once nothing else rules them out: a
// volume can claim links that it refuses (a FUSE driver of a volume without them).
[[nodiscard]] Result<std::optional<CopyReason>, StoreError> copy_reason(
    const StoreFs& fs, const Path& destination, const Path& source_root, bool copy_by_policy,
    const Path* links_probed_in = nullptr);

// Whether a hard link can be made in `folder`, found by making one between two new files
// (named as is_link_probe_name says) and removing both. None when it cannot be told there: the
// folder cannot be written, or the link failed for another reason than the volume's.
[[nodiscard]] std::optional<bool> hard_links_work_in(const StoreFs& fs, const Path& folder);

// How one kept file of the base at `data_root`, found as `st`, stands against its row: B7 when
// it is missing or has another length (but for a SQLite file, which may have grown), B8 when it
// is empty while its row has bytes; none when it serves.
[[nodiscard]] std::optional<KeptRefusal> kept_file_fault(const StoreFs& fs, const Path& data_root,
                                                         const RowFacts& row, std::string_view id,
                                                         const std::optional<FileStat>& st);

// The kept files of a base against its rows: a KeptScan, or a B7/B8 refusal. With `lengths`,
// each kept file's length as found, in the order of the ids.
[[nodiscard]] Result<KeptOutcome, StoreError> scan_base_kept_files(
    const StoreFs& fs, const Path& data_root, const ManifestRowMap& rows,
    const wire::CancelToken& cancel, std::vector<ManifestMemo::RowLength>* lengths = nullptr);

[[nodiscard]] Result<BaseInspection, StoreError> check_base(
    const BaseCheckContext& context, const BaseSpec& spec, const Path& destination,
    LinkPolicy policy, std::uint64_t critical_free_bytes, const wire::CancelToken& cancel);

// What the check of `data_root` as a base would find of its kept files, from a listing of its
// blob folders that a passed verification relied on: its scan and the cache key of the folder
// as it is now. None where the check would refuse the base, or
// where no key can be made.
struct VerifiedBase {
  BaseKey key;
  KeptScan scan;
};
[[nodiscard]] std::optional<VerifiedBase> verified_base_facts(
    const StoreFs& fs, const Path& data_root, const Profile& profile, const ManifestRowMap& rows,
    const ManifestMemo::BlobListing& listing);

// One path component that cannot name anything but an entry of its folder: not empty, not
// "." or "..", without '/', '\\', ':' or NUL.
[[nodiscard]] bool is_safe_component(std::string_view name);

// The failure of reading a base's Manifest.db rows: a cancel (or a failure while the token is
// cancelled) stays a cancel; anything else refuses the base (B5), naming the file.
[[nodiscard]] StoreError base_manifest_failure(StoreError error, const wire::CancelToken* cancel);

}  // namespace lk::store
