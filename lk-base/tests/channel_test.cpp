#include "lk/base/channel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lk/base/secret.hpp"
#include "lk/base/thread.hpp"

namespace lk::base {
namespace {

TEST(Channel, TellsATimeoutFromAClosedChannel) {
  auto [tx, rx] = make_channel<int>();
  auto r = rx.recv_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(std::holds_alternative<RecvError>(r));
  EXPECT_EQ(std::get<RecvError>(r), RecvError::Timeout);
  tx.send(4);
  tx.reset();
  auto v = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<int>(v));
  EXPECT_EQ(std::get<int>(v), 4);
  auto closed = rx.recv_for(std::chrono::seconds(5));
  EXPECT_EQ(std::get<RecvError>(closed), RecvError::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  rx.reset();
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, BoundedSenderWaitsForRoom) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread t([tx = tx]() { EXPECT_TRUE(tx.send(2)); });
  EXPECT_EQ(std::get<int>(rx.recv()), 1);
  EXPECT_EQ(std::get<int>(rx.recv()), 2);
  t.join();
}

// Senders held back by a full channel are woken at the resume mark: none is left waiting while
// the receiver drains, and each sender's values arrive in order.
TEST(Channel, SendersWaitingForRoomAreAllWokenAtTheResumeMark) {
  struct Row {
    std::size_t capacity;
    std::size_t resume_at;
  };
  for (Row row : {Row{1, 0}, Row{4, 1}, Row{8, 4}, Row{8, SIZE_MAX}}) {
    auto [tx, rx] = make_channel<std::pair<int, int>>(row.capacity, row.resume_at);
    constexpr int kSenders = 3;
    constexpr int kEach = 200;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([tx = tx, s] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({s, i}));
      });
    }
    tx.reset();
    std::vector<int> next(kSenders, 0);
    int got = 0;
    for (;;) {
      auto v = rx.recv_for(std::chrono::seconds(30));
      if (std::holds_alternative<RecvError>(v)) {
        EXPECT_EQ(std::get<RecvError>(v), RecvError::Closed)
            << row.capacity << "/" << row.resume_at;
        break;
      }
      auto [s, i] = std::get<std::pair<int, int>>(v);
      EXPECT_EQ(i, next[static_cast<std::size_t>(s)]++);
      ++got;
    }
    rx.reset();  // a sender left waiting (the fault looked for) is let go, not joined forever
    for (auto& t : senders) t.join();
    EXPECT_EQ(got, kSenders * kEach) << row.capacity << "/" << row.resume_at;
  }
}

TEST(Thread, ANamedThreadKeepsItsFullNameAndAThrowIsReportedAsAPanic) {
  std::string seen_name, seen_what;
  set_panic_handler([&](std::string_view thread, std::string_view what) {
    seen_name = thread;
    seen_what = what;
  });
  auto t = spawn_named("lk-backup-notifications", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t);
  t->join();
  set_panic_handler(nullptr);
  EXPECT_EQ(seen_name, "lk-backup-notifications");
  EXPECT_EQ(seen_what, "boom");
}

// Threads let go before, while or after they end, each followed at once by the next: every one
// runs its body. (Detached as it ended, a thread of mingw-w64's thread library could be handed
// out again, and a later thread started without its body or crashed.)
TEST(Thread, EveryThreadLetRunRunsItsBody) {
  constexpr int kThreads = 3000;
  // The bodies capture nothing, as small as a thread gets; a body that did not run in time may
  // still run after the test, so what they count lives on.
  struct Count {
    std::mutex m;
    std::condition_variable cv;
    int ran = 0;
  };
  static Count* const count = new Count;
  std::unique_lock lk(count->m);
  const int before = count->ran;
  lk.unlock();
  std::uint32_t seed = 7;
  for (int i = 1; i <= kThreads; ++i) {
    std::thread t([] {
      std::lock_guard g(count->m);
      ++count->ran;
      count->cv.notify_all();
    });
    // A moment of a varying length (up to 300 us) before the letting go.
    seed = seed * 1103515245u + 12345u;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds((seed >> 16) % 300);
    while (std::chrono::steady_clock::now() < until) {
    }
    let_run(std::move(t));
    lk.lock();
    const bool ran =
        count->cv.wait_for(lk, std::chrono::seconds(10), [&] { return count->ran >= before + i; });
    lk.unlock();
    ASSERT_TRUE(ran) << "thread " << i << " did not run its body";
  }
}

// The program's end meets threads in every state: ending as it is called, ending after it, and
// one that never ends. It ends at once with its code all the same.
TEST(Thread, TheProcessEndsWithItsCodeWhateverItsThreadsAreDoing) {
  EXPECT_EXIT(
      {
        std::mutex m;
        std::condition_variable cv;
        bool never = false;
        auto stuck = spawn_named("stuck", [&] {
          std::unique_lock lk(m);
          cv.wait(lk, [&] { return never; });
        });
        if (stuck) let_run(std::move(*stuck));
        for (int i = 0; i < 200; ++i) {
          auto t = spawn_named("", [] {});
          if (t) let_run(std::move(*t));
        }
        end_process(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// What reallocation leaves in freed memory is checked by the secrets tests' probe.
TEST(Secret, AMovedFromSecretIsEmptied) {
  SecretString a("correct horse battery staple, long enough to live on the heap");
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view().substr(0, 7), "correct");
  b.wipe();
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace lk::base
