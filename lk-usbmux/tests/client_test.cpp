/*
 * Tests the usbmuxd client against a simulated daemon on this machine, down to exact request keys
 * and error texts. The fixture starts a fresh simulator and points config at it; a test then
 * scripts answers by message type, makes the call and inspects the result, the recorded requests
 * or the captured log. Answers scripted for one message type are used in the order they were
 * added. The last two tests replace the simulator with a peer that sends a prepared packet slowly,
 * to show what happens to limits and partial packets.
 */
#include "lk/usbmux/client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include "lk/testkit/trickle_peer.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "lk/wire/tcp.hpp"
#include "log_capture.hpp"

namespace lk::usbmux {
namespace {

namespace plist = wire::plist;
using namespace std::chrono_literals;
using testkit::MuxAnswer;
using testkit::MuxDevice;
using testkit::UsbmuxdSim;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::capture();
    sim = UsbmuxdSim::start();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test uses a null
    // sim.
    ASSERT_TRUE(sim);
    config.endpoint = sim->endpoint();
  }
  std::unique_ptr<UsbmuxdSim> sim;
  MuxConfig config;
  wire::CancelToken token;
};

TEST_F(ClientTest, ReadBuidSendsTheFixedKeysInOrder) {
  sim->set_buid("BUID-1");
  auto buid = MuxClient::read_buid(config, wire::Deadline::none(), token);
  ASSERT_TRUE(buid) << buid.error().display();
  EXPECT_EQ(*buid, "BUID-1");
  auto reqs = sim->requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& e : reqs[0].body) keys.push_back(e.key);
  // The whole list is compared, so an added, missing or reordered key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "ProgName", "ClientVersionString", "kLibUSBMuxVersion"}));
  EXPECT_EQ(*reqs[0].body.find("ProgName")->as_string(), "LumenrikDevice");
  EXPECT_EQ(*reqs[0].body.find("ClientVersionString")->as_string(), "morvel 0.1.0");
  EXPECT_EQ(reqs[0].body.find("kLibUSBMuxVersion")->as_integer()->as_i64(), 3);
}

TEST_F(ClientTest, RepliesThatFailTheRequest) {
  struct Row {
    MuxAnswer answer;
    std::string error;
  };
  std::vector<Row> rows;
  rows.push_back({MuxAnswer::result(0), "usbmuxd protocol violation: ReadBUID answered Result 0 without data"});
  // The expected text includes the tag of the request, which is known only after the call; the
  // empty string marks this row for the branch that builds it.
  rows.push_back({MuxAnswer::normal().with_tag(999999), ""});  // text checked below
  rows.push_back({MuxAnswer::reply({{"BUID", plist::Value(5)}}), "usbmuxd protocol violation: ReadBUID reply without a BUID string"});
  rows.push_back({MuxAnswer::reply({{"MessageType", plist::Value("Attached")}}),
                  "usbmuxd protocol violation: unexpected Attached message instead of a reply"});
  // The packet header takes 16 bytes, so 15 is the largest length that is too short.
  rows.push_back({MuxAnswer::raw_bytes(testkit::mux_packet(15, 1, 8, 1, {})),
                  "usbmuxd protocol violation: packet length 15 out of range"});
  // Length 16 is valid and means an empty body, so the check moves on to the version, 2 where 1 is
  // expected.
  rows.push_back({MuxAnswer::raw_bytes(testkit::mux_packet(16, 2, 8, 1, {})),
                  "usbmuxd protocol violation: unexpected packet version 2 message 8"});
  rows.push_back({MuxAnswer::close(), "connection closed by the peer"});
  rows.push_back({MuxAnswer::result(6), "usbmuxd rejected protocol version 1"});
  // The text follows from the result number alone: 12 gives the pair record error although the
  // request was ReadBUID.
  rows.push_back({MuxAnswer::result(12), "pair record storage failed (errno 12)"});
  for (auto& row : rows) {
    sim->script("ReadBUID", row.answer);
    auto got = MuxClient::read_buid(config, wire::Deadline::none(), token);
    ASSERT_FALSE(got);
    if (row.error.empty()) {
      // The simulator recorded the request even though its answer carried another tag, so the real
      // tag can be read back from it.
      const auto tag = sim->requests().back().tag;
      EXPECT_EQ(got.error().display(),
                "usbmuxd protocol violation: reply tag 999999 does not match request tag " + std::to_string(tag));
    } else {
      EXPECT_EQ(got.error().display(), row.error);
    }
  }
}

TEST_F(ClientTest, ReplySplitAcrossReadsAndBinaryBodies) {
  sim->set_buid("split");
  // The first script serves the first call below and the second script the next one, so both body
  // encodings meet a reply that arrives in pieces.
  sim->script("ReadBUID", MuxAnswer::normal().split(40, 20ms));
  sim->script("ReadBUID", MuxAnswer::normal().as_binary().split(1, 0ms));
  // A wide limit, so that the pauses between the pieces do not end in a timeout on a slow machine.
  config.reply_timeout = 10s;
  EXPECT_EQ(MuxClient::read_buid(config, wire::Deadline::none(), token).value(), "split");
  EXPECT_EQ(MuxClient::read_buid(config, wire::Deadline::none(), token).value(), "split");
}

TEST_F(ClientTest, NoReplyInTimeNamesTheWait) {
  sim->script("ReadBUID", MuxAnswer::silent());
  // The call has no deadline, so this limit alone decides and is the one quoted in the message.
  config.reply_timeout = 50ms;
  auto got = MuxClient::read_buid(config, wire::Deadline::none(), token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "usbmuxd unreachable (Timeout): no ReadBUID reply from usbmuxd within 50ms");

  // The connect takes the smaller of its budget and the deadline; the exchange then finds
  // less than 1 ms left, makes one short read and reports a zero wait.
  sim->script("ReadBUID", MuxAnswer::silent());
  // Connecting without a deadline leaves the short budget below to the exchange alone.
  auto conn = connect_endpoint(config, wire::Deadline::none(), token);
  ASSERT_TRUE(conn);
  // Of the 5 s limit and the 500 us deadline the smaller counts. It is under 1 ms, which is why
  // the message says 0ns.
  auto reply = mux_request(**conn, 5s, "ReadBUID", {}, wire::deadline_after(500us), token);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(), "usbmuxd unreachable (Timeout): no ReadBUID reply from usbmuxd within 0ns");
}

// Private keys cross the network in clear to a usbmuxd elsewhere: said once, never for a
// local one.
TEST_F(ClientTest, AUsbmuxdOffThisComputerIsWarnedAboutOnce) {
  const std::string_view warning =
      "usbmuxd is not on this computer: pair records and their private keys cross the network unencrypted";
  // The local connect has to come first: the capture keeps earlier messages, so after the remote
  // attempts this check would find their warning.
  ASSERT_TRUE(connect_endpoint(config, wire::Deadline::none(), token));
  EXPECT_TRUE(testing::capture().with_message(warning).empty());
  MuxConfig remote;
  remote.endpoint = wire::Endpoint::tcp(*wire::SocketAddress::parse("192.0.2.1:27015"));  // documentation range
  // Under 1 ms of budget nothing is sent: tests never reach for an address off this machine.
  for (int i = 0; i < 2; ++i) {
    auto r = connect_endpoint(remote, wire::deadline_after(500us), token);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("no time left to connect"), std::string::npos);
  }
  auto warned = testing::capture().with_message(warning);
  // Both attempts fail for lack of time, yet the warning is there, so it does not depend on a
  // successful connect; the second attempt adds none.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["endpoint"], "192.0.2.1:27015");
}

TEST_F(ClientTest, ConnectFailures) {
  // Under 1 ms of budget: refused before anything else, a local-socket endpoint included.
  auto late = connect_endpoint(config, wire::deadline_after(500us), token);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(),
            "usbmuxd unreachable (Timeout): no time left to connect to usbmuxd at " + sim->endpoint().text());
  MuxConfig unix_config;
  unix_config.endpoint = wire::Endpoint::unix_path("/nonexistent/usbmuxd");
  EXPECT_EQ(connect_endpoint(unix_config, wire::deadline_after(500us), token).error().get<MuxError::Unreachable>()->kind,
            ProblemKind::Timeout);
  auto no_socket = connect_endpoint(unix_config, wire::Deadline::none(), token);
  ASSERT_FALSE(no_socket);
#ifdef _WIN32
  // No local sockets here: the endpoint is refused whatever the path.
  ASSERT_NE(no_socket.error().transport_error(), nullptr);
  EXPECT_EQ(no_socket.error().transport_error()->kind(),
            wire::TransportError::Kind::UnsupportedEndpoint);
  EXPECT_EQ(no_socket.error().display(),
            "endpoint not supported on this platform: UNIX:/nonexistent/usbmuxd");
#else
  // This platform has local sockets: a missing one is refused like a closed port.
  EXPECT_EQ(no_socket.error().get<MuxError::Unreachable>()->kind, ProblemKind::ConnectionRefused);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(no_socket.error().display().starts_with(
      "usbmuxd unreachable (ConnectionRefused): connect UNIX:/nonexistent/usbmuxd: "));
#endif

  // A token of its own, since cancelling the fixture's token would make the later calls in this
  // test fail as well.
  wire::CancelToken cancelled;
  cancelled.cancel(wire::CancelReason::User);
  EXPECT_EQ(connect_endpoint(config, wire::Deadline::none(), cancelled).error().display(), "cancelled");

  // With the simulator stopped nothing listens on its port, while config still points there.
  sim->stop();
  const auto start = base::MonoClock::now();
  auto refused = MuxClient::read_buid(config, wire::Deadline::none(), token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get<MuxError::Unreachable>()->kind, ProblemKind::ConnectionRefused);
  EXPECT_TRUE(refused.error().display().starts_with("usbmuxd unreachable (ConnectionRefused): connect 127.0.0.1:" +
                                                    std::to_string(sim->port()) + ": "))
      << refused.error().display();
  EXPECT_LT(base::MonoClock::now() - start, 1s);  // refused at once, not after the budget

  // config is left alone, so the next read succeeds only if the simulator is back on the same
  // port.
  ASSERT_TRUE(sim->restart());
  EXPECT_TRUE(MuxClient::read_buid(config, wire::Deadline::none(), token));
}

TEST_F(ClientTest, CancelEndsAWaitForAReply) {
  sim->script("ReadBUID", MuxAnswer::silent());
  std::thread canceller([&] {
    // Waiting for the request to arrive puts the cancel after the connect, while the client waits
    // for its reply.
    ASSERT_TRUE(sim->wait_for_requests("ReadBUID", 1));
    token.cancel(wire::CancelReason::User);
  });
  auto got = MuxClient::read_buid(config, wire::Deadline::none(), token);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_cancelled());
}

TEST_F(ClientTest, PairRecords) {
  // An id with no stored record is a success without a value, not an error.
  EXPECT_EQ(MuxClient::read_pair_record(config, "abc", token).value(), std::nullopt);
  const std::vector<std::uint8_t> rec{1, 2, 3};
  ASSERT_TRUE(MuxClient::save_pair_record(config, "abc", 7, rec, token));
  auto back = MuxClient::read_pair_record(config, "abc", token);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(std::vector<std::uint8_t>((*back)->begin(), (*back)->end()), rec);
  // Request 0 is the first read and request 2 the one that reads back, so the save is at index 1.
  auto save = sim->requests()[1];
  std::vector<std::string> keys;
  for (const auto& e : save.body) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "ProgName", "ClientVersionString", "kLibUSBMuxVersion",
                                            "PairRecordID", "PairRecordData", "DeviceID"}));

  // The key is there but its data is empty, and the client treats that like a missing key.
  sim->script("ReadPairRecord", MuxAnswer::reply({{"PairRecordData", plist::Value(plist::Data{})}}));
  EXPECT_EQ(MuxClient::read_pair_record(config, "abc", token).error().display(),
            "usbmuxd protocol violation: ReadPairRecord reply without PairRecordData");

  // An empty text stands for success, which here covers any reply that is not a Result. Results 3
  // and 4 become a refused port whatever the request was, and a save has no port, hence the 0.
  const std::pair<MuxAnswer, std::string> saves[] = {
      {MuxAnswer::result(9), "pair record storage failed (errno 9)"},
      {MuxAnswer::result(4), "device refused port 0"},
      {MuxAnswer::result(3), "device refused port 0"},
      {MuxAnswer::reply({{"Anything", plist::Value(1)}}), ""},
  };
  for (const auto& [answer, text] : saves) {
    sim->script("SavePairRecord", answer);
    auto got = MuxClient::save_pair_record(config, "abc", 7, rec, token);
    EXPECT_EQ(got ? std::string() : got.error().display(), text);
  }
}

TEST_F(ClientTest, ConnectTunnelsToTheDevicePort) {
  sim->attach(MuxDevice{});
  // The device side echoes once: it receives up to 64 bytes and sends the same bytes back, which
  // shows that the tunnel carries data both ways.
  sim->on_connect(1, 62078, [](auto fd) {
    char buf[64];
#ifdef _WIN32
    const auto s = static_cast<SOCKET>(fd);
    const int n = ::recv(s, buf, sizeof buf, 0);
    if (n > 0) (void)::send(s, buf, n, 0);
#else
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test process.
    if (n > 0) (void)!::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
#endif
  });
  auto tunnel = MuxClient::connect(config, 1, 62078, token);
  ASSERT_TRUE(tunnel) << tunnel.error().display();
  // The port travels in network byte order inside the integer: 62078 is 0xF27E, and with its bytes
  // swapped 0x7EF2, which is 32498.
  EXPECT_EQ(sim->requests().back().body.find("PortNumber")->as_integer()->as_i64(), 32498);
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE((*tunnel)->write_all(hello));
  std::uint8_t back[2];
  ASSERT_TRUE((*tunnel)->read_exact(back));
  EXPECT_EQ(back[0], 'h');

  // Device 1 is attached but has no handler for port 1234, while device 2 below was never
  // attached; the two cases must give different errors.
  auto refused = MuxClient::connect(config, 1, 1234, token);
  EXPECT_EQ(refused.error().display(), "device refused port 1234");
  EXPECT_EQ(MuxClient::connect(config, 2, 62078, token).error().display(), "device not attached");
  // Connect expects a plain Result, so a dictionary of any other shape is a protocol violation,
  // even for a port that worked before.
  sim->script("Connect", MuxAnswer::reply({{"X", plist::Value(1)}}));
  EXPECT_EQ(MuxClient::connect(config, 1, 62078, token).error().display(),
            "usbmuxd protocol violation: Connect answered with data");
}

TEST_F(ClientTest, ListDevicesSkipsBadEntries) {
  MuxDevice usb;
  MuxDevice net;
  // The second device gets its own id and serial, so that the simulator lists it next to the
  // default one.
  net.device_id = 9;
  net.serial = "net-serial";
  net.connection_type = "Network";
  sim->attach(usb);
  sim->attach(net);
  auto list = MuxClient::list_devices(config, wire::deadline_after(5s), token);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].udid.normalized, "00008030-001A2B3C4D5E6F70");
  EXPECT_EQ((*list)[1].connection, ConnectionType::network());

  // Cleared so that the exact count below covers only the next call.
  testing::capture().clear();
  // One valid entry and one string: the string is logged and skipped, and the valid device is
  // still returned.
  sim->script("ListDevices", MuxAnswer::reply({{"DeviceList", plist::Value(plist::Array{
                                                                  plist::Value(usb.attached_message()),
                                                                  plist::Value("not a device")})}}));
  auto partial = MuxClient::list_devices(config, wire::Deadline::none(), token);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size(), 1u);
  auto skipped = testing::capture().with_message("skipping a DeviceList entry");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["error"], "usbmuxd protocol violation: DeviceList entry is not a dictionary");
  EXPECT_EQ(skipped[0].target, "lk_usbmux::client");

  // Unlike one bad entry, a reply without the list fails the whole call.
  sim->script("ListDevices", MuxAnswer::reply({{"Devices", plist::Value(1)}}));
  EXPECT_EQ(MuxClient::list_devices(config, wire::Deadline::none(), token).error().display(),
            "usbmuxd protocol violation: ListDevices reply without DeviceList");
  sim->script("ListDevices", MuxAnswer::result(0));
  EXPECT_EQ(MuxClient::list_devices(config, wire::Deadline::none(), token).error().display(),
            "usbmuxd protocol violation: ListDevices answered Result 0 without data");
}

TEST_F(ClientTest, ListenEvents) {
  sim->attach(MuxDevice{});
  auto listener = MuxClient::listen(config, token);
  ASSERT_TRUE(listener) << listener.error().display();
  // Returns the next whole event, trying up to 50 slices of 200 ms, so about 10 s in all. An error
  // or a stream that stays quiet comes back as a named Ignored event, which makes the caller's
  // comparison fail instead of leaving the test hanging.
  auto next = [&]() -> MuxEvent {
    for (int i = 0; i < 50; ++i) {
      auto ev = read_mux_event(*listener, token, 200ms);
      EXPECT_TRUE(ev) << ev.error().display();
      if (!ev) return MuxEvent{MuxEvent::Ignored{"error"}};
      if (*ev) return std::move(**ev);
    }
    return MuxEvent{MuxEvent::Ignored{"none"}};
  };
  ASSERT_TRUE(next().get<MuxEvent::Attached>());  // devices present at Listen time

  testing::capture().clear();
  sim->detach(1);
  sim->notify_paired(4);
  // Three unusable events: a Detached without a device id, one without a message type, and an
  // Attached with nothing but an id. Each must come back as Ignored with its message type, empty
  // where there is none, and leave the stream usable for the next.
  sim->push_event({{"MessageType", plist::Value("Detached")}});
  sim->push_event({{"DeviceID", plist::Value(1)}});
  sim->push_event({{"MessageType", plist::Value("Attached")}, {"DeviceID", plist::Value(1)}});
  EXPECT_EQ(base::describe_string(next()), "Detached(1)");
  EXPECT_EQ(base::describe_string(next()), "Paired(4)");
  EXPECT_EQ(base::describe_string(next()), "Ignored(\"Detached\")");
  EXPECT_EQ(base::describe_string(next()), "Ignored(\"\")");
  EXPECT_EQ(base::describe_string(next()), "Ignored(\"Attached\")");
  EXPECT_EQ(testing::capture().with_message("skipping an unknown or malformed usbmuxd event").size(), 3u);

  // An event split over reads comes whole from a later call.
  const auto packet = testkit::mux_plist_packet(MuxDevice{}.attached_message(), 0);
  // The first 20 bytes are the 16-byte header and 4 bytes of the body, so the length is known but
  // the packet is not complete.
  sim->push_raw(std::span(packet).first(20));
  auto none = read_mux_event(*listener, token, 0ns);  // raised to 1 ms
  ASSERT_TRUE(none);
  // A partial packet counts as no event yet, not as an error, and its bytes stay with the
  // listener.
  EXPECT_FALSE(*none);
  sim->push_raw(std::span(packet).subspan(20));
  EXPECT_TRUE(next().get<MuxEvent::Attached>());

  // The length of 16 + 5 matches the data, so the packet itself is well formed and only its body
  // fails to parse. That ends in an error, unlike the readable but unusable events above.
  sim->push_raw(testkit::mux_packet(16 + 5, 1, 8, 0, std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  // An empty result only means that the slice ran out, so the loop reads on until an event or an
  // error comes.
  auto bad = read_mux_event(*listener, token, 1s);
  while (bad && !*bad) bad = read_mux_event(*listener, token, 1s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), MuxError::Kind::Plist);

  sim->script("Listen", MuxAnswer::result(6));
  EXPECT_EQ(MuxClient::listen(config, token).error().display(), "usbmuxd rejected protocol version 1");
}

// usbmuxd trickling its reply one byte every 100 ms: the reply's limit holds, where the read
// loop used to go on for as long as bytes kept coming. The Listen stream keeps its place too.
TEST(TrickledReply, TheReplyLimitHoldsAgainstAPeerThatTrickles) {
  // The content hardly matters because it must not arrive whole: at one byte every 100 ms, a 300
  // ms limit lets through about three bytes, fewer than the header has.
  auto reply = testkit::mux_plist_packet(
      plist::Dictionary{{"MessageType", plist::Value("Result")}, {"Number", plist::Value(0)}}, 1);
  testkit::TricklePeer peer(reply);
  MuxConfig config;
  config.endpoint = wire::Endpoint::tcp(wire::SocketAddress::v4({127, 0, 0, 1}, peer.port()));
  config.reply_timeout = 300ms;
  auto buid = MuxClient::read_buid(config, wire::Deadline::none(), wire::CancelToken());
  ASSERT_FALSE(buid);
  EXPECT_EQ(buid.error().display(), "usbmuxd unreachable (Timeout): no ReadBUID reply from usbmuxd within 300ms")
      << buid.error().display();
  // The peer still had bytes to send, so the limit ended the wait and not the end of the packet.
  EXPECT_LT(peer.sent(), peer.total());
}

TEST(TrickledReply, AListenWaitEndsWithItsSliceAndKeepsThePartialPacket) {
  auto event = testkit::mux_plist_packet(MuxDevice{}.attached_message(), 0);
  // At 2 ms a byte, a 50 ms slice brings about 25 bytes, which is past the header but well short
  // of the whole event.
  testkit::TricklePeer peer(event, 2ms);
  wire::CancelToken token;
  auto t = wire::TcpTransport::connect(
      wire::Endpoint::tcp(wire::SocketAddress::v4({127, 0, 0, 1}, peer.port())), 5s, token);
  ASSERT_TRUE(t) << t.error().display();
  // The listener is put together by hand, without a Listen request, because this peer only sends
  // its prepared bytes and would answer nothing.
  auto listener = std::make_optional(MuxListener{PacketReader{}, std::move(*t)});
  auto first = read_mux_event(*listener, token, 50ms);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(*first) << "the event cannot be whole within the slice";
  std::optional<MuxEvent> got;
  // Each call continues from the bytes the PacketReader already holds. If a slice dropped them,
  // the next read would start in the middle of the packet and the event would never be complete.
  while (!got) {
    auto next = read_mux_event(*listener, token, 50ms);
    ASSERT_TRUE(next) << next.error().display();
    got = std::move(*next);
  }
  EXPECT_TRUE(got->get<MuxEvent::Attached>());
}

}  // namespace
}  // namespace lk::usbmux
