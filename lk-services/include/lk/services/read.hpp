// The resumable exact read that the AFC and notification_proxy clients share: a
// buffer is filled across calls, and a read time-out keeps what has arrived for
// the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lk/base/result.hpp"
#include "lk/services/error.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/deadline.hpp"
#include "lk/wire/transport.hpp"

namespace lk::services {

enum class ReadFill : std::uint8_t { Complete, Incomplete };

// Fills `buf` from `progress` to its end as far as the transport delivers
// before its read time-out. Incomplete keeps `progress` where it got to.
[[nodiscard]] Result<ReadFill, ServiceError> service_read_exact(wire::Transport& transport,
                                                                std::span<std::uint8_t> buf,
                                                                std::size_t& progress,
                                                                const wire::CancelToken& token);

// Fills `buf` before `deadline`, in read slices of at most 1 s so that a cancel
// or a passed deadline is seen even when the transport's own wake-up does not
// come.
[[nodiscard]] Result<void, ServiceError> afc_read_exact(wire::Transport& transport,
                                                        std::span<std::uint8_t> buf,
                                                        const wire::Deadline& deadline,
                                                        const wire::CancelToken& token);

}  // namespace lk::services
