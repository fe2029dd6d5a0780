// TLS against plain TCP over loopback in one run, both ways: the program's TLS transport
// (lk-tls over lk-wire's TCP transport) to the simulated device, beside the bare TCP transport
// to the same device. A plain program with its own timing, so that it builds where no
// benchmark library does (the Windows build, run under wine).
//
//   tls-loopback [megabytes per transfer, default 64] [rounds, default 5]
//
// Prints the median throughput of each way and the ratio TLS / TCP, taken round by round so
// that a drift in the machine's speed hits both alike.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lk/testkit/device.hpp"
#include "lk/tls/connector.hpp"
#include "lk/wire/tcp.hpp"

namespace {

using lk::testkit::DeviceStream;
using lk::testkit::ServiceSetup;
using lk::testkit::SimDevice;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1 << 16;

void put_length(std::uint8_t* out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
}
std::uint64_t get_length(const std::uint8_t* in) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | in[i];
  return n;
}

// The device's side: "u" and a length, then that many bytes from the host, confirmed with
// one byte; or "d" and a length, then it sends that many bytes and waits for the host's byte.
void device_side(DeviceStream& s) {
  std::uint8_t head[9];
  if (!s.read_exact(head, sizeof head)) return;
  std::uint64_t left = get_length(head + 1);
  std::vector<std::uint8_t> buf(kChunk, 0xA5);
  std::uint8_t done = 1;
  if (head[0] == 'u') {
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      if (!s.read_exact(buf.data(), n)) return;
      left -= n;
    }
    (void)s.write_all(&done, 1);
  } else {
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      if (!s.write_all(buf.data(), n)) return;
      left -= n;
    }
    (void)s.read_exact(&done, 1);
  }
}

// Moves `total` bytes one way over `t`; false on any failure.
bool transfer(lk::wire::Transport& t, bool upload, std::uint64_t total) {
  std::uint8_t head[9];
  head[0] = upload ? 'u' : 'd';
  put_length(head + 1, total);
  if (!t.write_all(head) || !t.flush()) return false;
  std::vector<std::uint8_t> buf(kChunk, 0x5A);
  std::uint8_t done = 0;
  for (std::uint64_t left = total; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (upload ? !t.write_all(std::span(buf.data(), n)) : !t.read_exact(std::span(buf.data(), n)))
      return false;
    left -= n;
  }
  if (upload) return t.flush().has_value() && t.read_exact(std::span(&done, 1)).has_value();
  return t.write_all(std::span(&done, 1)).has_value() && t.flush().has_value();
}

std::unique_ptr<lk::wire::Transport> open(SimDevice& device, bool tls) {
  auto tcp = lk::wire::TcpTransport::adopt(device.open_service(ServiceSetup{tls, 0, device_side}));
  if (!tcp) return nullptr;
  return std::move(*tcp);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t total = megabytes << 20;
  if (total == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: tls-loopback [megabytes] [rounds]\n");
    return 2;
  }
  SimDevice device;
  auto record = lk::lockdown::parse_pair_record(lk::testkit::test_identity().pair_record_bytes());
  if (!record) {
    std::fprintf(stderr, "no pair record: %s\n", record.error().display().c_str());
    return 1;
  }
  lk::tls::DeviceTlsConnector connector(lk::tls::CertPolicy::Strict);

  // MB/s of one transfer; the handshake is outside the timing.
  auto measure = [&](bool tls, bool upload) -> double {
    std::unique_ptr<lk::wire::Transport> t = open(device, tls);
    if (t && tls) {
      auto c = connector.connect(std::move(t), *record);
      if (!c) {
        std::fprintf(stderr, "TLS connect failed: %s\n", c.error().detail.c_str());
        return -1;
      }
      t = std::move(c->transport);
    }
    if (!t) return -1;
    auto start = Clock::now();
    if (!transfer(*t, upload, total)) return -1;
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total) / (1 << 20) / s;
  };

  std::printf("%llu MiB per transfer, %d rounds, TLS and TCP alternating\n",
              static_cast<unsigned long long>(megabytes), rounds);
  for (bool upload : {true, false}) {
    std::vector<double> tls, tcp, ratio;
    for (int r = 0; r < rounds; ++r) {
      double a = measure(true, upload);
      double b = measure(false, upload);
      if (a <= 0 || b <= 0) {
        std::fprintf(stderr, "a transfer failed\n");
        return 1;
      }
      tls.push_back(a);
      tcp.push_back(b);
      ratio.push_back(a / b);
    }
    auto [rmin, rmax] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("%-8s TLS %8.1f MB/s  TCP %8.1f MB/s  TLS/TCP median %.2f (%.2f to %.2f)\n",
                upload ? "upload" : "download", median(tls), median(tcp), median(ratio), *rmin,
                *rmax);
  }
  return 0;
}
