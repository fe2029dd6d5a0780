// lk-crashshim: preloaded into the program (LD_PRELOAD) to kill it at its Nth durable step.
//
// A durable step is a call that makes or changes a name or forces data to disk: fsync,
// fdatasync, syncfs (on the path of the descriptor it is given), rename, renameat, renameat2,
// link, linkat, unlink, unlinkat, remove, rmdir, mkdir, mkdirat. Only calls on paths under a prefix
// are counted, so that the program's other files (none today) and the base it reads from never
// shift the count.
//
//   LK_CRASHSHIM_PREFIX  count only calls whose path (either path of a rename or link) is the
//                        prefix or lies under it; unset: every call counts
//   LK_CRASHSHIM_AT      the step (1, 2, ...) at which the process kills itself; unset or 0:
//                        count only
//   LK_CRASHSHIM_MODE    "after" (default): the call is made, then SIGKILL;
//                        "instead": SIGKILL in place of the call
//   LK_CRASHSHIM_TRACE   a file to which one line per counted step is appended:
//                        "<n> <call> <result> <path>[ -> <path>]", result "ok", "err <errno>"
//                        or "killed" (the step that was not made), followed by "kill <n>"
//                        just before the signal
//
// Paths relative to a folder descriptor and the files behind descriptors are resolved through
// /proc/self/fd, so the count holds whether the program names paths whole or walks folders.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#define SHIM_EXPORT __attribute__((visibility("default")))

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static char g_prefix[PATH_MAX];
static size_t g_prefix_len;
static int g_has_prefix;
static unsigned long g_at;
static int g_instead;
static int g_trace_fd = -1;
static unsigned long g_count;  // atomic

static void shim_init(void) {
  const char* p = getenv("LK_CRASHSHIM_PREFIX");
  if (p && *p) {
    g_prefix_len = strlen(p);
    if (g_prefix_len >= sizeof g_prefix) g_prefix_len = sizeof g_prefix - 1;
    memcpy(g_prefix, p, g_prefix_len);
    while (g_prefix_len > 1 && g_prefix[g_prefix_len - 1] == '/') --g_prefix_len;
    g_prefix[g_prefix_len] = '\0';
    g_has_prefix = 1;
  }
  const char* at = getenv("LK_CRASHSHIM_AT");
  if (at && *at) g_at = strtoul(at, NULL, 10);
  const char* mode = getenv("LK_CRASHSHIM_MODE");
  g_instead = mode && strcmp(mode, "instead") == 0;
  const char* trace = getenv("LK_CRASHSHIM_TRACE");
  if (trace && *trace) {
    // The raw system call: the descriptor must not pass through anything interposed.
    g_trace_fd =
        (int)syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

// The next definition of `name` (libc's), stored into the function pointer `*fn`.
static void next_fn(const char* name, void* fn) {
  void* p = dlsym(RTLD_NEXT, name);
  memcpy(fn, &p, sizeof p);
}

// The path a descriptor names now, or "" when it cannot be read.
static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  if (fd == AT_FDCWD) {
    snprintf(link, sizeof link, "/proc/self/cwd");
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  }
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) n = 0;
  out[n] = '\0';
}

static void resolve(int dirfd, const char* path, char* out, size_t size) {
  if (path == NULL) {
    out[0] = '\0';
    return;
  }
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char dir[PATH_MAX];
  fd_path(dirfd, dir, sizeof dir);
  if (path[0] == '\0') {
    snprintf(out, size, "%s", dir);
  } else {
    snprintf(out, size, "%s/%s", dir, path);
  }
}

static int under_prefix(const char* path) {
  if (!g_has_prefix) return 1;
  if (path == NULL || strncmp(path, g_prefix, g_prefix_len) != 0) return 0;
  return path[g_prefix_len] == '\0' || path[g_prefix_len] == '/' ||
         g_prefix[g_prefix_len - 1] == '/';
}

static void trace_line(const char* fmt, ...) {
  if (g_trace_fd < 0) return;
  char line[2 * PATH_MAX + 128];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
  // One write per line with O_APPEND keeps lines of several threads whole.
  (void)syscall(SYS_write, g_trace_fd, line, (size_t)n);
}

static void die(unsigned long n) {
  trace_line("kill %lu\n", n);
  syscall(SYS_kill, getpid(), SIGKILL);
  for (;;) pause();
}

// Counts a step on `a` (and `b`, for the calls with two paths). Returns its number, or 0 when
// it does not count. Kills at once when the step is to be replaced by the kill. A link counts
// by its new name only: its source may be anywhere (a base outside the prefix).
static unsigned long begin(const char* call, const char* a, const char* b, int only_b) {
  pthread_once(&g_once, shim_init);
  if (only_b ? !under_prefix(b) : !under_prefix(a) && !(b && under_prefix(b))) return 0;
  unsigned long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
  if (g_at != 0 && n == g_at && g_instead) {
    trace_line("%lu %s killed %s%s%s\n", n, call, a, b ? " -> " : "", b ? b : "");
    die(n);
  }
  return n;
}

static void end(unsigned long n, const char* call, const char* a, const char* b, int rc, int err) {
  if (n == 0) return;
  if (rc == 0) {
    trace_line("%lu %s ok %s%s%s\n", n, call, a, b ? " -> " : "", b ? b : "");
  } else {
    trace_line("%lu %s err %d %s%s%s\n", n, call, err, a, b ? " -> " : "", b ? b : "");
  }
  if (g_at != 0 && n == g_at) die(n);
  errno = err;
}

#define STEP1(call, dirfd, path, invoke)                   \
  do {                                                     \
    char resolved_[PATH_MAX];                              \
    resolve((dirfd), (path), resolved_, sizeof resolved_); \
    unsigned long n_ = begin(call, resolved_, NULL, 0);    \
    int rc_ = (invoke);                                    \
    int err_ = errno;                                      \
    end(n_, call, resolved_, NULL, rc_, err_);             \
    errno = err_;                                          \
    return rc_;                                            \
  } while (0)

#define STEP2(call, fd1, p1, fd2, p2, only_b, invoke) \
  do {                                                \
    char a_[PATH_MAX], b_[PATH_MAX];                  \
    resolve((fd1), (p1), a_, sizeof a_);              \
    resolve((fd2), (p2), b_, sizeof b_);              \
    unsigned long n_ = begin(call, a_, b_, only_b);   \
    int rc_ = (invoke);                               \
    int err_ = errno;                                 \
    end(n_, call, a_, b_, rc_, err_);                 \
    errno = err_;                                     \
    return rc_;                                       \
  } while (0)

// The flushes of a whole file or file system: the same record around each.
static int flush_call(const char* name, int (**real)(int), int fd) {
  if (!*real) next_fn(name, real);
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  unsigned long n = begin(name, path, NULL, 0);
  int rc = (*real)(fd);
  int err = errno;
  end(n, name, path, NULL, rc, err);
  errno = err;
  return rc;
}

SHIM_EXPORT int fsync(int fd) {
  static int (*real)(int);
  return flush_call("fsync", &real, fd);
}

SHIM_EXPORT int fdatasync(int fd) {
  static int (*real)(int);
  return flush_call("fdatasync", &real, fd);
}

SHIM_EXPORT int syncfs(int fd) {
  static int (*real)(int);
  return flush_call("syncfs", &real, fd);
}

SHIM_EXPORT int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) next_fn("rename", &real);
  STEP2("rename", AT_FDCWD, from, AT_FDCWD, to, 0, real(from, to));
}

SHIM_EXPORT int renameat(int fd1, const char* from, int fd2, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (!real) next_fn("renameat", &real);
  STEP2("renameat", fd1, from, fd2, to, 0, real(fd1, from, fd2, to));
}

SHIM_EXPORT int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  if (!real) next_fn("renameat2", &real);
  STEP2("renameat2", fd1, from, fd2, to, 0, real(fd1, from, fd2, to, flags));
}

SHIM_EXPORT int link(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) next_fn("link", &real);
  STEP2("link", AT_FDCWD, from, AT_FDCWD, to, 1, real(from, to));
}

SHIM_EXPORT int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  if (!real) next_fn("linkat", &real);
  STEP2("linkat", fd1, from, fd2, to, 1, real(fd1, from, fd2, to, flags));
}

SHIM_EXPORT int unlink(const char* path) {
  static int (*real)(const char*);
  if (!real) next_fn("unlink", &real);
  STEP1("unlink", AT_FDCWD, path, real(path));
}

SHIM_EXPORT int unlinkat(int dirfd, const char* path, int flags) {
  static int (*real)(int, const char*, int);
  if (!real) next_fn("unlinkat", &real);
  STEP1((flags & AT_REMOVEDIR) ? "unlinkat-dir" : "unlinkat", dirfd, path,
        real(dirfd, path, flags));
}

SHIM_EXPORT int remove(const char* path) {
  static int (*real)(const char*);
  if (!real) next_fn("remove", &real);
  STEP1("remove", AT_FDCWD, path, real(path));
}

SHIM_EXPORT int rmdir(const char* path) {
  static int (*real)(const char*);
  if (!real) next_fn("rmdir", &real);
  STEP1("rmdir", AT_FDCWD, path, real(path));
}

SHIM_EXPORT int mkdir(const char* path, mode_t mode) {
  static int (*real)(const char*, mode_t);
  if (!real) next_fn("mkdir", &real);
  STEP1("mkdir", AT_FDCWD, path, real(path, mode));
}

SHIM_EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) {
  static int (*real)(int, const char*, mode_t);
  if (!real) next_fn("mkdirat", &real);
  STEP1("mkdirat", dirfd, path, real(dirfd, path, mode));
}
