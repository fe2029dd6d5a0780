// Device paths and the final result as the engine maps them: a path is mapped only when the
// device-path check accepts it, unchanged, and a blob kind always carries a lower-case file id
// that the path names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lk/backup/live/live_formats.hpp"
#include "lk/store/fs/device_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kFolder = "00008030-001A2B3C4D5E6F70";
  auto mapped = lk::backup::live::map_device_path(text, kFolder);
  auto checked = lk::store::check_device_path(text, kFolder);
  if (mapped.has_value() != checked.has_value()) std::abort();
  if (mapped) {
    if (mapped->text != text) std::abort();
    const auto& kind = mapped->kind;
    using Tag = lk::backup::ItemKind::Tag;
    if (kind.tag == Tag::Blob || kind.tag == Tag::StagedBlob) {
      if (kind.file_id.size() != 40) std::abort();
      for (char c : kind.file_id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
      }
    }
  }
  auto plist = lk::wire::decode_plist(text, 1 << 20);
  if (plist && plist->as_dictionary() != nullptr) {
    (void)lk::backup::live::read_final_result(*plist->as_dictionary());
  }
  return 0;
}
