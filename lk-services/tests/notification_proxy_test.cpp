/*
 * Drives the notification proxy client over a scripted transport and checks both directions of its
 * framing. Helpers wrap XML or binary property lists in length-prefixed frames, which the tests
 * feed in whole, cut up or malformed. Results are judged by the returned value, by the bytes
 * written and by captured log events, since some outcomes, such as a dropped message, show only in
 * the log. The log capture is shared by the whole process, so the fixture clears it before each
 * test.
 */
#include "lk/services/notification_proxy.hpp"

#include <gtest/gtest.h>

#include "lk/testkit/device_log.hpp"
#include "lk/testkit/memory_transport.hpp"
#include "lk/wire/plist.hpp"

namespace lk::services {
namespace {

using testkit::LogCapture;
using wire::IoError;
using wire::IoKind;
using testkit::MemoryTransport;
using wire::plist::Dictionary;
using wire::plist::Value;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTarget = "lk_services::notification_proxy";

// The length counts the body only, highest byte first, so five bytes of body give 00 00 00 05.
Bytes frame(const Bytes& body) {
  const auto len = static_cast<std::uint32_t>(body.size());
  Bytes out = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The encoder's result is used unchecked, so the values passed in must be encodable.
Bytes xml_frame(const Value& v) {
  auto xml = wire::encode_plist_xml(v);
  return frame(Bytes(xml->begin(), xml->end()));
}

// Commands are sent as XML, but received messages may be binary as well; mixing both kinds of
// frame covers that.
Bytes binary_frame(const Value& v) { return frame(*wire::encode_plist_binary(v)); }

Bytes relay(const std::string& name) {
  return xml_frame(Value(Dictionary{{"Command", "RelayNotification"}, {"Name", name}}));
}

struct Proxy {
  MemoryTransport* t;
  NotificationProxy np;
};

// The raw pointer stays usable after the proxy has taken the transport, and lets a test read what
// was written or make writes fail.
Proxy proxy_over(std::vector<MemoryTransport::Step> steps, std::size_t max_read = 0) {
  auto t = std::make_unique<MemoryTransport>(max_read);
  for (auto& s : steps) t->then(std::move(s));
  MemoryTransport* raw = t.get();
  return Proxy{raw, NotificationProxy(std::move(t))};
}

class NotificationProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }
};

TEST_F(NotificationProxyTest, CommandsAreXmlFramesOfCommandThenName) {
  auto p = proxy_over({});
  // No command has been sent yet, so the one-second read time-out must come from the constructor.
  EXPECT_EQ(p.t->read_timeout(), std::optional<std::chrono::nanoseconds>(std::chrono::seconds(1)));
  ASSERT_TRUE(p.np.observe("com.example.a").has_value());
  ASSERT_TRUE(p.np.post_notification("com.example.b").has_value());
  ASSERT_TRUE(p.np.send_command("Shutdown", std::nullopt).has_value());

  const Bytes& w = p.t->written();
  std::vector<Dictionary> sent;
  // Walks the written bytes frame by frame: read four bytes of length, decode that many, then step
  // over both. A wrong length would throw the walk out of step and spoil the frames after it.
  for (std::size_t at = 0; at < w.size();) {
    const std::size_t len = (std::size_t{w[at]} << 24) | (std::size_t{w[at + 1]} << 16) |
                            (std::size_t{w[at + 2]} << 8) | w[at + 3];
    std::string body(w.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     w.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
    EXPECT_TRUE(body.starts_with("<?xml")) << body;
    sent.push_back(*wire::decode_plist(body, wire::plist::kMessageLimit)->as_dictionary());
    at += 4 + len;
  }
  ASSERT_EQ(sent.size(), 3u);
  // The keys are checked by position first, because the order of Command and Name is part of what
  // is tested.
  EXPECT_EQ(sent[0].entries()[0].key, "Command");
  EXPECT_EQ(sent[0].entries()[1].key, "Name");
  EXPECT_EQ(sent[0], (Dictionary{{"Command", "ObserveNotification"}, {"Name", "com.example.a"}}));
  EXPECT_EQ(sent[1], (Dictionary{{"Command", "PostNotification"}, {"Name", "com.example.b"}}));
  EXPECT_EQ(sent[2], (Dictionary{{"Command", "Shutdown"}}));
  EXPECT_EQ(LogCapture::instance().find(kTarget, "notification posted").size(), 1u);

  p.t->fail_writes(IoError::custom(IoKind::BrokenPipe, "broken pipe"));
  auto failed = p.np.post_notification("com.example.c");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "I/O error: broken pipe");
  // The count is still one from the earlier post: a notification is logged as posted only after
  // its frame was written.
  EXPECT_EQ(LogCapture::instance().find(kTarget, "notification posted").size(), 1u);
}

TEST_F(NotificationProxyTest, AFrameSplitAcrossTimeoutsYieldsNothingUntilItsLastByte) {
  const Bytes a = relay("com.example.first");
  const Bytes b = binary_frame(
      Value(Dictionary{{"Command", "RelayNotification"}, {"Name", "com.example.second"}}));
  // The first frame is cut after 2 bytes, inside the header, after 9, five bytes into the body,
  // and before its last byte. A time-out follows each cut, and the second frame arrives whole.
  auto p = proxy_over({Bytes(a.begin(), a.begin() + 2), MemoryTransport::TimedOut{},
                       Bytes(a.begin() + 2, a.begin() + 9), MemoryTransport::TimedOut{},
                       Bytes(a.begin() + 9, a.end() - 1), MemoryTransport::TimedOut{},
                       Bytes(a.end() - 1, a.end()), b});
  wire::CancelToken token;
  int nothing = 0;
  std::vector<std::string> names;
  while (names.size() < 2) {
    auto r = p.np.next_notification(token);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    if (*r)
      names.push_back((*r)->name);
    else
      ++nothing;
  }
  // One empty result for each of the three time-outs; the call that gets the last byte returns the
  // name at once.
  EXPECT_EQ(nothing, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"com.example.first", "com.example.second"}));
  // Both frames are finished, so no half-read state may be left behind.
  EXPECT_FALSE(p.np.in_frame());
}

TEST_F(NotificationProxyTest, MessagesAreSortedIntoNamesDropsAndErrors) {
  struct Row {
    const char* name;
    Bytes frame;
    std::string error;  // empty: dropped
    std::string command;
  };
  const Row rows[] = {
      {"array", xml_frame(Value(wire::plist::Array{})),
       "unexpected service reply: notification_proxy sent a non-dictionary", ""},
      {"ProxyDeath", binary_frame(Value(Dictionary{{"Command", "ProxyDeath"}})),
       "unexpected service reply: notification_proxy closed (ProxyDeath)", ""},
      {"integer Name", xml_frame(Value(Dictionary{{"Command", "RelayNotification"}, {"Name", 5}})),
       "unexpected service reply: RelayNotification without a Name", ""},
      {"observe", xml_frame(Value(Dictionary{{"Command", "ObserveNotification"}, {"Name", "x"}})),
       "", "ObserveNotification"},
      {"empty dictionary", xml_frame(Value(Dictionary{})), "", "<none>"},
      {"integer Command", xml_frame(Value(Dictionary{{"Command", 1}})), "", "<none>"},
      {"garbage", frame(Bytes{'h', 'e', 'l', 'l', 'o'}), "not a plist (first bytes: 68656c6c6f)",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture::instance().clear();
    // The second frame shows that a dropped message was consumed to its last byte; otherwise the
    // next call could not return this name.
    auto p = proxy_over({row.frame, relay("com.example.next")});
    auto r = p.np.next_notification(wire::CancelToken());
    if (!row.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), row.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->has_value());
    auto events = LogCapture::instance().find(kTarget, "unexpected notification_proxy message");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields["command"], row.command);
    auto next = p.np.next_notification(wire::CancelToken());
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ((*next)->name, "com.example.next");
  }
}

TEST_F(NotificationProxyTest, FrameLimitIsSixteenMebibytes) {
  // The header bytes 01 00 00 00 mean 16777216, exactly the limit, so the frame must be accepted.
  // The body is filled with spaces, which are no property list, and the error therefore comes from
  // the decoder and not from the length check.
  Bytes at_limit = {0x01, 0x00, 0x00, 0x00};  // 16777216
  at_limit.resize(4 + kProxyFrameLimit, ' ');
  auto ok = proxy_over({at_limit});
  auto r = ok.np.next_notification(wire::CancelToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ServiceError::Kind::Plist);  // read whole, then refused by the codec

  // One byte more is refused from the header alone, so the script supplies no body.
  auto over = proxy_over({Bytes{0x01, 0x00, 0x00, 0x01}});
  auto big = over.np.next_notification(wire::CancelToken());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "frame of 16777217 bytes exceeds the limit of 16777216");
}

TEST_F(NotificationProxyTest, CancelClosedAndIoAreTransportErrors) {
  wire::CancelToken cancelled;
  cancelled.cancel(wire::CancelReason::Shutdown);
  // A complete frame is waiting, yet the cancelled token wins because it is checked before any
  // read.
  auto p = proxy_over({relay("x")});
  EXPECT_TRUE(p.np.next_notification(cancelled).error().is_cancelled());
  auto closed = proxy_over({MemoryTransport::EndOfStream{}});
  EXPECT_TRUE(closed.np.next_notification(wire::CancelToken())
                  .error()
                  .is_transport(wire::TransportError::Kind::Closed));
  auto io = proxy_over({IoError::custom(IoKind::ConnectionReset, "reset")});
  EXPECT_EQ(io.np.next_notification(wire::CancelToken()).error().display(), "I/O error: reset");
}

TEST_F(NotificationProxyTest, CloseDropsNotificationsUntilProxyDeath) {
  // Two late notifications and a time-out come before ProxyDeath. Closing has to pass over all
  // three, and no steps left over shows that it read as far as the last message.
  auto p = proxy_over({relay("late.one"), MemoryTransport::TimedOut{}, relay("late.two"),
                       xml_frame(Value(Dictionary{{"Command", "ProxyDeath"}}))});
  ASSERT_TRUE(p.np.close().has_value());
  EXPECT_EQ(p.t->steps_left(), 0u);
  // Both log lines must be absent: the wait ended on ProxyDeath, and neither on the budget nor on
  // a transport error.
  EXPECT_TRUE(LogCapture::instance()
                  .find(kTarget, "no ProxyDeath before the close budget ran out")
                  .empty());
  EXPECT_TRUE(
      LogCapture::instance().find(kTarget, "notification_proxy ended while closing").empty());

  // A device that closes instead: logged, still a success.
  auto gone = proxy_over({MemoryTransport::EndOfStream{}});
  ASSERT_TRUE(gone.np.close().has_value());
  auto ended = LogCapture::instance().find(kTarget, "notification_proxy ended while closing");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].fields["error"], "connection closed by the peer");

  // Only a failure to send Shutdown is the result.
  auto unsent = proxy_over({});
  // With writes failing, Shutdown never goes out, so closing returns that error without waiting
  // for an answer.
  unsent.t->fail_writes(IoError::custom(IoKind::BrokenPipe, "broken pipe"));
  EXPECT_EQ(unsent.np.close().error().display(), "I/O error: broken pipe");
}

}  // namespace
}  // namespace lk::services
