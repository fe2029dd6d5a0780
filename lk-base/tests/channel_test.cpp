#include "lk/base/channel.hpp"

#include <gtest/gtest.h>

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
