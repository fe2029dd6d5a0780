/*
 * These tests drive the store's file helpers against a real temporary directory, mostly through a
 * FaultFs that counts calls and fails the chosen ones. Content goes first to a part file beside
 * the target, and a rename then puts it in place, so the checks look at the target, the part and
 * the error after each fault. A hashing writer is created, written, optionally started, and then
 * finished alone or in a batch, or discarded. Batches add two further concerns: forcing the
 * folders that hold new names to disk, and letting one sync of the volume stand in for a sync of
 * each file. Faults stay armed until reset() or until they run out, so the order of arming and
 * calling matters.
 */
#include "lk/store/fs/file_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <set>

#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/forwarding_fs.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using testing::inode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using testkit::FaultFs;
using testkit::FsOp;

// Digests are compared as text, so these must stay 64 lowercase hex digits.
constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Records the waits that a retry asks for instead of waiting, so a file held for good costs the
// test no real time.
struct Sleeps {
  std::vector<std::chrono::milliseconds> taken;
  RetrySleep fn() {
    // The returned function holds a pointer to this object, so the Sleeps must outlive the call it
    // is given to and must not be moved meanwhile.
    return [this](std::chrono::milliseconds d) { taken.push_back(d); };
  }
  [[nodiscard]] long total() const {
    long ms = 0;
    for (auto d : taken) ms += static_cast<long>(d.count());
    return ms;
  }
};

// Each test gets a new directory and a new FaultFs, which is why some tests can compare call
// counts with plain numbers. Tests that count after earlier work take a difference instead.
class FileOpsTest : public ::testing::Test {
 protected:
  TempDir dir;
  FaultFs fs;  // over the real file system
};

TEST_F(FileOpsTest, RenamesAndRemovalsRetryOnlyWhileTheFileIsHeld) {
  struct Row {
    const char* name;
    int err;
    std::uint32_t times;  // 0: for good
    long want_sleep_ms;
    std::size_t want_attempts;
    const char* want_variant;  // nullptr: success
  };
  // Two failures mean three attempts with a sleep after each failure, 15 ms together. A file held
  // for good gets nine attempts, the first and eight retries, and 1275 ms of sleep; a delay that
  // starts at 5 ms and doubles gives both sums. Missing files and a full disk end after one
  // attempt, since waiting would not help.
  const Row rows[] = {
      {"busy twice", EBUSY, 2, 15, 3, nullptr},
      {"denied twice", EACCES, 2, 15, 3, nullptr},
      {"held for good", EBUSY, 0, 1275, 9, "InUse"},
      {"denied for good", EPERM, 0, 1275, 9, "InUse"},
      {"missing", ENOENT, 0, 0, 1, "Io"},
      {"full", ENOSPC, 0, 0, 1, "NoSpace"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (FsOp op : {FsOp::Rename, FsOp::RemoveFile, FsOp::RemoveDirAll}) {
      // Faults of the round before are dropped and the sources made again, because a round that
      // succeeded has moved or removed them.
      fs.reset();
      write_text(dir / "from", "x");
      std::filesystem::create_directories(dir / "tree/sub");
      std::uint64_t before = fs.calls(op);
      fs.fail(op, r.err, "", 1, r.times);
      Sleeps sleeps;
      Result<void, StoreError> done;
      if (op == FsOp::Rename) {
        done = rename_with_retry(fs, dir / "from", dir / "to", sleeps.fn());
      } else if (op == FsOp::RemoveFile) {
        done = remove_with_retry(fs, Removal::RemoveFile, dir / "from", sleeps.fn());
      } else {
        done = remove_with_retry(fs, Removal::RemoveDirAll, dir / "tree", sleeps.fn());
      }
      EXPECT_EQ(fs.calls(op) - before, r.want_attempts);
      EXPECT_EQ(sleeps.total(), r.want_sleep_ms);
      if (r.want_variant == nullptr) {
        EXPECT_TRUE(done);
        continue;
      }
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().variant(), r.want_variant);
      if (op == FsOp::Rename && done.error().is<StoreError::InUse>()) {
        // The target names the failure.
        EXPECT_EQ(done.error().display(), path_text(dir / "to") + " is in use by another process");
      }
      if (const auto* io = done.error().get_if<StoreError::Io>()) {
        // Both kinds of removal report the same word, so the error alone does not tell a file from
        // a tree.
        EXPECT_EQ(io->op, op == FsOp::Rename ? "rename" : "remove");
      }
    }
  }
  Sleeps sleeps;
  fs.reset();
  fs.fail(FsOp::Rename, EBUSY, "", 1, 0);
  (void)rename_with_retry(fs, dir / "from", dir / "to", sleeps.fn());
  // The sums above would miss delays taken in the wrong order. Here each one must match, and there
  // must be no extra sleep after the last attempt.
  EXPECT_EQ(sleeps.taken,
            std::vector<std::chrono::milliseconds>(kRetryDelays.begin(), kRetryDelays.end()));
}

TEST_F(FileOpsTest, WriteFileAtomicReplacesTheTargetThroughItsPartFile) {
  Path target = dir / "Status.plist";
  write_text(target, "old");
  // A part left by an interrupted write must neither block the next write nor leak into its
  // content.
  write_text(part_path(target), "stale leftover");
  ASSERT_TRUE(write_file_atomic(fs, target, as_bytes("new content")));
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_FALSE(std::filesystem::exists(part_path(target)));
  // One sync for the write: the bytes are forced to disk before the rename can expose them under
  // the target's name.
  EXPECT_EQ(fs.calls(FsOp::WriterSync), 1u);

  // A full disk during the write or the flush: NoSpace, the target keeps its bytes, the part
  // stays for the next write to remove.
  for (FsOp op : {FsOp::Write, FsOp::WriterSync}) {
    // The second round starts with the part that the first one left behind, so it also shows that
    // a leftover does not stop a write from getting as far as its sync.
    fs.reset();
    fs.fail(op, ENOSPC);
    auto r = write_file_atomic(fs, target, as_bytes("lost"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StoreError::NoSpace>());
    EXPECT_EQ(read_text(target), "new content");
    EXPECT_TRUE(std::filesystem::exists(part_path(target)));
  }
  fs.reset();
  fs.fail(FsOp::Create, EIO);
  auto io = write_file_atomic(fs, target, as_bytes("x"));
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().get_if<StoreError::Io>()->op, "create");
  // The error names the part and not the target, because the part is the file that could not be
  // created.
  EXPECT_EQ(io.error().get_if<StoreError::Io>()->path, part_path(target));
  fs.reset();
  // A write may take fewer bytes than it was offered. The rest must then be written from where it
  // stopped, or the renamed file would be cut short or have gaps.
  fs.short_writes(3);
  ASSERT_TRUE(write_file_atomic(fs, target, as_bytes("written in short pieces")));
  EXPECT_EQ(read_text(target), "written in short pieces");
}

TEST_F(FileOpsTest, ACrashMidWriteLeavesTheTargetWhole) {
  Path target = dir / "Manifest.plist";
  write_text(target, "the old manifest");
  fs.crash_after_bytes(5);
  auto r = write_file_atomic(fs, target, as_bytes("a much longer new manifest"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs.crashed());
  EXPECT_EQ(read_text(target), "the old manifest");
  // Exactly the five bytes allowed before the crash are in the part: "a muc". The rename was never
  // reached, so the target is still whole.
  EXPECT_EQ(read_text(part_path(target)), "a muc");
  EXPECT_FALSE(fs.stat(target));  // everything fails once crashed
}

TEST_F(FileOpsTest, HashingWriterKeepsAnIdenticalTargetAndItsLinks) {
  // The odd 17 bytes past 3 MiB leave a short last piece for anything that reads in round blocks.
  std::string content(3 * 1024 * 1024 + 17, 'z');
  write_text(dir / "base/blob", content);
  Path target = dir / "snap/ab/blob";
  std::filesystem::create_directories(target.parent_path());
  // The target starts as a second name for the base's file, as an unchanged file in a snapshot
  // does.
  std::filesystem::create_hard_link(dir / "base/blob", target);
  auto inode = inode_of(target);

  auto w = create_hashing_writer(fs, "dev/ab/blob", target);
  ASSERT_TRUE(w);
  EXPECT_TRUE(std::filesystem::exists(part_path(target)));
  // The content arrives in two uneven pieces, and the digest must be that of the whole stream
  // however it was cut.
  ASSERT_TRUE(write_hashing(*w, as_bytes(std::string_view(content).substr(0, 1000))));
  ASSERT_TRUE(write_hashing(*w, as_bytes(std::string_view(content).substr(1000))));
  auto done = finish_hashing_writer(std::move(*w), fs);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->unchanged);
  EXPECT_EQ(done->size, content.size());
  EXPECT_EQ(done->device_path, "dev/ab/blob");
  EXPECT_EQ(done->sha256, sha256_file(fs, dir / "base/blob").value().sha256);
  // The same inode and a link count of 2 prove that the target was left alone. Renaming the part
  // over it would give equal bytes too, but the base's file would drop to one link and the content
  // would take up space twice.
  EXPECT_EQ(inode_of(target), inode);
  EXPECT_EQ(OsFs().link_count(target).value(), 2u);
  EXPECT_FALSE(std::filesystem::exists(part_path(target)));
}

TEST_F(FileOpsTest, HashingWriterReplacesWhatDiffers) {
  struct Row {
    const char* name;
    std::string existing;  // "" with `link`: a symbolic link; "-": no target
    bool link = false;
    bool cancelled = false;
  };
  const std::string bytes = "device bytes";
  // The last two rows hold the right bytes and are replaced all the same. A symbolic link must not
  // stand in for a stored file, and a cancelled token skips the comparison, so the writer cannot
  // claim that the target is unchanged.
  const Row rows[] = {
      {"same length, other bytes", "DEVICE BYTES"},
      {"other length", "device bytes and more"},
      {"no target", "-"},
      {"a symbolic link to the same bytes", "", true},
      {"cancelled before comparing", "device bytes", false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir d;
    write_text(d / "base", bytes);
    Path target = d / "target";
    if (r.link) {
#ifdef _WIN32
      continue;  // symbolic links: os_fs_test_win, where the system makes them
#endif
      std::filesystem::create_symlink(d / "base", target);
    } else if (r.existing != "-") {
      std::filesystem::create_hard_link(d / "base", target);
      if (r.existing != bytes) {
        // The hard link goes first, since writing through it would change the base's bytes as
        // well.
        std::filesystem::remove(target);
        write_text(target, r.existing);
      }
    }
    wire::CancelToken token;
    if (r.cancelled) token.cancel(wire::CancelReason::User);
    auto w = create_hashing_writer(fs, "p", target);
    ASSERT_TRUE(w);
    ASSERT_TRUE(write_hashing(*w, as_bytes(bytes)));
    // Cancelling does not fail the finish: the new bytes are already written, so they are renamed
    // into place and only the chance to keep the old file is lost.
    auto done = finish_hashing_writer(std::move(*w), fs, &token);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->unchanged);
    EXPECT_EQ(read_text(target), bytes);
    // symlink_status does not follow links, so a link left in place would show up here as a link.
    EXPECT_EQ(std::filesystem::symlink_status(target).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(read_text(d / "base"), bytes);  // the base is never written through
    // In the cancelled row the target began as the base's second link, so a count of 1 shows that
    // the rename replaced the name and not the shared content.
    EXPECT_EQ(OsFs().link_count(d / "base").value(), 1u);
    EXPECT_FALSE(std::filesystem::exists(part_path(target)));
  }
}

TEST_F(FileOpsTest, HashingWriterEdges) {
  Path target = dir / "new/deeper/file";
  write_text(part_path(target), "stale");
  auto w = create_hashing_writer(fs, "p", target);
  ASSERT_TRUE(w);
  EXPECT_EQ(read_text(part_path(target)), "");  // the stale part was replaced
  ASSERT_TRUE(write_hashing(*w, {}));
  auto done = finish_hashing_writer(std::move(*w), fs);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size, 0u);
  EXPECT_EQ(done->sha256, kEmptySha);
  EXPECT_EQ(read_text(target), "");

  // A writer built by default has no open file. Writing to it must give an error that names its
  // part, not pretend that the bytes were taken.
  HashingWriter closed;
  closed.part = dir / "x.lk-part";
  auto after = write_hashing(closed, as_bytes("abc"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "write " + path_text(closed.part) + ": the writer is closed");

  // A failing flush removes the part and leaves the target alone.
  write_text(dir / "t2", "old");
  fs.fail(FsOp::WriterSync, EIO);
  auto w2 = create_hashing_writer(fs, "p", dir / "t2");
  ASSERT_TRUE(w2);
  ASSERT_TRUE(write_hashing(*w2, as_bytes("abc")));
  auto failed = finish_hashing_writer(std::move(*w2), fs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().get_if<StoreError::Io>()->op, "flush");
  EXPECT_EQ(read_text(dir / "t2"), "old");
  // This differs from write_file_atomic, which leaves its part behind when the sync fails.
  EXPECT_FALSE(std::filesystem::exists(part_path(dir / "t2")));

  // A full disk on a write: NoSpace; discarding removes the part.
  fs.reset();
  fs.fail(FsOp::Write, ENOSPC);
  auto w3 = create_hashing_writer(fs, "p", dir / "t3");
  ASSERT_TRUE(w3);
  auto full = write_hashing(*w3, as_bytes("abc"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<StoreError::NoSpace>());
  // Only bytes that were really taken count, so the failed three add nothing to the size.
  EXPECT_EQ(w3->written, 0u);
  ASSERT_TRUE(discard_hashing_writer(std::move(*w3), fs));
  EXPECT_FALSE(std::filesystem::exists(part_path(dir / "t3")));
}

// Writers finished together, as the run store finishes the files of a batch.
std::vector<HashingWriter> started(const StoreFs& fs, const std::vector<Path>& targets,
                                   const std::vector<std::string>& contents) {
  // Targets and contents are paired by index, and the index also becomes the device path "dev/0",
  // "dev/1" and so on. Each writer is started before the next is created, so the caller gets a
  // batch whose bytes are already on their way to disk.
  std::vector<HashingWriter> out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto w = create_hashing_writer(fs, "dev/" + std::to_string(i), targets[i]);
    EXPECT_TRUE(w);
    EXPECT_TRUE(write_hashing(*w, as_bytes(contents[i])));
    EXPECT_TRUE(start_finish_hashing_writer(*w));
    out.push_back(std::move(*w));
  }
  return out;
}

TEST_F(FileOpsTest, FilesFinishedTogetherReachTheirTargetsAsOneByOne) {
  OsFs os;  // syncs the volume where the platform can
  write_text(dir / "base/same", "same bytes");
  std::filesystem::create_directories(dir / "snap/ab");
  std::filesystem::create_hard_link(dir / "base/same", dir / "snap/ab/same");
  const auto inode = inode_of(dir / "snap/ab/same");
  // Old and new content are both ten bytes long, so the length alone cannot show the difference
  // and the bytes have to be compared.
  write_text(dir / "snap/ac/other", "old bytes!");
  std::vector<Path> targets = {dir / "snap/aa/new", dir / "snap/ab/same", dir / "snap/ac/other"};
  std::vector<std::string> contents = {"new bytes", "same bytes", "new bytes!"};
  for (int i = 0; i < 6; ++i) {  // more folders than are synced one by one
    targets.push_back(dir / ("snap/f" + std::to_string(i)) / "file");
    contents.push_back("file " + std::to_string(i));
  }
  auto done = finish_hashing_writers(started(os, targets, contents), os, dir.path());
  ASSERT_EQ(done.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(path_text(targets[i]));
    ASSERT_TRUE(done[i]);
    EXPECT_EQ(done[i]->device_path, "dev/" + std::to_string(i));
    EXPECT_EQ(done[i]->target, targets[i]);
    EXPECT_EQ(done[i]->size, contents[i].size());
    EXPECT_EQ(done[i]->sha256, sha256_file(os, targets[i]).value().sha256);
    EXPECT_EQ(done[i]->unchanged, i == 1);
    // The earlier length is reported for targets that existed, whether kept (1) or replaced (2). A
    // new file has none, which is not the same as a length of 0.
    EXPECT_EQ(done[i]->previous_len, i == 1 || i == 2 ? std::optional<std::uint64_t>(10)
                                                      : std::nullopt);
    EXPECT_EQ(read_text(targets[i]), contents[i]);
    EXPECT_FALSE(std::filesystem::exists(part_path(targets[i])));
  }
  EXPECT_EQ(inode_of(dir / "snap/ab/same"), inode);  // still the base's file
  EXPECT_TRUE(finish_hashing_writers({}, os, dir.path()).empty());
}

// A folder that answers it cannot be flushed at all (as some shares do) fails nothing.
TEST_F(FileOpsTest, AFileThatFailsToFinishWithOthersFailsAlone) {
  write_text(dir / "held/file", "old");
  const std::vector<Path> targets = {dir / "share/ok", dir / "bad/file", dir / "held/file",
                                     dir / "unsynced/file", dir / "share/ok2"};
  const std::vector<std::string> contents = {"1", "2", "3", "4", "5"};
  // The writers are made before the faults are armed, so that creating and writing succeed and the
  // faults strike only while the batch is finished.
  auto writers = started(fs, targets, contents);
  fs.fail(FsOp::WriterSync, EIO, "bad");
  fs.fail(FsOp::Rename, EIO, "held", 1, 0);
  fs.fail(FsOp::Sync, EIO, "unsynced");
  fs.fail(FsOp::Sync, EINVAL, "share", 1, 0);
  const auto syncs = fs.calls(FsOp::Sync);
  auto done = finish_hashing_writers(std::move(writers), fs, dir.path());
  ASSERT_EQ(done.size(), 5u);
  EXPECT_TRUE(done[0] && done[4]);
  EXPECT_EQ(read_text(dir / "share/ok2"), "5");
  ASSERT_FALSE(done[1]);
  EXPECT_EQ(done[1].error().get_if<StoreError::Io>()->op, "flush");
  EXPECT_FALSE(std::filesystem::exists(dir / "bad/file"));
  ASSERT_FALSE(done[2]);
  EXPECT_EQ(done[2].error().get_if<StoreError::Io>()->op, "rename");
  EXPECT_EQ(read_text(dir / "held/file"), "old");
  // The name may not be durable: not kept, though the bytes are in place.
  ASSERT_FALSE(done[3]);
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the folder's path. The folder is named, not the file, because its sync is what failed.
  EXPECT_EQ(done[3].error().display().rfind("flush " + path_text(dir / "unsynced"), 0), 0u)
      << done[3].error().display();
  for (const Path& t : targets) EXPECT_FALSE(std::filesystem::exists(part_path(t)));
  // The two files in "share" need one sync between them. "bad" and "held" got no new name, so
  // their folders need none.
  EXPECT_EQ(fs.calls(FsOp::Sync) - syncs, 2u);  // "share" once, "unsynced" once
}

// Notes the folders that renames changed and no sync has forced to disk since.
class RenamedNames final : public testkit::ForwardingFs {
 public:
  RenamedNames() : ForwardingFs(std::make_shared<OsFs>()) {}
  [[nodiscard]] std::set<Path> unsynced() const { return pending_; }

  Result<void, IoError> rename(const Path& from, const Path& to) const override {
    return note(inner().rename(from, to), from, to);
  }
  Result<void, IoError> rename_new(const Path& from, const Path& to) const override {
    return note(inner().rename_new(from, to), from, to);
  }
  Result<void, IoError> sync(const Path& p) const override {
    auto r = inner().sync(p);
    // Paths are normalized on the way in and on the way out, or another spelling of the same
    // folder would stay in the set for ever.
    if (r) pending_.erase(p.lexically_normal());
    return r;
  }
  Result<void, IoError> sync_volume(const Path& p) const override {
    auto r = inner().sync_volume(p);
    if (r) pending_.clear();
    return r;
  }

 private:
  Result<void, IoError> note(Result<void, IoError> r, const Path& from, const Path& to) const {
    if (r) {
      // A rename changes two folders, the one that loses the name and the one that gains it. A
      // failed rename changes neither and is not noted.
      pending_.insert(from.parent_path().lexically_normal());
      pending_.insert(to.parent_path().lexically_normal());
    }
    return r;
  }
  // Mutable because the file system's methods are const, and this record has to change inside
  // them.
  mutable std::set<Path> pending_;
};

// A file's success vouches for its name: the folder it was renamed into is on disk before the
// answer, whether it took a free name or replaced a file.
TEST_F(FileOpsTest, FilesFinishedTogetherHaveTheirNamesOnDisk) {
  write_text(dir / "b/old", "old");
  RenamedNames watched;
  const std::vector<Path> targets = {dir / "a/new", dir / "b/old"};
  auto done =
      finish_hashing_writers(started(watched, targets, {"new", "replaced"}), watched, dir.path());
  ASSERT_EQ(done.size(), 2u);
  for (const auto& d : done) ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(read_text(dir / "a/new"), "new");
  EXPECT_EQ(read_text(dir / "b/old"), "replaced");
  EXPECT_EQ(watched.unsynced(), std::set<Path>{});
}

// Answers its syncs from a script (the last answer repeats), counting them.
class ScriptedWatch final : public VolumeWatch {
 public:
  explicit ScriptedWatch(std::vector<bool> answers) : answers_(std::move(answers)) {}
  std::size_t syncs = 0;

 protected:
  bool sync_once() override {
    // The index stops at the last answer, which then repeats. The script must hold at least one
    // answer, since size() - 1 would wrap round on an empty one.
    const bool clean = answers_[std::min(syncs, answers_.size() - 1)];
    ++syncs;
    return clean;
  }

 private:
  std::vector<bool> answers_;
};

// Batches settled one after another over a watch that finds the second sync failing: the
// first batch needs no file forced on its own; from the failure on every file is, even when
// the volume's next sync would read clean, since the failed write may be a later batch's.
TEST_F(FileOpsTest, AWatchThatSawAFailureHasEveryLaterFileForcedOnItsOwn) {
  ScriptedWatch watch({true, false, true});
  const std::vector<std::string> contents = {"1", "2", "3"};
  // Batch 0 gets a clean sync and forces nothing. Batch 1 gets the failure and forces its three
  // files. Batch 2 forces three as well, although the script's next answer would be clean, which
  // would show as 0 if the watch were asked again.
  const std::size_t want_forced[] = {0, 3, 3};
  for (int batch = 0; batch < 3; ++batch) {
    SCOPED_TRACE(batch);
    const std::string folder = "batch" + std::to_string(batch);
    const std::vector<Path> targets = {dir / folder / "a", dir / folder / "b", dir / folder / "c"};
    const auto forced = fs.calls(FsOp::WriterSync);
    auto done =
        finish_hashing_writers(started(fs, targets, contents), fs, dir.path(), nullptr, &watch);
    EXPECT_EQ(fs.calls(FsOp::WriterSync) - forced, want_forced[batch]);
    ASSERT_EQ(done.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(done[i]);
      EXPECT_EQ(read_text(targets[i]), contents[i]);
    }
  }
  EXPECT_EQ(watch.syncs, 2u) << "a failed watch is not asked again";
  EXPECT_FALSE(watch.sync_clean());
}

// A single file is forced on its own, and a writer never started is written out before the
// volume's sync that answers for it.
TEST_F(FileOpsTest, AWatchAnswersOnlyForBatchesOfStartedOrFlushedFiles) {
  ScriptedWatch watch({true});
  auto one =
      finish_hashing_writers(started(fs, {dir / "one"}, {"1"}), fs, dir.path(), nullptr, &watch);
  ASSERT_TRUE(one.at(0));
  // With a single file one sync is needed either way, so the file's own is used and the watch is
  // not asked.
  EXPECT_EQ(watch.syncs, 0u);
  EXPECT_EQ(fs.calls(FsOp::WriterSync), 1u);

  std::vector<HashingWriter> writers;
  for (const char* name : {"x", "full"}) {
    auto w = create_hashing_writer(fs, name, dir / name);
    ASSERT_TRUE(w);
    ASSERT_TRUE(write_hashing(*w, as_bytes(name)));
    writers.push_back(std::move(*w));
  }
  // The volume's sync can cover only bytes that have left the writer. Finishing therefore flushes
  // writers that were not started, and one whose flush fails drops out with its own error while
  // the other goes on.
  fs.fail(FsOp::Flush, ENOSPC, "full");
  auto two = finish_hashing_writers(std::move(writers), fs, dir.path(), nullptr, &watch);
  EXPECT_EQ(watch.syncs, 1u);
  ASSERT_TRUE(two.at(0));
  EXPECT_EQ(read_text(dir / "x"), "x");
  ASSERT_FALSE(two.at(1));
  EXPECT_TRUE(two.at(1).error().is<StoreError::NoSpace>());
  EXPECT_FALSE(std::filesystem::exists(dir / "full"));
  EXPECT_FALSE(std::filesystem::exists(part_path(dir / "full")));
}

#ifndef _WIN32  // no volume watch there
// FaultFs's watch over the real one: clean with nothing armed, so no file is forced on its own;
// with a writer's sync fault armed it reads as not clean, and the faulty file fails alone.
TEST_F(FileOpsTest, FaultFsWatchSendsEachFileToItsOwnSyncWhileAWriterFaultIsArmed) {
  // No watch is given where a clean answer could not be relied on, so there is nothing to test.
  auto watch = fs.watch_volume(dir.path());
  if (!watch) GTEST_SKIP() << "the kernel's syncfs does not report writeback failures";
  const std::vector<std::string> contents = {"1", "2", "3"};
  auto clean =
      finish_hashing_writers(started(fs, {dir / "a/1", dir / "a/2", dir / "a/3"}, contents), fs,
                             dir.path(), nullptr, watch.get());
  for (const auto& r : clean) EXPECT_TRUE(r);
  EXPECT_EQ(fs.calls(FsOp::WriterSync), 0u);

  const std::vector<Path> targets = {dir / "b/1", dir / "b/bad", dir / "b/3"};
  auto writers = started(fs, targets, contents);
  fs.fail(FsOp::WriterSync, EIO, "bad");
  auto done = finish_hashing_writers(std::move(writers), fs, dir.path(), nullptr, watch.get());
  // All three are forced, the faulty one included, because a sync of the volume cannot tell which
  // file failed. Syncing one by one pins the error on "bad" and lets the others succeed.
  EXPECT_EQ(fs.calls(FsOp::WriterSync), 3u);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_TRUE(done[0] && done[2]);
  ASSERT_FALSE(done[1]);
  EXPECT_EQ(done[1].error().get_if<StoreError::Io>()->op, "flush");
  EXPECT_FALSE(std::filesystem::exists(dir / "b/bad"));
}
#endif

TEST_F(FileOpsTest, Sha256AndHexDigest) {
  write_text(dir / "abc", "abc");
  auto d = sha256_file(fs, dir / "abc");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 3u);
  EXPECT_EQ(d->sha256, kAbcSha);
  wire::CancelToken token;
  token.cancel(wire::CancelReason::User);
  auto cancelled = sha256_file(fs, dir / "abc", &token);
  ASSERT_FALSE(cancelled);
  // Here cancelling is an error, unlike in finish_hashing_writer, since half a digest is of no
  // use.
  EXPECT_TRUE(cancelled.error().is<StoreError::Cancelled>());
  auto missing = sha256_file(fs, dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<StoreError::Io>()->op, "open");
  fs.fail(FsOp::Read, EIO);
  EXPECT_EQ(sha256_file(fs, dir / "abc").error().get_if<StoreError::Io>()->op, "read");

  std::array<std::uint8_t, 32> digest{};
  // A byte below 0x10 must keep its leading zero, or the text would be shorter than 64 digits.
  // Byte 31 lands at characters 62 and 63.
  digest[0] = 0x0a;
  digest[31] = 0xff;
  std::string hex = hex_digest(digest);
  EXPECT_EQ(hex.substr(0, 2), "0a");
  EXPECT_EQ(hex.substr(62), "ff");
  EXPECT_EQ(hex.size(), 64u);
}

TEST_F(FileOpsTest, WholeFileReadsStopAt64MiB) {
  write_text(dir / "empty", "");
  EXPECT_TRUE(read_whole_file_bounded(fs, dir / "empty").value().empty());
  {
    std::filesystem::path big = dir / "big";
    write_text(big, "head");
    std::filesystem::resize_file(big, 70u * 1024 * 1024);  // sparse: cheap to make
  }
  auto big = read_whole_file_bounded(fs, dir / "big");
  ASSERT_TRUE(big);
  // A longer file is cut at the limit and still counts as a success, so the 70 MiB file comes back
  // as its first 64 MiB. A caller that must know about the cut has to look at the size.
  EXPECT_EQ(big->size(), 64u * 1024 * 1024);
  EXPECT_EQ(std::string(big->begin(), big->begin() + 4), "head");
  auto missing = read_whole_file_bounded(fs, dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<StoreError::Io>()->op, "open");
}

TEST(PathText, NormalizedForComparisonOnly) {
#ifndef _WIN32  // a rooted path without a drive
  EXPECT_EQ(path_text(normalize_path_text("/Backups\\Phone/Snap")), "/backups/phone/snap");
#else
  EXPECT_EQ(path_text(normalize_path_text("C:\\Backups\\Phone/Snap")), "c:/backups/phone/snap");
#endif
  // Only the last character is checked, because a path with a drive letter is not absolute on
  // every platform and what comes before it may differ.
  EXPECT_EQ(path_text(normalize_path_text("C:\\Users\\X")).back(), 'x');
  EXPECT_EQ(normalize_path_text("/A/b"), normalize_path_text("/a\\B"));
  // Empty stays empty and does not turn into the current directory, as making a relative path
  // absolute would do.
  EXPECT_EQ(normalize_path_text(""), Path());
  auto rel = normalize_path_text("Rel");
  EXPECT_TRUE(rel.is_absolute());
}

TEST(DevicePathSplit, BlobPathsAndOnlyThose) {
  const std::string id = "3D0D7E5FB2CE288813306E4D4636395E047A3D28";
  const std::string lower = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
  struct Row {
    std::string text;
    std::optional<SplitDevicePath> want;
  };
  // A blob path ends in a folder named after the first two digits of a 40-digit hex id, then the
  // id itself. Case is ignored and the id comes back in lowercase; the flag tells whether a
  // Snapshot folder came before. The refused rows each break one rule: an id of 39 digits, a
  // folder "3e" for an id that starts with 3D, no folder, a wrong folder name, a "g" among the
  // digits, an empty part between slashes, and no text at all.
  const Row rows[] = {
      {"udid/3d/" + id, SplitDevicePath{lower, false}},
      {"udid/Snapshot/3D/" + id, SplitDevicePath{lower, true}},
      {"udid/SNAPSHOT/3d/" + lower, SplitDevicePath{lower, true}},
      {"udid/3d/" + id.substr(1), std::nullopt},
      {"udid/3e/" + id, std::nullopt},
      {"udid/" + id, std::nullopt},
      {"udid/snapshots/3d/" + id, std::nullopt},
      {"udid/3d/" + id.substr(0, 39) + "g", std::nullopt},
      {"udid/3d//" + id, std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(split_device_path(r.text), r.want) << r.text;
}

}  // namespace
}  // namespace lk::store
