// The simulated device reads lockdown requests written by hand, in XML and in binary form, and
// its answers carry what a hand reading expects: a bug shared by the codec's reader and writer
// would otherwise pass every test that talks to the device.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "lk/testkit/device.hpp"
#include "lk/testkit/sock.hpp"

namespace lk::testkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A lockdown frame: the body's length as four big-endian bytes, then the body.
Bytes frame(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool read_exact(int fd, std::uint8_t* out, std::size_t n) { return sock::recv_all(fd, out, n); }

// Sends one request frame on the lockdown connection and returns the reply's body as text;
// empty on any failure. Reads end after 10 s, so a device that never answers fails the test.
std::string exchange(int fd, const Bytes& body) {
  const Bytes f = frame(body);
  if (!sock::send_all(fd, f.data(), f.size())) return "";
  std::uint8_t header[4];
  if (!read_exact(fd, header, 4)) return "";
  const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | header[3];
  std::string reply(len, '\0');
  if (!read_exact(fd, reinterpret_cast<std::uint8_t*>(reply.data()), len)) return "";
  return reply;
}

// bplist00 from its objects, each already encoded, object 0 at the top; offsets and references
// are one byte wide, which holds for these small bodies.
Bytes bplist(const std::vector<Bytes>& objects) {
  Bytes out = text("bplist00");
  Bytes offsets;
  for (const Bytes& o : objects) {
    offsets.push_back(static_cast<std::uint8_t>(out.size()));
    out.insert(out.end(), o.begin(), o.end());
  }
  const std::size_t table = out.size();
  out.insert(out.end(), offsets.begin(), offsets.end());
  Bytes trailer(32, 0);
  trailer[6] = 1;  // offset size
  trailer[7] = 1;  // reference size
  trailer[15] = static_cast<std::uint8_t>(objects.size());
  trailer[31] = static_cast<std::uint8_t>(table);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// An ASCII string object of up to 14 characters (the length in the marker) or longer (the
// length as a following one-byte integer).
Bytes ascii(std::string_view s) {
  Bytes out;
  if (s.size() < 15) {
    out.push_back(static_cast<std::uint8_t>(0x50 | s.size()));
  } else {
    out.insert(out.end(), {0x5F, 0x10, static_cast<std::uint8_t>(s.size())});
  }
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

TEST(SimDeviceBodies, HandWrittenXmlAndBinaryRequestsAreReadAndAnswered) {
  SimDevice device;
  device.set_value("", "DeviceName", wire::plist::Value(std::string("Hand & Co's <phone>")));
  auto fd = device.open_port(kLockdownPort);
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(sock::set_recv_timeout(*fd, std::chrono::seconds(10)));

  // XML as another program writes it: a declaration, a doctype, tabs, an entity in a string.
  const Bytes query = text(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>Label</key>\n\t<string>hand &amp; written</string>\n"
      "\t<key>Request</key>\n\t<string>QueryType</string>\n"
      "</dict>\n</plist>\n");
  std::string reply = exchange(*fd, query);
  EXPECT_NE(reply.find("<key>Request</key>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<string>QueryType</string>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<key>Type</key>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<string>com.apple.mobile.lockdown</string>"), std::string::npos) << reply;

  // {"Request": "GetValue", "Key": "DeviceName", "ProtocolVersion": 2} in binary form.
  const Bytes get_value = bplist({
      {0xD3, 1, 2, 3, 4, 5, 6},  // a dictionary of three: keys 1-3, values 4-6
      ascii("Request"),
      ascii("Key"),
      ascii("ProtocolVersion"),
      ascii("GetValue"),
      ascii("DeviceName"),
      {0x10, 0x02},  // a one-byte integer
  });
  reply = exchange(*fd, get_value);
  EXPECT_NE(reply.find("<string>GetValue</string>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<key>Value</key>"), std::string::npos) << reply;
  // The writer escapes what XML requires.
  EXPECT_NE(reply.find("<string>Hand &amp; Co's &lt;phone&gt;</string>"), std::string::npos)
      << reply;
  sock::close(*fd);

  const auto requests = device.requests();
  ASSERT_EQ(requests.size(), 2u);
  const wire::plist::Value* label = requests[0].find("Label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->as_string() ? *label->as_string() : "", "hand & written");
  const wire::plist::Value* version = requests[1].find("ProtocolVersion");
  ASSERT_NE(version, nullptr);
  ASSERT_TRUE(version->as_integer().has_value());
  EXPECT_EQ(version->as_integer()->as_i64(), std::optional<std::int64_t>(2));
  const wire::plist::Value* key = requests[1].find("Key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->as_string() ? *key->as_string() : "", "DeviceName");
}

}  // namespace
}  // namespace lk::testkit
