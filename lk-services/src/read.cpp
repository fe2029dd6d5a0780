/*
 * Fills a buffer exactly from a transport that may deliver it in pieces, and turns read failures
 * into service errors. The inner routine keeps its count in the caller's variable and reports a
 * time-out as Incomplete, so the read can be resumed. The outer one repeats it until the buffer is
 * full, the token is cancelled or the deadline passes.
 */
#include "lk/services/read.hpp"

namespace lk::services {

namespace {

ServiceError io_failure(wire::IoError e, const wire::CancelToken& token) {
  // A cancel can surface as an ordinary I/O error, so the token decides which of the two is
  // reported.
  if (token.is_cancelled()) return ServiceError::transport(wire::TransportError::cancelled());
  return ServiceError::transport(wire::TransportError::io(std::move(e)));
}

}  // namespace

Result<ReadFill, ServiceError> service_read_exact(wire::Transport& transport,
                                                  std::span<std::uint8_t> buf,
                                                  std::size_t& progress,
                                                  const wire::CancelToken& token) {
  while (progress < buf.size()) {
    auto n = transport.read(buf.subspan(progress));
    if (!n) {
      switch (n.error().kind) {
        case wire::IoKind::Interrupted:
          // Continues the while loop, retrying at the same offset.
          continue;
        case wire::IoKind::WouldBlock:
        case wire::IoKind::TimedOut:
          return ReadFill::Incomplete;
        default:
          return make_unexpected(io_failure(std::move(n.error()), token));
      }
    }
    if (*n == 0) return make_unexpected(ServiceError::transport(wire::TransportError::closed()));
    // The cap keeps progress within the buffer, which subspan requires.
    progress += std::min(*n, buf.size() - progress);
  }
  return ReadFill::Complete;
}

Result<void, ServiceError> afc_read_exact(wire::Transport& transport, std::span<std::uint8_t> buf,
                                          const wire::Deadline& deadline,
                                          const wire::CancelToken& token) {
  // The count is local, so after an error the caller cannot resume this read.
  std::size_t progress = 0;
  for (;;) {
    if (token.is_cancelled())
      return make_unexpected(ServiceError::transport(wire::TransportError::cancelled()));
    if (deadline_expired(deadline))
      return make_unexpected(ServiceError::transport(wire::TransportError::deadline_exceeded()));
    if (auto t = transport.set_read_timeout(wire::time_left(deadline)); !t)
      return make_unexpected(io_failure(std::move(t.error()), token));
    auto got = service_read_exact(transport, buf, progress, token);
    if (!got) return make_unexpected(std::move(got.error()));
    if (*got == ReadFill::Complete) return {};
  }
}

}  // namespace lk::services
