#include "lk/wire/tcp.hpp"

#ifdef _WIN32
#include <winsock2.h>
// windows.h after Winsock, which it would otherwise shadow with the old one.
#include <windows.h>
#else
#include <sys/syscall.h>
#include <sys/un.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "lk/base/describe.hpp"
#include "lk/testkit/trickle_peer.hpp"
#include "lk/wire/frame.hpp"
#include "test_socket.hpp"

namespace lk::wire {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes tcp_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

using test::Sock;

void send_raw(NativeSocket s, std::span<const std::uint8_t> bytes) {
  ASSERT_TRUE(test::send_all(s, bytes));
}

Result<Bytes, TransportError> read_one_frame(FrameReader& r, Transport& t) {
  for (;;) {
    auto got = read_frame(r, t);
    if (!got) return make_unexpected(got.error());
    if (*got) return std::move(**got);
  }
}

#ifndef _WIN32
// Whether the thread `tid` of this process is blocked in poll() at this moment.
bool waiting_in_poll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return false;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

// Runs `io` on another thread and cancels `token` once, when the I/O waits in poll(). The
// waker ends only I/O pending at that moment (callers check their token between calls), so
// that is what is tested, without a second chance: a lost wake shows as an I/O still
// running 5 s later (a cancelled one ends in milliseconds); it is then cancelled again only
// so that the test can finish.
template <class Fn>
auto run_and_cancel(Fn io, const CancelToken& token) {
  std::atomic<pid_t> tid{0};
  auto outcome = std::async(std::launch::async, [&] {
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    return io();
  });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (tid.load() == 0 || !waiting_in_poll(tid.load())) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ADD_FAILURE() << "the I/O never waited";
      break;
    }
    std::this_thread::sleep_for(1ms);  // no event tells when a thread enters poll()
  }
  token.cancel(CancelReason::User);
  if (outcome.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the single cancel did not end the I/O";
    while (outcome.wait_for(20ms) != std::future_status::ready) token.cancel(CancelReason::User);
  }
  return outcome.get();
}
#else
// Runs `io` on another thread and cancels `token` until the I/O ends. Nothing here tells when a
// thread has entered its receive, and a wake before that finds nothing pending to cancel, so the
// cancel is repeated; the I/O has no time-out of its own, so only a wake can end it.
template <class Fn>
auto run_and_cancel(Fn io, const CancelToken& token) {
  auto outcome = std::async(std::launch::async, [&] { return io(); });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  do {
    token.cancel(CancelReason::User);
    if (std::chrono::steady_clock::now() >= give_up) {
      ADD_FAILURE() << "cancels did not end the I/O";
      break;
    }
  } while (outcome.wait_for(20ms) != std::future_status::ready);
  return outcome.get();
}
#endif

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint16_t port = 0;
    listener_ = test::bind_loopback(port);
    ASSERT_TRUE(listener_.valid());
    endpoint_ = Endpoint::tcp(SocketAddress::v4({127, 0, 0, 1}, port));
  }

  std::unique_ptr<TcpTransport> connect(const CancelToken& token = CancelToken{}) {
    auto t = TcpTransport::connect(endpoint_, 2s, token);
    EXPECT_TRUE(t) << t.error().display();
    return t ? std::move(*t) : nullptr;
  }
  Sock accept() { return test::accept_from(listener_); }

  Sock listener_;
  Endpoint endpoint_ = Endpoint::default_usbmuxd();
};

TEST_F(Loopback, ConnectsAndExchangesFrames) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto server = TcpTransport::adopt(accept().release());
  ASSERT_TRUE(server) << server.error().display();

  EXPECT_EQ(client->description(), "tcp " + endpoint_.text());
  EXPECT_EQ(client->peer(), endpoint_);
  EXPECT_EQ(client->read_timeout_ms(), 1000u);
  EXPECT_EQ(client->write_timeout_ms(), 30000u);
  const std::string d = base::describe_string(*client);
  EXPECT_TRUE(d.starts_with("TcpTransport { stream: Socket(")) << d;
  EXPECT_NE(d.find("waker: SocketWaker { stream: Socket("), std::string::npos) << d;

  ASSERT_TRUE(write_frame(*client, tcp_bytes("<plist>ping</plist>")));
  FrameReader sr(1024);
  auto got = read_one_frame(sr, **server);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, tcp_bytes("<plist>ping</plist>"));

  ASSERT_TRUE(write_frame(**server, tcp_bytes("pong")));
  FrameReader cr(1024);
  auto back = read_one_frame(cr, *client);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tcp_bytes("pong"));
}

TEST_F(Loopback, ReadTimeOutsInsideAFrameResumeWhereTheyStopped) {
  auto client = connect();
  ASSERT_TRUE(client);
  Sock peer = accept();
  ASSERT_TRUE(client->set_read_timeout(20ms));
  FrameReader r(1024);

  auto idle = read_frame(r, *client);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle) << "no data within the time-out is nothing yet";

  const Bytes f = frame_of("resumed body");
  send_raw(peer.get(), std::span(f).first(2));
  while (!r.in_frame()) {
    auto pass = read_frame(r, *client);
    ASSERT_TRUE(pass);
    ASSERT_FALSE(*pass);
  }
  send_raw(peer.get(), std::span(f).subspan(2, 5));
  auto mid = read_frame(r, *client);  // the body is now short of bytes
  ASSERT_TRUE(mid);
  EXPECT_FALSE(*mid);
  send_raw(peer.get(), std::span(f).subspan(7));
  auto body = read_one_frame(r, *client);
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, tcp_bytes("resumed body"));
}

TEST_F(Loopback, CancelEndsABlockedReadAndTheConnectionStaysUsable) {
  CancelToken request;
  auto client = connect(request);
  ASSERT_TRUE(client);
  Sock peer = accept();
  ASSERT_TRUE(client->set_read_timeout(std::nullopt));
  FrameReader r(1024);
  // Two header bytes already read when the cancel comes: the frame must survive it.
  const Bytes f = frame_of("after the cancel");
  send_raw(peer.get(), std::span(f).first(2));

  auto got = run_and_cancel([&] { return read_one_frame(r, *client); }, request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TransportError::Kind::Cancelled);
  EXPECT_TRUE(r.in_frame());

  // Clean-up runs under a fresh token on the same connection.
  CancelToken cleanup;
  client->attach_cancel(cleanup);
  send_raw(peer.get(), std::span(f).subspan(2));
  auto body = read_one_frame(r, *client);
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, tcp_bytes("after the cancel"));
}

TEST_F(Loopback, WakeWithNothingPendingLeavesLaterReadsAlone) {
  auto client = connect();
  ASSERT_TRUE(client);
  Sock peer = accept();
  CancelToken gone;
  gone.cancel(CancelReason::Shutdown);
  client->attach_cancel(gone);  // wakes at once, with nothing to end
  client->waker()->wake();
  const Bytes f = frame_of("still here");
  send_raw(peer.get(), f);
  ASSERT_TRUE(client->set_read_timeout(std::nullopt));
  FrameReader r(1024);
  auto body = read_one_frame(r, *client);
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, tcp_bytes("still here"));
}

// The waker ends only I/O pending when it fires, so a cancel that lands between two reads of
// one operation (nothing pending) must be seen by the next read through the operation's token,
// not left to the read's time-out. Once the operation is over, the connection serves the next.
TEST_F(Loopback, ACancelBetweenTwoOperationsEndsTheNextOneAtOnce) {
  enum class Op { Read, Write };
  for (Op op : {Op::Read, Op::Write}) {
    SCOPED_TRACE(op == Op::Read ? "read" : "write");
    CancelToken request;
    auto client = connect(request);
    ASSERT_TRUE(client);
    Sock peer = accept();
    // Long enough that a lost cancel shows as a time-out rather than a hang.
    ASSERT_TRUE(client->set_read_timeout(3s));
    std::uint8_t buf[16];
    {
      CancelScope scope(*client, request);
      send_raw(peer.get(), tcp_bytes("ab"));
      auto first = client->read(buf);
      ASSERT_TRUE(first) << first.error().display();
      request.cancel(CancelReason::User);  // nothing pending: the wake itself is stale
      const Bytes more = tcp_bytes("cd");
      auto next = op == Op::Read ? client->read(buf) : client->write(more);
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().kind, IoKind::Aborted) << next.error().display();
    }
    CancelToken cleanup;
    client->attach_cancel(cleanup);
    CancelScope scope(*client, cleanup);
    send_raw(peer.get(), tcp_bytes("cd"));
    auto later = client->read(buf);
    ASSERT_TRUE(later) << later.error().display();
    EXPECT_EQ(*later, 2u);
  }
}

TEST_F(Loopback, CancelEndsABlockedWriteAsAnIoError) {
  CancelToken token;
  auto client = connect(token);
  ASSERT_TRUE(client);
  Sock peer = accept();  // never reads, so the send buffer fills
  ASSERT_TRUE(client->set_write_timeout(std::nullopt));
  const Bytes big(16 * 1024 * 1024, 0xAB);
  auto r = run_and_cancel([&] { return write_frame(*client, big); }, token);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), TransportError::Kind::Io);
  EXPECT_EQ(r.error().io_error()->kind, IoKind::Aborted);
}

#ifdef _WIN32
// Wine names itself through an export of its ntdll that Windows' has not.
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
bool under_wine() { return false; }
#endif

TEST_F(Loopback, WriteTimeOutEndsAStuckWrite) {
  if (under_wine())
    GTEST_SKIP() << "wine can leave a blocking send() waiting past its SO_SNDTIMEO time-out "
                    "(seen stuck inside send() about one run in three on a loaded machine)";
  auto client = connect();
  ASSERT_TRUE(client);
  Sock peer = accept();
  ASSERT_TRUE(client->set_write_timeout(50ms));
  const Bytes big(16 * 1024 * 1024, 0xCD);
  auto r = write_frame(*client, big);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), TransportError::Kind::Io);
  // A send time-out: POSIX sees the poll run out, Windows' SO_SNDTIMEO reports a time-out.
  const IoKind kind = r.error().io_error()->kind;
  EXPECT_TRUE(kind == IoKind::WouldBlock || kind == IoKind::TimedOut) << r.error().display();
}

TEST_F(Loopback, PeerClosingIsClosed) {
  auto client = connect();
  ASSERT_TRUE(client);
  {
    Sock peer = accept();
    send_raw(peer.get(), frame_of("whole"));
    const Bytes cut = frame_of("cut short");
    send_raw(peer.get(), std::span(cut).first(2));
  }
  ASSERT_TRUE(client->set_read_timeout(std::nullopt));
  FrameReader r(1024);
  auto whole = read_one_frame(r, *client);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, tcp_bytes("whole"));
  auto cut = read_one_frame(r, *client);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), TransportError::Kind::Closed);
  EXPECT_TRUE(is_disconnect(cut.error()));
}

TEST_F(Loopback, TimeoutsAreSetInWholeMilliseconds) {
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->set_read_timeout(1500us));
  EXPECT_EQ(client->read_timeout_ms(), 2u);
  auto zero = client->set_read_timeout(0ns);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text, "cannot set a 0 duration timeout");
  EXPECT_EQ(client->read_timeout_ms(), 2u) << "a refused time-out leaves the old one";
  ASSERT_TRUE(client->set_read_timeout(std::nullopt));
  EXPECT_EQ(client->read_timeout_ms(), 0u);
}

TEST(Connect, RefusedLoopbackPortFailsAtOnce) {
  std::uint16_t port = 0;
  Sock s = test::bind_loopback(port, false);
  ASSERT_NE(port, 0);
  s.reset();  // bound, never listening, now closed: nothing answers on the port
  const auto start = std::chrono::steady_clock::now();
  auto t = TcpTransport::connect(Endpoint::tcp(SocketAddress::v4({127, 0, 0, 1}, port)), 2s,
                                 CancelToken{});
  // For the record, not asserted: Windows takes about 2 s here when SYN retries stay on.
  RecordProperty("refused_connect_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
  ASSERT_FALSE(t);
  ASSERT_EQ(t.error().kind(), TransportError::Kind::Io);
  EXPECT_EQ(t.error().io_error()->kind, IoKind::ConnectionRefused);
}

TEST(Connect, CancelledTokenIsRefusedBeforeConnecting) {
  CancelToken t;
  t.cancel(CancelReason::User);
  auto r = TcpTransport::connect(Endpoint::default_usbmuxd(), 2s, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Cancelled);
}

#ifndef _WIN32
class LocalSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lk-wire-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/usbmuxd";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string path_;
};

TEST_F(LocalSocket, UnixEndpointConnectsToThePath) {
  Sock listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  auto ep = parse_endpoint("UNIX:" + path_);
  ASSERT_TRUE(ep);
  auto client = TcpTransport::connect(*ep, 2s, CancelToken{});
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ((*client)->description(), "unix " + path_);
  auto server = TcpTransport::adopt(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  ASSERT_TRUE(write_frame(**client, tcp_bytes("over a local socket")));
  FrameReader r(1024);
  auto got = read_one_frame(r, **server);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, tcp_bytes("over a local socket"));
}

TEST_F(LocalSocket, MissingPathIsNotFound) {
  auto client = TcpTransport::connect(Endpoint::unix_path(path_), 2s, CancelToken{});
  ASSERT_FALSE(client);
  ASSERT_EQ(client.error().kind(), TransportError::Kind::Io);
  EXPECT_EQ(client.error().io_error()->kind, IoKind::NotFound);
}

TEST(SocketPair, AdoptedEndsCarryFramesAndHonourCancel) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto a = TcpTransport::adopt(fds[0]);
  auto b = TcpTransport::adopt(fds[1]);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(write_frame(**a, tcp_bytes("one")));
  FrameReader r(16);
  auto got = read_one_frame(r, **b);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, tcp_bytes("one"));

  CancelToken token;
  (*b)->attach_cancel(token);
  ASSERT_TRUE((*b)->set_read_timeout(std::nullopt));
  auto cancelled = run_and_cancel([&] { return read_one_frame(r, **b); }, token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), TransportError::Kind::Cancelled);
}

#endif  // _WIN32

}  // namespace
}  // namespace lk::wire

namespace lk::wire {
namespace {

// A peer that sends one byte every 100 ms cannot stretch a read past its deadline, and the
// bytes read so far are kept for the next call.
TEST(TrickledFrame, TheReadDeadlineEndsTheFillLoopAndKeepsItsPlace) {
  testkit::TricklePeer peer({0, 0, 0, 4, 'a', 'b', 'c', 'd'});
  auto t = TcpTransport::connect(Endpoint::tcp(SocketAddress::v4({127, 0, 0, 1}, peer.port())),
                                 std::chrono::seconds(5), CancelToken());
  ASSERT_TRUE(t) << t.error().display();
  ASSERT_TRUE((*t)->set_read_timeout(std::chrono::seconds(1)));
  FrameReader reader(1024);
  {
    ReadDeadlineScope limit(**t, base::MonoClock::now() + std::chrono::milliseconds(250));
    auto first = read_frame(reader, **t);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_FALSE(first->has_value()) << "the frame cannot be complete by the deadline";
    EXPECT_LT(peer.sent(), peer.total());
  }
  EXPECT_FALSE((*t)->read_deadline().has_value());
  std::optional<std::vector<std::uint8_t>> body;
  while (!body) {
    auto next = read_frame(reader, **t);
    ASSERT_TRUE(next) << next.error().display();
    body = std::move(*next);
  }
  EXPECT_EQ(*body, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
}

}  // namespace
}  // namespace lk::wire

#ifdef _WIN32
namespace lk::wire {
namespace {

using namespace std::chrono_literals;
using test::Sock;

// Starts from zero: some systems write only one byte for a boolean option.
DWORD dword_option(NativeSocket s, int level, int name) {
  DWORD v = 0;
  int len = sizeof v;
  if (::getsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<char*>(&v), &len) != 0)
    ADD_FAILURE() << "getsockopt " << name << " failed with " << ::WSAGetLastError();
  return v;
}

bool inheritable(NativeSocket s) {
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

class WindowsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint16_t port = 0;
    listener_ = test::bind_loopback(port);
    ASSERT_TRUE(listener_.valid());
    auto t = TcpTransport::connect(Endpoint::tcp(SocketAddress::v4({127, 0, 0, 1}, port)), 2s,
                                   CancelToken{});
    ASSERT_TRUE(t) << t.error().display();
    client_ = std::move(*t);
    peer_ = test::accept_from(listener_);
    ASSERT_TRUE(peer_.valid());
  }

  Sock listener_;
  std::unique_ptr<TcpTransport> client_;
  Sock peer_;
};

TEST_F(WindowsSocket, OptionsAreSetOnTheConnectedSocket) {
  const NativeSocket s = client_->native_handle();
  EXPECT_EQ(dword_option(s, IPPROTO_TCP, TCP_NODELAY), 1u);
  EXPECT_EQ(dword_option(s, SOL_SOCKET, SO_KEEPALIVE), 1u);
  EXPECT_EQ(dword_option(s, SOL_SOCKET, SO_RCVTIMEO), 1000u);
  EXPECT_EQ(dword_option(s, SOL_SOCKET, SO_SNDTIMEO), 30000u);
  // The keep-alive timing reads back (in seconds) only where the system offers these options;
  // older Windows and wine refuse them with WSAENOPROTOOPT.
  constexpr int kKeepIdle = 3, kKeepInterval = 17;
  DWORD idle = 0;
  int len = sizeof idle;
  if (::getsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, kKeepIdle, reinterpret_cast<char*>(&idle),
                   &len) == 0) {
    EXPECT_EQ(idle, 30u);
    EXPECT_EQ(dword_option(s, IPPROTO_TCP, kKeepInterval), 5u);
  } else {
    EXPECT_EQ(::WSAGetLastError(), WSAENOPROTOOPT);
  }
  ASSERT_TRUE(client_->set_read_timeout(1500us));
  EXPECT_EQ(dword_option(s, SOL_SOCKET, SO_RCVTIMEO), 2u);
  ASSERT_TRUE(client_->set_write_timeout(std::nullopt));
  EXPECT_EQ(dword_option(s, SOL_SOCKET, SO_SNDTIMEO), 0u);
}

TEST_F(WindowsSocket, SocketsAreNotInheritedByChildProcesses) {
  EXPECT_FALSE(inheritable(client_->native_handle()));
  // accept() hands out inheritable sockets; adopting one takes that away.
  Sock accepted = std::move(peer_);
  EXPECT_TRUE(inheritable(accepted.get()));
  auto server = TcpTransport::adopt(accepted.release());
  ASSERT_TRUE(server) << server.error().display();
  EXPECT_FALSE(inheritable((*server)->native_handle()));
}

TEST_F(WindowsSocket, WakeEndsABlockedReceiveWithTheCancelError) {
  ASSERT_TRUE(client_->set_read_timeout(std::nullopt));
  std::uint8_t buf[8];
  auto outcome = std::async(std::launch::async, [&] { return client_->read(buf); });
  // A wake cancels only a receive already pending, so it is repeated until one lands.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  do {
    client_->waker()->wake();
    if (std::chrono::steady_clock::now() >= give_up) {
      ADD_FAILURE() << "wakes did not end the receive";
      ASSERT_TRUE(test::send_all(peer_.get(), std::vector<std::uint8_t>{1}));
      break;
    }
  } while (outcome.wait_for(20ms) != std::future_status::ready);
  auto r = outcome.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::Aborted) << r.error().display();
  EXPECT_TRUE(r.error().code == ERROR_OPERATION_ABORTED || r.error().code == WSAEINTR)
      << r.error().code;
  EXPECT_EQ(classify_read_error(r.error()).error->kind(), TransportError::Kind::Cancelled);

  // The cancelled receive took nothing: the next one reads what the peer sends.
  ASSERT_TRUE(test::send_all(peer_.get(), std::vector<std::uint8_t>{'o', 'k'}));
  auto next = client_->read(buf);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(*next, 2u);
}

// The socket's own time-out is what bounds a receive here, so a read deadline must shorten it.
TEST_F(WindowsSocket, ReadDeadlineShortensTheReceiveTimeOut) {
  ASSERT_TRUE(client_->set_read_timeout(std::chrono::minutes(10)));
  std::uint8_t buf[8];
  {
    ReadDeadlineScope limit(*client_, base::MonoClock::now() + 50ms);
    auto r = client_->read(buf);  // ignoring the deadline would wait ten minutes
    ASSERT_FALSE(r);
    EXPECT_EQ(classify_read_error(r.error()).action, ReadErrorClass::Action::NoData)
        << r.error().display();
    limit.reset(base::MonoClock::now() - 1ms);
    auto passed = client_->read(buf);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().kind, IoKind::WouldBlock);
  }
  ASSERT_TRUE(test::send_all(peer_.get(), std::vector<std::uint8_t>{'x'}));
  auto later = client_->read(buf);
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(dword_option(client_->native_handle(), SOL_SOCKET, SO_RCVTIMEO), 600000u);
}

TEST(WindowsEndpoint, UnixEndpointParsesButEveryConnectionFails) {
  for (std::string_view text : {"UNIX:/var/run/usbmuxd", "unix:/var/run/usbmuxd"}) {
    auto ep = parse_endpoint(text);
    ASSERT_TRUE(ep) << text;
    ASSERT_TRUE(ep->is_unix());
    EXPECT_EQ(ep->text(), "UNIX:/var/run/usbmuxd");
    auto t = TcpTransport::connect(*ep, 2s, CancelToken{});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), TransportError::Kind::UnsupportedEndpoint);
    EXPECT_EQ(t.error().display(),
              "endpoint not supported on this platform: UNIX:/var/run/usbmuxd");
  }
}

}  // namespace
}  // namespace lk::wire
#endif  // _WIN32
