// A file system that refuses to rename or remove a file while anyone holds it open, the store's
// own writers and readers included, as a network share does through a client that opens
// without sharing deletion (a user-space SMB client: EBUSY, a sharing violation). A folder that
// holds an open file cannot be renamed either (access denied), as the share refuses its own
// client, nor removed whole. Closed files move and go as anywhere. Like such a share it makes
// no hard links, so that seeding copies there.
#pragma once

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/forwarding_fs.hpp"

namespace lk::testkit {

class BusyOpenFilesFs final : public ForwardingFs {
 public:
  explicit BusyOpenFilesFs(
      std::shared_ptr<const store::StoreFs> inner = std::make_shared<store::OsFs>())
      : ForwardingFs(std::move(inner)) {}

  // Renames and removals refused so far, each by the path that was refused.
  [[nodiscard]] std::vector<std::string> refusals() const {
    std::lock_guard guard(open_->mutex);
    return open_->refused;
  }
  // Runs after a handle of the file at a path is closed, outside the file system's own lock:
  // where another opener can step in.
  void after_close(std::function<void(const store::Path&)> hook) const {
    std::lock_guard guard(open_->mutex);
    open_->after_close = std::move(hook);
  }
  // Paths held open now, one entry per handle.
  [[nodiscard]] std::vector<store::Path> open_paths() const {
    std::lock_guard guard(open_->mutex);
    return open_->paths;
  }

  // What refuses a move here may be the store's own handle, whatever the platform below.
  [[nodiscard]] bool own_handles_may_refuse_moves() const override { return true; }
  base::FmtResult describe(base::Formatter& f) const override { return f.write("BusyOpenFilesFs"); }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> create(
      const store::Path& p) const override {
    auto w = inner().create(p);
    if (!w) return w;
    return std::unique_ptr<store::FsWriter>(std::make_unique<Writer>(std::move(*w), track(p)));
  }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> append(
      const store::Path& p) const override {
    auto w = inner().append(p);
    if (!w) return w;
    return std::unique_ptr<store::FsWriter>(std::make_unique<Writer>(std::move(*w), track(p)));
  }
  Result<std::unique_ptr<store::FsReader>, store::IoError> open(
      const store::Path& p) const override {
    auto r = inner().open(p);
    if (!r) return r;
    return std::unique_ptr<store::FsReader>(std::make_unique<Reader>(std::move(*r), track(p)));
  }
  Result<void, store::IoError> rename(const store::Path& from,
                                      const store::Path& to) const override {
    if (auto refused = refuse_rename(from, to); !refused) return refused;
    return inner().rename(from, to);
  }
  Result<void, store::IoError> rename_new(const store::Path& from,
                                          const store::Path& to) const override {
    if (auto refused = refuse_rename(from, to); !refused) return refused;
    return inner().rename_new(from, to);
  }
  Result<void, store::LinkFailure> hard_link(const store::Path& from,
                                             const store::Path& to) const override {
    return make_unexpected(store::LinkFailure{from, to, store::IoError::from_posix_errno(ENOTSUP),
                                              store::IoClass::Unsupported});
  }
  Result<store::VolumeInfo, store::IoError> volume_info(const store::Path& p) const override {
    auto info = inner().volume_info(p);
    if (info) info->supports_hard_links = false;
    return info;
  }
  Result<void, store::IoError> remove_file(const store::Path& p) const override {
    if (is_open(p, false)) return refuse(p, EBUSY);
    return inner().remove_file(p);
  }
  Result<void, store::IoError> remove_dir_all(const store::Path& p) const override {
    if (is_open(p, true)) return refuse(p, EBUSY);
    return inner().remove_dir_all(p);
  }
  Result<void, store::IoError> remove_empty_dir(const store::Path& p) const override {
    if (is_open(p, true)) return refuse(p, EBUSY);
    return inner().remove_empty_dir(p);
  }

 private:
  struct Open {
    std::mutex mutex;
    std::vector<store::Path> paths;
    std::vector<std::string> refused;
    std::function<void(const store::Path&)> after_close;
  };
  // Ends its handle's entry when it goes.
  class Handle {
   public:
    Handle(std::shared_ptr<Open> open, store::Path path)
        : open_(std::move(open)), path_(std::move(path)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      std::function<void(const store::Path&)> hook;
      {
        std::lock_guard guard(open_->mutex);
        auto& v = open_->paths;
        v.erase(std::find(v.begin(), v.end(), path_));
        hook = open_->after_close;
      }
      if (hook) hook(path_);
    }

   private:
    std::shared_ptr<Open> open_;
    store::Path path_;
  };
  class Writer final : public store::FsWriter {
   public:
    Writer(std::unique_ptr<store::FsWriter> inner, std::unique_ptr<Handle> handle)
        : inner_(std::move(inner)), handle_(std::move(handle)) {}
    ~Writer() override { inner_.reset(); }
    Result<std::size_t, store::IoError> write(store::Bytes b) override { return inner_->write(b); }
    Result<void, store::IoError> flush() override { return inner_->flush(); }
    Result<void, store::IoError> sync() override { return inner_->sync(); }
    Result<void, store::IoError> start_writeback() override { return inner_->start_writeback(); }
    Result<void, store::IoError> wait_writeback() override { return inner_->wait_writeback(); }
    std::optional<base::SystemTime> last_written() const override { return inner_->last_written(); }
    Result<store::FileIdentity, store::IoError> identity() const override {
      return inner_->identity();
    }
    base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }

   private:
    std::unique_ptr<store::FsWriter> inner_;
    std::unique_ptr<Handle> handle_;
  };
  class Reader final : public store::FsReader {
   public:
    Reader(std::unique_ptr<store::FsReader> inner, std::unique_ptr<Handle> handle)
        : inner_(std::move(inner)), handle_(std::move(handle)) {}
    ~Reader() override { inner_.reset(); }
    Result<std::size_t, store::IoError> read(std::span<std::uint8_t> buf) override {
      return inner_->read(buf);
    }
    Result<std::size_t, store::IoError> read_at(std::uint64_t offset,
                                                std::span<std::uint8_t> buf) override {
      return inner_->read_at(offset, buf);
    }
    Result<std::uint64_t, store::IoError> size() override { return inner_->size(); }
    base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }

   private:
    std::unique_ptr<store::FsReader> inner_;
    std::unique_ptr<Handle> handle_;
  };

  std::unique_ptr<Handle> track(const store::Path& p) const {
    const store::Path n = p.lexically_normal();
    std::lock_guard guard(open_->mutex);
    open_->paths.push_back(n);
    return std::make_unique<Handle>(open_, n);
  }
  static bool beneath(const store::Path& folder, const store::Path& p) {
    auto [fi, pi] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    return fi == folder.end() && pi != p.end();
  }
  // Whether `p` itself is held open, or with `inside` anything beneath it.
  bool is_open(const store::Path& p, bool inside) const {
    const store::Path n = p.lexically_normal();
    std::lock_guard guard(open_->mutex);
    return std::any_of(open_->paths.begin(), open_->paths.end(),
                       [&](const store::Path& q) { return q == n || (inside && beneath(n, q)); });
  }
  Result<void, store::IoError> refuse(const store::Path& p, int error) const {
    {
      std::lock_guard guard(open_->mutex);
      open_->refused.push_back(p.lexically_normal().string());
    }
    return make_unexpected(store::IoError::from_posix_errno(error));
  }
  Result<void, store::IoError> refuse_rename(const store::Path& from, const store::Path& to) const {
    if (is_open(from, false)) return refuse(from, EBUSY);
    if (is_open(to, false)) return refuse(to, EBUSY);
    if (is_open(from, true)) return refuse(from, EACCES);
    return {};
  }

  std::shared_ptr<Open> open_ = std::make_shared<Open>();
};

}  // namespace lk::testkit
