// Errors are values: every layer returns Result<T, ItsError>.
#pragma once

#include <tl/expected.hpp>

namespace lk {

template <class T, class E>
using Result = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

}  // namespace lk
