// Manifest.db and the messages database as another local user may plant them in a destination:
// a link at the name, a linked folder on the way, a FIFO. SQLite reads only what the store's
// own open reaches, so each is refused as the store refuses it anywhere else, and none blocks.
#include <gtest/gtest.h>

#include <functional>

#include "fifo.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_folder.hpp"

namespace lk::store {
namespace {

namespace sfs = std::filesystem;
using testing::ends_without_blocking;
using testing::make_fifo;

// One reader call on `db`: its failure's text, "none" for a count that gave none, or "read"
// when SQLite read the file.
struct Call {
  const char* name;
  bool messages;  // reads the messages database, whose failures are only a missing count
  std::function<std::string(const StoreFs&, const BackupFolderFormat&, const Path& db)> run;
};

template <class T>
std::string read_outcome(const Result<T, StoreError>& r) {
  return r ? "read" : r.error().display();
}

const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"check", false,
       [](auto& fs, auto& format, auto& db) {
         wire::CancelToken token;
         return read_outcome(format.check_manifest_db(fs, db, token));
       }},
      {"walk", false,
       [](auto& fs, auto& format, auto& db) {
         return read_outcome(format.for_each_file(
             fs, db, [](ManifestRow) -> Result<void, StoreError> { return {}; }, nullptr));
       }},
      {"find", false,
       [](auto& fs, auto& format, auto& db) {
         return read_outcome(format.find_file(fs, db, std::string(40, '0'), nullptr));
       }},
      {"count messages", true,
       [](auto& fs, auto& format, auto& db) {
         wire::CancelToken token;
         return std::string(format.count_sms_messages(fs, db, token) ? "read" : "none");
       }},
  };
  return all;
}

class ConfinedDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_backup_folder(elsewhere, testkit::BackupSpec::sample());
    testkit::write_messages_db(elsewhere / "sms.db", 3);
    sfs::create_directories(root);
    os.confine_beneath(root);
  }

  testkit::TempDir dir;
  Path elsewhere = dir / "elsewhere";
  Path root = dir / "dest";
  OsFs os;
  backup::ManifestFormat format;
};

// Both databases read through the store's open when nothing is in the way.
TEST_F(ConfinedDatabases, AnOrdinaryFileIsRead) {
  sfs::create_directories(root / "snap");
  sfs::copy_file(elsewhere / "Manifest.db", root / "snap" / "Manifest.db");
  sfs::copy_file(elsewhere / "sms.db", root / "snap" / "sms.db");
  for (const auto& call : calls()) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(call.run(os, format, root / "snap" / (call.messages ? "sms.db" : "Manifest.db")),
              "read");
  }
}

// A link at the name, to a database that would read well, and a snapshot folder reached
// through a linked folder: the store's own link error, never the target's rows.
TEST_F(ConfinedDatabases, ALinkOnTheWayIsTheStoresLinkError) {
  sfs::create_directories(root / "snap");
  struct Planted {
    const char* name;
    Path db;
    Path sms;
  };
  sfs::create_symlink(elsewhere / "Manifest.db", root / "snap" / "Manifest.db");
  sfs::create_symlink(elsewhere / "sms.db", root / "snap" / "sms.db");
  sfs::create_directory_symlink(elsewhere, root / "via");
  for (const Planted& p :
       {Planted{"link at the name", root / "snap" / "Manifest.db", root / "snap" / "sms.db"},
        Planted{"linked folder", root / "via" / "Manifest.db", root / "via" / "sms.db"}}) {
    SCOPED_TRACE(p.name);
    auto refused = os.open(p.db);
    ASSERT_FALSE(refused);
    for (const auto& call : calls()) {
      SCOPED_TRACE(call.name);
      EXPECT_EQ(call.run(os, format, call.messages ? p.sms : p.db),
                call.messages ? "none" : "I/O: " + refused.error().display());
    }
  }
}

// A FIFO in a database's place is refused at once: no call waits in open() for a writer.
TEST_F(ConfinedDatabases, AFifoNeverBlocks) {
  const Path fifo = root / "snap" / "Manifest.db";
  make_fifo(fifo);
  for (const auto& call : calls()) {
    SCOPED_TRACE(call.name);
    std::string got;
    EXPECT_TRUE(ends_without_blocking(fifo, [&] { got = call.run(os, format, fifo); }));
    EXPECT_EQ(got, call.messages ? "none" : "I/O: Manifest.db is not a regular file");
  }
}

}  // namespace
}  // namespace lk::store
