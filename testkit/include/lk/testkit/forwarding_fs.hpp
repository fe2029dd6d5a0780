// A StoreFs that passes every call on to another. Test decorators derive from it and override
// only what they watch or change; everything else behaves as the inner file system does. A
// virtual left to StoreFs's own default would not: sync_volume would read as unsupported,
// open_folder would walk by path and confine_beneath would be dropped. Every virtual of StoreFs
// is forwarded here, so a new one needs one line below.
#pragma once

#include <concepts>
#include <memory>

#include "lk/store/fs/store_fs.hpp"

namespace lk::testkit {

class ForwardingFs : public store::StoreFs {
 public:
  // `inner` must outlive this one. A template, so that a decorator given another ForwardingFs
  // wraps it instead of being copied from it (and forwarding past it).
  template <std::derived_from<store::StoreFs> Fs>
  explicit ForwardingFs(const Fs& inner) : inner_(&inner) {}
  // Keeps `inner` alive as long as this one.
  explicit ForwardingFs(std::shared_ptr<const store::StoreFs> inner)
      : owned_(std::move(inner)), inner_(owned_.get()) {}
  ForwardingFs(const ForwardingFs&) = delete;
  ForwardingFs& operator=(const ForwardingFs&) = delete;

  base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }
  [[nodiscard]] Result<void, store::IoError> create_dir_all(const store::Path& p) const override {
    return inner_->create_dir_all(p);
  }
  [[nodiscard]] Result<std::unique_ptr<store::FsWriter>, store::IoError> create(
      const store::Path& p) const override {
    return inner_->create(p);
  }
  [[nodiscard]] Result<std::unique_ptr<store::FsWriter>, store::IoError> append(
      const store::Path& p) const override {
    return inner_->append(p);
  }
  [[nodiscard]] Result<std::unique_ptr<store::FsReader>, store::IoError> open(
      const store::Path& p) const override {
    return inner_->open(p);
  }
  [[nodiscard]] Result<void, store::IoError> rename(const store::Path& from,
                                                    const store::Path& to) const override {
    return inner_->rename(from, to);
  }
  // A decorator that watches or breaks renames overrides this one too: real runs place nearly
  // every received file and moved item with it.
  [[nodiscard]] Result<void, store::IoError> rename_new(const store::Path& from,
                                                        const store::Path& to) const override {
    return inner_->rename_new(from, to);
  }
  [[nodiscard]] Result<void, store::LinkFailure> hard_link(const store::Path& from,
                                                           const store::Path& to) const override {
    return inner_->hard_link(from, to);
  }
  [[nodiscard]] Result<std::uint64_t, store::IoError> copy_file(
      const store::Path& from, const store::Path& to) const override {
    return inner_->copy_file(from, to);
  }
  [[nodiscard]] Result<void, store::IoError> remove_file(const store::Path& p) const override {
    return inner_->remove_file(p);
  }
  [[nodiscard]] Result<void, store::IoError> remove_dir_all(const store::Path& p) const override {
    return inner_->remove_dir_all(p);
  }
  [[nodiscard]] Result<void, store::IoError> remove_empty_dir(const store::Path& p) const override {
    return inner_->remove_empty_dir(p);
  }
  [[nodiscard]] Result<std::optional<store::FileStat>, store::IoError> stat(
      const store::Path& p) const override {
    return inner_->stat(p);
  }
  [[nodiscard]] Result<std::vector<store::DirEntry>, store::IoError> read_dir(
      const store::Path& p) const override {
    return inner_->read_dir(p);
  }
  [[nodiscard]] Result<store::FileIdentity, store::IoError> file_identity(
      const store::Path& p) const override {
    return inner_->file_identity(p);
  }
  [[nodiscard]] Result<store::FreeSpace, store::IoError> free_space(
      const store::Path& p) const override {
    return inner_->free_space(p);
  }
  [[nodiscard]] Result<store::VolumeInfo, store::IoError> volume_info(
      const store::Path& p) const override {
    return inner_->volume_info(p);
  }
  [[nodiscard]] Result<void, store::IoError> sync(const store::Path& p) const override {
    return inner_->sync(p);
  }
  [[nodiscard]] Result<void, store::IoError> sync_volume(const store::Path& p) const override {
    return inner_->sync_volume(p);
  }
  [[nodiscard]] std::unique_ptr<store::VolumeWatch> watch_volume(
      const store::Path& p) const override {
    return inner_->watch_volume(p);
  }
  [[nodiscard]] Result<std::uint32_t, store::IoError> link_count(
      const store::Path& p) const override {
    return inner_->link_count(p);
  }
  [[nodiscard]] Result<bool, store::IoError> lock_held(const store::Path& p) const override {
    return inner_->lock_held(p);
  }
  [[nodiscard]] bool probe_blocks_takers() const override { return inner_->probe_blocks_takers(); }
  [[nodiscard]] bool denial_may_be_deletion() const override {
    return inner_->denial_may_be_deletion();
  }
  [[nodiscard]] bool own_handles_may_refuse_moves() const override {
    return inner_->own_handles_may_refuse_moves();
  }
  [[nodiscard]] Result<std::unique_ptr<store::FsFolder>, store::IoError> open_folder(
      const store::Path& p) const override {
    return inner_->open_folder(p);
  }
  [[nodiscard]] Result<store::VolumeKind, store::IoError> volume_kind(
      const store::Path& p) const override {
    return inner_->volume_kind(p);
  }
  [[nodiscard]] Result<bool, store::IoError> cloud_state(const store::Path& p) const override {
    return inner_->cloud_state(p);
  }
  void confine_beneath(const store::Path& root) const override { inner_->confine_beneath(root); }
  void hold_folders(const store::Path& root) const override { inner_->hold_folders(root); }
  void let_go_of_folders(const store::Path& root) const override {
    inner_->let_go_of_folders(root);
  }
  void begin_check_round() const override { inner_->begin_check_round(); }
  void end_check_round() const override { inner_->end_check_round(); }
  void journal_committed(const store::Path& journal, std::uint64_t seq) const override {
    inner_->journal_committed(journal, seq);
  }

 protected:
  [[nodiscard]] const store::StoreFs& inner() const { return *inner_; }

 private:
  std::shared_ptr<const store::StoreFs> owned_;
  const store::StoreFs* inner_;
};

}  // namespace lk::testkit
