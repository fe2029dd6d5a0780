#include "lk/store/snapshot/seeding.hpp"

#include <fmt/format.h>

#include "lk/base/log.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/path_text.hpp"
#include "lk/store/snapshot/hashed_copy.hpp"

namespace lk::store {

namespace {

constexpr std::string_view kTarget = "lk_store::seed";

// Why a file id cannot name a file of its own in the snapshot folder, if it
// cannot.
std::optional<PathRefusal> refuse_component(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..")
    return PathRefusal{PathRefusal::Kind::EmptySegment};
  for (char c : piece) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0')
      return PathRefusal::forbidden(static_cast<unsigned char>(c));
  }
  return std::nullopt;
}

// Why a file id cannot name a file of its own in the snapshot folder, if it
// cannot. Its prefix folder is checked too: the id "..x" would live in "..".
std::optional<PathRefusal> refuse_file_id(std::string_view id) {
  if (auto r = refuse_component(id)) return r;
  auto prefix = blob_prefix(id);
  if (!prefix.empty()) return refuse_component(prefix);
  return std::nullopt;
}

Path seeded_place(const Path& folder, std::string_view id) { return blob_path(folder, id); }

std::string seeded_record_path(const SeedTarget& target, std::string_view id) {
  return fmt::format("{}/{}/{}", target.name, blob_prefix(id), id);
}

SeededFile linked_file(std::string record_path, std::uint64_t size) {
  return SeededFile{Record::Seeded{std::move(record_path), size, "link", std::nullopt}, size};
}

struct Identities {
  std::optional<FileIdentity> destination;
  std::optional<FileIdentity> source;
};

Identities identities(const StoreFs& fs, const Path& destination, const Path& source) {
  Identities out;
  if (auto d = fs.file_identity(destination)) out.destination = *d;
  if (auto s = fs.file_identity(source)) out.source = *s;
  return out;
}

}  // namespace

Result<SeedLinks, StoreError> choose_seed_method(const SeedContext& context,
                                                 const SeedTarget& target,
                                                 const Path& base_folder) {
  // Links are tried beside the snapshot folder, not in it: a probe that a process ending
  // leaves behind is then nothing the snapshot holds.
  auto reason = copy_reason(context.fs, target.folder(), base_folder,
                            context.link_policy == LinkPolicy::Copy, &target.root);
  if (!reason) return make_unexpected(std::move(reason.error()));
  if (!*reason) return true;
  if (context.link_policy == LinkPolicy::Link)
    return make_unexpected(StoreError::LinksUnsupported{});
  LK_INFO(kTarget, "seeding copies the base's files", {"reason", copy_reason_word(**reason)});
  return false;
}

std::vector<const RowFacts*> collect_seed_entries(const ManifestRowMap& rows) {
  std::vector<const RowFacts*> out;
  for (const RowFacts& row : rows) {
    if (row.kept) out.push_back(&row);
  }
  return out;
}

Result<SeededFile, StoreError> seed_one_file(const SeedContext& context, const Path& base_folder,
                                             const SeedTarget& target, std::string_view file_id,
                                             SeedLinks& links, const wire::CancelToken* cancel) {
  return seed_one_file_in(context, base_folder, target, nullptr, file_id, links, cancel);
}

std::optional<SeedFolders> open_seed_folders(const StoreFs& fs, const Path& base_folder,
                                             const SeedTarget& target, std::string_view prefix) {
  if (prefix.empty() || refuse_component(prefix)) return std::nullopt;
  const Path name = path_from_utf8(prefix);
  auto base = fs.open_folder(base_folder / name);
  if (!base) return std::nullopt;
  auto snapshot = fs.open_folder(target.folder() / name);
  if (!snapshot) return std::nullopt;
  return SeedFolders{std::string(prefix), std::move(*base), std::move(*snapshot)};
}

Result<SeededFile, StoreError> seed_one_file_in(const SeedContext& context, const Path& base_folder,
                                                const SeedTarget& target,
                                                const SeedFolders* folders,
                                                std::string_view file_id, SeedLinks& links,
                                                const wire::CancelToken* cancel,
                                                std::optional<std::uint64_t> checked_len,
                                                const RowFacts* row) {
  // The id comes from the base's Manifest.db: it must not climb out of either
  // folder.
  if (auto refused = refuse_file_id(file_id)) return make_unexpected(StoreError(*refused));
  // A prefix's open folders serve only the files of that prefix.
  if (folders != nullptr && blob_prefix(file_id) != folders->prefix) folders = nullptr;
  const StoreFs& fs = context.fs;
  // Paths are made only where a call or an error needs them: with the folders held open, a
  // linked file needs none.
  auto folder = [&] { return target.folder(); };
  auto source = [&] { return seeded_place(base_folder, file_id); };
  auto destination = [&] { return seeded_place(folder(), file_id); };
  std::string record_path = seeded_record_path(target, file_id);

  std::uint64_t size = checked_len.value_or(0);
  bool looked = false;
  auto look = [&]() -> Result<void, StoreError> {
    looked = true;
    auto st = folders ? folders->base->stat(file_id) : fs.stat(source());
    if (!st) return make_unexpected(store_io_error("stat", source(), std::move(st.error())));
    // The base as it is now, not as an earlier check found it: what the snapshot gets must be
    // what the base's rows say.
    if (row != nullptr) {
      if (auto fault = kept_file_fault(fs, base_folder, *row, file_id, *st))
        return make_unexpected(StoreError::BaseRejected{fault->check, std::move(fault->detail)});
    }
    // A FIFO, a device node or a link in the base is no backup file: a link to it would bring
    // it into the snapshot, and a copy could block in open() for ever.
    if (*st && (*st)->kind != EntryKind::File)
      return make_unexpected(store_io_error("open", source(), not_a_regular_file()));
    size = *st ? (*st)->len : 0;
    return {};
  };
  // The check found a regular file moments ago; a link needs no second look. One swapped since
  // is what the snapshot's verification finds in the folder's listing.
  if (!checked_len || !links) {
    if (auto r = look(); !r) return make_unexpected(std::move(r.error()));
  }

  auto linked = [&]() -> Result<SeededFile, StoreError> {
    return linked_file(std::move(record_path), size);
  };
  auto copy = [&]() -> Result<SeededFile, StoreError> {
    if (!looked) {
      if (auto r = look(); !r) return make_unexpected(std::move(r.error()));
    }
    auto free = fs.free_space(folder());
    if (!free)
      return make_unexpected(store_io_error("free space", folder(), std::move(free.error())));
    std::uint64_t left = free->available > size ? free->available - size : 0;
    if (left < context.critical_free_bytes)
      return make_unexpected(StoreError::CriticalSpace{free->available});
    auto copied = copy_file_hashed(fs, source(), destination(), cancel);
    if (!copied) return make_unexpected(std::move(copied.error()));
    return SeededFile{Record::Seeded{std::move(record_path), copied->size, "copy", copied->sha256},
                      copied->size};
  };
  // From the open folders a link is one call, without a walk from the root.
  auto link = [&]() -> Result<void, LinkFailure> {
    if (folders) return folders->base->hard_link(file_id, *folders->snapshot, file_id);
    return fs.hard_link(source(), destination());
  };

  if (!links) return copy();

  for (int round = 0;; ++round) {
    auto made = link();
    if (made) return linked();
    IoClass c = made.error().io_class;
    if (c == IoClass::CrossVolume || c == IoClass::TooManyLinks || c == IoClass::Unsupported) {
      if (context.link_policy == LinkPolicy::Link)
        return make_unexpected(StoreError::LinksUnsupported{});
      if (c == IoClass::Unsupported) links = false;
      return copy();
    }
    if (c != IoClass::AlreadyExists)
      return make_unexpected(store_io_error("link", destination(), std::move(made.error().source)));
    // Something is already there. Only a proven link of the source counts as
    // done: two unreadable identities prove nothing, so that file is replaced
    // like any other.
    auto ids = identities(fs, destination(), source());
    if (ids.destination && ids.source && *ids.destination == *ids.source) return linked();
    if (auto r = remove_with_retry(fs, Removal::RemoveFile, destination()); !r)
      return make_unexpected(std::move(r.error()));
    if (round > 0) return copy();
  }
}

std::optional<std::uint64_t> link_at_once(const SeedFolders& folders, std::string_view file_id,
                                          std::optional<std::uint64_t> checked_len,
                                          std::optional<std::uint64_t> row_size) {
  if (refuse_file_id(file_id) || blob_prefix(file_id) != folders.prefix) return std::nullopt;
  std::uint64_t size = 0;
  if (checked_len) {
    size = *checked_len;
  } else {
    auto st = folders.base->stat(file_id);
    if (!st || !*st || (*st)->kind != EntryKind::File) return std::nullopt;
    size = (*st)->len;
    if (row_size && size != *row_size) return std::nullopt;
  }
  if (!folders.base->hard_link(file_id, *folders.snapshot, file_id)) return std::nullopt;
  return size;
}

SeededFile linked_seed(const SeedTarget& target, std::string_view file_id, std::uint64_t size) {
  return linked_file(seeded_record_path(target, file_id), size);
}

}  // namespace lk::store
