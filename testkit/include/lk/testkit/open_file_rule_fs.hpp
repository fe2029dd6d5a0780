// OsFs (or another file system) under the rules of NTFS and FAT that no POSIX volume and no
// wine keeps, for the paths that only real Windows takes:
// - a folder cannot be renamed while a file inside it is open (access denied); only the writers
//   this instance handed out, and the readers below, count;
// - another program's reader (a scanner, an indexer, a sync engine) that holds a file for
//   reading and shares reading only: while it holds, the file cannot be opened for writing,
//   renamed or removed (a sharing violation), and under the rule above neither can a folder
//   that holds it. The run lock's probe, which shares reading, does not see it;
// - a reader that shares everything, deleting included (a scanner that stands in nobody's way):
//   it refuses nothing, but a file it holds that is removed keeps its name until it lets go (as
//   on FAT, exFAT, many shares and older Windows): the name answers access denied to every open,
//   create, look-up and rename, a probe included, and its folder is not empty.
#pragma once

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/forwarding_fs.hpp"

namespace lk::testkit {

class OpenFileRuleFs final : public ForwardingFs {
 public:
  explicit OpenFileRuleFs(
      bool rule, std::shared_ptr<const store::StoreFs> inner = std::make_shared<store::OsFs>())
      : ForwardingFs(std::move(inner)), rule_(rule) {}

  // Runs ahead of every rename.
  std::function<void()> before_rename;
  // Runs after every rename that succeeded.
  std::function<void(const store::Path& from, const store::Path& to)> after_rename;
  // Refuses the next rename with access denied whatever is open, as a file system that keeps no
  // such rule might for its own reasons.
  mutable bool refuse_next_rename = false;

  // Under the rule a probe of a lock is an open that shares no writing, as on Windows: a taker
  // that meets one waits out its instant.
  [[nodiscard]] bool probe_blocks_takers() const override {
    return rule_ || ForwardingFs::probe_blocks_takers();
  }
  [[nodiscard]] bool denial_may_be_deletion() const override {
    return rule_ || ForwardingFs::denial_may_be_deletion();
  }

  // A reader takes the file and lets go after refusing `refusals` operations (0: only when
  // let_go_of_reader is called).
  void hold_for_reading(const store::Path& path, std::size_t refusals = 0) const {
    std::lock_guard guard(open_->mutex);
    open_->readers.push_back(Reader{path.lexically_normal(), refusals, 0, false, false});
  }
  // A reader that shares deleting too; a removal of the file leaves it pending until the reader
  // lets go, after `refusals` access-denied answers at its name (0: only when let_go_of_reader
  // is called).
  void hold_sharing_delete(const store::Path& path, std::size_t refusals = 0) const {
    std::lock_guard guard(open_->mutex);
    open_->readers.push_back(Reader{path.lexically_normal(), refusals, 0, true, false});
  }
  void let_go_of_reader(const store::Path& path) const {
    std::vector<store::Path> gone;
    {
      std::lock_guard guard(open_->mutex);
      const store::Path n = path.lexically_normal();
      for (const auto& r : open_->readers)
        if (r.path == n && r.pending) gone.push_back(r.path);
      std::erase_if(open_->readers, [&](const Reader& r) { return r.path == n; });
    }
    for (const auto& p : gone) (void)inner().remove_file(p);
  }
  // Whether a removed file still keeps its name for a reader.
  [[nodiscard]] bool delete_pending(const store::Path& path) const {
    std::lock_guard guard(open_->mutex);
    return std::any_of(open_->readers.begin(), open_->readers.end(), [&](const Reader& r) {
      return r.pending && r.path == path.lexically_normal();
    });
  }
  [[nodiscard]] bool reader_holds(const store::Path& path) const {
    std::lock_guard guard(open_->mutex);
    return std::any_of(open_->readers.begin(), open_->readers.end(),
                       [&](const Reader& r) { return r.path == path.lexically_normal(); });
  }
  // Operations the readers refused, in all.
  [[nodiscard]] std::size_t refused_by_readers() const {
    std::lock_guard guard(open_->mutex);
    return open_->refused;
  }

  base::FmtResult describe(base::Formatter& f) const override { return f.write("OpenFileRuleFs"); }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> create(
      const store::Path& p) const override {
    if (pending_at(p)) return make_unexpected(access_denied());
    if (refused_by_reader(p, false)) return make_unexpected(sharing_violation());
    return track(inner().create(p), p);
  }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> append(
      const store::Path& p) const override {
    if (pending_at(p)) return make_unexpected(access_denied());
    if (refused_by_reader(p, false)) return make_unexpected(sharing_violation());
    return track(inner().append(p), p);
  }
  Result<std::unique_ptr<store::FsReader>, store::IoError> open(
      const store::Path& p) const override {
    if (pending_at(p)) return make_unexpected(access_denied());
    return inner().open(p);
  }
  Result<std::optional<store::FileStat>, store::IoError> stat(const store::Path& p) const override {
    if (pending_at(p)) return make_unexpected(access_denied());
    return inner().stat(p);
  }
  Result<store::FileIdentity, store::IoError> file_identity(const store::Path& p) const override {
    if (pending_at(p)) return make_unexpected(access_denied());
    return inner().file_identity(p);
  }
  Result<std::uint32_t, store::IoError> link_count(const store::Path& p) const override {
    if (pending_at(p)) return make_unexpected(access_denied());
    return inner().link_count(p);
  }
  Result<bool, store::IoError> lock_held(const store::Path& p) const override {
    if (pending_at(p)) return make_unexpected(access_denied());
    return inner().lock_held(p);
  }
  Result<void, store::IoError> rename(const store::Path& from,
                                      const store::Path& to) const override {
    return renamed(from, to, [&] { return inner().rename(from, to); });
  }
  Result<void, store::IoError> rename_new(const store::Path& from,
                                          const store::Path& to) const override {
    return renamed(from, to, [&] { return inner().rename_new(from, to); });
  }
  Result<void, store::IoError> remove_file(const store::Path& p) const override {
    if (pending_at(p) || make_pending(p)) return {};
    if (refused_by_reader(p, false)) return make_unexpected(sharing_violation());
    return inner().remove_file(p);
  }
  Result<void, store::IoError> remove_dir_all(const store::Path& p) const override {
    if (refused_by_reader(p, true)) return make_unexpected(sharing_violation());
    // Everything else inside goes; files a reader shares deleting of are left pending, and the
    // folders that hold them stay, not empty.
    if (!sharing_delete_beneath(p)) return inner().remove_dir_all(p);
    if (auto r = remove_all_but_pending(p); !r) return r;
    return make_unexpected(store::IoError::from_posix_errno(ENOTEMPTY));
  }
  Result<void, store::IoError> remove_empty_dir(const store::Path& p) const override {
    if (pending_beneath(p)) return make_unexpected(store::IoError::from_posix_errno(ENOTEMPTY));
    return inner().remove_empty_dir(p);
  }

 private:
  struct Reader {
    store::Path path;
    std::size_t refusals;  // 0: until let go
    std::size_t refused;
    bool shares_delete = false;
    bool pending = false;  // removed, its name kept until the reader lets go
  };
  struct Open {
    std::mutex mutex;
    std::vector<store::Path> paths;
    std::vector<Reader> readers;
    std::size_t refused = 0;
  };
  class Writer final : public store::FsWriter {
   public:
    Writer(std::unique_ptr<store::FsWriter> inner, std::shared_ptr<Open> open, store::Path path)
        : inner_(std::move(inner)), open_(std::move(open)), path_(std::move(path)) {}
    ~Writer() override {
      inner_.reset();
      std::lock_guard guard(open_->mutex);
      auto& v = open_->paths;
      v.erase(std::find(v.begin(), v.end(), path_));
    }
    Result<std::size_t, store::IoError> write(store::Bytes b) override { return inner_->write(b); }
    Result<void, store::IoError> flush() override { return inner_->flush(); }
    Result<void, store::IoError> sync() override { return inner_->sync(); }
    Result<store::FileIdentity, store::IoError> identity() const override {
      return inner_->identity();
    }
    base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }

   private:
    std::unique_ptr<store::FsWriter> inner_;
    std::shared_ptr<Open> open_;
    store::Path path_;
  };

  static store::IoError sharing_violation() { return store::IoError::from_posix_errno(EBUSY); }
  static store::IoError access_denied() { return store::IoError::from_posix_errno(EACCES); }

  // Whether `p` is a pending name; an answer there counts towards its reader's letting go, which
  // completes the removal.
  bool pending_at(const store::Path& p) const {
    const store::Path n = p.lexically_normal();
    bool gone = false;
    {
      std::lock_guard guard(open_->mutex);
      auto it = std::find_if(open_->readers.begin(), open_->readers.end(),
                             [&](const Reader& r) { return r.pending && r.path == n; });
      if (it == open_->readers.end()) return false;
      ++open_->refused;
      if (it->refusals != 0 && ++it->refused >= it->refusals) {
        open_->readers.erase(it);
        gone = true;
      }
    }
    if (gone) (void)inner().remove_file(n);
    return true;
  }
  // Marks a file that a delete-sharing reader holds as removed; false when none holds it.
  bool make_pending(const store::Path& p) const {
    const store::Path n = p.lexically_normal();
    std::lock_guard guard(open_->mutex);
    bool any = false;
    for (auto& r : open_->readers) {
      if (r.shares_delete && r.path == n) r.pending = any = true;
    }
    return any;
  }
  bool pending_beneath(const store::Path& folder) const {
    const store::Path f = folder.lexically_normal();
    std::lock_guard guard(open_->mutex);
    return std::any_of(open_->readers.begin(), open_->readers.end(),
                       [&](const Reader& r) { return r.pending && beneath(f, r.path); });
  }
  bool sharing_delete_beneath(const store::Path& folder) const {
    const store::Path f = folder.lexically_normal();
    std::lock_guard guard(open_->mutex);
    return std::any_of(open_->readers.begin(), open_->readers.end(),
                       [&](const Reader& r) { return r.shares_delete && beneath(f, r.path); });
  }
  Result<void, store::IoError> remove_all_but_pending(const store::Path& folder) const {
    auto entries = inner().read_dir(folder);
    if (!entries) return make_unexpected(std::move(entries.error()));
    for (const auto& e : *entries) {
      const store::Path child = folder / e.name;
      if (e.kind == store::EntryKind::Dir) {
        if (!sharing_delete_beneath(child)) {
          if (auto r = inner().remove_dir_all(child); !r) return r;
        } else if (auto r = remove_all_but_pending(child); !r) {
          return r;
        }
      } else if (!pending_at(child) && !make_pending(child)) {
        if (auto r = inner().remove_file(child); !r) return r;
      }
    }
    return {};
  }

  static bool beneath(const store::Path& folder, const store::Path& p) {
    auto [fi, pi] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    return fi == folder.end() && pi != p.end();
  }

  // Whether a reader holds `p` (or, with `inside`, a file beneath it); a refusal counts
  // towards its letting go.
  bool refused_by_reader(const store::Path& p, bool inside) const {
    const store::Path n = p.lexically_normal();
    std::lock_guard guard(open_->mutex);
    for (auto it = open_->readers.begin(); it != open_->readers.end(); ++it) {
      if (it->shares_delete) continue;
      if (it->path != n && !(inside && beneath(n, it->path))) continue;
      ++open_->refused;
      if (it->refusals != 0 && ++it->refused >= it->refusals) open_->readers.erase(it);
      return true;
    }
    return false;
  }

  template <class Op>
  Result<void, store::IoError> renamed(const store::Path& from, const store::Path& to,
                                       Op op) const {
    if (before_rename) before_rename();
    if (std::exchange(refuse_next_rename, false))
      return make_unexpected(store::IoError::from_posix_errno(EACCES));
    if (pending_at(from) || pending_at(to)) return make_unexpected(access_denied());
    if (refused_by_reader(from, false) || refused_by_reader(to, false))
      return make_unexpected(sharing_violation());
    // A folder with a file held inside is refused by the rule above, as for the store's own.
    if (rule_ && refused_by_reader(from, true)) return make_unexpected(access_denied());
    if (rule_ && sharing_delete_beneath(from)) return make_unexpected(access_denied());
    if (rule_ && writer_open_beneath(from))
      return make_unexpected(store::IoError::from_posix_errno(EACCES));
    auto r = op();
    if (r && after_rename) after_rename(from, to);
    return r;
  }

  Result<std::unique_ptr<store::FsWriter>, store::IoError> track(
      Result<std::unique_ptr<store::FsWriter>, store::IoError> w, const store::Path& p) const {
    if (!w) return w;
    std::lock_guard guard(open_->mutex);
    open_->paths.push_back(p.lexically_normal());
    return std::unique_ptr<store::FsWriter>(
        std::make_unique<Writer>(std::move(*w), open_, p.lexically_normal()));
  }
  bool writer_open_beneath(const store::Path& folder) const {
    const store::Path f = folder.lexically_normal();
    std::lock_guard guard(open_->mutex);
    return std::any_of(open_->paths.begin(), open_->paths.end(),
                       [&](const store::Path& p) { return beneath(f, p); });
  }

  bool rule_;
  std::shared_ptr<Open> open_ = std::make_shared<Open>();
};

}  // namespace lk::testkit
