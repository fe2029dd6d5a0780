// The run's lease in its lock file: another computer's live lease holds the run although this
// system's lock finds the file free, a dead one is taken over by the first claim after it, and
// ages are told by the share's clock alone. Another computer is played by the lines it leaves in
// the lock file and by the file's modification time.
#include "lk/store/run/lease.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "lk/base/platform.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/testkit/forwarding_fs.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void append_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// The file's last write `age` before this computer's now.
void age_file(const std::filesystem::path& p, std::chrono::seconds age) {
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

LeaseLine other_computer(std::string nonce = "00000000000000aa") {
  return LeaseLine{"other-computer", 0x2a,       4242, "2026-12-18T01:00:00Z",
                   std::move(nonce), "run-there"};
}

std::uint64_t view_of(const std::filesystem::path& p) {
  return OsFs().file_identity(p).value().volume_serial;
}

TEST(Lease, LinesRoundTripAndOnlyWholeLeaseLinesCount) {
  LeaseLine odd{"my host\n",
                0xfeed,
                7,
                "2026-12-18T01:02:03.5Z",
                "0123456789abcdef",
                "run with spaces\nand a break"};
  auto back = parse_lease_line(
      std::string_view(lease_line_text(odd)).substr(0, lease_line_text(odd).size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "my_host_");
  EXPECT_EQ(back->view, 0xfeedu);
  EXPECT_EQ(back->pid, 7u);
  EXPECT_EQ(back->nonce, "0123456789abcdef");
  EXPECT_EQ(back->run_id, "run_with_spaces_and_a_break");
  EXPECT_EQ(lease_line_text(odd).back(), '\n');
  for (const char* line : {"4242 run-x", "lease host", "lease h zz 1 s n r", "lease h 1 x s n r",
                           "", "leases h 1 1 s n r"})
    EXPECT_FALSE(parse_lease_line(line)) << line;

  // The last whole line tells the last taker; a line still being written does not count.
  TempDir dir;
  const auto lock = dir.path() / "lock";
  struct Row {
    std::string text;
    LockContent::Last last;
  } rows[] = {
      {"", LockContent::Last::Nothing},
      {"lease other-computer 2a 4242 s 00000000000000aa r", LockContent::Last::Other},
      {"x", LockContent::Last::Other},
      {"4242 run-x\n", LockContent::Last::Legacy},
      {lease_line_text(other_computer()), LockContent::Last::Lease},
      {"4242 run-x\n" + lease_line_text(other_computer()) + "lease torn", LockContent::Last::Lease},
      {lease_line_text(other_computer()) + "4242 run-x\n", LockContent::Last::Legacy},
      // A run of renewals longer than the tail that is read.
      {std::string(5000, 'x') + "\n" + lease_line_text(other_computer()), LockContent::Last::Lease},
  };
  for (const Row& row : rows) {
    std::ofstream(lock, std::ios::binary | std::ios::trunc) << row.text;
    auto read = read_lock_content(OsFs(), lock);
    ASSERT_TRUE(read && *read) << row.text;
    EXPECT_EQ((*read)->last, row.last) << row.text;
    EXPECT_EQ((*read)->size, row.text.size());
  }
  std::filesystem::remove(lock);
  EXPECT_FALSE(read_lock_content(OsFs(), lock).value());
}

// A lock file free by this system's lock, as another computer or a dead holder leaves it: the
// probe and a taker agree, a refused taker leaves the file as it was, and a taker of a dead
// lease waits for rival claims before it holds.
// Windows: a reader of a file conflicts with its writer, so what a held lock file says is read
// only before it is taken, and a share's server keeps the platform's lock for every computer.
const bool kReadersConflict = OsFs().probe_blocks_takers();

// A volume whose locks may stay with each computer: a share, or a user-space file system.
struct OnAShare : testkit::ForwardingFs {
  using ForwardingFs::ForwardingFs;
  Result<VolumeKind, IoError> volume_kind(const Path&) const override { return VolumeKind::Other; }
};

TEST(Lease, AnotherComputersLiveLeaseHoldsTheRunAndADeadOneIsTakenOver) {
  struct Row {
    const char* what;
    std::function<std::string(std::uint64_t view)> content;
    std::chrono::seconds age;
    bool held;
  };
  const Row rows[] = {
      {"another computer's lease, just renewed",
       [](std::uint64_t) { return lease_line_text(other_computer()); }, 0s, true},
      {"another computer's lease, renewed well within the bound",
       [](std::uint64_t) { return lease_line_text(other_computer()); }, 40s, true},
      {"another computer's lease, not renewed past the bound",
       [](std::uint64_t) { return lease_line_text(other_computer()); }, 300s, false},
      {"another view of this volume on this computer (a second mount)",
       [](std::uint64_t view) { return lease_line_text(own_lease(view + 1, "run-other-mount")); },
       0s, true},
      // Takers that meet on an empty file decide by their claims (OfTwoTakers... below).
      {"a file without a claim", [](std::uint64_t) { return ""; }, 0s, false},
      // This system's lock says it all: a dead holder here is taken at once.
      {"this view's own lease, a holder that died just now",
       [](std::uint64_t view) { return lease_line_text(own_lease(view, "run-crashed")); }, 0s,
       false},
      {"a line of a program without leases", [](std::uint64_t) { return "4242 run-old\n"; }, 0s,
       false},
  };
  for (const Row& row : rows)
    for (const bool share : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << row.what << (share ? ", on a share" : ", on a local disk"));
      TempDir dir;
      OsFs os;
      OnAShare on_a_share(os);
      const StoreFs& fs = share ? static_cast<const StoreFs&>(on_a_share) : os;
      std::filesystem::create_directories(state_dir(dir.path()));
      const auto lock = lock_path(dir.path());
      std::ofstream(lock, std::ios::binary).flush();
      const std::string before = row.content(view_of(lock));
      std::ofstream(lock, std::ios::binary | std::ios::trunc) << before;
      age_file(lock, row.age);

      EXPECT_EQ(run_lock_held(fs, dir.path()).value(), row.held);
      std::vector<std::chrono::milliseconds> waits;
      const RetrySleep recorded = [&](std::chrono::milliseconds d) { waits.push_back(d); };
      auto taken = acquire_run_lock(fs, dir.path(), recorded, nullptr, "run-here");
      // Nothing but the lock file is left of the looks at the share's clock.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_dir(dir.path())),
                              std::filesystem::directory_iterator{}),
                1);
      if (row.held) {
        ASSERT_FALSE(taken);
        EXPECT_TRUE(taken.error().is<StoreError::InUse>()) << taken.error().display();
        EXPECT_EQ(file_text(lock), before);
        continue;
      }
      ASSERT_TRUE(taken) << taken.error().display();
      // Only where other computers' takers can meet this one's claim does it wait for theirs.
      EXPECT_EQ(waits, share && !kReadersConflict ? std::vector{kLeaseSettle}
                                                  : std::vector<std::chrono::milliseconds>{});
      // The taker's claim is the file's last line, and it names this computer and the run.
      ASSERT_TRUE(taken->claim());
      if (kReadersConflict) taken->let_go();
      auto content = read_lock_content(fs, lock).value();
      ASSERT_TRUE(content && content->lease);
      EXPECT_EQ(*content->lease, *taken->claim());
      EXPECT_EQ(content->lease->run_id, "run-here");
      EXPECT_EQ(content->lease->host, own_lease(0, "").host);
      EXPECT_EQ(file_text(lock).substr(0, before.size()), before);
      // Held now, and by this system's own lock, for everyone.
      if (!kReadersConflict) {
        EXPECT_TRUE(run_lock_held(fs, dir.path()).value());
      }
    }
}

// Two computers that take one lock file at the same moment, found with a dead lease or without
// a claim yet (one of them may have made it), both append a claim; each reads the claims after
// what it judged once they have settled, and only the first one's taker holds. The rival's claim
// lands just before this taker's own, or while it settles.
TEST(Lease, OfTwoTakersOnAShareTheFirstClaimHolds) {
  if (kReadersConflict) GTEST_SKIP() << "claims are not read back where readers conflict";
  for (const bool dead_lease : {true, false})
    for (const bool rival_first : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << (dead_lease ? "a dead lease" : "no claim yet") << ", "
                   << (rival_first ? "the rival's claim first" : "this taker's claim first"));
      TempDir dir;
      OsFs os;
      std::filesystem::create_directories(state_dir(dir.path()));
      const auto lock = lock_path(dir.path());
      const std::string before = dead_lease ? lease_line_text(other_computer()) : "";
      std::ofstream(lock, std::ios::binary) << before;
      if (dead_lease) age_file(lock, 600s);
      const std::string rival = lease_line_text(other_computer("00000000000000bb"));

      struct Rival final : OnAShare {
        Rival(const StoreFs& inner, std::filesystem::path lock, std::string line)
            : OnAShare(inner), lock_(std::move(lock)), line_(std::move(line)) {}
        Result<std::unique_ptr<FsWriter>, IoError> append(const Path& p) const override {
          struct First final : FsWriter {
            First(std::unique_ptr<FsWriter> w, const Rival& r) : w_(std::move(w)), r_(r) {}
            Result<std::size_t, IoError> write(Bytes b) override {
              if (r_.armed) {
                r_.armed = false;
                append_text(r_.lock_, r_.line_);
              }
              return w_->write(b);
            }
            Result<void, IoError> flush() override { return w_->flush(); }
            Result<void, IoError> sync() override { return w_->sync(); }
            Result<FileIdentity, IoError> identity() const override { return w_->identity(); }
            base::FmtResult describe(base::Formatter& f) const override { return w_->describe(f); }
            std::unique_ptr<FsWriter> w_;
            const Rival& r_;
          };
          auto opened = OnAShare::append(p);
          if (!opened) return opened;
          return std::unique_ptr<FsWriter>(std::make_unique<First>(std::move(*opened), *this));
        }
        std::filesystem::path lock_;
        std::string line_;
        mutable bool armed = false;
      } fs(os, lock, rival);
      fs.armed = rival_first;
      const RetrySleep settles = [&](std::chrono::milliseconds) {
        if (!rival_first) append_text(lock, rival);
      };
      auto taken = acquire_run_lock(fs, dir.path(), settles, nullptr, "run-here");
      if (rival_first) {
        ASSERT_FALSE(taken);
        EXPECT_TRUE(taken.error().is<StoreError::InUse>()) << taken.error().display();
      } else {
        ASSERT_TRUE(taken) << taken.error().display();
      }
      auto claims = read_claims_from(os, lock, before.size()).value();
      ASSERT_EQ(claims.size(), 2u);
      EXPECT_EQ(claims[rival_first ? 0 : 1].nonce, "00000000000000bb");
    }
}

// A share whose clock is far from this computer's: the age is the share's own difference, so
// a fresh lease stays live and an old one dead whichever way the clocks differ.
TEST(Lease, AgesAreToldByTheSharesClockAlone) {
  // Every time the share reports is `skew` off this computer's clock.
  struct Skewed final : testkit::ForwardingFs {
    Skewed(const StoreFs& inner, std::chrono::seconds skew) : ForwardingFs(inner), skew_(skew) {}
    std::optional<base::SystemTime> shifted(std::optional<base::SystemTime> t) const {
      if (t) t->intervals += static_cast<std::uint64_t>(skew_.count() * 10'000'000);
      return t;
    }
    Result<std::optional<FileStat>, IoError> stat(const Path& p) const override {
      auto st = ForwardingFs::stat(p);
      if (st && *st) (*st)->modified = shifted((*st)->modified);
      return st;
    }
    // The clock file's time comes from its stat here, never from this computer.
    Result<std::unique_ptr<FsWriter>, IoError> create(const Path& p) const override {
      struct NoTime final : FsWriter {
        explicit NoTime(std::unique_ptr<FsWriter> w) : w_(std::move(w)) {}
        Result<std::size_t, IoError> write(Bytes b) override { return w_->write(b); }
        Result<void, IoError> flush() override { return w_->flush(); }
        Result<void, IoError> sync() override { return w_->sync(); }
        Result<FileIdentity, IoError> identity() const override { return w_->identity(); }
        base::FmtResult describe(base::Formatter& f) const override { return w_->describe(f); }
        std::unique_ptr<FsWriter> w_;
      };
      auto made = ForwardingFs::create(p);
      if (!made) return made;
      return std::unique_ptr<FsWriter>(std::make_unique<NoTime>(std::move(*made)));
    }
    std::chrono::seconds skew_;
  };
  struct Row {
    std::chrono::seconds skew;
    std::chrono::seconds age;
    LeaseState state;
  } rows[] = {
      {0s, 5s, LeaseState::Live},        {0s, 120s, LeaseState::Dead},
      {3600s, 5s, LeaseState::Live},     {3600s, 120s, LeaseState::Dead},
      {-3600s, 5s, LeaseState::Live},    {-3600s, 120s, LeaseState::Dead},
      {-86400s, 120s, LeaseState::Dead},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "skew " << row.skew.count() << " s, age " << row.age.count() << " s");
    TempDir dir;
    OsFs os;
    Skewed fs(os, row.skew);
    const auto lock = dir.path() / "lock";
    std::ofstream(lock, std::ios::binary) << lease_line_text(other_computer());
    age_file(lock, row.age);
    auto age = lock_file_age(fs, lock);
    ASSERT_TRUE(age) << age.error().display();
    EXPECT_NEAR(static_cast<double>(age->count()),
                static_cast<double>(std::chrono::milliseconds(row.age).count()), 5000.0);
    EXPECT_EQ(judge_lease(fs, lock, view_of(lock)).value(), row.state);
  }
}

// The holder renews its claim while it holds the lock, and loses the lease for good to another
// claim after its own or to a renewal the share refuses.
TEST(Lease, TheHolderRenewsItsClaimUntilItIsLost) {
  if (kReadersConflict) GTEST_SKIP() << "a held lock file cannot be read where readers conflict";
  // The lock's writer, whose writes the share may start to refuse.
  struct Refusing final : FsWriter {
    explicit Refusing(std::unique_ptr<FsWriter> w) : w_(std::move(w)) {}
    Result<std::size_t, IoError> write(Bytes b) override {
      if (refuse) return make_unexpected(IoError::from_posix_errno(5));
      return w_->write(b);
    }
    Result<void, IoError> flush() override { return w_->flush(); }
    Result<void, IoError> sync() override { return w_->sync(); }
    Result<FileIdentity, IoError> identity() const override { return w_->identity(); }
    base::FmtResult describe(base::Formatter& f) const override { return w_->describe(f); }
    std::unique_ptr<FsWriter> w_;
    std::atomic<bool> refuse{false};
  };
  struct Row {
    const char* what;
    std::function<void(const std::filesystem::path& lock, Refusing& writer)> breaks;
    const char* why;
  };
  const Row rows[] = {
      {"another claim after its own",
       [](const std::filesystem::path& lock, Refusing&) {
         append_text(lock, lease_line_text(other_computer("00000000000000cc")));
       },
       "another program claimed"},
      {"a renewal the share refuses",
       [](const std::filesystem::path&, Refusing& w) { w.refuse = true; }, "could not be renewed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    OsFs fs;
    std::filesystem::create_directories(state_dir(dir.path()));
    const auto lock = lock_path(dir.path());
    std::ofstream(lock, std::ios::binary).flush();
    auto opened = fs.append(lock);
    ASSERT_TRUE(opened);
    Refusing writer(std::move(*opened));
    const LeaseLine claim = own_lease(view_of(lock), "run-here");
    ASSERT_TRUE(writer.write_all(std::string_view(lease_line_text(claim))));
    ASSERT_TRUE(writer.flush());
    LeaseKeeper keeper(fs, lock, writer, claim, 5ms);
    ASSERT_TRUE(keeper.wait_renewed_or_lost(2, 30s)) << "two renewals within 30 s";
    EXPECT_FALSE(keeper.lost());
    // Each renewal is the claim again.
    auto content = read_lock_content(fs, lock).value();
    ASSERT_TRUE(content && content->lease);
    EXPECT_EQ(*content->lease, claim);
    EXPECT_GE(content->size, 3 * lease_line_text(claim).size());

    row.breaks(lock, writer);
    ASSERT_TRUE(keeper.wait_renewed_or_lost(~std::uint64_t{0}, 30s))
        << "the lease lost within 30 s";
    ASSERT_TRUE(keeper.lost());
    EXPECT_NE(keeper.lost()->find(row.why), std::string::npos) << *keeper.lost();
  }
}

}  // namespace
}  // namespace lk::store
