// Paths named by a device: a path that passes the check maps to a host path inside the device
// folder, the other readers of device paths never crash, and what they accept is consistent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lk/store/fs/device_path.hpp"
#include "lk/store/fs/file_ops.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kFolder = "00008030-001A2B3C4D5E6F70";
  const lk::store::Path root = "/dest";
  auto checked = lk::store::check_device_path(text, kFolder);
  if (checked) {
    if (*checked != text) std::abort();
    auto host = lk::store::resolve_device_path(root, kFolder, text);
    if (!host) std::abort();
    // Nothing that passed can climb out of the device folder.
    auto rel = host->lexically_relative(root / std::string(kFolder));
    if (rel.empty() || *rel.begin() == "..") {
      if (*host != root / std::string(kFolder)) std::abort();
    }
  }
  (void)lk::store::resolve_device_path(root, kFolder, text);
  (void)lk::store::split_device_path(text);
  (void)lk::store::normalize_classifier_path(text);
  std::size_t half = size / 2;
  (void)lk::store::classify_device_path(text.substr(0, half), text.substr(half));
  (void)lk::store::classify_file(text.substr(0, half), text.substr(half));
  (void)lk::store::parse_blob_path(text.substr(0, 2 < size ? 2 : size),
                                   text.substr(2 < size ? 2 : size));
  return 0;
}
