// Manifest.db and the messages database come from the device. Each is opened by the store
// (beneath the destination, never through a link, only a regular file, without blocking) and
// SQLite reads that open file through the store's VFS, read-only and immutable. Each
// connection is hardened (defensive mode, untrusted schema, no extensions, bounded value
// length), runs only fixed SQL with bound parameters, and lives for one call on the calling
// thread.
#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include "format/manifest_errors.hpp"
#include "format/store_vfs.hpp"
#include "lk/backup/format/device_path.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/base/text.hpp"

namespace lk::backup {

namespace {

constexpr const char* kSelectRows =
    "SELECT fileID, domain, relativePath, "
    "flags, file FROM Files WHERE flags = 1";
constexpr const char* kSelectById =
    "SELECT fileID, domain, relativePath, "
    "flags, file FROM Files WHERE fileID = ?1";
constexpr const char* kQuickCheck = "PRAGMA quick_check";
constexpr const char* kColumns = "SELECT name FROM pragma_table_info('Files')";
constexpr const char* kCountMessages = "SELECT COUNT(*) FROM message";
constexpr const char* kSchemaKind =
    "SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE";
constexpr const char* kUriSuffix = "?mode=ro&immutable=1";
// No value a reader needs comes near this; a crafted record cannot make SQLite
// allocate more.
constexpr int kMaxValueLength = (64 << 20) + 1024;

// The length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((c & 0xe0) == 0xc0) {
    n = 1;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 2;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    if (i + k >= s.size()) return 0;
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n + 1;
}

[[maybe_unused]] bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string sqlite_text(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return msg ? std::string(msg) : sqlite3_errstr(rc);
}

// One connection and the open file it reads; closed (after its hook is disarmed) when it goes
// out of scope, before the file.
class Connection {
 public:
  Connection() = default;
  Connection(sqlite3* db, std::unique_ptr<store::FsReader> file)
      : file_(std::move(file)), db_(db) {}
  Connection(Connection&& o) noexcept
      : file_(std::move(o.file_)), db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (db_) sqlite3_close_v2(db_);
  }
  [[nodiscard]] sqlite3* get() const { return db_; }

 private:
  std::unique_ptr<store::FsReader> file_;
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement() {
    if (st_) sqlite3_finalize(st_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt** out() { return &st_; }
  [[nodiscard]] sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

Result<Connection, ManifestError> open_connection(std::unique_ptr<store::FsReader> file) {
  sqlite3* raw = nullptr;
  int rc = 0;
  {
    VfsLease lease(*file);
    rc = sqlite3_open_v2(lease.uri().c_str(), &raw,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, store_vfs());
  }
  Connection conn(raw, std::move(file));
  if (rc != SQLITE_OK) return tl::make_unexpected(sqlite_error(sqlite_text(raw, rc), rc));
  // A database file can carry a schema with triggers, views and functions of
  // its own; none of it is trusted, nothing may be loaded, and the defensive
  // mode forbids schema tricks.
  int ignored = 0;
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored) != SQLITE_OK ||
      sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored) != SQLITE_OK ||
      sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &ignored) != SQLITE_OK) {
    return tl::make_unexpected(sqlite_error("cannot harden the connection"));
  }
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kMaxValueLength);
  return conn;
}

// The file as the store opens it. Its refusal of a link is its own error, as anywhere else in
// the store; a folder or a FIFO under the name keeps its own text.
Result<std::unique_ptr<store::FsReader>, ManifestError> open_store_file(const store::StoreFs& fs,
                                                                        const store::Path& path) {
  auto file = fs.open(path);
  if (file) return std::move(*file);
  auto st = fs.stat(path);
  if (st && *st &&
      ((*st)->kind == store::EntryKind::Dir || (*st)->kind == store::EntryKind::Special))
    return tl::make_unexpected(io_text_error("Manifest.db is not a regular file"));
  return tl::make_unexpected(store::ManifestError::Io{std::move(file.error())});
}

Result<Connection, ManifestError> open_manifest_db(const store::StoreFs& fs,
                                                   const store::Path& path) {
  auto file = open_store_file(fs, path);
  if (!file) return tl::make_unexpected(std::move(file.error()));
#ifdef _WIN32
  // UTF-16 names: only an unpaired surrogate has no UTF-8 spelling.
  const std::string text = store::path_text(path);
  const bool spelt = store::path_from_utf8(text) == path;
#else
  const std::string& text = path.native();
  const bool spelt = valid_utf8(text);
#endif
  if (!spelt) return tl::make_unexpected(io_text_error("the path is not valid UTF-8"));
  return open_connection(std::move(*file));
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

ManifestError conversion_error(int column, std::string_view want, int type) {
  static constexpr const char* kNames[] = {"fileID", "domain", "relativePath", "flags", "file"};
  return sqlite_error(fmt::format("column {} ({}): expected {}, found {}", column, kNames[column],
                                  want, type_name(type)));
}

std::string column_text(sqlite3_stmt* st, int col) {
  const auto* p = sqlite3_column_text(st, col);
  int n = sqlite3_column_bytes(st, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

// The row reader takes each column's value once and reads it through the sqlite3_value_*
// calls, which skip the statement checks that every sqlite3_column_* call repeats. SQLite
// calls such a value unprotected: safe only where no other thread uses the connection, which
// holds here (opened without a mutex, used by the calling thread alone; an interrupt from
// another thread touches no value).
std::string_view value_text(sqlite3_value* v) {
  const auto* p = sqlite3_value_text(v);
  const int n = sqlite3_value_bytes(v);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

// A fileID as a message names it: quoted, escaped, and cut short where it is long.
std::string shown_file_id(std::string_view id) {
  constexpr std::size_t kShown = 64;
  const std::string_view head = base::cut_at_char_boundary(id, kShown);
  return base::quoted(head) + (head.size() < id.size() ? "…" : "");
}

// Text, or NULL for the empty text.
Result<void, ManifestError> text_or_empty(sqlite3_stmt* st, int col, std::string& out) {
  sqlite3_value* v = sqlite3_column_value(st, col);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return {};
  if (type != SQLITE_TEXT) return tl::make_unexpected(conversion_error(col, "text", type));
  out = std::string(value_text(v));
  return {};
}

Result<ManifestRow, ManifestError> read_manifest_row(sqlite3_stmt* st) {
  ManifestRow row;
  sqlite3_value* id = sqlite3_column_value(st, 0);
  int type = sqlite3_value_type(id);
  if (type != SQLITE_TEXT) return tl::make_unexpected(conversion_error(0, "text", type));
  auto file_id = store::normalize_file_id(value_text(id));
  if (!file_id) {
    return tl::make_unexpected(
        schema_error("a fileID is not 40 hex digits: " + shown_file_id(value_text(id))));
  }
  row.file_id = std::move(*file_id);
  sqlite3_value* file = sqlite3_column_value(st, 4);
  if (sqlite3_value_type(file) == SQLITE_BLOB) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(file));
    auto n = static_cast<std::size_t>(sqlite3_value_bytes(file));
    if (p) {
      if (auto meta = decode_file_blob({p, n})) row.meta = *meta;
    }
  }
  if (auto domain = text_or_empty(st, 1, row.domain); !domain) {
    return tl::make_unexpected(std::move(domain.error()));
  }
  if (auto rel = text_or_empty(st, 2, row.relative_path); !rel) {
    return tl::make_unexpected(std::move(rel.error()));
  }
  sqlite3_value* flags = sqlite3_column_value(st, 3);
  type = sqlite3_value_type(flags);
  if (type == SQLITE_INTEGER) {
    row.flags = sqlite3_value_int64(flags);
  } else if (type != SQLITE_NULL) {
    return tl::make_unexpected(conversion_error(3, "integer", type));
  }
  row.kind = store::row_kind_of(row.flags);
  return row;
}

// Asks SQLite to abandon the running statement once the token is cancelled.
int progress_abort(void* token) {
  return static_cast<const wire::CancelToken*>(token)->is_cancelled() ? 1 : 0;
}

// Every statement of a connection runs under the caller's token: the progress handler polls it
// every 64 steps (a statement that loops without yielding a row included) and a cancel from
// another thread interrupts the running one. Lives inside the connection's scope.
class Watched {
 public:
  Watched(sqlite3* db, const wire::CancelToken* cancel)
      : db_(db), token_(cancel ? *cancel : wire::CancelToken()) {
    sqlite3_progress_handler(db_, 64, progress_abort, &token_);
    hook_ = SqliteInterrupt::install(db_, token_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    hook_->disarm();
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  [[nodiscard]] bool cancelled() const { return token_.is_cancelled(); }
  // A failed statement reads as the cancel that stopped it.
  [[nodiscard]] StoreError failure(ManifestError e) const {
    return cancelled() ? cancelled_failure() : manifest_failure(std::move(e));
  }

 private:
  sqlite3* db_;
  wire::CancelToken token_;
  std::shared_ptr<SqliteInterrupt> hook_;
};

// What the main database holds under a name, as SQLite resolved its schema: "table", "view",
// "virtual", "shadow", or nothing.
Result<std::optional<std::string>, ManifestError> schema_kind(sqlite3* db, std::string_view name) {
  Statement st;
  int rc = sqlite3_prepare_v2(db, kSchemaKind, -1, st.out(), nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text(st.get(), 1, name.data(), static_cast<int>(name.size()),
                           SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return tl::make_unexpected(sqlite_error(sqlite_text(db, rc), rc));
  rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return tl::make_unexpected(sqlite_error(sqlite_text(db, rc), rc));
  return std::optional<std::string>(column_text(st.get(), 0));
}

// A view or a virtual table runs SQL of the file's own making: a view of a few KiB can yield
// rows for ever. Only a real table is read; a missing one is left to the query's own error.
Result<void, ManifestError> require_real_table(sqlite3* db, std::string_view name) {
  auto kind = schema_kind(db, name);
  if (!kind) return tl::make_unexpected(std::move(kind.error()));
  if (*kind && **kind != "table") {
    return tl::make_unexpected(schema_error(fmt::format("{} is not a table", name)));
  }
  return {};
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<void, ManifestError> run_checks(sqlite3* db) {
  {
    Statement st;
    int rc = sqlite3_prepare_v2(db, kQuickCheck, -1, st.out(), nullptr);
    if (rc != SQLITE_OK) return tl::make_unexpected(sqlite_error(sqlite_text(db, rc), rc));
    rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW) {
      return tl::make_unexpected(
          sqlite_error(rc == SQLITE_DONE ? "quick_check gave no row" : sqlite_text(db, rc)));
    }
    if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT) {
      return tl::make_unexpected(sqlite_error("quick_check gave no text"));
    }
    auto answer = column_text(st.get(), 0);
    if (answer != "ok") return tl::make_unexpected(schema_error("quick_check: " + answer));
  }
  // Before its columns are asked for: that compiles a view's SQL.
  if (auto real = require_real_table(db, "Files"); !real) return real;
  Statement st;
  int rc = sqlite3_prepare_v2(db, kColumns, -1, st.out(), nullptr);
  if (rc != SQLITE_OK) return tl::make_unexpected(sqlite_error(sqlite_text(db, rc), rc));
  std::vector<std::string> names;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) names.push_back(column_text(st.get(), 0));
  if (rc != SQLITE_DONE) return tl::make_unexpected(sqlite_error(sqlite_text(db, rc), rc));
  if (names.empty()) return tl::make_unexpected(schema_error("no Files table"));
  for (std::string_view want : {"fileID", "domain", "relativePath", "flags", "file"}) {
    bool found = false;
    for (const auto& n : names) found = found || equals_ignoring_ascii_case(n, want);
    if (!found)
      return tl::make_unexpected(schema_error(fmt::format("Files has no {} column", want)));
  }
  return {};
}

}  // namespace

std::string sqlite_uri(std::string_view path_text) {
  std::string text(path_text);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string prefix = "file:";
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    prefix = "file:///";
  } else if (!text.empty() && text[0] == '/') {
    prefix = "file://";
  }
  return prefix + percent_encode(text) + kUriSuffix;
}

std::shared_ptr<SqliteInterrupt> SqliteInterrupt::install(sqlite3* db,
                                                          const wire::CancelToken& cancel) {
  auto hook = std::make_shared<SqliteInterrupt>(db);
  cancel.add_hook(hook);
  return hook;
}

void SqliteInterrupt::disarm() {
  std::lock_guard lock(m_);
  armed_ = nullptr;
}

void SqliteInterrupt::wake() {
  std::lock_guard lock(m_);
  if (armed_) sqlite3_interrupt(armed_);
}

base::FmtResult SqliteInterrupt::describe(base::Formatter& f) const {
  std::unique_lock lock(m_, std::try_to_lock);
  bool armed = lock.owns_lock() ? armed_ != nullptr : true;
  return base::DebugStruct(f, "SqliteInterrupt").field("armed", armed).finish();
}

Result<void, StoreError> check_manifest_db(const store::StoreFs& fs, const store::Path& path,
                                           const wire::CancelToken& cancel) {
  auto conn = open_manifest_db(fs, path);
  if (!conn) return tl::make_unexpected(manifest_failure(conn.error()));
  Watched watched(conn->get(), &cancel);
  if (watched.cancelled()) return tl::make_unexpected(cancelled_failure());
  if (auto checked = run_checks(conn->get()); !checked) {
    return tl::make_unexpected(watched.failure(std::move(checked.error())));
  }
  return {};
}

Result<void, StoreError> for_each_file(const store::StoreFs& fs, const store::Path& path,
                                       const store::RowVisitor& visit,
                                       const wire::CancelToken* cancel, std::uint64_t max_rows) {
  auto conn = open_manifest_db(fs, path);
  if (!conn) return tl::make_unexpected(manifest_failure(conn.error()));
  sqlite3* db = conn->get();
  Watched watched(db, cancel);
  if (watched.cancelled()) return tl::make_unexpected(cancelled_failure());
  if (auto real = require_real_table(db, "Files"); !real) {
    return tl::make_unexpected(watched.failure(std::move(real.error())));
  }
  Statement st;
  int rc = sqlite3_prepare_v2(db, kSelectRows, -1, st.out(), nullptr);
  if (rc != SQLITE_OK)
    return tl::make_unexpected(watched.failure(sqlite_error(sqlite_text(db, rc), rc)));
  std::uint64_t seen = 0;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    if (++seen > max_rows) {
      return tl::make_unexpected(manifest_failure(
          schema_error(fmt::format("Files has more than {} file rows", max_rows))));
    }
    auto row = read_manifest_row(st.get());
    if (!row) return tl::make_unexpected(manifest_failure(row.error()));
    if (auto r = visit(std::move(*row)); !r) return r;
  }
  if (rc != SQLITE_DONE) {
    return tl::make_unexpected(watched.failure(sqlite_error(sqlite_text(db, rc), rc)));
  }
  return {};
}

Result<std::optional<ManifestRow>, StoreError> find_file(const store::StoreFs& fs,
                                                         const store::Path& path,
                                                         std::string_view file_id,
                                                         const wire::CancelToken* cancel) {
  auto conn = open_manifest_db(fs, path);
  if (!conn) return tl::make_unexpected(manifest_failure(conn.error()));
  sqlite3* db = conn->get();
  Watched watched(db, cancel);
  if (watched.cancelled()) return tl::make_unexpected(cancelled_failure());
  if (auto real = require_real_table(db, "Files"); !real) {
    return tl::make_unexpected(watched.failure(std::move(real.error())));
  }
  Statement st;
  int rc = sqlite3_prepare_v2(db, kSelectById, -1, st.out(), nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text(st.get(), 1, file_id.data(), static_cast<int>(file_id.size()),
                           SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK)
    return tl::make_unexpected(watched.failure(sqlite_error(sqlite_text(db, rc), rc)));
  rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::optional<ManifestRow>();
  if (rc != SQLITE_ROW)
    return tl::make_unexpected(watched.failure(sqlite_error(sqlite_text(db, rc), rc)));
  auto row = read_manifest_row(st.get());
  if (!row) return tl::make_unexpected(manifest_failure(row.error()));
  // The look-up goes through the file's own index, which a damaged file lets disagree with its
  // table: the row found must be the one asked for.
  if (!equals_ignoring_ascii_case(row->file_id, file_id)) {
    return tl::make_unexpected(
        manifest_failure(schema_error("the fileID index leads to another row")));
  }
  return std::optional<ManifestRow>(std::move(*row));
}

std::optional<std::uint64_t> count_sms_messages(const store::StoreFs& fs, const store::Path& path,
                                                const wire::CancelToken& cancel) {
  if (path.empty()) return std::nullopt;
  auto file = fs.open(path);
  if (!file) return std::nullopt;
  auto conn = open_connection(std::move(*file));
  if (!conn) return std::nullopt;
  Watched watched(conn->get(), &cancel);
  if (watched.cancelled() || !require_real_table(conn->get(), "message")) return std::nullopt;
  Statement st;
  if (sqlite3_prepare_v2(conn->get(), kCountMessages, -1, st.out(), nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> count;
  if (sqlite3_step(st.get()) == SQLITE_ROW && sqlite3_column_type(st.get(), 0) == SQLITE_INTEGER) {
    auto n = sqlite3_column_int64(st.get(), 0);
    if (n >= 0) count = static_cast<std::uint64_t>(n);
  }
  return count;
}

}  // namespace lk::backup
