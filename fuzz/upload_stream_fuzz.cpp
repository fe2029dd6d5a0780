// The upload stream reader fed bytes through read time-outs at arbitrary
// places, checked against a plain walk over the same bytes: the same events
// with the same data pieces, the same end, and the sticky failure afterwards.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "lk/base/text.hpp"
#include "lk/devicelink/read_ahead.hpp"
#include "lk/devicelink/stream.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace {

using lk::devicelink::DeviceLinkError;
using lk::devicelink::UploadEvent;
using lk::devicelink::UploadStream;
using lk::testkit::MemoryTransport;

// Aborts directly instead of using assert, so the checks still run when NDEBUG is defined and a
// mismatch ends the run as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// 'S' start (text = device + "\n" + host), 'D' data, 'C' complete, 'E' device
// error, 'X' end, 'R' raw stream violation, 'Z' connection closed.
struct Ev {
  char kind;
  std::string text;
  friend bool operator==(const Ev&, const Ev&) = default;
};

// `partial`: payload that arrived is handed out even when its block is cut short.
std::vector<Ev> walk(std::span<const std::uint8_t> s, bool partial) {
  std::vector<Ev> out;
  std::size_t p = 0;
  // Big-endian length. On a short read p stays where it was; p never passes s.size(), so the
  // subtraction cannot wrap.
  auto u32 = [&](std::uint32_t& v) {
    if (s.size() - p < 4) return false;
    v = (std::uint32_t{s[p]} << 24) | (std::uint32_t{s[p + 1]} << 16) |
        (std::uint32_t{s[p + 2]} << 8) | s[p + 3];
    p += 4;
    return true;
  };
  // Also leaves p untouched on failure, which the partial branch below relies on to find the start
  // of the cut piece.
  auto text = [&](std::uint32_t n, std::string& t) {
    if (s.size() - p < n) return false;
    t.assign(reinterpret_cast<const char*>(s.data() + p), n);
    p += n;
    return true;
  };
  for (;;) {
    std::uint32_t n = 0;
    std::string device, host;
    if (!u32(n)) return out.push_back({'Z', {}}), out;
    // A zero length is a normal end only here, between files; for the host name or a block it is a
    // violation.
    if (n == 0) return out.push_back({'X', {}}), out;
    // Judged from the length alone, so an oversized name is 'R' even if the stream stops right
    // after it.
    if (n > 4096) return out.push_back({'R', {}}), out;
    if (!text(n, device)) return out.push_back({'Z', {}}), out;
    if (!lk::base::is_valid_utf8(device)) return out.push_back({'R', {}}), out;
    if (!u32(n)) return out.push_back({'Z', {}}), out;
    if (n == 0 || n > 4096) return out.push_back({'R', {}}), out;
    if (!text(n, host)) return out.push_back({'Z', {}}), out;
    if (!lk::base::is_valid_utf8(host)) return out.push_back({'R', {}}), out;
    out.push_back({'S', device + "\n" + host});
    for (bool file_open = true; file_open;) {
      std::uint32_t len = 0;
      if (!u32(len)) return out.push_back({'Z', {}}), out;
      if (len == 0) return out.push_back({'R', {}}), out;
      if (s.size() - p < 1) return out.push_back({'Z', {}}), out;
      const std::uint8_t code = s[p++];
      // The length counts the code byte, and zero was refused above, so this cannot wrap: a length
      // of 5 leaves 4 payload bytes.
      std::uint64_t payload = len - 1;
      if (code == 0x0C) {
        // A payload of 70000 gives pieces of 65536 and 4464; an empty data block gives no event.
        while (payload > 0) {
          const std::size_t piece =
              static_cast<std::size_t>(std::min<std::uint64_t>(payload, 65536));
          std::string t;
          if (!text(static_cast<std::uint32_t>(piece), t)) {
            // With 100 bytes promised and 30 present, this yields a 'D' of 30 bytes before the
            // 'Z'; without partial, those 30 are dropped.
            if (partial && p < s.size())
              out.push_back(
                  {'D', std::string(reinterpret_cast<const char*>(s.data() + p), s.size() - p)});
            return out.push_back({'Z', {}}), out;
          }
          out.push_back({'D', std::move(t)});
          payload -= piece;
        }
      } else if (code == 0x0B) {
        // The whole payload must have arrived and is skipped, though only its first 4096 bytes
        // become the text.
        if (s.size() - p < payload) return out.push_back({'Z', {}}), out;
        std::string t(reinterpret_cast<const char*>(s.data() + p),
                      static_cast<std::size_t>(std::min<std::uint64_t>(payload, 4096)));
        p += static_cast<std::size_t>(payload);
        // Bad UTF-8 is repaired here, unlike in the names, where it ends the stream.
        out.push_back({'E', lk::base::sanitize_utf8(t)});
        file_open = false;
      } else if (code == 0x00) {
        if (payload != 0) return out.push_back({'R', {}}), out;
        out.push_back({'C', {}});
        file_open = false;
      } else {
        return out.push_back({'R', {}}), out;
      }
    }
  }
}

// Merges neighbouring data events so that piece boundaries stop mattering; any other event between
// them keeps them apart.
std::vector<Ev> joined(const std::vector<Ev>& in) {
  std::vector<Ev> out;
  for (const auto& e : in) {
    if (e.kind == 'D' && !out.empty() && out.back().kind == 'D')
      out.back().text += e.text;
    else
      out.push_back(e);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Uses the low three bits only, leaving bit 3 free to choose the layer: 0x0B means a limit of 3
  // with read-ahead.
  const std::size_t max_read = data[0] % 8;
  // Between 1 and 32, never zero, so the loop below always advances.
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

  const std::vector<Ev> want = walk(stream, (data[0] & 8) != 0);
  std::vector<Ev> got;
  // Bit 3 of the first byte puts the connection's read-ahead layer between reader and bytes.
  std::unique_ptr<lk::wire::Transport> source = std::move(owned);
  if ((data[0] & 8) != 0)
    source = std::make_unique<lk::devicelink::ReadAheadTransport>(std::move(source));
  UploadStream reader(*source);
  lk::wire::CancelToken token;
  // If the guard runs out, got lacks the closing 'X', 'R' or 'Z' that walk always appends, so the
  // final comparison fails.
  for (int guard = 0; guard < 1000000; ++guard) {
    auto r = reader.next_event(token);
    if (!r) {
      const DeviceLinkError& e = r.error();
      if (e.kind() == DeviceLinkError::Kind::RawStream)
        got.push_back({'R', {}});
      else if (e.is_transport(lk::wire::TransportError::Kind::Closed))
        got.push_back({'Z', {}});
      else
        check(false);
      // Whichever way the first failure came, the next call must report the sticky error.
      auto again = reader.next_event(token);
      check(!again &&
            again.error().display() == "raw stream violation: the upload stream already failed");
      break;
    }
    // No event this time, as after a time-out; asking again must continue without losing bytes.
    if (!*r) continue;
    const UploadEvent& ev = **r;
    if (const auto* s = ev.get<UploadEvent::FileStart>())
      got.push_back({'S', s->device_path + "\n" + s->host_path});
    else if (const auto* d = ev.get<UploadEvent::Data>()) {
      check(!d->bytes.empty() && d->bytes.size() <= 65536);
      got.push_back(
          {'D', std::string(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size())});
    } else if (ev.is<UploadEvent::FileComplete>())
      got.push_back({'C', {}});
    else if (const auto* e = ev.get<UploadEvent::DeviceError>())
      got.push_back({'E', e->text});
    else {
      got.push_back({'X', {}});
      // The end repeats too, whatever bytes follow it in the stream.
      auto again = reader.next_event(token);
      check(again && *again && (*again)->is<UploadEvent::End>());
      break;
    }
  }
  if ((data[0] & 8) != 0) {
    // Through the read-ahead layer a block's payload comes in pieces of whatever has arrived.
    got = joined(got);
    check(got == joined(want));
  } else {
    // Without the layer even the piece boundaries must match walk's.
    check(got == want);
  }
  return 0;
}
