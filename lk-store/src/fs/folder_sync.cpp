#include "lk/store/fs/folder_sync.hpp"

#include <algorithm>
#include <optional>

namespace lk::store {
namespace {

void keep_first(std::optional<StoreError>& first, StoreError e) {
  if (!first) first = std::move(e);
}

void sync_folder_tree(const StoreFs& fs, const Path& folder, std::optional<StoreError>& first) {
  auto entries = fs.read_dir(folder);
  if (!entries) {
    keep_first(first, store_io_error("list", folder, std::move(entries.error())));
  } else {
    for (const DirEntry& e : *entries) {
      if (e.kind != EntryKind::Dir || e.is_reparse_point) continue;
      const Path sub = folder / e.name;
      if (e.name.size() == 2) {
        if (auto s = fs.sync(sub); !s)
          keep_first(first, store_io_error("flush", sub, std::move(s.error())));
      } else {
        sync_folder_tree(fs, sub, first);
      }
    }
  }
  if (auto s = fs.sync(folder); !s)
    keep_first(first, store_io_error("flush", folder, std::move(s.error())));
}

}  // namespace

Result<void, StoreError> sync_names_beneath(const StoreFs& fs, const Path& folder) {
  // A volume sync that fails may be another program's lost write; the folders then answer for
  // themselves.
  if (fs.sync_volume(folder)) return {};
  std::optional<StoreError> first;
  sync_folder_tree(fs, folder, first);
  if (folder.has_parent_path()) {
    const Path parent = folder.parent_path();
    if (auto s = fs.sync(parent); !s)
      keep_first(first, store_io_error("flush", parent, std::move(s.error())));
  }
  if (first) return make_unexpected(std::move(*first));
  return {};
}

Result<void, StoreError> sync_changed_folders(const StoreFs& fs, std::vector<Path> folders,
                                              const Path& volume) {
  // By text: a batch of moves lists hundreds of folders, and paths compare by components.
  std::sort(folders.begin(), folders.end(),
            [](const Path& a, const Path& b) { return a.native() < b.native(); });
  folders.erase(std::unique(folders.begin(), folders.end(),
                            [](const Path& a, const Path& b) { return a.native() == b.native(); }),
                folders.end());
  if (folders.empty()) return {};
  if (folders.size() > kFolderSyncsOneByOne && fs.sync_volume(volume)) return {};
  std::stable_sort(folders.begin(), folders.end(), [](const Path& a, const Path& b) {
    return a.native().size() > b.native().size();
  });
  std::optional<StoreError> first;
  for (const Path& folder : folders) {
    auto s = fs.sync(folder);
    if (!s && classify_io_error(s.error()) != IoClass::NotFound)
      keep_first(first, store_io_error("flush", folder, std::move(s.error())));
  }
  if (first) return make_unexpected(std::move(*first));
  return {};
}

}  // namespace lk::store
