// Real backup folders for tests: Manifest.db written with SQLite (a Files table
// whose rows carry keyed-archive file records), the blobs, Status.plist,
// Manifest.plist and Info.plist, and ways to damage each of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/wire/plist.hpp"

namespace lk::testkit {

inline constexpr std::string_view kSmsFileId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
inline constexpr std::string_view kTestUdid = "00008030-001A2B3C4D5E6F70";

// The file id the device gives an item: SHA-1 of "{domain}-{relative path}" in
// lower-case hex.
[[nodiscard]] std::string file_id_of(std::string_view domain, std::string_view relative_path);

// The archived per-file record (an MBFile keyed archive) of one row.
struct FileRecord {
  std::optional<wire::plist::Value> size = wire::plist::Value(0);
  std::optional<wire::plist::Value>
      last_modified;  // seconds since 1970 (integer or real) or a date
  std::optional<wire::plist::Value> mode;
  bool indirect = false;  // store Size and LastModified as UIDs into $objects
};
[[nodiscard]] std::vector<std::uint8_t> archive_file_record(const FileRecord& r);

// One row of table Files as written.
struct ManifestDbRow {
  std::string file_id;
  std::string domain;
  std::string relative_path;
  std::int64_t flags = 1;
  enum class FileColumn { Blob, Null, Text };
  FileColumn file_kind = FileColumn::Blob;
  std::vector<std::uint8_t> file;  // the blob (or text bytes)
};

struct ManifestDbShape {
  bool files_table = true;
  // The Files table's columns; a test drops or renames one to break the schema.
  std::vector<std::string> columns = {"fileID", "domain", "relativePath", "flags", "file"};
};

// Writes a fresh Manifest.db (an existing file is replaced). Rows go in one
// transaction.
void write_manifest_db(const std::filesystem::path& path, const std::vector<ManifestDbRow>& rows,
                       const ManifestDbShape& shape = {});

// A messages database with table message holding `messages` rows.
void write_messages_db(const std::filesystem::path& path, int messages);

// Overwrites the b-tree header of the database's last page so "PRAGMA
// quick_check" reports it.
void damage_database(const std::filesystem::path& path);

// One item of a fixture backup.
struct BackupItem {
  std::string domain;
  std::string relative_path;
  std::string content;                      // blob bytes (ignored for the messages database)
  std::int64_t last_modified = 1700000000;  // seconds since 1970
  // Stored in place of last_modified when set: a real, a date or an integer of any range.
  std::optional<wire::plist::Value> last_modified_value;
  bool write_blob = true;                   // false: the row exists, the blob does not
  std::optional<std::uint64_t> row_size;    // default: the blob's length
  std::string file_id;                      // default: file_id_of(domain, relative_path)
  std::int64_t flags = 1;
};
[[nodiscard]] BackupItem backup_item(std::string domain, std::string relative_path,
                                     std::string content, std::int64_t last_modified = 1700000000);

struct BackupSpec {
  std::string udid = std::string(kTestUdid);
  std::string status_uuid = "6E0D7C6A-3F1B-4C59-9A35-1B2C3D4E5F60";
  std::string snapshot_state = "finished";
  std::string version = "3.3";
  bool is_full_backup = true;
  bool encrypted = false;
  bool with_messages_db = true;  // the kept sms.db row and its blob
  int messages = 3;
  std::vector<BackupItem> items;

  // A small, realistic backup: sms.db, a contacts database (kept), a photo and
  // an app preference (both discarded by the messages profile), and a folder
  // row.
  [[nodiscard]] static BackupSpec sample(std::string udid = std::string(kTestUdid));
};

[[nodiscard]] std::vector<std::uint8_t> status_plist_bytes(const BackupSpec& spec);
[[nodiscard]] std::vector<std::uint8_t> manifest_plist_bytes(const BackupSpec& spec);
[[nodiscard]] std::vector<std::uint8_t> info_plist_bytes(const BackupSpec& spec);

// What was written, for the tests' expectations.
struct WrittenItem {
  std::string file_id;
  std::string relative_path;
  std::uint64_t size = 0;  // the row's Size
  bool blob_written = false;
};
struct WrittenBackup {
  std::filesystem::path folder;
  std::vector<WrittenItem> items;  // the messages database first, when written
  [[nodiscard]] std::filesystem::path blob_path(std::string_view file_id) const;
};

// Writes the four metadata files and the blobs into `folder` (created when
// missing).
WrittenBackup write_backup_folder(const std::filesystem::path& folder, const BackupSpec& spec);

void write_bytes(const std::filesystem::path& path, std::string_view bytes);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A fresh empty folder under the system's temporary folder (LK_TEST_TMPDIR when set), removed by
// the destructor.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "lk");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace lk::testkit
