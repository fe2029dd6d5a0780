#include "lk/store/fs/folder_sync.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "lk/base/log.hpp"
#include "lk/store/fs/path_text.hpp"

namespace lk::store {
namespace {

constexpr std::string_view kTarget = "lk_store::util";

// Once per volume for the process: such a volume answers so for every folder of every run on it,
// and what the host must learn is only that this destination cannot make names durable.
void tell_folders_unflushable(const StoreFs& fs, const Path& folder, const IoError& error) {
  static std::mutex mutex;
  static std::set<std::uint64_t> told;
  auto volume = fs.volume_info(folder);
  {
    std::lock_guard lock(mutex);
    if (!told.insert(volume ? volume->serial : 0).second) return;
  }
  LK_WARN(kTarget, "this volume cannot flush folders: new names may not survive a power loss",
          {"folder", path_text(folder)}, {"error", error.display()});
}

void keep_first(std::optional<StoreError>& first, StoreError e) {
  if (!first) first = std::move(e);
}

void sync_folder_tree(const StoreFs& fs, const Path& folder, std::optional<StoreError>& first) {
  auto entries = fs.read_dir(folder);
  if (!entries) {
    keep_first(first, store_io_error("list", folder, std::move(entries.error())));
  } else {
    for (const DirEntry& e : *entries) {
      if (e.kind != EntryKind::Dir) continue;
      const Path sub = folder / e.name;
      if (e.name.size() == 2) {
        if (auto s = sync_folder_names(fs, sub); !s) keep_first(first, std::move(s.error()));
      } else {
        sync_folder_tree(fs, sub, first);
      }
    }
  }
  if (auto s = sync_folder_names(fs, folder); !s) keep_first(first, std::move(s.error()));
}

}  // namespace

bool cannot_flush_folders(const IoError& error) {
  // EINVAL and ENOTSUP (ERROR_INVALID_FUNCTION and the like on Windows): nothing was tried, so
  // nothing was lost; an I/O error or a full disk is a flush that failed.
  return classify_io_error(error) == IoClass::Unsupported ||
         error.kind == IoErrorKind::InvalidInput;
}

Result<void, StoreError> sync_folder_names(const StoreFs& fs, const Path& folder) {
  auto s = fs.sync(folder);
  if (s) return {};
  if (cannot_flush_folders(s.error())) {
    tell_folders_unflushable(fs, folder, s.error());
    return {};
  }
  return make_unexpected(store_io_error("flush", folder, std::move(s.error())));
}

Result<void, StoreError> sync_names_beneath(const StoreFs& fs, const Path& folder) {
  // A volume sync that fails may be another program's lost write; the folders then answer for
  // themselves.
  if (fs.sync_volume(folder)) return {};
  std::optional<StoreError> first;
  sync_folder_tree(fs, folder, first);
  if (folder.has_parent_path()) {
    if (auto s = sync_folder_names(fs, folder.parent_path()); !s)
      keep_first(first, std::move(s.error()));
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
    auto s = sync_folder_names(fs, folder);
    if (!s) {
      const auto* io = s.error().get_if<StoreError::Io>();
      if (io == nullptr || classify_io_error(io->source) != IoClass::NotFound)
        keep_first(first, std::move(s.error()));
    }
  }
  if (first) return make_unexpected(std::move(*first));
  return {};
}

}  // namespace lk::store
