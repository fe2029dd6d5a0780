// The AFC client, used for one thing: the device's sync lock file. Requests and
// replies are packets of a 40-byte little-endian header and a payload; each
// reply is awaited until a deadline, checked, and a client whose stream may be
// out of step refuses further requests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/services/error.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/transport.hpp"

namespace lk::services {

inline constexpr std::size_t kAfcHeaderSize = 40;
inline constexpr std::uint64_t kAfcMaxPayload = 65536;
inline constexpr std::array<std::uint8_t, 8> kAfcMagic = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};

namespace afc_op {
inline constexpr std::uint64_t kStatus = 1;
inline constexpr std::uint64_t kData = 2;
inline constexpr std::uint64_t kFileOpen = 13;
inline constexpr std::uint64_t kFileHandle = 14;
inline constexpr std::uint64_t kFileClose = 20;
inline constexpr std::uint64_t kFileLock = 27;
}  // namespace afc_op

inline constexpr std::uint64_t kAfcLockExclusive = 6;  // non-blocking
inline constexpr std::uint64_t kAfcUnlock = 12;        // non-blocking
// The status of a non-blocking lock that would have to wait.
inline constexpr std::uint64_t kAfcStatusWouldBlock = 19;

struct AfcHeader {
  std::array<std::uint8_t, 8> magic{};
  std::uint64_t entire_length = 0;
  std::uint64_t this_length = 0;
  std::uint64_t packet = 0;
  std::uint64_t operation = 0;
};

struct AfcReply {
  std::uint64_t operation = 0;  // 1, 2 or 14
  std::vector<std::uint8_t> payload;

  base::FmtResult describe(base::Formatter& f) const;
};

// A request packet; the whole payload travels as header payload.
[[nodiscard]] std::vector<std::uint8_t> encode_afc_packet(std::uint64_t packet,
                                                          std::uint64_t operation,
                                                          std::span<const std::uint8_t> payload);
[[nodiscard]] AfcHeader parse_afc_header(std::span<const std::uint8_t, kAfcHeaderSize> bytes);
// The payload length a reply header announces, or why the header is refused.
// Checked before anything is allocated for the payload.
[[nodiscard]] Result<std::uint64_t, ServiceError> check_afc_reply_header(
    const AfcHeader& header, std::uint64_t expected_packet);
// What a complete reply means. `poisons` tells whether the failure leaves the
// stream unusable.
[[nodiscard]] Result<AfcReply, ServiceError> interpret_afc_reply(std::uint64_t operation,
                                                                 std::vector<std::uint8_t> payload,
                                                                 bool& poisons);

enum class LockAnswer : std::uint8_t { Granted, Busy };

class AfcClient {
 public:
  static constexpr std::chrono::seconds kReplyTimeout{10};
  static constexpr std::chrono::seconds kShortTimeout{1};

  explicit AfcClient(std::unique_ptr<wire::Transport> transport,
                     std::chrono::nanoseconds reply_timeout = kReplyTimeout);
  AfcClient(AfcClient&&) noexcept = default;
  AfcClient& operator=(AfcClient&&) noexcept = default;
  AfcClient(const AfcClient&) = delete;
  AfcClient& operator=(const AfcClient&) = delete;

  // One request and its reply, awaited until now plus the reply time-out.
  [[nodiscard]] Result<AfcReply, ServiceError> afc_request(std::uint64_t operation,
                                                           std::span<const std::uint8_t> payload,
                                                           const wire::CancelToken& token);
  // A non-blocking lock (or unlock) of an open file; status 19 is Busy.
  [[nodiscard]] Result<LockAnswer, ServiceError> lock_file(std::uint64_t handle, bool unlock,
                                                           const wire::CancelToken& token);
  [[nodiscard]] Result<void, ServiceError> close_file(std::uint64_t handle,
                                                      const wire::CancelToken& token);
  // Before closing steps: a device that stopped answering holds each request up
  // for 1 s at most.
  void shorten_afc_write_timeout();

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] std::uint64_t packets() const { return packet_; }
  [[nodiscard]] std::chrono::nanoseconds reply_timeout() const { return reply_timeout_; }
  [[nodiscard]] wire::Transport& transport() { return *transport_; }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  void attach(const wire::CancelToken& token);

  std::unique_ptr<wire::Transport> transport_;
  std::chrono::nanoseconds reply_timeout_;
  std::uint64_t packet_ = 0;
  bool failed_ = false;
  std::optional<wire::CancelToken> attached_;
};

}  // namespace lk::services
