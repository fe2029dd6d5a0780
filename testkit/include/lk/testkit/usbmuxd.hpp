// A simulated usbmuxd on 127.0.0.1: 16-byte little-endian packet headers with property-list
// bodies, answering ReadBUID, ListDevices, ReadPairRecord, SavePairRecord, Connect and Listen.
// Tests attach and detach devices (Listen connections get Attached, Detached and Paired
// events), script the next answer to a command (delayed, never sent, split, wrong tag, raw
// bytes, any Result number), close connections and restart the daemon on the same port.
//
// Tunnels: a Connect to (device id, port) is answered with Result 0 when a handler is
// registered with `on_connect` for that pair (port in host order) and the device is attached;
// the connection's socket is then handed to the handler on the connection's own thread. The
// handler borrows the socket (a blocking, connected stream socket): it reads and writes the
// device port's protocol and returns when done; the simulator closes the socket afterwards.
// `stop` shuts the socket down, so a handler blocked in a read sees the end of the stream and
// must return. `splice_to` makes a handler that relays bytes to a TCP address instead. An
// attached device without a handler for the port refuses it (Result 3); an unknown device id
// is Result 2.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lk/testkit/sock.hpp"
#include "lk/wire/endpoint.hpp"
#include "lk/wire/plist.hpp"

namespace lk::testkit {

struct MuxDevice {
  std::uint32_t device_id = 1;
  std::string serial = "00008030001A2B3C4D5E6F70";
  std::string connection_type = "USB";  // "USB", "Network" or anything else
  std::optional<std::uint32_t> product_id = 0x12A8;
  std::optional<std::uint32_t> location_id = 0x14100000;
  wire::plist::Dictionary extra;  // further "Properties" entries

  [[nodiscard]] wire::plist::Dictionary properties() const;
  // {"DeviceID", "MessageType": "Attached", "Properties"} as in a device list or an event.
  [[nodiscard]] wire::plist::Dictionary attached_message() const;
};

// How the next request of one command is answered.
struct MuxAnswer {
  enum class Kind { Normal, Silent, Close, Result, Body, Raw };
  Kind kind = Kind::Normal;
  std::uint64_t number = 0;                // Result
  wire::plist::Dictionary body;            // Body: the whole reply dictionary
  std::vector<std::uint8_t> raw;           // Raw: bytes sent as they are, no header added
  std::optional<std::uint32_t> tag;        // reply tag instead of the request's
  bool binary = false;                     // binary property list instead of XML
  std::chrono::milliseconds delay{0};      // before the first byte
  std::size_t chunk = 0;                   // send in pieces of this size ...
  std::chrono::milliseconds chunk_pause{0};  // ... with this pause between them

  [[nodiscard]] static MuxAnswer normal() { return {}; }
  // Never answers; the connection stays open until the client goes.
  [[nodiscard]] static MuxAnswer silent() { return with_kind(Kind::Silent); }
  [[nodiscard]] static MuxAnswer close() { return with_kind(Kind::Close); }
  [[nodiscard]] static MuxAnswer result(std::uint64_t n) {
    MuxAnswer a = with_kind(Kind::Result);
    a.number = n;
    return a;
  }
  [[nodiscard]] static MuxAnswer reply(wire::plist::Dictionary d) {
    MuxAnswer a = with_kind(Kind::Body);
    a.body = std::move(d);
    return a;
  }
  [[nodiscard]] static MuxAnswer raw_bytes(std::vector<std::uint8_t> b) {
    MuxAnswer a = with_kind(Kind::Raw);
    a.raw = std::move(b);
    return a;
  }
  MuxAnswer&& delayed(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  MuxAnswer&& split(std::size_t size, std::chrono::milliseconds pause) && {
    chunk = size;
    chunk_pause = pause;
    return std::move(*this);
  }
  MuxAnswer&& with_tag(std::uint32_t t) && {
    tag = t;
    return std::move(*this);
  }
  MuxAnswer&& as_binary() && {
    binary = true;
    return std::move(*this);
  }

 private:
  static MuxAnswer with_kind(Kind k) {
    MuxAnswer a;
    a.kind = k;
    return a;
  }
};

// Borrows a connected socket for a tunnel; see the header comment.
using TunnelHandler = std::function<void(int fd)>;

// A handler relaying the tunnel's bytes both ways to `address` until either side ends.
[[nodiscard]] TunnelHandler splice_to(wire::SocketAddress address);

// A packet with the usbmuxd header: length (with the header), version, message, tag.
[[nodiscard]] std::vector<std::uint8_t> mux_packet(std::uint32_t length, std::uint32_t version,
                                                   std::uint32_t message, std::uint32_t tag,
                                                   std::span<const std::uint8_t> body);
// A well-formed packet carrying `dict` as XML (or binary).
[[nodiscard]] std::vector<std::uint8_t> mux_plist_packet(const wire::plist::Dictionary& dict,
                                                         std::uint32_t tag, bool binary = false);

class UsbmuxdSim {
 public:
  struct Request {
    std::string command;
    std::uint32_t tag = 0;
    wire::plist::Dictionary body;
  };

  // Listens on 127.0.0.1:`port` (0: an ephemeral port). Null when the port cannot be bound.
  [[nodiscard]] static std::unique_ptr<UsbmuxdSim> start(std::uint16_t port = 0);
  ~UsbmuxdSim();
  UsbmuxdSim(const UsbmuxdSim&) = delete;
  UsbmuxdSim& operator=(const UsbmuxdSim&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] wire::Endpoint endpoint() const;

  // Devices; Listen connections are told at once. A detach also ends the device's tunnels.
  void attach(MuxDevice device);
  void detach(std::uint32_t device_id);
  void notify_paired(std::uint32_t device_id);
  // Sent to every Listen connection as they are.
  void push_event(const wire::plist::Dictionary& message);
  void push_raw(std::span<const std::uint8_t> bytes);

  void set_buid(std::string buid);
  void set_pair_record(std::string udid, std::vector<std::uint8_t> record);
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> pair_record(const std::string& udid) const;

  // The next request of `command` gets `answer` (queued in order).
  void script(std::string command, MuxAnswer answer);
  void on_connect(std::uint32_t device_id, std::uint16_t port, TunnelHandler handler);

  // Ends every Listen connection (the clients see the end of the stream).
  void close_listeners();
  // Stops listening and ends every connection: connects are refused afterwards, and the port
  // stays held for restart().
  void stop();
  // Listens again on the same port; false when it cannot be bound.
  [[nodiscard]] bool restart();

  [[nodiscard]] std::vector<Request> requests() const;
  [[nodiscard]] std::size_t listener_count() const;
  // Wait until `count` requests of `command` arrived, or until `n` Listen connections are
  // open; false at the time-out.
  [[nodiscard]] bool wait_for_requests(std::string_view command, std::size_t count,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  [[nodiscard]] bool wait_for_listeners(std::size_t n,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  UsbmuxdSim() = default;
  [[nodiscard]] bool listen_on(std::uint16_t port);
  void accept_loop();
  void hold_port_locked();
  void serve(int fd);
  // False when the connection must end.
  bool answer(int fd, const Request& req, std::optional<MuxAnswer> scripted);
  bool send_reply(int fd, std::uint32_t tag, const wire::plist::Dictionary& body, const MuxAnswer& how);
  bool send_bytes(int fd, std::span<const std::uint8_t> bytes, const MuxAnswer& how);
  // Waits `d` unless stopped; false when stopped.
  bool pause(std::chrono::milliseconds d);
  void send_to_listeners_locked(std::span<const std::uint8_t> bytes);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int listen_fd_ = -1;
  std::unique_ptr<sock::Wake> wake_;  // ends the accept loop's wait
  int hold_fd_ = -1;  // keeps the port while stopped
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::set<int> open_fds_;
  std::set<int> listeners_;
  std::map<std::uint32_t, MuxDevice> devices_;
  std::string buid_ = "5A3F0C1E-7B2D-4E88-9C61-0D4F2A7B9E13";
  std::map<std::string, std::vector<std::uint8_t>> pair_records_;
  std::map<std::string, std::vector<MuxAnswer>> scripts_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, TunnelHandler> tunnels_;
  std::multimap<std::uint32_t, int> tunnel_fds_;  // open tunnels by device id
  std::vector<Request> requests_;
};

}  // namespace lk::testkit
