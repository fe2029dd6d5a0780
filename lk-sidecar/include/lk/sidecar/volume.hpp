// What "disk.space" asks of the platform: whether a path is there, and the free and total
// bytes of its volume (for a file, of the volume that holds it).
#pragma once

#include <cstdint>
#include <string>

#include "lk/base/result.hpp"
#include "lk/wire/io_error.hpp"

namespace lk::sidecar {

struct VolumeSpace {
  std::uint64_t available = 0;  // to this program's user
  std::uint64_t total = 0;
};

[[nodiscard]] Result<bool, wire::IoError> path_exists(const std::string& path);
[[nodiscard]] Result<VolumeSpace, wire::IoError> volume_space(const std::string& path);

}  // namespace lk::sidecar
