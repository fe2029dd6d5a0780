/*
 * Puts a buffer in front of another transport so that small reads need fewer calls to it. Unread
 * bytes lie in buf_ between begin_ and end_, and are to be taken before new ones are fetched.
 */
#include "lk/devicelink/read_ahead.hpp"

#include <algorithm>
#include <cstring>

namespace lk::devicelink {

ReadAheadTransport::ReadAheadTransport(std::unique_ptr<wire::Transport> inner)
    : inner_(std::move(inner)), buf_(kCapacity) {}

base::FmtResult ReadAheadTransport::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "ReadAheadTransport")
      .field("inner", inner_->description())
      .field("buffered", end_ - begin_)
      .finish();
}

Result<std::size_t, wire::IoError> ReadAheadTransport::refill() {
  if (begin_ != end_) return end_ - begin_;
  begin_ = end_ = 0;
  auto n = inner_->read(buf_);
  if (n) end_ = std::min(*n, buf_.size());
  return n;
}

// Drops what is buffered, so call it with an empty buffer. One vectored read fills direct first
// and spills into buf_: with 1000 bytes wanted and 1010 received, it returns 1000 and leaves 10
// buffered.
Result<std::size_t, wire::IoError> ReadAheadTransport::read_direct(std::span<std::uint8_t> direct) {
  begin_ = end_ = 0;
  if (direct.empty() || !inner_->is_read_vectored()) return inner_->read(direct);
  const std::span<std::uint8_t> bufs[2] = {direct, std::span<std::uint8_t>(buf_.data(), kTrail)};
  auto n = inner_->read_vectored(bufs);
  if (!n) return n;
  if (*n <= direct.size()) return n;
  end_ = std::min(*n - direct.size(), kTrail);
  return direct.size();
}

Result<std::size_t, wire::IoError> ReadAheadTransport::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // Large requests skip the copy.
    if (buf.size() >= kDirect) return inner_->read(buf);
    auto n = inner_->read(buf_);
    if (!n) return n;
    if (*n == 0) return std::size_t{0};
    end_ = std::min(*n, buf_.size());
  }
  const std::size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

}  // namespace lk::devicelink
