// Standard base64 (RFC 4648 alphabet with "+" and "/"), padded, without line breaks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lk::base {

[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace lk::base
