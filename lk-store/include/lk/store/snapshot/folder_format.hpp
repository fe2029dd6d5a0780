// What the store reads of a backup folder's own files (Status.plist,
// Manifest.plist, Manifest.db and its archived per-file records), and the
// interface it reads them through. The implementation over SQLite lives above
// the store, in the backup component.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/plist.hpp"

namespace lk::store {

// "empty", "new", or any other text kept verbatim (matched case-sensitively).
struct BackupState {
  enum class Kind : std::uint8_t { Empty, New, Other };
  Kind kind = Kind::Other;
  std::string other;

  [[nodiscard]] static BackupState from_text(std::string_view text);
  [[nodiscard]] std::string_view text() const;
  friend bool operator==(const BackupState&, const BackupState&) = default;
};

// "uploading", "moving", "finished", or any other text kept verbatim.
struct SnapshotState {
  enum class Kind : std::uint8_t { Uploading, Moving, Finished, Other };
  Kind kind = Kind::Other;
  std::string other;

  [[nodiscard]] static SnapshotState from_text(std::string_view text);
  [[nodiscard]] std::string_view text() const;
  friend bool operator==(const SnapshotState&, const SnapshotState&) = default;
};

struct StatusPlist {
  bool is_full_backup = false;
  std::string version;
  std::string uuid;
  BackupState backup_state;
  SnapshotState snapshot_state;
  // Held as the property list's own date, so rendering writes back the same
  // instant.
  std::optional<wire::plist::Date> date;

  friend bool operator==(const StatusPlist&, const StatusPlist&) = default;
};

struct ManifestPlist {
  bool is_encrypted = false;
  std::optional<std::string> version;
  std::optional<bool> was_passcode_set;
  std::optional<std::string> unique_device_id;  // Lockdown.UniqueDeviceID
  std::optional<std::string> product_version;   // Lockdown.ProductVersion

  friend bool operator==(const ManifestPlist&, const ManifestPlist&) = default;
};

// The four top-level metadata files of a snapshot folder, in this order.
enum class MetadataFile : std::uint8_t { Info, Status, ManifestPlist, ManifestDb };
[[nodiscard]] std::optional<MetadataFile> metadata_file_kind(std::string_view name);

enum class RowKind : std::uint8_t { File, Directory, Symlink, Other };
[[nodiscard]] RowKind row_kind_of(std::int64_t flags);

// A LastModified that no file time holds (before 1601, past 64-bit ticks, not a number,
// infinite, or no number or date at all), as it was stored: two such dates still compare as the
// device wrote them.
struct UnheldDate {
  enum class Kind : std::uint8_t {
    None,
    Signed,
    Unsigned,
    Real,
    Date,
    Boolean,
    Text,
    Data,
    Array,
    Dictionary,
    Uid,
  };
  Kind kind = Kind::None;
  // The integer, the real's or date's IEEE 754 bits, the boolean (0 or 1), the UID; of a text,
  // data, array or dictionary a 64-bit digest of its content.
  std::uint64_t bits = 0;
  friend bool operator==(const UnheldDate&, const UnheldDate&) = default;
};

// The archived per-file record of a Files row.
struct FileMeta {
  std::uint64_t size = 0;
  std::optional<std::int64_t> last_modified;  // 100-ns ticks since 1601-01-01 UTC
  std::optional<std::uint32_t> mode;
  UnheldDate unheld_date;  // set only while last_modified is empty
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

struct ManifestRow {
  RowKind kind = RowKind::Other;
  std::int64_t flags = 0;
  std::string file_id;  // 40 lower-case hexadecimal digits
  std::string domain;
  std::string relative_path;
  std::optional<FileMeta> meta;
  friend bool operator==(const ManifestRow&, const ManifestRow&) = default;
};

using RowVisitor = std::function<Result<void, StoreError>(ManifestRow)>;

// Reads and renders the backup folder's own files. Implementations hold no
// state and are shared by every thread; every Manifest.db connection lives for
// one call. A database is read only as `fs` opens it (StoreFs::open: beneath a confined root
// no link on the way, a regular file, no blocking open), never by its path.
class BackupFolderFormat {
 public:
  virtual ~BackupFolderFormat() = default;
  virtual base::FmtResult describe(base::Formatter& f) const = 0;

  [[nodiscard]] virtual Result<StatusPlist, StoreError> parse_status_plist(
      std::span<const std::uint8_t> bytes) const = 0;
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>, StoreError> render_status_plist(
      const StatusPlist& status) const = 0;
  [[nodiscard]] virtual Result<ManifestPlist, StoreError> parse_manifest_plist(
      std::span<const std::uint8_t> bytes) const = 0;
  // Integrity and schema of Manifest.db; Cancelled when the token stops it.
  [[nodiscard]] virtual Result<void, StoreError> check_manifest_db(
      const StoreFs& fs, const Path& db, const wire::CancelToken& cancel) const = 0;
  // Every Files row with flags 1, until the visitor returns an error (which is
  // the result). The database comes from the device: its statements must stop when the token
  // (absent: never cancelled) is cancelled, with Cancelled.
  [[nodiscard]] virtual Result<void, StoreError> for_each_file(
      const StoreFs& fs, const Path& db, const RowVisitor& visit,
      const wire::CancelToken* cancel) const = 0;
  [[nodiscard]] virtual Result<std::optional<ManifestRow>, StoreError> find_file(
      const StoreFs& fs, const Path& db, std::string_view file_id,
      const wire::CancelToken* cancel) const = 0;
  // Whether the screening profile keeps the row.
  [[nodiscard]] virtual bool classify_row(const ManifestRow& row) const = 0;
  // The number of rows of table message; none on any failure.
  [[nodiscard]] virtual std::optional<std::uint64_t> count_sms_messages(
      const StoreFs& fs, const Path& db, const wire::CancelToken& cancel) const = 0;
};

}  // namespace lk::store
