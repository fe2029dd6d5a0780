#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "format/store_vfs.hpp"
#include "format_test_util.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/forwarding_fs.hpp"

namespace lk::backup {
namespace {

namespace fs = std::filesystem;
using testkit::ManifestDbRow;
using testkit::TempDir;

std::string id_of(char c) { return std::string(40, c); }

// The store's file system, confined nowhere: what these tests look at is the reader's own.
const store::StoreFs& os_fs() {
  static const store::OsFs files;
  return files;
}

ManifestDbRow row(std::string id, std::string path, std::int64_t flags = 1,
                  std::uint64_t size = 5) {
  testkit::FileRecord rec;
  rec.size = wire::plist::Value(size);
  rec.last_modified = wire::plist::Value(0);
  return {std::move(id),
          "HomeDomain",
          std::move(path),
          flags,
          ManifestDbRow::FileColumn::Blob,
          testkit::archive_file_record(rec)};
}

std::vector<ManifestRow> walk(const fs::path& db, Result<void, StoreError>* result = nullptr) {
  std::vector<ManifestRow> rows;
  auto r = for_each_file(
      os_fs(), db,
      [&](ManifestRow row) -> Result<void, StoreError> {
        rows.push_back(std::move(row));
        return {};
      },
      nullptr);
  if (result) *result = r;
  return rows;
}

TEST(ManifestDb, WalksFileRowsWithTheirRecords) {
  TempDir dir;
  auto db = dir / "Manifest.db";
  auto null_file = row(id_of('b'), "Library/SMS/null");
  null_file.file_kind = ManifestDbRow::FileColumn::Null;
  auto text_file = row(id_of('c'), "Library/SMS/text");
  text_file.file_kind = ManifestDbRow::FileColumn::Text;
  testkit::FileRecord negative;
  negative.size = wire::plist::Value(-4);
  auto bad_size = row(id_of('d'), "Library/SMS/bad");
  bad_size.file = testkit::archive_file_record(negative);
  auto upper = row("ABCDEF" + id_of('0').substr(6), "Library/SMS/upper");
  testkit::write_manifest_db(
      db, {row(id_of('a'), "Library/SMS/sms.db", 1, 12), row(id_of('e'), "Library/SMS", 2),
           null_file, text_file, bad_size, upper});
  Result<void, StoreError> result;
  auto rows = walk(db, &result);
  ASSERT_TRUE(result) << error_text(result.error());
  ASSERT_EQ(rows.size(), 5u);  // the folder row is not handed over
  EXPECT_EQ(rows[0].file_id, id_of('a'));
  EXPECT_EQ(rows[0].kind, store::RowKind::File);
  ASSERT_TRUE(rows[0].meta);
  EXPECT_EQ(rows[0].meta->size, 12u);
  EXPECT_EQ(rows[0].meta->last_modified, 116444736000000000LL);
  EXPECT_FALSE(rows[1].meta);  // NULL
  EXPECT_FALSE(rows[2].meta);  // text
  EXPECT_FALSE(rows[3].meta);  // negative Size
  EXPECT_EQ(rows[4].file_id, "abcdef" + id_of('0').substr(6));
}

// The failure names the row by its fileID, escaped and cut short.
TEST(ManifestDb, ABadFileIdFailsTheWalkNamingIt) {
  TempDir dir;
  const std::string short_id = id_of('a').substr(1);
  const std::pair<std::string, std::string> bads[] = {
      {short_id, "\"" + short_id + "\""},
      {short_id + "g", "\"" + short_id + "g\""},
      {"..", "\"..\""},
      {"../x", "\"../x\""},
      {"a\\b", "\"a\\\\b\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {std::string(100, 'z'), "\"" + std::string(64, 'z') + "\"…"},
  };
  for (const auto& [bad, shown] : bads) {
    auto db = dir / "Manifest.db";
    testkit::write_manifest_db(db, {row(id_of('a'), "x"), row(bad, "y")});
    Result<void, StoreError> result;
    walk(db, &result);
    ASSERT_FALSE(result) << shown;
    EXPECT_EQ(error_text(result.error()),
              "Manifest.db schema: a fileID is not 40 hex digits: " + shown);
  }
}

TEST(ManifestDb, TheVisitorsErrorEndsTheWalk) {
  TempDir dir;
  auto db = dir / "Manifest.db";
  std::vector<ManifestDbRow> rows;
  for (char c : std::string("abcdef")) rows.push_back(row(id_of(c), "p"));
  testkit::write_manifest_db(db, rows);
  int seen = 0;
  auto r = for_each_file(
      os_fs(), db,
      [&](ManifestRow) -> Result<void, StoreError> {
        if (++seen == 3) return tl::make_unexpected(StoreError(store::StoreError::Cancelled{}));
        return {};
      },
      nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<store::StoreError::Cancelled>());
  EXPECT_EQ(seen, 3);
}

TEST(ManifestDb, FindFileComparesTheIdExactly) {
  TempDir dir;
  auto db = dir / "Manifest.db";
  testkit::write_manifest_db(db, {row(id_of('a'), "one"), row(id_of('b'), "two", 2)});
  auto found = find_file(os_fs(), db, id_of('b'), nullptr);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->kind, store::RowKind::Directory);
  EXPECT_EQ((*found)->relative_path, "two");
  auto absent = find_file(os_fs(), db, id_of('c'), nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto upper = find_file(os_fs(), db, id_of('A'), nullptr);
  ASSERT_TRUE(upper);
  EXPECT_FALSE(*upper);
  // A probe full of SQL stays a bound value.
  auto injected = find_file(os_fs(), db, "' OR 1=1 --", nullptr);
  ASSERT_TRUE(injected);
  EXPECT_FALSE(*injected);
}

TEST(ManifestDb, OpensOnlyRegularFilesThroughEncodedUris) {
  TempDir dir;
  auto r = for_each_file(
      os_fs(), dir.path(), [](ManifestRow) -> Result<void, StoreError> { return {}; }, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "I/O: Manifest.db is not a regular file");

  auto missing = for_each_file(
      os_fs(), dir / "nothing", [](ManifestRow) -> Result<void, StoreError> { return {}; },
      nullptr);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<store::StoreError::Manifest>());
  EXPECT_TRUE(
      missing.error().get_if<store::StoreError::Manifest>()->error.is<store::ManifestError::Io>());

  // Characters the URI must escape; "?" is no character of a Windows name (the texts below
  // cover it everywhere).
#ifdef _WIN32
  const fs::path odd = dir.path() / fs::path(u8"a b#%é");
#else
  const fs::path odd = dir.path() / fs::path(u8"a b#?%é");
#endif
  fs::create_directories(odd);
  testkit::write_manifest_db(odd / "Manifest.db", {row(id_of('a'), "x")});
  EXPECT_EQ(walk(odd / "Manifest.db").size(), 1u);

  EXPECT_EQ(sqlite_uri("C:\\Backups\\a b\\Manifest.db"),
            "file:///C:/Backups/a%20b/Manifest.db?mode=ro&immutable=1");
  EXPECT_EQ(sqlite_uri("/tmp/x?y#z"), "file:///tmp/x%3Fy%23z?mode=ro&immutable=1");
  EXPECT_EQ(sqlite_uri("rel/é"), "file:rel/%C3%A9?mode=ro&immutable=1");
}

// A name no UTF-8 text spells: a byte that starts no UTF-8 sequence, or on Windows an unpaired
// surrogate.
TEST(ManifestDb, APathWithoutAUtf8SpellingIsRefused) {
  TempDir dir;
#ifdef _WIN32
  std::wstring name = L"bad";
  name.push_back(static_cast<wchar_t>(0xD800));
  const fs::path bad_name = dir.path() / name;
#else
  const fs::path bad_name = dir.path() / std::string("bad\xff");
#endif
  std::error_code ec;
  fs::create_directories(bad_name, ec);
  if (ec) GTEST_SKIP() << "this file system keeps no such name (" << ec.message() << ")";
  // Written under a plain name: the database's own writer takes UTF-8 names.
  testkit::write_manifest_db(dir / "plain.db", {row(id_of('a'), "x")});
  fs::rename(dir / "plain.db", bad_name / "Manifest.db");
  auto bad = for_each_file(
      os_fs(), bad_name / "Manifest.db", [](ManifestRow) -> Result<void, StoreError> { return {}; },
      nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "I/O: the path is not valid UTF-8");
}

// The name SQLite takes: UTF-8 on every system.
std::string utf8_name(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

// A database written by running `sql` on a fresh file.
void make_db(const fs::path& path, const char* sql) {
  fs::remove(path);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(utf8_name(path).c_str(), &raw), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(raw);
}

// Files and message as the file's own SQL rather than tables: a view that would load code,
// a view of a few KiB that yields rows for ever, a virtual table. Each is refused before a row
// is read. The visitor stops a walk that does run after a few rows, so the fault fails rather
// than hangs.
TEST(ManifestDb, OnlyRealTablesAreRead) {
  TempDir dir;
  auto db = dir / "Manifest.db";
  const std::string id = id_of('a');
  struct Case {
    const char* name;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"view loading code",
       "CREATE VIEW Files AS SELECT load_extension('/nonexistent/evil') AS fileID, '' AS domain, "
       "'' AS relativePath, 1 AS flags, NULL AS file"},
      {"endless view",
       "CREATE VIEW Files AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
       "SELECT '" +
           id +
           "' AS fileID, 'HomeDomain' AS domain, 'Library/SMS/sms.db' AS relativePath, "
           "1 AS flags, NULL AS file FROM n"},
      {"virtual table",
       "CREATE VIRTUAL TABLE Files USING fts5(fileID, domain, relativePath, flags, file);"
       "INSERT INTO Files VALUES ('" +
           id + "', 'HomeDomain', 'x', 1, NULL)"},
  };
  const std::string refused = "Manifest.db schema: Files is not a table";
  wire::CancelToken token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_db(db, c.sql.c_str());
    EXPECT_LT(fs::file_size(db), 64u << 10);
    auto checked = check_manifest_db(os_fs(), db, token);
    ASSERT_FALSE(checked);
    EXPECT_EQ(error_text(checked.error()), refused);

    int rows = 0;
    auto walked = for_each_file(
        os_fs(), db,
        [&](ManifestRow) -> Result<void, StoreError> {
          if (++rows == 100) return tl::make_unexpected(StoreError(store::StoreError::Cancelled{}));
          return {};
        },
        &token);
    ASSERT_FALSE(walked);
    EXPECT_EQ(error_text(walked.error()), refused);
    EXPECT_EQ(rows, 0);

    auto found = find_file(os_fs(), db, id, &token);
    ASSERT_FALSE(found);
    EXPECT_EQ(error_text(found.error()), refused);
  }

  // The messages database alike: a view of one row counts nothing.
  make_db(dir / "sms.db", "CREATE VIEW message AS SELECT 1 AS x");
  EXPECT_FALSE(count_sms_messages(os_fs(), dir / "sms.db", token));
}

// One file row, then many rows the walk's query passes over without yielding one: a cancel
// made while the visitor holds the first row stops the statement inside that stretch.
TEST(ManifestDb, ACancelEndsAWalkBetweenRows) {
  TempDir dir;
  auto db = dir / "Manifest.db";
  testkit::write_manifest_db(db, {row(id_of('a'), "Library/SMS/sms.db")});
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(utf8_name(db).c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 50000) INSERT INTO Files (fileID, domain, relativePath, "
                           "flags, file) SELECT printf('%040x', i), 'HomeDomain', 'd', 2, NULL "
                           "FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  wire::CancelToken token;
  int rows = 0;
  auto walked = for_each_file(
      os_fs(), db,
      [&](ManifestRow) -> Result<void, StoreError> {
        ++rows;
        token.cancel(wire::CancelReason::Shutdown);
        return {};
      },
      &token);
  ASSERT_FALSE(walked);
  EXPECT_TRUE(walked.error().is<store::StoreError::Cancelled>()) << error_text(walked.error());
  EXPECT_EQ(rows, 1);

  // A look-up that finds nothing walks the same stretch; a cancelled token runs no statement.
  auto found = find_file(os_fs(), db, id_of('f'), &token);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is<store::StoreError::Cancelled>());
  wire::CancelToken fresh;
  auto absent = find_file(os_fs(), db, id_of('f'), &fresh);
  ASSERT_TRUE(absent) << error_text(absent.error());
  EXPECT_FALSE(*absent);
}

TEST(ManifestDb, AWalkReadsAtMostItsBoundOfRows) {
  TempDir dir;
  auto db = dir / "Manifest.db";
  std::vector<ManifestDbRow> rows;
  for (char c : std::string("abcde")) rows.push_back(row(id_of(c), "p"));
  testkit::write_manifest_db(db, rows);
  int seen = 0;
  auto count = [&](ManifestRow) -> Result<void, StoreError> {
    ++seen;
    return {};
  };
  auto over = for_each_file(os_fs(), db, count, nullptr, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(error_text(over.error()), "Manifest.db schema: Files has more than 4 file rows");
  EXPECT_EQ(seen, 4);
  seen = 0;
  EXPECT_TRUE(for_each_file(os_fs(), db, count, nullptr, 5));
  EXPECT_EQ(seen, 5);
}

TEST(ManifestDb, ChecksIntegrityAndSchema) {
  TempDir dir;
  auto db = dir / "Manifest.db";
  wire::CancelToken token;
  testkit::write_manifest_db(db, {row(id_of('a'), "x")});
  auto ok = check_manifest_db(os_fs(), db, token);
  EXPECT_TRUE(ok) << error_text(ok.error());

  struct Case {
    const char* name;
    testkit::ManifestDbShape shape;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no table", {false, {}}, "Manifest.db schema: no Files table"},
      {"two missing",
       {true, {"fileID", "domain", "flags"}},
       "Manifest.db schema: Files has no relativePath column"},
      {"file missing",
       {true, {"fileID", "domain", "relativePath", "flags"}},
       "Manifest.db schema: Files has no file column"},
  };
  for (const auto& c : cases) {
    testkit::write_manifest_db(db, {}, c.shape);
    auto r = check_manifest_db(os_fs(), db, token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r.error()), c.want) << c.name;
  }
  testkit::write_manifest_db(db, {}, {true, {"FILEID", "Domain", "relativepath", "FLAGS", "File"}});
  EXPECT_TRUE(check_manifest_db(os_fs(), db, token));
}

TEST(ManifestDb, ADamagedPageFailsTheQuickCheck) {
  TempDir dir;
  auto db = dir / "Manifest.db";
  std::vector<ManifestDbRow> rows;
  for (int i = 0; i < 200; ++i) {
    char buf[41];
    std::snprintf(buf, sizeof buf, "%040x", i);
    rows.push_back(row(buf, "Library/SMS/f" + std::to_string(i)));
  }
  testkit::write_manifest_db(db, rows);
  testkit::damage_database(db);
  wire::CancelToken token;
  auto r = check_manifest_db(os_fs(), db, token);
  ASSERT_FALSE(r);
  auto text = error_text(r.error());
  EXPECT_TRUE(text.starts_with("Manifest.db schema: quick_check: ")) << text;
}

TEST(ManifestDb, ACancelledTokenRunsNoStatement) {
  TempDir dir;
  auto db = dir / "Manifest.db";
  testkit::write_manifest_db(db, {row(id_of('a'), "x")});
  wire::CancelToken token;
  token.cancel(wire::CancelReason::User);
  auto r = check_manifest_db(os_fs(), db, token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<store::StoreError::Cancelled>());
  EXPECT_FALSE(count_sms_messages(os_fs(), db, token));
}

// The database's reads as the store serves them, counted; at the `cancel_at`-th one the reader
// stops until another thread has cancelled `token`. A cancel so lands inside a statement at a
// place the test chooses, made from elsewhere as a request's cancel is, whatever the speed of
// the machine.
class CancelAtRead final : public testkit::ForwardingFs {
 public:
  CancelAtRead(int cancel_at, wire::CancelToken token)
      : ForwardingFs(std::make_shared<store::OsFs>()),
        shared_(std::make_shared<Shared>(cancel_at, std::move(token))) {}

  Result<std::unique_ptr<store::FsReader>, store::IoError> open(
      const store::Path& p) const override {
    auto inner = ForwardingFs::open(p);
    if (!inner) return inner;
    return std::unique_ptr<store::FsReader>(std::make_unique<Reader>(std::move(*inner), shared_));
  }
  [[nodiscard]] int reads() const { return shared_->reads.load(); }
  // Cancels once the chosen read has begun; false when it never did.
  bool cancel_when_reached(std::chrono::seconds limit) {
    std::unique_lock lock(shared_->m);
    if (!shared_->cv.wait_for(lock, limit, [&] { return shared_->reached || shared_->done; }))
      return false;
    if (!shared_->reached) return false;
    shared_->token.cancel(wire::CancelReason::User);
    shared_->cancelled = true;
    shared_->cv.notify_all();
    return true;
  }
  // The check is over: a canceller still waiting stops.
  void done() {
    std::lock_guard lock(shared_->m);
    shared_->done = true;
    shared_->cv.notify_all();
  }

 private:
  struct Shared {
    Shared(int at, wire::CancelToken t) : cancel_at(at), token(std::move(t)) {}
    const int cancel_at;
    wire::CancelToken token;
    std::atomic<int> reads{0};
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, cancelled = false, done = false;
  };
  class Reader final : public store::FsReader {
   public:
    Reader(std::unique_ptr<store::FsReader> inner, std::shared_ptr<Shared> shared)
        : inner_(std::move(inner)), shared_(std::move(shared)) {}
    Result<std::size_t, store::IoError> read(std::span<std::uint8_t> buf) override {
      return inner_->read(buf);
    }
    Result<std::size_t, store::IoError> read_at(std::uint64_t offset,
                                                std::span<std::uint8_t> buf) override {
      if (++shared_->reads == shared_->cancel_at) {
        std::unique_lock lock(shared_->m);
        shared_->reached = true;
        shared_->cv.notify_all();
        // Bounded: a canceller that never comes is reported by the test as a missed cancel.
        (void)shared_->cv.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return shared_->cancelled; });
      }
      return inner_->read_at(offset, buf);
    }
    Result<std::uint64_t, store::IoError> size() override { return inner_->size(); }
    base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }

   private:
    std::unique_ptr<store::FsReader> inner_;
    std::shared_ptr<Shared> shared_;
  };
  std::shared_ptr<Shared> shared_;
};

// Wherever a cancel lands, the check ends as finished or as cancelled: an interrupted
// statement never reads as a damaged database. One that lands while the check still has most
// of the file to read always ends it as cancelled.
TEST(ManifestDb, ACancelDuringTheCheckIsACancel) {
  TempDir dir;
  auto db = dir / "Manifest.db";
  std::vector<ManifestDbRow> rows;
  for (int i = 0; i < 5000; ++i) {
    char buf[41];
    std::snprintf(buf, sizeof buf, "%040x", i);
    rows.push_back(row(buf, "Library/SMS/f" + std::to_string(i)));
  }
  testkit::write_manifest_db(db, rows);
  // How many reads a whole check makes.
  CancelAtRead counting(0, wire::CancelToken());
  ASSERT_TRUE(check_manifest_db(counting, db, wire::CancelToken()));
  const int reads = counting.reads();
  ASSERT_GE(reads, 16);
  for (int at : {1, 2, reads / 8, reads / 4, reads / 2, reads - 1, reads}) {
    SCOPED_TRACE(at);
    wire::CancelToken token;
    CancelAtRead fs(at, token);
    std::thread canceller([&] { EXPECT_TRUE(fs.cancel_when_reached(std::chrono::seconds(10))); });
    auto r = check_manifest_db(fs, db, token);
    fs.done();
    canceller.join();
    if (r) {
      EXPECT_GT(at, reads / 2) << "a cancel with most of the file still to read was not seen";
    } else {
      EXPECT_TRUE(r.error().is<store::StoreError::Cancelled>()) << error_text(r.error());
    }
  }
}

TEST(ManifestDb, CountsMessages) {
  TempDir dir;
  wire::CancelToken token;
  testkit::write_messages_db(dir / "sms.db", 7);
  EXPECT_EQ(count_sms_messages(os_fs(), dir / "sms.db", token), 7u);
  testkit::write_manifest_db(dir / "other.db", {});
  EXPECT_FALSE(count_sms_messages(os_fs(), dir / "other.db", token));
  EXPECT_FALSE(count_sms_messages(os_fs(), dir / "missing.db", token));
  EXPECT_FALSE(count_sms_messages(os_fs(), "", token));
  testkit::write_bytes(dir / "junk.db", std::string(4096, 'x'));
  EXPECT_FALSE(count_sms_messages(os_fs(), dir / "junk.db", token));
  // A messages database whose message table is a view that would load code counts nothing.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(utf8_name(dir / "evil.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw, "CREATE VIEW message AS SELECT load_extension('/nonexistent/evil') AS x",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
  }
  EXPECT_FALSE(count_sms_messages(os_fs(), dir / "evil.db", token));
}

// SQLite's default VFS, the one that opens files by their paths, watched while installed: it
// counts the files it is asked to open. Lives for the process, as SQLite may keep it listed.
class DefaultVfsWatch {
 public:
  static DefaultVfsWatch& install() {
    static DefaultVfsWatch watch;
    watch.opens_ = 0;
    sqlite3_vfs_register(&watch.spy_, 1);
    return watch;
  }
  void uninstall() { sqlite3_vfs_register(real_, 1); }
  [[nodiscard]] int opens() const { return opens_; }

 private:
  DefaultVfsWatch() : real_(sqlite3_vfs_find(nullptr)), spy_(*real_) {
    spy_.zName = "lk-test-default-watch";
    spy_.pNext = nullptr;
    spy_.xOpen = [](sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
      DefaultVfsWatch& w = *watch_;
      ++w.opens_;
      return w.real_->xOpen(w.real_, name, file, flags, out);
    };
    watch_ = this;
  }

  static inline DefaultVfsWatch* watch_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs spy_;
  std::atomic<int> opens_{0};
};

// The store's opens, by path.
class OpenLog final : public testkit::ForwardingFs {
 public:
  OpenLog() : ForwardingFs(std::make_shared<store::OsFs>()) {}
  Result<std::unique_ptr<store::FsReader>, store::IoError> open(
      const store::Path& p) const override {
    std::lock_guard lock(m_);
    opened_.push_back(p);
    return inner().open(p);
  }
  [[nodiscard]] std::vector<store::Path> opened() const {
    std::lock_guard lock(m_);
    return opened_;
  }

 private:
  mutable std::mutex m_;
  mutable std::vector<store::Path> opened_;
};

// A destination deeper than the classic 260-character limit. Every database is opened by the
// store, in the path form it uses everywhere (extended-length on Windows), and SQLite is handed
// no path at all: its own file-opening VFS is never asked for anything.
TEST(ManifestDb, DatabasesReachSqliteOnlyAsTheStoreOpenedThem) {
  TempDir dir;
  // The fixture is made by plain paths, which Windows limits to 260 characters unless the
  // machine allows long ones, so it is made short and copied down by the store.
  auto written = testkit::write_backup_folder(dir / "short", testkit::BackupSpec::sample());
  fs::path deep = dir.path();
  while (deep.native().size() <= 300) deep /= std::string(40, 'd');
  const fs::path db = deep / "Manifest.db";
  const fs::path sms = testkit::WrittenBackup{deep, {}}.blob_path(testkit::kSmsFileId);
  ASSERT_GT(db.native().size(), 260u);
  for (const auto& [from, to] : {std::pair{written.folder / "Manifest.db", db},
                                 std::pair{written.blob_path(testkit::kSmsFileId), sms}}) {
    ASSERT_TRUE(os_fs().create_dir_all(to.parent_path()));
    ASSERT_TRUE(os_fs().copy_file(from, to));
  }
  OpenLog log;
  log.confine_beneath(dir.path());
  ManifestFormat format;
  wire::CancelToken token;
  auto& watch = DefaultVfsWatch::install();
  auto checked = format.check_manifest_db(log, db, token);
  int rows = 0;
  auto walked = format.for_each_file(
      log, db,
      [&](ManifestRow) -> Result<void, StoreError> {
        ++rows;
        return {};
      },
      &token);
  auto found = format.find_file(log, db, std::string(testkit::kSmsFileId), &token);
  auto count = format.count_sms_messages(log, sms, token);
  const int default_opens = watch.opens();
  watch.uninstall();
  EXPECT_TRUE(checked) << error_text(checked.error());
  EXPECT_TRUE(walked) << error_text(walked.error());
  EXPECT_EQ(rows, 5);
  ASSERT_TRUE(found) << error_text(found.error());
  EXPECT_TRUE(*found);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(default_opens, 0);
  EXPECT_EQ(log.opened(), (std::vector<store::Path>{db, db, db, sms}));
}

// The store's VFS opens a file that was offered, read-only and once; nothing else, whatever
// the name or the flags.
TEST(StoreVfs, OpensOnlyWhatWasOfferedOnceAndReadOnly) {
  TempDir dir;
  testkit::write_manifest_db(dir / "Manifest.db", {row(id_of('a'), "x"), row(id_of('b'), "y")});
  auto file = os_fs().open(dir / "Manifest.db");
  ASSERT_TRUE(file);
  // The open's result code, and the Files rows it counts when it opens.
  auto open = [](const std::string& uri, int flags) -> std::pair<int, std::int64_t> {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI, store_vfs());
    std::int64_t rows = -1;
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Files", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      rows = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return {rc, rows};
  };
  VfsLease lease(**file);
  const std::string bare = lease.uri().substr(0, lease.uri().find('?'));
  EXPECT_EQ(open(sqlite_uri("lk-store-db-never-offered"), SQLITE_OPEN_READONLY).first,
            SQLITE_CANTOPEN);
  EXPECT_EQ(open(bare, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).first, SQLITE_CANTOPEN);
  EXPECT_EQ(open(lease.uri(), SQLITE_OPEN_READONLY), std::make_pair(SQLITE_OK, std::int64_t{2}));
  EXPECT_EQ(open(lease.uri(), SQLITE_OPEN_READONLY).first, SQLITE_CANTOPEN);
}

// A long statement on a real connection: the hook interrupts it from another
// thread.
TEST(SqliteInterrupt, ACancelFromAnotherThreadStopsTheRunningStatement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  wire::CancelToken token;
  auto hook = SqliteInterrupt::install(db, token);
  EXPECT_EQ(base::describe_string(*hook), "SqliteInterrupt { armed: true }");

  struct Started {
    std::mutex m;
    std::condition_variable cv;
    bool yes = false;
  } started;
  sqlite3_progress_handler(
      db, 1000,
      [](void* p) {
        auto* s = static_cast<Started*>(p);
        std::lock_guard lock(s->m);
        if (!s->yes) {
          s->yes = true;
          s->cv.notify_all();
        }
        return 0;
      },
      &started);
  std::thread canceller([&] {
    std::unique_lock lock(started.m);
    started.cv.wait(lock, [&] { return started.yes; });
    token.cancel(wire::CancelReason::User);
  });
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                               "SELECT count(*) FROM c",
                               -1, &st, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_step(st), SQLITE_INTERRUPT);
  canceller.join();
  sqlite3_finalize(st);

  hook->disarm();
  EXPECT_EQ(base::describe_string(*hook), "SqliteInterrupt { armed: false }");
  hook->wake();  // disarmed: nothing happens, even after the connection is gone
  sqlite3_close(db);
  hook->wake();
}

TEST(ManifestFormat, DescribesItselfAndForwards) {
  ManifestFormat format;
  EXPECT_EQ(base::describe_string(format), "ManifestFormat");
  TempDir dir;
  auto written = testkit::write_backup_folder(dir.path(), testkit::BackupSpec::sample());
  int rows = 0;
  int kept = 0;
  auto r = format.for_each_file(
      os_fs(), dir / "Manifest.db",
      [&](ManifestRow row) -> Result<void, StoreError> {
        ++rows;
        kept += format.classify_row(row) ? 1 : 0;
        return {};
      },
      nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(rows, 5);  // sms.db and four files; the folder row is skipped
  EXPECT_EQ(kept, 3);  // sms.db, the address book, the messages preferences
  wire::CancelToken token;
  EXPECT_TRUE(format.check_manifest_db(os_fs(), dir / "Manifest.db", token));
  EXPECT_EQ(format.count_sms_messages(os_fs(), written.blob_path(testkit::kSmsFileId), token), 3u);
}

}  // namespace
}  // namespace lk::backup
