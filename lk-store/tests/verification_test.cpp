#include "lk/store/snapshot/verification.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "journal_fixture.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/snapshot/manifest_memo.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/fault_fs.hpp"

namespace lk::store {
namespace {

namespace fs = std::filesystem;
using testkit::BackupSpec;
using KitTempDir = testkit::TempDir;
using testkit::write_bytes;

const std::string kVerifyUdid(testkit::kTestUdid);

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override { written = testkit::write_backup_folder(snap(), BackupSpec::sample()); }
  Path snap() const { return dir / kVerifyUdid; }
  // Verified twice: reading Manifest.db afresh and through a memo, with one answer.
  Result<FolderVerification, StoreError> verify(std::optional<Path> base = std::nullopt,
                                                std::vector<std::string> excused = {}) {
    const SnapshotLocation location{dir.path(), kVerifyUdid};
    auto plain = verify_folder(os, format, Profile{}, location, base, excused, token);
    ManifestMemo memo;
    auto through_memo = verify_folder(os, format, Profile{}, location, base, excused, token, &memo);
    EXPECT_EQ(plain.has_value(), through_memo.has_value());
    if (plain && through_memo) {
      EXPECT_EQ(*plain, *through_memo);
    }
    return plain;
  }
  const testkit::WrittenItem& contacts() const { return written.items[1]; }
  const testkit::WrittenItem& photo() const { return written.items[3]; }

  KitTempDir dir;
  OsFs os;
  backup::ManifestFormat format;
  wire::CancelToken token;
  testkit::WrittenBackup written;
};

TEST_F(VerifyTest, AGoodSnapshotPasses) {
  auto v = verify();
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_TRUE(v->passed());
  EXPECT_EQ(v->kept_expected, 3u);
  EXPECT_EQ(v->kept_present, 3u);
  EXPECT_FALSE(v->first_problem);
  EXPECT_EQ(
      v->summary(),
      "kept 3/3, missing 0, unexpected 0, size mismatch 0, changed not delivered 0, sms.db ok");
}

TEST_F(VerifyTest, ProblemsAreCountedAndTheFirstIsNamed) {
  const std::string cid = contacts().file_id;
  const Path cblob = written.blob_path(cid);
  struct Case {
    const char* name;
    std::function<void()> edit;
    std::vector<std::uint64_t> counts;  // missing, unexpected, size mismatch
    std::optional<VerificationProblem> problem;
  };
  std::string sqlite_header("SQLite format 3\0", 16);
  std::vector<Case> cases = {
      {"missing", [&] { fs::remove(cblob); }, {1, 0, 0}, VerificationProblem{"missing", cid}},
      {"a folder is no blob",
       [&] {
         fs::remove(cblob);
         fs::create_directories(cblob);
       },
       {1, 0, 0},
       VerificationProblem{"missing", cid}},
      {"its whole blob folder is gone",
       [&] { fs::remove_all(cblob.parent_path()); },
       {1, 0, 0},
       VerificationProblem{"missing", cid}},
      {"a row is named before a stray entry of an earlier folder",
       [&] {
         fs::remove(cblob);
         fs::create_directories(snap() / "00");
         write_bytes(snap() / "00" / "junk", "x");
       },
       {1, 1, 0},
       VerificationProblem{"missing", cid}},
      {"size",
       [&] { write_bytes(cblob, "changed size"); },
       {0, 0, 1},
       VerificationProblem{"size_mismatch", cid}},
      {"a database may grow",
       [&] { write_bytes(cblob, sqlite_header + "more"); },
       {0, 0, 0},
       std::nullopt},
      {"a write-ahead log may too",
       [&] { write_bytes(cblob, "\x37\x7f\x06\x83"); },
       {0, 0, 0},
       std::nullopt},
      {"unexpected id",
       [&] { write_bytes(snap() / cid.substr(0, 2) / (cid.substr(0, 39) + "0"), "x"); },
       {0, 1, 0},
       VerificationProblem{"unexpected", cid.substr(0, 2) + "/" + cid.substr(0, 39) + "0"}},
      {"part file of a known id",
       [&] { write_bytes(snap() / cid.substr(0, 2) / (cid + ".LK-PART"), "x"); },
       {0, 1, 0},
       VerificationProblem{"unexpected", cid.substr(0, 2) + "/" + cid + ".LK-PART"}},
      {"folder in capitals is scanned",
       [&] {
         fs::create_directories(snap() / "AB");
         write_bytes(snap() / "AB" / "junk", "x");
       },
       {0, 1, 0},
       VerificationProblem{"unexpected", "AB/junk"}},
      {"discarded rows and other folders are fine",
       [&] {
         // The photo's blob is a row the profile discards: known, so not unexpected.
         for (auto name : {"abc", "a", "zz"}) {
           fs::create_directories(snap() / name);
           write_bytes(snap() / name / "junk", "x");
         }
         write_bytes(snap() / "stray", "x");
       },
       {0, 0, 0},
       std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(snap());
    written = testkit::write_backup_folder(snap(), BackupSpec::sample());
    c.edit();
    auto v = verify();
    ASSERT_TRUE(v) << c.name << ": " << v.error().display();
    EXPECT_EQ((std::vector<std::uint64_t>{v->missing, v->unexpected, v->size_mismatch}), c.counts)
        << c.name;
    EXPECT_EQ(v->first_problem, c.problem) << c.name;
    EXPECT_EQ(v->passed(), !c.problem) << c.name;
  }
}

TEST_F(VerifyTest, ExcusedIdsMatchByteForByte) {
  const std::string cid = contacts().file_id;
  fs::remove(written.blob_path(cid));
  std::string upper = cid;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto v = verify(std::nullopt, {upper});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->missing, 1u);
  v = verify(std::nullopt, {cid});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->missing, 0u);
  EXPECT_EQ(v->excused, 1u);
  EXPECT_EQ(v->kept_expected, 2u);
  EXPECT_FALSE(v->first_problem);
  EXPECT_TRUE(v->passed());
}

TEST_F(VerifyTest, UnreadableFolderFiles) {
  fs::remove(snap() / "Status.plist");
  write_bytes(snap() / "Manifest.plist", "junk");
  auto v = verify();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->first_problem, (VerificationProblem{"status_not_finished", "Status.plist"}));
  EXPECT_FALSE(v->manifest_plist_ok);
  EXPECT_FALSE(v->passed());

  write_bytes(snap() / "Manifest.db", "not a database at all, just bytes");
  fs::create_directories(snap() / "ab");
  write_bytes(snap() / "ab" / "stray", "x");
  v = verify();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->missing, 1u);
  EXPECT_EQ(v->unexpected, 0u);  // the folders were not examined
  EXPECT_FALSE(v->sms_db_ok);

  fs::remove_all(snap());
  written = testkit::write_backup_folder(snap(), BackupSpec::sample());
  auto sms = written.blob_path(testkit::kSmsFileId);
  write_bytes(sms, std::string(fs::file_size(sms), 'x'));  // same length, no database
  v = verify();
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->sms_db_ok);
  EXPECT_EQ(v->first_problem->kind, "sms_db_unreadable");
}

#ifndef _WIN32  // symbolic links
// A link planted as the snapshot's Manifest.db, to a database that would read well, is not
// read through.
TEST_F(VerifyTest, AManifestDbThatIsALinkIsNotRead) {
  fs::rename(snap() / "Manifest.db", dir / "aside.db");
  fs::create_symlink(dir / "aside.db", snap() / "Manifest.db");
  auto v = verify();
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->first_problem, (VerificationProblem{"manifest_unreadable", "Manifest.db"}));
  EXPECT_FALSE(v->passed());
}
#endif

TEST_F(VerifyTest, ChangedRowsMustHaveBeenDelivered) {
  // The base holds the address book as it was; the snapshot's row says it changed since.
  auto base = dir / "base";
  auto base_written = testkit::write_backup_folder(base, BackupSpec::sample());
  auto changed = BackupSpec::sample();
  changed.items[0].last_modified = 1700009999;
  auto photo_new = testkit::backup_item("CameraRollDomain", "Media/DCIM/new.HEIC", "new");
  changed.items.push_back(photo_new);
  fs::remove_all(snap());
  written = testkit::write_backup_folder(snap(), changed);
  const std::string cid = contacts().file_id;
  const Path cblob = written.blob_path(cid);

  auto v = verify();  // no base: nothing is compared
  ASSERT_TRUE(v);
  EXPECT_EQ(v->changed_not_delivered, 0u);

  // Delivered: another file with the same length.
  v = verify(base);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->changed_not_delivered, 0u);

  // Still the base's file, linked.
  fs::remove(cblob);
  fs::create_hard_link(base_written.blob_path(cid), cblob);
  v = verify(base);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->changed_not_delivered, 1u);
  EXPECT_EQ(v->first_problem, (VerificationProblem{"changed_not_delivered", cid}));

  // A copy seeded from the base with its digest unchanged.
  fs::remove(cblob);
  fs::copy_file(base_written.blob_path(cid), cblob);
  auto digest = sha256_file(os, cblob);
  ASSERT_TRUE(digest);
  std::string device_path = kVerifyUdid + "/" + cid.substr(0, 2) + "/" + cid;
  write_journal(dir.path(), test_header(kVerifyUdid),
                {Record::Seeded{device_path, 8, "copy", digest->sha256}});
  v = verify(base);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->changed_not_delivered, 1u);
  // The journal alone says whose the file is: seeded, it is the base's whatever its bytes; once
  // the run received it there, it was delivered.
  write_journal(dir.path(), test_header(kVerifyUdid),
                {Record::Seeded{device_path, 8, "copy", std::string(64, '0')}});
  v = verify(base);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->changed_not_delivered, 1u);
  write_journal(dir.path(), test_header(kVerifyUdid),
                {Record::Seeded{device_path, 8, "copy", digest->sha256},
                 Record::Kept{device_path, digest->size, digest->sha256, ""}});
  v = verify(base);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->changed_not_delivered, 0u);
  // Received, but another file of another size is there now.
  write_journal(dir.path(), test_header(kVerifyUdid),
                {Record::Kept{device_path, digest->size + 1, digest->sha256, ""}});
  v = verify(base);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->changed_not_delivered, 1u);
  // An unreadable journal leaves only the identity test.
  write_bytes(journal_path(dir.path()), "junk");
  v = verify(base);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->changed_not_delivered, 0u);
  // The run that holds its journal hands over its facts: the file is not read.
  JournalState held;
  apply_record(held, Record::Seeded{device_path, 8, "copy", digest->sha256});
  v = verify_folder(os, format, Profile{}, SnapshotLocation{dir.path(), kVerifyUdid}, base, {},
                    token, nullptr, nullptr, &held);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->changed_not_delivered, 1u);
}

// A date that no file time holds is no date, but the row keeps its size, and it is compared
// with the base's as the device stored it: the same stored date is an unchanged row, another
// one a change that the device must have delivered.
TEST_F(VerifyTest, ADateNoFileTimeHoldsIsComparedAsStored) {
  auto with_contacts_date = [](wire::plist::Value date) {
    auto spec = BackupSpec::sample();
    spec.items[0].last_modified_value = std::move(date);
    return spec;
  };
  const wire::plist::Value year_1500(std::int64_t{-14831769600});
  auto base = dir / "base";
  auto base_written = testkit::write_backup_folder(base, with_contacts_date(year_1500));
  fs::remove_all(snap());
  written = testkit::write_backup_folder(snap(), with_contacts_date(year_1500));
  const std::string cid = contacts().file_id;
  const Path cblob = written.blob_path(cid);
  fs::remove(cblob);
  fs::create_hard_link(base_written.blob_path(cid), cblob);

  auto v = verify(base);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_TRUE(v->passed()) << v->summary();

  struct Case {
    const char* name;
    wire::plist::Value date;
  };
  const double nan = std::nan("");
  std::vector<Case> changes = {
      {"0001-01-01", wire::plist::Value(wire::plist::Date{-63113904000.0})},
      {"another year before 1601", wire::plist::Value(std::int64_t{-14831769601})},
      {"NaN", wire::plist::Value(nan)},
      {"a date a file time holds", wire::plist::Value(std::int64_t{0})},
  };
  for (const auto& c : changes) {
    fs::remove(snap() / "Manifest.db");
    testkit::write_backup_folder(dir / "scratch", with_contacts_date(c.date));
    fs::copy_file(dir / "scratch" / "Manifest.db", snap() / "Manifest.db");
    fs::remove_all(dir / "scratch");
    v = verify(base);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->size_mismatch, 0u) << c.name;
    EXPECT_EQ(v->changed_not_delivered, 1u) << c.name;
    EXPECT_EQ(v->first_problem, (VerificationProblem{"changed_not_delivered", cid})) << c.name;
  }
}

// The metadata files in place must be the ones this run received or wrote, byte for byte as its
// journal recorded them: a seeded copy of the base's (the device's own move refused), one the
// journal never recorded, one of another size than recorded, or one of the recorded size with
// other bytes (another database put in place) would let every other check pass against another
// backup. The first such file is named.
TEST_F(VerifyTest, TheMetadataInPlaceMustBeTheRunsOwn) {
  const SnapshotLocation location{dir.path(), kVerifyUdid};
  const char* names[] = {"Status.plist", "Manifest.plist", "Manifest.db", "Info.plist"};
  ASSERT_TRUE(fs::exists(snap() / "Info.plist"));
  auto received = [&](std::string_view skip, Record instead) {
    JournalState state;
    for (const char* name : names) {
      const std::string path = kVerifyUdid + "/" + name;
      if (name == skip) {
        if (!std::holds_alternative<Record::Header>(instead.value)) apply_record(state, instead);
        continue;
      }
      auto digest = sha256_file(os, snap() / name);
      EXPECT_TRUE(digest);
      // Only a device session writes Info.plist.
      if (std::string_view(name) == "Info.plist") {
        apply_record(state, Record::MetadataReplaced{path, digest->size, digest->sha256});
      } else {
        apply_record(state, Record::Kept{path, digest->size, digest->sha256, ""});
      }
    }
    return state;
  };
  auto checked = [&](const JournalState& state, std::optional<std::string>* foreign = nullptr) {
    auto v = verify();
    EXPECT_TRUE(v && v->passed());
    if (!v) return FolderVerification{};
    auto r = check_written_metadata(os, location, state, *v, nullptr);
    EXPECT_TRUE(r) << r.error().display();
    if (r && foreign != nullptr) *foreign = *r;
    return *v;
  };

  std::optional<std::string> foreign;
  auto fine = checked(received("", Record::Header{}), &foreign);
  EXPECT_TRUE(fine.passed());
  EXPECT_FALSE(fine.first_problem);
  EXPECT_FALSE(foreign);

  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string path = kVerifyUdid + "/" + name;
    auto digest = sha256_file(os, snap() / name);
    ASSERT_TRUE(digest);
    std::vector<std::pair<const char*, Record>> cases = {
        {"another size written here",
         Record::MetadataReplaced{path, digest->size + 1, digest->sha256}},
        {"other bytes written here",
         Record::MetadataReplaced{path, digest->size, std::string(64, 'b')}},
    };
    // Only a device session writes Info.plist: the device's files may also be received.
    if (std::string_view(name) != "Info.plist") {
      cases.insert(
          cases.end(),
          {{"seeded from the base", Record::Seeded{path, digest->size, "link", ""}},
           {"another size received", Record::Kept{path, digest->size + 1, digest->sha256, ""}},
           {"other bytes of the received size",
            Record::Kept{path, digest->size, std::string(64, 'a'), ""}}});
    }
    for (const auto& [what, record] : cases) {
      SCOPED_TRACE(what);
      auto v = checked(received(name, record), &foreign);
      EXPECT_FALSE(v.passed());
      EXPECT_EQ(v.changed_not_delivered, 1u);
      EXPECT_EQ(v.first_problem, (VerificationProblem{"changed_not_delivered", name}));
      EXPECT_EQ(foreign, std::optional<std::string>(name));
    }
    // What completion wrote in the run's name counts as the run's own.
    auto written_here =
        checked(received(name, Record::MetadataReplaced{path, digest->size, digest->sha256}));
    EXPECT_TRUE(written_here.passed());
  }
  // A device file the journal never recorded is another's; Info.plist that the run did not write
  // is not looked at, and one it wrote that is gone is missing.
  for (const char* name : {"Status.plist", "Manifest.plist", "Manifest.db"}) {
    auto v = checked(received(name, Record::Header{}), &foreign);
    EXPECT_EQ(v.first_problem, (VerificationProblem{"changed_not_delivered", name}));
    EXPECT_EQ(foreign, std::optional<std::string>(name));
  }
  EXPECT_TRUE(checked(received("Info.plist", Record::Header{})).passed());
  const auto info = received("", Record::Header{});
  fs::remove(snap() / "Info.plist");
  auto gone = checked(info, &foreign);
  EXPECT_EQ(gone.first_problem, (VerificationProblem{"missing", "Info.plist"}));
  EXPECT_FALSE(foreign);
}

// Completion's listing stands in for the folders' own while it shows every kept file in place.
// One that shows a problem is set aside and the folders are listed anew, so that what is found
// is what a fresh listing finds; a row whose folder it did not list is looked at by itself.
TEST_F(VerifyTest, AListingStandsInForTheFoldersOnlyWhileItShowsNoProblem) {
  const SnapshotLocation location{dir.path(), kVerifyUdid};
  ManifestMemo memo;
  auto rows = memo.rows(os, format, Profile{}, snap() / "Manifest.db", nullptr);
  ASSERT_TRUE(rows);
  const std::string cid = contacts().file_id;
  using Edit = std::function<void(ManifestMemo::BlobListing&)>;
  auto listing_as = [&](const Edit& edit) {
    ManifestMemo::BlobListing l;
    l.rows = *rows;
    for (const RowFacts& row : **rows) {
      if (!row.kept) continue;
      const std::string id = row.file_id.text();
      l.files.push_back({&row, fs::file_size(written.blob_path(id))});
      l.folders.push_back(id.substr(0, 2));
    }
    edit(l);
    std::sort(l.folders.begin(), l.folders.end());
    std::sort(l.files.begin(), l.files.end(),
              [](const auto& a, const auto& b) { return a.row->file_id < b.row->file_id; });
    return l;
  };
  auto is_contacts = [&](const ManifestMemo::RowLength& f) { return f.row->file_id.text() == cid; };
  struct Case {
    const char* name;
    Edit edit;
    std::function<void()> change;  // the folder since the listing
    bool listed_anew;
  };
  // The last case changes the folder for good.
  const Case cases[] = {
      {"as the folder is", [](auto&) {}, [] {}, false},
      {"a stale length",
       [&](auto& l) { std::find_if(l.files.begin(), l.files.end(), is_contacts)->len += 1; }, [] {},
       true},
      {"a file it missed", [&](auto& l) { std::erase_if(l.files, is_contacts); }, [] {}, true},
      {"no folder listed, a file gone",
       [](auto& l) {
         l.files.clear();
         l.folders.clear();
       },
       [&] { fs::remove(written.blob_path(cid)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listing = listing_as(c.edit);
    c.change();
    auto plain = verify_folder(os, format, Profile{}, location, std::nullopt, {}, token);
    testkit::FaultFs counting;
    auto listed = verify_folder(counting, format, Profile{}, location, std::nullopt, {}, token,
                                &memo, &listing);
    ASSERT_TRUE(plain && listed);
    EXPECT_EQ(*listed, *plain);
    EXPECT_EQ(counting.calls(testkit::FsOp::ReadDir) != 0, c.listed_anew);
  }
  // The last case's loss is found, and named.
  auto last = verify_folder(os, format, Profile{}, location, std::nullopt, {}, token);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first_problem, (VerificationProblem{"missing", cid}));
}

TEST_F(VerifyTest, ACancelStopsIt) {
  token.cancel(wire::CancelReason::User);
  auto v = verify();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is<StoreError::Cancelled>());
}

}  // namespace
}  // namespace lk::store
