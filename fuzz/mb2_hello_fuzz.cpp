// mobilebackup2's opening as the device answers it: the device's bytes carry the version
// exchange and the Hello reply on one connection (the first byte: how many bytes a read
// gives); the rest of the input is also read as a device error text for its MBErrorDomain
// codes. A version is only ever one that was offered, and a refusal carries the device's code.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lk/devicelink/connection.hpp"
#include "lk/devicelink/mb2.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace {

using lk::devicelink::DeviceLinkError;

void check(bool ok) {
  if (!ok) std::abort();
}

// The codes again, read with the standard number parser: one per occurrence of the domain
// that a signed 64-bit number follows.
void error_codes(std::string_view text) {
  constexpr std::string_view kDomain = "MBErrorDomain/";
  std::vector<std::int64_t> want;
  for (std::size_t at = text.find(kDomain); at != std::string_view::npos;
       at = text.find(kDomain, at + kDomain.size())) {
    const char* begin = text.data() + at + kDomain.size();
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec == std::errc() && end != begin) want.push_back(value);
  }
  check(lk::devicelink::parse_mb_error_codes(text) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  error_codes(rest);

  auto owned = std::make_unique<lk::testkit::MemoryTransport>(data[0] % 16);
  owned->then_bytes({data + 1, data + size});
  owned->then_eof();
  lk::devicelink::DeviceLinkConnection connection(std::move(owned));
  lk::wire::CancelToken token;
  const auto deadline = lk::wire::deadline_after(std::chrono::seconds(10));
  auto exchanged = connection.exchange_versions(deadline, token);
  if (!exchanged) {
    check(!exchanged.error().display().empty());
    return 0;
  }
  auto version = connection.hello(deadline, token);
  if (version) {
    bool offered = false;
    for (double o : lk::devicelink::kOfferedVersions)
      offered = offered || std::fabs(*version - o) < lk::devicelink::kVersionTolerance;
    check(offered);
  } else {
    check(!version.error().display().empty());
    (void)lk::base::describe_string(version.error());
  }
  (void)connection.disconnect();
  return 0;
}
