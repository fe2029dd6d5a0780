/*
 * Checks that decorators around a StoreFs pass calls on instead of answering them from the
 * interface's default bodies. A recording file system sits innermost, a table holds one call for
 * each method it records, and each call is made through a ForwardingFs and a FaultFs, after which
 * the recorder must hold just that name. A second test works on real folders opened through
 * FaultFs, and checks that links between them work, that armed faults still reach calls made on a
 * folder's entries, and that the real answers return once the faults are used up.
 */
#include "lk/testkit/forwarding_fs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/fault_fs.hpp"

namespace lk::testkit {
namespace {

// OsFs that notes the calls StoreFs has a default body for: a decorator that lets one of
// them fall to that default answers differently from the file system it wraps, and compiles.
class DefaultsSeen final : public ForwardingFs {
 public:
  DefaultsSeen() : ForwardingFs(std::make_shared<store::OsFs>()) {}

  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> seen() const {
    std::lock_guard g(mutex_);
    return seen_;
  }
  Result<void, store::IoError> sync_volume(const store::Path& p) const override {
    note("sync_volume");
    return inner().sync_volume(p);
  }
  std::unique_ptr<store::VolumeWatch> watch_volume(const store::Path& p) const override {
    note("watch_volume");
    return inner().watch_volume(p);
  }
  Result<std::unique_ptr<store::FsFolder>, store::IoError> open_folder(
      const store::Path& p) const override {
    note("open_folder");
    return inner().open_folder(p);
  }
  void confine_beneath(const store::Path& root) const override {
    note("confine_beneath");
    inner().confine_beneath(root);
  }
  Result<void, store::IoError> rename_new(const store::Path& from,
                                          const store::Path& to) const override {
    note("rename_new");
    return inner().rename_new(from, to);
  }
  bool probe_blocks_takers() const override {
    note("probe_blocks_takers");
    return inner().probe_blocks_takers();
  }
  bool denial_may_be_deletion() const override {
    note("denial_may_be_deletion");
    return inner().denial_may_be_deletion();
  }
  bool own_handles_may_refuse_moves() const override {
    note("own_handles_may_refuse_moves");
    return inner().own_handles_may_refuse_moves();
  }
  // These four stop here and are not handed to OsFs. They return nothing, so the noted name is the
  // only trace a caller can check.
  void hold_folders(const store::Path&) const override { note("hold_folders"); }
  void let_go_of_folders(const store::Path&) const override { note("let_go_of_folders"); }
  void begin_check_round() const override { note("begin_check_round"); }
  void end_check_round() const override { note("end_check_round"); }

 private:
  void note(std::string what) const {
    std::lock_guard g(mutex_);
    seen_.push_back(std::move(what));
  }
  // Mutable because the overridden methods are const and still have to record.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> seen_;
};

// The name must equal the string the matching override passes to note(), since the test compares
// the two.
struct DefaultCall {
  const char* name;
  std::function<void(const store::StoreFs&, const std::filesystem::path&)> call;
};

// A method gets checked only if it has both a recording override above and a row here. Results are
// dropped because only arrival counts: rename_new is given an "a" that does not exist, and its
// call is still noted.
const DefaultCall kDefaultCalls[] = {
    {"sync_volume", [](const store::StoreFs& fs, const auto& dir) { (void)fs.sync_volume(dir); }},
    {"watch_volume", [](const store::StoreFs& fs, const auto& dir) { (void)fs.watch_volume(dir); }},
    {"open_folder", [](const store::StoreFs& fs, const auto& dir) { (void)fs.open_folder(dir); }},
    {"rename_new",
     [](const store::StoreFs& fs, const auto& dir) { (void)fs.rename_new(dir / "a", dir / "b"); }},
    {"confine_beneath", [](const store::StoreFs& fs, const auto& dir) { fs.confine_beneath(dir); }},
    {"probe_blocks_takers",
     [](const store::StoreFs& fs, const auto&) { (void)fs.probe_blocks_takers(); }},
    {"denial_may_be_deletion",
     [](const store::StoreFs& fs, const auto&) { (void)fs.denial_may_be_deletion(); }},
    {"own_handles_may_refuse_moves",
     [](const store::StoreFs& fs, const auto&) { (void)fs.own_handles_may_refuse_moves(); }},
    {"hold_folders", [](const store::StoreFs& fs, const auto& dir) { fs.hold_folders(dir); }},
    {"let_go_of_folders",
     [](const store::StoreFs& fs, const auto& dir) { fs.let_go_of_folders(dir); }},
    {"begin_check_round", [](const store::StoreFs& fs, const auto&) { fs.begin_check_round(); }},
    {"end_check_round", [](const store::StoreFs& fs, const auto&) { fs.end_check_round(); }},
};

// Both the plain forwarder and the fault injector, with nothing armed, hand these on.
TEST(ForwardingFs, CallsWithADefaultBodyReachTheInnerFileSystem) {
  TempDir tmp{"lk-forwarding"};
  for (const DefaultCall& c : kDefaultCalls) {
    SCOPED_TRACE(c.name);
    // New recorders for each row keep earlier names out of the lists compared below.
    DefaultsSeen inner;
    ForwardingFs plain(inner);
    c.call(plain, tmp.path());
    auto shared = std::make_shared<DefaultsSeen>();
    FaultFs fault(shared);
    c.call(fault, tmp.path());
    // Comparing the whole list catches more than a lost call, which leaves it empty: a call
    // forwarded twice, or one that sets off another recorded method, fails as well.
    EXPECT_EQ(inner.seen(), std::vector<std::string>{c.name});
    EXPECT_EQ(shared->seen(), std::vector<std::string>{c.name});
  }
}

// A folder FaultFs opens is the inner file system's own, so two of them link to each other as
// the inner ones would; an armed fault still meets every call on an entry, by the entry's path.
TEST(ForwardingFs, FaultFsFoldersAreTheInnerOnesWithTheFaultsOnTop) {
  TempDir tmp{"lk-forwarding"};
  const auto dir = tmp.path();
  std::filesystem::create_directories(dir / "a/sub");
  std::filesystem::create_directories(dir / "b");
  write_bytes(dir / "a/f", "x");
  FaultFs fs;
  auto a = fs.open_folder(dir / "a");
  auto b = fs.open_folder(dir / "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->hard_link("f", **b, "g")) << "linked through the inner folders";
  // Equal identities, one asked through the folder and one by full path, show that "f" and "g" are
  // two names of one file.
  EXPECT_EQ((*a)->file_identity("f").value(), fs.file_identity(dir / "b/g").value());

  // A link is matched here by its target: the call below goes from a/f to b/h. With no counts
  // given, each of these faults fails one call and is then spent.
  fs.fail(FsOp::HardLink, EPERM, "b/h");
  fs.fail(FsOp::Stat, EIO, "a/f");
  fs.fail(FsOp::FileIdentity, EIO, "a/f");
  fs.fail(FsOp::OpenFolder, EIO, "a/sub");
  fs.fail(FsOp::SyncVolume, EIO);
  auto link = (*a)->hard_link("f", **b, "h");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().io_class, store::IoClass::Unsupported);
  // The injected failure must come before the inner call, or the link would exist although the
  // caller was told it failed.
  EXPECT_FALSE(std::filesystem::exists(dir / "b/h"));
  EXPECT_FALSE((*a)->stat("f"));
  EXPECT_FALSE((*a)->file_identity("f"));
  EXPECT_FALSE((*a)->open_folder("sub"));
  EXPECT_FALSE(fs.sync_volume(dir));
  // The link to "g" made before arming and the refused one to "h" both count.
  EXPECT_EQ(fs.calls(FsOp::HardLink), 2u);

  // Once the faults are spent, the same calls answer as the inner file system does.
  EXPECT_TRUE((*a)->hard_link("f", **b, "h"));
  // The outer value says the call worked, the inner one that the entry exists; a missing entry is
  // a success holding nullopt, as "none" shows below.
  EXPECT_TRUE((*a)->stat("f").value().has_value());
  auto sub = (*a)->open_folder("sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE((*sub)->stat("none").value() == std::nullopt);
  // Whether a volume can be synced depends on the machine, so the result is compared with that of
  // a plain OsFs instead of being expected to succeed.
  EXPECT_EQ(fs.sync_volume(dir).has_value(), store::OsFs().sync_volume(dir).has_value());
}

}  // namespace
}  // namespace lk::testkit
