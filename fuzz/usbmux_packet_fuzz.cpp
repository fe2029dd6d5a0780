// Feeds bytes as usbmuxd's side of a connection: the first byte picks how many bytes each read
// returns, the rest arrive with read time-outs between runs. Every packet goes through the
// reply classification, the event reader and, for device lists, the device-record parser.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lk/usbmux/client.hpp"
#include "lk/usbmux/device.hpp"
#include "lk/usbmux/packet.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace {

using lk::testkit::MemoryTransport;

std::unique_ptr<MemoryTransport> scripted(const std::uint8_t* data, std::size_t size) {
  const std::size_t max_read = size > 0 ? data[0] % 64 : 0;
  auto t = std::make_unique<MemoryTransport>(max_read);
  std::size_t pos = 1;
  std::size_t run = 17;
  while (pos < size) {
    const std::size_t n = std::min(run, size - pos);
    t->then_bytes(std::vector<std::uint8_t>(data + pos, data + pos + n)).then_timeout();
    pos += n;
    run = run * 3 % 257 + 1;
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lk::usbmux;
  {
    auto t = scripted(data, size);
    PacketReader reader;
    for (int i = 0; i < 4096; ++i) {
      auto got = read_mux_packet(reader, *t);
      if (!got) break;
      if (!*got) continue;
      auto body = decode_mux_body((*got)->body);
      if (!body) continue;
      if (const auto* list_v = body->find("DeviceList"))
        if (const auto* list = list_v->as_array())
          for (const auto& entry : *list)
            if (const auto* d = entry.as_dictionary()) (void)parse_device_record(*d);
      auto reply = check_mux_result(std::move(*body));
      if (reply)
        if (const auto* r = reply->result())
          if (r->result.code != MuxResult::Code::Ok) (void)result_error(r->result, 0).display();
    }
  }
  {
    MuxListener listener{PacketReader{}, scripted(data, size)};
    lk::wire::CancelToken token;
    for (int i = 0; i < 4096; ++i) {
      auto ev = read_mux_event(listener, token, std::chrono::milliseconds(1));
      if (!ev) break;
      if (*ev) (void)lk::base::describe_string(**ev);
    }
  }
  return 0;
}
