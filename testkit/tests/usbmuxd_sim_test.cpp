// The simulated usbmuxd reads request bodies written by hand, in XML and in binary form, not
// only what the program's own codec writes: a bug shared by the codec's reader and writer
// would otherwise pass every test that talks to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lk/testkit/usbmuxd.hpp"

namespace lk::testkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A usbmuxd packet: length, version 1, message 8 (plist), tag, then the body.
Bytes packet(const Bytes& body, std::uint32_t tag) {
  Bytes out;
  put_le32(out, static_cast<std::uint32_t>(16 + body.size()));
  put_le32(out, 1);
  put_le32(out, 8);
  put_le32(out, tag);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Sends one packet and returns the reply's body as text; empty on any failure.
std::string exchange(std::uint16_t port, const Bytes& request) {
  int fd = sock::connect_loopback(port);
  if (fd < 0) return "";
  std::string body;
  if (sock::send_all(fd, request.data(), request.size())) {
    std::string got;
    char buf[4096];
    for (;;) {
      if (got.size() >= 16) {
        std::uint32_t len = 0;
        for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<std::uint8_t>(got[static_cast<std::size_t>(i)]);
        if (got.size() >= len) {
          body = got.substr(16, len - 16);
          break;
        }
      }
      long n = sock::recv_some(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  sock::close(fd);
  return body;
}

Bytes text_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(UsbmuxdSimBodies, HandWrittenXmlAndBinaryRequestsAreAnswered) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  sim->set_buid("BUID-FROM-THE-TEST");
  const Bytes xml = text_of(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>ClientVersionString</key>\n\t<string>hand</string>\n"
      "\t<key>MessageType</key>\n\t<string>ReadBUID</string>\n"
      "\t<key>ProgName</key>\n\t<string>hand</string>\n"
      "</dict>\n</plist>\n");
  // bplist00 of {"MessageType": "ReadBUID"}: a dictionary (0xD1) of one key and one value,
  // two ASCII strings, an offset table of 1-byte offsets and the 32-byte trailer.
  Bytes bin = text_of("bplist00");
  bin.insert(bin.end(), {0xD1, 0x01, 0x02});
  bin.push_back(0x5B);
  for (char c : std::string("MessageType")) bin.push_back(static_cast<std::uint8_t>(c));
  bin.push_back(0x58);
  for (char c : std::string("ReadBUID")) bin.push_back(static_cast<std::uint8_t>(c));
  const std::uint8_t offsets[] = {8, 11, 23};
  const std::size_t table = bin.size();
  bin.insert(bin.end(), std::begin(offsets), std::end(offsets));
  Bytes trailer(32, 0);
  trailer[6] = 1;  // offset size
  trailer[7] = 1;  // reference size
  trailer[15] = 3;  // objects
  trailer[31] = static_cast<std::uint8_t>(table);
  bin.insert(bin.end(), trailer.begin(), trailer.end());

  for (const Bytes* body : std::initializer_list<const Bytes*>{&xml, &bin}) {
    std::string reply = exchange(sim->port(), packet(*body, 7));
    EXPECT_NE(reply.find("BUID-FROM-THE-TEST"), std::string::npos) << reply;
    EXPECT_NE(reply.find("BUID"), std::string::npos) << reply;
  }
  ASSERT_EQ(sim->requests().size(), 2u);
  for (const auto& r : sim->requests()) EXPECT_EQ(r.command, "ReadBUID");
}

}  // namespace
}  // namespace lk::testkit
