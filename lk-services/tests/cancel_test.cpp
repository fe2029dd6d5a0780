// A cancel landing between two reads of a service exchange ends the next read at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "lk/services/afc.hpp"
#include "lk/services/notification_proxy.hpp"
#include "lk/services/sync_lock.hpp"
#include "lk/testkit/cancel_between.hpp"
#include "lk/testkit/memory_transport.hpp"
#include "lk/testkit/trickle_peer.hpp"
#include "lk/wire/tcp.hpp"

namespace lk::services {
namespace {

using namespace std::chrono_literals;
using testkit::CancelBetweenOps;
using testkit::CancelBetweenRecord;

// A device that sends the first byte of its answer and then stays silent; the hook cancels the
// token right after that byte is read. Without the cancel reaching the socket, the next read
// would wait out its slice and only the loop's own check would end the exchange a slice later.
TEST(ServiceCancel, ACancelBetweenTwoReadsEndsTheNextOneAtOnce) {
  using Run = std::function<bool(std::unique_ptr<wire::Transport>, const wire::CancelToken&)>;
  struct Case {
    const char* name;
    Run run;  // true: ended as cancelled
  };
  const Case cases[] = {
      {"AFC request",
       [](std::unique_ptr<wire::Transport> t, const wire::CancelToken& token) {
         AfcClient afc(std::move(t));
         auto r = afc.close_file(1, token);
         return !r && r.error().is_cancelled();
       }},
      {"notification",
       [](std::unique_ptr<wire::Transport> t, const wire::CancelToken& token) {
         NotificationProxy proxy(std::move(t));
         auto r = proxy.next_notification(token);
         return !r && r.error().is_cancelled();
       }},
      {"sync lock",
       [](std::unique_ptr<wire::Transport> t, const wire::CancelToken& token) {
         NotificationProxy proxy(std::make_unique<testkit::MemoryTransport>());
         auto r = acquire_sync_lock(AfcClient(std::move(t)), proxy, SyncLockPolicy{}, token);
         return !r && r.error().is_cancelled();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TricklePeer peer({0});
    auto tcp = wire::TcpTransport::connect(
        wire::Endpoint::tcp(wire::SocketAddress::v4({127, 0, 0, 1}, peer.port())), 5s,
        wire::CancelToken());
    ASSERT_TRUE(tcp) << tcp.error().display();
    wire::CancelToken token;
    auto record = std::make_shared<CancelBetweenRecord>();
    const bool ended_cancelled =
        c.run(std::make_unique<CancelBetweenOps>(std::move(*tcp), token,
                                                 CancelBetweenOps::After::Read, record),
              token);
    ASSERT_TRUE(record->cancelled);
    EXPECT_TRUE(ended_cancelled) << "the exchange did not end as cancelled";
    ASSERT_TRUE(record->next.has_value()) << "no read after the cancel";
    ASSERT_FALSE(record->next->has_value()) << "read " << **record->next << " bytes";
    EXPECT_EQ(record->next->error().display(), wire::IoError::aborted().display());
  }
}

}  // namespace
}  // namespace lk::services
