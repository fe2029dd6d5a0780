// The raw file streams that run on the DeviceLink transport between two frames:
// the resumable reader of one upload ("DLMessageUploadFiles") and what the host
// hands the writer of one download ("DLMessageDownloadFiles"); the writer
// itself is DeviceLinkChannel::send_files.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lk/base/bytes.hpp"
#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/devicelink/error.hpp"
#include "lk/devicelink/status.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/io_error.hpp"
#include "lk/wire/transport.hpp"

namespace lk::devicelink {

class ReadAheadTransport;

inline constexpr std::uint32_t kMaxStreamPath = 4096;
inline constexpr std::size_t kUploadChunk = 65536;
inline constexpr std::size_t kMaxDeviceErrorText = 4096;
// 4 length bytes, 1 code byte and up to 32767 data bytes: one download block.
inline constexpr std::size_t kDownloadBlock = 32772;

struct UploadEvent {
  struct FileStart {
    std::string device_path;
    std::string host_path;
  };
  // A view into the reader's memory: valid until the next call of `next_event` or the stream's
  // end; the consumer writes or copies it before asking on. Over a bare transport each piece is
  // min(rest of the block, 65536) bytes read into the stream's buffer; over the connection's
  // read-ahead layer a piece is as much of that as has arrived, handed out where it lies. With a
  // data sink (UploadStream::set_data_sink) the view is of the piece appended to the sink.
  struct Data {
    std::span<const std::uint8_t> bytes;
  };
  struct FileComplete {};
  // Lossy UTF-8 of at most the first 4096 bytes the device sent; empty when it
  // sent none.
  struct DeviceError {
    std::string text;
  };
  struct End {};

  using Variant = std::variant<FileStart, Data, FileComplete, DeviceError, End>;
  Variant value;

  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value);
  }
  base::FmtResult describe(base::Formatter& f) const;
};

// The reader of one upload stream. It borrows the channel's transport and must
// not outlive the channel; the channel is not used otherwise while it lives.
class UploadStream {
 public:
  explicit UploadStream(wire::Transport& transport) : UploadStream(&transport, false) {}
  // No transport (a spent channel) or `unusable` (a channel out of step): every
  // call fails.
  UploadStream(wire::Transport* transport, bool unusable);
  UploadStream(const UploadStream&) = delete;
  UploadStream& operator=(const UploadStream&) = delete;

  // An event; none when a read timed out before the next item was complete
  // (everything read so far is kept and the next call resumes at the same
  // byte); or the error, after which every call fails. After `End`, every call
  // answers `End`.
  [[nodiscard]] Result<std::optional<UploadEvent>, DeviceLinkError> next_event(
      const wire::CancelToken& token);

  // Where the payload of data blocks goes from the next call on: appended to `*sink`, read
  // there straight from the connection where it can be, so that a file's bytes are not copied
  // out of the stream's memory; the Data event then views the appended bytes inside `*sink`.
  // The caller keeps room for a piece (kUploadChunk bytes) free in it, so that appending does
  // not move what it holds. None (the default): Data views the stream's own memory.
  void set_data_sink(base::ByteBuffer* sink) { sink_ = sink; }

  [[nodiscard]] bool failed() const { return state_ == State::Failed; }
  [[nodiscard]] bool ended() const { return state_ == State::Ended; }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  enum class State : std::uint8_t {
    ReadDevicePathLength,
    ReadDevicePath,
    ReadHostPathLength,
    ReadHostPath,
    ReadBlockLength,
    ReadBlockCode,
    ReadData,
    ReadErrorText,
    Ended,
    Failed,
  };
  friend std::string_view variant_name(State s);

  Result<std::optional<UploadEvent>, DeviceLinkError> step(const wire::CancelToken& token);
  // Fills the length field; false while incomplete.
  Result<bool, DeviceLinkError> fill_length(const wire::CancelToken& token, std::uint32_t& out);
  Result<bool, DeviceLinkError> fill_buffer(const wire::CancelToken& token, std::size_t n);
  // The piece appended to the sink, when there is one; the piece itself otherwise.
  std::span<const std::uint8_t> to_sink(std::span<const std::uint8_t> piece);

  wire::Transport* transport_;
  ReadAheadTransport* read_ahead_ = nullptr;  // the same transport, when it reads ahead
  State state_ = State::ReadDevicePathLength;
  std::array<std::uint8_t, 4> length_{};
  std::size_t length_pos_ = 0;
  std::vector<std::uint8_t> buffer_;  // kUploadChunk bytes, allocated once
  base::ByteBuffer* sink_ = nullptr;
  std::size_t buffer_pos_ = 0;
  std::size_t path_length_ = 0;
  std::string device_path_;
  std::uint32_t block_length_ = 0;
  std::uint64_t remaining_ = 0;
  std::string error_text_;
  std::uint32_t data_blocks_ = 0;
  std::uint32_t largest_ = 0;
};

// The contents of one file the device asked for.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes read; 0 at the end of the file.
  [[nodiscard]] virtual Result<std::size_t, wire::IoError> read(std::span<std::uint8_t> buf) = 0;
};

// One requested file: opened (a source), or the error that opening it gave.
struct DownloadItem {
  std::string path;  // as the device asked for it
  std::unique_ptr<ByteSource> source;
  DlFileError error = DlFileError::Ok;  // the failure when there is no source
  std::string text;                     // its words for the device; empty: the kind's text

  [[nodiscard]] static DownloadItem open(std::string path, std::unique_ptr<ByteSource> source) {
    return DownloadItem{std::move(path), std::move(source), DlFileError::Ok, {}};
  }
  [[nodiscard]] static DownloadItem failed(std::string path, DlFileError error,
                                           std::string text = {}) {
    return DownloadItem{std::move(path), nullptr, error, std::move(text)};
  }
};

// Hands out the requested files one at a time, in the device's order; none when
// done. Each item is dropped (its source released) once it is sent.
using DownloadItems = std::function<std::optional<DownloadItem>()>;

[[nodiscard]] DownloadItems download_items(std::vector<DownloadItem> items);

// Writes the whole download stream for one request on `transport` and answers
// the status to send next; see DeviceLinkChannel::send_files.
[[nodiscard]] Result<DlStatus, DeviceLinkError> write_download_stream(
    wire::Transport& transport, const DownloadItems& items, const wire::CancelToken& token);

}  // namespace lk::devicelink
