/*
 * Checks how endpoint strings are parsed and printed back. A table pairs each input with either
 * its normal text or its refusal, and the two tests after it look into the parsed value: the path
 * of a Unix endpoint, and the family and loopback flag of a TCP one.
 */
#include "lk/wire/endpoint.hpp"

#include <gtest/gtest.h>

#include "lk/base/describe.hpp"

namespace lk::wire {
namespace {

struct Row {
  const char* input;
  const char* want_text;   // the endpoint's text form; nullptr when refused
  const char* want_error;  // the refusal's display text
};

// Space around the whole input is trimmed, but space after the prefix belongs to the path. The
// prefix is accepted in all capitals or all small letters and printed in capitals; "Unix:" is
// refused. Host names are refused too, so the host must be a numeric address, and IPv6 needs
// brackets.
TEST(ParseEndpoint, Table) {
  const Row rows[] = {
      {" 127.0.0.1:27015 ", "127.0.0.1:27015", nullptr},
      {"\t\n127.0.0.1:27015\xE2\x80\x83", "127.0.0.1:27015", nullptr},  // Unicode space too
      {"[::1]:27015", "[::1]:27015", nullptr},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1", nullptr},
      {"192.168.1.20:0", "192.168.1.20:0", nullptr},
      {"UNIX:/var/run/usbmuxd", "UNIX:/var/run/usbmuxd", nullptr},
      {"unix:/var/run/usbmuxd", "UNIX:/var/run/usbmuxd", nullptr},
      {"  UNIX: spaced path ", "UNIX: spaced path", nullptr},
      {"Unix:/x", nullptr, "invalid endpoint Unix:/x"},
      {"UNIX:", nullptr, "invalid endpoint UNIX:"},
      {"localhost:27015", nullptr, "invalid endpoint localhost:27015"},
      {"", nullptr, "invalid endpoint "},
      {"   ", nullptr, "invalid endpoint "},
      {"127.0.0.1", nullptr, "invalid endpoint 127.0.0.1"},
      {"127.0.0.1:65536", nullptr, "invalid endpoint 127.0.0.1:65536"},
      {"127.0.0.1:-1", nullptr, "invalid endpoint 127.0.0.1:-1"},
      {"127.0.0.1:", nullptr, "invalid endpoint 127.0.0.1:"},
      {"::1:27015", nullptr, "invalid endpoint ::1:27015"},
      {"[::1]27015", nullptr, "invalid endpoint [::1]27015"},
      {"1.2.3:80", nullptr, "invalid endpoint 1.2.3:80"},
  };
  for (const auto& r : rows) {
    auto got = parse_endpoint(r.input);
    // A row sets exactly one of the two expected texts, and this one decides which way the parse
    // must go.
    if (r.want_text) {
      ASSERT_TRUE(got) << r.input << ": " << got.error().display();
      EXPECT_EQ(got->text(), r.want_text) << r.input;
    } else {
      ASSERT_FALSE(got) << r.input << " parsed as " << got->text();
      EXPECT_EQ(got.error().kind(), TransportError::Kind::InvalidEndpoint);
      // The error quotes the trimmed input, so three spaces give the same text as an empty string.
      EXPECT_EQ(got.error().display(), r.want_error) << r.input;
    }
  }
}

TEST(ParseEndpoint, UnixPathIsKeptUnchanged) {
  auto got = parse_endpoint("unix:/var/run/usbmuxd");
  ASSERT_TRUE(got);
  // path() is dereferenced next, so a TCP result has to end the test here.
  ASSERT_TRUE(got->is_unix());
  EXPECT_EQ(*got->path(), "/var/run/usbmuxd");
  EXPECT_EQ(base::describe_string(*got), "Unix(\"/var/run/usbmuxd\")");
}

TEST(ParseEndpoint, TcpAddressesAndLoopback) {
  auto v4 = parse_endpoint("127.0.0.1:27015");
  ASSERT_TRUE(v4);
  // Ties the default endpoint to the literal address, so changing the default breaks this test.
  EXPECT_EQ(*v4, Endpoint::default_usbmuxd());
  EXPECT_TRUE(v4->tcp_address()->is_loopback());
  EXPECT_EQ(base::describe_string(*v4), "Tcp(127.0.0.1:27015)");
  auto v6 = parse_endpoint("[::1]:27015");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->tcp_address()->family, SocketAddress::Family::V6);
  EXPECT_TRUE(v6->tcp_address()->is_loopback());
  EXPECT_FALSE(parse_endpoint("10.0.0.1:1")->tcp_address()->is_loopback());
}

}  // namespace
}  // namespace lk::wire
