// One run's calls on its destination, watched. A destination that stops answering (a share
// gone from the network without a reset, a FUSE driver that is stopped) leaves a call blocked
// in the kernel for as long as it hangs; nothing can take such a call back. The watch tells how
// long the oldest call still under way has been waiting, so that the run can be declared over
// without it, and from then on it refuses every new call, so that whatever the stuck thread
// does once the call returns stops at its next step and changes nothing more.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "lk/base/time.hpp"
#include "lk/store/fs/store_fs.hpp"

namespace lk::store {

class CallWatch {
 public:
  // Bulk calls may take long on a healthy volume (a copy, a sync of a large file, a whole
  // tree removed); quick ones only wait for the volume to answer.
  enum class Weight : std::uint8_t { Quick, Bulk };

  // The start of the oldest call under way of each weight; none when there is none.
  struct InFlight {
    std::optional<base::Instant> quick;
    std::optional<base::Instant> bulk;
    [[nodiscard]] std::optional<base::Instant> oldest() const;
  };

  // Marks one call from its start to its end.
  class Stamp {
   public:
    Stamp() = default;
    Stamp(Stamp&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    Stamp& operator=(Stamp&&) = delete;
    Stamp(const Stamp&) = delete;
    ~Stamp();

   private:
    friend class CallWatch;
    explicit Stamp(std::atomic<std::int64_t>* slot) : slot_(slot) {}
    std::atomic<std::int64_t>* slot_ = nullptr;
  };

  // The error of every call made after the run was declared over.
  static constexpr std::string_view kRefused =
      "the run was declared over while the destination did not answer";

  // Stamps a call; refused once the run was declared over.
  [[nodiscard]] Result<Stamp, IoError> enter(Weight weight) const;
  // Stamps a call that cannot be refused (a release, a close).
  [[nodiscard]] Stamp enter_always(Weight weight) const;
  [[nodiscard]] InFlight in_flight() const;

  // Every later call fails; calls under way go on.
  void declare_over() { over_.store(true); }
  [[nodiscard]] bool over() const { return over_.load(); }

  // The last journal commit made durable through the watched file system, 0 before any.
  void note_commit(std::uint64_t seq) { committed_.store(seq); }
  [[nodiscard]] std::uint64_t last_commit() const { return committed_.load(); }

 private:
  // More than a run's threads ever call at once; a call beyond them goes unstamped.
  static constexpr std::size_t kSlots = 32;
  mutable std::array<std::atomic<std::int64_t>, kSlots> slots_{};
  std::atomic<bool> over_{false};
  std::atomic<std::uint64_t> committed_{0};
};

// A StoreFs that passes every call on to `inner`, stamped in `watch`.
class WatchedFs final : public StoreFs {
 public:
  WatchedFs(std::shared_ptr<const StoreFs> inner, std::shared_ptr<CallWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  [[nodiscard]] const std::shared_ptr<CallWatch>& watch() const { return watch_; }

  base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }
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
  [[nodiscard]] bool probe_blocks_takers() const override { return inner_->probe_blocks_takers(); }
  [[nodiscard]] bool denial_may_be_deletion() const override {
    return inner_->denial_may_be_deletion();
  }
  [[nodiscard]] Result<std::unique_ptr<FsFolder>, IoError> open_folder(
      const Path& path) const override;
  [[nodiscard]] Result<VolumeKind, IoError> volume_kind(const Path& path) const override;
  [[nodiscard]] Result<bool, IoError> cloud_state(const Path& path) const override;
  void confine_beneath(const Path& root) const override;
  void hold_folders(const Path& root) const override;
  void let_go_of_folders(const Path& root) const override;
  void begin_check_round() const override;
  void end_check_round() const override;
  void journal_committed(const Path& journal, std::uint64_t seq) const override;

 private:
  std::shared_ptr<const StoreFs> inner_;
  std::shared_ptr<CallWatch> watch_;
};

}  // namespace lk::store
