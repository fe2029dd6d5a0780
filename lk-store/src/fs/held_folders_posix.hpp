// The folders below a confined root that OsFs keeps open between operations, and the check
// rounds that let a batch of operations look at each of them once.
//
// Why a held folder may stand in for a walk: an open folder always names the folder it was
// opened as, wherever that folder has been moved since. So a held folder serves only while its
// path still names it (same device and inode; a folder held open cannot be freed, so its inode
// number is not reused meanwhile), and only after the folders between it and the root have been
// checked one by one to be folders, not links: a lone lstat of the whole path would follow a
// link put in place of an ancestor to wherever that ancestor was moved, outside the root. A
// folder that fails either check is let go, and the walk that reaches it anew refuses the link.
// Within a check round a folder found in place (a held one, or one on the way to it) is not
// looked at again until the round ends or this instance moves or removes something at or above
// it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fd_posix.hpp"

namespace lk::store::posix {

// The calling thread's check rounds (StoreFs::begin_check_round); they nest.
void begin_check_round();
void end_check_round();

class HeldFolders {
 public:
  // The held folder at `folder` (a normal absolute path whose first `root_end` characters name
  // a confined root other than "/"), when that path still names it.
  std::shared_ptr<const Fd> find(std::string_view folder, std::size_t root_end);

  // Holds `fd`, the folder at `path` just walked to; the least recently used one is let go
  // beyond the cap. Nothing is held but below a root that a run holds.
  std::shared_ptr<const Fd> hold(const std::string& path, Fd fd);

  void forget(std::string_view path);

  // This instance moved or removed what was at `path`: the folders at and below it are
  // checked again before they serve.
  void changed(const std::string& path);

  // A run holds its own destination `root` (a normal absolute path) from its start to its end;
  // holds of one root nest. Folders below a root are held only while it is held, and all of
  // them are let go with its last hold: runs into other destinations keep nothing of theirs
  // open, and a plan of another destination walks by path.
  void start(const std::string& root);
  void stop(const std::string& root);
  // Whether `root` itself is held.
  bool holds_root(std::string_view root);

 private:
  struct Entry {
    std::shared_ptr<const Fd> fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t checked_in = 0;  // the round in which it was last found in place
    std::list<std::string>::iterator at;
  };
  using Map = std::map<std::string, Entry, std::less<>>;

  bool below_held_root(std::string_view path) const;
  void erase_below(const std::string& root);
  bool passed(const std::string& prefix, std::uint64_t round);
  void mark_passed(const std::string& prefix, std::uint64_t round);
  Map::iterator lookup(std::string_view path);
  void erase(Map::iterator it);

  std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> roots_;  // held roots, with their holds
  std::size_t cap_ = 0;
  std::list<std::string> lru_;  // the least recently used first
  Map map_;
  std::unordered_map<std::string_view, Map::iterator> index_;  // map_'s keys, viewed
  // Folders between a root and a held folder found in place, with the round that found them.
  std::map<std::string, std::uint64_t, std::less<>> passed_;
};

}  // namespace lk::store::posix
