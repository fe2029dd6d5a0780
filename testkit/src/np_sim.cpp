/*
 * Plays the device side of notification_proxy for tests. A served connection runs a loop that
 * sends queued relays, reads length-prefixed plist commands and logs both to the event log. The
 * test's thread changes the queue and the settings under m_, then signals wake_ where a sleeping
 * loop has to notice. reading_ records which sockets are still read and whether one is in the
 * middle of a command; settle waits on it so that a relay is queued after the commands the host
 * has already sent. A Shutdown command ends the loop in the way on_shutdown chose.
 */
#include "lk/testkit/np_sim.hpp"

#include <optional>
#include <stdexcept>
#include <thread>

#include "lk/testkit/sock.hpp"
#include "lk/wire/plist.hpp"

namespace lk::testkit {

namespace {

using wire::plist::Dictionary;
using wire::plist::Value;

// A message is a four-byte big-endian length followed by the XML. For 300 bytes of XML the header
// is 0, 0, 1, 44, since 300 = 256 + 44; serve decodes the same layout.
std::vector<std::uint8_t> frame_of(const Dictionary& d) {
  auto xml = wire::encode_plist_xml(Value(d));
  if (!xml) throw std::runtime_error("cannot encode a notification_proxy message");
  const auto len = static_cast<std::uint32_t>(xml->size());
  std::vector<std::uint8_t> out = {
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  out.insert(out.end(), xml->begin(), xml->end());
  return out;
}

std::vector<std::uint8_t> relay_frame(const std::string& name) {
  return frame_of(Dictionary{{"Command", "RelayNotification"}, {"Name", name}});
}

// Waits until the host closes its end, the device shuts the socket down, or
// `limit` passes. True when the connection has ended.
constexpr int kSettleGraceMs = 2;

// Commands get no answers, so the device would otherwise delay its acknowledgements, and once
// the host's congestion window is spent its next command waits for the delayed one: it would
// reach the device after requests the host sent later on other connections.
void quick_ack(int fd) { sock::quick_ack(fd); }

// Only a hangup is watched, so unread data does not end the wait. A limit of -1 waits without end,
// and a failed wait also counts as ended.
bool wait_hangup(int fd, int limit_ms) {
  sock::Watch w{fd, true};
  return sock::wait({&w, 1}, limit_ms) != 0;
}

}  // namespace

NpSim::NpSim(DeviceEventLog& events) : events_(events), wake_(std::make_unique<sock::Wake>()) {}

NpSim::~NpSim() = default;

ServiceSetup NpSim::spec() {
  ServiceSetup s;
  // The handler holds a shared_ptr, so the simulator outlives connections still being served. It
  // must already be owned by a shared_ptr here, or shared_from_this throws.
  s.handler = [self = shared_from_this()](DeviceStream& stream) { self->serve(stream); };
  return s;
}

void NpSim::wake() { wake_->signal(); }

void NpSim::relay(std::string name, std::vector<std::size_t> cuts,
                  std::chrono::milliseconds pause) {
  settle();  // after whatever the host has sent so far
  std::vector<std::uint8_t> frame = relay_frame(name);
  std::vector<std::pair<std::vector<std::uint8_t>, std::chrono::milliseconds>> pieces;
  std::size_t at = 0;
  // Cuts are offsets into the whole frame, header included, and must rise. For a 100-byte frame,
  // cuts 2, 2, 50, 100 give the pieces 0-2, 2-50 and 50-100: the repeated 2 and the 100 are
  // skipped, as they would make empty pieces. The pause follows each piece but the last.
  for (std::size_t cut : cuts) {
    if (cut <= at || cut >= frame.size()) continue;
    pieces.emplace_back(std::vector<std::uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                                  frame.begin() + static_cast<std::ptrdiff_t>(cut)),
                        pause);
    at = cut;
  }
  pieces.emplace_back(
      std::vector<std::uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.end()),
      std::chrono::milliseconds(0));
  {
    std::lock_guard lk(m_);
    relays_.push_back(Relay{"relay " + name, std::move(pieces)});
  }
  wake();
}

// The bytes go out as given, with no length header added, so a test can send malformed frames.
void NpSim::relay_raw(std::vector<std::uint8_t> bytes) {
  settle();
  {
    std::lock_guard lk(m_);
    relays_.push_back(Relay{"relay raw", {{std::move(bytes), std::chrono::milliseconds(0)}}});
  }
  wake();
}

void NpSim::on_shutdown(ShutdownAnswer answer, std::chrono::milliseconds delay,
                        std::vector<std::string> relays_first) {
  // No wake is needed: serve reads these values only after a command has arrived.
  std::lock_guard lk(m_);
  answer_ = answer;
  delay_ = delay;
  relays_first_ = std::move(relays_first);
}

// Counts from 1 on each connection: with n = 3 the connection is reset once two commands have been
// read. Zero or less turns it off, and a connection already past that count is not affected.
void NpSim::fail_command(int n) {
  {
    std::lock_guard lk(m_);
    fail_at_ = n;
  }
  wake();
}

// With n = 0 reading stops before the first command; a negative n turns this off. Unlike
// fail_command, it also catches connections that have already read more than n.
void NpSim::stop_reading_after(int n) {
  {
    std::lock_guard lk(m_);
    stop_after_ = n;
  }
  wake();
}

void NpSim::before_command(std::function<void()> hook) {
  std::lock_guard lk(m_);
  before_ = std::move(hook);
}

void NpSim::settle() {
  // Bytes the host has sent may still be on their way through the loopback device, so an
  // idle moment counts only once a short grace has passed without more arriving.
  for (int round = 0; round < 100; ++round) {
    std::vector<sock::Watch> fds;
    {
      // The busy flag covers a command being handled, and pending_bytes covers one that has
      // arrived but is not yet picked up. The result is ignored, so a connection stuck for two
      // seconds cannot block the test for good.
      std::unique_lock lk(m_);
      (void)idle_.wait_for(lk, std::chrono::seconds(2), [&] {
        for (const auto& [fd, busy] : reading_) {
          if (busy || sock::pending_bytes(fd) > 0) return false;
        }
        return true;
      });
      // Copied so that the grace wait runs without m_, which serve needs to mark its progress.
      for (const auto& [fd, busy] : reading_) fds.push_back(sock::Watch{fd});
    }
    if (fds.empty() || sock::wait(fds, kSettleGraceMs) <= 0) return;
  }
}

// Counts connections whose serving has begun, not finished ones; the count never goes down.
bool NpSim::wait_served(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  return idle_.wait_for(lk, limit, [&] { return served_ >= n; });
}

std::vector<std::string> NpSim::commands() const {
  std::lock_guard lk(m_);
  return commands_;
}

void NpSim::serve(DeviceStream& s) {
  const int fd = s.fd();
  int seen = 0;
  auto mark = [&](std::optional<bool> busy) {  // none: no longer read
    {
      std::lock_guard lk(m_);
      if (busy)
        reading_[fd] = *busy;
      else
        reading_.erase(fd);
    }
    idle_.notify_all();
  };
  {
    std::lock_guard lk(m_);
    // Waiters in wait_served are woken by the notify inside mark(false) below.
    ++served_;
  }
  // Takes the socket out of reading_ on every return, so settle does not keep waiting on a
  // connection that is gone. Erasing an entry that was already removed does nothing.
  struct Unregister {
    decltype(mark)& m;
    ~Unregister() { m(std::nullopt); }
  } unregister{mark};
  mark(false);
  for (;;) {
    std::vector<Relay> relays;
    int fail_at = 0, stop_after = -1;
    {
      std::lock_guard lk(m_);
      // The queue is taken whole by whichever connection gets here first, and written after the
      // lock is released so that a slow host does not hold up the test's calls.
      relays.assign(relays_.begin(), relays_.end());
      relays_.clear();
      fail_at = fail_at_;
      stop_after = stop_after_;
    }
    for (const auto& relay : relays) {
      events_.add("notification_proxy", relay.what);
      for (const auto& [bytes, pause] : relay.pieces) {
        if (!s.write_all(bytes.data(), bytes.size())) return;
        // Pausing by watching for a hangup lets the loop end early when the host closes between
        // two pieces.
        if (pause.count() > 0 && wait_hangup(fd, static_cast<int>(pause.count()))) return;
      }
    }
    if (fail_at > 0 && seen == fail_at - 1) {
      // An abortive close now, before the host writes its next command. It is told only once
      // the socket is closed: on Windows the reset happens then, not here.
      sock::reset(fd);
      s.after_close([&events = events_] { events.add("notification_proxy", "reset"); });
      return;
    }
    if (stop_after >= 0 && seen >= stop_after) {
      // Without this, settle would wait for bytes that will never be read.
      mark(std::nullopt);
      events_.add("notification_proxy", "stopped reading");
      (void)wait_hangup(fd, -1);
      return;
    }

    // Sleeps until the host sends something or wake() is called. A wake alone goes back to the
    // top, where new relays and settings are picked up.
    sock::Watch w[2] = {{fd}, {wake_->fd()}};
    if (sock::wait(w, -1) < 0) return;
    if (w[1].ready) wake_->drain();
    if (!w[0].ready) continue;

    // Set before the header is taken off the socket. Otherwise settle could find no pending bytes
    // and no busy mark while a command was still unhandled.
    mark(true);
    std::uint8_t h[4];
    if (!s.read_exact(h, 4)) return;
    quick_ack(fd);
    const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                              (std::uint32_t{h[2]} << 8) | h[3];
    // Checked before the body is allocated, so a wrong length cannot ask for up to 4 GiB.
    if (len > wire::plist::kMessageLimit) {
      events_.add("notification_proxy", "bad command: frame of " + std::to_string(len) + " bytes");
      return;
    }
    std::vector<std::uint8_t> body(len);
    if (len > 0 && !s.read_exact(body.data(), len)) return;
    quick_ack(fd);
    ++seen;

    // Commands come as XML dictionaries of "Command" and, for some, "Name", in
    // that order.
    std::string what;
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    auto v = wire::decode_plist(text, wire::plist::kMessageLimit);
    const Dictionary* d = v ? v->as_dictionary() : nullptr;
    const std::string* command = nullptr;
    const std::string* name = nullptr;
    if (d != nullptr && !d->entries().empty() && d->entries().front().key == "Command")
      command = d->entries().front().value.as_string();
    if (d != nullptr && d->size() == 2 && d->entries()[1].key == "Name")
      name = d->entries()[1].value.as_string();
    const bool xml = text.starts_with("<?xml");
    // When decoding fails d is null, but then command is null too, and the test stops before it
    // reaches d->size().
    if (!xml || command == nullptr || (d->size() == 2 && name == nullptr) || d->size() > 2) {
      what = "bad command";
    } else if (*command == "ObserveNotification" && name != nullptr) {
      what = "observe " + *name;
    } else if (*command == "PostNotification" && name != nullptr) {
      what = "post " + *name;
    } else if (*command == "Shutdown" && name == nullptr) {
      what = "Shutdown";
    } else {
      what = "command " + *command;
    }
    std::function<void()> before;
    ShutdownAnswer answer;
    std::chrono::milliseconds delay;
    std::vector<std::string> first;
    {
      std::lock_guard lk(m_);
      before = before_;
      commands_.push_back(what);
      answer = answer_;
      delay = delay_;
      first = relays_first_;
    }
    // Called without m_ held, so the hook may call back into this object. The command is already
    // in commands_ but not yet in the event log.
    if (before) before();
    events_.add("notification_proxy", what);
    if (what != "Shutdown") {
      // Idle only after the event is logged, so once settle sees this the log holds the command.
      mark(false);
      continue;
    }
    mark(std::nullopt);

    for (const auto& n : first) {
      events_.add("notification_proxy", "relay " + n);
      auto f = relay_frame(n);
      if (!s.write_all(f.data(), f.size())) return;
    }
    switch (answer) {
      case ShutdownAnswer::Close:
        return;
      case ShutdownAnswer::Never:
        (void)wait_hangup(fd, -1);
        return;
      case ShutdownAnswer::Late:
        // If the host hangs up within the delay, no ProxyDeath is sent; otherwise the answer goes
        // out as in the next case.
        if (wait_hangup(fd, static_cast<int>(delay.count()))) {
          events_.add("notification_proxy", "closed before ProxyDeath");
          return;
        }
        [[fallthrough]];
      case ShutdownAnswer::ProxyDeath: {
        events_.add("notification_proxy", "ProxyDeath");
        auto f = frame_of(Dictionary{{"Command", "ProxyDeath"}});
        if (!s.write_all(f.data(), f.size())) return;
        (void)wait_hangup(fd, -1);
        return;
      }
    }
  }
}

}  // namespace lk::testkit
