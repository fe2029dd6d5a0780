// This computer's name, as the lease in a run's lock file names its holder.
#pragma once

#include <optional>
#include <string>

namespace lk::store {

// UTF-8; none when the system cannot tell it.
[[nodiscard]] std::optional<std::string> host_name();

}  // namespace lk::store
