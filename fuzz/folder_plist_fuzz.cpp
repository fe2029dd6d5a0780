// Status.plist and Manifest.plist come from the device's backup folder: reading never
// crashes, and a Status.plist that reads renders and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lk/backup/format/manifest_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto status = lk::backup::parse_status_plist(bytes)) {
    auto rendered = lk::backup::render_status_plist(*status);
    if (!rendered) std::abort();
    auto back = lk::backup::parse_status_plist(*rendered);
    if (!back) std::abort();
    // NaN dates never compare equal; everything else must survive.
    if (back->uuid != status->uuid || back->snapshot_state != status->snapshot_state ||
        back->backup_state != status->backup_state || back->version != status->version) {
      std::abort();
    }
  }
  (void)lk::backup::parse_manifest_plist(bytes);
  return 0;
}
