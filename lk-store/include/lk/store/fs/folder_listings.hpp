// The folders of one parent listed by a few threads at once while the caller works on (the
// blob folders of a snapshot are 256 listings of a stat per file: the caller decodes a
// Manifest.db meanwhile, then walks them in order).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lk/store/fs/store_fs.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

// A folder's entries as read_dir gives them (in its order), without their times: the names in
// one block, so a listing taken ahead costs a few bytes beyond its names.
class CompactListing {
 public:
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] std::string_view name(std::size_t i) const {
    return std::string_view(names_).substr(entries_[i].name_at, entries_[i].name_size);
  }
  [[nodiscard]] std::uint64_t len(std::size_t i) const { return entries_[i].len; }
  [[nodiscard]] EntryKind kind(std::size_t i) const { return entries_[i].kind; }

  [[nodiscard]] static Result<CompactListing, IoError> of(std::vector<DirEntry> entries);

 private:
  struct Entry {
    std::uint64_t len = 0;
    std::uint32_t name_at = 0;
    std::uint16_t name_size = 0;
    EntryKind kind = EntryKind::File;
  };
  std::string names_;
  std::vector<Entry> entries_;
};

// Lists `parent / names[i]` for every i, in order, on at most `helpers` threads beside the
// caller; take(i) hands out a listing once. A listing no helper has begun is taken by the caller
// itself, so nothing waits on a helper that could not start or has no processor. Helpers begin
// no further folder while `held_entries` entries wait untaken, which bounds the memory a
// listing ahead costs. The destructor stops the helpers at their next folder and waits for them.
class FolderListings {
 public:
  static constexpr std::size_t kHeldEntries = 16384;

  FolderListings(const StoreFs& fs, Path parent, std::vector<std::string> names,
                 const wire::CancelToken* cancel, unsigned helpers,
                 std::size_t held_entries = kHeldEntries);
  ~FolderListings();
  FolderListings(const FolderListings&) = delete;
  FolderListings& operator=(const FolderListings&) = delete;

  [[nodiscard]] std::size_t size() const { return names_.size(); }
  [[nodiscard]] const std::string& name(std::size_t i) const { return names_[i]; }
  // The listing of names[i] (read_dir's answer, an absent folder listing empty).
  [[nodiscard]] Result<CompactListing, IoError> take(std::size_t i);

 private:
  enum class Slot : std::uint8_t { Waiting, Listing, Listed, Taken };

  // Lists the next folder no one has begun; false when there is none (or the work stopped).
  bool list_next(std::unique_lock<std::mutex>& lock);
  void serve();

  const StoreFs& fs_;
  Path parent_;
  std::vector<std::string> names_;
  const wire::CancelToken* cancel_;
  std::mutex mutex_;
  std::condition_variable listed_;
  std::condition_variable room_;  // helpers wait here while too much is held
  std::size_t held_cap_;
  std::size_t held_ = 0;  // entries listed and not yet taken
  std::vector<Slot> slots_;
  std::vector<Result<CompactListing, IoError>> results_;
  std::size_t next_ = 0;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

// Helpers worth starting beside the caller: one fewer than the processors, at most 3.
[[nodiscard]] unsigned listing_helpers();

}  // namespace lk::store
