// Property-list throughput (decode and encode, both forms, 1 MiB and 16 MiB) and the cost of
// hostile shapes: deep nesting and shared references must cost time linear in the input.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "lk/wire/plist.hpp"
#include "plist_test_util.hpp"

// Live and peak heap bytes, so a benchmark can report what a decode built at most.
namespace {
std::atomic<std::size_t> g_live{0}, g_peak{0};
}  // namespace

void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  std::size_t live = g_live.fetch_add(n) + n;
  for (std::size_t peak = g_peak.load();
       live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  g_live.fetch_sub(*p);
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

namespace {

using namespace lk::wire::plist;
using lk::wire::plist::testing::Bytes;
using lk::wire::plist::testing::put_be;

// A manifest-like list of records whose binary form is about `target` bytes.
Value records(std::size_t target) {
  Array items;
  std::size_t approx = 0;
  for (std::int64_t i = 0; approx < target; ++i) {
    Data blob(48, static_cast<std::uint8_t>(i));
    items.push_back(Dictionary{
        {"Domain", "AppDomain-com.example.app" + std::to_string(i % 50)},
        {"RelativePath", "Library/Preferences/file-" + std::to_string(i) + ".plist"},
        {"Size", i * 4096},
        {"Modified", Date{static_cast<double>(i)}},
        {"Ratio", 0.5 + static_cast<double>(i)},
        {"Protected", i % 2 == 0},
        {"Digest", blob},
    });
    approx += 150;
  }
  return Value(std::move(items));
}

const Value& sample(std::size_t size) {
  static const Value one = records(1 << 20);
  static const Value sixteen = records(16 << 20);
  return size == (1u << 20) ? one : sixteen;
}

// Header, offset table and trailer with 4-byte offsets and references.
Bytes assemble(const std::vector<Bytes>& objects) {
  return lk::wire::plist::testing::bplist(objects, {4, 4, 0});
}

Bytes container(std::uint8_t kind, const std::vector<std::uint32_t>& refs, std::size_t entries) {
  Bytes o = {static_cast<std::uint8_t>(kind | 0x0F), 0x12};
  put_be(o, entries, 4);
  for (auto r : refs) put_be(o, r, 4);
  return o;
}

void BM_DecodeBinary(benchmark::State& state) {
  auto bin = *encode_plist_binary(sample(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(decode_plist(bin, kFileLimit));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bin.size()));
}

void BM_DecodeXml(benchmark::State& state) {
  auto xml = *encode_plist_xml(sample(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(decode_plist(xml, kFileLimit));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

void BM_EncodeBinary(benchmark::State& state) {
  const Value& v = sample(static_cast<std::size_t>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto out = encode_plist_binary(v);
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_EncodeXml(benchmark::State& state) {
  const Value& v = sample(static_cast<std::size_t>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto out = encode_plist_xml(v);
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Many chains of 64 nested arrays: the deepest shape that is still accepted.
void BM_DeepXml(benchmark::State& state) {
  std::string doc = "<plist><array>";
  // The outer array is level 1, so each chain holds 63 levels below it.
  std::string inner;
  for (int i = 0; i < 62; ++i) inner += "<array>";
  inner += "<array/>";
  for (int i = 0; i < 62; ++i) inner += "</array>";
  while (doc.size() < static_cast<std::size_t>(state.range(0))) doc += inner;
  doc += "</array></plist>";
  for (auto _ : state) {
    auto r = decode_plist(doc, kFileLimit);
    if (!r) state.SkipWithError("deep XML refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_DeepBinary(benchmark::State& state) {
  // A top array of chains; each chain is 63 distinct arrays deep.
  std::vector<Bytes> objs(1);
  std::vector<std::uint32_t> tops;
  std::size_t bytes = 0;
  while (bytes < static_cast<std::size_t>(state.range(0))) {
    tops.push_back(static_cast<std::uint32_t>(objs.size()));
    for (int i = 0; i < 62; ++i) {
      objs.push_back(container(0xA0, {static_cast<std::uint32_t>(objs.size() + 1)}, 1));
    }
    objs.push_back({0xA0});
    bytes += 63 * 14;
  }
  objs[0] = container(0xA0, tops, tops.size());
  Bytes bin = assemble(objs);
  for (auto _ : state) {
    auto r = decode_plist(bin, kFileLimit);
    if (!r) state.SkipWithError("deep binary refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bin.size()));
}

// A top array whose every reference is the same one-entry dictionary: accepted, and built
// once per reference.
void BM_SharedValid(benchmark::State& state) {
  std::size_t refs = static_cast<std::size_t>(state.range(0)) / 4;
  std::vector<Bytes> objs = {container(0xA0, std::vector<std::uint32_t>(refs, 1), refs),
                             container(0xD0, {2, 3}, 1),
                             {0x51, 'k'},
                             {0x10, 1}};
  Bytes bin = assemble(objs);
  for (auto _ : state) {
    auto r = decode_plist(bin, kFileLimit);
    if (!r) state.SkipWithError(format_plist_error(r.error()).c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bin.size()));
}

// A top array of references to a chain of arrays that each hold the next twice: refused as
// too large once the count passes the length, after each array was walked once.
void BM_SharedBomb(benchmark::State& state) {
  std::size_t refs = static_cast<std::size_t>(state.range(0)) / 4;
  std::vector<Bytes> objs = {container(0xA0, std::vector<std::uint32_t>(refs, 1), refs)};
  for (std::uint32_t i = 1; i <= 30; ++i) objs.push_back(container(0xA0, {i + 1, i + 1}, 2));
  objs.push_back({0x51, 'x'});
  Bytes bin = assemble(objs);
  for (auto _ : state) {
    auto r = decode_plist(bin, kFileLimit);
    if (r) state.SkipWithError("bomb accepted");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bin.size()));
}

// A list of one-byte references to one integer, as large as the message limit: refused by the
// memory budget. Reports the peak heap the decode took beyond the input (peak_bytes).
void BM_ReferencesToOneValue(benchmark::State& state) {
  std::size_t total = static_cast<std::size_t>(state.range(0));
  std::size_t refs = total - 56;
  Bytes arr = {0xAF, 0x12};
  put_be(arr, refs, 4);
  arr.insert(arr.end(), refs, 1);
  Bytes bin = lk::wire::plist::testing::bplist({arr, {0x10, 7}}, {.offset_size = 4});
  std::size_t peak = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    g_peak.store(before);
    auto r = decode_plist(bin, kMessageLimit);
    if (r) state.SkipWithError("list accepted");
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, g_peak.load() - before);
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bin.size()));
}

}  // namespace

BENCHMARK(BM_ReferencesToOneValue)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBinary)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeXml)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBinary)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeXml)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepXml)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepBinary)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedValid)
    ->Arg(1 << 20)
    ->Arg(2 << 20)
    ->Arg(4 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedBomb)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
