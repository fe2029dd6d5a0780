// Seeding a new snapshot folder from the base: hard links where the volumes
// allow them, hashed copies where they do not. The base is only ever read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/record.hpp"
#include "lk/store/snapshot/base_check.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

struct SeedContext {
  const StoreFs& fs;
  std::uint64_t critical_free_bytes = 0;
  LinkPolicy link_policy = LinkPolicy::LinkOrCopy;
};

// The snapshot folder is root / name.
struct SeedTarget {
  Path root;
  std::string name;
  [[nodiscard]] Path folder() const { return root / name; }
};

// The whole seeding's decision: true links, false copies. Only ever turns from
// links to copies.
using SeedLinks = bool;

[[nodiscard]] Result<SeedLinks, StoreError> choose_seed_method(const SeedContext& context,
                                                               const SeedTarget& target,
                                                               const Path& base_folder);

// The rows the profile keeps, in the map's order; callers sort them by file id.
[[nodiscard]] std::vector<const RowFacts*> collect_seed_entries(const ManifestRowMap& rows);

struct SeededFile {
  Record::Seeded record;
  std::uint64_t bytes = 0;
};

// Links or copies base_folder / prefix / id to the snapshot folder / prefix /
// id; the prefix folder must exist. An id that is not one safe path component
// is refused before anything is touched.
[[nodiscard]] Result<SeededFile, StoreError> seed_one_file(
    const SeedContext& context, const Path& base_folder, const SeedTarget& target,
    std::string_view file_id, SeedLinks& links, const wire::CancelToken* cancel = nullptr);

// The blob folder of one prefix, held open in the base and in the snapshot.
struct SeedFolders {
  std::string prefix;
  std::unique_ptr<FsFolder> base;
  std::unique_ptr<FsFolder> snapshot;
};

// Opens both blob folders of a prefix; none when either cannot be opened (missing, a link, not
// a folder), and the files of that prefix are then seeded by path.
[[nodiscard]] std::optional<SeedFolders> open_seed_folders(const StoreFs& fs,
                                                           const Path& base_folder,
                                                           const SeedTarget& target,
                                                           std::string_view prefix);

// seed_one_file with the prefix's folders held open: the stat and the link are one call each
// on the handles, without a walk from the root; everything else is as seed_one_file does it.
// Folders of another prefix, or none, are not used. With `checked_len`, the length the base's
// check found for the file in this very attempt (a regular file then), a link is made without a
// stat of its own; a copy still looks at the file first. With `row`, the base's row of the file:
// a file that its look finds other than the row says (as the base's check judges it) refuses
// the base (BaseRejected, B7 or B8) before anything is made.
[[nodiscard]] Result<SeededFile, StoreError> seed_one_file_in(
    const SeedContext& context, const Path& base_folder, const SeedTarget& target,
    const SeedFolders* folders, std::string_view file_id, SeedLinks& links,
    const wire::CancelToken* cancel = nullptr,
    std::optional<std::uint64_t> checked_len = std::nullopt, const RowFacts* row = nullptr);

// seed_one_file_in for a file that links at once, from the folders of its own prefix: its id
// one safe name, a regular file (of `checked_len`, else as a stat of it finds, and then of the
// length `row_size` when given), and the link made by the first call. Gives the linked file's
// length; anything else gives none, with nothing changed, and is seed_one_file_in's to decide.
// Safe to call for different files from several threads.
[[nodiscard]] std::optional<std::uint64_t> link_at_once(
    const SeedFolders& folders, std::string_view file_id, std::optional<std::uint64_t> checked_len,
    std::optional<std::uint64_t> row_size = std::nullopt);

// What seed_one_file_in gives for a file linked by link_at_once.
[[nodiscard]] SeededFile linked_seed(const SeedTarget& target, std::string_view file_id,
                                     std::uint64_t size);

}  // namespace lk::store
