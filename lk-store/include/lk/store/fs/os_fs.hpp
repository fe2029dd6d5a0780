// The operating system's file system behind StoreFs. It holds no state; one instance serves
// every thread.
#pragma once

#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

class OsFs final : public StoreFs {
 public:
  // Writers of new files buffer up to this much; the journal's appends less.
  static constexpr std::size_t kCreateBuffer = 4 * 1024 * 1024;
  static constexpr std::size_t kAppendBuffer = 64 * 1024;

  base::FmtResult describe(base::Formatter& f) const override { return f.write("OsFs"); }
  [[nodiscard]] Result<void, IoError> create_dir_all(const Path& path) const override;
  [[nodiscard]] Result<std::unique_ptr<FsWriter>, IoError> create(const Path& path) const override;
  [[nodiscard]] Result<std::unique_ptr<FsWriter>, IoError> append(const Path& path) const override;
  [[nodiscard]] Result<std::unique_ptr<FsReader>, IoError> open(const Path& path) const override;
  [[nodiscard]] Result<void, IoError> rename(const Path& from, const Path& to) const override;
  [[nodiscard]] Result<void, LinkFailure> hard_link(const Path& from,
                                                    const Path& to) const override;
  [[nodiscard]] Result<std::uint64_t, IoError> copy_file(const Path& from,
                                                         const Path& to) const override;
  [[nodiscard]] Result<void, IoError> remove_file(const Path& path) const override;
  [[nodiscard]] Result<void, IoError> remove_dir_all(const Path& path) const override;
  [[nodiscard]] Result<std::optional<FileStat>, IoError> stat(const Path& path) const override;
  [[nodiscard]] Result<std::vector<DirEntry>, IoError> read_dir(const Path& path) const override;
  [[nodiscard]] Result<FileIdentity, IoError> file_identity(const Path& path) const override;
  [[nodiscard]] Result<FreeSpace, IoError> free_space(const Path& path) const override;
  [[nodiscard]] Result<VolumeInfo, IoError> volume_info(const Path& path) const override;
  [[nodiscard]] Result<void, IoError> sync(const Path& path) const override;
  [[nodiscard]] Result<std::uint32_t, IoError> link_count(const Path& path) const override;
  [[nodiscard]] Result<VolumeKind, IoError> volume_kind(const Path& path) const override;
  [[nodiscard]] Result<bool, IoError> cloud_state(const Path& path) const override;

  // The path itself or its nearest existing ancestor, absolute.
  [[nodiscard]] static Result<Path, IoError> nearest_existing_ancestor(const Path& path);
};

}  // namespace lk::store
