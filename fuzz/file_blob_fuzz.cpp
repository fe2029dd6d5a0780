// Archived per-file records come from the device inside Manifest.db: decoding must never
// crash, follow a UID outside $objects, or turn an unchecked real into an integer. The fast
// reader of binary archives must read exactly what the general reader reads whenever it
// answers at all.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lk/backup/format/manifest_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto general = lk::backup::decode_file_blob_general(bytes);
  if (auto fast = lk::backup::decode_file_blob_fast(bytes)) {
    if (!general || !(*general == *fast)) std::abort();
  }
  auto meta = lk::backup::decode_file_blob(bytes);
  if (meta.has_value() != general.has_value()) std::abort();
  if (meta && !(*meta == *general)) std::abort();
  if (meta && meta->last_modified && *meta->last_modified < 0) std::abort();
  return 0;
}
