// A StoreFs that wraps another (the real OsFs by default) and makes it fail on purpose:
// the Nth call of an operation on a path fails with a chosen error (k times in a row, or for
// good), writes come back short, free space and volume facts follow a script, and a "crash
// after N bytes" mode lets exactly N bytes reach the files and then fails everything, as a
// machine that stopped would. Where no fault is armed it behaves as the inner file system does,
// folders held open and volume syncs included. Thread-safe; counts every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lk/store/fs/os_fs.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/testkit/forwarding_fs.hpp"

namespace lk::testkit {

// A call on an entry of a folder held open counts as the path operation on the entry's path.
enum class FsOp : std::uint8_t {
  CreateDirAll,
  Create,
  Append,
  Open,
  Rename,
  HardLink,
  CopyFile,
  RemoveFile,
  RemoveDirAll,
  Stat,
  ReadDir,
  FileIdentity,
  FreeSpace,
  VolumeInfo,
  Sync,
  LinkCount,
  VolumeKind,
  CloudState,
  SyncVolume,
  OpenFolder,  // by path, or a sub-folder of a folder held open
  // Calls on the writers and readers that FaultFs hands out.
  Write,
  Flush,       // start_writeback too
  WriterSync,  // wait_writeback too
  Read,
};
inline constexpr std::size_t kFsOpCount = 24;

struct Fault {
  FsOp op = FsOp::Write;
  // Calls whose path (either path of a rename, link or copy) contains this text; empty: all.
  std::string path_contains;
  std::uint32_t nth = 1;    // the first matching call that fails: 1 is the next one
  std::uint32_t times = 1;  // matching calls that fail from there on; 0: every one
  store::IoError error;
  // How a failed link reads the error; unset: as the store classes `error`.
  std::optional<store::IoClass> link_class;
  // When set, a matching call fails nothing: this runs first (outside every lock), and the
  // call goes on. For what happens to the destination between two calls of a run.
  std::function<void()> before;
};

// Calls held in the file system until released, as on a volume that stopped answering: each
// goes on to the inner file system once released.
class FsHang {
 public:
  // Whether a call is held (or was, before a release) within `within`.
  [[nodiscard]] bool wait_held(std::chrono::milliseconds within) const;
  // Lets every held call go on, and every later one pass.
  void release();
  // Holds the calling thread until released; called by the file system.
  void hold();

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

class FaultFs final : public ForwardingFs {
 public:
  explicit FaultFs(std::shared_ptr<const store::StoreFs> inner = std::make_shared<store::OsFs>());

  void fail(Fault fault);
  // The same with an errno value (EACCES, EBUSY, ENOSPC, EIO, ...), meaning on every platform
  // what it means to POSIX: the error is the store's own for that errno, and a link that fails
  // with EPERM fails as on a file system without links.
  void fail(FsOp op, int err, std::string path_contains = {}, std::uint32_t nth = 1,
            std::uint32_t times = 1);
  // Runs `action` before the matching calls of `op` (as a Fault's nth and times choose them).
  void before(FsOp op, std::string path_contains, std::uint32_t nth, std::uint32_t times,
              std::function<void()> action);
  // Holds the matching calls of `op` (as a Fault's nth and times choose them) until the answer's
  // release.
  std::shared_ptr<FsHang> hang(FsOp op, std::string path_contains = {}, std::uint32_t nth = 1,
                               std::uint32_t times = 1);
  // Every write takes at most this many bytes; 0 lifts the limit.
  void short_writes(std::size_t max_per_write);
  // Once `bytes` more bytes have gone through this FaultFs's writers, the write that crosses
  // the line lands only its first part, and every later call fails with EIO until reset().
  // While armed, writers pass each write straight to the file, so what landed is on disk.
  void crash_after_bytes(std::uint64_t bytes);
  [[nodiscard]] bool crashed() const;
  // From now until reset() every call fails with `err` (a FUSE volume whose driver died answers
  // ENOTCONN); with `reads_too` false only the calls that change the disk do (a volume turned
  // read-only answers EROFS), and reads go on.
  void die(int err, bool reads_too = true);
  // Each free_space call takes the next answer; the last one repeats. Empty: the inner answer.
  void script_free_space(std::vector<store::FreeSpace> answers);
  void set_free_space(store::FreeSpace answer) { script_free_space({answer}); }
  void set_volume_info(std::optional<store::VolumeInfo> info);
  void set_volume_kind(std::optional<store::VolumeKind> kind);
  void set_cloud_state(std::optional<bool> managed);
  // Drops every fault, script and crash; the counts stay.
  void reset();

  [[nodiscard]] std::uint64_t calls(FsOp op) const;
  // Bytes that writers passed on to the inner file system.
  [[nodiscard]] std::uint64_t bytes_written() const;

  base::FmtResult describe(base::Formatter& f) const override;
  [[nodiscard]] Result<void, store::IoError> create_dir_all(const store::Path& path) const override;
  [[nodiscard]] Result<std::unique_ptr<store::FsWriter>, store::IoError> create(
      const store::Path& path) const override;
  [[nodiscard]] Result<std::unique_ptr<store::FsWriter>, store::IoError> append(
      const store::Path& path) const override;
  [[nodiscard]] Result<std::unique_ptr<store::FsReader>, store::IoError> open(
      const store::Path& path) const override;
  [[nodiscard]] Result<void, store::IoError> rename(const store::Path& from,
                                                    const store::Path& to) const override;
  // Counts and fails as a Rename: a fault on renames reaches the renames that refuse a target.
  [[nodiscard]] Result<void, store::IoError> rename_new(const store::Path& from,
                                                        const store::Path& to) const override;
  [[nodiscard]] Result<void, store::LinkFailure> hard_link(const store::Path& from,
                                                           const store::Path& to) const override;
  [[nodiscard]] Result<std::uint64_t, store::IoError> copy_file(
      const store::Path& from, const store::Path& to) const override;
  [[nodiscard]] Result<void, store::IoError> remove_file(const store::Path& path) const override;
  [[nodiscard]] Result<void, store::IoError> remove_dir_all(const store::Path& path) const override;
  // Faults of RemoveDirAll reach it too: both remove a folder.
  [[nodiscard]] Result<void, store::IoError> remove_empty_dir(
      const store::Path& path) const override;
  [[nodiscard]] Result<std::optional<store::FileStat>, store::IoError> stat(
      const store::Path& path) const override;
  [[nodiscard]] Result<std::vector<store::DirEntry>, store::IoError> read_dir(
      const store::Path& path) const override;
  [[nodiscard]] Result<store::FileIdentity, store::IoError> file_identity(
      const store::Path& path) const override;
  [[nodiscard]] Result<store::FreeSpace, store::IoError> free_space(
      const store::Path& path) const override;
  [[nodiscard]] Result<store::VolumeInfo, store::IoError> volume_info(
      const store::Path& path) const override;
  [[nodiscard]] Result<void, store::IoError> sync(const store::Path& path) const override;
  [[nodiscard]] Result<void, store::IoError> sync_volume(const store::Path& path) const override;
  // The inner watch, which reads as not clean while a fault of a writer (Write, Flush,
  // WriterSync) is armed or a crash is armed or has happened, so that the files are then
  // forced one by one and such faults reach them; a SyncVolume fault fails its sync too.
  [[nodiscard]] std::unique_ptr<store::VolumeWatch> watch_volume(
      const store::Path& path) const override;
  [[nodiscard]] Result<std::unique_ptr<store::FsFolder>, store::IoError> open_folder(
      const store::Path& path) const override;
  [[nodiscard]] Result<std::uint32_t, store::IoError> link_count(
      const store::Path& path) const override;
  [[nodiscard]] Result<store::VolumeKind, store::IoError> volume_kind(
      const store::Path& path) const override;
  [[nodiscard]] Result<bool, store::IoError> cloud_state(const store::Path& path) const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A volume serial that no other call in this process gives out. The store tells some facts
// once per volume for the process (a volume that cannot flush folders); a case that expects
// the telling takes a serial of its own, so that it still holds when the suite is repeated.
[[nodiscard]] std::uint64_t unused_volume_serial();

}  // namespace lk::testkit
