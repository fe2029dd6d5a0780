// OsFs (or another file system) under the rules of NTFS and FAT that no POSIX volume and no
// wine keeps, for the paths that only real Windows takes:
// - a folder cannot be renamed while a file inside it is open (access denied); only the writers
//   this instance handed out, and the readers below, count;
// - another program's reader (a scanner, an indexer, a sync engine) that holds a file for
//   reading and shares reading only: while it holds, the file cannot be opened for writing,
//   renamed or removed (a sharing violation), and under the rule above neither can a folder
//   that holds it. The run lock's probe, which shares reading, does not see it.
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
    open_->readers.push_back(Reader{path.lexically_normal(), refusals, 0});
  }
  void let_go_of_reader(const store::Path& path) const {
    std::lock_guard guard(open_->mutex);
    std::erase_if(open_->readers,
                  [&](const Reader& r) { return r.path == path.lexically_normal(); });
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
    if (refused_by_reader(p, false)) return make_unexpected(sharing_violation());
    return track(inner().create(p), p);
  }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> append(
      const store::Path& p) const override {
    if (refused_by_reader(p, false)) return make_unexpected(sharing_violation());
    return track(inner().append(p), p);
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
    if (refused_by_reader(p, false)) return make_unexpected(sharing_violation());
    return inner().remove_file(p);
  }
  Result<void, store::IoError> remove_dir_all(const store::Path& p) const override {
    if (refused_by_reader(p, true)) return make_unexpected(sharing_violation());
    return inner().remove_dir_all(p);
  }

 private:
  struct Reader {
    store::Path path;
    std::size_t refusals;  // 0: until let go
    std::size_t refused;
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
    if (refused_by_reader(from, rule_) || refused_by_reader(to, false))
      return make_unexpected(sharing_violation());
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
