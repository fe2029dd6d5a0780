// The upload stream over loopback: one large file and many 4 KiB files read through
// DeviceLinkConnection's UploadStream, against a plain read of the same bytes from the same
// simulated device in the same run. The device sends the prepared stream each time the host
// asks with one byte.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "lk/devicelink/connection.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "lk/wire/tcp.hpp"

namespace {

using lk::testkit::DeviceStream;
using lk::testkit::ServiceSetup;
using lk::testkit::SimDevice;
using lk::testkit::UploadBytes;

// One stream holding a single file, its contents cut into 1024 blocks of 64 KiB, so parsing meets
// few file boundaries and the cost of moving data dominates.
std::vector<std::uint8_t> large_file() {
  std::vector<std::uint8_t> payload(64 << 10, 0x5A);
  UploadBytes u;
  u.file("Media/DCIM/100APPLE/IMG_0001.MOV", "ab/ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12");
  for (int i = 0; i < 1024; ++i) u.data(payload);  // 64 MiB
  return u.eof().end().bytes();
}

// The opposite load: each file carries a single 4 KiB block, so the names and the end of each file
// come round 8192 times and the per-file cost shows.
std::vector<std::uint8_t> small_files() {
  std::vector<std::uint8_t> payload(4 << 10, 0x5A);
  UploadBytes u;
  for (int i = 0; i < 8192; ++i) {  // 32 MiB of contents
    // The index as 40 zero-padded hex digits, with its first two digits as the folder: 255 gives
    // 38 zeros and then ff, under "00/". The largest index, 8191, is 1fff, so every file lands in
    // "00/".
    const std::string id = fmt::format("{:040x}", i);
    u.file(fmt::format("Library/Caches/file{}.dat", i), id.substr(0, 2) + "/" + id)
        .data(payload)
        .eof();
  }
  return u.end().bytes();
}

// Sends the stream whenever the host writes one byte.
ServiceSetup sender(const std::vector<std::uint8_t>& bytes) {
  // The lambda keeps a reference to the bytes, not a copy, so the vector must outlive the service.
  // The static vectors behind large() and small() do.
  return ServiceSetup{false, 0, [&bytes](DeviceStream& s) {
                       std::uint8_t ask = 0;
                       // One connection serves all rounds: each byte read releases one full copy
                       // of the stream, and the loop ends when the read fails, as when the host
                       // closes.
                       while (s.read_exact(&ask, 1))
                         if (!s.write_all(bytes.data(), bytes.size())) return;
                     }};
}

// Connecting happens before the timed loop; a round covers the request byte, the transfer and the
// parsing up to the End event.
void read_stream(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  SimDevice device;
  auto t = lk::wire::TcpTransport::adopt(device.open_service(sender(bytes)));
  if (!t) return state.SkipWithError("no connection");
  lk::devicelink::DeviceLinkConnection c(std::move(*t));
  lk::wire::CancelToken token;
  std::uint64_t files = 0;
  for (auto _ : state) {
    const std::uint8_t ask = 1;
    // The transport was moved into the connection, so the request has to go out through it.
    if (!c.transport()->write_all(std::span(&ask, 1))) return state.SkipWithError("write failed");
    // Each round parses with a new stream object and reads on to End, so the next request starts
    // at a stream boundary.
    auto stream = c.upload_stream();
    std::uint64_t data = 0;
    for (;;) {
      auto e = stream->next_event(token);
      if (!e) return state.SkipWithError(e.error().display().c_str());
      // A successful call may carry no event; that is neither an error nor the end, so ask again.
      if (!*e) continue;
      if (const auto* d = (*e)->get<lk::devicelink::UploadEvent::Data>()) {
        data += d->bytes.size();
        benchmark::DoNotOptimize(d->bytes.data());
      } else if ((*e)->is<lk::devicelink::UploadEvent::FileComplete>()) {
        ++files;
      } else if ((*e)->is<lk::devicelink::UploadEvent::End>()) {
        break;
      }
    }
    benchmark::DoNotOptimize(data);
  }
  // Counts the whole prepared stream, names and framing included, rather than the contents summed
  // in data. The two reference reads use the same figure, so the rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  // files adds up over all rounds, so dividing by the iterations gives the files completed per
  // round.
  state.counters["files"] = static_cast<double>(files) / static_cast<double>(state.iterations());
}

// The reference: the same bytes read off the same kind of socket into a 64 KiB buffer.
void read_plain(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  SimDevice device;
  const int fd = device.open_service(sender(bytes));
  std::vector<std::uint8_t> buf(64 << 10);
  for (auto _ : state) {
    const std::uint8_t ask = 1;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    if (::send(fd, &ask, 1, MSG_NOSIGNAL) != 1) return state.SkipWithError("send failed");
    for (std::size_t left = bytes.size(); left > 0;) {
      // recv may return less than asked, so left tracks the remainder; capping the request by it
      // keeps the subtraction from wrapping below zero.
      const ssize_t n = ::recv(fd, buf.data(), std::min(left, buf.size()), 0);
      if (n <= 0) return state.SkipWithError("recv failed");
      left -= static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  ::close(fd);
}

// For context: the same bytes through the socket transport that the channel reads from (its
// non-blocking reads and cancellable waits), with no DeviceLink parsing.
void read_transport(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  SimDevice device;
  auto t = lk::wire::TcpTransport::adopt(device.open_service(sender(bytes)));
  if (!t) return state.SkipWithError("no connection");
  std::vector<std::uint8_t> buf(64 << 10);
  for (auto _ : state) {
    const std::uint8_t ask = 1;
    if (!(*t)->write_all(std::span(&ask, 1))) return state.SkipWithError("write failed");
    for (std::size_t left = bytes.size(); left > 0;) {
      auto n = (*t)->read(std::span(buf.data(), std::min(left, buf.size())));
      // A read of zero bytes would leave left unchanged and the loop spinning, so it counts as a
      // failure.
      if (!n || *n == 0) return state.SkipWithError("read failed");
      left -= *n;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Built on first use and kept until exit. The benchmark library may call a benchmark function
// several times, yet the 64 MiB are prepared once, before the timed loop starts.
const std::vector<std::uint8_t>& large() {
  static const auto bytes = large_file();
  return bytes;
}
const std::vector<std::uint8_t>& small() {
  static const auto bytes = small_files();
  return bytes;
}

void BM_UploadStreamLargeFile(benchmark::State& state) { read_stream(state, large()); }
void BM_PlainReadLargeFile(benchmark::State& state) { read_plain(state, large()); }
void BM_TransportReadLargeFile(benchmark::State& state) { read_transport(state, large()); }
void BM_TransportReadSmallFiles(benchmark::State& state) { read_transport(state, small()); }
void BM_UploadStreamSmallFiles(benchmark::State& state) { read_stream(state, small()); }
void BM_PlainReadSmallFiles(benchmark::State& state) { read_plain(state, small()); }

// Real time is used because much of a round can be spent waiting on the socket, which CPU time
// would leave out.
BENCHMARK(BM_UploadStreamLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainReadLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TransportReadLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UploadStreamSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainReadSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TransportReadSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
