// Archived per-file records come from the device inside Manifest.db: decoding must never
// crash, follow a UID outside $objects, or turn an unchecked real into an integer.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lk/backup/format/manifest_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto meta = lk::backup::decode_file_blob(std::span<const std::uint8_t>(data, size));
  if (meta && meta->last_modified && *meta->last_modified < 0) std::abort();
  return 0;
}
