// Times read from journals and backup folders: parsing never crashes, and what parses is an
// instant that writes and reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lk/base/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = lk::base::parse_timestamp(text);
  if (t && !lk::base::parse_timestamp(lk::base::format_timestamp(*t))) std::abort();
  return 0;
}
