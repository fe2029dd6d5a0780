/*
 * Handles the raw byte streams that carry file contents in both directions. UploadStream is a
 * resumable state machine: next_event() guards against failure and cancellation, then step() reads
 * length-prefixed paths and blocks until it has an event to return. A result without a value means
 * the transport had nothing more for now; the state and the partial counts are kept, and the
 * caller calls again. write_download_stream() is the blocking counterpart, which sends files in
 * blocks and collects failures per path into a DlStatus. Lengths are big-endian 32-bit numbers,
 * and a block's length includes its code byte.
 */
#include "lk/devicelink/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "lk/base/bytes.hpp"
#include "lk/base/log.hpp"
#include "lk/base/text.hpp"
#include "lk/devicelink/connection.hpp"
#include "lk/devicelink/read_ahead.hpp"

namespace lk::devicelink {

namespace {

using wire::TransportError;

constexpr std::string_view kTarget = "lk_devicelink::stream";
using Step = Result<std::optional<UploadEvent>, DeviceLinkError>;

// Wraps an event so that it differs from the bare nullopt, which means "call again".
Step event(UploadEvent::Variant v) { return std::optional<UploadEvent>(UploadEvent{std::move(v)}); }
Step violation(std::string text) {
  return make_unexpected(DeviceLinkError::raw_stream(std::move(text)));
}

std::uint32_t big_endian(const std::array<std::uint8_t, 4>& b) { return base::read_be32(b.data()); }

void put_big_endian(std::uint8_t* out, std::uint32_t v) { base::write_be32(out, v); }

// Paths are nearly always ASCII, which is valid UTF-8 without decoding a character.
bool valid_path(std::string_view text) {
  // The loop folds the bytes into one flag without leaving early; the full UTF-8 check runs just
  // for text with a byte of 0x80 or above.
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  return ascii || base::is_valid_utf8(text);
}

}  // namespace

std::string_view variant_name(UploadStream::State s) {
  using S = UploadStream::State;
  switch (s) {
    case S::ReadDevicePathLength:
      return "ReadDevicePathLength";
    case S::ReadDevicePath:
      return "ReadDevicePath";
    case S::ReadHostPathLength:
      return "ReadHostPathLength";
    case S::ReadHostPath:
      return "ReadHostPath";
    case S::ReadBlockLength:
      return "ReadBlockLength";
    case S::ReadBlockCode:
      return "ReadBlockCode";
    case S::ReadData:
      return "ReadData";
    case S::ReadErrorText:
      return "ReadErrorText";
    case S::Ended:
      return "Ended";
    case S::Failed:
      return "Failed";
  }
  return "Failed";
}

// An unusable channel is stored as a null transport, which next_event() reports on first use.
// read_ahead_ is derived from transport_, so transport_ has to be declared first; it stays null
// when the transport is not itself a ReadAheadTransport, and the stream then uses plain reads.
UploadStream::UploadStream(wire::Transport* transport, bool unusable)
    : transport_(unusable ? nullptr : transport),
      read_ahead_(dynamic_cast<ReadAheadTransport*>(transport_)),
      buffer_(kUploadChunk) {}

// Gives true with out set, false when the transport has no more bytes yet, or an error.
// length_pos_ counts the bytes already in length_ and is reset only on completion, so a length cut
// after two bytes goes on from the third.
Result<bool, DeviceLinkError> UploadStream::fill_length(const wire::CancelToken& token,
                                                        std::uint32_t& out) {
  // The shortcut is open only at the start of a length; taken halfway, it would overwrite the
  // bytes already received and lose step with the stream.
  if (length_pos_ == 0 && read_ahead_ != nullptr && read_ahead_->buffered().size() >= 4) {
    // Already read ahead: no call down the transport.
    std::memcpy(length_.data(), read_ahead_->buffered().data(), 4);
    read_ahead_->consume(4);
  } else {
    auto got = read_exact_resumable(*transport_, length_, length_pos_, token);
    if (!got || !*got) return got;
  }
  length_pos_ = 0;
  out = big_endian(length_);
  return true;
}

// Works like fill_length() for n bytes at the front of buffer_. n must not exceed kUploadChunk,
// the size of buffer_, so kMaxStreamPath must not either. A caller that resumes has to ask for the
// same n again.
Result<bool, DeviceLinkError> UploadStream::fill_buffer(const wire::CancelToken& token,
                                                        std::size_t n) {
  if (buffer_pos_ == 0 && read_ahead_ != nullptr && read_ahead_->buffered().size() >= n) {
    std::memcpy(buffer_.data(), read_ahead_->buffered().data(), n);
    read_ahead_->consume(n);
  } else {
    auto got = read_exact_resumable(*transport_, std::span<std::uint8_t>(buffer_.data(), n),
                                    buffer_pos_, token);
    if (!got || !*got) return got;
  }
  buffer_pos_ = 0;
  return true;
}

// Without a sink the piece is returned where it lies. With one, it is appended and the span points
// at the copy, which holds until the sink's storage moves.
std::span<const std::uint8_t> UploadStream::to_sink(std::span<const std::uint8_t> piece) {
  if (sink_ == nullptr) return piece;
  const std::size_t at = sink_->size();
  sink_->insert(sink_->end(), piece.begin(), piece.end());
  return {sink_->data() + at, piece.size()};
}

// Failed is final: after an error, later calls report a violation without touching the transport.
// Cancellation is tested before Ended, so a cancelled token turns even a finished stream into a
// failed one.
Result<std::optional<UploadEvent>, DeviceLinkError> UploadStream::next_event(
    const wire::CancelToken& token) {
  if (state_ == State::Failed) return violation("the upload stream already failed");
  if (token.is_cancelled()) {
    state_ = State::Failed;
    return make_unexpected(DeviceLinkError::transport(TransportError::cancelled()));
  }
  if (state_ == State::Ended) return event(UploadEvent::End{});
  if (transport_ == nullptr) {
    state_ = State::Failed;
    return violation("the DeviceLink channel is closed or out of step");
  }
  // Ties the token to the transport for the length of this call.
  wire::CancelScope cancel_scope(*transport_, token);
  auto r = step(token);
  if (!r) state_ = State::Failed;
  return r;
}

// A break inside the switch leaves just the switch, and the loop goes on with the new state. State
// changes are made after a fill has succeeded, so a pause repeats the same case on the next call.
Result<std::optional<UploadEvent>, DeviceLinkError> UploadStream::step(
    const wire::CancelToken& token) {
// Leaves step() on an error, or with nullopt when the fill is incomplete; execution continues
// below it only with complete data.
#define LK_FILL(expr)                                           \
  do {                                                          \
    auto got_ = (expr);                                         \
    if (!got_) return make_unexpected(std::move(got_.error())); \
    if (!*got_) return std::nullopt;                            \
  } while (0)

  for (;;) {
    switch (state_) {
      case State::ReadDevicePathLength: {
        std::uint32_t len = 0;
        LK_FILL(fill_length(token, len));
        // A zero where a device path length is expected ends the whole stream.
        if (len == 0) {
          state_ = State::Ended;
          return event(UploadEvent::End{});
        }
        // Checked before the path is read, because the length comes from the device and the path
        // has to fit in buffer_.
        if (len > kMaxStreamPath)
          return violation(
              fmt::format("{} path of {} bytes exceeds {}", "device", len, kMaxStreamPath));
        path_length_ = len;
        state_ = State::ReadDevicePath;
        break;
      }
      case State::ReadDevicePath: {
        LK_FILL(fill_buffer(token, path_length_));
        std::string_view path(reinterpret_cast<const char*>(buffer_.data()), path_length_);
        if (!valid_path(path)) return violation(fmt::format("{} path is not UTF-8", "device"));
        // Copied out of buffer_, which the host path will overwrite.
        device_path_.assign(path);
        state_ = State::ReadHostPathLength;
        break;
      }
      case State::ReadHostPathLength: {
        std::uint32_t len = 0;
        LK_FILL(fill_length(token, len));
        // Unlike the device path, a host path has no meaning for length zero.
        if (len == 0) return violation("empty host path");
        if (len > kMaxStreamPath)
          return violation(
              fmt::format("{} path of {} bytes exceeds {}", "host", len, kMaxStreamPath));
        path_length_ = len;
        state_ = State::ReadHostPath;
        break;
      }
      case State::ReadHostPath: {
        LK_FILL(fill_buffer(token, path_length_));
        std::string_view path(reinterpret_cast<const char*>(buffer_.data()), path_length_);
        if (!valid_path(path)) return violation(fmt::format("{} path is not UTF-8", "host"));
        // The counters describe one file and start again with it.
        data_blocks_ = 0;
        largest_ = 0;
        state_ = State::ReadBlockLength;
        return event(UploadEvent::FileStart{std::move(device_path_), std::string(path)});
      }
      case State::ReadBlockLength: {
        std::uint32_t len = 0;
        LK_FILL(fill_length(token, len));
        // The length counts the code byte, so 1 is the smallest valid value. Refusing 0 also keeps
        // the subtraction in the next state from wrapping.
        if (len == 0) return violation("block length 0 inside a file");
        block_length_ = len;
        state_ = State::ReadBlockCode;
        break;
      }
      case State::ReadBlockCode: {
        LK_FILL(fill_buffer(token, 1));
        const std::uint8_t code = buffer_[0];
        const std::uint32_t payload = block_length_ - 1;
        switch (code) {
          case 0x0C:
            // Saturates instead of wrapping; the count goes to the log and the debug form and does
            // not steer the parser.
            if (data_blocks_ != std::numeric_limits<std::uint32_t>::max()) ++data_blocks_;
            largest_ = std::max(largest_, block_length_);
            // A data block without payload yields no event; reading moves on to the next block.
            if (payload == 0) {
              state_ = State::ReadBlockLength;
            } else {
              remaining_ = payload;
              state_ = State::ReadData;
            }
            break;
          // The device gives up on this file. The next thing read after the error is a new device
          // path length, so no FileComplete follows.
          case 0x0B:
            LK_DEBUG(kTarget, "device could not read a file (0x0B)", {"data_blocks", data_blocks_});
            error_text_.clear();
            if (payload == 0) {
              state_ = State::ReadDevicePathLength;
              return event(UploadEvent::DeviceError{});
            }
            remaining_ = payload;
            state_ = State::ReadErrorText;
            break;
          case 0x00:
            // An end-of-file block is the code alone, the bytes 00 00 00 01 00.
            if (payload != 0)
              return violation(fmt::format("end-of-file block with {} payload bytes", payload));
            LK_TRACE(kTarget, "upload file complete", {"blocks", data_blocks_},
                     {"largest", largest_});
            state_ = State::ReadDevicePathLength;
            return event(UploadEvent::FileComplete{});
          default:
            return violation(
                fmt::format("unknown block code {:#04x}", static_cast<unsigned>(code)));
        }
        break;
      }
      case State::ReadData: {
        // A block may be far longer than the buffer, so it is handed out in pieces. With two and a
        // half chunks remaining, this gives a chunk, a chunk and then half a chunk as upper
        // limits.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kUploadChunk));
        // The buffer has to be empty here, since read_direct() discards what it holds.
        if (read_ahead_ != nullptr && sink_ != nullptr && read_ahead_->buffered().empty() &&
            n >= ReadAheadTransport::kDirect) {
          // A large piece goes from the connection straight to the caller's memory; as much
          // of it as has arrived is handed out.
          const std::size_t at = sink_->size();
          // At most one chunk, and not zeroed first: the read fills it.
          sink_->resize(at + n);
          auto got = read_ahead_->read_direct(std::span<std::uint8_t>(sink_->data() + at, n));
          const std::size_t placed = got ? *got : 0;
          // Cuts the sink back to the bytes that arrived; after an error that is its old size, so
          // no unfilled tail is left in it.
          sink_->resize(at + placed);
          if (!got) {
            // These kinds leave remaining_ and the state alone, and the same piece is tried again
            // on the next call. If the token was cancelled meanwhile, next_event() notices it
            // then.
            const wire::IoKind kind = got.error().kind;
            if (kind == wire::IoKind::Interrupted || kind == wire::IoKind::WouldBlock ||
                kind == wire::IoKind::TimedOut)
              return std::nullopt;
            if (token.is_cancelled())
              return make_unexpected(DeviceLinkError::transport(TransportError::cancelled()));
            return make_unexpected(
                DeviceLinkError::transport(TransportError::io(std::move(got.error()))));
          }
          // Zero bytes inside a block means the peer closed the connection before the promised
          // payload was complete.
          if (placed == 0)
            return make_unexpected(DeviceLinkError::transport(TransportError::closed()));
          remaining_ -= placed;
          state_ = remaining_ > 0 ? State::ReadData : State::ReadBlockLength;
          return event(
              UploadEvent::Data{std::span<const std::uint8_t>(sink_->data() + at, placed)});
        }
        if (read_ahead_ != nullptr) {
          // Over the connection, payload is handed out where the read-ahead buffer holds it:
          // as much of the piece as has arrived, never copied.
          if (read_ahead_->buffered().empty()) {
            // An interrupted read is repeated on the spot, whereas a timeout or would-block goes
            // back to the caller as a pause.
            for (;;) {
              auto got = read_ahead_->refill();
              if (got && *got == 0)
                return make_unexpected(DeviceLinkError::transport(TransportError::closed()));
              if (got) break;
              const wire::IoKind kind = got.error().kind;
              if (kind == wire::IoKind::Interrupted) continue;
              if (kind == wire::IoKind::WouldBlock || kind == wire::IoKind::TimedOut)
                return std::nullopt;
              if (token.is_cancelled())
                return make_unexpected(DeviceLinkError::transport(TransportError::cancelled()));
              return make_unexpected(
                  DeviceLinkError::transport(TransportError::io(std::move(got.error()))));
            }
          }
          // May be shorter than n, and without a sink it points into the read-ahead buffer, so the
          // caller must be done with it before the next call. The buffer may also hold the
          // following block, which is why the piece is capped at n.
          const auto piece =
              read_ahead_->buffered().first(std::min(n, read_ahead_->buffered().size()));
          read_ahead_->consume(piece.size());
          remaining_ -= piece.size();
          state_ = remaining_ > 0 ? State::ReadData : State::ReadBlockLength;
          return event(UploadEvent::Data{to_sink(piece)});
        }
        // On a plain transport the piece is complete before it is handed out. remaining_ is still
        // unchanged while the fill pauses, so n comes out the same on the next call.
        LK_FILL(fill_buffer(token, n));
        // Compares the old remaining_, before the subtraction: with exactly one chunk left, that
        // chunk is the last and a block length follows.
        state_ = remaining_ > kUploadChunk ? State::ReadData : State::ReadBlockLength;
        remaining_ -= n;
        return event(UploadEvent::Data{to_sink(std::span<const std::uint8_t>(buffer_.data(), n))});
      }
      case State::ReadErrorText: {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kUploadChunk));
        LK_FILL(fill_buffer(token, n));
        // Text beyond kMaxDeviceErrorText is dropped, but its bytes are still read so that the
        // stream stays in step. error_text_ cannot outgrow the limit, so the subtraction does not
        // wrap.
        const std::size_t keep = std::min(n, kMaxDeviceErrorText - error_text_.size());
        error_text_.append(reinterpret_cast<const char*>(buffer_.data()), keep);
        if (remaining_ <= kUploadChunk) {
          state_ = State::ReadDevicePathLength;
          // Cleaned after joining the pieces, since a character may be split between two of them
          // or cut by the limit.
          std::string text = base::sanitize_utf8(error_text_);
          error_text_.clear();
          return event(UploadEvent::DeviceError{std::move(text)});
        }
        remaining_ -= n;
        break;
      }
      case State::Ended:
        return event(UploadEvent::End{});
      case State::Failed:
        return violation("the upload stream already failed");
    }
  }
#undef LK_FILL
}

base::FmtResult UploadStream::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "UploadStream")
      .field("state", state_)
      .field("length_pos", length_pos_)
      .field("buffer_pos", buffer_pos_)
      .field("block_length", block_length_)
      .field("remaining", remaining_)
      .field("data_blocks", data_blocks_)
      .field("largest", largest_)
      .finish();
}

// Data shows just its length, which keeps file contents out of debug output.
base::FmtResult UploadEvent::describe(base::Formatter& f) const {
  return std::visit(
      [&](const auto& e) -> base::FmtResult {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, FileStart>)
          return base::DebugStruct(f, "FileStart")
              .field("device_path", e.device_path)
              .field("host_path", e.host_path)
              .finish();
        else if constexpr (std::is_same_v<T, Data>)
          return base::DebugStruct(f, "Data").field("len", e.bytes.size()).finish();
        else if constexpr (std::is_same_v<T, FileComplete>)
          return f.write("FileComplete");
        else if constexpr (std::is_same_v<T, DeviceError>)
          return base::DebugTuple(f, "DeviceError").field(e.text).finish();
        else
          return f.write("End");
      },
      value);
}

// Turns a list into a source that hands out one item per call and then nullopt. Copies of the
// callable share the list and the position, so an item is not given twice. Items are moved out,
// leaving emptied entries behind.
DownloadItems download_items(std::vector<DownloadItem> items) {
  auto shared = std::make_shared<std::vector<DownloadItem>>(std::move(items));
  auto next = std::make_shared<std::size_t>(0);
  return [shared, next]() -> std::optional<DownloadItem> {
    if (*next >= shared->size()) return std::nullopt;
    return std::move((*shared)[(*next)++]);
  };
}

// For each item it sends the path, then either data blocks closed by an end-of-file block or a
// failure block. A file that cannot be read is recorded and the stream goes on, whereas a
// transport error or a cancellation ends the call at once, without the closing marker.
Result<DlStatus, DeviceLinkError> write_download_stream(wire::Transport& transport,
                                                        const DownloadItems& items,
                                                        const wire::CancelToken& token) {
  wire::CancelScope cancel_scope(transport, token);
  // Five bytes at the front of the block are kept for the length and the code, so header and data
  // go out in one write.
  constexpr std::size_t kData = kDownloadBlock - 5;
  std::vector<std::uint8_t> block(kDownloadBlock);
  wire::plist::Dictionary statuses;

  auto write = [&](std::span<const std::uint8_t> bytes) -> Result<void, DeviceLinkError> {
    auto w = transport.write_all(bytes);
    if (w) return {};
    // Cancelling can itself make the write fail, so the token is asked before the failure is
    // reported as an I/O error.
    if (token.is_cancelled())
      return make_unexpected(DeviceLinkError::transport(TransportError::cancelled()));
    return make_unexpected(DeviceLinkError::transport(TransportError::io(std::move(w.error()))));
  };
  auto cancelled = [] {
    return make_unexpected(DeviceLinkError::transport(TransportError::cancelled()));
  };
  // One 0x06 block with the failure's text (the kind's unless given), and the
  // path's entry in the status dictionary.
  auto fail_file = [&](const std::string& path, DlFileError kind,
                       std::string_view own_text = {}) -> Result<void, DeviceLinkError> {
    const std::string_view text = own_text.empty() ? dl_file_error_text(kind) : own_text;
    std::vector<std::uint8_t> out(5 + text.size());
    // "No such file or directory" has 25 bytes, so the length is 26 and the block starts 00 00 00
    // 1A 06.
    put_big_endian(out.data(), static_cast<std::uint32_t>(text.size() + 1));
    out[4] = 0x06;
    std::copy(text.begin(), text.end(), out.begin() + 5);
    if (auto w = write(out); !w) return w;
    // Recorded after the block has been written, with the same text that the device received.
    add_file_status(statuses, path, kind, text);
    return {};
  };

  for (;;) {
    std::optional<DownloadItem> item = items();
    if (!item) break;
    if (token.is_cancelled()) return cancelled();

    const std::uint64_t path_len = item->path.size();
    // Tested before anything of this item is sent and before the length is narrowed to 32 bits.
    if (path_len > kSendFrameLimit)
      return make_unexpected(
          DeviceLinkError::transport(TransportError::frame_too_large(path_len, kSendFrameLimit)));
    std::array<std::uint8_t, 4> len_bytes{};
    put_big_endian(len_bytes.data(), static_cast<std::uint32_t>(path_len));
    if (auto w = write(len_bytes); !w) return make_unexpected(std::move(w.error()));
    if (auto w = write(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(item->path.data()), item->path.size()));
        !w)
      return make_unexpected(std::move(w.error()));

    if (!item->source) {
      // An item without a source has failed by definition, so an Ok kind is reported as
      // InputOutput instead.
      const DlFileError kind =
          item->error == DlFileError::Ok ? DlFileError::InputOutput : item->error;
      if (auto w = fail_file(item->path, kind, item->text); !w)
        return make_unexpected(std::move(w.error()));
      continue;
    }

    for (;;) {
      if (token.is_cancelled()) return cancelled();
      std::size_t n = 0;
      bool end = false;
      std::optional<wire::IoError> failure;
      // Short reads are gathered until the block is full or the file ends, so a slow source does
      // not produce many small blocks.
      while (n < kData) {
        auto got = item->source->read(std::span<std::uint8_t>(block.data() + 5 + n, kData - n));
        if (!got) {
          if (got.error().kind == wire::IoKind::Interrupted) continue;
          failure = std::move(got.error());
          break;
        }
        if (*got == 0) {
          end = true;
          break;
        }
        // The count is capped at the space offered, so n cannot pass kData whatever the source
        // returns.
        n += std::min(*got, kData - n);
      }
      // Bytes gathered for this block are dropped; blocks already sent stay sent. The failure
      // block takes the place of the end-of-file block.
      if (failure) {
        LK_DEBUG(kTarget, "reading a file for the device failed",
                 {"error", base::log::display(*failure)});
        const DlFileError kind = failure->kind == wire::IoKind::NotFound ? DlFileError::NoSuchFile
                                                                         : DlFileError::InputOutput;
        if (auto w = fail_file(item->path, kind); !w) return make_unexpected(std::move(w.error()));
        break;
      }
      // Three bytes of data go out as 00 00 00 04 0C and the data, eight bytes in total. An empty
      // file, or one whose size is a multiple of kData, reaches the end with n at 0 and sends no
      // empty data block.
      if (n > 0) {
        put_big_endian(block.data(), static_cast<std::uint32_t>(n + 1));
        block[4] = 0x0C;
        if (auto w = write(std::span<const std::uint8_t>(block.data(), n + 5)); !w)
          return make_unexpected(std::move(w.error()));
      }
      if (end) {
        static constexpr std::array<std::uint8_t, 5> kEndOfFile{0, 0, 0, 1, 0};
        if (auto w = write(kEndOfFile); !w) return make_unexpected(std::move(w.error()));
        break;
      }
    }
  }

  // A zero path length closes the stream, the same marker that UploadStream reads as its end.
  static constexpr std::array<std::uint8_t, 4> kEndOfStream{0, 0, 0, 0};
  if (auto w = write(kEndOfStream); !w) return make_unexpected(std::move(w.error()));
  if (auto f = transport.flush(); !f) {
    if (token.is_cancelled()) return cancelled();
    return make_unexpected(DeviceLinkError::transport(TransportError::io(std::move(f.error()))));
  }
  // Without failures the status is a default DlStatus; otherwise it is MultiStatus, with the
  // failed paths as payload.
  if (statuses.empty()) return DlStatus{};
  return DlStatus{std::move(statuses), std::string(dl_file_error_text(DlFileError::MultiStatus)),
                  DlFileError::MultiStatus, std::nullopt};
}

}  // namespace lk::devicelink
