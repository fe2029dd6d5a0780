// The backup folder's own files: Status.plist and Manifest.plist readers, the
// Status.plist writer, and read-only access to Manifest.db over SQLite (the file opened by
// the store, read through an immutable read-only URI of the store's VFS, hardened against a
// hostile database, interrupted by a cancel).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/result.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/wire/cancel.hpp"

struct sqlite3;

namespace lk::backup {

using store::FileMeta;
using store::ManifestError;
using store::ManifestPlist;
using store::ManifestRow;
using store::StatusPlist;
using store::StoreError;

[[nodiscard]] Result<StatusPlist, ManifestError> parse_status_plist(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>, ManifestError> render_status_plist(
    const StatusPlist& status);
[[nodiscard]] Result<ManifestPlist, ManifestError> parse_manifest_plist(
    std::span<const std::uint8_t> bytes);

// The archived per-file record of a Files row (a keyed archive, binary or XML).
[[nodiscard]] Result<FileMeta, ManifestError> decode_file_blob(std::span<const std::uint8_t> bytes);
// Its two readers: the general one over the property-list decoder, and a fast one for the
// plain binary archives devices write, which answers only where the general reader is certain
// to read the same record (every failure included is left to the general reader).
[[nodiscard]] Result<FileMeta, ManifestError> decode_file_blob_general(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<FileMeta> decode_file_blob_fast(std::span<const std::uint8_t> bytes);

// The read-only, immutable SQLite URI of a path: "file:" (or "file://" for an
// absolute path, "file:///" for a drive path), every byte but letters, digits
// and -._~/: percent-encoded.
[[nodiscard]] std::string sqlite_uri(std::string_view path_text);

// Every statement below runs under the token (an absent one is never cancelled): polled every 64
// steps and interrupted by a cancel, it ends as Cancelled. Files (and message) must be real
// tables: a view or a virtual table is refused before it runs.
// The database is the file `fs` opens at `db` (see BackupFolderFormat).
[[nodiscard]] Result<void, StoreError> check_manifest_db(const store::StoreFs& fs,
                                                         const std::filesystem::path& db,
                                                         const wire::CancelToken& cancel);
// More file rows than any device's backup holds; a walk past it is refused, not continued.
inline constexpr std::uint64_t kMaxManifestFileRows = 10'000'000;
[[nodiscard]] Result<void, StoreError> for_each_file(const store::StoreFs& fs,
                                                     const std::filesystem::path& db,
                                                     const store::RowVisitor& visit,
                                                     const wire::CancelToken* cancel,
                                                     std::uint64_t max_rows = kMaxManifestFileRows);
[[nodiscard]] Result<std::optional<ManifestRow>, StoreError> find_file(
    const store::StoreFs& fs, const std::filesystem::path& db, std::string_view file_id,
    const wire::CancelToken* cancel);
[[nodiscard]] std::optional<std::uint64_t> count_sms_messages(const store::StoreFs& fs,
                                                              const std::filesystem::path& db,
                                                              const wire::CancelToken& cancel);

// Interrupts the statement running on one connection when its token is
// cancelled. The mutex orders a cancel against disarming, so a connection is
// never interrupted after it closed.
class SqliteInterrupt final : public wire::CancelHook {
 public:
  explicit SqliteInterrupt(sqlite3* db) : armed_(db) {}
  ~SqliteInterrupt() override { disarm(); }

  [[nodiscard]] static std::shared_ptr<SqliteInterrupt> install(sqlite3* db,
                                                                const wire::CancelToken& cancel);
  void disarm();
  void wake() override;
  base::FmtResult describe(base::Formatter& f) const override;

 private:
  mutable std::mutex m_;
  sqlite3* armed_;
};

// The one implementation of the folder formats; stateless.
class ManifestFormat final : public store::BackupFolderFormat {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("ManifestFormat"); }

  [[nodiscard]] Result<StatusPlist, StoreError> parse_status_plist(
      std::span<const std::uint8_t> bytes) const override;
  [[nodiscard]] Result<std::vector<std::uint8_t>, StoreError> render_status_plist(
      const StatusPlist& status) const override;
  [[nodiscard]] Result<ManifestPlist, StoreError> parse_manifest_plist(
      std::span<const std::uint8_t> bytes) const override;
  [[nodiscard]] Result<void, StoreError> check_manifest_db(
      const store::StoreFs& fs, const std::filesystem::path& db,
      const wire::CancelToken& cancel) const override;
  [[nodiscard]] Result<void, StoreError> for_each_file(
      const store::StoreFs& fs, const std::filesystem::path& db, const store::RowVisitor& visit,
      const wire::CancelToken* cancel) const override;
  [[nodiscard]] Result<std::optional<ManifestRow>, StoreError> find_file(
      const store::StoreFs& fs, const std::filesystem::path& db, std::string_view file_id,
      const wire::CancelToken* cancel) const override;
  [[nodiscard]] bool classify_row(const ManifestRow& row) const override;
  [[nodiscard]] std::optional<std::uint64_t> count_sms_messages(
      const store::StoreFs& fs, const std::filesystem::path& db,
      const wire::CancelToken& cancel) const override;
};

}  // namespace lk::backup
