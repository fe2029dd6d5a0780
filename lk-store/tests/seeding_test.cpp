/*
 * Checks how a kept file of a base backup is placed in a new snapshot folder, as a hard link or as
 * a copy. A test first has a method chosen or sets the links flag itself, then seeds ids one at a
 * time and compares the returned record, the inodes and the file system's call counts. The flag is
 * passed by reference through a whole seeding, so one refused link can turn the later files to
 * copies. Faults are armed on the fixture's file system just before the step they are meant to
 * hit, and the base is hashed around the tests that could change it.
 */
#include "lk/store/snapshot/seeding.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include "fifo.hpp"
#endif
#include "lk/store/snapshot/hashed_copy.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "snapshot_fixture.hpp"

namespace lk::store {
namespace {

using testing::hash_tree;
using testing::inode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using testkit::FsOp;

// A written base backup and an empty target beside it in one temporary folder. dir is declared
// before target because members are initialised in that order and target reads dir.path().
struct SeedFixture {
  TempDir dir;
  testkit::WrittenBackup base;
  std::shared_ptr<testkit::FaultFs> fs = std::make_shared<testkit::FaultFs>();
  SeedTarget target{dir.path() / "dest", "snap"};
  backup::ManifestFormat format;
  std::vector<std::string> ids;  // kept rows, sorted

  SeedFixture() {
    base = testkit::write_backup_folder(dir / "base", testkit::BackupSpec::sample());
    std::filesystem::create_directories(target.folder());
    auto rows = load_manifest_rows(*fs, format, Profile{}, base.folder / "Manifest.db", nullptr);
    EXPECT_TRUE(rows);
    // The ids are copied out of the rows, which end with the constructor; sorting them gives
    // f.ids[0] and its neighbours a fixed meaning.
    for (const RowFacts* row : collect_seed_entries(*rows)) ids.push_back(row->file_id);
    std::sort(ids.begin(), ids.end());
    // Seeding one file is given a prefix folder that exists already: an id beginning "ab" needs
    // "ab" under the target before its link or copy can be made.
    for (const auto& id : ids)
      std::filesystem::create_directories(target.folder() / id.substr(0, 2));
  }
  SeedContext context(LinkPolicy policy = LinkPolicy::LinkOrCopy, std::uint64_t critical = 0) {
    return SeedContext{*fs, critical, policy};
  }
  // links is handed on by reference, so a caller that reuses it for the next id carries on with
  // whatever this file's seeding left in it.
  Result<SeededFile, StoreError> seed(const std::string& id, SeedLinks& links,
                                      LinkPolicy policy = LinkPolicy::LinkOrCopy) {
    return seed_one_file(context(policy), base.folder, target, id, links);
  }
  std::filesystem::path in_base(const std::string& id) const { return base.blob_path(id); }
  // Holds for ids of two bytes or more; a shorter one is stored without a prefix folder, and this
  // would give the wrong place for it.
  std::filesystem::path in_snap(const std::string& id) const {
    return target.folder() / id.substr(0, 2) / id;
  }
};

TEST(Seeding, LinksEveryKeptRowAndAcceptsARepeatedSeeding) {
  LK_NEEDS_HARD_LINKS();
  SeedFixture f;
  // Guards the loops below, which would pass without checking anything if no row were kept.
  ASSERT_EQ(f.ids.size(), 3u);  // sms.db, contacts, the messages preferences
  const auto before = hash_tree(f.base.folder);
  auto links = choose_seed_method(f.context(), f.target, f.base.folder);
  ASSERT_TRUE(links) << links.error().display();
  ASSERT_TRUE(*links);
  // Counted only after the method is chosen, so a removal made while choosing is not taken for one
  // made by seeding.
  const auto removals = f.fs->calls(FsOp::RemoveFile);
  for (int round = 0; round < 2; ++round) {
    for (const auto& id : f.ids) {
      auto seeded = f.seed(id, *links);
      ASSERT_TRUE(seeded) << seeded.error().display();
      EXPECT_EQ(seeded->record.path, fmt::format("snap/{}/{}", id.substr(0, 2), id));
      EXPECT_EQ(seeded->record.method, "link");
      // A link leaves the record without a hash, where a copy's record carries one.
      EXPECT_FALSE(seeded->record.sha256);
      EXPECT_EQ(seeded->record.size, std::filesystem::file_size(f.in_base(id)));
      EXPECT_EQ(inode_of(f.in_snap(id)), inode_of(f.in_base(id)));
    }
  }
  EXPECT_EQ(f.fs->calls(FsOp::RemoveFile), removals);  // the second round touched nothing
  auto after = hash_tree(f.base.folder);
  // Only the hashes are compared, since each new link raises the link count of its base file. A
  // path that vanished gets an empty entry from after[rel] and so fails too.
  for (auto& [rel, file] : before) EXPECT_EQ(after[rel].sha256, file.sha256) << rel;
}

TEST(Seeding, CopiesByPolicyWithTheirHashes) {
  SeedFixture f;
  auto links = choose_seed_method(f.context(LinkPolicy::Copy), f.target, f.base.folder);
  ASSERT_TRUE(links);
  EXPECT_FALSE(*links);
  // With copies demanded, the volume is not even asked what it supports.
  EXPECT_EQ(f.fs->calls(FsOp::VolumeInfo), 0u);
  for (const auto& id : f.ids) {
    auto seeded = f.seed(id, *links, LinkPolicy::Copy);
    ASSERT_TRUE(seeded) << seeded.error().display();
    EXPECT_EQ(seeded->record.method, "copy");
    EXPECT_EQ(seeded->record.sha256, testing::sha_of(read_text(f.in_base(id))));
    EXPECT_NE(inode_of(f.in_snap(id)), inode_of(f.in_base(id)));
  }
  EXPECT_EQ(f.fs->calls(FsOp::HardLink), 0u);
}

TEST(Seeding, LinkPolicyWithoutLinksIsRefusedBeforeAnyFile) {
  SeedFixture f;
  f.fs->set_volume_info(VolumeInfo{"fat", 7, false, false});
  auto links = choose_seed_method(f.context(LinkPolicy::Link), f.target, f.base.folder);
  ASSERT_FALSE(links);
  EXPECT_TRUE(links.error().is<StoreError::LinksUnsupported>());
  // The same volume under LinkOrCopy is no error: the choice answers false and the seeding goes on
  // by copying.
  auto copies = choose_seed_method(f.context(), f.target, f.base.folder);
  ASSERT_TRUE(copies);
  EXPECT_FALSE(*copies);
}

TEST(Seeding, AnotherFileAtTheDestinationIsReplacedByALink) {
  SeedFixture f;
  const auto& id = f.ids[0];
  // A hard link cannot be made over an existing name, so the stale file has to give way first.
  write_text(f.in_snap(id), "stale");
  SeedLinks links = true;
  auto seeded = f.seed(id, links);
  ASSERT_TRUE(seeded) << seeded.error().display();
  EXPECT_EQ(inode_of(f.in_snap(id)), inode_of(f.in_base(id)));
}

TEST(Seeding, UnreadableIdentitiesProveNoLink) {
  SeedFixture f;
  const auto& id = f.ids[1];
  write_text(f.in_snap(id), "a different file");
  // Fails from the first call onwards, for every path. Without identities the file at the
  // destination cannot be shown to be the base's own, so it is replaced instead of being accepted
  // as seeded.
  f.fs->fail(FsOp::FileIdentity, EIO, "", 1, 0);
  SeedLinks links = true;
  auto seeded = f.seed(id, links);
  ASSERT_TRUE(seeded) << seeded.error().display();
  EXPECT_EQ(seeded->record.method, "link");
  EXPECT_EQ(inode_of(f.in_snap(id)), inode_of(f.in_base(id)));
  EXPECT_EQ(read_text(f.in_snap(id)), read_text(f.in_base(id)));
}

TEST(Seeding, AnUnsupportedLinkTurnsTheWholeSeedingToCopies) {
  SeedFixture f;
  f.fs->fail(FsOp::HardLink, EPERM);
  SeedLinks links = true;
  for (const auto& id : f.ids) {
    auto seeded = f.seed(id, links);
    ASSERT_TRUE(seeded) << seeded.error().display();
    EXPECT_EQ(seeded->record.method, "copy");
  }
  EXPECT_FALSE(links);
  // Three files but one attempt: the first refusal clears the flag, and the other two are copied
  // without trying a link.
  EXPECT_EQ(f.fs->calls(FsOp::HardLink), 1u);

  SeedFixture g;
  g.fs->fail(FsOp::HardLink, EXDEV);
  SeedLinks strict = true;
  // Under Link the failure is returned, as there is no copy to fall back on; the same failure
  // under LinkOrCopy below gives a copy.
  auto refused = g.seed(g.ids[0], strict, LinkPolicy::Link);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StoreError::LinksUnsupported>());
  g.fs->fail(FsOp::HardLink, EXDEV);
  auto copied = g.seed(g.ids[0], strict);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->record.method, "copy");
  EXPECT_TRUE(strict);  // a cross-volume failure copies this file only
}

// With a prefix's folders held open, seeding does what it does by path: the same records, a
// repeated seeding accepted untouched, another file at the destination replaced by a link.
TEST(Seeding, FromFoldersHeldOpenAsByPath) {
  LK_NEEDS_HARD_LINKS();
  SeedFixture f;
  OsFs os;
  const SeedContext context{os, 0, LinkPolicy::LinkOrCopy};
  // Makes the first round replace a foreign file for this id, while the second round finds the
  // right link in place.
  write_text(f.in_snap(f.ids[0]), "another file");
  SeedLinks links = true;
  for (int round = 0; round < 2; ++round) {
    for (const auto& id : f.ids) {
      auto folders = open_seed_folders(os, f.base.folder, f.target, blob_prefix(id));
      ASSERT_TRUE(folders);
      auto seeded = seed_one_file_in(context, f.base.folder, f.target, &*folders, id, links);
      ASSERT_TRUE(seeded) << seeded.error().display();
      EXPECT_EQ(seeded->record.path, fmt::format("snap/{}/{}", id.substr(0, 2), id));
      EXPECT_EQ(seeded->record.method, "link");
      EXPECT_EQ(seeded->record.size, std::filesystem::file_size(f.in_base(id)));
      EXPECT_EQ(inode_of(f.in_snap(id)), inode_of(f.in_base(id)));
    }
  }
  EXPECT_TRUE(links);
  EXPECT_FALSE(open_seed_folders(os, f.base.folder, f.target, "zz"));
  // Unlike a missing prefix, ".." and the empty string would lead to folders that do exist, so
  // they must be refused for what they are.
  EXPECT_FALSE(open_seed_folders(os, f.base.folder, f.target, ".."));
  EXPECT_FALSE(open_seed_folders(os, f.base.folder, f.target, ""));
}

// A link refused through the open folders is handled as by path, and not tried a second time.
TEST(Seeding, ALinkRefusedFromOpenFoldersIsNotTriedAgain) {
  SeedFixture f;
  SeedLinks links = true;
  auto folders = open_seed_folders(*f.fs, f.base.folder, f.target, blob_prefix(f.ids[0]));
  ASSERT_TRUE(folders);
  // Armed after the folders are open, so the failure meets the link itself.
  f.fs->fail(FsOp::HardLink, EPERM);
  auto seeded = seed_one_file_in(f.context(), f.base.folder, f.target, &*folders, f.ids[0], links);
  ASSERT_TRUE(seeded) << seeded.error().display();
  EXPECT_EQ(seeded->record.method, "copy");
  EXPECT_FALSE(links);
  // A second try by path after the refusal through the folders would make this two.
  EXPECT_EQ(f.fs->calls(FsOp::HardLink), 1u);
  EXPECT_EQ(read_text(f.in_snap(f.ids[0])), read_text(f.in_base(f.ids[0])));
}

TEST(Seeding, CopiesStopAtTheCriticalThreshold) {
  SeedFixture f;
  const auto& id = f.ids[0];
  const std::uint64_t size = std::filesystem::file_size(f.in_base(id));
  SeedLinks links = false;
  // A copy may bring the free space down to the threshold but not below it: size + 1000 free
  // leaves exactly 1000 and passes, size + 999 leaves 999 and is refused.
  f.fs->set_free_space(FreeSpace{size + 1000, 1 << 30});
  EXPECT_TRUE(seed_one_file(f.context(LinkPolicy::Copy, 1000), f.base.folder, f.target, id, links));
  f.fs->set_free_space(FreeSpace{size + 999, 1 << 30});
  // The copy made by the first call is still at the destination, and its size is not counted as
  // space to be regained.
  auto low = seed_one_file(f.context(LinkPolicy::Copy, 1000), f.base.folder, f.target, id, links);
  ASSERT_FALSE(low);
  ASSERT_TRUE(low.error().is<StoreError::CriticalSpace>());
  EXPECT_EQ(low.error().get_if<StoreError::CriticalSpace>()->free, size + 999);
}

TEST(Seeding, UnsafeFileIdsAreRefusedBeforeTheDiskIsTouched) {
  SeedFixture f;
  SeedLinks links = true;
  // "..secret" is refused because its first two characters would name the prefix folder "..". The
  // last id is built with its length, as the constructor would otherwise stop at the NUL and leave
  // a plain "ab".
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                         std::string("..secret"), std::string("a/b"), std::string("ab\\c"),
                         std::string("c:d"), std::string("ab\0c", 4)}) {
    SCOPED_TRACE(id);
    auto r = f.seed(id, links);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StoreError::PathRefused>()) << r.error().display();
  }
  EXPECT_EQ(f.fs->calls(FsOp::Stat), 0u);
  EXPECT_EQ(f.fs->calls(FsOp::HardLink), 0u);
}

TEST(Seeding, OneByteIdsAndVanishedBaseFiles) {
  SeedFixture f;
  write_text(f.base.folder / "x", "tiny");
  SeedLinks links = true;
  auto tiny = f.seed("x", links);
  ASSERT_TRUE(tiny) << tiny.error().display();
  // The prefix is empty for an id this short, hence the two slashes; the file lies directly in the
  // folder, in the base as in the snapshot.
  EXPECT_EQ(tiny->record.path, "snap//x");
  EXPECT_EQ(read_text(f.target.folder() / "x"), "tiny");

  const std::string gone = "ffffffffffffffffffffffffffffffffffffffff";
  // With the target's prefix folder present, the missing base file is the only thing that can
  // fail.
  std::filesystem::create_directories(f.target.folder() / "ff");
  auto linked = f.seed(gone, links);
  ASSERT_FALSE(linked);
  // A missing source is not a refusal to link, so no copy is tried even under LinkOrCopy: the
  // error names the step that failed, "link" here and "open" for the copy below.
  EXPECT_EQ(linked.error().get_if<StoreError::Io>()->op, "link");
  SeedLinks copies = false;
  auto copied = f.seed(gone, copies);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().get_if<StoreError::Io>()->op, "open");
}

// Replacing a seeded file (by a copy, a whole-file write or a device move)
// swaps the name to a new file; the base's file keeps its bytes and its link
// count.
#ifndef _WIN32  // FIFOs
TEST(Seeding, AFifoInTheBaseIsRefusedByLinkAndByCopyWithoutBlocking) {
  for (bool by_link : {true, false}) {
    SeedFixture f;
    const auto& id = f.ids[0];
    std::filesystem::remove(f.in_base(id));
    testing::make_fifo(f.in_base(id));
    SeedLinks links = by_link;
    // Stays empty unless the call inside the lambda returns, which the check after it tells apart
    // from a refusal.
    std::optional<Result<SeededFile, StoreError>> seeded;
    EXPECT_TRUE(testing::ends_without_blocking(f.in_base(id), [&] {
      seeded = f.seed(id, links, by_link ? LinkPolicy::LinkOrCopy : LinkPolicy::Copy);
    })) << by_link;
    ASSERT_TRUE(seeded && !*seeded) << by_link;
    EXPECT_NE(seeded->error().display().find("not a regular file"), std::string::npos)
        << seeded->error().display();
    // symlink_status looks at the name itself without following it, so anything left there would
    // count.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f.in_snap(id))))
        << by_link;
  }
}
#endif

// The base's check found a regular file of that length moments ago: a link is made without a
// stat and records that length. A copy still looks first, so a FIFO swapped in since is refused
// rather than opened.
TEST(Seeding, ACheckedLengthSparesALinkItsStatButNotACopy) {
  SeedFixture f;
  const auto& id = f.ids[0];
  SeedLinks links = true;
  auto linked =
      seed_one_file_in(f.context(), f.base.folder, f.target, nullptr, id, links, nullptr, 7);
  // The 7 is handed in, not measured: finding it in the record with no stat counted shows that the
  // given length was used.
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(linked->record.method, "link");
  EXPECT_EQ(linked->record.size, 7u);
  EXPECT_EQ(f.fs->calls(FsOp::Stat), 0u);
#ifndef _WIN32
  // Two ways to reach the copy: a link that is tried and refused, and a flag that is false from
  // the start.
  for (bool link_refused : {true, false}) {
    SeedFixture g;
    // The id comes from f, but g writes the same sample backup, so it names the same file there.
    std::filesystem::remove(g.in_base(id));
    testing::make_fifo(g.in_base(id));
    if (link_refused) g.fs->fail(FsOp::HardLink, EPERM);
    SeedLinks by_link = link_refused;
    std::optional<Result<SeededFile, StoreError>> seeded;
    EXPECT_TRUE(testing::ends_without_blocking(g.in_base(id), [&] {
      seeded =
          seed_one_file_in(g.context(), g.base.folder, g.target, nullptr, id, by_link, nullptr, 7);
    })) << link_refused;
    ASSERT_TRUE(seeded && !*seeded) << link_refused;
    EXPECT_NE(seeded->error().display().find("not a regular file"), std::string::npos)
        << seeded->error().display();
  }
#endif
}

TEST(Seeding, ReplacingASeededLinkLeavesTheBaseFileAlone) {
  SeedFixture f;
  // Taken before any link exists, so equality at the end also covers the link counts: a base file
  // with one name has two once seeded, and one again when the snapshot's name is swapped.
  const auto before = hash_tree(f.base.folder);
  SeedLinks links = true;
  for (const auto& id : f.ids) ASSERT_TRUE(f.seed(id, links));
  write_text(f.dir / "other", "other content");
  // Each id is replaced in a different way; writing into the existing file instead of swapping the
  // name would change the base through the shared inode.
  ASSERT_TRUE(copy_file_hashed(*f.fs, f.dir / "other", f.in_snap(f.ids[0])));
  ASSERT_TRUE(write_file_atomic(*f.fs, f.in_snap(f.ids[1]), as_bytes("rewritten")));
  write_text(f.dir / "moved", "moved over");
  ASSERT_TRUE(rename_with_retry(*f.fs, f.dir / "moved", f.in_snap(f.ids[2])));
  auto after = hash_tree(f.base.folder);
  for (const auto& id : f.ids) {
    auto rel = std::filesystem::relative(f.in_base(id), f.base.folder).string();
    EXPECT_EQ(after[rel], before.at(rel)) << rel;  // content, link count and inode
  }
  EXPECT_EQ(read_text(f.in_snap(f.ids[0])), "other content");
}

}  // namespace
}  // namespace lk::store
