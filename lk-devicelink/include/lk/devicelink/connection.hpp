// The DeviceLink channel to the device's mobilebackup2 service: frames of a
// 4-byte big-endian length and one property-list array, read resumably across
// the transport's 1-second read time-outs, with the version exchange, Hello,
// status and process messages, the raw file streams and the two ways of
// closing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/devicelink/error.hpp"
#include "lk/devicelink/message.hpp"
#include "lk/devicelink/read_ahead.hpp"
#include "lk/devicelink/status.hpp"
#include "lk/devicelink/stream.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/deadline.hpp"
#include "lk/wire/plist.hpp"
#include "lk/wire/transport.hpp"

namespace lk::devicelink {

inline constexpr std::uint32_t kFrameLimit = 16'777'216;
inline constexpr std::uint64_t kSendFrameLimit = 4'294'967'295;
inline constexpr std::string_view kEmptyParameter = "___EmptyParameterString___";

// The channel as the backup session and the encryption flow drive it. One
// holder at a time; it may move to another thread, never be used by two at
// once.
class DeviceLinkChannel {
 public:
  virtual ~DeviceLinkChannel() = default;

  [[nodiscard]] virtual Result<void, DeviceLinkError> exchange_versions(
      const wire::Deadline& deadline, const wire::CancelToken& token) = 0;
  // The mobilebackup2 protocol version the device chose, as it sent it.
  [[nodiscard]] virtual Result<double, DeviceLinkError> hello(const wire::Deadline& deadline,
                                                              const wire::CancelToken& token) = 0;
  // A message, or none when no message was complete within one read slice.
  [[nodiscard]] virtual Result<std::optional<DlMessage>, DeviceLinkError> receive_message(
      const wire::CancelToken& token) = 0;
  // The reader of the upload that follows "DLMessageUploadFiles"; it borrows
  // this channel.
  [[nodiscard]] virtual std::unique_ptr<UploadStream> upload_stream() = 0;
  // Streams the requested files and answers the status with which to answer the
  // request.
  [[nodiscard]] virtual Result<DlStatus, DeviceLinkError> send_files(
      const DownloadItems& items, const wire::CancelToken& token) = 0;
  [[nodiscard]] virtual Result<void, DeviceLinkError> send_status_response(
      const DlStatus& status) = 0;
  [[nodiscard]] virtual Result<void, DeviceLinkError> send_process_message(
      wire::plist::Dictionary message) = 0;
  // For a message that carries a secret (a backup password): encoded into zeroing storage, and
  // the message and its frame are wiped once written, whether or not the write succeeded. This
  // default, for channels that do not reach a device, sends a copy and wipes the message.
  [[nodiscard]] virtual Result<void, DeviceLinkError> send_secret_process_message(
      wire::plist::Dictionary& message);
  // Both close the connection; the channel is spent afterwards (every call
  // fails as closed).
  [[nodiscard]] virtual Result<void, DeviceLinkError> disconnect() = 0;
  virtual void close_without_disconnect() = 0;
};

// Continues filling `buf` from `progress`: true when full, false when a read
// timed out first.
[[nodiscard]] Result<bool, DeviceLinkError> read_exact_resumable(wire::Transport& transport,
                                                                 std::span<std::uint8_t> buf,
                                                                 std::size_t& progress,
                                                                 const wire::CancelToken& token);

// Encodes `value` in binary form and writes it as one frame: length, body,
// flush.
[[nodiscard]] Result<void, DeviceLinkError> write_plist_frame(wire::Transport& transport,
                                                              const wire::plist::Value& value);
// The same for a value that holds a secret: the body is encoded into zeroing storage and freed
// wiped, and `value` is wiped before returning.
[[nodiscard]] Result<void, DeviceLinkError> write_secret_plist_frame(wire::Transport& transport,
                                                                     wire::plist::Value& value);

class DeviceLinkConnection final : public DeviceLinkChannel {
 public:
  // Sets the transport's read time-out to 1 s (a failure is logged and passed
  // over).
  explicit DeviceLinkConnection(std::unique_ptr<wire::Transport> transport);
  ~DeviceLinkConnection() override = default;
  DeviceLinkConnection(const DeviceLinkConnection&) = delete;
  DeviceLinkConnection& operator=(const DeviceLinkConnection&) = delete;

  [[nodiscard]] Result<void, DeviceLinkError> exchange_versions(
      const wire::Deadline& deadline, const wire::CancelToken& token) override;
  [[nodiscard]] Result<double, DeviceLinkError> hello(const wire::Deadline& deadline,
                                                      const wire::CancelToken& token) override;
  [[nodiscard]] Result<std::optional<DlMessage>, DeviceLinkError> receive_message(
      const wire::CancelToken& token) override;
  [[nodiscard]] std::unique_ptr<UploadStream> upload_stream() override;
  [[nodiscard]] Result<DlStatus, DeviceLinkError> send_files(
      const DownloadItems& items, const wire::CancelToken& token) override;
  [[nodiscard]] Result<void, DeviceLinkError> send_status_response(const DlStatus& status) override;
  [[nodiscard]] Result<void, DeviceLinkError> send_process_message(
      wire::plist::Dictionary message) override;
  [[nodiscard]] Result<void, DeviceLinkError> send_secret_process_message(
      wire::plist::Dictionary& message) override;
  [[nodiscard]] Result<void, DeviceLinkError> disconnect() override;
  void close_without_disconnect() override;

  // Waits for one complete message until the deadline, in read slices of at
  // most 1 s.
  [[nodiscard]] Result<DlMessage, DeviceLinkError> receive_with_deadline(
      const wire::Deadline& deadline, const wire::CancelToken& token);

  // Some bytes of a frame have been read and its end has not.
  [[nodiscard]] bool holds_partial_frame() const {
    return header_progress_ > 0 || body_.has_value();
  }
  // An oversized frame left the stream out of step; nothing is read any more.
  [[nodiscard]] bool out_of_step() const { return oversized_.has_value(); }
  [[nodiscard]] bool is_closed() const { return transport_ == nullptr; }
  // The read-ahead layer over the service transport; null once closed.
  [[nodiscard]] ReadAheadTransport* transport() const { return transport_.get(); }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  Result<std::optional<DlMessage>, DeviceLinkError> receive_attempt(const wire::CancelToken& token);
  // Registers the transport's waker on a token it has not seen yet.
  void watch(const wire::CancelToken& token);

  std::unique_ptr<ReadAheadTransport> transport_;
  std::uint32_t limit_ = kFrameLimit;
  std::array<std::uint8_t, 4> header_{};
  std::size_t header_progress_ = 0;
  std::optional<std::vector<std::uint8_t>> body_;
  std::size_t body_progress_ = 0;
  std::optional<std::uint64_t> oversized_;
  std::optional<wire::CancelToken> watched_;
};

}  // namespace lk::devicelink
