// Feeds bytes to the AFC client as the device's replies, cut into runs with read time-outs
// between them, and checks what it makes of them against a plain parse of the same bytes:
// time-outs never lose a byte, no payload passes the limit, and a failure that leaves the
// stream out of step refuses every later request.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lk/services/afc.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace {

using lk::services::AfcClient;
using lk::services::kAfcHeaderSize;
using lk::services::kAfcMaxPayload;
using lk::testkit::MemoryTransport;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t le64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

// What a reply at the front of `s` must give: the payload length when it is well formed.
struct Plain {
  bool complete = false;
  bool header_ok = false;
  std::uint64_t payload = 0;
};

Plain plain_reply(std::span<const std::uint8_t> s, std::uint64_t packet) {
  Plain p;
  if (s.size() < kAfcHeaderSize) return p;
  const bool magic = std::equal(s.begin(), s.begin() + 8, lk::services::kAfcMagic.begin());
  const std::uint64_t entire = le64(s.subspan(8, 8)), this_len = le64(s.subspan(16, 8));
  const std::uint64_t payload = entire < 40 ? 0 : entire - 40;
  p.header_ok = magic && le64(s.subspan(24, 8)) == packet && payload <= kAfcMaxPayload &&
                this_len >= 40 && entire >= this_len;
  p.payload = payload;
  p.complete = !p.header_ok || s.size() - kAfcHeaderSize >= payload;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_read = data[0] % 8;  // 0: whole runs
  const std::size_t run = 1 + data[1] % 64;  // bytes between time-outs
  std::span<const std::uint8_t> stream(data + 2, size - 2);

  auto owned = std::make_unique<MemoryTransport>(max_read);
  MemoryTransport& t = *owned;
  for (std::size_t at = 0; at < stream.size(); at += run) {
    auto piece = stream.subspan(at, std::min(run, stream.size() - at));
    t.then_bytes({piece.begin(), piece.end()});
    if ((piece[0] & 1) != 0) t.then_timeout();
  }
  t.then_eof();

  AfcClient afc(std::move(owned));
  const lk::wire::CancelToken token;
  std::span<const std::uint8_t> rest = stream;
  bool poisoned = false;
  for (std::uint64_t packet = 1; packet <= 64; ++packet) {
    const Plain want = plain_reply(rest, packet);
    auto r =
        afc.afc_request(lk::services::afc_op::kFileLock, std::vector<std::uint8_t>{1, 2, 3}, token);
    if (poisoned) {
      check(!r && r.error().text() == "the AFC connection failed earlier");
      break;
    }
    if (r) {
      check(want.complete && want.header_ok && r->payload.size() == want.payload);
      check(r->payload.size() <= kAfcMaxPayload);
    }
    poisoned = afc.failed();
    if (!r && !poisoned) check(want.complete && want.header_ok);
    if (!want.complete || !want.header_ok) {
      check(poisoned);
      continue;
    }
    rest = rest.subspan(kAfcHeaderSize + static_cast<std::size_t>(want.payload));
  }
  return 0;
}
