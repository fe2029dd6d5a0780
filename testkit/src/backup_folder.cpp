/*
 * Writes iPhone backup folders to disk as test fixtures, from a `BackupSpec` that can also
 * describe damaged or inconsistent ones. `write_backup_folder` stores each item's content under
 * its file id, collects one row per item with an archived file record, then writes Manifest.db and
 * the three property lists. The database writers replace any file already at their path, and
 * `damage_database` spoils a finished one. Failures surface as exceptions, and `TempDir` provides
 * a folder that is removed with the object.
 */
#include "lk/testkit/backup_folder.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "lk/base/bytes.hpp"

namespace lk::testkit {

namespace fs = std::filesystem;
using wire::plist::Array;
using wire::plist::Dictionary;
using wire::plist::Uid;
using wire::plist::Value;

// The id is the SHA-1 of domain, hyphen and path, in hex: for Library/SMS in HomeDomain the hashed
// text is "HomeDomain-Library/SMS".
std::string file_id_of(std::string_view domain, std::string_view relative_path) {
  std::string text = std::string(domain) + "-" + std::string(relative_path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 failed");
  }
  return base::to_hex(std::span<const std::uint8_t>(md, len));
}

// Builds a keyed archive, in which objects refer to each other by index: 0 is the null marker, 1
// the root, 2 the class. An absent field is left out of the root altogether.
std::vector<std::uint8_t> archive_file_record(const FileRecord& r) {
  Array objects;
  objects.emplace_back("$null");
  objects.emplace_back(Dictionary{});  // the root, filled below
  objects.emplace_back(Dictionary{
      {"$classname", "MBFile"},
      {"$classes", Array{Value("MBFile"), Value("NSObject")}},
  });
  Dictionary root;
  root.insert_or_assign("$class", Uid{2});
  auto put = [&](const char* key, const std::optional<Value>& v, bool may_indirect) {
    if (!v) return;
    // An indirect value goes to the end of the object list and the root keeps its index. With both
    // size and time given, Size becomes Uid 3 and LastModified Uid 4.
    if (r.indirect && may_indirect) {
      objects.push_back(*v);
      root.insert_or_assign(key, Uid{objects.size() - 1});
    } else {
      root.insert_or_assign(key, *v);
    }
  };
  put("Size", r.size, true);
  put("LastModified", r.last_modified, true);
  put("Mode", r.mode, false);
  root.insert_or_assign("Flags", 0);
  // The root is stored last, once all its references are known; its slot was reserved so that
  // index 1 stays right.
  objects[1] = Value(std::move(root));
  Dictionary archive{
      {"$version", 100000},
      {"$archiver", "NSKeyedArchiver"},
      {"$top", Dictionary{{"root", Uid{1}}}},
      {"$objects", std::move(objects)},
  };
  auto bytes = wire::encode_plist_binary(Value(std::move(archive)));
  if (!bytes) throw std::runtime_error("archive encoding failed");
  return *bytes;
}

namespace {

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const fs::path& path) {
    // SQLite expects file names in UTF-8 on every platform, which `path.string()` does not promise
    // on Windows.
    const std::u8string name = path.u8string();
    if (sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &db) != SQLITE_OK) {
      throw std::runtime_error("cannot create " + path.string());
    }
  }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before being freed and thrown.
      std::string text = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("fixture SQL failed: " + text);
    }
  }
};

}  // namespace

// Writes a Files table of the given shape, or only Properties if the shape has no Files table.
// Rows are bound by position, so the five columns must stand for id, domain, path, flags and file
// record in that order, whatever their names.
void write_manifest_db(const fs::path& path, const std::vector<ManifestDbRow>& rows,
                       const ManifestDbShape& shape) {
  fs::remove(path);
  Db db(path);
  // Without a write-ahead log, the closed database is one complete file.
  db.exec("PRAGMA journal_mode=DELETE");
  db.exec("PRAGMA synchronous=OFF");
  if (!shape.files_table) {
    db.exec("CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB)");
    return;
  }
  std::string cols;
  for (const auto& c : shape.columns) {
    if (!cols.empty()) cols += ", ";
    cols += c;
  }
  db.exec("CREATE TABLE Files (" + cols + ")");
  db.exec("CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB)");
  if (shape.columns.size() != 5) return;  // a broken schema holds no rows
  // One transaction for all rows spares a commit for each insert.
  db.exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  // The same text serves as the column list here and in CREATE TABLE, so each entry has to be a
  // bare name without a type.
  std::string sql = "INSERT INTO Files (" + cols + ") VALUES (?1, ?2, ?3, ?4, ?5)";
  if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error("fixture prepare failed");
  }
  for (const auto& r : rows) {
    sqlite3_bind_text(st, 1, r.file_id.data(), static_cast<int>(r.file_id.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.domain.data(), static_cast<int>(r.domain.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, r.relative_path.data(), static_cast<int>(r.relative_path.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, r.flags);
    // The column can hold the record as a blob, nothing at all, or the same bytes typed as text,
    // so a reader can be given a column of the wrong type.
    switch (r.file_kind) {
      case ManifestDbRow::FileColumn::Blob:
        sqlite3_bind_blob(st, 5, r.file.data(), static_cast<int>(r.file.size()), SQLITE_TRANSIENT);
        break;
      case ManifestDbRow::FileColumn::Null:
        sqlite3_bind_null(st, 5);
        break;
      case ManifestDbRow::FileColumn::Text:
        sqlite3_bind_text(st, 5, reinterpret_cast<const char*>(r.file.data()),
                          static_cast<int>(r.file.size()), SQLITE_TRANSIENT);
        break;
    }
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("fixture insert failed");
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  db.exec("COMMIT");
}

// Row ids count from 1 but the texts from 0, so row 1 holds "message 0". A count of zero leaves an
// empty table.
void write_messages_db(const fs::path& path, int messages) {
  fs::remove(path);
  Db db(path);
  db.exec("PRAGMA journal_mode=DELETE");
  db.exec("PRAGMA synchronous=OFF");
  db.exec("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT)");
  db.exec("BEGIN");
  for (int i = 0; i < messages; ++i) {
    db.exec("INSERT INTO message (text) VALUES ('message " + std::to_string(i) + "')");
  }
  db.exec("COMMIT");
}

void damage_database(const fs::path& path) {
  auto size = fs::file_size(path);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char header[100];
  f.read(header, sizeof header);
  // The SQLite header stores the page size big-endian at offset 16. As 65536 does not fit in two
  // bytes, it is written as 1.
  std::uint32_t page =
      (static_cast<std::uint8_t>(header[16]) << 8) | static_cast<std::uint8_t>(header[17]);
  if (page == 1) page = 65536;
  // With two pages or more the last page is never the first, whose start is the file header and
  // not a b-tree page.
  if (size < 2 * page) throw std::runtime_error("database too small to damage");
  // The last page is a b-tree page of the Files table: give it a cell count far
  // beyond what the page can hold, which the quick check reports as a text row.
  auto last = (size / page - 1) * page;
  // The cell count sits 3 bytes into a b-tree page. For a 16384-byte file with 4096-byte pages the
  // last page starts at 12288, so 0x7fff, or 32767 cells, is written at 12291.
  f.seekp(static_cast<std::streamoff>(last + 3));
  const char cells[2] = {static_cast<char>(0x7f), static_cast<char>(0xff)};
  f.write(cells, 2);
}

BackupItem backup_item(std::string domain, std::string relative_path, std::string content,
                       std::int64_t last_modified) {
  BackupItem item;
  item.domain = std::move(domain);
  item.relative_path = std::move(relative_path);
  item.content = std::move(content);
  item.last_modified = last_modified;
  return item;
}

// Four ordinary files and one folder. The message database is not listed, because
// `write_backup_folder` adds it on its own when `with_messages_db` is set.
BackupSpec BackupSpec::sample(std::string udid) {
  BackupSpec s;
  s.udid = std::move(udid);
  s.items = {
      backup_item("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", "contacts", 1700000100),
      backup_item("HomeDomain", "Library/Preferences/com.apple.MobileSMS.plist", "prefs",
                  1700000200),
      backup_item("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC", "a photo", 1700000300),
      backup_item("AppDomain-com.example.app", "Library/Preferences/com.example.app.plist", "app",
                  1700000400),
  };
  BackupItem folder = backup_item("HomeDomain", "Library/SMS", "");
  // Flags of 2 mark a folder, which has a row in the manifest but no content on disk.
  folder.flags = 2;
  folder.write_blob = false;
  s.items.push_back(folder);
  return s;
}

std::vector<std::uint8_t> status_plist_bytes(const BackupSpec& spec) {
  Dictionary d{
      {"IsFullBackup", spec.is_full_backup},
      {"Version", spec.version},
      {"UUID", spec.status_uuid},
      {"Date", wire::plist::Date{7.0e8}},
      {"BackupState", "new"},
      {"SnapshotState", spec.snapshot_state},
  };
  auto b = wire::encode_plist_binary(Value(std::move(d)));
  if (!b) throw std::runtime_error("Status.plist encoding failed");
  return *b;
}

std::vector<std::uint8_t> manifest_plist_bytes(const BackupSpec& spec) {
  Dictionary d{
      {"IsEncrypted", spec.encrypted},
      {"Version", "10.0"},
      {"WasPasscodeSet", false},
      {"Lockdown", Dictionary{{"UniqueDeviceID", spec.udid}, {"ProductVersion", "17.4"}}},
  };
  auto b = wire::encode_plist_binary(Value(std::move(d)));
  if (!b) throw std::runtime_error("Manifest.plist encoding failed");
  return *b;
}

// Written as XML, unlike the status and manifest lists, which are binary.
std::vector<std::uint8_t> info_plist_bytes(const BackupSpec& spec) {
  Dictionary d{
      {"Device Name", "Test iPhone"},
      {"Unique Identifier", spec.udid},
      {"Product Version", "17.4"},
  };
  auto b = wire::encode_plist_xml(Value(std::move(d)));
  if (!b) throw std::runtime_error("Info.plist encoding failed");
  return {b->begin(), b->end()};
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  write_bytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Blobs are spread over subfolders named after the first two characters of their id: an id
// starting with 3d lies in the folder 3d.
fs::path WrittenBackup::blob_path(std::string_view file_id) const {
  return folder / std::string(file_id.substr(0, 2)) / std::string(file_id);
}

WrittenBackup write_backup_folder(const fs::path& folder, const BackupSpec& spec) {
  fs::create_directories(folder);
  WrittenBackup out{folder, {}};
  std::vector<ManifestDbRow> rows;
  // Turns an item into a manifest row. The size is passed in separately because it need not match
  // the content.
  auto add_row = [&](const BackupItem& item, const std::string& id, std::uint64_t size) {
    FileRecord rec;
    rec.size = Value(size);
    // A given `last_modified_value` replaces the integer and may be any plist value, so a record
    // can carry a time of another type.
    rec.last_modified = item.last_modified_value.value_or(Value(item.last_modified));
    // Octal Unix modes: a directory with 755 for folders, a regular file with 644 for the rest.
    rec.mode = Value(item.flags == 2 ? 040755 : 0100644);
    rows.push_back({id, item.domain, item.relative_path, item.flags,
                    ManifestDbRow::FileColumn::Blob, archive_file_record(rec)});
  };
  if (spec.with_messages_db) {
    fs::create_directories(folder / "3d");
    auto blob = out.blob_path(kSmsFileId);
    write_messages_db(blob, spec.messages);
    // The size can only be read now, after the writer has returned and closed the database.
    auto size = fs::file_size(blob);
    BackupItem sms = backup_item("HomeDomain", "Library/SMS/sms.db", "", 1700000050);
    add_row(sms, std::string(kSmsFileId), size);
    out.items.push_back({std::string(kSmsFileId), sms.relative_path, size, true});
  }
  for (const auto& item : spec.items) {
    std::string id =
        item.file_id.empty() ? file_id_of(item.domain, item.relative_path) : item.file_id;
    // An explicit row size wins, so a row can claim a size its blob does not have.
    std::uint64_t size = item.row_size.value_or(item.content.size());
    // Only items with flags of 1 get a blob; the result records whether one was written.
    bool blob = item.write_blob && item.flags == 1;
    if (blob) {
      fs::create_directories(folder / id.substr(0, 2));
      write_bytes(out.blob_path(id), item.content);
    }
    add_row(item, id, size);
    out.items.push_back({id, item.relative_path, size, blob});
  }
  write_manifest_db(folder / "Manifest.db", rows);
  write_bytes(folder / "Info.plist", info_plist_bytes(spec));
  write_bytes(folder / "Status.plist", status_plist_bytes(spec));
  write_bytes(folder / "Manifest.plist", manifest_plist_bytes(spec));
  return out;
}

TempDir::TempDir(std::string_view tag) {
  // Not TMPDIR: under wine that also moves the wine server's folder, and a second server on
  // the same prefix could start beside the first.
  const char* chosen = std::getenv("LK_TEST_TMPDIR");
  // An empty variable counts as unset.
  auto base = chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::temp_directory_path();
#ifdef _WIN32
  // No mkdtemp: a random name, taken only if this call created the folder.
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto text = std::string(tag) + "-" + std::to_string(rd()) + std::to_string(rd());
    const fs::path name = base / fs::path(std::u8string(text.begin(), text.end()));
    std::error_code ec;
    // Returns true only for a newly made folder, so a name already in use leads to another try.
    if (fs::create_directory(name, ec)) {
      path_ = name;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
#else
  std::string templ = (base / (std::string(tag) + "-XXXXXX")).string();
  // `mkdtemp` replaces the X characters in place, so `templ` holds the real name afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor; the folder
  // may then remain.
  fs::remove_all(path_, ec);
}

}  // namespace lk::testkit
