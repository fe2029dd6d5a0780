// A FUSE passthrough of a backing folder that, as a share mounted through a user-space SMB
// client does (a sharing violation, EBUSY), refuses to rename a file that is open, to rename
// over one, and to remove one; a folder that holds an open file cannot be renamed (EACCES).
// Closed files move and go as anywhere. Locks are left to the kernel, which keeps them on this
// computer as such a client does. Test code for the end-to-end tests, mounted as root.
//
//   lk-refusing-fs [--log FILE] BACKING MOUNTPOINT [FUSE options]
//
// Mounted with hard_remove (else the library hides an open file it is asked to remove instead
// of asking) and use_ino (hard links show as one file). Every refusal is a line in FILE.
#define FUSE_USE_VERSION 26

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string backing;
std::FILE* refusal_log = nullptr;

// The open files, by handle (the backing descriptor): the path each was opened under. A path
// is open while any handle names it.
std::mutex open_mutex;
std::map<std::uint64_t, std::string> open_files;

std::string real(const char* path) { return backing + path; }

bool beneath(const std::string& folder, const std::string& p) {
  return p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 &&
         p[folder.size()] == '/';
}

// Whether `path` itself is open (with `inside`: or anything beneath it). Under open_mutex.
bool is_open(const std::string& path, bool inside) {
  for (const auto& [fh, p] : open_files)
    if (p == path || (inside && beneath(path, p))) return true;
  return false;
}

int refuse(int error, const char* what, const char* path, const char* to = nullptr) {
  if (refusal_log != nullptr) {
    std::fprintf(refusal_log, "%s %s %s%s%s\n", error == EBUSY ? "EBUSY" : "EACCES", what, path,
                 to != nullptr ? " -> " : "", to != nullptr ? to : "");
    std::fflush(refusal_log);
  }
  return -error;
}

int result(int r) { return r == 0 ? 0 : -errno; }

int do_getattr(const char* path, struct stat* st) {
  return result(::lstat(real(path).c_str(), st));
}

int do_fgetattr(const char*, struct stat* st, fuse_file_info* fi) {
  return result(::fstat(static_cast<int>(fi->fh), st));
}

int do_readlink(const char* path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int do_mkdir(const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); }

int do_symlink(const char* target, const char* path) {
  return result(::symlink(target, real(path).c_str()));
}

int do_link(const char* from, const char* to) {
  return result(::link(real(from).c_str(), real(to).c_str()));
}

int do_unlink(const char* path) {
  std::lock_guard guard(open_mutex);
  if (is_open(path, false)) return refuse(EBUSY, "remove", path);
  return result(::unlink(real(path).c_str()));
}

int do_rmdir(const char* path) {
  std::lock_guard guard(open_mutex);
  if (is_open(path, true)) return refuse(EBUSY, "remove folder", path);
  return result(::rmdir(real(path).c_str()));
}

int do_rename(const char* from, const char* to) {
  std::lock_guard guard(open_mutex);
  if (is_open(from, false) || is_open(to, false)) return refuse(EBUSY, "rename", from, to);
  if (is_open(from, true)) return refuse(EACCES, "rename folder", from, to);
  // Nothing open moves, so the open paths stay as they are.
  return result(::rename(real(from).c_str(), real(to).c_str()));
}

int do_chmod(const char* path, mode_t mode) { return result(::chmod(real(path).c_str(), mode)); }

int do_chown(const char* path, uid_t uid, gid_t gid) {
  return result(::lchown(real(path).c_str(), uid, gid));
}

int do_truncate(const char* path, off_t size) {
  return result(::truncate(real(path).c_str(), size));
}

int do_ftruncate(const char*, off_t size, fuse_file_info* fi) {
  return result(::ftruncate(static_cast<int>(fi->fh), size));
}

int do_utimens(const char* path, const struct timespec tv[2]) {
  return result(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int track(const char* path, int fd, fuse_file_info* fi) {
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  std::lock_guard guard(open_mutex);
  open_files[fi->fh] = path;
  return 0;
}

int do_open(const char* path, fuse_file_info* fi) {
  return track(path, ::open(real(path).c_str(), fi->flags), fi);
}

int do_create(const char* path, mode_t mode, fuse_file_info* fi) {
  return track(path, ::open(real(path).c_str(), fi->flags | O_CREAT, mode), fi);
}

int do_release(const char*, fuse_file_info* fi) {
  {
    std::lock_guard guard(open_mutex);
    open_files.erase(fi->fh);
  }
  ::close(static_cast<int>(fi->fh));
  return 0;
}

// Whole: a short read would read as zeros up to the size asked for.
int do_read(const char*, char* buf, size_t size, off_t at, fuse_file_info* fi) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(static_cast<int>(fi->fh), buf + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int do_write(const char*, const char* buf, size_t size, off_t at, fuse_file_info* fi) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(static_cast<int>(fi->fh), buf + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int do_statfs(const char* path, struct statvfs* st) {
  return result(::statvfs(real(path).c_str(), st));
}

int do_fsync(const char*, int datasync, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return result(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int do_fsyncdir(const char* path, int, fuse_file_info*) {
  const int fd = ::open(real(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int r = result(::fsync(fd));
  ::close(fd);
  return r;
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*) {
  DIR* d = ::opendir(real(path).c_str());
  if (d == nullptr) return -errno;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0) != 0) break;
  }
  ::closedir(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args{argv, argv + argc};
  if (args.size() > 2 && std::strcmp(args[1], "--log") == 0) {
    refusal_log = std::fopen(args[2], "a");
    if (refusal_log == nullptr) {
      std::fprintf(stderr, "lk-refusing-fs: cannot open %s: %s\n", args[2], std::strerror(errno));
      return 1;
    }
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: lk-refusing-fs [--log FILE] BACKING MOUNTPOINT [FUSE options]\n");
    return 2;
  }
  // Absolute: the daemon leaves its working folder as it goes into the background.
  char resolved[PATH_MAX];
  if (::realpath(args[1], resolved) == nullptr) {
    std::fprintf(stderr, "lk-refusing-fs: %s: %s\n", args[1], std::strerror(errno));
    return 1;
  }
  backing = resolved;
  if (backing == "/") backing.clear();
  static char options[] = "-o";
  static char mount_options[] = "hard_remove,use_ino";
  std::vector<char*> fuse_args{args[0], args[2], options, mount_options};
  fuse_args.insert(fuse_args.end(), args.begin() + 3, args.end());

  fuse_operations ops{};
  ops.getattr = do_getattr;
  ops.fgetattr = do_fgetattr;
  ops.readlink = do_readlink;
  ops.mkdir = do_mkdir;
  ops.symlink = do_symlink;
  ops.link = do_link;
  ops.unlink = do_unlink;
  ops.rmdir = do_rmdir;
  ops.rename = do_rename;
  ops.chmod = do_chmod;
  ops.chown = do_chown;
  ops.truncate = do_truncate;
  ops.ftruncate = do_ftruncate;
  ops.utimens = do_utimens;
  ops.open = do_open;
  ops.create = do_create;
  ops.release = do_release;
  ops.read = do_read;
  ops.write = do_write;
  ops.statfs = do_statfs;
  ops.fsync = do_fsync;
  ops.fsyncdir = do_fsyncdir;
  ops.readdir = do_readdir;
  // UTIME_NOW and UTIME_OMIT reach utimensat as they are.
  ops.flag_utime_omit_ok = 1;
  return fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &ops, nullptr);
}
