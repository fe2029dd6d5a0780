// OsFs on POSIX (Linux). New files are made with O_EXCL and never through a link, so nothing
// opens an existing snapshot file (possibly a hard link into the base) for writing. Writers
// hold a write lock on their open file description, which stands in for an open that shares
// no writing: a second writer through the store fails as in use, and a probe can ask about
// the lock without taking it. Walks and removals work relative to open folders and never
// follow a link.
//
// Beneath a confined root, every operation first walks from an open handle of the root to the
// folder that holds its entry, one O_NOFOLLOW|O_DIRECTORY open per component, and then acts
// with an *at() call on that folder: a folder swapped for a link while a run goes on stops the
// operation there instead of leading it into the link's target. Files are opened O_NONBLOCK
// and kept only when fstat shows a regular file, so a FIFO or a device node can never hold a
// thread in open(). What the store creates is for its user alone (folders 0700, files 0600).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "held_folders_posix.hpp"
#include "lk/base/text.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "write_lock_posix.hpp"

namespace lk::store {
namespace {

IoError last_error() { return IoError::from_errno(errno); }

using posix::Fd;

int open_retry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int openat_retry(int dir, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(dir, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Folders and files the store makes: other local users have no business in a phone's backup.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool holds_nul(const Path& path) { return path.native().find('\0') != std::string::npos; }

// A system call would see only the text up to the NUL: another path than the one meant.
IoError nul_refused() {
  return IoError::custom(IoErrorKind::InvalidInput, "the path holds a NUL character");
}

IoError link_refused(std::string_view name) {
  return IoError{IoErrorKind::Other, ELOOP,
                 fmt::format("{} is a symbolic link, which the store does not follow",
                             base::sanitize_utf8(name))};
}

IoError not_regular() { return not_a_regular_file(); }

// The path made absolute and lexically normal, as text ("/a/b/c"; "/" for none below it).
Result<std::string, IoError> normal_text(const Path& path) {
  std::error_code ec;
  Path abs = std::filesystem::absolute(path, ec);
  if (ec) return make_unexpected(IoError::from_errno(ec.value()));
  std::string out;
  for (const Path& part : abs.lexically_normal()) {
    const std::string& s = part.native();
    if (s.empty() || s == "/" || s == ".") continue;
    out += '/';
    out += s;
  }
  return out.empty() ? std::string("/") : out;
}

// A path's components below "/", as views of one normal text ("/a/b/c"): the path's own when
// it is absolute and normal (the store's own paths all are), else a normalized copy. Every
// leading run of them, joined, is a prefix of that text, so the walks and lookups of an
// operation build no string per component. Lives no longer than the path it was made from.
class PathParts {
 public:
  static Result<PathParts, IoError> of(const Path& path) {
    if (holds_nul(path)) return make_unexpected(nul_refused());
    if (path.empty()) return make_unexpected(IoError::from_errno(ENOENT));
    PathParts out;
    if (out.split(path.native())) {
      out.text_ = &path.native();
      return out;
    }
    auto normal = normal_text(path);
    if (!normal) return make_unexpected(std::move(normal.error()));
    out.own_ = std::move(*normal);
    out.owned_ = true;
    out.ends_.clear();
    (void)out.split(out.own_);
    return out;
  }

  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] bool empty() const { return ends_.empty(); }
  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 1 : ends_[i - 1] + 1;
    return text().substr(begin, ends_[i] - begin);
  }
  // The first `count` components joined ("/" for none).
  [[nodiscard]] std::string_view joined(std::size_t count) const {
    return count == 0 ? std::string_view("/") : text().substr(0, ends_[count - 1]);
  }
  // The components as strings of their own, for what outlives the path.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
  }
  // Components joined as joined() joins them.
  [[nodiscard]] static std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
      out += '/';
      out += n;
    }
    return out.empty() ? std::string("/") : out;
  }
  [[nodiscard]] bool starts_with(const std::vector<std::string>& root) const {
    if (root.size() > size()) return false;
    for (std::size_t i = 0; i < root.size(); ++i)
      if ((*this)[i] != root[i]) return false;
    return true;
  }

 private:
  [[nodiscard]] std::string_view text() const { return owned_ ? own_ : *text_; }

  // False unless `text` is absolute with no empty, "." or ".." component.
  bool split(const std::string& text) {
    if (text.empty() || text.front() != '/') return false;
    ends_.reserve(16);  // deep enough for the store's own paths in one allocation
    std::size_t at = 1;
    while (at < text.size()) {
      std::size_t end = text.find('/', at);
      if (end == std::string::npos) end = text.size();
      const std::string_view part(text.data() + at, end - at);
      if (part.empty() || part == "." || part == "..") return false;
      ends_.push_back(end);
      at = end + 1;
    }
    return true;
  }

  const std::string* text_ = nullptr;
  std::string own_;
  bool owned_ = false;
  std::vector<std::size_t> ends_;  // where each component ends in the text
};

std::optional<base::SystemTime> file_time(const struct timespec& ts) {
  // Seconds since 1970 to 100-ns intervals since 1601; nothing a file time cannot hold.
  constexpr std::int64_t kEpochSeconds =
      static_cast<std::int64_t>(base::SystemTime::kUnixEpoch / 10'000'000);
  std::int64_t secs = static_cast<std::int64_t>(ts.tv_sec);
  if (secs < -kEpochSeconds ||
      secs > std::numeric_limits<std::int64_t>::max() / 10'000'000 - kEpochSeconds - 1)
    return std::nullopt;
  std::int64_t units = (secs + kEpochSeconds) * 10'000'000 + ts.tv_nsec / 100;
  if (units < 0) return std::nullopt;
  return base::SystemTime{static_cast<std::uint64_t>(units)};
}

EntryKind kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Special;
}

FileStat to_stat(const struct stat& st) {
  return FileStat{static_cast<std::uint64_t>(st.st_size), file_time(st.st_mtim),
                  S_ISLNK(st.st_mode), kind_of(st.st_mode)};
}

bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

IoError lock_conflict() {
  return IoError::custom(IoErrorKind::ResourceBusy,
                         "the file is held open for writing by another opener");
}

IoError extra_links() {
  return IoError::custom(IoErrorKind::Other, "the file has other hard links; it is not used");
}

class OsWriter final : public FsWriter {
 public:
  OsWriter(Fd fd, std::size_t capacity) : fd_(std::move(fd)), capacity_(capacity) {}
  ~OsWriter() override { (void)drain(); }
  OsWriter(const OsWriter&) = delete;
  OsWriter& operator=(const OsWriter&) = delete;

  Result<std::size_t, IoError> write(Bytes bytes) override {
    // Large pieces go to the file as they are: copying them into the buffer gains nothing.
    constexpr std::size_t kDirect = 64 * 1024;
    const bool direct = bytes.size() >= std::min(capacity_, kDirect);
    if (buf_.size() + bytes.size() > capacity_ || (direct && !buf_.empty())) {
      auto r = drain();
      if (!r) return make_unexpected(std::move(r.error()));
    }
    if (direct) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) return make_unexpected(last_error());
      handed_over_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }

  Result<void, IoError> flush() override { return drain(); }

  Result<void, IoError> sync() override {
    auto r = drain();
    if (!r) return r;
    while (::fsync(fd_.get()) != 0) {
      if (errno != EINTR) return make_unexpected(last_error());
    }
    return {};
  }

  Result<void, IoError> start_writeback() override {
    auto r = drain();
    if (!r) return r;
    std::vector<std::uint8_t>().swap(buf_);
    // A small file's writeback costs more started on its own (an I/O request of its own) than
    // within the volume sync that settles its batch.
    if (handed_over_ < kOwnWritebackFloor) return {};
    // Only a hint: a file system that cannot start writeback here still writes the bytes.
    while (::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE) break;
      return make_unexpected(last_error());
    }
    return {};
  }

  Result<void, IoError> wait_writeback() override {
    auto r = drain();
    if (!r) return r;
    // Reports a writeback error of this file, which an older kernel's syncfs keeps to itself.
    const unsigned flags =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    while (::sync_file_range(fd_.get(), 0, 0, flags) != 0) {
      if (errno == EINTR) continue;
      // Nothing to ask on this file system: the file is forced to disk on its own.
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE)
        return sync();
      return make_unexpected(last_error());
    }
    return {};
  }

  std::optional<base::SystemTime> last_written() const override {
    struct stat st {};
    if (!buf_.empty() || ::fstat(fd_.get(), &st) != 0) return std::nullopt;
    return file_time(st.st_mtim);
  }

  Result<FileIdentity, IoError> identity() const override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return make_unexpected(last_error());
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        FileId{0, static_cast<std::uint64_t>(st.st_ino)}};
  }

  base::FmtResult describe(base::Formatter& f) const override {
    return base::DebugStruct(f, "OsWriter").field("file", fd_.get()).finish();
  }

 private:
  // Writes out the buffer; what could not be written stays buffered.
  Result<void, IoError> drain() {
    std::size_t done = 0;
    Result<void, IoError> out;
    while (done < buf_.size()) {
      ssize_t n = ::write(fd_.get(), buf_.data() + done, buf_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        out = make_unexpected(last_error());
        break;
      }
      if (n == 0) {
        out = make_unexpected(
            IoError::custom(IoErrorKind::WriteZero, "failed to write the buffered data"));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(done));
    handed_over_ += done;
    return out;
  }

  static constexpr std::uint64_t kOwnWritebackFloor = 256 * 1024;

  Fd fd_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buf_;  // grows up to capacity_ as the file needs it
  std::uint64_t handed_over_ = 0;  // bytes written to the file so far
};

class OsReader final : public FsReader {
 public:
  explicit OsReader(Fd fd) : fd_(std::move(fd)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0) return make_unexpected(last_error());
    return static_cast<std::size_t>(n);
  }
  Result<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return std::size_t{0};
    ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) return make_unexpected(last_error());
    return static_cast<std::size_t>(n);
  }
  Result<std::uint64_t, IoError> size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return make_unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
  }
  base::FmtResult describe(base::Formatter& f) const override {
    return base::DebugStruct(f, "OsReader").field("file", fd_.get()).finish();
  }

 private:
  Fd fd_;
};

// Copies what is left of `in` into `out`: in the kernel where it can, else through a buffer.
Result<void, IoError> copy_contents(int in, int out) {
  bool kernel = true;
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
          errno == EPERM || errno == ETXTBSY) {
        kernel = false;
        continue;
      }
      return make_unexpected(last_error());
    }
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_unexpected(last_error());
      }
      if (n == 0) return {};
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(n)) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return make_unexpected(last_error());
        }
        done += static_cast<std::size_t>(w);
      }
    }
  }
}

// How many times a folder that is not yet empty, or an entry that is busy, is tried again.
constexpr int kRemoveAttempts = 4;

// Removes the entries of the open folder `dir`, never following a link: a link is removed as
// a link, and a sub-folder is entered only through an O_NOFOLLOW open relative to its parent,
// so an entry swapped for a link during the walk cannot lead outside.
Result<void, IoError> remove_contents(int dir, int depth) {
  if (depth > 4096)
    return make_unexpected(IoError::custom(IoErrorKind::Other, "folder tree too deep"));
  for (int attempt = 0;; ++attempt) {
    int listing = ::dup(dir);
    if (listing < 0) return make_unexpected(last_error());
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
      IoError e = last_error();
      ::close(listing);
      return make_unexpected(std::move(e));
    }
    ::rewinddir(d);
    std::vector<std::pair<std::string, bool>> names;  // name, is a folder
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          is_dir = S_ISDIR(st.st_mode);
      }
      names.emplace_back(std::string(name), is_dir);
    }
    int read_err = errno;
    ::closedir(d);
    if (read_err != 0) return make_unexpected(IoError::from_errno(read_err));

    std::optional<IoError> retry_error;
    for (const auto& [name, is_dir] : names) {
      if (is_dir) {
        int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          if (errno == ENOENT) continue;
          if (errno != ENOTDIR && errno != ELOOP) return make_unexpected(last_error());
          // Replaced by a file or a link since the listing: removed as what it is now.
        } else {
          Fd guard(child);
          auto r = remove_contents(child, depth + 1);
          if (!r) return r;
          if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
          if (errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY) {
            retry_error = last_error();
            continue;
          }
          return make_unexpected(last_error());
        }
      }
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno == EISDIR) {  // became a folder since the listing
        retry_error = last_error();
        continue;
      }
      if (errno == EBUSY || errno == ETXTBSY) {
        retry_error = last_error();
        continue;
      }
      if (errno == EACCES || errno == EPERM) {
        // A folder without write permission keeps its entries; make it writable for us.
        struct stat st {};
        if (::fstat(dir, &st) == 0 && (st.st_mode & S_IWUSR) == 0 &&
            ::fchmod(dir, (st.st_mode & 07777) | S_IWUSR | S_IXUSR) == 0 &&
            ::unlinkat(dir, name.c_str(), 0) == 0)
          continue;
      }
      return make_unexpected(IoError::from_errno(errno));
    }
    if (!retry_error) return {};
    if (attempt + 1 >= kRemoveAttempts) return make_unexpected(std::move(*retry_error));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
  }
}

std::string fs_name_of(std::uint64_t type) {
  switch (type) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs";
    case 0x858458F6:
      return "ramfs";
    case 0xF2F52010:
      return "f2fs";
    case 0x4D44:
      return "vfat";
    case 0x2011BAB0:
      return "exfat";
    case 0x5346544E:
      return "ntfs";
    case 0x7366746E:
      return "ntfs3";
    case 0x794C7630:
      return "overlay";
    case 0x2FC12FC1:
      return "zfs";
    case 0x3153464A:
      return "jfs";
    case 0x52654973:
      return "reiserfs";
    case 0x482B:
      return "hfsplus";
    case 0x9660:
      return "iso9660";
    case 0x15013346:
      return "udf";
    case 0x6969:
      return "nfs";
    case 0x517B:
      return "smb";
    case 0xFF534D42:
      return "cifs";
    case 0xFE534D42:
      return "smb2";
    case 0x5346414F:
      return "afs";
    case 0x00C36400:
      return "ceph";
    case 0x01021997:
      return "9p";
    case 0x65735546:
      return "fuse";
    default:
      return fmt::format("0x{:x}", type);
  }
}

bool is_remote_fs(std::uint64_t type) {
  switch (type) {
    case 0x6969:
    case 0x517B:
    case 0xFF534D42:
    case 0xFE534D42:
    case 0x5346414F:
    case 0x00C36400:
    case 0x01021997:
    case 0x564C:      // ncp
    case 0x73757245:  // coda
      return true;
    default:
      return false;
  }
}

bool is_local_fs(std::uint64_t type) {
  switch (type) {
    case 0xEF53:
    case 0x58465342:
    case 0x9123683E:
    case 0x01021994:
    case 0x858458F6:
    case 0xF2F52010:
    case 0x4D44:
    case 0x2011BAB0:
    case 0x5346544E:
    case 0x7366746E:
    case 0x794C7630:
    case 0x2FC12FC1:
    case 0x3153464A:
    case 0x52654973:
    case 0x482B:
      return true;
    default:
      return false;
  }
}

bool links_supported(std::uint64_t type) {
  // FAT and exFAT have no hard links.
  return type != 0x4D44 && type != 0x2011BAB0;
}

bool is_removable_device(dev_t dev) {
  for (const char* rel : {"/removable", "/../removable"}) {
    std::ifstream in(fmt::format("/sys/dev/block/{}:{}{}", major(dev), minor(dev), rel));
    char c = 0;
    if (in.get(c)) return c == '1';
  }
  return false;
}

}  // namespace

struct OsFs::Roots {
  // A root and, while a run holds folders, the folder its path named when the run first walked
  // below it. A disk that goes away leaves its mount point bare under the same path: the run's
  // walks then refuse that folder instead of writing its files onto the disk beneath.
  struct Root {
    std::vector<std::string> names;
    bool pinned = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  mutable std::mutex mutex;
  mutable std::deque<Root> list;  // the newest last
  mutable posix::HeldFolders held;

  // The number of components of the longest confined root that `parts` starts with; 0: none.
  [[nodiscard]] std::size_t longest(const PathParts& parts) const {
    std::lock_guard lock(mutex);
    std::size_t best = 0;
    for (const auto& root : list) {
      if (root.names.size() <= best) continue;
      if (parts.starts_with(root.names)) best = root.names.size();
    }
    return best;
  }

  // Whether the folder opened as the root of `count` components of `parts` must be looked at:
  // only while it is pinned, or is pinned now because a run holds it.
  [[nodiscard]] bool watched(const PathParts& parts, std::size_t count) const {
    std::lock_guard lock(mutex);
    for (const auto& root : list) {
      if (root.names.size() != count || !parts.starts_with(root.names)) continue;
      return root.pinned || held.holds_root(parts.joined(count));
    }
    return false;
  }

  // Whether the folder `st`, opened as the root of `count` components of `parts`, is the one
  // the root is pinned to (pinned now when a run holds it and it was not yet).
  [[nodiscard]] bool still_the_root(const PathParts& parts, std::size_t count,
                                    const struct stat& st) const {
    std::lock_guard lock(mutex);
    for (auto& root : list) {
      if (root.names.size() != count || !parts.starts_with(root.names)) continue;
      if (!root.pinned) {
        if (!held.holds_root(parts.joined(count))) return true;
        root.pinned = true;
        root.dev = st.st_dev;
        root.ino = st.st_ino;
      }
      return root.dev == st.st_dev && root.ino == st.st_ino;
    }
    return true;
  }
};

namespace {

// An entry as the folder that holds it and its name there.
// A folder handle of the caller's own or one that HeldFolders keeps.
class DirRef {
 public:
  DirRef() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): an owned handle stands in for a shared one
  DirRef(Fd fd) : fd_(std::make_shared<const Fd>(std::move(fd))) {}
  explicit DirRef(std::shared_ptr<const Fd> fd) : fd_(std::move(fd)) {}
  [[nodiscard]] int get() const { return fd_ ? fd_->get() : -1; }

 private:
  std::shared_ptr<const Fd> fd_;
};

struct Where {
  DirRef dir;
  std::string name;      // "." for "/" itself
  bool is_root = false;  // the path names a confined root: the user's own, links and all
  std::string folder;    // below a root: the folder's normal text, which `dir` was found by
};

// A folder named by the user (a root or what lies outside every root): links are followed.
Result<Fd, IoError> open_users_folder(const std::string& text) {
  Fd fd(open_retry(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return make_unexpected(last_error());
  return fd;
}

// Why opening `name` in `dir` with O_NOFOLLOW failed: a link in the way, else the error.
IoError refusal_of(int dir, const std::string& name, int err) {
  if (err == ENOTDIR || err == ELOOP || err == ENXIO) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return link_refused(name);
      if (err != ENOTDIR && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular();
    }
  }
  return IoError::from_errno(err);
}

// The confined root of `count` components of `parts`, opened for a walk below it: the folder
// it was pinned to, or not found.
Result<Fd, IoError> open_root(const OsFs::Roots& roots, const PathParts& parts, std::size_t count) {
  auto dir = open_users_folder(std::string(parts.joined(count)));
  if (!dir) return dir;
  // A plan walks a hundred thousand files below a root that no run pins: no look for each.
  if (!roots.watched(parts, count)) return dir;
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return make_unexpected(last_error());
  // Not "missing": nothing below the root can be looked at or removed there, and an answer of
  // absent or removed would be about another folder.
  if (!roots.still_the_root(parts, count, st))
    return make_unexpected(IoError{IoErrorKind::NotFound, ENODEV,
                                   "the destination is no longer the folder it was (another "
                                   "disk took its place, or its disk went away and left its "
                                   "mount point behind)"});
  return dir;
}

// One step down from `dir` into the folder `name`, never through a link.
Result<Fd, IoError> step_into(int dir, const std::string& name) {
  Fd fd(openat_retry(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return make_unexpected(refusal_of(dir, name, errno));
  return fd;
}

Result<Where, IoError> locate(const OsFs::Roots& roots, const Path& path) {
  auto parts = PathParts::of(path);
  if (!parts) return make_unexpected(std::move(parts.error()));
  Where w;
  if (parts->empty()) {
    auto top = open_users_folder("/");
    if (!top) return make_unexpected(std::move(top.error()));
    w.dir = std::move(*top);
    w.name = ".";
    return w;
  }
  const std::size_t root = roots.longest(*parts);
  w.name = (*parts)[parts->size() - 1];
  if (root == 0 || root == parts->size()) {
    w.is_root = root != 0;
    auto parent = open_users_folder(std::string(parts->joined(parts->size() - 1)));
    if (!parent) return make_unexpected(std::move(parent.error()));
    w.dir = std::move(*parent);
    return w;
  }
  // Below the root: the folder that holds the entry, held from an earlier walk or walked to.
  std::string folder(parts->joined(parts->size() - 1));
  if (root + 1 < parts->size()) {
    if (auto held = roots.held.find(folder, parts->joined(root).size())) {
      w.dir = DirRef(std::move(held));
      w.folder = std::move(folder);
      return w;
    }
  }
  auto dir = open_root(roots, *parts, root);
  if (!dir) return make_unexpected(std::move(dir.error()));
  for (std::size_t i = root; i + 1 < parts->size(); ++i) {
    auto next = step_into(dir->get(), std::string((*parts)[i]));
    if (!next) return make_unexpected(std::move(next.error()));
    *dir = std::move(*next);
  }
  if (root + 1 < parts->size()) {
    w.dir = DirRef(roots.held.hold(folder, std::move(*dir)));
  } else {
    w.dir = std::move(*dir);
  }
  w.folder = std::move(folder);
  return w;
}

// This instance moved or removed what was at `path`.
void note_changed(const OsFs::Roots& roots, const Path& path) {
  auto parts = PathParts::of(path);
  if (parts) roots.held.changed(std::string(parts->joined(parts->size())));
}

// The same for the entry `name` in the folder `w` was found in, without splitting the path
// again.
void note_changed(const OsFs::Roots& roots, const Where& w, const Path& path,
                  const std::string& name) {
  if (w.folder.empty()) return note_changed(roots, path);
  std::string full;
  full.reserve(w.folder.size() + 1 + name.size());
  full += w.folder;
  full += '/';
  full += name;
  roots.held.changed(full);
}

// The folder at `path` itself; a link there is refused unless it is a confined root.
Result<Fd, IoError> open_folder_fd(const OsFs::Roots& roots, const Path& path) {
  auto w = locate(roots, path);
  if (!w) return make_unexpected(std::move(w.error()));
  if (w->is_root) return open_users_folder(path.native());
  return step_into(w->dir.get(), w->name);
}

// A regular file and nothing else: O_NONBLOCK keeps a FIFO from holding the thread in open(),
// and is cleared once fstat has shown what was opened.
Result<Fd, IoError> open_regular(int dir, const std::string& name, int flags) {
  Fd fd(openat_retry(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return make_unexpected(refusal_of(dir, name, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return make_unexpected(not_regular());
  int now = ::fcntl(fd.get(), F_GETFL);
  if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
    return make_unexpected(last_error());
  return fd;
}

bool missing(const IoError& e) { return missing(e.code); }

Result<void, IoError> create_users_folders(const Path& path) {
  if (path.empty() || path == path.root_path()) return {};
  if (::mkdir(path.c_str(), kFolderMode) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return make_unexpected(IoError::from_errno(EEXIST));
  }
  if (err != ENOENT) return make_unexpected(IoError::from_errno(err));
  Path parent = path.parent_path();
  if (parent.empty() || parent == path) return make_unexpected(IoError::from_errno(err));
  auto up = create_users_folders(parent);
  if (!up) return up;
  if (::mkdir(path.c_str(), kFolderMode) == 0) return {};
  err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return make_unexpected(IoError::from_errno(err));
}

// A folder held open. Every entry is reached by one *at() call on the handle, with no walk
// from the root and never through a link.
class OsFolder final : public FsFolder {
 public:
  OsFolder(Fd fd, Path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  const Path& path() const override { return path_; }

  Result<std::optional<FileStat>, IoError> stat(std::string_view name) const override {
    if (!is_single_component(name)) return make_unexpected(not_one_name());
    const std::string n(name);
    struct stat st {};
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (missing(errno)) return std::optional<FileStat>{};
      return make_unexpected(last_error());
    }
    return std::optional<FileStat>{to_stat(st)};
  }

  Result<std::unique_ptr<FsFolder>, IoError> open_folder(std::string_view name) const override {
    if (!is_single_component(name)) return make_unexpected(not_one_name());
    const std::string n(name);
    auto fd = step_into(fd_.get(), n);
    if (!fd) return make_unexpected(std::move(fd.error()));
    return std::unique_ptr<FsFolder>(std::make_unique<OsFolder>(std::move(*fd), path_ / n));
  }

  Result<void, LinkFailure> hard_link(std::string_view name, const FsFolder& to,
                                      std::string_view to_name) const override {
    const std::string from_name(name);
    const std::string target_name(to_name);
    auto failure = [&](IoError source, int err) {
      // A file system without links (or a policy that forbids this one) answers EPERM.
      IoClass c = err == EPERM ? IoClass::Unsupported : classify_io_error(source);
      return make_unexpected(
          LinkFailure{path_ / from_name, to.path() / target_name, std::move(source), c});
    };
    if (!is_single_component(name) || !is_single_component(to_name))
      return failure(not_one_name(), 0);
    const auto* other = dynamic_cast<const OsFolder*>(&to);
    if (other == nullptr)
      return failure(IoError::custom(IoErrorKind::InvalidInput, "the folders are of two stores"),
                     0);
    // Without AT_SYMLINK_FOLLOW a link at `name` is linked as the link, never its target.
    if (::linkat(fd_.get(), from_name.c_str(), other->fd_.get(), target_name.c_str(), 0) == 0)
      return {};
    int err = errno;
    return failure(IoError::from_errno(err), err);
  }

  Result<FileIdentity, IoError> file_identity(std::string_view name) const override {
    if (!is_single_component(name)) return make_unexpected(not_one_name());
    const std::string n(name);
    struct stat st {};
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return make_unexpected(last_error());
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        FileId{0, static_cast<std::uint64_t>(st.st_ino)}};
  }

 private:
  static IoError not_one_name() {
    return IoError::custom(IoErrorKind::InvalidInput, "not a single name of a folder's entry");
  }

  Fd fd_;
  Path path_;
};

}  // namespace

OsFs::OsFs() : roots_(std::make_shared<Roots>()) {}

void OsFs::confine_beneath(const Path& root) const {
  auto parts = PathParts::of(root);
  // "/" as a root would deny the user every link of the system.
  if (!parts || parts->empty()) return;
  Roots::Root entry{parts->names()};
  std::lock_guard lock(roots_->mutex);
  auto& list = roots_->list;
  // Confined again beside a run, the root keeps the folder the run began with.
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const Roots::Root& r) { return r.names == entry.names; });
  if (same != list.end()) {
    entry = std::move(*same);
    list.erase(same);
  }
  list.push_back(std::move(entry));
  // The oldest goes first, but never one a run holds.
  if (list.size() > kMaxRoots) {
    auto oldest = std::find_if(list.begin(), list.end(), [&](const Roots::Root& r) {
      return !r.pinned && !roots_->held.holds_root(PathParts::joined_names(r.names));
    });
    if (oldest != list.end()) list.erase(oldest);
  }
}

Result<Path, IoError> OsFs::nearest_existing_ancestor(const Path& path) {
  if (path.empty())
    return make_unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "cannot make an empty path absolute"));
  if (holds_nul(path)) return make_unexpected(nul_refused());
  std::error_code ec;
  Path p = std::filesystem::absolute(path, ec);
  if (ec) return make_unexpected(IoError::from_errno(ec.value()));
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return p;
    Path parent = p.parent_path();
    if (parent == p || parent.empty()) break;
    p = std::move(parent);
  }
  return make_unexpected(
      IoError::custom(IoErrorKind::NotFound, "no existing ancestor of the path"));
}

Result<void, IoError> OsFs::create_dir_all(const Path& path) const {
  if (path.empty()) return {};
  auto parts = PathParts::of(path);
  if (!parts) return make_unexpected(std::move(parts.error()));
  const std::size_t root = roots_->longest(*parts);
  if (root == 0) return create_users_folders(path);
  // A folder held from an earlier walk that its path still names exists.
  if (root < parts->size() &&
      roots_->held.find(parts->joined(parts->size()), parts->joined(root).size()) != nullptr)
    return {};
  // The root is the user's to name and to make; below it a link is no folder. A root that is
  // not there is not made again: a disk that went away leaves its mount point bare, and a
  // folder made there would take the run's files onto another disk.
  auto dir = open_root(*roots_, *parts, root);
  if (!dir) return make_unexpected(std::move(dir.error()));
  for (std::size_t i = root; i < parts->size(); ++i) {
    const std::string name((*parts)[i]);
    if (::mkdirat(dir->get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST)
      return make_unexpected(last_error());
    auto next = step_into(dir->get(), name);
    if (!next) {
      if (next.error().code == ENOTDIR) return make_unexpected(IoError::from_errno(EEXIST));
      return make_unexpected(std::move(next.error()));
    }
    *dir = std::move(*next);
  }
  if (root < parts->size())
    (void)roots_->held.hold(std::string(parts->joined(parts->size())), std::move(*dir));
  return {};
}

void OsFs::hold_folders(const Path& root) const {
  auto parts = PathParts::of(root);
  if (!parts || parts->empty()) return;
  confine_beneath(root);
  roots_->held.start(std::string(parts->joined(parts->size())));
}

void OsFs::let_go_of_folders(const Path& root) const {
  auto parts = PathParts::of(root);
  if (!parts || parts->empty()) return;
  const std::string text(parts->joined(parts->size()));
  roots_->held.stop(text);
  if (roots_->held.holds_root(text)) return;
  std::lock_guard lock(roots_->mutex);
  for (auto& r : roots_->list)
    if (r.names.size() == parts->size() && parts->starts_with(r.names)) r.pinned = false;
}

void OsFs::begin_check_round() const { posix::begin_check_round(); }

void OsFs::end_check_round() const { posix::end_check_round(); }

Result<std::unique_ptr<FsWriter>, IoError> OsFs::create(const Path& path) const {
  // Between the exclusive create and the lock, another opener can find the new file, lock it,
  // use it and remove it as it lets go; a lock taken after that would guard a file no longer
  // at the path. So the lock is confirmed, and a file gone meanwhile is made anew.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto w = locate(*roots_, path);
    if (!w) return make_unexpected(std::move(w.error()));
    Fd fd(openat_retry(w->dir.get(), w->name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.valid()) return make_unexpected(last_error());
    auto locked = posix::lock_new_file(fd.get());
    if (!locked) return make_unexpected(std::move(locked.error()));
    if (*locked == posix::LockOutcome::Conflict) return make_unexpected(lock_conflict());
    if (*locked == posix::LockOutcome::Locked)
      return std::make_unique<OsWriter>(std::move(fd), kCreateBuffer);
  }
  return make_unexpected(lock_conflict());
}

Result<std::unique_ptr<FsWriter>, IoError> OsFs::append(const Path& path) const {
  if (holds_nul(path)) return make_unexpected(nul_refused());
  if (!inside_state_folder(path))
    return make_unexpected(
        IoError::custom(IoErrorKind::PermissionDenied, std::string(kAppendRefused)));
  // A holder removes its file when it lets go, so the file locked may no longer be the one at
  // the path: then try again with what the path names now.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto w = locate(*roots_, path);
    if (!w) return make_unexpected(std::move(w.error()));
    auto fd = open_regular(w->dir.get(), w->name, O_WRONLY | O_APPEND);
    if (!fd) return make_unexpected(std::move(fd.error()));
    auto locked = posix::lock_and_confirm(fd->get(), w->dir.get(), w->name);
    if (!locked) return make_unexpected(std::move(locked.error()));
    if (*locked == posix::LockOutcome::Conflict) return make_unexpected(lock_conflict());
    if (*locked == posix::LockOutcome::Locked)
      return std::make_unique<OsWriter>(std::move(*fd), kAppendBuffer);
  }
  return make_unexpected(lock_conflict());
}

Result<std::unique_ptr<FsReader>, IoError> OsFs::open(const Path& path) const {
  // Never through a link: what the store reads (a base file to copy, a part file to hash) must
  // be the entry itself, not whatever a link planted under its name points to.
  auto w = locate(*roots_, path);
  if (!w) return make_unexpected(std::move(w.error()));
  auto fd = open_regular(w->dir.get(), w->name, O_RDONLY);
  if (!fd) return make_unexpected(std::move(fd.error()));
  return std::make_unique<OsReader>(std::move(*fd));
}

// Whether `a` and `b` may lie in one folder: their texts agree up to the last slash. Paths
// that differ there may still name one folder, but then they are taken apart the long way.
bool maybe_one_folder(const Path& a, const Path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  const std::size_t slash = x.rfind('/');
  return slash != std::string::npos && slash == y.rfind('/') &&
         x.compare(0, slash, y, 0, slash) == 0;
}

// `from` renamed to `to` with renameat2's `flags` (none: a plain renameat).
Result<void, IoError> rename_located(const OsFs::Roots& roots, const Path& from, const Path& to,
                                     unsigned flags) {
  auto wf = locate(roots, from);
  if (!wf) return make_unexpected(std::move(wf.error()));
  // Within one folder (a part file over its target) the folder is walked once.
  const Path name = maybe_one_folder(from, to) ? to.filename() : Path();
  std::optional<Where> wt;
  if (wf->is_root || name.empty() || !from.has_parent_path() ||
      from.parent_path() != to.parent_path() || name == "." || name == ".." || holds_nul(to)) {
    auto other = locate(roots, to);
    if (!other) return make_unexpected(std::move(other.error()));
    wt = std::move(*other);
  }
  const Where& at = wt ? *wt : *wf;
  const std::string& to_name = wt ? wt->name : name.native();
  const int done =
      flags == 0
          ? ::renameat(wf->dir.get(), wf->name.c_str(), at.dir.get(), to_name.c_str())
          : ::renameat2(wf->dir.get(), wf->name.c_str(), at.dir.get(), to_name.c_str(), flags);
  if (done != 0) return make_unexpected(last_error());
  note_changed(roots, *wf, from, wf->name);
  note_changed(roots, at, to, to_name);
  return {};
}

Result<void, IoError> OsFs::rename(const Path& from, const Path& to) const {
  return rename_located(*roots_, from, to, 0);
}

Result<void, IoError> OsFs::rename_new(const Path& from, const Path& to) const {
  auto renamed = rename_located(*roots_, from, to, RENAME_NOREPLACE);
  // A file system without the flag answers EINVAL.
  if (!renamed && (renamed.error().code == EINVAL || renamed.error().code == ENOSYS))
    return make_unexpected(
        IoError::custom(IoErrorKind::Unsupported, "a rename cannot refuse an existing target"));
  return renamed;
}

Result<void, LinkFailure> OsFs::hard_link(const Path& from, const Path& to) const {
  auto failure = [&](IoError source, int err) {
    // A file system without links (or a policy that forbids this one) answers EPERM.
    IoClass c = err == EPERM ? IoClass::Unsupported : classify_io_error(source);
    return make_unexpected(LinkFailure{from, to, std::move(source), c});
  };
  auto wf = locate(*roots_, from);
  if (!wf) return failure(std::move(wf.error()), 0);
  auto wt = locate(*roots_, to);
  if (!wt) return failure(std::move(wt.error()), 0);
  // Without AT_SYMLINK_FOLLOW a link at `from` is linked as the link, never its target.
  if (::linkat(wf->dir.get(), wf->name.c_str(), wt->dir.get(), wt->name.c_str(), 0) == 0) return {};
  int err = errno;
  return failure(IoError::from_errno(err), err);
}

Result<std::uint64_t, IoError> OsFs::copy_file(const Path& from, const Path& to) const {
  auto wf = locate(*roots_, from);
  if (!wf) return make_unexpected(std::move(wf.error()));
  auto in = open_regular(wf->dir.get(), wf->name, O_RDONLY);
  if (!in) return make_unexpected(std::move(in.error()));
  struct stat src {};
  if (::fstat(in->get(), &src) != 0) return make_unexpected(last_error());
  auto wt = locate(*roots_, to);
  if (!wt) return make_unexpected(std::move(wt.error()));
  Fd out(openat_retry(wt->dir.get(), wt->name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!out.valid()) return make_unexpected(last_error());
  auto fail = [&](IoError e) -> Result<std::uint64_t, IoError> {
    // The half-made copy is ours (O_EXCL made it): it must not pass for a copy.
    out.reset();
    ::unlinkat(wt->dir.get(), wt->name.c_str(), 0);
    return make_unexpected(std::move(e));
  };
  auto copied = copy_contents(in->get(), out.get());
  if (!copied) return fail(std::move(copied.error()));
  // The kept-file checks compare modification times, so the copy keeps the original's.
  struct timespec times[2] = {src.st_atim, src.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(last_error());
  // The owner's bits only: a copy is as private as every other file the store makes.
  if (::fchmod(out.get(), src.st_mode & S_IRWXU) != 0) return fail(last_error());
  struct stat dst {};
  if (::fstat(out.get(), &dst) != 0) return fail(last_error());
  return static_cast<std::uint64_t>(dst.st_size);
}

Result<void, IoError> OsFs::remove_file(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) {
    if (missing(w.error())) return {};
    return make_unexpected(std::move(w.error()));
  }
  if (::unlinkat(w->dir.get(), w->name.c_str(), 0) == 0 || missing(errno)) return {};
  return make_unexpected(last_error());
}

namespace {
Result<void, IoError> remove_tree(const OsFs::Roots& roots, const Path& path);
}  // namespace

Result<void, IoError> OsFs::remove_dir_all(const Path& path) const {
  auto r = remove_tree(*roots_, path);
  // Even a removal that failed halfway may have taken folders that a round found in place.
  note_changed(*roots_, path);
  return r;
}

namespace {

Result<void, IoError> remove_tree(const OsFs::Roots& roots, const Path& path) {
  auto w = locate(roots, path);
  if (!w) {
    if (missing(w.error())) return {};
    return make_unexpected(std::move(w.error()));
  }
  Fd dir(
      openat_retry(w->dir.get(), w->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    int err = errno;
    if (err == ENOENT) return {};
    if (err == ENOTDIR || err == ELOOP) {
      struct stat st {};
      if (::fstatat(w->dir.get(), w->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (missing(errno)) return {};
        return make_unexpected(last_error());
      }
      return make_unexpected(
          IoError::custom(IoErrorKind::NotADirectory, "the path is not a folder"));
    }
    return make_unexpected(IoError::from_errno(err));
  }
  for (int attempt = 0;; ++attempt) {
    auto r = remove_contents(dir.get(), 0);
    if (!r) return r;
    // Relative to the folder that held it and never through a link: if the folder was
    // swapped for one, this fails.
    if (::unlinkat(w->dir.get(), w->name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if ((errno != ENOTEMPTY && errno != EEXIST && errno != EBUSY) || attempt + 1 >= kRemoveAttempts)
      return make_unexpected(last_error());
    std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
  }
}

}  // namespace

Result<void, IoError> OsFs::remove_empty_dir(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) {
    if (missing(w.error())) return {};
    return make_unexpected(std::move(w.error()));
  }
  note_changed(*roots_, path);
  // rmdir refuses a folder with anything in it, and a link (ENOTDIR): never more than asked.
  if (::unlinkat(w->dir.get(), w->name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return make_unexpected(last_error());
}

Result<std::optional<FileStat>, IoError> OsFs::stat(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) {
    if (missing(w.error())) return std::optional<FileStat>{};
    return make_unexpected(std::move(w.error()));
  }
  struct stat st {};
  if (::fstatat(w->dir.get(), w->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (missing(errno)) return std::optional<FileStat>{};
    return make_unexpected(last_error());
  }
  return std::optional<FileStat>{to_stat(st)};
}

Result<std::vector<DirEntry>, IoError> OsFs::read_dir(const Path& path) const {
  std::vector<DirEntry> out;
  // A linked folder is not listed through: its target is not the store's.
  auto opened = open_folder_fd(*roots_, path);
  if (!opened) {
    if (missing(opened.error())) return out;
    return make_unexpected(std::move(opened.error()));
  }
  int fd = opened->release();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    IoError e = last_error();
    ::close(fd);
    return make_unexpected(std::move(e));
  }
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {  // vanished since the listing
        errno = 0;
        continue;
      }
      IoError e = last_error();
      ::closedir(d);
      return make_unexpected(std::move(e));
    }
    FileStat s = to_stat(st);
    out.push_back(
        DirEntry{base::sanitize_utf8(name), s.len, s.modified, s.is_reparse_point, s.kind});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return make_unexpected(IoError::from_errno(err));
  std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return out;
}

Result<FileIdentity, IoError> OsFs::file_identity(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) return make_unexpected(std::move(w.error()));
  struct stat st {};
  if (::fstatat(w->dir.get(), w->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return make_unexpected(last_error());
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                      FileId{0, static_cast<std::uint64_t>(st.st_ino)}};
}

Result<FreeSpace, IoError> OsFs::free_space(const Path& path) const {
  // Measured before every received file: an existing path answers with one call.
  struct statvfs direct {};
  if (!path.empty() && !holds_nul(path) && ::statvfs(path.c_str(), &direct) == 0) {
    auto unit = static_cast<std::uint64_t>(direct.f_frsize != 0 ? direct.f_frsize : direct.f_bsize);
    return FreeSpace{static_cast<std::uint64_t>(direct.f_bavail) * unit,
                     static_cast<std::uint64_t>(direct.f_blocks) * unit};
  }
  auto near = nearest_existing_ancestor(path);
  if (!near) return make_unexpected(std::move(near.error()));
  Path folder = *near;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return make_unexpected(last_error());
  if (!S_ISDIR(st.st_mode) && folder.has_parent_path()) folder = folder.parent_path();
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return make_unexpected(last_error());
  auto unit = static_cast<std::uint64_t>(v.f_frsize != 0 ? v.f_frsize : v.f_bsize);
  return FreeSpace{static_cast<std::uint64_t>(v.f_bavail) * unit,
                   static_cast<std::uint64_t>(v.f_blocks) * unit};
}

Result<VolumeInfo, IoError> OsFs::volume_info(const Path& path) const {
  auto near = nearest_existing_ancestor(path);
  if (!near) return make_unexpected(std::move(near.error()));
  struct statfs sf {};
  if (::statfs(near->c_str(), &sf) != 0) return make_unexpected(last_error());
  struct stat st {};
  if (::lstat(near->c_str(), &st) != 0) return make_unexpected(last_error());
  auto type = static_cast<std::uint64_t>(static_cast<std::uint32_t>(sf.f_type));
  return VolumeInfo{fs_name_of(type), static_cast<std::uint64_t>(st.st_dev), links_supported(type),
                    false};
}

namespace {

// Opens the entry for a sync, without following a link.
Result<Fd, IoError> open_entry(const OsFs::Roots& roots, const Path& path) {
  auto w = locate(roots, path);
  if (!w) return make_unexpected(std::move(w.error()));
  // O_NONBLOCK: a FIFO planted under the name must not hold the thread in open().
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (w->is_root ? 0 : O_NOFOLLOW);
  Fd fd(openat_retry(w->dir.get(), w->name.c_str(), flags));
  if (!fd.valid()) return make_unexpected(refusal_of(w->dir.get(), w->name, errno));
  return fd;
}

// Opens the entry without following a link and hands it to `flush` (fsync or syncfs).
Result<void, IoError> flush_entry(const OsFs::Roots& roots, const Path& path, int (*flush)(int)) {
  auto fd = open_entry(roots, path);
  if (!fd) return make_unexpected(std::move(fd.error()));
  while (flush(fd->get()) != 0) {
    if (errno != EINTR) return make_unexpected(last_error());
  }
  return {};
}

// From Linux 5.8 on, syncfs reports every writeback failure on the volume since its file was
// opened (and each only once). Before, it reports none of the files' own.
bool syncfs_reports_failures() {
  static const bool reports = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return false;
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

class SyncfsWatch final : public VolumeWatch {
 public:
  explicit SyncfsWatch(Fd fd) : fd_(std::move(fd)) {}

 protected:
  // No retry on EINTR: the call may have taken its failure report with it.
  bool sync_once() override { return ::syncfs(fd_.get()) == 0; }

 private:
  Fd fd_;
};

}  // namespace

std::unique_ptr<VolumeWatch> OsFs::watch_volume(const Path& path) const {
  if (!syncfs_reports_failures()) return nullptr;
  auto fd = open_entry(*roots_, path);
  if (!fd) return nullptr;
  return std::make_unique<SyncfsWatch>(std::move(*fd));
}

Result<void, IoError> OsFs::sync(const Path& path) const {
  return flush_entry(*roots_, path, ::fsync);
}

Result<void, IoError> OsFs::sync_volume(const Path& path) const {
  return flush_entry(*roots_, path, ::syncfs);
}

Result<std::uint32_t, IoError> OsFs::link_count(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) return make_unexpected(std::move(w.error()));
  struct stat st {};
  if (::fstatat(w->dir.get(), w->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return make_unexpected(last_error());
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(st.st_nlink, std::numeric_limits<std::uint32_t>::max()));
}

// A probe only reads the lock (F_OFD_GETLK): a taker that meets a lock meets its holder.
bool OsFs::probe_blocks_takers() const { return false; }

// POSIX unlinks a name at once, whoever holds the file: a refusal is the file system's own.
bool OsFs::denial_may_be_deletion() const { return false; }

// A local volume renames and unlinks open files; a share mounted through a user-space client
// may refuse them while any handle is open, ours included (EBUSY).
bool OsFs::own_handles_may_refuse_moves() const { return true; }

Result<bool, IoError> OsFs::lock_held(const Path& path) const {
  auto w = locate(*roots_, path);
  if (!w) {
    if (missing(w.error())) return false;
    return make_unexpected(std::move(w.error()));
  }
  // Read-only: a probe must never be a writer that a holder's lock would have to reckon with.
  auto fd = open_regular(w->dir.get(), w->name, O_RDONLY);
  if (!fd) {
    if (missing(fd.error())) return false;
    return make_unexpected(std::move(fd.error()));
  }
  auto held = posix::write_lock_held(fd->get());
  if (!held || *held) return held;
  // A free file that no taker can open for writing (the immutable flag, another user's mode)
  // is no lock to be had: the taker's refusal, told now. The open takes no lock and writes
  // nothing.
  auto writable = open_regular(w->dir.get(), w->name, O_WRONLY);
  if (!writable && !missing(writable.error())) return make_unexpected(std::move(writable.error()));
  return false;
}

Result<std::unique_ptr<FsFolder>, IoError> OsFs::open_folder(const Path& path) const {
  auto fd = open_folder_fd(*roots_, path);
  if (!fd) return make_unexpected(std::move(fd.error()));
  return std::unique_ptr<FsFolder>(std::make_unique<OsFolder>(std::move(*fd), path));
}

Result<VolumeKind, IoError> OsFs::volume_kind(const Path& path) const {
  auto near = nearest_existing_ancestor(path);
  if (!near) return make_unexpected(std::move(near.error()));
  struct statfs sf {};
  if (::statfs(near->c_str(), &sf) != 0) return make_unexpected(last_error());
  auto type = static_cast<std::uint64_t>(static_cast<std::uint32_t>(sf.f_type));
  if (is_remote_fs(type)) return VolumeKind::Remote;
  struct stat st {};
  if (::stat(near->c_str(), &st) == 0 && is_removable_device(st.st_dev))
    return VolumeKind::Removable;
  return is_local_fs(type) ? VolumeKind::Local : VolumeKind::Other;
}

Result<bool, IoError> OsFs::cloud_state(const Path& path) const {
  // Linux has no cloud placeholders that a sync engine recalls on open: nothing is managed.
  if (path.empty())
    return make_unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "cannot make an empty path absolute"));
  if (holds_nul(path)) return make_unexpected(nul_refused());
  return false;
}

namespace posix {

// A write lock on the whole file, owned by this open file description: closing another
// descriptor of the same file (a probe's) does not drop it, and it conflicts with every other
// open of the file, in this process too.
Result<LockOutcome, IoError> lock_for_writing(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return LockOutcome::Locked;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return LockOutcome::Conflict;
    return make_unexpected(last_error());
  }
}

Result<bool, IoError> write_lock_held(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    if (errno != EINTR) return make_unexpected(last_error());
  }
  // A reader's read lock (a backup tool, a scanner) conflicts with the question too, yet no
  // holder of the store takes one: only a write lock is a holder.
  return fl.l_type == F_WRLCK;
}

namespace {

Result<LockOutcome, IoError> confirm(int fd, int dir, const char* name) {
  auto locked = lock_for_writing(fd);
  if (!locked || *locked != LockOutcome::Locked) return locked;
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return make_unexpected(last_error());
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return LockOutcome::Replaced;
    return make_unexpected(last_error());
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return LockOutcome::Replaced;
  // A second name of the file may lie anywhere, say another user's file linked into a state
  // folder they can write to: appending a journal line or a lock line would write into it.
  if (held.st_nlink > 1) return make_unexpected(extra_links());
  return LockOutcome::Locked;
}

}  // namespace

Result<LockOutcome, IoError> lock_new_file(int fd) {
  auto locked = lock_for_writing(fd);
  if (!locked || *locked != LockOutcome::Locked) return locked;
  struct stat held {};
  if (::fstat(fd, &held) != 0) return make_unexpected(last_error());
  if (held.st_nlink == 0) return LockOutcome::Replaced;
  if (held.st_nlink > 1) return make_unexpected(extra_links());
  return LockOutcome::Locked;
}

Result<LockOutcome, IoError> lock_and_confirm(int fd, const Path& path) {
  return confirm(fd, AT_FDCWD, path.c_str());
}

Result<LockOutcome, IoError> lock_and_confirm(int fd, int dir, const std::string& name) {
  return confirm(fd, dir, name.c_str());
}

}  // namespace posix
}  // namespace lk::store
