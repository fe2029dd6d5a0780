/*
 * Exercises hashed copies of single files and whole folders, and the sweep of leftover part files,
 * against real temporary folders. A copy is built beside its target under the target's name plus
 * ".lk-part" and then renamed into place, so the tests look both at the target and at what part
 * files remain. Errors in a chosen step are injected through a FaultFs; the other tests run on the
 * plain OsFs. Each test has a TempDir of its own, so a listing of part files shows only what that
 * test left.
 */
#include "lk/store/snapshot/hashed_copy.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "lk/testkit/fault_fs.hpp"
#include "snapshot_fixture.hpp"

namespace lk::store {
namespace {

using testing::part_files;
using testing::read_text;
using testing::sha_of;
using testing::TempDir;
using testing::write_text;

TEST(CopyFileHashed, CopiesHashesAndReplacesTheTarget) {
  TempDir dir;
  OsFs fs;
  // Sizes 0, 5 and 3145728 bytes. The empty source must still replace the old target and report
  // the digest of no bytes.
  for (std::string content : {std::string(), std::string("hello"), std::string(3 << 20, 'x')}) {
    write_text(dir / "src", content);
    write_text(dir / "dst", "old target");
    // The stale part is longer than "hello": if its bytes were kept and only written over, the
    // target would read "hello part".
    write_text(dir / "dst.lk-part", "stale part");
    auto c = copy_file_hashed(fs, dir / "src", dir / "dst");
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->size, content.size());
    EXPECT_EQ(c->sha256, sha_of(content));
    EXPECT_EQ(read_text(dir / "dst"), content);
    EXPECT_TRUE(part_files(dir.path()).empty());
  }
}

#ifndef _WIN32  // symbolic links; on Windows: os_fs_test_win
TEST(CopyFileHashed, NeverWritesThroughOrReadsThroughALink) {
  TempDir dir;
  OsFs fs;
  write_text(dir / "victim", "precious");
  write_text(dir / "src", "new bytes");
  // A link planted as the part file is removed, not written through.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "dst.lk-part").c_str()), 0);
  ASSERT_TRUE(copy_file_hashed(fs, dir / "src", dir / "dst"));
  // Had the copy written through the planted link, this file would now hold "new bytes".
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_EQ(read_text(dir / "dst"), "new bytes");
  // A source that is a link is not followed.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  auto c = copy_file_hashed(fs, dir / "link", dir / "out");
  ASSERT_FALSE(c);
  ASSERT_TRUE(c.error().is<StoreError::Io>());
  // The refusal comes from opening the source, so no target appears for it either.
  EXPECT_EQ(c.error().get_if<StoreError::Io>()->op, "open");
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}
#endif

TEST(CopyFileHashed, FailuresLeaveNoPartFile) {
  TempDir dir;
  auto fault = std::make_shared<testkit::FaultFs>();
  write_text(dir / "src", std::string(100, 'a'));
  struct Case {
    const char* name;
    testkit::FsOp op;
    // The step's name as the error reports it; it need not match the name of the operation, as a
    // failed WriterSync is reported as "flush".
    std::string_view word;
  };
  for (const Case& k :
       {Case{"read", testkit::FsOp::Read, "read"}, Case{"write", testkit::FsOp::Write, "write"},
        Case{"sync", testkit::FsOp::WriterSync, "flush"},
        Case{"create", testkit::FsOp::Create, "create"}}) {
    SCOPED_TRACE(k.name);
    // Drops the fault of the case before, so that the error seen can only come from this case's
    // step.
    fault->reset();
    fault->fail(k.op, EIO);
    auto c = copy_file_hashed(*fault, dir / "src", dir / "dst");
    ASSERT_FALSE(c);
    ASSERT_TRUE(c.error().is<StoreError::Io>()) << c.error().display();
    EXPECT_EQ(c.error().get_if<StoreError::Io>()->op, k.word);
    EXPECT_TRUE(part_files(dir.path()).empty());
    // No case gets as far as the rename, so the target that was absent at the start stays absent
    // through the whole loop.
    EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
  }
  fault->reset();
  auto missing = copy_file_hashed(*fault, dir / "nothing", dir / "dst");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<StoreError::Io>()->op, "open");

  wire::CancelToken token;
  token.cancel(wire::CancelReason::User);
  // The earlier cases have already read through this FaultFs, so the count is compared with its
  // value here and not with zero. Equal counts mean the cancelled copy read nothing of the source.
  const auto reads = fault->calls(testkit::FsOp::Read);
  auto cancelled = copy_file_hashed(*fault, dir / "src", dir / "dst", &token);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<StoreError::Cancelled>());
  EXPECT_EQ(fault->calls(testkit::FsOp::Read), reads);
  EXPECT_TRUE(part_files(dir.path()).empty());

  // After a failed rename the part file stays, holding the whole copy.
  fault->fail(testkit::FsOp::Rename, EIO, "", 1, 0);
  auto renamed = copy_file_hashed(*fault, dir / "src", dir / "dst");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().get_if<StoreError::Io>()->op, "rename");
  EXPECT_EQ(read_text(dir / "dst.lk-part"), std::string(100, 'a'));
}

#ifndef _WIN32  // a symbolic link among the files
TEST(CopyFolderHashed, CopiesFilesAndFoldersButNoPartFilesOrLinks) {
  TempDir dir;
  OsFs fs;
  write_text(dir / "src/a", "a");
  write_text(dir / "src/sub/b", "b");
  // The suffix counts in any letter case, so this one is left out of the copy.
  write_text(dir / "src/x.LK-Part", "part");
  // A name that is the suffix alone, with nothing before it, is an ordinary file and is copied.
  write_text(dir / "src/.lk-part", "not a part file");
  // Holds no file, so it reaches the target only if folders are made for their own sake.
  std::filesystem::create_directories(dir / "src/empty");
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "src/link").c_str()), 0);
  ASSERT_TRUE(copy_folder_hashed(fs, dir / "src", dir / "dst"));
  EXPECT_EQ(read_text(dir / "dst/a"), "a");
  EXPECT_EQ(read_text(dir / "dst/sub/b"), "b");
  EXPECT_EQ(read_text(dir / "dst/.lk-part"), "not a part file");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "dst/empty"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dst/x.LK-Part"));
  // symlink_status looks at the link itself. A plain exists would follow it, and would miss a
  // copied link whose target is absent on this machine.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "dst/link")));
}
#endif

// The source is listed before the target is made: a target inside the source is not copied
// into itself.
TEST(CopyFolderHashed, ATargetInsideTheSourceIsNotCopiedIntoItself) {
  TempDir dir;
  OsFs fs;
  write_text(dir / "src/a", "a");
  write_text(dir / "src/sub/b", "b");
  ASSERT_TRUE(copy_folder_hashed(fs, dir / "src", dir / "src/copy"));
  EXPECT_EQ(read_text(dir / "src/copy/a"), "a");
  EXPECT_EQ(read_text(dir / "src/copy/sub/b"), "b");
  EXPECT_FALSE(std::filesystem::exists(dir / "src/copy/copy"));
}

TEST(SweepPartFiles, SkipsOnlyTheTopStateFolder) {
  TempDir dir;
  OsFs fs;
  write_text(dir / "a.lk-part", "12345");
  write_text(dir / "keep", "k");
  // The state folder is recognised in any letter case, but only directly under the root; the one
  // inside "deep" is swept like other folders.
  write_text(dir / ".LUMENRIK-RUN/journal.lkj.lk-part", "state");
  write_text(dir / "deep/.lumenrik-run/x.lk-part", "123");
  write_text(dir / "deep/.lk-part", "not one");
  auto swept = sweep_part_files(fs, dir.path(), true);
  ASSERT_TRUE(swept);
  // The result counts bytes, not files: 5 from "12345" and 3 from "123".
  EXPECT_EQ(*swept, 8u);
  EXPECT_EQ(part_files(dir.path()),
            std::vector<std::string>{(dir / ".LUMENRIK-RUN" / "journal.lkj.lk-part").string()});
  EXPECT_TRUE(std::filesystem::exists(dir / "deep/.lk-part"));

  auto size = folder_size(fs, dir.path());
  ASSERT_TRUE(size);
  // What remains is "k", "state" and "not one": the part file kept in the state folder counts
  // towards the size too.
  EXPECT_EQ(*size, 1u + 5u + 7u);
  std::filesystem::create_directories(dir / "empty");
  EXPECT_EQ(*folder_size(fs, dir / "empty"), 0u);
}

// The discard's sweep of a root leaves what is not the run's: a link probe that another
// program holds as it probes, and the file system's own folders at the top.
TEST(SweepPartFiles, LeavesAHeldLinkProbeAndTheFileSystemsFolders) {
  TempDir dir;
  OsFs fs;
  const Path left = dir / ".lk-links-0123456789abcdef.lk-part";
  const Path live = dir / ".lk-links-fedcba9876543210.lk-part";
  write_text(left, "");
  // The writer stays in scope to the end of the test, which keeps this probe held during the
  // sweep. Both probes have names of the same form, so being held is what sets this one apart from
  // the one that goes.
  auto maker = fs.create(live);
  ASSERT_TRUE(maker);
  write_text(dir / "lost+found/#12.lk-part", "fsck");
  write_text(dir / "System Volume Information/x.lk-part", "windows");
  // The same folder name below the top gets no exemption, so this part file is removed.
  write_text(dir / "deep/lost+found/y.lk-part", "123");
  ASSERT_TRUE(sweep_part_files(fs, dir.path(), true));
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(dir / "lost+found/#12.lk-part"));
  EXPECT_TRUE(std::filesystem::exists(dir / "System Volume Information/x.lk-part"));
  EXPECT_FALSE(std::filesystem::exists(dir / "deep/lost+found/y.lk-part"));
}

}  // namespace
}  // namespace lk::store
