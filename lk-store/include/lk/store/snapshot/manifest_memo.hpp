// Manifest.db files already read during one run, so that each file's rows are decoded once:
// the base's by its check and then by seeding and verification, the snapshot's by the
// presented manifest, reconciliation and verification. A remembered reading serves only while
// its file is unchanged: the same file (volume and file id), length and modification time as
// when it was read, and the file did not change while it was read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/profile.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

class ManifestMemo {
 public:
  using Rows = std::shared_ptr<const ManifestRowMap>;

  // What identifies one state of a file.
  struct Stamp {
    FileIdentity id;
    std::uint64_t len = 0;
    base::SystemTime modified;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  // Readings kept at most: the base's, its copy in the snapshot and the device's new one.
  static constexpr std::size_t kMaxEntries = 3;

  // The file's stamp; none when it cannot be read or has no modification time.
  [[nodiscard]] static std::optional<Stamp> stamp_of(const StoreFs& fs, const Path& path);

  // The rows of `manifest_db` (load_manifest_rows): a remembered reading when the file is
  // unchanged since, else read now, and remembered when the file held still while it was read.
  [[nodiscard]] Result<Rows, StoreError> rows(const StoreFs& fs, const BackupFolderFormat& format,
                                              const Profile& profile, const Path& manifest_db,
                                              const wire::CancelToken* cancel);

  // `copy` now holds the bytes of a file that had the stamp `source` while it was copied: when
  // that reading is remembered, it serves the copy too.
  void remember_copy(const StoreFs& fs, const Stamp& source, const Path& copy);

  // Lets every remembered reading go (once the run reads no Manifest.db again).
  void forget();

  // Readings served from memory so far.
  [[nodiscard]] std::uint64_t hits() const;

  // One file of a blob folder: the row that names it, and its length.
  struct RowLength {
    const RowFacts* row = nullptr;
    std::uint64_t len = 0;
  };

  // The kept files of a base as its check found them, in the order of their ids; `rows` is
  // what they point into.
  struct CheckedLengths {
    Path data_root;
    Rows rows;
    std::vector<RowLength> files;
  };
  void remember_checked(CheckedLengths checked);
  // The lengths of the base at `data_root`, handed out once, for those very rows only.
  [[nodiscard]] std::optional<CheckedLengths> take_checked(const Path& data_root,
                                                           const ManifestRowMap* rows);

  // The snapshot's blob folders as completion listed them, every entry a file its row names.
  struct BlobListing {
    std::uint64_t journal_seq = 0;     // the journal's next sequence number when listed
    Rows rows;                         // what `files` point into
    std::vector<std::string> folders;  // the folders listed, as named, sorted
    std::vector<RowLength> files;      // sorted by id
  };
  void remember_listing(BlobListing listing);
  // The listing, handed out once, while the journal's next sequence number is still the one it
  // was taken at: every change the run made to the folder since would have been journaled.
  [[nodiscard]] std::optional<BlobListing> take_listing(std::uint64_t journal_seq);

 private:
  struct Entry {
    Stamp stamp;
    Rows rows;
  };
  [[nodiscard]] Rows find(const Stamp& stamp);
  void remember(const Stamp& stamp, Rows rows);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // the newest last
  std::optional<CheckedLengths> checked_;
  std::optional<BlobListing> listing_;
  std::uint64_t hits_ = 0;
};

// The rows of `manifest_db` through the memo when there is one, else read for the caller alone.
[[nodiscard]] Result<ManifestMemo::Rows, StoreError> manifest_rows(
    ManifestMemo* memo, const StoreFs& fs, const BackupFolderFormat& format, const Profile& profile,
    const Path& manifest_db, const wire::CancelToken* cancel);

}  // namespace lk::store
