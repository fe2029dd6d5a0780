// The operating system's file system behind StoreFs. Its only state is the set of confined
// roots (guarded; copies share it); one instance serves every thread.
//
// Beneath a confined root every path is walked from an open handle of the root, one folder at
// a time with O_NOFOLLOW|O_DIRECTORY, and the last step is an *at() call relative to the
// folder reached, so a symbolic link anywhere below the root is an error. On Windows the same
// rule holds for reparse points that redirect a name (symbolic links, junctions and mount
// points alike): a handle is opened per component with FILE_FLAG_OPEN_REPARSE_POINT and
// refused when it carries one.
#pragma once

#include <memory>

#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

class OsFs final : public StoreFs {
 public:
  // Writers of new files buffer up to this much; the journal's appends less.
  static constexpr std::size_t kCreateBuffer = 4 * 1024 * 1024;
  static constexpr std::size_t kAppendBuffer = 64 * 1024;
  // Confined roots kept at most; the oldest is forgotten beyond it.
  static constexpr std::size_t kMaxRoots = 1024;

  OsFs();

  base::FmtResult describe(base::Formatter& f) const override { return f.write("OsFs"); }
  [[nodiscard]] Result<void, IoError> create_dir_all(const Path& path) const override;
  [[nodiscard]] Result<std::unique_ptr<FsWriter>, IoError> create(const Path& path) const override;
  [[nodiscard]] Result<std::unique_ptr<FsWriter>, IoError> append(const Path& path) const override;
  [[nodiscard]] Result<std::unique_ptr<FsReader>, IoError> open(const Path& path) const override;
  [[nodiscard]] Result<void, IoError> rename(const Path& from, const Path& to) const override;
  [[nodiscard]] Result<void, IoError> rename_new(const Path& from, const Path& to) const override;
  [[nodiscard]] Result<void, LinkFailure> hard_link(const Path& from,
                                                    const Path& to) const override;
  [[nodiscard]] Result<std::uint64_t, IoError> copy_file(const Path& from,
                                                         const Path& to) const override;
  [[nodiscard]] Result<void, IoError> remove_file(const Path& path) const override;
  [[nodiscard]] Result<void, IoError> remove_dir_all(const Path& path) const override;
  [[nodiscard]] Result<void, IoError> remove_empty_dir(const Path& path) const override;
  [[nodiscard]] Result<std::optional<FileStat>, IoError> stat(const Path& path) const override;
  [[nodiscard]] Result<std::vector<DirEntry>, IoError> read_dir(const Path& path) const override;
  [[nodiscard]] Result<FileIdentity, IoError> file_identity(const Path& path) const override;
  [[nodiscard]] Result<FreeSpace, IoError> free_space(const Path& path) const override;
  [[nodiscard]] Result<VolumeInfo, IoError> volume_info(const Path& path) const override;
  [[nodiscard]] Result<void, IoError> sync(const Path& path) const override;
  [[nodiscard]] Result<void, IoError> sync_volume(const Path& path) const override;
  [[nodiscard]] std::unique_ptr<VolumeWatch> watch_volume(const Path& path) const override;
  [[nodiscard]] Result<std::uint32_t, IoError> link_count(const Path& path) const override;
  [[nodiscard]] Result<bool, IoError> lock_held(const Path& path) const override;
  [[nodiscard]] bool probe_blocks_takers() const override;
  [[nodiscard]] bool denial_may_be_deletion() const override;
  [[nodiscard]] bool own_handles_may_refuse_moves() const override;
  [[nodiscard]] Result<std::unique_ptr<FsFolder>, IoError> open_folder(
      const Path& path) const override;
  [[nodiscard]] Result<VolumeKind, IoError> volume_kind(const Path& path) const override;
  [[nodiscard]] Result<bool, IoError> cloud_state(const Path& path) const override;
  void confine_beneath(const Path& root) const override;
  void hold_folders(const Path& root) const override;
  void let_go_of_folders(const Path& root) const override;
  void begin_check_round() const override;
  void end_check_round() const override;

  // The path itself or its nearest existing ancestor, absolute.
  [[nodiscard]] static Result<Path, IoError> nearest_existing_ancestor(const Path& path);

  struct Roots;

 private:
  std::shared_ptr<Roots> roots_;
};

}  // namespace lk::store
