// The words of a link policy and the rendering of a proposed base, for the
// layers above that read them from the host and log them.
#pragma once

#include <string_view>

#include "lk/base/describe.hpp"
#include "lk/store/snapshot/base_check.hpp"

namespace lk::store {

// "link_or_copy", "copy", "link".
[[nodiscard]] std::string_view wire_word(LinkPolicy policy);
// "LinkOrCopy", "Copy", "Link".
[[nodiscard]] std::string_view variant_name(LinkPolicy policy);

base::FmtResult describe_value(base::Formatter &f, const BaseSpec &spec);

} // namespace lk::store
