// Feeds bytes to the notification_proxy client as the device's messages, cut into runs with
// read time-outs between them, and checks the notifications against a plain parse of the same
// frames: time-outs never lose or shift a byte, and every message ends the same way.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lk/services/notification_proxy.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace {

using lk::services::NotificationProxy;
using lk::testkit::MemoryTransport;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_read = data[0] % 8;
  const std::size_t run = 1 + data[1] % 32;
  std::span<const std::uint8_t> stream(data + 2, size - 2);

  auto owned = std::make_unique<MemoryTransport>(max_read);
  MemoryTransport& t = *owned;
  for (std::size_t at = 0; at < stream.size(); at += run) {
    auto piece = stream.subspan(at, std::min(run, stream.size() - at));
    t.then_bytes({piece.begin(), piece.end()});
    if ((piece[0] & 1) != 0) t.then_timeout();
  }
  t.then_eof();

  // The plain parse: the names of the frames up to the first that ends reading, and how it ends.
  std::vector<std::string> want_names;
  std::string want_end = "connection closed by the peer";
  for (std::span<const std::uint8_t> rest = stream; rest.size() >= 4;) {
    const std::uint32_t len = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                              (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]};
    if (len > lk::services::kProxyFrameLimit) {
      want_end = "frame of " + std::to_string(len) + " bytes exceeds the limit of 16777216";
      break;
    }
    if (rest.size() - 4 < len) break;
    auto meaning = lk::services::interpret_proxy_message(rest.subspan(4, len));
    rest = rest.subspan(4 + len);
    if (!meaning) {
      want_end = meaning.error().display();
      break;
    }
    if (*meaning) want_names.push_back(**meaning);
  }

  NotificationProxy np(std::move(owned));
  const lk::wire::CancelToken token;
  std::vector<std::string> names;
  for (;;) {
    auto r = np.next_notification(token);
    if (!r) {
      check(r.error().display() == want_end);
      break;
    }
    if (*r) names.push_back((*r)->name);
    check(names.size() <= want_names.size());
  }
  check(names == want_names);
  return 0;
}
