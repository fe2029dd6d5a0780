// Hashing a large piece on a helper thread while the caller writes the same piece: a received
// file then costs the longer of its copy into the file and its hash, not the sum of both.
#pragma once

#include "lk/store/fs/file_ops.hpp"

namespace lk::store {

// Pieces below this are hashed on the caller's thread: handing them over costs more than it
// saves.
inline constexpr std::size_t kHashBesideFloor = 128 * 1024;

// Hashes `bytes` into `hasher` beside the caller's own work. One helper thread serves the
// process; a caller that finds it busy, or whose piece it has not begun by finish(), hashes on
// its own thread in finish() (as in a process that cannot start the helper). The hasher and the
// bytes are not touched by the caller until finish() returns; the destructor finishes too, so
// that no way out leaves the helper reading them.
class HashBeside {
 public:
  HashBeside(Sha256& hasher, Bytes bytes);
  ~HashBeside() { finish(); }
  HashBeside(const HashBeside&) = delete;
  HashBeside& operator=(const HashBeside&) = delete;

  // The bytes are in the hasher once this returns.
  void finish();

 private:
  Sha256& hasher_;
  Bytes bytes_;
  bool on_helper_ = false;
  bool done_ = false;
};

}  // namespace lk::store
