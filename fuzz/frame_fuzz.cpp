// Feeds bytes to the frame reader through an in-memory transport, cut into runs with read
// time-outs between them, and checks the frames against a plain parse of the same bytes:
// time-outs must never lose or shift a byte, and an oversize length must stick.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "lk/wire/frame.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace {

using lk::wire::FrameReader;
using lk::testkit::MemoryTransport;
using lk::wire::TransportError;

struct Expected {
  std::vector<std::vector<std::uint8_t>> bodies;
  TransportError::Kind end = TransportError::Kind::Closed;
};

Expected plain_parse(std::span<const std::uint8_t> s, std::uint32_t limit) {
  Expected e;
  while (s.size() >= 4) {
    const std::uint32_t n = (std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) |
                            (std::uint32_t{s[2]} << 8) | std::uint32_t{s[3]};
    if (n > limit) {
      e.end = TransportError::Kind::FrameTooLarge;
      return e;
    }
    if (s.size() - 4 < n) return e;
    e.bodies.emplace_back(s.begin() + 4, s.begin() + 4 + n);
    s = s.subspan(4 + n);
  }
  return e;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t max_read = data[0] % 8;                    // 0: whole runs
  const std::uint32_t limit = std::uint32_t{1} << (data[1] % 17);  // up to 64 KiB
  const std::size_t run = 1 + data[2] % 16;                    // bytes between time-outs
  std::span<const std::uint8_t> stream(data + 3, size - 3);

  MemoryTransport t(max_read);
  for (std::size_t at = 0; at < stream.size(); at += run) {
    auto piece = stream.subspan(at, std::min(run, stream.size() - at));
    t.then_bytes({piece.begin(), piece.end()});
    if ((piece[0] & 1) != 0) t.then_timeout();
  }
  t.then_eof();

  const Expected want = plain_parse(stream, limit);
  FrameReader reader(limit);
  std::size_t got = 0;
  for (;;) {
    auto r = lk::wire::read_frame(reader, t);
    if (!r) {
      check(got == want.bodies.size());
      check(r.error().kind() == want.end);
      if (want.end == TransportError::Kind::FrameTooLarge) {
        auto again = lk::wire::read_frame(reader, t);
        check(!again && again.error().kind() == TransportError::Kind::FrameTooLarge &&
              again.error().len() == r.error().len());
      }
      break;
    }
    if (!*r) continue;  // a time-out
    check(got < want.bodies.size() && **r == want.bodies[got]);
    ++got;
  }

  // What is written reads back the same.
  MemoryTransport out;
  for (const auto& body : want.bodies) check(static_cast<bool>(lk::wire::write_frame(out, body)));
  check(plain_parse(out.written(), limit).bodies == want.bodies);
  return 0;
}
