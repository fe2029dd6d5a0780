// Deadlines and cancels reach the socket through the read-ahead layer, and a cancel landing
// between two reads or writes of a channel loop ends the next one at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "lk/devicelink/connection.hpp"
#include "lk/devicelink/read_ahead.hpp"
#include "lk/testkit/cancel_between.hpp"
#include "lk/testkit/trickle_peer.hpp"
#include "lk/wire/tcp.hpp"
#include "test_util.hpp"

namespace lk::devicelink {
namespace {

using namespace std::chrono_literals;
using testkit::CancelBetweenOps;
using testkit::CancelBetweenRecord;

std::unique_ptr<wire::TcpTransport> connect_to(const testkit::TricklePeer& peer) {
  auto t = wire::TcpTransport::connect(
      wire::Endpoint::tcp(wire::SocketAddress::v4({127, 0, 0, 1}, peer.port())), 5s,
      wire::CancelToken());
  EXPECT_TRUE(t) << t.error().display();
  return t ? std::move(*t) : nullptr;
}

// The peer sends one byte and its second only 20 s later; the socket has no read time-out.
// Without the limit reaching the socket, the second read would wait for that byte and return it.
TEST(ReadAheadLimits, AReadDeadlineOrACancelOnTheWrapperEndsTheSocketRead) {
  struct Case {
    const char* name;
    std::function<void(ReadAheadTransport&, wire::CancelToken&)> limit;
    wire::IoError expected;  // what this platform's socket reports
  };
  const Case cases[] = {
      {"deadline",
       [](ReadAheadTransport& t, wire::CancelToken&) {
         t.set_read_deadline(base::MonoClock::now() + 100ms);
       },
#ifdef _WIN32
       wire::IoError::from_os(10060)},  // WSAETIMEDOUT
#else
       wire::IoError::from_errno(EAGAIN)},
#endif
      {"cancel between reads",
       [](ReadAheadTransport&, wire::CancelToken& token) {
         token.cancel(wire::CancelReason::User);
       },
       wire::IoError::aborted()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TricklePeer peer({'a', 'b'}, 20s);
    auto tcp = connect_to(peer);
    ASSERT_NE(tcp, nullptr);
    ReadAheadTransport t(std::move(tcp));
    ASSERT_TRUE(t.set_read_timeout(std::nullopt));
    wire::CancelToken token;
    t.attach_cancel(token);
    {
      wire::CancelScope scope(t, token);
      std::uint8_t byte = 0;
      auto first = t.read(std::span<std::uint8_t>(&byte, 1));
      ASSERT_TRUE(first) << first.error().display();
      ASSERT_EQ(*first, 1u);
      c.limit(t, token);
      auto second = t.read(std::span<std::uint8_t>(&byte, 1));
      ASSERT_FALSE(second) << "read " << *second << " byte(s) past the limit";
      const wire::IoError& expected = c.expected;
      EXPECT_EQ(second.error().kind, expected.kind);
      EXPECT_EQ(second.error().display(), expected.display());
      t.set_read_deadline(std::nullopt);
    }
    // The scope gives both layers back their earlier state.
    EXPECT_FALSE(t.operation_cancel().has_value());
    EXPECT_FALSE(t.inner().operation_cancel().has_value());
    EXPECT_FALSE(t.inner().read_deadline().has_value());
  }
}

// A peer that sends one byte and then stays silent; the hook cancels the token right after the
// read (or write) that moved bytes. Each loop must end the next operation on the cancel instead
// of waiting out its 1 s read slice (reads) or going on writing (writes).
TEST(ChannelCancel, ACancelBetweenTwoOperationsOfALoopEndsTheNextOneAtOnce) {
  using Run = std::function<bool(DeviceLinkConnection&, const wire::CancelToken&)>;
  struct Case {
    const char* name;
    CancelBetweenOps::After after;
    Run run;  // true: ended as cancelled
  };
  const Case cases[] = {
      {"receive a message", CancelBetweenOps::After::Read,
       [](DeviceLinkConnection& c, const wire::CancelToken& token) {
         auto r = c.receive_message(token);
         if (r) return false;
         return r.error().is_cancelled();
       }},
      {"read an upload", CancelBetweenOps::After::Read,
       [](DeviceLinkConnection& c, const wire::CancelToken& token) {
         auto stream = c.upload_stream();
         auto r = stream->next_event(token);
         if (r) return false;
         return r.error().is_cancelled();
       }},
      {"send files", CancelBetweenOps::After::Write,
       [](DeviceLinkConnection& c, const wire::CancelToken& token) {
         std::vector<DownloadItem> items;
         items.push_back(DownloadItem::open(
             "Manifest.plist", std::make_unique<testing::MemorySource>(testing::pattern(100))));
         auto r = c.send_files(download_items(std::move(items)), token);
         if (r) return false;
         return r.error().is_cancelled();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TricklePeer peer({0});
    auto tcp = connect_to(peer);
    ASSERT_NE(tcp, nullptr);
    wire::CancelToken token;
    auto record = std::make_shared<CancelBetweenRecord>();
    DeviceLinkConnection conn(
        std::make_unique<CancelBetweenOps>(std::move(tcp), token, c.after, record));
    const bool ended_cancelled = c.run(conn, token);
    ASSERT_TRUE(record->cancelled);
    EXPECT_TRUE(ended_cancelled) << "the loop did not end as cancelled";
    ASSERT_TRUE(record->next.has_value()) << "no operation after the cancel";
    ASSERT_FALSE(record->next->has_value()) << "moved " << **record->next << " bytes";
    EXPECT_EQ(record->next->error().display(), wire::IoError::aborted().display());
  }
}

}  // namespace
}  // namespace lk::devicelink
