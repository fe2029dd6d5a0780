/*
 * Reads sibling folders ahead of the caller on a few helper threads and packs each listing into
 * one string of names plus small entries. Helpers and caller claim folders in order from the
 * shared next_ under mutex_, read them with the lock released, and store the result under the
 * claimed index. take() hands a result out and makes room again, since helpers pause once held_
 * reaches held_cap_.
 */
#include "lk/store/fs/folder_listings.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "lk/base/thread.hpp"
#include "lk/store/fs/path_text.hpp"

namespace lk::store {

// The total is checked first so that each 32-bit offset fits. Names "ab" and "cde" become names_
// "abcde" with offsets 0 and 2.
Result<CompactListing, IoError> CompactListing::of(std::vector<DirEntry> entries) {
  CompactListing out;
  std::size_t total = 0;
  for (const DirEntry& e : entries) total += e.name.size();
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    return make_unexpected(
        IoError::custom(IoErrorKind::Other, "the folder's names exceed 4 GiB"));
  }
  out.names_.reserve(total);
  out.entries_.reserve(entries.size());
  for (const DirEntry& e : entries) {
    // A name is at most a few hundred bytes on every system the store runs on.
    if (e.name.size() > std::numeric_limits<std::uint16_t>::max()) {
      return make_unexpected(IoError::custom(IoErrorKind::InvalidInput, "a name is too long"));
    }
    out.entries_.push_back(Entry{e.len, static_cast<std::uint32_t>(out.names_.size()),
                                 static_cast<std::uint16_t>(e.name.size()), e.kind});
    out.names_ += e.name;
  }
  return out;
}

FolderListings::FolderListings(const StoreFs& fs, Path parent, std::vector<std::string> names,
                               const wire::CancelToken* cancel, unsigned helpers,
                               std::size_t held_entries)
    : fs_(fs),
      parent_(std::move(parent)),
      names_(std::move(names)),
      cancel_(cancel),
      held_cap_(held_entries),
      slots_(names_.size(), Slot::Waiting),
      results_(names_.size(), CompactListing{}) {
  // At most one helper for two folders: 5 names allow 2, and 1 name allows none, leaving the work
  // to take().
  const auto wanted = std::min<std::size_t>(helpers, names_.size() / 2);
  for (std::size_t i = 0; i < wanted; ++i) {
    // One that cannot start leaves its share to the others and to the caller.
    auto thread = base::spawn_named("lk-store-list", [this] { serve(); });
    if (thread) helpers_.push_back(std::move(*thread));
  }
}

FolderListings::~FolderListings() {
  {
    // Set under the mutex, so a helper about to wait on room_ cannot miss it. One in the middle of
    // a read finishes that folder before its join returns.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  for (auto& t : helpers_) t.join();
}

bool FolderListings::list_next(std::unique_lock<std::mutex>& lock) {
  if (stop_ || next_ >= names_.size()) return false;
  const std::size_t i = next_++;
  slots_[i] = Slot::Listing;
  // The slow read runs unlocked so that others can claim folders meanwhile; marking slot i Listing
  // first keeps them off it.
  lock.unlock();
  auto listed = fs_.read_dir(parent_ / path_from_utf8(names_[i]));
  Result<CompactListing, IoError> result =
      listed ? CompactListing::of(std::move(*listed))
             : Result<CompactListing, IoError>(make_unexpected(std::move(listed.error())));
  lock.lock();
  if (result) held_ += result->size();
  results_[i] = std::move(result);
  slots_[i] = Slot::Listed;
  listed_.notify_all();
  return true;
}

void FolderListings::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The caller lists for itself what it reaches first, so a helper waiting here holds up
    // nothing.
    room_.wait(lock, [&] { return stop_ || next_ >= names_.size() || held_ < held_cap_; });
    if (cancel_ != nullptr && cancel_->is_cancelled()) return;
    if (!list_next(lock)) return;
  }
}

Result<CompactListing, IoError> FolderListings::take(std::size_t i) {
  std::unique_lock lock(mutex_);
  // Claims go in order, so the caller may list earlier folders before its own: with next_ at 0 and
  // no helpers, take(2) lists 0, 1 and 2. The cap does not hold it back.
  while (slots_[i] == Slot::Waiting) {
    if (!list_next(lock)) break;
  }
  listed_.wait(lock, [&] { return slots_[i] != Slot::Listing; });
  slots_[i] = Slot::Taken;
  if (results_[i]) {
    held_ -= results_[i]->size();
    room_.notify_all();
  }
  // Leaves an empty listing behind, which a second take of the same index would return.
  return std::exchange(results_[i], CompactListing{});
}

unsigned listing_helpers() {
  // Zero means the count is unknown and gives one helper; 1 gives none, 2 gives one, 4 or more
  // give three.
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors <= 1) return processors == 0 ? 1 : 0;
  return std::min(processors - 1, 3U);
}

}  // namespace lk::store
