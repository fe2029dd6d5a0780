/*
 * Moves frames over a Transport, each a 4-byte big-endian length followed by that many body bytes.
 * read_frame keeps its progress in the FrameReader, so an empty optional means the frame is not
 * complete yet and the caller tries again with the same reader. Header and body are both read
 * through fill. write_frame keeps no progress: it sends header and body, then flushes.
 */
#include "lk/wire/frame.hpp"
#include "lk/base/bytes.hpp"

#include <limits>

namespace lk::wire {

namespace {

enum class Fill { Done, NoData };

// Reads into `buf` until it is full. A time-out leaves `filled` where it got to.
Result<Fill, TransportError> fill(Transport& t, std::span<std::uint8_t> buf, std::size_t& filled) {
  while (filled < buf.size()) {
    auto n = t.read(buf.subspan(filled));
    if (!n) {
      auto c = classify_read_error(n.error());
      switch (c.action) {
        case ReadErrorClass::Action::NoData: return Fill::NoData;
        // Continues the while loop, so the read is repeated at once from the same position.
        case ReadErrorClass::Action::Retry: continue;
        case ReadErrorClass::Action::Fail: return make_unexpected(std::move(*c.error));
      }
    }
    // The buffer still has room here, so zero bytes means the peer closed, even in the middle of a
    // frame.
    if (*n == 0) return make_unexpected(TransportError::closed());
    // Capped so that filled never passes the end of the buffer, whatever count the transport
    // reports.
    filled += std::min(*n, buf.size() - filled);
  }
  return Fill::Done;
}

}  // namespace

base::FmtResult FrameReader::describe(base::Formatter& f) const {
  // Only how far the body is filled: the body may be a pair record, whose keys no log may show.
  struct BodyView {
    std::size_t len, filled;
    base::FmtResult describe(base::Formatter& g) const {
      return base::DebugStruct(g, "Body").field("len", len).field("filled", filled).finish();
    }
  };
  std::optional<BodyView> body;
  if (body_) body = BodyView{body_->bytes.size(), body_->filled};
  return base::DebugStruct(f, "FrameReader")
      .field("limit", limit_)
      .field("header_filled", header_filled_)
      .field("header", header_)
      .field("body", body)
      .finish();
}

Result<std::optional<std::vector<std::uint8_t>>, TransportError> read_frame(FrameReader& r,
                                                                            Transport& t) {
  if (r.header_filled_ < 4) {
    std::size_t filled = r.header_filled_;
    auto got = fill(t, r.header_, filled);
    // Stored before the result is checked, so header bytes that arrived ahead of a time-out or
    // error are kept for the next call.
    r.header_filled_ = static_cast<std::uint8_t>(filled);
    if (!got) return make_unexpected(std::move(got.error()));
    if (*got == Fill::NoData) return std::nullopt;
  }
  // Header bytes 00 00 01 02 give a length of 258.
  const std::uint32_t len = base::read_be32(r.header_.data());
  // The header stays complete, so the same error comes back until the owner drops the link.
  if (len > r.limit_) return make_unexpected(TransportError::frame_too_large(len, r.limit_));
  // Created once per frame; a later call finds it and goes on filling. A length of zero needs no
  // read and returns an empty vector, which is not the same as an empty optional.
  if (!r.body_) r.body_.emplace(FrameReader::Body{std::vector<std::uint8_t>(len), 0});
  auto got = fill(t, r.body_->bytes, r.body_->filled);
  if (!got) return make_unexpected(std::move(got.error()));
  if (*got == Fill::NoData) return std::nullopt;
  std::vector<std::uint8_t> body = std::move(r.body_->bytes);
  // Body and header state are cleared together, so the next call starts on a new header.
  r.body_.reset();
  r.header_filled_ = 0;
  r.header_ = {};
  return body;
}

Result<void, TransportError> write_frame(Transport& t, std::span<const std::uint8_t> body) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t len = body.size();
  if (len > kMax) return make_unexpected(TransportError::frame_too_large(len, kMax));
  // The narrowing casts keep the low byte of each shift: 258 becomes 0, 0, 1, 2.
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  if (auto w = t.write_all(header); !w) return make_unexpected(TransportError::io(std::move(w.error())));
  if (auto w = t.write_all(body); !w) return make_unexpected(TransportError::io(std::move(w.error())));
  if (auto w = t.flush(); !w) return make_unexpected(TransportError::io(std::move(w.error())));
  return {};
}

}  // namespace lk::wire
