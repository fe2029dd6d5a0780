// usbmuxd packets: a 16-byte little-endian header (length with the header, version 1,
// message 8, tag) and a property-list body of at most 1 MiB, read resumably across read
// time-outs, and the classification of replies.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/usbmux/error.hpp"
#include "lk/wire/plist.hpp"
#include "lk/wire/transport.hpp"

namespace lk::usbmux {

inline constexpr std::uint32_t kMuxHeaderSize = 16;
inline constexpr std::uint32_t kMuxMaxPacket = 1u << 20;
inline constexpr std::uint32_t kMuxVersion = 1;
inline constexpr std::uint32_t kMuxPlistMessage = 8;

struct MuxPacket {
  std::uint32_t length = 0;
  std::uint32_t version = 0;
  std::uint32_t message = 0;
  std::uint32_t tag = 0;
  std::vector<std::uint8_t> body;

  base::FmtResult describe(base::Formatter& f) const;
};

// One packet being read from one connection; keeps what arrived across read time-outs.
struct PacketReader {
  std::vector<std::uint8_t> header = std::vector<std::uint8_t>(kMuxHeaderSize);
  std::size_t header_filled = 0;
  std::uint32_t length = 0;
  std::uint32_t version = 0;
  std::uint32_t message = 0;
  std::uint32_t tag = 0;
  std::optional<std::vector<std::uint8_t>> body;  // present in the body phase
  std::size_t body_filled = 0;

  base::FmtResult describe(base::Formatter& f) const;
};

struct MuxResult {
  enum class Code : std::uint8_t { Ok, BadCommand, BadDevice, ConnectionRefused, BadMessage, BadVersion, Other };
  Code code = Code::Ok;
  std::uint64_t other = 0;  // the number, for Other

  [[nodiscard]] static MuxResult from_number(std::uint64_t n);
  friend bool operator==(const MuxResult&, const MuxResult&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct MuxReply {
  struct Result {
    MuxResult result;
    std::uint64_t number = 0;
  };
  struct Data {
    wire::plist::Dictionary dict;
  };
  std::variant<Result, Data> v;

  [[nodiscard]] const Result* result() const { return std::get_if<Result>(&v); }
  [[nodiscard]] const Data* data() const { return std::get_if<Data>(&v); }
  base::FmtResult describe(base::Formatter& f) const;
};

// Tags run 1, 2, 3, ... process-wide and skip 0 when the counter wraps.
[[nodiscard]] std::uint32_t next_mux_tag();
// The same allocation on a given counter.
[[nodiscard]] std::uint32_t take_tag(std::atomic<std::uint32_t>& counter);

// The same into wiped storage, for requests that carry a pair record.
[[nodiscard]] lk::Result<base::SecretBytes, MuxError> encode_mux_packet_sensitive(
    const wire::plist::Dictionary& dict, std::uint32_t tag);
[[nodiscard]] lk::Result<std::vector<std::uint8_t>, MuxError> encode_mux_packet(
    const wire::plist::Dictionary& dict, std::uint32_t tag);

// A whole packet, nothing yet (read time-out; the partial packet stays in the reader), or an
// error after which the reader is not used again.
[[nodiscard]] lk::Result<std::optional<MuxPacket>, MuxError> read_mux_packet(PacketReader& reader,
                                                                           wire::Transport& t);

[[nodiscard]] lk::Result<wire::plist::Dictionary, MuxError> decode_mux_body(
    std::span<const std::uint8_t> body);

[[nodiscard]] lk::Result<MuxReply, MuxError> check_mux_result(wire::plist::Dictionary reply);

// A non-Ok result as the command error; `port` is the requested port for Connect, else 0.
[[nodiscard]] MuxError result_error(const MuxResult& r, std::uint16_t port);

}  // namespace lk::usbmux
