/*
 * Frames plists as usbmuxd packets, a header of four little-endian 32-bit fields (length, version,
 * message, tag) followed by an XML body, and reads them back. Outgoing dictionaries pass through
 * one of the two encoders. Incoming bytes gather in a PacketReader across calls to
 * read_mux_packet, then go through decode_mux_body, and replies go on to check_mux_result. Tags
 * come from one counter shared by the whole process.
 */
#include "lk/usbmux/packet.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace lk::usbmux {

namespace plist = wire::plist;
using wire::IoKind;

namespace {

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters: 10 01
// 00 00 in hex reads as 0x110, or 272.
std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::atomic<std::uint32_t> g_tags{1};

enum class Fill { Done, Pending };

// Reads into `buf` from `filled` until full or the read times out.
lk::Result<Fill, MuxError> fill(wire::Transport& t, std::span<std::uint8_t> buf, std::size_t& filled) {
  // filled belongs to the caller and grows with each read, so a call after Pending goes on where
  // the last one stopped. An empty buffer is Done without any read.
  while (filled < buf.size()) {
    auto n = t.read(buf.subspan(filled));
    if (!n) {
      auto c = wire::classify_read_error(n.error());
      switch (c.action) {
        case wire::ReadErrorClass::Action::NoData: return Fill::Pending;
        // Inside the switch, continue applies to the while loop, so the read is simply tried
        // again.
        case wire::ReadErrorClass::Action::Retry: continue;
        case wire::ReadErrorClass::Action::Fail: return make_unexpected(MuxError::transport(*c.error));
      }
    }
    // A read of zero bytes means the peer has closed, which is an error even in the middle of a
    // packet.
    if (*n == 0) return make_unexpected(MuxError::transport(wire::TransportError::closed()));
    filled += *n;
  }
  return Fill::Done;
}

}  // namespace

base::FmtResult MuxPacket::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "MuxPacket")
      .field("length", length)
      .field("version", version)
      .field("message", message)
      .field("tag", tag)
      .field("body_bytes", body.size())  // never the body: it may hold a pair record
      .finish();
}

base::FmtResult PacketReader::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "PacketReader")
      .field("header", header)
      .field("header_filled", header_filled)
      .field("length", length)
      .field("version", version)
      .field("message", message)
      .field("tag", tag)
      .field("body_bytes", body ? body->size() : 0)
      .field("body_filled", body_filled)
      .finish();
}

// Numbers 3 and 4 share one code. An unlisted number is kept in other: 28 becomes Other with 28,
// which result_error later turns into a PairRecordStorage error with errno 28.
MuxResult MuxResult::from_number(std::uint64_t n) {
  switch (n) {
    case 0: return {Code::Ok, 0};
    case 1: return {Code::BadCommand, 0};
    case 2: return {Code::BadDevice, 0};
    case 3:
    case 4: return {Code::ConnectionRefused, 0};
    case 5: return {Code::BadMessage, 0};
    case 6: return {Code::BadVersion, 0};
    default: return {Code::Other, n};
  }
}

base::FmtResult MuxResult::describe(base::Formatter& f) const {
  switch (code) {
    case Code::Ok: return f.write("Ok");
    case Code::BadCommand: return f.write("BadCommand");
    case Code::BadDevice: return f.write("BadDevice");
    case Code::ConnectionRefused: return f.write("ConnectionRefused");
    case Code::BadMessage: return f.write("BadMessage");
    case Code::BadVersion: return f.write("BadVersion");
    case Code::Other: return base::DebugTuple(f, "Other").field(other).finish();
  }
  return f.write("Ok");
}

base::FmtResult MuxReply::describe(base::Formatter& f) const {
  if (const auto* r = result()) return base::DebugTuple(f, "Result").field(r->result).field(r->number).finish();
  // The keys only: values may be pair records.
  std::vector<std::string_view> keys;
  for (const auto& e : data()->dict) keys.push_back(e.key);
  return base::DebugStruct(f, "Data").field("keys", keys).finish();
}

// Tag 0 is never handed out. When the counter wraps after 0xFFFFFFFF, the caller that draws 0
// draws again and gets the next value, normally 1. fetch_add is atomic, so threads do not share a
// draw.
std::uint32_t take_tag(std::atomic<std::uint32_t>& counter) {
  std::uint32_t tag = counter.fetch_add(1);
  if (tag == 0) tag = counter.fetch_add(1);
  return tag;
}

std::uint32_t next_mux_tag() { return take_tag(g_tags); }

lk::Result<std::vector<std::uint8_t>, MuxError> encode_mux_packet(const plist::Dictionary& dict,
                                                                std::uint32_t tag) {
  auto xml = plist::encode_plist_xml(plist::Value(dict));
  if (!xml) return make_unexpected(MuxError::plist(std::move(xml.error())));
  const std::size_t n = xml->size();
  // The same limit that read_mux_packet puts on incoming packets; it counts the header as well as
  // the body.
  if (n + kMuxHeaderSize > kMuxMaxPacket)
    return make_unexpected(MuxError::protocol(fmt::format("request of {} bytes is too large", n)));
  std::vector<std::uint8_t> out(kMuxHeaderSize + n);
  // The length field includes the header: with 16 header bytes, a body of 500 is announced as 516.
  store_le32(out.data(), static_cast<std::uint32_t>(n + kMuxHeaderSize));
  store_le32(out.data() + 4, kMuxVersion);
  store_le32(out.data() + 8, kMuxPlistMessage);
  store_le32(out.data() + 12, tag);
  std::memcpy(out.data() + kMuxHeaderSize, xml->data(), n);
  return out;
}

// Lays out the packet exactly as encode_mux_packet does, so the two have to change together. It
// differs in holding the XML and the packet in sensitive buffers and in wiping its working copy.
lk::Result<base::SecretBytes, MuxError> encode_mux_packet_sensitive(const plist::Dictionary& dict,
                                                                  std::uint32_t tag) {
  // This is a second copy of the dictionary, wiped as soon as the XML exists and before the result
  // is checked. The caller's own dictionary is untouched and still has to be wiped by the caller.
  plist::Value whole(dict);
  auto xml = plist::encode_plist_xml_sensitive(whole);
  whole.wipe();
  if (!xml) return make_unexpected(MuxError::plist(std::move(xml.error())));
  const std::size_t n = xml->size();
  if (n + kMuxHeaderSize > kMuxMaxPacket)
    return make_unexpected(MuxError::protocol(fmt::format("request of {} bytes is too large", n)));
  base::SecretBytes out(kMuxHeaderSize + n);
  store_le32(out.data(), static_cast<std::uint32_t>(n + kMuxHeaderSize));
  store_le32(out.data() + 4, kMuxVersion);
  store_le32(out.data() + 8, kMuxPlistMessage);
  store_le32(out.data() + 12, tag);
  std::memcpy(out.data() + kMuxHeaderSize, xml->data(), n);
  return out;
}

// Works in two phases, told apart by whether r.body is set: first the header, then a body of the
// announced size. An empty optional means the transport had no more for now; calling again with
// the same reader resumes in the same phase.
lk::Result<std::optional<MuxPacket>, MuxError> read_mux_packet(PacketReader& r, wire::Transport& t) {
  if (!r.body) {
    // A fresh reader has a full-size header buffer. The error paths below clear it, and this check
    // is what then refuses further reads, because the stream position can no longer be trusted to
    // be a packet start.
    if (r.header.size() != kMuxHeaderSize) return make_unexpected(MuxError::protocol("short packet header"));
    auto got = fill(t, r.header, r.header_filled);
    if (!got) return make_unexpected(std::move(got.error()));
    if (*got == Fill::Pending) return std::nullopt;
    r.length = load_le32(r.header.data());
    r.version = load_le32(r.header.data() + 4);
    r.message = load_le32(r.header.data() + 8);
    r.tag = load_le32(r.header.data() + 12);
    // The lower bound keeps the subtraction below from wrapping to a huge size, and the upper one
    // limits what a peer can make this allocate. A length equal to the header size is allowed and
    // gives an empty body.
    if (r.length < kMuxHeaderSize || r.length > kMuxMaxPacket) {
      // A reader read again after this stays refused.
      r.header.clear();
      return make_unexpected(MuxError::protocol(fmt::format("packet length {} out of range", r.length)));
    }
    if (r.version != kMuxVersion || r.message != kMuxPlistMessage) {
      r.header.clear();
      return make_unexpected(MuxError::protocol(
          fmt::format("unexpected packet version {} message {}", r.version, r.message)));
    }
    r.body.emplace(r.length - kMuxHeaderSize);
    r.body_filled = 0;
    if (!r.body) return make_unexpected(MuxError::protocol("packet reader lost its state"));
  }
  auto got = fill(t, *r.body, r.body_filled);
  if (!got) return make_unexpected(std::move(got.error()));
  if (*got == Fill::Pending) return std::nullopt;
  // The header values are copied and the body moved out before the reader is reset; the reset then
  // makes the next call start with a new header.
  MuxPacket p{r.length, r.version, r.message, r.tag, std::move(*r.body)};
  r = PacketReader{};
  return p;
}

lk::Result<plist::Dictionary, MuxError> decode_mux_body(std::span<const std::uint8_t> body) {
  auto v = plist::decode_plist(body, plist::kUsbmuxLimit);
  if (!v) return make_unexpected(MuxError::plist(std::move(v.error())));
  // The body may be any valid plist, but the protocol works with dictionaries, so another root
  // type is refused.
  auto* d = v->as_dictionary();
  if (!d) return make_unexpected(MuxError::protocol("packet body is not a dictionary"));
  return std::move(*d);
}

// Tells the two reply forms apart by MessageType: without it the dictionary is data, and with the
// value "Result" it is a status with a Number. Other types, such as an "Attached" event, are
// refused here, as read_mux_event handles those.
lk::Result<MuxReply, MuxError> check_mux_result(plist::Dictionary reply) {
  const plist::Value* type = reply.find("MessageType");
  if (!type) return MuxReply{MuxReply::Data{std::move(reply)}};
  const std::string* name = type->as_string();
  if (!name) return make_unexpected(MuxError::protocol("MessageType is not a string"));
  if (*name != "Result")
    return make_unexpected(
        MuxError::protocol(fmt::format("unexpected {} message instead of a reply", *name)));
  const plist::Value* number = reply.find("Number");
  std::optional<plist::Integer> i = number ? number->as_integer() : std::nullopt;
  std::optional<std::int64_t> n = i ? i->as_i64() : std::nullopt;
  // Negative numbers are rejected before the cast, which would otherwise turn -1 into
  // 18446744073709551615.
  if (!n || *n < 0) return make_unexpected(MuxError::protocol("Result without a valid Number"));
  const auto u = static_cast<std::uint64_t>(*n);
  return MuxReply{MuxReply::Result{MuxResult::from_number(u), u}};
}

// Maps a failing Result to its error; port is used only for ConnectionRefused, so callers without
// one pass 0.
MuxError result_error(const MuxResult& r, std::uint16_t port) {
  using C = MuxResult::Code;
  switch (r.code) {
    case C::BadCommand: return MuxError::BadCommand{};
    case C::BadDevice: return MuxError::BadDevice{};
    case C::ConnectionRefused: return MuxError::ConnectionRefused{port};
    case C::BadMessage: return MuxError::BadMessage{};
    case C::BadVersion: return MuxError::BadVersion{};
    case C::Other: return MuxError::PairRecordStorage{r.other};
    case C::Ok: break;
  }
  // Callers deal with Ok before coming here. Should one not, it still gets an error back.
  return MuxError::protocol("Result 0 is no failure");
}

}  // namespace lk::usbmux
