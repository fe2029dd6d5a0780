#include "lk/store/snapshot/hashed_copy.hpp"

#include <vector>

#include "lk/base/thread.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/state_folder.hpp"
#include "lk/store/snapshot/kept_checks.hpp"

namespace lk::store {

namespace {

bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_part_file_name(std::string_view name) {
  return name.size() > kPartSuffix.size() &&
         equals_folded(name.substr(name.size() - kPartSuffix.size()), kPartSuffix);
}

Result<HashedCopy, StoreError> copy_file_hashed(const StoreFs &fs, const Path &source,
                                                const Path &target,
                                                const wire::CancelToken *cancel) {
  const Path part = part_path(target);
  // Removed rather than reopened: a link planted under the part file's name is
  // unlinked, and the new part file is created exclusively, never through a
  // link.
  if (auto r = remove_with_retry(fs, Removal::RemoveFile, part); !r)
    return make_unexpected(std::move(r.error()));
  auto reader = fs.open(source);
  if (!reader) return make_unexpected(store_io_error("open", source, std::move(reader.error())));
  auto writer = fs.create(part);
  if (!writer) return make_unexpected(store_io_error("create", part, std::move(writer.error())));

  auto fail = [&](StoreError e) -> Result<HashedCopy, StoreError> {
    writer->reset();
    (void)fs.remove_file(part);
    return make_unexpected(std::move(e));
  };

  Sha256 hasher;
  // One block per thread, reused: seeding copies many small files, and a fresh
  // 1 MiB buffer each would cost more than the copy.
  struct BlockTag {};
  auto& buf = base::per_thread<BlockTag, std::vector<std::uint8_t>>();
  if (buf.size() != kHashBlock) buf.resize(kHashBlock);
  std::uint64_t count = 0;
  for (;;) {
    if (cancel != nullptr && cancel->is_cancelled()) return fail(StoreError::Cancelled{});
    auto n = (*reader)->read(std::span<std::uint8_t>(buf));
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return fail(store_io_error("read", source, std::move(n.error())));
    }
    if (*n == 0) break;
    Bytes chunk(buf.data(), *n);
    hasher.update(chunk);
    if (auto w = (*writer)->write_all(chunk); !w)
      return fail(store_io_error("write", part, std::move(w.error())));
    count = saturating_add(count, *n);
  }
  if (auto s = (*writer)->sync(); !s)
    return fail(store_io_error("flush", part, std::move(s.error())));
  std::string digest = hex_digest(hasher.finish());
  writer->reset();
  reader->reset();
  if (auto r = rename_with_retry(fs, part, target); !r)
    return make_unexpected(std::move(r.error()));
  return HashedCopy{count, std::move(digest)};
}

Result<void, StoreError> copy_folder_hashed(const StoreFs &fs, const Path &source,
                                            const Path &target) {
  // Listed before the target is made, so a target inside the source is not
  // copied into itself at this level (the device-request layer refuses such
  // pairs outright).
  auto entries = fs.read_dir(source);
  if (!entries) return make_unexpected(store_io_error("list", source, std::move(entries.error())));
  if (auto r = fs.create_dir_all(target); !r)
    return make_unexpected(store_io_error("create", target, std::move(r.error())));
  for (const auto &e : *entries) {
    if (e.kind == EntryKind::File) {
      if (is_part_file_name(e.name)) continue;
      auto c = copy_file_hashed(fs, source / e.name, target / e.name);
      if (!c) return make_unexpected(std::move(c.error()));
    } else if (e.kind == EntryKind::Dir) {
      auto c = copy_folder_hashed(fs, source / e.name, target / e.name);
      if (!c) return c;
    }
  }
  return {};
}

namespace {

Result<std::uint64_t, StoreError> sweep(const StoreFs &fs, const Path &folder, bool skip_state) {
  auto entries = fs.read_dir(folder);
  if (!entries) return make_unexpected(store_io_error("list", folder, std::move(entries.error())));
  std::uint64_t total = 0;
  for (const auto &e : *entries) {
    if (e.kind == EntryKind::File) {
      if (!is_part_file_name(e.name)) continue;
      // A link probe that its maker holds is another program's, at work right now.
      if (is_link_probe_name(e.name)) {
        auto held = fs.lock_held(folder / e.name);
        if (!held || *held) continue;
      }
      if (auto r = remove_with_retry(fs, Removal::RemoveFile, folder / e.name); !r)
        return make_unexpected(std::move(r.error()));
      total = saturating_add(total, e.len);
    } else if (e.kind == EntryKind::Dir) {
      // The top level's own folders of the file system are not the store's to walk.
      if (skip_state && (equals_folded(e.name, kStateFolder) || is_file_system_folder(e)))
        continue;
      auto sub = sweep(fs, folder / e.name, false);
      if (!sub) return sub;
      total = saturating_add(total, *sub);
    }
  }
  return total;
}

}  // namespace

Result<std::uint64_t, StoreError> sweep_part_files(const StoreFs &fs, const Path &folder,
                                                   bool skip_state_folder) {
  return sweep(fs, folder, skip_state_folder);
}

Result<std::uint64_t, StoreError> folder_size(const StoreFs &fs, const Path &folder) {
  auto entries = fs.read_dir(folder);
  if (!entries) return make_unexpected(store_io_error("list", folder, std::move(entries.error())));
  std::uint64_t total = 0;
  for (const auto &e : *entries) {
    if (e.kind == EntryKind::File) {
      total = saturating_add(total, e.len);
    } else if (e.kind == EntryKind::Dir) {
      auto sub = folder_size(fs, folder / e.name);
      if (!sub) return sub;
      total = saturating_add(total, *sub);
    }
  }
  return total;
}

}  // namespace lk::store
