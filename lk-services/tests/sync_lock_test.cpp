// The sync lock against the simulated device's AFC and notification_proxy
// services over loopback sockets; the device's timeline shows the order in
// which it saw everything.
#include "lk/services/sync_lock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lk/lockdown/client.hpp"
#include "lk/testkit/afc_sim.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/device_port.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/np_sim.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "lk/tls/connector.hpp"
#include "lk/wire/tcp.hpp"

namespace lk::services {
namespace {

using namespace std::chrono_literals;
using testkit::AfcSim;
using testkit::LogCapture;
using testkit::NpSim;
using testkit::SimDevice;
using Lines = std::vector<std::string>;

// Log target under which the lock's own messages are looked up. It has to match the library's
// target exactly: many checks here expect no message, and with a wrong target those would pass
// without testing anything.
constexpr const char *kTarget = "lk_services::sync_lock";
// These constants are whole timeline lines, service name included, because the tests compare
// complete strings and not prefixes.
const std::string kOpen = "afc:open /com.apple.itunes.lock_sync";
const std::string kPostWill =
    "notification_proxy:post com.apple.itunes-mobdev.syncWillStart";
const std::string kPostRequest =
    "notification_proxy:post com.apple.itunes-mobdev.syncLockRequest";
const std::string kPostDid =
    "notification_proxy:post com.apple.itunes-mobdev.syncDidStart";
const std::string kPostFinish =
    "notification_proxy:post com.apple.itunes-mobdev.syncDidFinish";

// Matches the whole line, so counting "afc:lock" leaves out "afc:lock busy". An attempt that was
// refused therefore adds one to each of the two counts.
std::size_t count(const Lines &lines, const std::string &line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Joins one simulated device to an AFC and a notification_proxy simulator that write into the same
// event log. The hooks set in SetUp make each service wait for the other's pending work, which is
// what lets tests compare one exact order across two independent connections.
class SyncLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The capture is shared by the whole process, so messages left by an earlier test would
    // otherwise be counted in this one.
    LogCapture::instance().clear();
    // "closed" of a dropped AFC connection is logged before the command that
    // follows it.
    np->before_command([a = std::weak_ptr<AfcSim>(afc)] {
      // The two simulators' hooks refer to each other. Strong pointers would form a cycle and keep
      // both alive after the test, so each hook holds a weak one and does nothing once the other
      // simulator is gone.
      if (auto p = a.lock())
        p->settle();
    });
    // And a command already sent is logged before the request that follows it.
    afc->before_request([n = std::weak_ptr<NpSim>(np)] {
      if (auto p = n.lock())
        p->settle();
    });
  }

  // Opens a new connection to the given service on each call and hands the host's end to the
  // caller as a transport.
  std::unique_ptr<wire::Transport> connect(testkit::ServiceSetup spec) {
    auto t = wire::TcpTransport::adopt(device.open_service(std::move(spec)));
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  // Each call is a separate AFC connection, which the device treats as a separate lock holder. Two
  // clients from here can therefore stand for two hosts. Tests of a silent device pass a shorter
  // reply timeout.
  AfcClient afc_client(
      std::chrono::nanoseconds reply_timeout = AfcClient::kReplyTimeout) {
    return AfcClient(connect(afc->spec()), reply_timeout);
  }
  // Returns once the simulator has taken up this connection, so a cue or fault that follows finds
  // it being served. The wait is for a running total, hence the counter: the second proxy of a
  // test waits for 2.
  NotificationProxy proxy() {
    NotificationProxy p(connect(np->spec()));
    EXPECT_TRUE(np->wait_served(++proxies_));
    return p;
  }
  // Reading the timeline first settles both services. Clearing straight away could let a line from
  // the previous step arrive afterwards and be taken for part of the next one.
  void clear_timeline() {
    (void)timeline();
    device.events().clear();
  }
  // Returns void because the ASSERT macros need that. A fatal failure leaves only this function,
  // so a test should have nothing after the call that depends on its success.
  void whole_session(const lockdown::MuxPort &mux, std::uint32_t device_id,
                     bool strict_order);
  // Lets both services finish logging what they have received before the lines are copied; without
  // that a check could miss the last request.
  Lines timeline() const {
    np->settle();
    afc->settle();
    return device.events().lines();
  }
  // Finds messages of the sync lock alone. The proxy logs under a target of its own, and
  // ProxyCloseTest looks that one up directly.
  std::vector<testkit::CapturedEvent> logged(std::string_view message) const {
    return LogCapture::instance().find(kTarget, message);
  }
  // Cancels `token` once the device's timeline holds `line`.
  std::thread cancel_on(std::string line, const wire::CancelToken &token) {
    // The line and the token are captured by value because the thread outlives this call.
    // Cancelling the copy reaches the operation that was given the original token. The caller must
    // join the thread before the fixture goes away, since it uses the device.
    return std::thread([this, line, token] {
      EXPECT_TRUE(device.events().wait_for(line));
      token.cancel(wire::CancelReason::User);
    });
  }

  // Declared before the simulators because both are created from its event log. Members are
  // destroyed in reverse order, so the fixture lets go of the simulators first.
  SimDevice device;
  std::shared_ptr<AfcSim> afc = AfcSim::create(device.events());
  std::shared_ptr<NpSim> np = NpSim::create(device.events());
  // A pause of 1 ms and 50 attempts: a test can run through every attempt in a fraction of a
  // second.
  const SyncLockPolicy fast{1ms, 50};
  // Number of proxies opened through proxy(). A test that connects to the proxy service in another
  // way has to do its own waiting, as whole_session does.
  int proxies_ = 0;
};

// A whole session's use of the two services, started over lockdown through
// `mux`.
void SyncLockTest::whole_session(const lockdown::MuxPort &mux,
                                 std::uint32_t device_id, bool strict_order) {
  device.add_service("com.apple.afc", afc->spec(true));
  device.add_service(std::string(kNotificationProxyService), np->spec());
  tls::DeviceTlsConnector connector{tls::CertPolicy::Strict};
  const auto record = *lockdown::parse_pair_record(
      testkit::test_identity().pair_record_bytes());
  wire::CancelToken token;
  auto lockdown = lockdown::LockdownClient::connect(mux, device_id, token);
  ASSERT_TRUE(lockdown.has_value()) << lockdown.error().display();
  ASSERT_TRUE(lockdown->start_session(record, connector, token).has_value());
  auto np_conn = lockdown->start_service(
      mux, device_id, kNotificationProxyService, record, connector, token);
  ASSERT_TRUE(np_conn.has_value()) << np_conn.error().display();
  auto afc_conn = lockdown->start_service(mux, device_id, "com.apple.afc",
                                          record, connector, token);
  ASSERT_TRUE(afc_conn.has_value()) << afc_conn.error().display();
  // The proxy connection must have been taken up before the timeline is cleared. What starting the
  // services logged is then dropped, and the expected list can begin with the observe command.
  ASSERT_TRUE(np->wait_served(1));
  clear_timeline();

  NotificationProxy proxy(std::move(np_conn->transport));
  ASSERT_TRUE(
      proxy.observe("com.apple.mobile.backup.passcode_prompt").has_value());
  auto lock = acquire_sync_lock(AfcClient(std::move(afc_conn->transport)),
                                proxy, SyncLockPolicy{}, token);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  EXPECT_EQ(logged("sync lock held").size(), 1u);
  // Holder 1 is the device's first AFC connection. The holder is read from the simulator, so this
  // checks the device's view and not just what the client believes.
  EXPECT_EQ(afc->holder(kSyncLockFile), std::optional<int>(1));
  EXPECT_EQ(afc->open_modes(), std::vector<std::uint64_t>{2});

  np->relay("com.apple.mobile.backup.passcode_prompt");
  std::optional<DeviceNotification> relayed;
  // A successful result may carry no notification, for example when a read timed out, so the loop
  // asks again until one arrives. An error ends the test.
  while (!relayed) {
    auto n = proxy.next_notification(token);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    relayed = std::move(*n);
  }
  EXPECT_EQ(relayed->name, "com.apple.mobile.backup.passcode_prompt");

  // Release needs the proxy because its last step is to post syncDidFinish, after the file has
  // been unlocked and closed.
  ASSERT_TRUE(lock->release(proxy).has_value());
  EXPECT_TRUE(lock->released());
  ASSERT_TRUE(proxy.close().has_value());
  EXPECT_EQ(afc->holder(kSyncLockFile), std::nullopt);
  EXPECT_TRUE(afc->violations().empty());

  // The order is the contract with the device: syncWillStart before the file is opened,
  // syncLockRequest before the lock is asked for, syncDidStart once it is granted, and
  // syncDidFinish after the file is closed. The last two lines come from closing the proxy.
  const Lines want = {
      "notification_proxy:observe com.apple.mobile.backup.passcode_prompt",
      kPostWill,
      kOpen,
      kPostRequest,
      "afc:lock",
      kPostDid,
      "notification_proxy:relay com.apple.mobile.backup.passcode_prompt",
      "afc:unlock",
      "afc:close",
      "afc:closed",
      kPostFinish,
      "notification_proxy:Shutdown",
      "notification_proxy:ProxyDeath",
  };
  // Through a tunnel the end of the AFC stream reaches the device by a relay
  // thread, which may run after the timeline is read.
  if (!strict_order) {
    ASSERT_TRUE(device.events().wait_for("afc:closed"));
  }
  const Lines seen = timeline();
  if (strict_order) {
    EXPECT_EQ(seen, want);
  } else {
    // Each service's own order holds, and so does every order the host waits
    // for: a command sent after an AFC reply comes after that request. Commands
    // sent just before an AFC request may still be inside the tunnel's relay
    // when the request arrives. For the same reason the device's own relay can
    // be logged before the host's earlier commands are read.
    auto ordered = [](const std::string &l, const char *service) {
      // The colon is part of the prefix, so a service is matched by its full name. Relay lines are
      // left out since their place among the host's commands is not fixed here.
      return l.starts_with(std::string(service) + ":") &&
             !l.starts_with("notification_proxy:relay");
    };
    // Cuts both lists down to one service at a time and compares them exactly. A missing, extra or
    // swapped line within a service still fails, while the interleaving of the two is left open.
    for (const char *service : {"afc", "notification_proxy"}) {
      Lines mine, wanted;
      for (const auto &l : seen)
        if (ordered(l, service))
          mine.push_back(l);
      for (const auto &l : want)
        if (ordered(l, service))
          wanted.push_back(l);
      EXPECT_EQ(mine, wanted);
    }
    auto at = [&](const std::string &l) {
      // Gives the position of a line's first occurrence, so comparing two iterators compares
      // order. The comparison per service above has already checked that these lines are present.
      return std::find(seen.begin(), seen.end(), l);
    };
    // The three orders across services that hold even through a tunnel, because the host reads the
    // AFC reply before it sends the command.
    EXPECT_LT(at(kOpen), at(kPostRequest));
    EXPECT_LT(at("afc:lock"), at(kPostDid));
    EXPECT_LT(at("afc:close"), at(kPostFinish));
  }
  auto stamps = device.events().entries();
  EXPECT_TRUE(
      std::is_sorted(stamps.begin(), stamps.end(),
                     [](const auto &a, const auto &b) { return a.at < b.at; }));
  // Assigning over the result destroys the lock here and not at the end of the function, so the
  // check below can see whether its destructor logged anything.
  lock = make_unexpected(
      ServiceError::sync_lock_busy()); // a released lock drops quietly
  EXPECT_TRUE(
      LogCapture::instance()
          .find(kTarget,
                "sync lock dropped without release; releasing best-effort")
          .empty());
}

// No tunnel lies between host and device here, so the full order across both services can be
// demanded.
TEST_F(SyncLockTest, WholeSessionInOrder) {
  testkit::DeviceMuxPort mux(device);
  whole_session(mux, 7, true);
}

TEST_F(SyncLockTest, WholeSessionThroughUsbmuxd) {
  auto mux_sim = testkit::UsbmuxdSim::start();
  ASSERT_NE(mux_sim, nullptr);
  testkit::MuxDevice attached;
  attached.device_id = 4;
  mux_sim->attach(attached);
  // Id 4 has to be the same in the attached record, here, in the port tunnels and in the session
  // call. Four ports are tunnelled, 49152 to 49155; the session starts two services.
  testkit::plug_lockdown(*mux_sim, 4, device);
  // The ports StartService hands out count up from 49152.
  for (std::uint16_t port = 49152; port < 49152 + 4; ++port)
    mux_sim->on_connect(4, port, testkit::device_tunnel(device, port));
  usbmux::MuxConfig config;
  config.endpoint = mux_sim->endpoint();
  const lockdown::MuxClientPort mux(usbmux::MuxClient{config});
  whole_session(mux, 4, false);
}

TEST_F(SyncLockTest, BusyTwiceThenGranted) {
  // Two refusals and then a grant: three lock requests, two busy answers, and a single
  // syncDidStart after the third request. The attempts in the log count from 1.
  afc->busy_for(2);
  auto p = proxy();
  auto lock =
      acquire_sync_lock(afc_client(), p, SyncLockPolicy{}, wire::CancelToken());
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  const Lines t = timeline();
  EXPECT_EQ(count(t, "afc:lock"), 3u);
  EXPECT_EQ(count(t, "afc:lock busy"), 2u);
  EXPECT_EQ(count(t, kPostDid), 1u);
  auto busy = logged("sync lock busy");
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_EQ(busy[0].fields["attempt"], "1");
  EXPECT_EQ(busy[1].fields["attempt"], "2");
  ASSERT_TRUE(lock->release(p).has_value());
}

TEST_F(SyncLockTest, AnotherHostKeepsTheLockThroughEveryAttempt) {
  auto first_proxy = proxy();
  auto held =
      acquire_sync_lock(afc_client(), first_proxy, fast, wire::CancelToken());
  ASSERT_TRUE(held.has_value()) << held.error().display();

  auto second_proxy = proxy();
  // The first host's syncDidStart must be on the timeline before it is cleared. Arriving later, it
  // would break the check that the refused host posts none.
  ASSERT_TRUE(device.events().wait_for(kPostDid));
  clear_timeline();
  auto refused =
      acquire_sync_lock(afc_client(), second_proxy, fast, wire::CancelToken());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ServiceError::Kind::SyncLockBusy);
  EXPECT_EQ(refused.error().display(), "the sync lock is held by another host");
  Lines t = timeline();
  // Every one of the policy's 50 attempts reaches the device and is refused. The file is still
  // closed once, and the first connection stays the holder.
  EXPECT_EQ(count(t, "afc:lock"), 50u);
  EXPECT_EQ(count(t, "afc:lock busy"), 50u);
  EXPECT_EQ(count(t, "afc:close"), 1u);
  EXPECT_EQ(count(t, kPostDid), 0u);
  EXPECT_EQ(logged("sync lock busy").size(), 50u);
  EXPECT_EQ(afc->holder(kSyncLockFile), std::optional<int>(1));

  // No attempts at all: busy without asking, and the file is still closed.
  clear_timeline();
  // With zero attempts the file is opened and syncLockRequest is posted as usual, but no lock
  // request follows. The result is the same busy error as after 50 refusals.
  auto none = acquire_sync_lock(afc_client(), second_proxy,
                                SyncLockPolicy{1ms, 0}, wire::CancelToken());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ServiceError::Kind::SyncLockBusy);
  EXPECT_EQ(timeline(),
            (Lines{kPostWill, kOpen, kPostRequest, "afc:close", "afc:closed"}))
      << ::testing::PrintToString(timeline());

  // Once the first host lets go, the second one gets it.
  ASSERT_TRUE(held->release(first_proxy).has_value());
  // The same proxy serves a third acquisition after two refused ones, so a busy result leaves it
  // usable.
  auto taken =
      acquire_sync_lock(afc_client(), second_proxy, fast, wire::CancelToken());
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  EXPECT_TRUE(taken->release(second_proxy).has_value());
}

TEST_F(SyncLockTest, CancelDuringAPauseStillClosesTheFile) {
  // Far more refusals than the 50 attempts allowed, so the lock cannot be granted and the cancel
  // decides how this ends.
  afc->busy_for(1000);
  auto p = proxy();
  wire::CancelToken token;
  std::thread canceller([token] {
    EXPECT_TRUE(LogCapture::instance().wait_for(
        kTarget, "sync lock busy")); // now in the pause
    token.cancel(wire::CancelReason::User);
  });
  // The pause of 10 s leaves ample room for the cancel to land inside it. A second lock request on
  // the timeline would mean the pause was not interrupted.
  auto r = acquire_sync_lock(afc_client(), p, SyncLockPolicy{10s, 50}, token);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  const Lines t = timeline();
  EXPECT_EQ(count(t, "afc:lock"), 1u);
  // The close reaches the device although the token is already cancelled, so the clean-up must not
  // be stopped by that token.
  EXPECT_EQ(count(t, "afc:close"), 1u);
  EXPECT_TRUE(logged("closing the sync lock file failed").empty());
  EXPECT_EQ(afc->open_files(), 0);
}

TEST_F(SyncLockTest, CancelDuringALockReplyPoisonsTheClient) {
  // The device takes the lock request and sends no answer, so the cancel arrives while the client
  // is waiting for a reply and not between two requests.
  afc->fault(AfcSim::Request::Lock, {AfcSim::Fault::Kind::Silence});
  auto p = proxy();
  wire::CancelToken token;
  std::thread canceller = cancel_on("afc:silent", token);
  auto r = acquire_sync_lock(afc_client(), p, SyncLockPolicy{}, token);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().display();
  auto close_failed = logged("closing the sync lock file failed");
  // A reply was still outstanding, so the client counts its connection as failed and refuses the
  // close without sending it. That is why the timeline has no "afc:close"; the file is let go when
  // the connection drops.
  ASSERT_EQ(close_failed.size(), 1u);
  EXPECT_EQ(close_failed[0].fields["error"],
            "unexpected service reply: the AFC connection failed earlier");
  EXPECT_TRUE(
      device.events().wait_for("afc:closed")); // the dropped client closed it
  EXPECT_EQ(count(timeline(), "afc:close"), 0u);
}

TEST_F(SyncLockTest, FailingToPostSyncDidStartGivesTheLockBack) {
  np->fail_command(3); // syncWillStart and syncLockRequest go through
  // Holds back the lock reply until the proxy connection has been reset. The host then gets the
  // lock and is certain to find the connection broken when it posts syncDidStart.
  afc->answer_after(AfcSim::Request::Lock, "notification_proxy:reset");
  auto p = proxy();
  auto r =
      acquire_sync_lock(afc_client(), p, SyncLockPolicy{}, wire::CancelToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_transport(wire::TransportError::Kind::Io))
      << r.error().display();
  ASSERT_TRUE(device.events().wait_for("afc:closed"));
  EXPECT_EQ(count(timeline(), kPostDid), 0u);
  // The lock was granted, so the failed post has to be followed by both an unlock and a close
  // before the error is returned.
  EXPECT_EQ(
      device.events().lines("afc"),
      (Lines{kOpen, "afc:lock", "afc:unlock", "afc:close", "afc:closed"}));
  EXPECT_TRUE(logged("best-effort unlock failed").empty());
  EXPECT_EQ(afc->holder(kSyncLockFile), std::nullopt);
}

TEST_F(SyncLockTest, ReleaseRunsEveryStepAndReturnsTheFirstFailure) {
  auto p = proxy();
  auto lock =
      acquire_sync_lock(afc_client(), p, SyncLockPolicy{}, wire::CancelToken());
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  // Set after the lock was acquired, so the fault hits the unlock that release sends.
  afc->fault(AfcSim::Request::Unlock, {AfcSim::Fault::Kind::Close});
  // Acquiring used commands 1 to 3 (syncWillStart, syncLockRequest, syncDidStart), so the fourth
  // is release's syncDidFinish.
  np->fail_command(4);
  // The reset comes as soon as the third command has been read. Waiting for it keeps the fourth
  // from being written into a connection that still looks open.
  ASSERT_TRUE(device.events().wait_for("notification_proxy:reset"));

  auto r = lock->release(p);
  ASSERT_FALSE(r.has_value());
  // Unlock, close and post all fail, and the caller gets the first of the three errors. The other
  // two appear in the log alone.
  EXPECT_EQ(r.error().display(), "connection closed by the peer");
  // Counts as released even though the steps failed, so the destructor does not go through them
  // again.
  EXPECT_TRUE(lock->released());
  auto warnings = logged("releasing the sync lock failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
  EXPECT_EQ(warnings[0].fields["step"], "unlock");
  EXPECT_EQ(warnings[0].fields["error"], "connection closed by the peer");
  EXPECT_EQ(warnings[1].fields["step"], "close");
  EXPECT_EQ(warnings[1].fields["error"],
            "unexpected service reply: the AFC connection failed earlier");
  EXPECT_EQ(logged("posting syncDidFinish failed").size(), 1u);
  EXPECT_EQ(afc->open_files(),
            0); // the device let go of the closed connection's file
}

TEST_F(SyncLockTest, DroppedLockIsGivenBackWithoutSyncDidFinish) {
  auto p = proxy();
  {
    // The inner scope ends the lock's life without a release call, while the proxy is still open.
    // A missing syncDidFinish is then due to the drop and not to a closed proxy.
    auto lock = acquire_sync_lock(afc_client(), p, SyncLockPolicy{},
                                  wire::CancelToken());
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
  }
  EXPECT_EQ(
      logged("sync lock dropped without release; releasing best-effort").size(),
      1u);
  ASSERT_TRUE(device.events().wait_for("afc:closed"));
  const Lines t = timeline();
  // The last three lines are compared as a block, so the unlock must come before the close and
  // nothing may follow the end of the connection.
  EXPECT_EQ(Lines(t.end() - 3, t.end()),
            (Lines{"afc:unlock", "afc:close", "afc:closed"}));
  EXPECT_EQ(count(t, kPostFinish), 0u);
  EXPECT_TRUE(logged("best-effort unlock failed").empty());
  EXPECT_TRUE(logged("best-effort close of the lock file failed").empty());
}

TEST_F(SyncLockTest, OpenRepliesWithoutAHandle) {
  struct Row {
    AfcSim::Fault fault;
    std::string text;
  };
  // Three ways to get no handle: a status of 0, which is no error yet carries no handle; a reply
  // of the handle type without the handle in it; and a real error status, whose number is passed
  // on.
  const Row rows[] = {
      {{AfcSim::Fault::Kind::Status, 0},
       "unexpected service reply: AFC open answered with a status but no "
       "handle"},
      {{AfcSim::Fault::Kind::Operation, afc_op::kFileHandle},
       "unexpected service reply: AFC open reply without a handle"},
      {{AfcSim::Fault::Kind::Status, 2}, "AFC error 2"},
  };
  auto p = proxy();
  for (const Row &row : rows) {
    clear_timeline();
    afc->fault(AfcSim::Request::Open, row.fault);
    auto r = acquire_sync_lock(afc_client(), p, SyncLockPolicy{},
                               wire::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), row.text);
    const Lines t = timeline();
    // Without a handle there is nothing to close, and syncLockRequest is held back until the open
    // has succeeded.
    EXPECT_EQ(count(t, "afc:close"), 0u);
    EXPECT_EQ(count(t, kPostRequest), 0u);
  }
}

TEST_F(SyncLockTest, FaultyAfcRepliesOverTheWire) {
  struct Row {
    AfcSim::Fault fault;
    std::string text;
  };
  // Each row spoils one property of the reply. In 30/40, for example, the total length is smaller
  // than the part it should contain. The packet row expects 1 because every row uses a new client
  // with its own numbering.
  const Row rows[] = {
      {{AfcSim::Fault::Kind::BadMagic},
       "unexpected service reply: AFC reply without the CFA6LPAA magic"},
      {{AfcSim::Fault::Kind::WrongPacket},
       "unexpected service reply: AFC reply for packet 2, expected 1"},
      {{AfcSim::Fault::Kind::BadLengths},
       "unexpected service reply: AFC reply lengths 30/40 are invalid"},
      {{AfcSim::Fault::Kind::Oversized},
       "unexpected service reply: AFC reply lengths 65577/40 are invalid"},
      {{AfcSim::Fault::Kind::Close}, "connection closed by the peer"},
      {{AfcSim::Fault::Kind::Silence}, "deadline exceeded"},
  };
  for (const Row &row : rows) {
    afc->fault(AfcSim::Request::Close, row.fault);
    // The short timeout is for the silent row, which ends by running out of time; the other rows
    // fail as soon as the reply or the end of the connection arrives.
    AfcClient c = afc_client(100ms);
    auto r = c.close_file(3, wire::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), row.text);
    // Each of these faults leaves the client failed for good, since after a bad or missing reply
    // it can no longer tell where the next one starts.
    EXPECT_TRUE(c.failed());
  }
  EXPECT_TRUE(afc->violations().empty());
}

TEST_F(SyncLockTest, TheDeviceChecksRequestHeaders) {
  struct Row {
    std::vector<std::uint8_t> packet;
    std::string violation;
  };
  // Builds a bare 40-byte header: 8 bytes of magic and four 64-bit numbers, least significant byte
  // first. A length of 40 becomes 0x28 followed by seven zero bytes.
  auto packet = [](std::uint64_t entire, std::uint64_t this_len,
                   std::uint64_t number, const char *magic = "CFA6LPAA") {
    std::vector<std::uint8_t> out(magic, magic + 8);
    for (std::uint64_t v : {entire, this_len, number, afc_op::kFileClose})
      for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
  };
  // Each packet is wrong in one field: the number of a first request, a total of 48 with no
  // payload behind the 40 bytes, or the last letter of the magic.
  const Row rows[] = {
      {packet(40, 40, 2), "packet 2, expected 1"},
      {packet(48, 40, 1), "lengths 48/40"},
      {packet(40, 40, 1, "CFA6LPAB"), "bad magic"},
  };
  for (const Row &row : rows) {
    // A new connection for each row, so the device expects packet 1 again and an earlier bad
    // request has no influence.
    auto t = connect(afc->spec());
    ASSERT_TRUE(t->write_all(row.packet).has_value());
    ASSERT_TRUE(device.events().wait_for("afc:bad request: " + row.violation));
  }
  EXPECT_EQ(afc->violations().size(), 3u);
}

// Adds nothing to the fixture; it gives the proxy's tests a suite name of their own.
class ProxyCloseTest : public SyncLockTest {};

TEST_F(ProxyCloseTest, ProxyDeathWithinAndBeyondTheBudget) {
  struct Row {
    NpSim::ShutdownAnswer answer;
    std::chrono::milliseconds delay;
    std::vector<std::string> relays;
    bool in_time;
  };
  // The close budget lies between the 300 ms answer, which is still in time, and the 5000 ms one,
  // which is not. In the first row close has to read past two relayed notifications to reach
  // ProxyDeath.
  const Row rows[] = {
      {NpSim::ShutdownAnswer::ProxyDeath, 0ms, {"one", "two"}, true},
      {NpSim::ShutdownAnswer::Late, 300ms, {}, true},
      {NpSim::ShutdownAnswer::Late, 5000ms, {}, false},
      {NpSim::ShutdownAnswer::Never, 0ms, {}, false},
  };
  for (const Row &row : rows) {
    LogCapture::instance().clear();
    clear_timeline();
    np->on_shutdown(row.answer, row.delay, row.relays);
    {
      auto p = proxy();
      const auto start = std::chrono::steady_clock::now();
      // Close succeeds even when ProxyDeath does not arrive in time. The log message checked below
      // is the sign that the budget ran out.
      ASSERT_TRUE(p.close().has_value());
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                3s); // a hang guard, not a timing check
    }
    const bool ran_out =
        !LogCapture::instance()
             .find("lk_services::notification_proxy",
                   "no ProxyDeath before the close budget ran out")
             .empty();
    EXPECT_EQ(ran_out, !row.in_time);
    if (row.in_time) {
      EXPECT_EQ(timeline().back(), "notification_proxy:ProxyDeath");
    } else if (row.answer == NpSim::ShutdownAnswer::Late) {
      // The simulator notices late that the host has gone. Waiting for its line here keeps it out
      // of the next row's timeline.
      EXPECT_TRUE(device.events().wait_for(
          "notification_proxy:closed before ProxyDeath"));
    }
  }
}

TEST_F(ProxyCloseTest, RelaysOnCueAlsoInPieces) {
  auto p = proxy();
  // Reads time out after 5 ms while the pieces come 40 ms apart, so reads end in the middle of a
  // message. The part already received must be kept for the next call.
  p.set_read_timeout(5ms);
  np->relay("com.example.whole");
  np->relay("com.example.pieces", {2, 30, 100}, 40ms);
  std::vector<std::string> names;
  wire::CancelToken token;
  while (names.size() < 2) {
    auto n = p.next_notification(token);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    // An empty result means that no complete notification has arrived yet; the loop simply asks
    // again.
    if (*n)
      names.push_back((*n)->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"com.example.whole",
                                             "com.example.pieces"}));
}

TEST_F(ProxyCloseTest, ADeviceThatStopsReadingCannotHoldACommandUp) {
  np->stop_reading_after(1);
  auto p = proxy();
  // The test sets no write timeout itself, so this is the limit the proxy works with. The cast to
  // a reference throws if the transport is of another type.
  EXPECT_EQ(
      dynamic_cast<wire::TcpTransport &>(p.transport()).write_timeout_ms(),
      1000u);
  ASSERT_TRUE(p.observe("com.example.a").has_value());
  ASSERT_TRUE(device.events().wait_for("notification_proxy:stopped reading"));
  // Up to 400 posts of 256 KiB, 100 MiB in all, are meant to fill the socket buffers on both
  // sides. The first posts may succeed because the kernel still takes them; once it is full, a
  // write has to time out.
  const std::string big(256 * 1024, 'n');
  std::optional<ServiceError> failure;
  for (int i = 0; i < 400 && !failure; ++i) {
    auto r = p.post_notification(big);
    if (!r)
      failure = r.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->is_transport(wire::TransportError::Kind::Io))
      << failure->display();
  // The teardown's Shutdown cannot hang either. It may still fit into buffer
  // space the kernel frees by compacting what the device left unread; then only
  // the wait for ProxyDeath remains, which has its own budget.
  const auto start = std::chrono::steady_clock::now();
  auto closed = p.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            5s); // a hang guard, not a timing check
  // Both outcomes are accepted, but a failure must be an I/O error of the transport.
  if (!closed) {
    EXPECT_TRUE(closed.error().is_transport(wire::TransportError::Kind::Io));
  }
}

TEST_F(ProxyCloseTest, FailedNthCommand) {
  np->fail_command(2);
  auto p = proxy();
  ASSERT_TRUE(p.observe("com.example.a").has_value());
  // The first command is read normally and the connection is reset after it. Waiting for the reset
  // makes the second command's failure certain and not a matter of timing.
  ASSERT_TRUE(device.events().wait_for("notification_proxy:reset"));
  auto r = p.observe("com.example.b");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_transport(wire::TransportError::Kind::Io))
      << r.error().display();
  // The failed command must not have reached the device, so its record holds the first one alone.
  EXPECT_EQ(np->commands(), std::vector<std::string>{"observe com.example.a"});
}

} // namespace
} // namespace lk::services
