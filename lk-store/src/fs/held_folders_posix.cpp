#include "held_folders_posix.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>

namespace lk::store::posix {
namespace {

// Ids are never reused, so a mark left by an ended round never passes for the current one;
// id 0 outside a round.
struct ThreadRound {
  std::uint64_t id = 0;
  unsigned depth = 0;
};
thread_local ThreadRound t_round;
std::atomic<std::uint64_t> g_last_round{0};

constexpr std::size_t kCapMax = 1024;

// An eighth of the descriptors the process may open, at most 1024: a phone's blobs spread
// over 256 folders, which a run walks to both in the staging folder and in the snapshot.
std::size_t cap_from_limit() {
  struct rlimit lim {};
  std::size_t n = 128;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    n = static_cast<std::size_t>(lim.rlim_cur) / 8;
  else if (lim.rlim_cur == RLIM_INFINITY)
    n = kCapMax;
  return std::clamp<std::size_t>(n, 8, kCapMax);
}

}  // namespace

// Rounds belong to the calling thread, whichever instance it uses.
void begin_check_round() {
  if (t_round.depth++ == 0) t_round.id = ++g_last_round;
}

void end_check_round() {
  if (t_round.depth == 0) return;
  if (--t_round.depth == 0) t_round.id = 0;
}

std::shared_ptr<const Fd> HeldFolders::find(std::string_view folder, std::size_t root_end) {
  const std::uint64_t round = t_round.id;
  Entry held;
  {
    std::lock_guard lock(mutex_);
    auto it = lookup(folder);
    if (it == map_.end()) return nullptr;
    lru_.splice(lru_.end(), lru_, it->second.at);
    if (round != 0 && it->second.checked_in == round) return it->second.fd;
    held = it->second;
  }
  // Every folder from the one below the root down to `folder` itself.
  struct stat st {};
  for (std::size_t end = root_end; end < folder.size();) {
    end = folder.find('/', end + 1);
    if (end == std::string_view::npos) end = folder.size();
    const std::string prefix(folder.substr(0, end));
    const bool between = end < folder.size();
    if (between && round != 0 && passed(prefix, round)) continue;
    if (::lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      forget(folder);
      return nullptr;
    }
    if (between && round != 0) mark_passed(prefix, round);
  }
  if (st.st_dev == held.dev && st.st_ino == held.ino) {
    if (round != 0) {
      std::lock_guard lock(mutex_);
      if (auto it = lookup(folder); it != map_.end() && it->second.fd == held.fd)
        it->second.checked_in = round;
    }
    return held.fd;
  }
  forget(folder);
  return nullptr;
}

std::shared_ptr<const Fd> HeldFolders::hold(const std::string& path, Fd fd) {
  auto shared = std::make_shared<const Fd>(std::move(fd));
  {
    std::lock_guard lock(mutex_);
    if (!below_held_root(path)) return shared;
  }
  struct stat st {};
  if (::fstat(shared->get(), &st) != 0) return shared;
  std::lock_guard lock(mutex_);
  if (!below_held_root(path)) return shared;
  if (cap_ == 0) cap_ = cap_from_limit();
  if (auto it = lookup(path); it != map_.end()) {
    lru_.erase(it->second.at);
    erase(it);
  }
  while (!lru_.empty() && map_.size() >= cap_) {
    if (auto it = lookup(lru_.front()); it != map_.end()) erase(it);
    lru_.pop_front();
  }
  lru_.push_back(path);
  auto [it, added] =
      map_.emplace(path, Entry{shared, st.st_dev, st.st_ino, t_round.id, std::prev(lru_.end())});
  if (added) index_.emplace(it->first, it);
  return shared;
}

void HeldFolders::forget(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (auto it = lookup(path); it != map_.end()) {
    lru_.erase(it->second.at);
    erase(it);
  }
}

void HeldFolders::changed(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (map_.empty() && passed_.empty()) return;
  if (auto it = lookup(path); it != map_.end()) it->second.checked_in = 0;
  passed_.erase(path);
  const std::string below = path == "/" ? path : path + "/";
  for (auto it = map_.lower_bound(below); it != map_.end() && it->first.starts_with(below); ++it)
    it->second.checked_in = 0;
  auto from = passed_.lower_bound(below);
  auto to = from;
  while (to != passed_.end() && to->first.starts_with(below)) ++to;
  passed_.erase(from, to);
}

void HeldFolders::start(const std::string& root) {
  std::lock_guard lock(mutex_);
  ++roots_[root];
}

void HeldFolders::stop(const std::string& root) {
  std::lock_guard lock(mutex_);
  auto it = roots_.find(root);
  if (it == roots_.end()) return;
  if (--it->second > 0) return;
  roots_.erase(it);
  erase_below(root);
}

bool HeldFolders::holds_root(std::string_view root) {
  std::lock_guard lock(mutex_);
  return roots_.find(root) != roots_.end();
}

// Held roots are few (one per run going on): a look at each costs less than any walk.
bool HeldFolders::below_held_root(std::string_view path) const {
  for (const auto& [root, holds] : roots_) {
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
      return true;
  }
  return false;
}

void HeldFolders::erase_below(const std::string& root) {
  const std::string below = root + "/";
  for (auto it = map_.lower_bound(below); it != map_.end() && it->first.starts_with(below);) {
    auto next = std::next(it);
    lru_.erase(it->second.at);
    erase(it);
    it = next;
  }
  auto from = passed_.lower_bound(below);
  auto to = from;
  while (to != passed_.end() && to->first.starts_with(below)) ++to;
  passed_.erase(from, to);
}

bool HeldFolders::passed(const std::string& prefix, std::uint64_t round) {
  std::lock_guard lock(mutex_);
  auto it = passed_.find(prefix);
  return it != passed_.end() && it->second == round;
}

void HeldFolders::mark_passed(const std::string& prefix, std::uint64_t round) {
  std::lock_guard lock(mutex_);
  if (!below_held_root(prefix)) return;
  if (passed_.size() >= 4 * kCapMax) passed_.clear();
  passed_[prefix] = round;
}

// By the index: a hash of a long path costs less than a walk down the tree comparing the
// long leading part that the held folders share.
HeldFolders::Map::iterator HeldFolders::lookup(std::string_view path) {
  auto at = index_.find(path);
  return at == index_.end() ? map_.end() : at->second;
}

void HeldFolders::erase(Map::iterator it) {
  index_.erase(std::string_view(it->first));
  map_.erase(it);
}

}  // namespace lk::store::posix
