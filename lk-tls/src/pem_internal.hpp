#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lk/base/secret.hpp"

namespace lk::tls::detail {

struct PemSection {
  std::string label;
  base::SecretBytes der;
};

// The first section with one of `labels`, after normalising the text. `secret` keeps the
// decoded bytes in wiped memory throughout.
[[nodiscard]] std::optional<PemSection> first_pem_section(
    std::span<const std::uint8_t> text, std::initializer_list<std::string_view> labels, bool secret);

[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace lk::tls::detail
