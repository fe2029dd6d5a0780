// An in-memory StoreFs with a crash model, for the journal's durability tests. It keeps,
// per file, the bytes last forced to disk and, per folder, the names last flushed with it.
// A crash keeps what was forced and, at random, a prefix of what was appended since (a
// disk may have written some of it) and either the old or the new names of a folder.
// Before the crash, an armed fault can stop the store at its Nth change: that operation
// does part of its work, fails, and so does everything after it.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "lk/store/fs/path_text.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store::testing {

// The store changes only through operations that pass change(), plus put() and create_dir_all(),
// which sit outside the fault count. A test arms a fault, runs the journal until calls fail with
// EIO, calls crash(), then reopens and looks at what is left. Bytes and names become durable
// separately: syncing a file keeps its bytes, and its name is sure to survive only once its folder
// has been synced too.
class MemFs final : public StoreFs {
 public:
  // Names refer to an Inode through shared pointers, so a rename or a removal leaves its bytes
  // alone and an open Writer keeps reaching it.
  struct Inode {
    std::string data;
    std::string durable;
  };

  // The seed drives the torn writes and the crash outcomes, so the same seed with the same
  // sequence of calls gives the same result again.
  explicit MemFs(std::uint64_t seed = 1) : rng_(seed) {}

  // The change with this number (counted from now, 1 first) fails half-done, and the store
  // stays dead until crash().
  void arm_fault(std::uint64_t nth_change) { fault_at_ = changes_ + nth_change; }
  [[nodiscard]] bool dead() const { return dead_; }
  // Every stat of a file reports this length.
  void pretend_length(std::uint64_t len) { pretend_len_ = len; }
  // Runs on across crash() and is not reset. The failing change is counted too, but calls on a
  // dead store are not.
  [[nodiscard]] std::uint64_t changes() const { return changes_; }

  // Loses what was not forced to disk (some of it may survive) and revives the store.
  void crash() {
    for (auto& [path, inode] : all_inodes()) {
      (void)path;
      const std::string& d = inode->durable;
      // With "abc" durable and "abcdef" in data, keep draws 0 to 3, so between three and six bytes
      // remain. The durable part is never cut, and what survives of the rest is a prefix without
      // holes.
      if (inode->data.size() > d.size() && inode->data.compare(0, d.size(), d) == 0) {
        std::uniform_int_distribution<std::size_t> keep(0, inode->data.size() - d.size());
        inode->data.resize(d.size() + keep(rng_));
      } else if (coin()) {
        inode->data = d;
      }
      // What came through the crash is now on disk, so a second crash cannot lose it.
      inode->durable = inode->data;
    }
    for (auto& [folder, dir] : dirs_) {
      // Each folder draws its own coin. After an unsynced rename between two folders, the file can
      // therefore come back under both names or under neither.
      if (coin()) dir.names = dir.durable_names;
      dir.durable_names = dir.names;
    }
    dead_ = false;
    fault_at_ = 0;
  }

  // Skips the dead_ check, so a test can look at the bytes between the fault and the crash. It
  // returns the current bytes, including those not yet forced.
  [[nodiscard]] std::optional<std::string> contents(const Path& path) const {
    auto inode = find(path);
    if (!inode) return std::nullopt;
    return inode->data;
  }
  // Places a file that is already durable, bytes and name, creating the folder entry if needed and
  // replacing a file of that name. It does not count as a change, so it leaves the number of an
  // armed fault alone.
  void put(const Path& path, std::string bytes) {
    auto inode = std::make_shared<Inode>(Inode{bytes, bytes});
    auto& dir = dirs_[path_text(path.parent_path())];
    dir.names[path_text(path.filename())] = inode;
    dir.durable_names[path_text(path.filename())] = inode;
  }

  base::FmtResult describe(base::Formatter& f) const override { return f.write("MemFs"); }

  // Registers the path and its parents, but not the root: "/r/s" gives "/r/s" and "/r". Folders
  // are durable at once, are not counted as changes and outlive a crash; only the names inside
  // them can be lost.
  Result<void, IoError> create_dir_all(const Path& path) const override {
    for (Path p = path; !p.empty() && p != p.parent_path(); p = p.parent_path())
      dirs_[path_text(p)];
    return {};
  }
  Result<std::unique_ptr<FsWriter>, IoError> create(const Path& path) const override {
    // The change is counted before the path is checked, so a create that ends in ENOENT or EEXIST
    // still uses up a number. When the fault lands here, no file appears.
    if (auto e = change(); !e) return make_unexpected(e.error());
    auto dir = dirs_.find(path_text(path.parent_path()));
    if (dir == dirs_.end()) return make_unexpected(IoError::from_posix_errno(ENOENT));
    auto& slot = dir->second.names[path_text(path.filename())];
    if (slot) return make_unexpected(IoError::from_posix_errno(EEXIST));
    // The name goes into names only. Until the folder is synced, a crash may drop the file even if
    // its bytes were synced.
    slot = std::make_shared<Inode>();
    return std::unique_ptr<FsWriter>(std::make_unique<Writer>(*this, slot));
  }
  Result<std::unique_ptr<FsWriter>, IoError> append(const Path& path) const override {
    if (auto e = live(); !e) return make_unexpected(e.error());
    // This test comes before the lookup, so a path it turns down gets PermissionDenied whether or
    // not the file exists. Opening for append is not a change; the writes that follow are.
    if (!inside_state_folder(path))
      return make_unexpected(
          IoError::custom(IoErrorKind::PermissionDenied, std::string(kAppendRefused)));
    auto inode = find(path);
    if (!inode) return make_unexpected(IoError::from_posix_errno(ENOENT));
    return std::unique_ptr<FsWriter>(std::make_unique<Writer>(*this, inode));
  }
  Result<std::unique_ptr<FsReader>, IoError> open(const Path& path) const override {
    if (auto e = live(); !e) return make_unexpected(e.error());
    auto inode = find(path);
    if (!inode) return make_unexpected(IoError::from_posix_errno(ENOENT));
    // The reader gets a copy of the bytes as they are now, so later appends do not show up in it.
    return std::unique_ptr<FsReader>(std::make_unique<Reader>(inode->data));
  }
  Result<void, IoError> rename(const Path& from, const Path& to) const override {
    if (auto e = change(); !e) return make_unexpected(e.error());
    auto src = dirs_.find(path_text(from.parent_path()));
    auto dst = dirs_.find(path_text(to.parent_path()));
    if (src == dirs_.end() || dst == dirs_.end())
      return make_unexpected(IoError::from_posix_errno(ENOENT));
    auto it = src->second.names.find(path_text(from.filename()));
    if (it == src->second.names.end() || !it->second)
      return make_unexpected(IoError::from_posix_errno(ENOENT));
    // Taken out before the erase, which ends the iterator's life. It also makes renaming a file to
    // its own name work. An existing file at the target is replaced without an error.
    auto inode = it->second;
    src->second.names.erase(it);
    dst->second.names[path_text(to.filename())] = inode;
    return {};
  }
  // Removing a missing file succeeds. The name stays in durable_names until the folder is synced,
  // so a crash can bring the file back.
  Result<void, IoError> remove_file(const Path& path) const override {
    if (auto e = change(); !e) return make_unexpected(e.error());
    auto dir = dirs_.find(path_text(path.parent_path()));
    if (dir != dirs_.end()) dir->second.names.erase(path_text(path.filename()));
    return {};
  }
  // A missing path is an empty optional, not an error. The pretended length changes only what is
  // reported here for files: the bytes, and the size a Reader gives, stay real.
  Result<std::optional<FileStat>, IoError> stat(const Path& path) const override {
    if (auto e = live(); !e) return make_unexpected(e.error());
    if (auto inode = find(path))
      return std::optional<FileStat>(
          FileStat{pretend_len_ ? *pretend_len_ : inode->data.size(), {}, false, EntryKind::File});
    if (dirs_.count(path_text(path)) != 0)
      return std::optional<FileStat>(FileStat{0, {}, false, EntryKind::Dir});
    return std::optional<FileStat>();
  }
  // Takes a file or a folder. It counts as a change, and when the fault hits it nothing more
  // becomes durable.
  Result<void, IoError> sync(const Path& path) const override {
    if (auto e = change(); !e) return make_unexpected(e.error());
    if (auto inode = find(path)) {
      inode->durable = inode->data;
      return {};
    }
    auto dir = dirs_.find(path_text(path));
    if (dir == dirs_.end()) return make_unexpected(IoError::from_posix_errno(ENOENT));
    dir->second.durable_names = dir->second.names;
    return {};
  }

  // Not used by the journal.
  Result<void, LinkFailure> hard_link(const Path& from, const Path& to) const override {
    return make_unexpected(LinkFailure{from, to, unsupported(), IoClass::Unsupported});
  }
  Result<std::uint64_t, IoError> copy_file(const Path&, const Path&) const override {
    return make_unexpected(unsupported());
  }
  Result<void, IoError> remove_dir_all(const Path&) const override {
    return make_unexpected(unsupported());
  }
  Result<std::vector<DirEntry>, IoError> read_dir(const Path&) const override {
    return make_unexpected(unsupported());
  }
  Result<FileIdentity, IoError> file_identity(const Path&) const override {
    return make_unexpected(unsupported());
  }
  Result<FreeSpace, IoError> free_space(const Path&) const override {
    return make_unexpected(unsupported());
  }
  Result<VolumeInfo, IoError> volume_info(const Path&) const override {
    return make_unexpected(unsupported());
  }
  Result<std::uint32_t, IoError> link_count(const Path&) const override {
    return make_unexpected(unsupported());
  }
  Result<bool, IoError> lock_held(const Path&) const override {
    return make_unexpected(unsupported());
  }
  Result<VolumeKind, IoError> volume_kind(const Path&) const override {
    return make_unexpected(unsupported());
  }
  Result<bool, IoError> cloud_state(const Path&) const override {
    return make_unexpected(unsupported());
  }

 private:
  // Both maps may point to the same Inode. A name found only in durable_names was removed or
  // renamed since the last folder sync, and its Inode must stay alive because a crash may restore
  // it.
  struct Dir {
    std::map<std::string, std::shared_ptr<Inode>> names;
    std::map<std::string, std::shared_ptr<Inode>> durable_names;
  };

  // Holds a reference to the store, which must outlive it.
  class Writer final : public FsWriter {
   public:
    Writer(const MemFs& fs, std::shared_ptr<Inode> inode) : fs_(fs), inode_(std::move(inode)) {}
    Result<std::size_t, IoError> write(Bytes bytes) override {
      // Must be read before change(), which advances the counter and sets dead_; afterwards
      // fault_pending() would be false and no write would ever be torn.
      const bool faulting = fs_.fault_pending();
      if (auto e = fs_.change(); !e) {
        if (faulting && !bytes.empty()) {  // a torn write: some bytes reach the file
          // A torn write of 10 bytes leaves 0 to 9 of them, never all, since the call reports
          // failure. The empty() check above keeps size() - 1 from wrapping.
          std::uniform_int_distribution<std::size_t> n(0, bytes.size() - 1);
          inode_->data.append(reinterpret_cast<const char*>(bytes.data()), n(fs_.rng_));
        }
        return make_unexpected(e.error());
      }
      inode_->data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return bytes.size();
    }
    // Makes nothing durable and counts no change; only sync() moves bytes into durable.
    Result<void, IoError> flush() override { return fs_.live(); }
    Result<void, IoError> sync() override {
      if (auto e = fs_.change(); !e) return make_unexpected(e.error());
      inode_->durable = inode_->data;
      return {};
    }
    base::FmtResult describe(base::Formatter& f) const override { return f.write("MemWriter"); }

   private:
    const MemFs& fs_;
    std::shared_ptr<Inode> inode_;
  };

  class Reader final : public FsReader {
   public:
    explicit Reader(std::string data) : data_(std::move(data)) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
      // at_ never passes the end, so the subtraction cannot wrap. At the end n is 0, which tells
      // the caller that the file is finished.
      std::size_t n = std::min(buf.size(), data_.size() - at_);
      std::copy_n(data_.data() + at_, n, buf.data());
      at_ += n;
      return n;
    }
    Result<std::size_t, IoError> read_at(std::uint64_t offset,
                                         std::span<std::uint8_t> buf) override {
      // Compared at 64 bits before the cast to size_t, so a huge offset cannot be shortened into a
      // valid one. Reading here does not move at_.
      if (offset >= data_.size()) return std::size_t{0};
      const auto from = static_cast<std::size_t>(offset);
      std::size_t n = std::min(buf.size(), data_.size() - from);
      std::copy_n(data_.data() + from, n, buf.data());
      return n;
    }
    Result<std::uint64_t, IoError> size() override { return data_.size(); }
    base::FmtResult describe(base::Formatter& f) const override { return f.write("MemReader"); }

   private:
    std::string data_;
    std::size_t at_ = 0;
  };

  // The operations that return this neither look at dead_ nor count as changes.
  static IoError unsupported() { return IoError::custom(IoErrorKind::Unsupported, "not modelled"); }

  [[nodiscard]] bool fault_pending() const {
    // Tells whether the next call of change() is the armed one: with 4 changes made, arm_fault(1)
    // sets fault_at_ to 5, and this holds until that change. Zero means that nothing is armed.
    return !dead_ && fault_at_ != 0 && changes_ + 1 == fault_at_;
  }

  Result<void, IoError> live() const {
    if (dead_) return make_unexpected(IoError::from_posix_errno(EIO));
    return {};
  }
  // Counts one change; the armed one kills the store.
  Result<void, IoError> change() const {
    if (dead_) return make_unexpected(IoError::from_posix_errno(EIO));
    ++changes_;
    if (fault_at_ != 0 && changes_ == fault_at_) {
      dead_ = true;
      return make_unexpected(IoError::from_posix_errno(EIO));
    }
    return {};
  }

  std::shared_ptr<Inode> find(const Path& path) const {
    auto dir = dirs_.find(path_text(path.parent_path()));
    if (dir == dirs_.end()) return nullptr;
    auto it = dir->second.names.find(path_text(path.filename()));
    return it == dir->second.names.end() ? nullptr : it->second;
  }

  std::map<std::string, std::shared_ptr<Inode>> all_inodes() const {
    // Takes in durable_names as well, because a removed or renamed file can return in a crash and
    // its bytes must then have gone through the crash too. The running number keeps the two
    // entries of one name apart.
    std::map<std::string, std::shared_ptr<Inode>> out;
    int n = 0;
    for (const auto& [folder, dir] : dirs_) {
      for (const auto& [name, inode] : dir.names)
        out[folder + "/" + name + "#" + std::to_string(n++)] = inode;
      for (const auto& [name, inode] : dir.durable_names)
        out[folder + "/" + name + "#" + std::to_string(n++)] = inode;
    }
    // One entry per inode.
    std::map<Inode*, std::string> seen;
    // A second visit to an inode would draw another coin and shift the random choices after it.
    // The result is ordered by path text rather than by address, so a seed gives the same crash on
    // each run.
    std::map<std::string, std::shared_ptr<Inode>> unique;
    for (auto& [k, v] : out)
      if (seen.emplace(v.get(), k).second) unique[k] = v;
    return unique;
  }

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }

  // The interface's operations are const, so the state they change has to be mutable. Keys are the
  // text of whole folder paths, not nested folders.
  mutable std::map<std::string, Dir> dirs_;
  mutable std::mt19937_64 rng_;
  mutable std::uint64_t changes_ = 0;
  mutable std::uint64_t fault_at_ = 0;
  mutable bool dead_ = false;
  std::optional<std::uint64_t> pretend_len_;
};

}  // namespace lk::store::testing
