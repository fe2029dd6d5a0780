#include "format/store_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "lk/backup/format/manifest_format.hpp"

namespace lk::backup {

namespace {

constexpr const char* kVfsName = "lk-store";
constexpr const char* kNamePrefix = "lk-store-db-";

// Readers offered to the next open, by their made-up names.
struct Offers {
  std::mutex m;
  std::unordered_map<std::string, store::FsReader*> by_name;
};

Offers& offers() {
  static Offers o;
  return o;
}

store::FsReader* take_offer(const char* name) {
  auto& o = offers();
  std::lock_guard lock(o.m);
  auto it = o.by_name.find(name);
  if (it == o.by_name.end()) return nullptr;
  store::FsReader* reader = it->second;
  o.by_name.erase(it);
  return reader;
}

// SQLite sees the first member only; the rest is ours.
struct StoreFile {
  sqlite3_file base;
  store::FsReader* reader;
};
static_assert(std::is_standard_layout_v<StoreFile>);

store::FsReader& reader_of(sqlite3_file* f) { return *reinterpret_cast<StoreFile*>(f)->reader; }

int db_close(sqlite3_file* f) {
  reinterpret_cast<StoreFile*>(f)->reader = nullptr;
  return SQLITE_OK;
}

// Straight into SQLite's page buffer: one positioned read per page, nothing in between.
int db_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
  auto* bytes = static_cast<std::uint8_t*>(out);
  const auto want = static_cast<std::size_t>(amount);
  std::size_t got = 0;
  while (got < want) {
    auto n = reader_of(f).read_at(static_cast<std::uint64_t>(offset) + got,
                                  std::span<std::uint8_t>(bytes + got, want - got));
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return SQLITE_IOERR_READ;
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got < want) {
    // SQLite reads the zeroed rest as a short file, not as stale bytes.
    std::memset(bytes + got, 0, want - got);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int db_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_IOERR_WRITE; }
int db_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_IOERR_TRUNCATE; }
int db_sync(sqlite3_file*, int) { return SQLITE_IOERR_FSYNC; }

int db_size(sqlite3_file* f, sqlite3_int64* out) {
  auto n = reader_of(f).size();
  if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) return SQLITE_IOERR_FSTAT;
  *out = static_cast<sqlite3_int64>(*n);
  return SQLITE_OK;
}

// The file is immutable while SQLite reads it (immutable=1): nothing to lock against.
int db_lock(sqlite3_file*, int) { return SQLITE_OK; }
int db_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int db_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int db_sector_size(sqlite3_file*) { return 4096; }
int db_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

const sqlite3_io_methods kDbMethods = {
    1,                   // iVersion: no shared memory, no memory mapping
    db_close,            // xClose
    db_read,             // xRead
    db_write,            // xWrite
    db_truncate,         // xTruncate
    db_sync,             // xSync
    db_size,             // xFileSize
    db_lock,             // xLock
    db_lock,             // xUnlock
    db_check_reserved,   // xCheckReservedLock
    db_control,          // xFileControl
    db_sector_size,      // xSectorSize
    db_characteristics,  // xDeviceCharacteristics
    nullptr,             // xShmMap
    nullptr,             // xShmLock
    nullptr,             // xShmBarrier
    nullptr,             // xShmUnmap
    nullptr,             // xFetch
    nullptr,             // xUnfetch
};

// Only the main database, read-only, and only a reader offered under its name: a journal, a
// WAL, a temporary file or any other name is refused.
int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  f->pMethods = nullptr;
  constexpr int kWriting = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE;
  if (name == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0 ||
      (flags & SQLITE_OPEN_READONLY) == 0 || (flags & kWriting) != 0) {
    return SQLITE_CANTOPEN;
  }
  store::FsReader* reader = take_offer(name);
  if (reader == nullptr) return SQLITE_CANTOPEN;
  auto* file = reinterpret_cast<StoreFile*>(f);
  file->reader = reader;
  file->base.pMethods = &kDbMethods;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// No journal, no WAL, nothing beside the database exists.
int vfs_access(sqlite3_vfs*, const char*, int, int* out) {
  *out = 0;
  return SQLITE_OK;
}

// The made-up names are already whole; no directory is asked.
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t len = std::strlen(name);
  if (size < 0 || len + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, len + 1);
  return SQLITE_OK;
}

// Extensions are never loaded (and loading is switched off on every connection besides).
void* vfs_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) {
  if (size > 0) sqlite3_snprintf(size, out, "extensions are not loaded");
}
void (*vfs_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void vfs_dl_close(sqlite3_vfs*, void*) {}

sqlite3_vfs* os_vfs(sqlite3_vfs* self) { return static_cast<sqlite3_vfs*>(self->pAppData); }

int vfs_randomness(sqlite3_vfs* self, int size, char* out) {
  return os_vfs(self)->xRandomness(os_vfs(self), size, out);
}
int vfs_sleep(sqlite3_vfs* self, int micros) { return os_vfs(self)->xSleep(os_vfs(self), micros); }
int vfs_current_time(sqlite3_vfs* self, double* out) {
  return os_vfs(self)->xCurrentTime(os_vfs(self), out);
}
int vfs_last_error(sqlite3_vfs*, int, char*) { return 0; }
int vfs_current_time_int64(sqlite3_vfs* self, sqlite3_int64* out) {
  sqlite3_vfs* os = os_vfs(self);
  if (os->iVersion >= 2 && os->xCurrentTimeInt64 != nullptr) return os->xCurrentTimeInt64(os, out);
  double days = 0;
  const int rc = os->xCurrentTime(os, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

const char* store_vfs() {
  static const bool registered = [] {
    // Randomness, sleep and time come from the platform's own VFS; it stays the default.
    sqlite3_vfs* os = sqlite3_vfs_find(nullptr);
    if (os == nullptr) return false;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(StoreFile));
    vfs.mxPathname = 256;
    vfs.zName = kVfsName;
    vfs.pAppData = os;
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    vfs.xDlOpen = vfs_dl_open;
    vfs.xDlError = vfs_dl_error;
    vfs.xDlSym = vfs_dl_sym;
    vfs.xDlClose = vfs_dl_close;
    vfs.xRandomness = vfs_randomness;
    vfs.xSleep = vfs_sleep;
    vfs.xCurrentTime = vfs_current_time;
    vfs.xGetLastError = vfs_last_error;
    vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  (void)registered;  // a failed registration shows as SQLite's own "no such vfs" on open
  return kVfsName;
}

VfsLease::VfsLease(store::FsReader& reader) {
  static std::atomic<std::uint64_t> next{0};
  name_ = kNamePrefix + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
  uri_ = sqlite_uri(name_);
  auto& o = offers();
  std::lock_guard lock(o.m);
  o.by_name.emplace(name_, &reader);
}

VfsLease::~VfsLease() {
  auto& o = offers();
  std::lock_guard lock(o.m);
  o.by_name.erase(name_);
}

}  // namespace lk::backup
