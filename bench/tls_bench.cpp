// TLS to a simulated device over loopback: the handshake with a fresh configuration (PEM
// parsing and key loading each time) against a cached one, and the throughput of the TLS
// transport against the plain TCP transport under it.
#include <benchmark/benchmark.h>

#include <vector>

#include "lk/testkit/device.hpp"
#include "lk/tls/connector.hpp"
#include "lk/wire/tcp.hpp"

namespace {

using lk::testkit::DeviceStream;
using lk::testkit::ServiceSetup;
using lk::testkit::SimDevice;

lk::lockdown::PairRecord record() {
  return *lk::lockdown::parse_pair_record(lk::testkit::test_identity().pair_record_bytes());
}

std::unique_ptr<lk::wire::Transport> open(SimDevice& device, ServiceSetup spec) {
  return std::move(*lk::wire::TcpTransport::adopt(device.open_service(std::move(spec))));
}

void BM_HandshakeFreshConfig(benchmark::State& state) {
  SimDevice device;
  auto r = record();
  for (auto _ : state) {
    lk::tls::DeviceTlsConnector connector(lk::tls::CertPolicy::Strict);  // empty cache
    auto c = connector.connect(open(device, ServiceSetup{true, 0, {}}), r);
    if (!c) state.SkipWithError(c.error().detail.c_str());
  }
}
BENCHMARK(BM_HandshakeFreshConfig)->Unit(benchmark::kMillisecond);

// The device answers one byte, as every service answers something; reading it takes in the
// session tickets a TLS 1.3 server sends after its handshake.
void answer_one_byte(DeviceStream& s) {
  std::uint8_t b = 1;
  (void)s.write_all(&b, 1);
  (void)s.read_exact(&b, 1);
}

// A connection as the program makes one: the handshake, then one exchange.
bool connect_and_exchange(benchmark::State& state, lk::tls::DeviceTlsConnector& connector, SimDevice& device,
                          const lk::lockdown::PairRecord& r) {
  auto c = connector.connect(open(device, ServiceSetup{true, 0, answer_one_byte}), r);
  if (!c) {
    state.SkipWithError(c.error().detail.c_str());
    return false;
  }
  std::uint8_t b = 0;
  if (!c->transport->read_exact(std::span(&b, 1)) || !c->transport->write_all(std::span(&b, 1)) ||
      !c->transport->flush()) {
    state.SkipWithError("exchange failed");
    return false;
  }
  return true;
}

void BM_HandshakeCachedConfig(benchmark::State& state) {
  SimDevice device;
  auto r = record();
  lk::tls::DeviceTlsConnector connector(lk::tls::CertPolicy::Strict);
  (void)connect_and_exchange(state, connector, device, r);
  const int before = device.resumed_handshakes();
  for (auto _ : state) {
    if (!connect_and_exchange(state, connector, device, r)) break;
  }
  // Every connection after the first resumes the session of the one before.
  state.counters["resumed"] = device.resumed_handshakes() - before;
}
BENCHMARK(BM_HandshakeCachedConfig)->Unit(benchmark::kMillisecond);

void BM_HandshakeFreshConfigWithExchange(benchmark::State& state) {
  SimDevice device;
  auto r = record();
  for (auto _ : state) {
    lk::tls::DeviceTlsConnector connector(lk::tls::CertPolicy::Strict);  // nothing to resume
    if (!connect_and_exchange(state, connector, device, r)) break;
  }
}
BENCHMARK(BM_HandshakeFreshConfigWithExchange)->Unit(benchmark::kMillisecond);

// The device reads everything until the host closes, then confirms with one byte.
void sink(DeviceStream& s) {
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint8_t len_bytes[8];
  if (!s.read_exact(len_bytes, 8)) return;
  std::uint64_t total = 0;
  for (int i = 0; i < 8; ++i) total = (total << 8) | len_bytes[i];
  while (total > 0) {
    std::size_t n = std::min<std::uint64_t>(total, buf.size());
    if (!s.read_exact(buf.data(), n)) return;
    total -= n;
  }
  std::uint8_t done = 1;
  (void)s.write_all(&done, 1);
}

void send_all(benchmark::State& state, lk::wire::Transport& t, std::uint64_t total) {
  std::uint8_t len_bytes[8];
  for (int i = 0; i < 8; ++i) len_bytes[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  std::vector<std::uint8_t> chunk(1 << 16, 0x5A);
  if (!t.write_all(len_bytes)) state.SkipWithError("write failed");
  for (std::uint64_t left = total; left > 0;) {
    std::size_t n = std::min<std::uint64_t>(left, chunk.size());
    if (!t.write_all(std::span(chunk.data(), n))) state.SkipWithError("write failed");
    left -= n;
  }
  std::uint8_t done = 0;
  if (!t.read_exact(std::span(&done, 1))) state.SkipWithError("no confirmation");
}

constexpr std::uint64_t kBytes = 64ULL << 20;

void BM_ThroughputTls(benchmark::State& state) {
  SimDevice device;
  auto r = record();
  lk::tls::DeviceTlsConnector connector(lk::tls::CertPolicy::Strict);
  for (auto _ : state) {
    state.PauseTiming();  // the handshakes are measured above; this is the transport alone
    auto c = connector.connect(open(device, ServiceSetup{true, 0, sink}), r);
    state.ResumeTiming();
    if (!c) {
      state.SkipWithError(c.error().detail.c_str());
      break;
    }
    send_all(state, *c->transport, kBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_ThroughputTls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThroughputPlainTcp(benchmark::State& state) {
  SimDevice device;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = open(device, ServiceSetup{false, 0, sink});
    state.ResumeTiming();
    send_all(state, *t, kBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_ThroughputPlainTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
