// DeviceLink messages from the device: the first byte picks the mode. Even: the
// rest is one property list, decoded under the message limit and parsed into a
// message. Odd: the rest is a byte stream of frames read by the channel through
// read time-outs, which must never lose or shift a byte, and whose oversized
// length must stop all further reading.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "lk/devicelink/connection.hpp"
#include "lk/devicelink/message.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace {

using lk::devicelink::DeviceLinkConnection;
using lk::devicelink::DeviceLinkError;
using lk::testkit::MemoryTransport;
using lk::wire::TransportError;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_parsed(lk::Result<lk::devicelink::DlMessage, DeviceLinkError>& m) {
  if (m) {
    const std::string_view name = lk::devicelink::message_name(*m);
    check(name.size() > 8 && name.starts_with("DL"));
    (void)lk::base::describe_string(*m);
  } else {
    const auto k = m.error().kind();
    check(k == DeviceLinkError::Kind::NotDeviceLinkMessage ||
          k == DeviceLinkError::Kind::BadArguments);
    check(!m.error().display().empty());
  }
}

void one_value(std::span<const std::uint8_t> bytes) {
  auto v = lk::wire::decode_plist(bytes, lk::wire::plist::kMessageLimit);
  if (!v) return;
  auto m = lk::devicelink::parse_message(std::move(*v));
  check_parsed(m);
}

void frames(std::span<const std::uint8_t> s) {
  if (s.size() < 2) return;
  const std::size_t max_read = s[0] % 8;
  const std::size_t run = 1 + s[1] % 16;
  s = s.subspan(2);
  auto owned = std::make_unique<MemoryTransport>(max_read);
  MemoryTransport* t = owned.get();
  for (std::size_t at = 0; at < s.size(); at += run) {
    auto piece = s.subspan(at, std::min(run, s.size() - at));
    t->then_bytes({piece.begin(), piece.end()});
    if ((piece[0] & 1) != 0) t->then_timeout();
  }
  t->then_eof();

  // What a plain walk over the bytes expects: the number of complete frames
  // before the end or an oversized length.
  std::size_t complete = 0;
  bool oversized = false;
  for (std::span<const std::uint8_t> r = s; r.size() >= 4;) {
    const std::uint32_t n = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) |
                            (std::uint32_t{r[2]} << 8) | r[3];
    if (n > lk::devicelink::kFrameLimit) {
      oversized = true;
      break;
    }
    if (r.size() - 4 < n) break;
    ++complete;
    r = r.subspan(4 + n);
  }

  DeviceLinkConnection c(std::move(owned));
  lk::wire::CancelToken token;
  std::size_t frames_seen = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = c.receive_message(token);
    if (r) {
      if (*r) ++frames_seen;
      continue;
    }
    const DeviceLinkError& e = r.error();
    if (e.kind() == DeviceLinkError::Kind::Plist ||
        e.kind() == DeviceLinkError::Kind::NotDeviceLinkMessage ||
        e.kind() == DeviceLinkError::Kind::BadArguments) {
      ++frames_seen;  // consumed, still in step
      continue;
    }
    check(e.kind() == DeviceLinkError::Kind::Transport);
    if (e.is_transport(TransportError::Kind::FrameTooLarge)) {
      check(oversized && frames_seen == complete);
      const std::size_t left = t->steps_left();
      auto again = c.receive_message(token);
      check(!again && again.error().is_transport(TransportError::Kind::FrameTooLarge));
      check(t->steps_left() == left);  // nothing read after it
    } else {
      check(e.is_transport(TransportError::Kind::Closed));
      check(!oversized && frames_seen == complete);
    }
    break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0)
    one_value(rest);
  else
    frames(rest);
  return 0;
}
