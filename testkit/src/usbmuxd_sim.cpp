/*
 * Plays a usbmuxd on a loopback port. One thread accepts connections and each connection gets its
 * own, which reads framed property-list requests, records them, and answers with a scripted reply
 * if one is queued or the built-in behaviour otherwise. A Listen request turns a connection into a
 * receiver of device events, and a successful Connect hands its socket to a tunnel handler. One
 * mutex guards the devices, records, scripts and descriptor sets, while one condition variable
 * announces requests, new listeners and stopping.
 */
#include <cstring>

#include "lk/testkit/sock.hpp"
#include "lk/testkit/usbmuxd.hpp"

namespace lk::testkit {

namespace plist = wire::plist;
using namespace std::chrono_literals;

namespace {

// Least significant byte first whatever the host's order: 16 is stored as 10 00 00 00 in hex.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool read_full(int fd, std::uint8_t* buf, std::size_t n) { return sock::recv_all(fd, buf, n); }

bool write_full(int fd, const std::uint8_t* buf, std::size_t n) {
  return sock::send_all(fd, buf, n);
}

plist::Dictionary result_body(std::uint64_t n) {
  return plist::Dictionary{{"MessageType", plist::Value("Result")}, {"Number", plist::Value(n)}};
}

// A missing key, a value that is not an integer and one that as_u64() cannot give all come back as
// nullopt, so callers need a single test.
std::optional<std::uint64_t> int_field(const plist::Dictionary& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  auto i = v ? v->as_integer() : std::nullopt;
  return i ? i->as_u64() : std::nullopt;
}

}  // namespace

plist::Dictionary MuxDevice::properties() const {
  plist::Dictionary p{{"ConnectionType", plist::Value(connection_type)},
                      {"DeviceID", plist::Value(device_id)}};
  if (location_id) p.insert_or_assign("LocationID", plist::Value(*location_id));
  if (product_id) p.insert_or_assign("ProductID", plist::Value(*product_id));
  p.insert_or_assign("SerialNumber", plist::Value(serial));
  // Applied last and by assignment, so an extra entry with a standard key replaces the value set
  // above.
  for (const auto& e : extra) p.insert_or_assign(e.key, e.value);
  return p;
}

plist::Dictionary MuxDevice::attached_message() const {
  return plist::Dictionary{{"DeviceID", plist::Value(device_id)},
                           {"MessageType", plist::Value("Attached")},
                           {"Properties", plist::Value(properties())}};
}

// The length is written as given and not checked against the body, which lets a caller build a
// header that disagrees with what follows it.
std::vector<std::uint8_t> mux_packet(std::uint32_t length, std::uint32_t version, std::uint32_t message,
                                     std::uint32_t tag, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(16 + body.size());
  put_le32(out, length);
  put_le32(out, version);
  put_le32(out, message);
  put_le32(out, tag);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> mux_plist_packet(const plist::Dictionary& dict, std::uint32_t tag, bool binary) {
  std::vector<std::uint8_t> body;
  if (binary) {
    body = plist::encode_plist_binary(plist::Value(dict)).value();
  } else {
    std::string xml = plist::encode_plist_xml(plist::Value(dict)).value();
    body.assign(xml.begin(), xml.end());
  }
  // The length counts the 16 header bytes too: a 100-byte body gives 116. Version 1 and message 8
  // are the only pair serve() accepts.
  return mux_packet(static_cast<std::uint32_t>(16 + body.size()), 1, 8, tag, body);
}

// The returned handler blocks on the connection's thread and copies bytes both ways until either
// side ends or fails. It closes only the socket it opened; fd is merely shut down, because serve()
// still owns it and closes it later.
TunnelHandler splice_to(wire::SocketAddress address) {
  return [address](int fd) {
    int out = sock::connect_to(address);
    if (out < 0) return;
    std::uint8_t buf[16384];
    sock::Watch w[2] = {{fd}, {out}};
    for (;;) {
      if (sock::wait(w, -1) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!w[i].ready) continue;
        long n = sock::recv_some(w[i].fd, buf, sizeof buf);
        // With two entries, 1 - i is the opposite side: data read from w[0] goes to w[1] and the
        // reverse.
        if (n <= 0 || !write_full(w[1 - i].fd, buf, static_cast<std::size_t>(n))) done = true;
      }
      if (done) break;
    }
    sock::shutdown_both(fd);
    sock::close(out);
  };
}

std::unique_ptr<UsbmuxdSim> UsbmuxdSim::start(std::uint16_t port) {
  std::unique_ptr<UsbmuxdSim> sim(new UsbmuxdSim());
  if (!sim->listen_on(port)) return nullptr;
  return sim;
}

UsbmuxdSim::~UsbmuxdSim() {
  stop();
  sock::close(hold_fd_);
}

wire::Endpoint UsbmuxdSim::endpoint() const {
  return wire::Endpoint::tcp(wire::SocketAddress::v4({127, 0, 0, 1}, port_));
}

bool UsbmuxdSim::listen_on(std::uint16_t port) {
  {
    // Where the holder cannot share the port, it gives it up for the listener.
    std::lock_guard lk(mu_);
    if (!sock::holder_shares_port()) {
      sock::close(hold_fd_);
      hold_fd_ = -1;
    }
  }
  int fd = sock::listen_loopback(port, 64, true);
  if (fd < 0) return false;
  const std::uint16_t bound = sock::local_port(fd);
  // The wake pair is made before any member changes, so a failure here has only the local listener
  // to close.
  std::unique_ptr<sock::Wake> wake;
  try {
    wake = std::make_unique<sock::Wake>();
  } catch (const std::exception&) {
    sock::close(fd);
    return false;
  }
  if (bound == 0) {
    sock::close(fd);
    return false;
  }
  {
    std::lock_guard lk(mu_);
    stopping_ = false;
    listen_fd_ = fd;
    wake_ = std::move(wake);
    port_ = bound;
    sock::close(hold_fd_);
    hold_fd_ = -1;
  }
  // Started after the lock block, once the listener, the wake pair and the cleared stopping_ flag
  // that accept_loop() relies on are in place.
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// port_ keeps the number that was bound, so a simulator started on port 0 comes back on the same
// port and endpoint() stays valid for clients.
bool UsbmuxdSim::restart() {
  stop();
  return listen_on(port_);
}

void UsbmuxdSim::stop() {
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    // Not listening means already stopped, so the destructor can call this after an explicit
    // stop().
    if (listen_fd_ < 0) return;
    stopping_ = true;
    wake_->signal();
    // Shutting the sockets down ends reads that connection threads are blocked in; the descriptors
    // are closed by serve() itself.
    for (int fd : open_fds_) sock::shutdown_both(fd);
  }
  cv_.notify_all();
  // The acceptor is joined first, since it is what adds to connections_; after that the list
  // swapped out below is complete. Both joins happen without the mutex, which the threads need in
  // order to finish.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    conns.swap(connections_);
  }
  for (auto& t : conns) t.join();
  std::lock_guard lk(mu_);
  // If the holder can share the port it is bound before the listener closes, leaving no gap;
  // otherwise the listener must let go first.
  if (sock::holder_shares_port()) {
    hold_port_locked();
    sock::close(listen_fd_);
  } else {
    sock::close(listen_fd_);
    hold_port_locked();
  }
  listen_fd_ = -1;
  wake_.reset();
}

// While stopped, a socket bound to the port without listening keeps it: connections are
// refused as by a usbmuxd that is down, and no other test's listener can take the port
// before restart() comes back on it.
void UsbmuxdSim::hold_port_locked() {
  if (hold_fd_ >= 0) return;
  hold_fd_ = sock::hold_port(port_);
}

void UsbmuxdSim::accept_loop() {
  for (;;) {
    sock::Watch w[2] = {{listen_fd_}, {wake_->fd()}};
    if (sock::wait(w, -1) < 0) return;
    // A signalled wake means stop, and it takes precedence over a connection that is waiting at
    // the same time.
    if (w[1].ready) return;
    int fd = sock::accept(listen_fd_);
    if (fd < 0) continue;
    sock::set_nodelay(fd);
    std::lock_guard lk(mu_);
    // stop() may have walked open_fds_ between the accept and this lock. A socket registered now
    // would miss that shutdown and its thread could keep the join waiting, so it is closed here
    // instead.
    if (stopping_) {
      sock::close(fd);
      return;
    }
    open_fds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// Runs one connection until the peer leaves, a header is unusable or answer() returns false.
// Packets are handled strictly in turn, so a delayed answer also holds back the requests behind
// it.
void UsbmuxdSim::serve(int fd) {
  for (;;) {
    std::uint8_t header[16];
    if (!read_full(fd, header, sizeof header)) break;
    const std::uint32_t length = get_le32(header);
    const std::uint32_t version = get_le32(header + 4);
    const std::uint32_t message = get_le32(header + 8);
    Request req;
    req.tag = get_le32(header + 12);
    // A header that is not usbmuxd's ends the connection, as there is no telling where the
    // next packet would start.
    if (length < 16 || length > (1u << 20) || version != 1 || message != 8) break;
    // A length of exactly 16 gives an empty body, which reads successfully and then goes to the
    // decoder.
    std::vector<std::uint8_t> body(length - 16);
    if (!read_full(fd, body.data(), body.size())) break;
    auto decoded = plist::decode_plist(body, plist::kUsbmuxLimit);
    const plist::Dictionary* dict = decoded ? decoded->as_dictionary() : nullptr;
    const plist::Value* type = dict ? dict->find("MessageType") : nullptr;
    // The frame itself was sound, so the next packet's start is known: a body without a string
    // MessageType gets result 5 and the connection goes on. Such a packet is not recorded in
    // requests_.
    if (!dict || !type || !type->as_string()) {
      if (!send_reply(fd, req.tag, result_body(5), MuxAnswer{})) break;
      continue;
    }
    req.command = *type->as_string();
    req.body = *dict;
    std::optional<MuxAnswer> scripted;
    {
      std::lock_guard lk(mu_);
      // Recorded before it is answered, so wait_for_requests() can return while the reply is still
      // delayed or unsent.
      requests_.push_back(req);
      if (auto it = scripts_.find(req.command); it != scripts_.end() && !it->second.empty()) {
        // Each script answers one request and is then dropped, oldest first; once the queue is
        // empty the command falls back to its normal answer.
        scripted = std::move(it->second.front());
        it->second.erase(it->second.begin());
      }
    }
    cv_.notify_all();
    if (!answer(fd, req, std::move(scripted))) break;
  }
  // Removal from the sets and the close share one lock, so stop() and the event senders cannot
  // pick up a descriptor that is already closed and perhaps reused.
  std::lock_guard lk(mu_);
  listeners_.erase(fd);
  open_fds_.erase(fd);
  sock::close(fd);
}

// Returns false if the simulator stops during the wait, telling the caller to give up. It takes
// the mutex itself, so it must not be called with mu_ held.
bool UsbmuxdSim::pause(std::chrono::milliseconds d) {
  if (d <= 0ms) return true;
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

bool UsbmuxdSim::send_bytes(int fd, std::span<const std::uint8_t> bytes, const MuxAnswer& how) {
  if (!pause(how.delay)) return false;
  if (how.chunk == 0) return write_full(fd, bytes.data(), bytes.size());
  // With a chunk of 16, a 40-byte packet goes out as 16, 16 and 8 bytes, with a pause before the
  // second and third.
  for (std::size_t off = 0; off < bytes.size(); off += how.chunk) {
    if (off > 0 && !pause(how.chunk_pause)) return false;
    if (!write_full(fd, bytes.data() + off, std::min(how.chunk, bytes.size() - off))) return false;
  }
  return true;
}

bool UsbmuxdSim::send_reply(int fd, std::uint32_t tag, const plist::Dictionary& body, const MuxAnswer& how) {
  return send_bytes(fd, mux_plist_packet(body, how.tag.value_or(tag), how.binary), how);
}

// The result tells serve() whether to keep the connection: true reads the next request, false
// closes it. The scripted kinds return from the switch; Normal goes on to the built-in commands,
// with its delay, chunking and tag still applied where how is passed along.
bool UsbmuxdSim::answer(int fd, const Request& req, std::optional<MuxAnswer> scripted) {
  const MuxAnswer how = scripted.value_or(MuxAnswer{});
  switch (how.kind) {
    case MuxAnswer::Kind::Silent: return true;
    case MuxAnswer::Kind::Close: return false;
    case MuxAnswer::Kind::Result: return send_reply(fd, req.tag, result_body(how.number), how);
    case MuxAnswer::Kind::Body: return send_reply(fd, req.tag, how.body, how);
    case MuxAnswer::Kind::Raw: return send_bytes(fd, how.raw, how);
    case MuxAnswer::Kind::Normal: break;
  }
  const std::string& cmd = req.command;
  if (cmd == "ReadBUID") {
    std::string buid;
    {
      std::lock_guard lk(mu_);
      buid = buid_;
    }
    return send_reply(fd, req.tag, plist::Dictionary{{"BUID", plist::Value(buid)}}, how);
  }
  if (cmd == "ListDevices") {
    plist::Array list;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, d] : devices_) list.emplace_back(d.attached_message());
    }
    return send_reply(fd, req.tag, plist::Dictionary{{"DeviceList", plist::Value(std::move(list))}}, how);
  }
  if (cmd == "ReadPairRecord") {
    const plist::Value* id = req.body.find("PairRecordID");
    std::optional<std::vector<std::uint8_t>> rec;
    // pair_record() locks the mutex itself, so it is not held here; the same goes for
    // set_pair_record() below.
    if (id && id->as_string()) rec = pair_record(*id->as_string());
    if (!rec) return send_reply(fd, req.tag, result_body(2), how);
    return send_reply(fd, req.tag, plist::Dictionary{{"PairRecordData", plist::Value(std::move(*rec))}}, how);
  }
  if (cmd == "SavePairRecord") {
    const plist::Value* id = req.body.find("PairRecordID");
    const plist::Value* data = req.body.find("PairRecordData");
    if (!id || !id->as_string() || !data || !data->as_data()) return send_reply(fd, req.tag, result_body(5), how);
    set_pair_record(*id->as_string(), *data->as_data());
    // The saver gets its result before the Paired event goes to the listeners, and no event is
    // sent if that reply fails or the request names no DeviceID.
    if (!send_reply(fd, req.tag, result_body(0), how)) return false;
    if (auto dev = int_field(req.body, "DeviceID")) notify_paired(static_cast<std::uint32_t>(*dev));
    return true;
  }
  if (cmd == "Connect") {
    auto dev = int_field(req.body, "DeviceID");
    auto wire_port = int_field(req.body, "PortNumber");
    TunnelHandler handler;
    // The result stays 2 for missing or out-of-range fields and for an unknown device, becomes 3
    // when the device is attached but has no handler on that port, and 0 when a tunnel can open.
    std::uint64_t number = 2;
    if (dev && wire_port && *wire_port <= 0xFFFF) {
      const auto p = static_cast<std::uint16_t>(*wire_port);
      // PortNumber carries the port with its two bytes swapped: 20480 (0x5000) becomes 80
      // (0x0050), the form on_connect() registers.
      const auto port = static_cast<std::uint16_t>((p >> 8) | (p << 8));
      std::lock_guard lk(mu_);
      if (devices_.count(static_cast<std::uint32_t>(*dev))) {
        number = 3;
        if (auto it = tunnels_.find({static_cast<std::uint32_t>(*dev), port}); it != tunnels_.end()) {
          // Copied so that it can run without the mutex, and so that a later on_connect() for the
          // same port does not affect this tunnel.
          handler = it->second;
          number = 0;
        }
      }
    }
    if (!send_reply(fd, req.tag, result_body(number), how)) return false;
    // A refused Connect leaves the connection open for further requests.
    if (!handler) return number != 0;
    const auto device = static_cast<std::uint32_t>(*dev);
    {
      std::lock_guard lk(mu_);
      // Registered so that detach() can shut this tunnel down while the handler is running.
      tunnel_fds_.emplace(device, fd);
    }
    handler(fd);
    std::lock_guard lk(mu_);
    // A device may have several tunnels, so only the entry with this descriptor is removed.
    for (auto [it, end] = tunnel_fds_.equal_range(device); it != end; ++it) {
      if (it->second == fd) {
        tunnel_fds_.erase(it);
        break;
      }
    }
    // After a tunnel the stream no longer carries mux packets, so the connection ends with the
    // handler.
    return false;
  }
  if (cmd == "Listen") {
    // Done before locking, since pause() takes the same mutex.
    if (!pause(how.delay)) return false;
    std::lock_guard lk(mu_);
    // The result and one Attached event per present device are written under the lock that also
    // adds the listener. An attach() or detach() on another thread therefore falls wholly before
    // or after, and no device is missed or announced twice.
    std::vector<std::uint8_t> out = mux_plist_packet(result_body(0), req.tag);
    for (const auto& [id, d] : devices_) {
      auto ev = mux_plist_packet(d.attached_message(), 0);
      out.insert(out.end(), ev.begin(), ev.end());
    }
    if (!write_full(fd, out.data(), out.size())) return false;
    listeners_.insert(fd);
    cv_.notify_all();
    return true;
  }
  return send_reply(fd, req.tag, result_body(1), how);
}

// The caller holds mu_, which also keeps events from different threads from mixing on a socket. A
// failed write is ignored, as that connection's own thread takes it off the list when it ends.
void UsbmuxdSim::send_to_listeners_locked(std::span<const std::uint8_t> bytes) {
  for (int fd : listeners_) (void)write_full(fd, bytes.data(), bytes.size());
}

void UsbmuxdSim::attach(MuxDevice device) {
  std::lock_guard lk(mu_);
  // The event is built first because the device is moved into the map next. Attaching an ID
  // already present replaces its entry and announces it again.
  send_to_listeners_locked(mux_plist_packet(device.attached_message(), 0));
  devices_.insert_or_assign(device.device_id, std::move(device));
}

void UsbmuxdSim::detach(std::uint32_t device_id) {
  std::lock_guard lk(mu_);
  devices_.erase(device_id);
  // A device that goes away takes its tunnels with it.
  for (auto [it, end] = tunnel_fds_.equal_range(device_id); it != end; ++it)
    sock::shutdown_both(it->second);
  send_to_listeners_locked(mux_plist_packet(
      plist::Dictionary{{"DeviceID", plist::Value(device_id)}, {"MessageType", plist::Value("Detached")}}, 0));
}

void UsbmuxdSim::notify_paired(std::uint32_t device_id) {
  std::lock_guard lk(mu_);
  send_to_listeners_locked(mux_plist_packet(
      plist::Dictionary{{"DeviceID", plist::Value(device_id)}, {"MessageType", plist::Value("Paired")}}, 0));
}

void UsbmuxdSim::push_event(const plist::Dictionary& message) {
  std::lock_guard lk(mu_);
  send_to_listeners_locked(mux_plist_packet(message, 0));
}

void UsbmuxdSim::push_raw(std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  send_to_listeners_locked(bytes);
}

void UsbmuxdSim::set_buid(std::string buid) {
  std::lock_guard lk(mu_);
  buid_ = std::move(buid);
}

void UsbmuxdSim::set_pair_record(std::string udid, std::vector<std::uint8_t> record) {
  std::lock_guard lk(mu_);
  pair_records_.insert_or_assign(std::move(udid), std::move(record));
}

std::optional<std::vector<std::uint8_t>> UsbmuxdSim::pair_record(const std::string& udid) const {
  std::lock_guard lk(mu_);
  auto it = pair_records_.find(udid);
  if (it == pair_records_.end()) return std::nullopt;
  return it->second;
}

void UsbmuxdSim::script(std::string command, MuxAnswer answer) {
  std::lock_guard lk(mu_);
  scripts_[std::move(command)].push_back(std::move(answer));
}

// The port is in ordinary host form, and a second registration for the same device and port
// replaces the first. The device need not be attached yet, as Connect checks that separately.
void UsbmuxdSim::on_connect(std::uint32_t device_id, std::uint16_t port, TunnelHandler handler) {
  std::lock_guard lk(mu_);
  tunnels_.insert_or_assign({device_id, port}, std::move(handler));
}

void UsbmuxdSim::close_listeners() {
  std::lock_guard lk(mu_);
  // The shutdown ends the read each listener's thread is blocked in; clearing the set at once
  // makes listener_count() drop without waiting for those threads.
  for (int fd : listeners_) sock::shutdown_both(fd);
  listeners_.clear();
}

std::vector<UsbmuxdSim::Request> UsbmuxdSim::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t UsbmuxdSim::listener_count() const {
  std::lock_guard lk(mu_);
  return listeners_.size();
}

// Counts everything recorded since the simulator was created, as a restart does not clear
// requests_. To await one more after two have been seen, pass 3. Returns false if the time runs
// out first.
bool UsbmuxdSim::wait_for_requests(std::string_view command, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.command == command;
    return n >= count;
  });
}

// Listen adds its connection after writing the initial events, so once this returns true those
// listeners receive whatever is sent next.
bool UsbmuxdSim::wait_for_listeners(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return listeners_.size() >= n; });
}

}  // namespace lk::testkit
