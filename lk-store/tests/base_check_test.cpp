#include "lk/store/snapshot/base_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "journal_fixture.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

namespace fs = std::filesystem;
using testkit::BackupSpec;
using KitTempDir = testkit::TempDir;
using testkit::write_bytes;

// Bytes that must stay free on top of what gets copied. LinksAndSpace shows it as part of the
// needed amount.
constexpr std::uint64_t kCritical = 1000;

// Delegates to the real format but renames the rows it hands over.
class RenamingFormat final : public BackupFolderFormat {
 public:
  // Keeps a reference to inner, so the wrapped format must outlive this object.
  RenamingFormat(const BackupFolderFormat& inner, std::function<void(ManifestRow&)> edit)
      : inner_(inner), edit_(std::move(edit)) {}
  base::FmtResult describe(base::Formatter& f) const override { return f.write("Renaming"); }
  Result<StatusPlist, StoreError> parse_status_plist(Bytes b) const override {
    return inner_.parse_status_plist(b);
  }
  Result<std::vector<std::uint8_t>, StoreError> render_status_plist(
      const StatusPlist& s) const override {
    return inner_.render_status_plist(s);
  }
  Result<ManifestPlist, StoreError> parse_manifest_plist(Bytes b) const override {
    return inner_.parse_manifest_plist(b);
  }
  Result<void, StoreError> check_manifest_db(const StoreFs& fs, const Path& db,
                                             const wire::CancelToken& c) const override {
    return inner_.check_manifest_db(fs, db, c);
  }
  Result<void, StoreError> for_each_file(const StoreFs& fs, const Path& db, const RowVisitor& visit,
                                         const wire::CancelToken* c) const override {
    return inner_.for_each_file(
        fs, db,
        [&](ManifestRow row) {
          // The row arrives by value, so the edit changes this copy and the visitor sees the new
          // values, while the database on disk stays as it was.
          edit_(row);
          return visit(std::move(row));
        },
        c);
  }
  Result<std::optional<ManifestRow>, StoreError> find_file(
      const StoreFs& fs, const Path& db, std::string_view id,
      const wire::CancelToken* c) const override {
    // Rows found by id come back unedited. The edit applies to the full walk in for_each_file.
    return inner_.find_file(fs, db, id, c);
  }
  bool classify_row(const ManifestRow& row) const override { return inner_.classify_row(row); }
  std::optional<std::uint64_t> count_sms_messages(const StoreFs& fs, const Path& db,
                                                  const wire::CancelToken& c) const override {
    return inner_.count_sms_messages(fs, db, c);
  }

 private:
  const BackupFolderFormat& inner_;
  std::function<void(ManifestRow&)> edit_;
};

class BaseCheckTest : public ::testing::Test {
 protected:
  // The destination must exist before a check, as its volume is asked about links and free space.
  // The base starts out as a sample that passes, so a test's own change is what makes it fail.
  void SetUp() override {
    fs::create_directories(dest);
    written = testkit::write_backup_folder(base, BackupSpec::sample());
  }
  // The default keep list is the one Profile{} asks for. Any other value, or none, is refused
  // under B6.
  BaseSpec spec(std::optional<std::string> keep = "lumenrik-messages-v1") const {
    return BaseSpec{base.string(), "snap-1", std::move(keep), std::nullopt};
  }
  // A null fsys or fmt means the real one. The cache is the fixture's current one, so a test that
  // needs a full recomputation must replace it first.
  Result<BaseInspection, StoreError> check(const BaseSpec& s,
                                           LinkPolicy policy = LinkPolicy::LinkOrCopy,
                                           const StoreFs* fsys = nullptr,
                                           const BackupFolderFormat* fmt = nullptr) {
    BaseCheckContext ctx{fsys ? *fsys : os, fmt ? *fmt : format, Profile{},
                         std::string(testkit::kTestUdid), cache};
    return check_base(ctx, s, dest, policy, kCritical, token);
  }
  // The refusal's check and detail, or "ok", or the error's text.
  std::string outcome(const Result<BaseInspection, StoreError>& r) {
    if (r) return "ok";
    // Rejections of the base carry a check code. Other errors, such as a cancelled token or a
    // destination without hard links, fall through to their display text.
    if (auto* b = r.error().get_if<StoreError::BaseRejected>()) {
      return std::string(short_code(b->check)) + " " + b->detail;
    }
    return r.error().display();
  }

  // Members are initialised in this order, and base and dest are built from dir, so dir has to
  // stay first.
  KitTempDir dir;
  Path base = dir / "base";
  Path dest = dir / "dest";
  testkit::WrittenBackup written;
  OsFs os;
  backup::ManifestFormat format;
  std::shared_ptr<BaseCache> cache = std::make_shared<BaseCache>();
  wire::CancelToken token;
};

TEST_F(BaseCheckTest, AcceptsAFinishedSnapshot) {
  auto r = check(spec());
  ASSERT_TRUE(r) << outcome(r);
  // The sample is laid out flat, so the data root is the folder itself. The nested layout in
  // FolderPathRules gives a sub-folder instead.
  EXPECT_EQ(r->data_root, base);
  EXPECT_EQ(r->status_uuid, BackupSpec{}.status_uuid);
  EXPECT_EQ(r->kept.kept_files, 3u);  // sms.db, the address book, the messages preferences
  EXPECT_EQ(r->kept.manifest_files, 5u);
  EXPECT_EQ(r->manifest.len, fs::file_size(base / "Manifest.db"));
  // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(r->manifest.sha256.size(), 64u);
  // Compared with what the temporary volume claims, because the test may run on a volume without
  // hard links.
  EXPECT_EQ(r->links_possible, lk::store::testing::temp_volume_claims_hard_links());
  EXPECT_EQ(r->spec.snapshot_id, "snap-1");
}

TEST_F(BaseCheckTest, RefusalsNameTheirCheck) {
  // These paths are worked out once and used after the folder has been rewritten, which relies on
  // the sample giving the same file ids each time.
  auto sms_blob = written.blob_path(testkit::kSmsFileId);
  auto contacts = written.items[1].file_id;
  auto contacts_blob = written.blob_path(contacts);
  struct Case {
    const char* name;
    std::function<void()> edit;
    std::string want;
  };
  auto status_with = [&](auto change) {
    // The change is copied into the returned function because the parameter of status_with is gone
    // by the time the case runs. Every other field of Status.plist keeps its default from
    // BackupSpec.
    return [&, change] {
      BackupSpec s;
      change(s);
      write_bytes(base / "Status.plist", testkit::status_plist_bytes(s));
    };
  };
  // Each wanted text is the short code, a space and the detail. In the blob size case "longer
  // contacts" has 15 bytes and the row gives 8, the length of "contacts". The sms.db blob isn't
  // held to its row's length: 100 bytes appended to it still pass.
  std::vector<Case> cases = {
      {"missing folder", [&] { fs::remove_all(base); }, "B1 the folder does not exist"},
      {"a file",
       [&] {
         fs::remove_all(base);
         write_bytes(base, "x");
       },
       "B1 not a folder"},
      {"unfinished run",
       [&] {
         fs::create_directories(base / ".lumenrik-run");
         write_bytes(base / ".lumenrik-run" / "journal.lkj", "not a journal");
       },
       "B1 the folder is an unfinished run, not a snapshot"},
      {"completed run",
       [&] {
         // The Completed record is what turns a folder with a journal into a snapshot. The next
         // case writes the same journal without it and is refused.
         write_journal(
             base, test_header("x"),
             {Record::AttemptStarted{1, "r", "2024-01-01T00:00:00Z", "full"}, Record::Completed{}});
       },
       "ok"},
      {"run without completion",
       [&] {
         write_journal(base, test_header("x"),
                       {Record::AttemptStarted{1, "r", "2024-01-01T00:00:00Z", "full"}});
       },
       "B1 the folder is an unfinished run, not a snapshot"},
      {"state folder without journal", [&] { fs::create_directories(base / ".lumenrik-run"); },
       "ok"},
      {"no Manifest.db", [&] { fs::remove(base / "Manifest.db"); }, "B2 Manifest.db is missing"},
      {"Status.plist a folder",
       [&] {
         // A folder under the name of a required file is reported as empty, not as missing.
         fs::remove(base / "Status.plist");
         fs::create_directories(base / "Status.plist");
       },
       "B2 Status.plist is empty"},
      {"empty Info.plist", [&] { write_bytes(base / "Info.plist", ""); }, "B2 Info.plist is empty"},
      {"moving", status_with([](BackupSpec& s) { s.snapshot_state = "moving"; }),
       "B3 SnapshotState is moving"},
      {"version", status_with([](BackupSpec& s) { s.version = "3.2"; }), "B3 Version is 3.2"},
      {"no uuid", status_with([](BackupSpec& s) { s.status_uuid = ""; }), "B3 no UUID"},
      {"status junk", [&] { write_bytes(base / "Status.plist", "junk"); },
       "B3 Status.plist: not a plist (first bytes: 6a756e6b)"},
      {"encrypted",
       [&] {
         BackupSpec s;
         s.encrypted = true;
         write_bytes(base / "Manifest.plist", testkit::manifest_plist_bytes(s));
       },
       "B4 the base is encrypted"},
      {"another device",
       [&] {
         BackupSpec s;
         s.udid = "someone-else";
         write_bytes(base / "Manifest.plist", testkit::manifest_plist_bytes(s));
       },
       "B4 the base belongs to another device"},
      {"udid in other case",
       [&] {
         // The device id is compared without regard to case, unlike the keep list name in
         // KeepListMustBeTheProfiles.
         BackupSpec s;
         s.udid = "00008030-001a2b3c4d5e6f70";
         write_bytes(base / "Manifest.plist", testkit::manifest_plist_bytes(s));
       },
       "ok"},
      {"pending wal", [&] { write_bytes(base / "Manifest.db-wal", "x"); },
       "B5 Manifest.db-wal is not empty"},
      {"empty wal", [&] { write_bytes(base / "Manifest.db-wal", ""); }, "ok"},
      {"blob missing", [&] { fs::remove(contacts_blob); }, "B7 " + contacts + " is missing"},
      {"blob a folder",
       [&] {
         // A folder in the place of a blob counts as no blob at all, so the detail is the same as
         // for a removed file.
         fs::remove(contacts_blob);
         fs::create_directories(contacts_blob);
       },
       "B7 " + contacts + " is missing"},
      {"blob size", [&] { write_bytes(contacts_blob, "longer contacts"); },
       "B7 " + contacts + " has 15 bytes, the row 8"},
      {"database blob of another size",
       [&] { std::ofstream(sms_blob, std::ios::app) << std::string(100, 'x'); }, "ok"},
      {"placeholder", [&] { write_bytes(contacts_blob, ""); },
       "B8 " + contacts + " is a 0-byte placeholder"},
      {"no messages database beats a placeholder",
       [&] {
         write_bytes(contacts_blob, "");
         // Leaving out sms.db takes a newly written folder, and the contacts blob is emptied after
         // that. Now B7 and B8 would both apply, and B7 has to be the one reported, although the
         // placeholder is there to be found too.
         auto s = BackupSpec::sample();
         s.with_messages_db = false;
         fs::remove_all(base);
         testkit::write_backup_folder(base, s);
         // A WrittenBackup without items is enough here, since the blob path is derived from the
         // folder and the id.
         write_bytes(testkit::WrittenBackup{base, {}}.blob_path(contacts), "");
       },
       "B7 sms.db is missing"},
  };
  for (const auto& c : cases) {
    // The previous case may have removed the folder, put a file in its place or added a state
    // folder, so everything goes before the sample is written again.
    fs::remove_all(base);
    written = testkit::write_backup_folder(base, BackupSpec::sample());
    // The rewritten files can have the lengths and times of an earlier case. With the old cache a
    // result remembered under that key could hide this edit.
    cache = std::make_shared<BaseCache>();
    c.edit();
    EXPECT_EQ(outcome(check(spec())), c.want) << c.name;
  }
}

TEST_F(BaseCheckTest, KeepListMustBeTheProfiles) {
  // An absent keep list prints as none. The comparison is exact, so the upper-case name below is
  // refused as well.
  EXPECT_EQ(outcome(check(spec(std::nullopt))),
            "B6 keep list none, requested lumenrik-messages-v1");
  EXPECT_EQ(outcome(check(spec("LUMENRIK-MESSAGES-V1"))),
            "B6 keep list LUMENRIK-MESSAGES-V1, requested lumenrik-messages-v1");
}

TEST_F(BaseCheckTest, FolderPathRules) {
  auto s = spec();
#ifndef _WIN32  // symbolic links to folders
  // A link to a real snapshot is refused, even though it leads to one.
  fs::create_directory_symlink(base, dir / "link");
  s.snapshot_path = (dir / "link").string();
  EXPECT_EQ(outcome(check(s)), "B1 the folder is a reparse point");
  // So is a snapshot reached through a linked folder on its path.
  s.snapshot_path = (dir / "link" / "..").string();
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via");
  // The folder snap is a real one and via above it is the link, so the refusal can come from the
  // parent alone.
  testkit::write_backup_folder(dir / "real" / "snap", BackupSpec::sample());
  s.snapshot_path = (dir / "via" / "snap").string();
  EXPECT_EQ(outcome(check(s)), "B1 a folder on the path is a reparse point");
#endif
  // Apple's own backup folder, in any case.
  auto apple = dir / "Data" / "MobileSync" / "BACKUP" / "x";
  // The path holds BACKUP in capitals, and the folder is otherwise a sample that would pass, so
  // the refusal rests on the path.
  testkit::write_backup_folder(apple, BackupSpec::sample());
  s.snapshot_path = apple.string();
  EXPECT_EQ(outcome(check(s)), "B1 inside an Apple backup folder");
  // Nested layout: everything from B2 on is read in the device's sub-folder.
  auto outer = dir / "outer";
  // The outer folder has none of the plists itself. The check finds the sub-folder named after the
  // expected device id and reports that as the data root.
  testkit::write_backup_folder(outer / std::string(testkit::kTestUdid), BackupSpec::sample());
  s.snapshot_path = outer.string();
  auto r = check(s);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->data_root, outer / std::string(testkit::kTestUdid));
  // Names beyond ASCII, given as the host gives them: in UTF-8, whatever the code page.
  const Path named = dir.path() / Path(std::u8string(u8"Sicherung-Ünïcødé-日本-😀"));
  testkit::write_backup_folder(named, BackupSpec::sample());
  const std::u8string text = named.u8string();
  // The UTF-8 bytes are copied one by one. Path::string() would convert to the code page on
  // Windows and could not hold all of these characters.
  s.snapshot_path.assign(text.begin(), text.end());
  r = check(s);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->data_root, named);
}

#ifndef _WIN32  // symbolic links
// Swaps `db` for a link to a copy of itself right after the first open of it has gone through.
class SwapAfterOpenFs final : public testkit::ForwardingFs {
 public:
  SwapAfterOpenFs(const StoreFs& inner, Path db, Path aside)
      : ForwardingFs(inner), db_(std::move(db)), aside_(std::move(aside)) {}
  Result<std::unique_ptr<FsReader>, IoError> open(const Path& p) const override {
    // The open comes first, so the reader handed back belongs to the original file and goes on
    // reading it after the rename. Later opens of the name meet the link.
    auto r = inner().open(p);
    // The path is compared first, so opening another file doesn't use up the one swap. The
    // exchange returns true from the second time on, even if opens come from several threads.
    if (p == db_ && !swapped_.exchange(true)) {
      fs::rename(db_, aside_);
      fs::create_symlink(aside_, db_);
    }
    return r;
  }

 private:
  Path db_;
  Path aside_;
  // Mutable because open is const in the interface.
  mutable std::atomic<bool> swapped_{false};
};

// Manifest.db swapped for a link once its digest is taken (the metadata checks saw a file):
// SQLite reads nothing through the name, and the base is refused with the store's link error.
TEST_F(BaseCheckTest, AManifestDbSwappedForALinkIsReadNoFurther) {
  const Path db = base / "Manifest.db";
  SwapAfterOpenFs swapping(os, db, dir / "aside.db");
  auto r = check(spec(), LinkPolicy::LinkOrCopy, &swapping);
  // By now the name is a link, and the real file system refuses to open it. Its error text is
  // taken as the expected one, so the test doesn't spell it out.
  auto refused = os.open(db);
  ASSERT_FALSE(refused);
  EXPECT_EQ(outcome(r), "B5 I/O: " + refused.error().display());
}
#endif

TEST_F(BaseCheckTest, AFileIdThatIsNoPlainNameIsRefused) {
  // The last name is built with its length, as a constructor that takes just the pointer would
  // stop at the NUL and leave a plain "a".
  std::vector<std::string> bads = {"../../../etc/passwd", "..", ".", "", "a/b", "a\\b", "c:x",
                                   std::string("a\0b", 3)};
  for (const auto& bad : bads) {
    RenamingFormat renaming(format, [&](ManifestRow& row) {
      if (row.relative_path == "Library/AddressBook/AddressBook.sqlitedb") row.file_id = bad;
    });
    // Refusals of the kept files are remembered, and the folder doesn't change between rounds.
    // With the old cache the second name would be answered with the first name's refusal.
    cache = std::make_shared<BaseCache>();
    auto r = check(spec(), LinkPolicy::LinkOrCopy, nullptr, &renaming);
    ASSERT_FALSE(r) << bad;
    auto* refusal = r.error().get_if<StoreError::BaseRejected>();
    ASSERT_TRUE(refusal) << r.error().display();
    EXPECT_EQ(refusal->check, BaseCheck::B7KeptFiles);
    EXPECT_EQ(refusal->detail, bad + " is not a safe file name");
  }
}

TEST_F(BaseCheckTest, ADamagedManifestFailsB5AndIsCheckedAgainEachTime) {
  testkit::damage_database(base / "Manifest.db");
  auto first = outcome(check(spec()));
  // What follows this prefix is SQLite's own wording, so the test compares just the start and then
  // asks that a second check gives the same text.
  EXPECT_TRUE(first.starts_with("B5 Manifest.db schema: quick_check: ")) << first;
  EXPECT_EQ(outcome(check(spec())), first);
  EXPECT_EQ(cache->counts().hits, 1u);  // the digest was remembered, the failed check not
}

TEST_F(BaseCheckTest, LinksAndSpace) {
  LK_NEEDS_HARD_LINKS();
  testkit::FaultFs faulty;
  auto meta = 0ull;
  for (auto n : {"Info.plist", "Status.plist", "Manifest.plist", "Manifest.db"}) {
    // These four files are copied under every policy, so their size counts towards the needed
    // space even when all blobs can be linked.
    meta += fs::file_size(base / n);
  }
  auto first = check(spec());
  ASSERT_TRUE(first);
  auto kept = first->kept.kept_bytes;

  // One byte too few for the metadata and the reserve. If meta were 5000, 5999 bytes would be free
  // and 6000 needed. The kept blobs add nothing, as they would be linked.
  faulty.set_free_space(FreeSpace{meta + kCritical - 1, 1ull << 40});
  EXPECT_EQ(outcome(check(spec(), LinkPolicy::LinkOrCopy, &faulty)),
            fmt::format("B9 the copies do not fit: {} bytes free, {} needed", meta + kCritical - 1, meta + kCritical));
  // Now there is room to link but one byte too few to copy. With meta 5000 and kept 300, 6299
  // bytes are free: linking needs 6000 and passes, copying needs 6300 and is refused.
  faulty.set_free_space(FreeSpace{meta + kCritical + kept - 1, 1ull << 40});
  EXPECT_EQ(outcome(check(spec(), LinkPolicy::LinkOrCopy, &faulty)), "ok");
  EXPECT_EQ(outcome(check(spec(), LinkPolicy::Copy, &faulty)),
            fmt::format("B9 the copies do not fit: {} bytes free, {} needed", meta + kCritical + kept - 1,
                        meta + kCritical + kept));

  faulty.reset();
  // The volume itself says it has no hard links. Link then ends in an error, while LinkOrCopy
  // accepts the base and reports that links are not possible.
  faulty.set_volume_info(VolumeInfo{"fake", 1, false, false});
  EXPECT_EQ(outcome(check(spec(), LinkPolicy::Link, &faulty)),
            "the destination volume does not support hard links");
  auto copied = check(spec(), LinkPolicy::LinkOrCopy, &faulty);
  ASSERT_TRUE(copied);
  EXPECT_FALSE(copied->links_possible);
  // The Result says whether the question could be answered. The optional inside holds the reason
  // to copy, and an empty one means that links can be used.
  auto reason = copy_reason(faulty, dest, base, false);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, CopyReason::NoLinkSupport);
  EXPECT_EQ(*copy_reason(os, dest, base, true), CopyReason::Policy);
  EXPECT_EQ(*copy_reason(os, dest, base, false), std::nullopt);

  // A volume that claims links by its kind and refuses them (a FUSE driver of a volume without
  // them) is asked: a link tried in the destination tells, and nothing of the try is left.
  faulty.reset();
  faulty.set_volume_info(VolumeInfo{"fuseblk", 7, true, false});
  // The volume info still claims links, so what changes the answer is the failed try in the
  // destination.
  faulty.fail(testkit::FsOp::HardLink, EPERM, "", 1, 0);
  EXPECT_EQ(outcome(check(spec(), LinkPolicy::Link, &faulty)),
            "the destination volume does not support hard links");
  auto refused = check(spec(), LinkPolicy::LinkOrCopy, &faulty);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->links_possible);
  EXPECT_EQ(*copy_reason(faulty, dest, base, false), CopyReason::NoLinkSupport);
  EXPECT_TRUE(fs::is_empty(dest));
  // One whose links work answers as before, also where it cannot be written to try one.
  faulty.reset();
  faulty.set_volume_info(VolumeInfo{"fuseblk", 7, true, false});
  EXPECT_EQ(*copy_reason(faulty, dest, base, false), std::nullopt);
  // The trial file can't be created, so nothing speaks against the volume's claim and it stands.
  faulty.fail(testkit::FsOp::Create, EACCES, "", 1, 0);
  EXPECT_EQ(*copy_reason(faulty, dest, base, false), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dest));
  faulty.reset();
  faulty.set_cloud_state(true);
  EXPECT_EQ(outcome(check(spec(), LinkPolicy::LinkOrCopy, &faulty)),
            "B1 a cloud sync engine manages the folder");
}

// Asking the volume for links clears what an ended prober left, never another program's probe
// under way: its maker holds it until both of its names are gone.
TEST_F(BaseCheckTest, AnotherProgramsProbeUnderWayIsNoLeftover) {
  const auto held = dest / ".lk-links-fedcba9876543210.lk-part";
  const auto left = dest / ".lk-links-0123456789abcdef.lk-part";
  // The open handle is what marks this probe as under way. The other file is closed at the end of
  // its statement, so its name looks the same but nobody holds it.
  auto maker = os.create(held);
  ASSERT_TRUE(maker);
  std::ofstream(left).put('x');
  const auto links = hard_links_work_in(os, dest);
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(left));
  // With the handle released, the first probe is a leftover too, and the next call clears it. The
  // answer about links must not depend on either file.
  maker->reset();
  EXPECT_EQ(hard_links_work_in(os, dest), links);
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(BaseCheckTest, TheCacheSkipsTheCostlyPartsOfAnUnchangedBase) {
  // Fills the cache with the digest, the scan and the passed database check that the second check
  // is to reuse.
  ASSERT_TRUE(check(spec()));
  // With the scan remembered, a blob that went missing is not noticed while the stamps hold.
  auto contacts_blob = written.blob_path(written.items[1].file_id);
  fs::remove(contacts_blob);
  // No fault is set here. This file system serves to count the opens.
  testkit::FaultFs counting;
  ASSERT_TRUE(check(spec(), LinkPolicy::LinkOrCopy, &counting));
  EXPECT_EQ(counting.calls(testkit::FsOp::Open), 2u);  // Status.plist and Manifest.plist only
  EXPECT_EQ(cache->counts().hits, 1u);

  // A touched Status.plist is another key: everything is recomputed and the loss is found.
  auto status = base / "Status.plist";
  // Changes the modification time and nothing else, which is enough for a new key.
  lk::store::testing::set_modified(status, 1600000000, 0);
  auto miss = outcome(check(spec()));
  EXPECT_EQ(miss, "B7 " + written.items[1].file_id + " is missing");
  // The refusal is remembered: restoring the blob does not help until the stamps change.
  write_bytes(contacts_blob, "contacts");
  EXPECT_EQ(outcome(check(spec())), miss);
}

// An accepted base hands seeding the lengths its scan found, once and for those rows only; a
// refused one hands over nothing.
TEST_F(BaseCheckTest, AnAcceptedBaseLeavesItsKeptLengthsForSeeding) {
  // Passing no cache makes each check scan the blobs itself, so each accepted one has lengths to
  // leave in the memo.
  ManifestMemo memo;
  auto checked = [&](std::shared_ptr<BaseCache> with_cache) {
    BaseCheckContext ctx{os, format, Profile{}, std::string(testkit::kTestUdid),
                         std::move(with_cache), &memo};
    return check_base(ctx, spec(), dest, LinkPolicy::LinkOrCopy, kCritical, token);
  };
  ASSERT_TRUE(checked(nullptr));
  // The memo must give back the rows the check walked, as the lengths are tied to that very map by
  // its address.
  auto rows = memo.rows(os, format, Profile{}, base / "Manifest.db", nullptr);
  ASSERT_TRUE(rows);
  // The rows are right but the folder is not, so nothing is handed over. The base is checked again
  // before the next take, so that take doesn't depend on what this one left behind.
  EXPECT_FALSE(memo.take_checked(dir / "elsewhere", rows->get()));
  ASSERT_TRUE(checked(nullptr));
  auto lengths = memo.take_checked(base, rows->get());
  ASSERT_TRUE(lengths);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  // Copied in the order given and never sorted, while the wanted list is sorted by id. The
  // comparison therefore also requires the lengths to come in id order.
  for (const auto& f : lengths->files) got.emplace_back(f.row->file_id.text(), f.len);
  std::vector<std::pair<std::string, std::uint64_t>> want;
  for (const RowFacts& row : **rows) {
    const std::string id = row.file_id.text();
    if (row.kept) want.emplace_back(id, fs::file_size(written.blob_path(id)));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want.size(), 3u);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(memo.take_checked(base, rows->get()));

  ManifestRowMap other;
  ASSERT_TRUE(checked(nullptr));
  // The folder matches, but these rows are another map, and lengths that point into the first one
  // would mean nothing to its holder.
  EXPECT_FALSE(memo.take_checked(base, &other));

  // The check now fails under B7, and a take with the right folder and rows must still come back
  // empty.
  fs::remove(written.blob_path(written.items[1].file_id));
  EXPECT_FALSE(checked(nullptr));
  EXPECT_FALSE(memo.take_checked(base, rows->get()));
}

// The blob folders of `base` as completion lists them: each row's file that is there, by row.
ManifestMemo::BlobListing listing_of(const ManifestMemo::Rows& rows, const testkit::WrittenBackup& w,
                                     const std::string& leave_out = {}) {
  ManifestMemo::BlobListing listing;
  // Each file entry points to a row inside this map, so the listing holds a share of it to keep
  // those pointers valid.
  listing.rows = rows;
  for (const RowFacts& row : *rows) {
    const std::string id = row.file_id.text();
    if (id == leave_out || !fs::exists(w.blob_path(id))) continue;
    listing.files.push_back({&row, fs::file_size(w.blob_path(id))});
  }
  // The order is part of what a listing promises. One that is out of order yields no facts, as a
  // case in AListingTheCheckWouldRefuseGivesNoFacts shows.
  std::sort(listing.files.begin(), listing.files.end(),
            [](const auto& a, const auto& b) { return a.row->file_id < b.row->file_id; });
  return listing;
}

// A passed verification's listing of a snapshot yields what a check of it as a base finds, and
// once remembered, a check of it takes those findings without a look at any blob.
TEST_F(BaseCheckTest, AVerifiedListingStandsInForTheScanOfTheKeptFiles) {
  auto scanned = check(spec());
  ASSERT_TRUE(scanned);
  ManifestMemo memo;
  auto rows = memo.rows(os, format, Profile{}, base / "Manifest.db", nullptr);
  ASSERT_TRUE(rows);
  auto facts = verified_base_facts(os, base, Profile{}, **rows, listing_of(*rows, written));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->scan, scanned->kept);

  // The first check has filled the old cache. A new one makes sure that the hit below comes from
  // remember_verified.
  cache = std::make_shared<BaseCache>();
  cache->remember_verified(facts->key, facts->scan);
  // Not looked at: a kept file gone since is the new snapshot's verification's to find.
  fs::remove(written.blob_path(written.items[1].file_id));
  auto hit = check(spec());
  ASSERT_TRUE(hit) << outcome(hit);
  EXPECT_EQ(hit->kept, scanned->kept);
  EXPECT_EQ(cache->counts().hits, 1u);
}

// Where the listing shows what the check would refuse, it gives nothing to remember.
TEST_F(BaseCheckTest, AListingTheCheckWouldRefuseGivesNoFacts) {
  ManifestMemo memo;
  auto rows = memo.rows(os, format, Profile{}, base / "Manifest.db", nullptr);
  ASSERT_TRUE(rows);
  const std::string kept_id = written.items[1].file_id;
  struct Case {
    std::string name;
    std::function<ManifestMemo::BlobListing()> listing;
  };
  // Each case spoils a good listing in one way and leaves the files on disk alone, so the answer
  // has to come from the listing.
  const std::vector<Case> cases = {
      {"a kept file missing", [&] { return listing_of(*rows, written, kept_id); }},
      {"sms.db missing", [&] { return listing_of(*rows, written, std::string(kSmsDbFileId)); }},
      {"a placeholder",
       [&] {
         auto l = listing_of(*rows, written);
         for (auto& f : l.files)
           if (f.row->file_id.text() == kept_id) f.len = 0;
         return l;
       }},
      {"a length the row does not give",
       [&] {
         auto l = listing_of(*rows, written);
         for (auto& f : l.files)
           if (f.row->file_id.text() == kept_id) f.len += 1;
         return l;
       }},
      {"a listing out of the ids' order",
       [&] {
         auto l = listing_of(*rows, written);
         // All entries are still there and correct, but the ids no longer ascend.
         std::swap(l.files.front(), l.files.back());
         return l;
       }},
      {"the listing of other rows",
       [&] {
         auto l = listing_of(*rows, written);
         // A copy with equal contents at another address. The rows have to be the same object,
         // since the entries point into the original map.
         l.rows = std::make_shared<const ManifestRowMap>(**rows);
         return l;
       }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verified_base_facts(os, base, Profile{}, **rows, c.listing())) << c.name;
  }
}

// A name from the base's Manifest.db becomes one path component only when it can be nothing
// else on any system.
TEST(IsSafeComponent, OnlyAPlainName) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so the NUL in the middle is part of the name.
  // Three dots are a plain name, because just "." and ".." have a meaning as path components.
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},          {".", false},          {"..", false},
      {"a/b", false},       {"a\\b", false},       {"c:", false},
      {"ab\0cd"sv, false}, {"/", false},          {"...", true},
      {".a", true},         {"3d0d7e5fb2ce288813306e4d4636395e047a3d28", true},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_component(name), safe) << name;
}

TEST_F(BaseCheckTest, ACancelledTokenEndsTheCheck) {
  // Cancelled before the check starts, so the call must end with that error, not a refusal, and
  // leave nothing half done in the cache.
  token.cancel(wire::CancelReason::User);
  EXPECT_EQ(outcome(check(spec())), "cancelled");
  EXPECT_EQ(cache->size(), 0u);
}

}  // namespace
}  // namespace lk::store
