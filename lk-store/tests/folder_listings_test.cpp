#include "lk/store/fs/folder_listings.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/forwarding_fs.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using testing::TempDir;
using testing::write_text;
using testkit::FaultFs;
using testkit::FsOp;

struct Seen {
  std::string name;
  std::uint64_t len;
  EntryKind kind;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::vector<Seen> seen_in(const CompactListing& l) {
  std::vector<Seen> out;
  for (std::size_t i = 0; i < l.size(); ++i) out.push_back({std::string(l.name(i)), l.len(i), l.kind(i)});
  return out;
}

std::vector<Seen> seen_in(const std::vector<DirEntry>& entries) {
  std::vector<Seen> out;
  for (const auto& e : entries) out.push_back({e.name, e.len, e.kind});
  return out;
}

// However many helpers there are and in whatever order the caller takes the folders, each is
// listed exactly once and reads as read_dir reads it; a folder that fails hands out its own
// error and leaves the others be, and one that is absent lists empty. Helpers held back by what
// waits untaken leave the rest to the caller without stalling it.
TEST(FolderListings, EachFolderOnceAsReadDirListsIt) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i);
    names.push_back(name);
    if (i == 5) continue;  // absent
    std::filesystem::create_directories(dir.path() / name / "inner");
    for (int k = 0; k < i; ++k) write_text(dir.path() / name / ("e" + std::to_string(k)), std::string(k, 'x'));
  }
  struct Case {
    unsigned helpers;
    bool reversed;
    bool leave_half;
    std::size_t held = FolderListings::kHeldEntries;
  };
  for (const Case c : {Case{0, false, false}, Case{1, false, false}, Case{3, false, false},
                       Case{3, true, false}, Case{3, false, true}, Case{3, false, false, 2},
                       Case{3, true, false, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.helpers << " helpers" << (c.reversed ? ", reversed" : "")
                                    << (c.leave_half ? ", half left" : "") << ", " << c.held
                                    << " held");
    auto fs = std::make_shared<FaultFs>();
    fs->fail(FsOp::ReadDir, EACCES, "f7", 1, 0);
    wire::CancelToken cancel;
    {
      FolderListings listings(*fs, dir.path(), names, &cancel, c.helpers, c.held);
      ASSERT_EQ(listings.size(), names.size());
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (c.leave_half && k == names.size() / 2) break;
        const std::size_t i = c.reversed ? names.size() - 1 - k : k;
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(listings.name(i), names[i]);
        auto got = listings.take(i);
        if (names[i] == "f7") {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error(), IoError::from_posix_errno(EACCES));
          continue;
        }
        ASSERT_TRUE(got) << got.error().display();
        auto want = OsFs().read_dir(dir.path() / names[i]);
        ASSERT_TRUE(want);
        EXPECT_EQ(seen_in(*got), seen_in(*want));
        if (names[i] == "f5") {
          EXPECT_EQ(got->size(), 0u);
        }
      }
    }
    if (!c.leave_half) {
      EXPECT_EQ(fs->calls(FsOp::ReadDir), names.size());
    }
  }
}

// Every folder lists five files. A listing begun on a thread other than the test's is a helper's:
// they are counted, and the first is held until the test lets it go.
class HelperListings final : public testkit::ForwardingFs {
 public:
  HelperListings() : ForwardingFs(std::make_shared<OsFs>()), caller_(std::this_thread::get_id()) {}

  [[nodiscard]] bool first_begun() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return helper_calls_ > 0; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  [[nodiscard]] std::size_t helper_calls() const {
    std::lock_guard lock(mutex_);
    return helper_calls_;
  }

  Result<std::vector<DirEntry>, IoError> read_dir(const Path&) const override {
    if (std::this_thread::get_id() != caller_) {
      std::unique_lock lock(mutex_);
      if (++helper_calls_ == 1) {
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
      }
    }
    std::vector<DirEntry> out;
    for (int i = 0; i < 5; ++i)
      out.push_back(DirEntry{"e" + std::to_string(i), 1, {}, false, EntryKind::File});
    return out;
  }

 private:
  std::thread::id caller_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::size_t helper_calls_ = 0;
  mutable bool held_ = true;
};

// A helper begins no folder while the entries listed and not yet taken reach the bound: here
// the caller lists ten folders itself while the helper's first listing is held, so that when it
// ends fifty entries wait. The caller's take of that listing finds the helper waiting (or, were
// there no bound, already at the next folder), and the next folder is left to the caller.
TEST(FolderListings, HelpersBeginNothingWhileTheBoundIsHeld) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("f" + std::to_string(i));
  HelperListings fs;
  {
    FolderListings listings(fs, "nowhere", names, nullptr, 1, 10);
    ASSERT_TRUE(fs.first_begun()) << "the helper did not start";
    ASSERT_TRUE(listings.take(10));  // the caller lists f1 to f10 itself
    fs.let_go();
    ASSERT_TRUE(listings.take(0));
    ASSERT_TRUE(listings.take(11));
    EXPECT_EQ(fs.helper_calls(), 1u);
  }
  EXPECT_EQ(fs.helper_calls(), 1u);
}

}  // namespace
}  // namespace lk::store
