// The store's file-system interface. Every write to and every listing of the destination goes
// through it, so tests can put a fault-injecting decorator in its place. One instance is
// shared by every thread; writers and readers belong to one owner at a time.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/base/time.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/io_error.hpp"

namespace lk::store {

using Bytes = std::span<const std::uint8_t>;

[[nodiscard]] inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A link is Link (never followed): a symbolic link, or on Windows a reparse point that is a
// name surrogate (a symbolic link, a junction, a mount point). A folder is Dir and a regular
// file File, also when it carries another reparse point (a sync engine's placeholder, a
// deduplicated or compressed entry): that redirects no name. A FIFO, a socket or a device node
// is Special: the store never opens one (an open could block for ever or read what is not a
// file), so every caller that reads or copies files passes it by. Callers decide by the kind.
enum class EntryKind : std::uint8_t { File, Dir, Link, Special };
[[nodiscard]] std::string_view variant_name(EntryKind kind);

struct FileStat {
  std::uint64_t len = 0;
  std::optional<base::SystemTime> modified;  // the last write
  // The entry carries a reparse point of any tag, placeholders included (on POSIX: it is a
  // symbolic link). Not "a link": only where any reparse point matters, as for a base folder.
  bool is_reparse_point = false;
  EntryKind kind = EntryKind::File;
  friend bool operator==(const FileStat&, const FileStat&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct DirEntry {
  std::string name;  // UTF-8, ill-formed bytes replaced
  std::uint64_t len = 0;
  std::optional<base::SystemTime> modified;
  bool is_reparse_point = false;  // as in FileStat
  EntryKind kind = EntryKind::File;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct FileId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

// Equal identities name the same file.
struct FileIdentity {
  std::uint64_t volume_serial = 0;
  FileId file_id;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct FreeSpace {
  std::uint64_t available = 0;  // to this program's user, quotas applied
  std::uint64_t total = 0;
  friend bool operator==(const FreeSpace&, const FreeSpace&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct VolumeInfo {
  std::string fs_name;
  std::uint64_t serial = 0;
  bool supports_hard_links = false;
  bool case_sensitive = false;  // OsFs always answers false: the store folds path keys
  friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

enum class VolumeKind : std::uint8_t { Local, Removable, Remote, Other };
[[nodiscard]] std::string_view variant_name(VolumeKind kind);

struct LinkFailure {
  Path from;
  Path to;
  IoError source;
  IoClass io_class = IoClass::Other;
  base::FmtResult describe(base::Formatter& f) const;
};

// A buffered writer of one file. Releasing it writes out what is still buffered, ignoring any
// error, and closes the file; a caller that must know its bytes arrived calls flush or sync.
class FsWriter {
 public:
  virtual ~FsWriter() = default;

  // Takes some of the bytes; answers how many.
  [[nodiscard]] virtual Result<std::size_t, IoError> write(Bytes bytes) = 0;
  [[nodiscard]] virtual Result<std::size_t, IoError> write_vectored(std::span<const Bytes> bufs);
  [[nodiscard]] virtual bool is_write_vectored() const { return false; }
  // Hands buffered bytes to the operating system; nothing is forced to disk.
  [[nodiscard]] virtual Result<void, IoError> flush() = 0;
  // Writes out the buffer, then forces the file to stable storage.
  [[nodiscard]] virtual Result<void, IoError> sync() = 0;
  // For files made durable together: writes out the buffer, lets its memory go and starts the
  // bytes on their way to disk without waiting for them. Where the platform cannot start
  // writeback alone, or the file is small enough to go cheaper with the volume's sync, the
  // bytes are only handed over.
  [[nodiscard]] virtual Result<void, IoError> start_writeback() { return flush(); }
  // After StoreFs::sync_volume succeeded: waits for the file's writeback and reports a failure
  // of it, which the volume's sync may not name. Where that cannot be asked, the file is
  // forced to stable storage on its own.
  [[nodiscard]] virtual Result<void, IoError> wait_writeback() { return sync(); }
  // The file's last-write time as the open file tells it, once its bytes are handed over;
  // none where that costs as much as a stat of its path.
  [[nodiscard]] virtual std::optional<base::SystemTime> last_written() const {
    return std::nullopt;
  }
  // The identity of the open file, whatever name it has now. Unsupported where a file system
  // cannot tell (a test double whose files never move under another process).
  [[nodiscard]] virtual Result<FileIdentity, IoError> identity() const {
    return make_unexpected(
        IoError::custom(IoErrorKind::Unsupported, "the writer cannot tell its file's identity"));
  }
  virtual base::FmtResult describe(base::Formatter& f) const = 0;

  [[nodiscard]] Result<void, IoError> write_all(Bytes bytes);
  [[nodiscard]] Result<void, IoError> write_all(std::string_view text) {
    return write_all(as_bytes(text));
  }
  [[nodiscard]] Result<void, IoError> write_all_vectored(std::span<const Bytes> bufs);
  template <class... Args>
  [[nodiscard]] Result<void, IoError> write_fmt(fmt::format_string<Args...> f, Args&&... args) {
    return write_all(fmt::format(f, std::forward<Args>(args)...));
  }
};

// An unbuffered reader of one file; callers read in large blocks.
class FsReader {
 public:
  virtual ~FsReader() = default;
  // Fills part of the buffer; 0 at the end of the file.
  [[nodiscard]] virtual Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) = 0;
  // Fills part of the buffer from `offset` on; 0 at or past the end. For readers that come
  // back to places, as a database does; not to be mixed with `read` on one reader (where
  // `read` goes on from afterwards is the platform's).
  [[nodiscard]] virtual Result<std::size_t, IoError> read_at(std::uint64_t offset,
                                                             std::span<std::uint8_t> buf) = 0;
  // The file's size in bytes, as the open file tells it now.
  [[nodiscard]] virtual Result<std::uint64_t, IoError> size() = 0;
  virtual base::FmtResult describe(base::Formatter& f) const = 0;

  // Appends everything to the end of the file; interrupted reads are repeated.
  [[nodiscard]] Result<std::size_t, IoError> read_to_end(std::vector<std::uint8_t>& out);
  // Fills the whole buffer or fails (UnexpectedEof at an early end).
  [[nodiscard]] Result<void, IoError> read_exact(std::span<std::uint8_t> buf);
};

// Whether everything written to a volume since the watch began is on stable storage, asked
// with one sync of the whole volume. Held for a run, from before its first file is written.
// An answer of true covers every file written meanwhile, so none needs forcing on its own;
// false says nothing about which file failed, so each is then forced on its own, where its
// own failure shows.
class VolumeWatch {
 public:
  virtual ~VolumeWatch() = default;
  // Once false, false for good: a failed write may belong to a file settled after this sync,
  // and the next volume sync no longer reports it.
  [[nodiscard]] bool sync_clean() {
    if (clean_) clean_ = sync_once();
    return clean_;
  }

 protected:
  // Syncs the volume; true when no write to it failed since the watch began (or since the
  // last call, which answered true).
  [[nodiscard]] virtual bool sync_once() = 0;

 private:
  bool clean_ = true;
};

// A folder held open, so that work on many of its entries costs one call each instead of a
// walk from the root per entry. Names are single components: empty, ".", "..", a separator or
// a NUL is refused (InvalidInput). Nothing is resolved through a link: a link named is the
// link itself, and a linked folder cannot be opened as a folder.
class FsFolder {
 public:
  virtual ~FsFolder() = default;
  // The folder's path, as it was opened.
  [[nodiscard]] virtual const Path& path() const = 0;
  // The entry itself; none when it is missing.
  [[nodiscard]] virtual Result<std::optional<FileStat>, IoError> stat(
      std::string_view name) const = 0;
  // A sub-folder; a missing one is NotFound, a link or a file is refused.
  [[nodiscard]] virtual Result<std::unique_ptr<FsFolder>, IoError> open_folder(
      std::string_view name) const = 0;
  // A new name `to_name` in `to` for the entry `name` (a link there is linked as the link).
  [[nodiscard]] virtual Result<void, LinkFailure> hard_link(std::string_view name,
                                                            const FsFolder& to,
                                                            std::string_view to_name) const = 0;
  [[nodiscard]] virtual Result<FileIdentity, IoError> file_identity(
      std::string_view name) const = 0;
};

// Whether `name` names exactly one entry of a folder.
[[nodiscard]] bool is_single_component(std::string_view name);

// The contract every implementation keeps:
// - missing entries are answers: stat gives none, read_dir an empty list, remove_file and
//   remove_dir_all succeed;
// - create never replaces (AlreadyExists) and opens no existing file; append opens only an
//   existing file inside a ".lumenrik-run" state folder;
// - rename replaces the target; remove_dir_all, stat and read_dir never follow links;
// - beneath a root given to confine_beneath, no path is resolved through a link: a link on
//   the way is an error, never a way out (a linked folder is not an existing folder either);
// - only regular files are opened for reading or writing;
// - a path that holds a NUL character is refused (InvalidInput) before any system call;
// - read_dir never lists "." or "..", sorts by the names' bytes and leaves out entries that
//   vanish while it looks;
// - free_space, volume_info and volume_kind work on the nearest existing ancestor;
// - files held open by the store's writers cannot be opened for writing by another opener
//   (InUse).
class StoreFs {
 public:
  virtual ~StoreFs() = default;

  virtual base::FmtResult describe(base::Formatter& f) const = 0;
  [[nodiscard]] virtual Result<void, IoError> create_dir_all(const Path& path) const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<FsWriter>, IoError> create(
      const Path& path) const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<FsWriter>, IoError> append(
      const Path& path) const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<FsReader>, IoError> open(const Path& path) const = 0;
  [[nodiscard]] virtual Result<void, IoError> rename(const Path& from, const Path& to) const = 0;
  // A rename that never replaces: AlreadyExists when `to` names an entry. Unsupported where
  // the platform cannot refuse in the same step; callers then look at `to` first.
  [[nodiscard]] virtual Result<void, IoError> rename_new(const Path& from, const Path& to) const {
    (void)from;
    (void)to;
    return make_unexpected(
        IoError::custom(IoErrorKind::Unsupported, "a rename cannot refuse an existing target"));
  }
  [[nodiscard]] virtual Result<void, LinkFailure> hard_link(const Path& from,
                                                            const Path& to) const = 0;
  // The size of the copy; fails when `to` exists.
  [[nodiscard]] virtual Result<std::uint64_t, IoError> copy_file(const Path& from,
                                                                 const Path& to) const = 0;
  [[nodiscard]] virtual Result<void, IoError> remove_file(const Path& path) const = 0;
  [[nodiscard]] virtual Result<void, IoError> remove_dir_all(const Path& path) const = 0;
  // Removes the folder only while it is empty, in one step: an entry that someone puts in it
  // meanwhile keeps it (an error). A missing folder is removed already. This default, for test
  // doubles, looks first and is not one step.
  [[nodiscard]] virtual Result<void, IoError> remove_empty_dir(const Path& path) const;
  [[nodiscard]] virtual Result<std::optional<FileStat>, IoError> stat(const Path& path) const = 0;
  [[nodiscard]] virtual Result<std::vector<DirEntry>, IoError> read_dir(const Path& path) const = 0;
  [[nodiscard]] virtual Result<FileIdentity, IoError> file_identity(const Path& path) const = 0;
  [[nodiscard]] virtual Result<FreeSpace, IoError> free_space(const Path& path) const = 0;
  [[nodiscard]] virtual Result<VolumeInfo, IoError> volume_info(const Path& path) const = 0;
  [[nodiscard]] virtual Result<void, IoError> sync(const Path& path) const = 0;
  // Forces everything written to the volume that holds `path` (data and names) to stable
  // storage with one wait. Unsupported where the platform has no such call: callers then sync
  // file by file and folder by folder.
  [[nodiscard]] virtual Result<void, IoError> sync_volume(const Path& path) const {
    (void)path;
    return make_unexpected(
        IoError::custom(IoErrorKind::Unsupported, "the volume cannot be synced as a whole"));
  }
  // A watch over the volume that holds `path`; none where the platform cannot tell a volume's
  // write failures from one sync of it (callers then force each file on its own).
  [[nodiscard]] virtual std::unique_ptr<VolumeWatch> watch_volume(const Path& path) const {
    (void)path;
    return nullptr;
  }
  [[nodiscard]] virtual Result<std::uint32_t, IoError> link_count(const Path& path) const = 0;
  // Whether another opener holds the file at `path` open as the store's writers do (the run
  // lock), asked without taking it and without keeping it open. A missing file, or a missing
  // folder on its way, is free. The file is reached like any other: a link on the way or at
  // its name, or an entry that is no regular file, is an error, never followed or opened.
  [[nodiscard]] virtual Result<bool, IoError> lock_held(const Path& path) const = 0;
  // Whether lock_held opens the file in a way that makes a lock taker's open fail for that
  // instant (Windows: a probe is an open that shares no writing), so that a taker must wait a
  // moment before it calls the lock held. Where a taker only ever meets another holder (an OFD
  // lock, which a probe only reads), it answers at once.
  [[nodiscard]] virtual bool probe_blocks_takers() const { return true; }
  // Whether an open refused with access denied may only mean that the file is being deleted
  // (Windows: a file deleted while another program holds it keeps its name until the last
  // handle closes, and refuses every open meanwhile), so that a taker waits for it. Where a
  // refusal is only ever the file system's own (POSIX), it is answered at once.
  [[nodiscard]] virtual bool denial_may_be_deletion() const { return true; }
  // Whether a rename or removal refused as in use may be refused because of the store's own
  // open handle of that file (a share reached through a client that opens files without sharing
  // deletion answers EBUSY), so that letting go of it first can help. Where the store's handles
  // share deleting (Windows), such a refusal is always another opener's: letting go of a lock
  // there would only hand it over to whoever opens it next.
  [[nodiscard]] virtual bool own_handles_may_refuse_moves() const { return true; }
  // The folder at `path`, held open (beneath a confined root, reached without a link). This
  // default works through the path operations above, entry by entry; an implementation that
  // can hold a folder open overrides it.
  [[nodiscard]] virtual Result<std::unique_ptr<FsFolder>, IoError> open_folder(
      const Path& path) const;
  [[nodiscard]] virtual Result<VolumeKind, IoError> volume_kind(const Path& path) const = 0;
  [[nodiscard]] virtual Result<bool, IoError> cloud_state(const Path& path) const = 0;

  // Names a destination or base folder whose insides the store owns. Every later operation on
  // a path beneath it is resolved from an open handle of `root`, one component at a time,
  // without following a link, so a folder that another local user swaps for a link during a
  // run cannot lead anywhere else (a folder so reached may be held open and used again while
  // its path still names it). The root's own path may hold links the user chose. Cheap
  // to repeat; lasts as long as the instance. Implementations without links ignore it.
  virtual void confine_beneath(const Path& root) const { (void)root; }
  // From hold_folders until the matching let_go_of_folders of the same confined root (a run's
  // span over its own destination; they nest), an implementation may pin that root and hold
  // open the folders it walks to below it, sparing the next operation in the same folder its
  // walk (see OsFs). Below a pinned root whose path no longer names the folder pinned, every
  // operation fails as the destination gone (IoError::is_not_found, never "missing"). Walks
  // below every other root go by path as ever, and outside such a span nothing is held, so that
  // nothing keeps a destination's volume busy between runs.
  virtual void hold_folders(const Path& root) const { (void)root; }
  virtual void let_go_of_folders(const Path& root) const { (void)root; }
  // From begin_check_round until the matching end_check_round on the calling thread (a batch of
  // operations; they nest), a held folder found in place, reached without links, may serve the
  // rest of the round unchecked. What the instance itself moves or removes meanwhile is
  // checked anew. Outside a round every operation checks.
  virtual void begin_check_round() const {}
  virtual void end_check_round() const {}
  // The journal at `journal` has everything up to `seq` on stable storage. For a watch over a
  // run, which tells the run's last commit without a look at the destination.
  virtual void journal_committed(const Path& journal, std::uint64_t seq) const {
    (void)journal;
    (void)seq;
  }
};

// A check round (StoreFs::begin_check_round) for the scope's lifetime, on the calling thread.
class CheckRound {
 public:
  explicit CheckRound(const StoreFs& fs) : fs_(&fs) { fs_->begin_check_round(); }
  ~CheckRound() { fs_->end_check_round(); }
  CheckRound(const CheckRound&) = delete;
  CheckRound& operator=(const CheckRound&) = delete;

 private:
  const StoreFs* fs_;
};

// The message of append's refusal outside the state folder.
inline constexpr std::string_view kAppendRefused =
    "append is allowed only inside the .lumenrik-run state folder";

// Whether a component of the folder that holds `path`, made lexically normal first, is
// ".lumenrik-run" or its retired name ".lumenrik-run.lk-part" (ASCII case ignored).
[[nodiscard]] bool inside_state_folder(const Path& path);

}  // namespace lk::store
