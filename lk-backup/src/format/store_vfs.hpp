// A read-only SQLite VFS whose files are databases the store has already opened. SQLite is
// never handed a path: it reads an open store reader, so what it reads is the very file the
// store's confined walk reached (no link on the way, a regular file, opened without blocking),
// by whatever path form the store uses on its platform.
#pragma once

#include <string>

#include "lk/store/fs/store_fs.hpp"

namespace lk::backup {

// The VFS's name, registered on first use (once, from any thread).
[[nodiscard]] const char* store_vfs();

// Offers `reader` to the next open of uri() through store_vfs(), for the lease's lifetime. The
// name is made up and unique: SQLite can open nothing else through this VFS (no journal, no
// WAL, no temporary file), and opens the offered reader at most once. The reader must outlive
// the connection opened on it; the lease need only outlive the open call.
class VfsLease {
 public:
  explicit VfsLease(store::FsReader& reader);
  ~VfsLease();
  VfsLease(const VfsLease&) = delete;
  VfsLease& operator=(const VfsLease&) = delete;

  // The read-only, immutable URI to open.
  [[nodiscard]] const std::string& uri() const { return uri_; }

 private:
  std::string name_;
  std::string uri_;
};

}  // namespace lk::backup
