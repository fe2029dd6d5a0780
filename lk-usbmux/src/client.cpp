/*
 * Talks to usbmuxd by sending one plist request over a transport and sorting the reply into data,
 * success or a MuxError. connect_endpoint opens the transport, mux_request does the exchange on
 * it, and the MuxClient calls interpret the reply. One-shot commands drop the connection
 * afterwards, while connect and listen hand the same transport to their caller, as a device tunnel
 * or inside a MuxListener that read_mux_event polls. The cancel token is looked at before
 * connecting and again after failed or empty reads, so a cancel is reported as such and not as the
 * I/O error it causes.
 */
#include "lk/usbmux/client.hpp"

#include <atomic>

#include <fmt/format.h>

#include "lk/base/log.hpp"
#include "lk/wire/tcp.hpp"

namespace lk::usbmux {

namespace plist = wire::plist;
using namespace std::chrono_literals;
using base::Instant;
using base::MonoClock;
using wire::IoKind;
using wire::TransportError;

namespace {

constexpr std::string_view kTarget = "lk_usbmux::client";

// A moment already past gives 0ns, not a negative span, so callers can take the minimum with a
// timeout and compare the result with 1ms.
std::chrono::nanoseconds left_until(const Instant& at, Instant now) {
  return at > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(at - now) : 0ns;
}

// Kinds not listed here, whatever they are, count as ConnectionRefused, so a failed connect always
// gets some ProblemKind.
ProblemKind problem_of(IoKind kind) {
  switch (kind) {
    case IoKind::PermissionDenied: return ProblemKind::AccessDenied;
    case IoKind::WouldBlock:
    case IoKind::TimedOut: return ProblemKind::Timeout;
    default: return ProblemKind::ConnectionRefused;
  }
}

// The reply that a command expecting data got, or its failure.
lk::Result<plist::Dictionary, MuxError> expect_data(lk::Result<MuxReply, MuxError> reply,
                                                   std::string_view command) {
  if (!reply) return make_unexpected(std::move(reply.error()));
  // A Result packet carries no data, so even code Ok is a failure here. It is split off first
  // because result_error has no error that fits success.
  if (const auto* r = reply->result()) {
    if (r->result.code == MuxResult::Code::Ok)
      return make_unexpected(MuxError::protocol(fmt::format("{} answered Result 0 without data", command)));
    // The port only shows up in a ConnectionRefused error; commands that expect data name no port,
    // hence 0.
    return make_unexpected(result_error(r->result, 0));
  }
  // With no Result in the variant, Data is what is left, so std::get finds its alternative. The
  // dictionary is moved out of the by-value reply, not copied.
  return std::move(std::get<MuxReply::Data>(reply->v).dict);
}

// The Ok that Connect and Listen expect.
lk::Result<void, MuxError> expect_ok(lk::Result<MuxReply, MuxError> reply, std::string_view command,
                                     std::uint16_t port) {
  if (!reply) return make_unexpected(std::move(reply.error()));
  const auto* r = reply->result();
  // The mirror of expect_data: here a data reply breaks the protocol, and only a Result with code
  // Ok passes. The port is passed in so that a refusal can name it.
  if (!r) return make_unexpected(MuxError::protocol(fmt::format("{} answered with data", command)));
  if (r->result.code != MuxResult::Code::Ok) return make_unexpected(result_error(r->result, port));
  return {};
}

}  // namespace

// Picks the largest unit that fits at least once, then prints the remainder as a decimal fraction
// without trailing zeros. 1'500'000'000 ns has unit 1'000'000'000, whole part 1 and remainder
// 500'000'000, which gives "1.5s"; 999 ns stays "999ns". Negative spans print as "0ns".
std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t unit = 1;
  std::string_view suffix = "ns";
  int digits = 0;
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000, suffix = "s", digits = 9;
  } else if (ns >= 1'000'000) {
    unit = 1'000'000, suffix = "ms", digits = 6;
  } else if (ns >= 1'000) {
    unit = 1'000, suffix = "µs", digits = 3;
  }
  std::string out = std::to_string(ns / unit);
  if (std::uint64_t frac = ns % unit; frac != 0) {
    // The remainder is padded to the unit's full digits before zeros are stripped. For 1'050'000
    // ns the remainder 50'000 becomes "050000" and then "05", giving "1.05ms"; without the padding
    // it would read "1.5ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += suffix;
  return out;
}

base::FmtResult MuxListener::describe(base::Formatter& f) const {
  // The transport is a pointer that can be null, for instance after the listener was moved from,
  // so it is printed through a lambda that writes "None" in that case.
  return base::DebugStruct(f, "MuxListener")
      .field("reader", reader)
      .field("transport", base::DescribeWith{[this](base::Formatter& g) {
               return transport ? transport->describe(g) : g.write("None");
             }})
      .finish();
}

base::FmtResult MuxClient::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "MuxClient").field("config", config).finish();
}

// Pair records, private keys included, travel to usbmuxd in clear: over another host's
// network that is worth saying, once per process.
void warn_if_not_loopback(const wire::Endpoint& endpoint) {
  // Endpoints without a TCP address and loopback ones return before the flag is touched, so they
  // do not use up the single warning.
  const wire::SocketAddress* a = endpoint.tcp_address();
  if (a == nullptr || a->is_loopback()) return;
  static std::atomic<bool> warned{false};
  // exchange returns the previous value and sets the flag in one step, so of several threads
  // arriving together only one sees false and logs.
  if (warned.exchange(true)) return;
  LK_WARN(kTarget, "usbmuxd is not on this computer: pair records and their private keys cross the network unencrypted",
          {"endpoint", endpoint.text()});
}

// Opens a transport within the smaller of config.connect_timeout and the time left until the
// deadline: a 5s timeout with 2s left gives a 2s budget. The caller owns the result. A token
// cancelled beforehand ends the call before anything is logged or connected.
lk::Result<std::unique_ptr<wire::Transport>, MuxError> connect_endpoint(const MuxConfig& config,
                                                                      const wire::Deadline& deadline,
                                                                      const wire::CancelToken& token) {
  if (token.is_cancelled()) return make_unexpected(MuxError::cancelled());
  warn_if_not_loopback(config.endpoint);
  std::chrono::nanoseconds budget = config.connect_timeout;
  if (deadline.at) budget = std::min(budget, left_until(*deadline.at, MonoClock::now()));
  // Below 1ms counts as no time at all, which includes the 0ns that left_until returns for a
  // deadline already past. The connect is then not attempted.
  if (budget < 1ms)
    return make_unexpected(MuxError::unreachable(
        ProblemKind::Timeout,
        fmt::format("no time left to connect to usbmuxd at {}", config.endpoint.text())));
  // Where local sockets exist a "UNIX:" endpoint is connected like a TCP one; on Windows the
  // transport refuses it as unsupported. The transport also makes a refused loopback connect
  // fail at once (Windows needs SYN retries turned off for that).
  auto t = wire::TcpTransport::connect(config.endpoint, budget, token);
  if (!t) {
    const TransportError& e = t.error();
    // Only failures that carry an I/O error become Unreachable with a ProblemKind and the endpoint
    // in the text; other transport errors are passed on as they are.
    if (const wire::IoError* io = e.io_error())
      return make_unexpected(MuxError::unreachable(
          problem_of(io->kind), fmt::format("connect {}: {}", config.endpoint.text(), io->text)));
    return make_unexpected(MuxError::transport(e));
  }
  return std::unique_ptr<wire::Transport>(std::move(*t));
}

// Sends one request and waits for the one reply that bears its tag. The transport stays the
// caller's and is left open, which is what lets Connect and Listen go on using it. The fields are
// taken by value so they can be moved into the request and, for Secret, wiped with it.
lk::Result<MuxReply, MuxError> mux_request(wire::Transport& transport,
                                          std::chrono::nanoseconds reply_timeout,
                                          std::string_view command, plist::Dictionary fields,
                                          const wire::Deadline& deadline,
                                          const wire::CancelToken& token,
                                          base::Sensitivity sensitivity) {
  const bool secret = sensitivity == base::Sensitivity::Secret;
  std::vector<plist::DictEntry> entries;
  // Room for the four fixed keys plus the caller's fields, so the vector does not regrow while
  // they are moved in.
  entries.reserve(4 + fields.size());
  entries.push_back({"MessageType", plist::Value(command)});
  entries.push_back({"ProgName", plist::Value(kProgName)});
  entries.push_back({"ClientVersionString", plist::Value(kClientVersion)});
  entries.push_back({"kLibUSBMuxVersion", plist::Value(kLibUsbMuxVersion)});
  for (auto& e : fields) entries.push_back(std::move(e));
  plist::Dictionary request = plist::Dictionary::from_entries(std::move(entries));

  const std::uint32_t tag = next_mux_tag();
  // Lives until the function returns, so it spans the write as well as the whole reply loop.
  wire::CancelScope cancel_scope(transport, token);
  lk::Result<void, wire::IoError> written;
  if (secret) {
    auto packet = encode_mux_packet_sensitive(request, tag);
    // The sensitive encoder wipes only its own copy of the dictionary, so the request is wiped
    // here too. This comes before the packet is checked, so a failed encoding leaves no filled
    // request behind.
    plist::Value(std::move(request)).wipe();
    if (!packet) return make_unexpected(std::move(packet.error()));
    written = transport.write_all(*packet);
  } else {
    auto packet = encode_mux_packet(request, tag);
    if (!packet) return make_unexpected(std::move(packet.error()));
    written = transport.write_all(*packet);
  }
  // Flushing only after a good write lets both failures share the check below, with the first
  // error kept.
  if (written) written = transport.flush();
  if (!written) {
    // An aborted write is reported as a cancel even if the token does not show it.
    if (token.is_cancelled() || written.error().kind == IoKind::Aborted)
      return make_unexpected(MuxError::cancelled());
    return make_unexpected(MuxError::io(std::move(written.error())));
  }

  // The reply clock starts once the request is flushed, so a slow write does not eat into
  // reply_timeout. The caller's deadline is an absolute instant, so against that one the write
  // does count.
  const Instant start = MonoClock::now();
  std::chrono::nanoseconds wait = reply_timeout;
  if (deadline.at) wait = std::min(wait, left_until(*deadline.at, start));
  if (wait < 1ms) wait = 0ns;
  const wire::Deadline reply_deadline = wire::deadline_after(wait);

  // Declared outside the loop because it holds the part of the packet read so far; a new reader
  // for each slice would lose those bytes and misread the rest as a header.
  PacketReader reader;
  // Each slice ends at an absolute instant, so a reply trickled byte by byte cannot outlast it.
  wire::ReadDeadlineScope read_limit(transport, std::nullopt);
  for (;;) {
    // With a deadline, a slice is all the time left. Without one, the wait goes in rounds of 1s,
    // and the token is looked at after each round that brings no complete packet.
    const auto slice = reply_deadline.at ? wire::time_left(reply_deadline) : std::chrono::nanoseconds(1s);
    if (auto s = transport.set_read_timeout(slice); !s) return make_unexpected(MuxError::io(std::move(s.error())));
    read_limit.reset(MonoClock::now() + slice);
    auto got = read_mux_packet(reader, transport);
    if (!got) {
      if (token.is_cancelled()) return make_unexpected(MuxError::cancelled());
      return make_unexpected(std::move(got.error()));
    }
    // An empty optional means the packet is not complete yet. The order matters: a cancel wins
    // over a timeout, and if neither applies the next slice continues with the same reader.
    if (!*got) {
      if (token.is_cancelled()) return make_unexpected(MuxError::cancelled());
      if (wire::deadline_expired(reply_deadline))
        return make_unexpected(MuxError::unreachable(
            ProblemKind::Timeout,
            fmt::format("no {} reply from usbmuxd within {}", command, format_duration(wait))));
      continue;
    }
    MuxPacket& p = **got;
    // Only one request is outstanding here, so a foreign tag is a protocol error and is not
    // skipped in the hope of a later match.
    if (p.tag != tag)
      return make_unexpected(
          MuxError::protocol(fmt::format("reply tag {} does not match request tag {}", p.tag, tag)));
    auto body = decode_mux_body(p.body);
    // Runs before the decode result is checked, so a body that fails to parse is cleared as well.
    if (secret) base::secure_zero(p.body.data(), p.body.capacity());
    if (!body) return make_unexpected(std::move(body.error()));
    auto reply = check_mux_result(std::move(*body));
    if (!reply) return make_unexpected(std::move(reply.error()));
    // A Result is logged with its code, but a data reply only by command and tag, since its
    // dictionary may hold a pair record.
    if (const auto* r = reply->result())
      LK_DEBUG(kTarget, "usbmuxd reply", {"command", command}, {"tag", tag},
               {"result", base::log::dbg(r->result)});
    else
      LK_DEBUG(kTarget, "usbmuxd data reply", {"command", command}, {"tag", tag});
    return reply;
  }
}

// Connects, makes one exchange and closes: the transport is owned by this function and goes away
// on return, whether or not a reply came.
lk::Result<MuxReply, MuxError> run_one_shot_request(const MuxConfig& config, std::string_view command,
                                                   plist::Dictionary fields,
                                                   const wire::Deadline& deadline,
                                                   const wire::CancelToken& token,
                                                   base::Sensitivity sensitivity) {
  auto t = connect_endpoint(config, deadline, token);
  if (!t) {
    // mux_request, which wipes secret fields itself, is not reached when the connect fails, so
    // they have to be wiped here.
    if (sensitivity == base::Sensitivity::Secret) plist::Value(std::move(fields)).wipe();
    return make_unexpected(std::move(t.error()));
  }
  return mux_request(**t, config.reply_timeout, command, std::move(fields), deadline, token,
                     sensitivity);
}

lk::Result<std::string, MuxError> MuxClient::read_buid(const MuxConfig& config,
                                                      const wire::Deadline& deadline,
                                                      const wire::CancelToken& token) {
  auto data = expect_data(run_one_shot_request(config, "ReadBUID", {}, deadline, token), "ReadBUID");
  if (!data) return make_unexpected(std::move(data.error()));
  // A BUID that is missing and one that is not a string end in the same protocol error.
  const plist::Value* buid = data->find("BUID");
  const std::string* text = buid ? buid->as_string() : nullptr;
  if (!text) return make_unexpected(MuxError::protocol("ReadBUID reply without a BUID string"));
  return *text;
}

// Has three outcomes: the record's bytes, an empty optional when usbmuxd answers BadDevice, or an
// error. The bytes are returned in a SecretBytes, and the reply they came from is wiped.
lk::Result<std::optional<base::SecretBytes>, MuxError> MuxClient::read_pair_record(
    const MuxConfig& config, std::string_view udid, const wire::CancelToken& token) {
  auto reply = run_one_shot_request(config, "ReadPairRecord",
                                    plist::Dictionary{{"PairRecordID", plist::Value(udid)}},
                                    wire::Deadline::none(), token, base::Sensitivity::Secret);
  // Has to come before expect_data, which would turn BadDevice into an error. Here it means there
  // is no record for this udid.
  if (reply)
    if (const auto* r = reply->result(); r && r->result.code == MuxResult::Code::BadDevice)
      return std::nullopt;
  auto data = expect_data(std::move(reply), "ReadPairRecord");
  if (!data) return make_unexpected(std::move(data.error()));
  const plist::Value* rec = data->find("PairRecordData");
  const plist::Data* bytes = rec ? rec->as_data() : nullptr;
  // The record is copied out first, then the whole reply is wiped, and only then is a missing
  // record reported, so the error path wipes too. An empty record counts as missing.
  std::optional<base::SecretBytes> out;
  if (bytes && !bytes->empty()) out.emplace(bytes->begin(), bytes->end());
  plist::Value(std::move(*data)).wipe();
  if (!out) return make_unexpected(MuxError::protocol("ReadPairRecord reply without PairRecordData"));
  return out;
}

// The record is copied from the caller's span, which the caller still owns and must clear itself.
// The copy inside the fields is wiped further down, by mux_request or, if connecting fails, by
// run_one_shot_request.
lk::Result<void, MuxError> MuxClient::save_pair_record(const MuxConfig& config, std::string_view udid,
                                                      std::uint32_t device_id,
                                                      std::span<const std::uint8_t> record,
                                                      const wire::CancelToken& token) {
  // Built by moves: an initializer list would leave a copy of the record unwiped.
  std::vector<plist::DictEntry> entries;
  // Matches the three entries below, so the vector does not regrow while it holds the record.
  entries.reserve(3);
  entries.push_back({"PairRecordID", plist::Value(udid)});
  entries.push_back({"PairRecordData", plist::Value(plist::Data(record.begin(), record.end()))});
  entries.push_back({"DeviceID", plist::Value(device_id)});
  plist::Dictionary fields = plist::Dictionary::from_entries(std::move(entries));
  auto reply = run_one_shot_request(config, "SavePairRecord", std::move(fields),
                                    wire::Deadline::none(), token, base::Sensitivity::Secret);
  if (!reply) return make_unexpected(std::move(reply.error()));
  // A data reply counts as success: only a failing Result number refuses the save.
  if (const auto* r = reply->result(); r && r->result.code != MuxResult::Code::Ok)
    return make_unexpected(result_error(r->result, 0));
  return {};
}

// On success the returned transport is no longer a plist channel but the byte stream to the
// device's port. The packet reader asks only for the bytes of the header and body, so it takes
// nothing the device sends after the reply.
lk::Result<std::unique_ptr<wire::Transport>, MuxError> MuxClient::connect(const MuxConfig& config,
                                                                         std::uint32_t device_id,
                                                                         std::uint16_t port,
                                                                         const wire::CancelToken& token) {
  auto t = connect_endpoint(config, wire::Deadline::none(), token);
  if (!t) return make_unexpected(std::move(t.error()));
  // PortNumber travels with its two bytes exchanged: 62078 (0xF27E) is sent as 32498 (0x7EF2). The
  // cast drops what the left shift pushed above 16 bits. expect_ok still gets the unswapped port,
  // so a refusal names the number the caller asked for.
  const auto swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  plist::Dictionary fields{{"DeviceID", plist::Value(device_id)}, {"PortNumber", plist::Value(swapped)}};
  auto ok = expect_ok(mux_request(**t, config.reply_timeout, "Connect", std::move(fields),
                                  wire::Deadline::none(), token),
                      "Connect", port);
  if (!ok) return make_unexpected(std::move(ok.error()));
  // mux_request leaves the transport with the read timeout of its last slice, an arbitrary
  // remainder of the reply time. The new owner gets a steady 1s instead.
  if (auto s = (*t)->set_read_timeout(std::chrono::nanoseconds(1s)); !s)
    return make_unexpected(MuxError::io(std::move(s.error())));
  LK_DEBUG(kTarget, "usbmuxd tunnel open", {"device_id", device_id}, {"port", port});
  return std::move(*t);
}

// Subscribes to events and keeps the connection for them. The listener can start with an empty
// PacketReader because the one used for the reply reads no further than that packet's end, so
// events right behind it are still in the transport.
lk::Result<MuxListener, MuxError> MuxClient::listen(const MuxConfig& config, const wire::CancelToken& token) {
  auto t = connect_endpoint(config, wire::Deadline::none(), token);
  if (!t) return make_unexpected(std::move(t.error()));
  auto ok = expect_ok(
      mux_request(**t, config.reply_timeout, "Listen", {}, wire::Deadline::none(), token), "Listen", 0);
  if (!ok) return make_unexpected(std::move(ok.error()));
  return MuxListener{PacketReader{}, std::move(*t)};
}

lk::Result<std::vector<DeviceRecord>, MuxError> MuxClient::list_devices(const MuxConfig& config,
                                                                       const wire::Deadline& deadline,
                                                                       const wire::CancelToken& token) {
  auto data = expect_data(run_one_shot_request(config, "ListDevices", {}, deadline, token), "ListDevices");
  if (!data) return make_unexpected(std::move(data.error()));
  const plist::Value* list_v = data->find("DeviceList");
  // A missing list or one of another type is an error, while an empty array is a normal answer and
  // gives an empty vector.
  const plist::Array* list = list_v ? list_v->as_array() : nullptr;
  if (!list) return make_unexpected(MuxError::protocol("ListDevices reply without DeviceList"));
  std::vector<DeviceRecord> out;
  for (const plist::Value& entry : *list) {
    const plist::Dictionary* d = entry.as_dictionary();
    auto rec = d ? parse_device_record(*d)
                 : lk::Result<DeviceRecord, MuxError>(
                       make_unexpected(MuxError::protocol("DeviceList entry is not a dictionary")));
    // One unusable entry is logged and left out, so it does not hide the other devices; the result
    // may thus be shorter than DeviceList.
    if (!rec) {
      LK_DEBUG(kTarget, "skipping a DeviceList entry", {"error", base::log::display(rec.error())});
      continue;
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

// Waits for at most one event. An empty optional means that no full packet arrived within the
// timeout; the part already read stays in listener.reader, so the caller simply calls again with
// the same listener. Events that are unknown or malformed come back as Ignored, not as errors.
lk::Result<std::optional<MuxEvent>, MuxError> read_mux_event(MuxListener& listener,
                                                           const wire::CancelToken& token,
                                                           std::chrono::nanoseconds timeout) {
  if (token.is_cancelled()) return make_unexpected(MuxError::cancelled());
  // Zero or negative timeouts are raised to 1ms, so the read still gets a short, bounded wait.
  const auto slice = std::max<std::chrono::nanoseconds>(timeout, 1ms);
  if (auto s = listener.transport->set_read_timeout(slice); !s)
    return make_unexpected(MuxError::io(std::move(s.error())));
  // The packet's bytes may trickle: the wait ends with the slice all the same, keeping them.
  wire::ReadDeadlineScope read_limit(*listener.transport, MonoClock::now() + slice);
  auto got = read_mux_packet(listener.reader, *listener.transport);
  if (!got) {
    if (token.is_cancelled()) return make_unexpected(MuxError::cancelled());
    return make_unexpected(std::move(got.error()));
  }
  if (!*got) {
    if (token.is_cancelled()) return make_unexpected(MuxError::cancelled());
    return std::nullopt;
  }
  // The reader was already reset when the packet was completed, so after a decode error the next
  // call starts at the following packet.
  auto body = decode_mux_body((*got)->body);
  if (!body) return make_unexpected(std::move(body.error()));
  const plist::Value* type_v = body->find("MessageType");
  const std::string* type = type_v ? type_v->as_string() : nullptr;
  // Empty if DeviceID is missing, is no integer or does not fit 32 bits, so that a larger number
  // is not cut down to some other device's id.
  auto device_id = [&]() -> std::optional<std::uint32_t> {
    const plist::Value* v = body->find("DeviceID");
    auto i = v ? v->as_integer() : std::nullopt;
    auto u = i ? i->as_u64() : std::nullopt;
    if (!u || *u > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(*u);
  };
  // A known type whose content does not parse falls through to the Ignored return below, so one
  // bad event does not end the listening.
  if (type) {
    if (*type == "Attached") {
      if (auto rec = parse_device_record(*body)) return MuxEvent{MuxEvent::Attached{std::move(*rec)}};
    } else if (*type == "Detached") {
      if (auto id = device_id()) return MuxEvent{MuxEvent::Detached{*id}};
    } else if (*type == "Paired") {
      if (auto id = device_id()) return MuxEvent{MuxEvent::Paired{*id}};
    }
  }
  // Stays empty when MessageType is missing or not a string, and is copied because type points
  // into body.
  std::string name = type ? *type : std::string();
  LK_DEBUG(kTarget, "skipping an unknown or malformed usbmuxd event", {"message_type", name});
  return MuxEvent{MuxEvent::Ignored{std::move(name)}};
}

}  // namespace lk::usbmux
