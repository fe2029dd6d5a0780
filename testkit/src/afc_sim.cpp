/*
 * Plays the device end of an AFC file service over a `DeviceStream`, keeping open files and path
 * locks in memory so that lock contention and broken replies can be provoked. Each connection runs
 * `serve`, which reads a request, checks its framing, runs the hook, logs an event, waits at a
 * gate, then sends a queued fault or a real answer. Connections share the file, lock and
 * connection tables under `m_`, so a lock taken on one is busy for another. `settle` lets a caller
 * wait until the serve threads have taken up what the host already sent or closed.
 */
#include "lk/testkit/afc_sim.hpp"

#include <array>
#include <cstring>

#include "lk/testkit/sock.hpp"

namespace lk::testkit {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
// Bounds the payload of a request; the Oversized fault announces one byte more than this.
constexpr std::uint64_t kMaxPayload = 65536;
constexpr std::uint64_t kOpStatus = 1, kOpOpen = 13, kOpHandle = 14, kOpClose = 20, kOpLock = 27;
constexpr std::uint64_t kStatusBusy = 19, kStatusBadHandle = 9, kStatusUnsupported = 4,
                        kStatusInvalid = 7;

// Folds from the highest byte down, so p[0] ends up lowest: the hex bytes 28 00 00 00 00 00 00 00
// give 40.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Four little-endian words follow the 8 magic bytes: 8 + 4 * 8 = 40 bytes. The lengths are written
// as given, which lets the faults send impossible ones.
std::vector<std::uint8_t> header(std::uint64_t entire, std::uint64_t this_len, std::uint64_t packet,
                                 std::uint64_t op) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  put64(out, entire);
  put64(out, this_len);
  put64(out, packet);
  put64(out, op);
  return out;
}

std::vector<std::uint8_t> packet_of(std::uint64_t packet, std::uint64_t op,
                                    const std::vector<std::uint8_t>& payload) {
  // The device puts its payload after the header as data (this length 40).
  std::vector<std::uint8_t> out = header(40 + payload.size(), 40, packet, op);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The code travels as one 8-byte word, so a status reply is 48 bytes long, with 48 as its entire
// length and 40 as its this length.
std::vector<std::uint8_t> status(std::uint64_t packet, std::uint64_t code) {
  std::vector<std::uint8_t> p;
  put64(p, code);
  return packet_of(packet, kOpStatus, p);
}

}  // namespace

// The handler owns a share of the simulator and so keeps it alive. The simulator must already
// belong to a shared_ptr, or `shared_from_this` throws.
ServiceSetup AfcSim::spec(bool ssl) {
  ServiceSetup s;
  s.ssl = ssl;
  s.handler = [self = shared_from_this()](DeviceStream& stream) { self->serve(stream); };
  return s;
}

// Sets the count, it does not add to it. While it is above zero, a lock request on a valid handle
// uses up one and is told busy, even if the path is free.
void AfcSim::busy_for(int n) {
  std::lock_guard lk(m_);
  busy_ = n;
}

// Faults queue up per request kind and leave in the order they were added, one for each matching
// request.
void AfcSim::fault(Request request, Fault fault, int times) {
  std::lock_guard lk(m_);
  for (int i = 0; i < times; ++i) faults_[request].push_back(fault);
}

void AfcSim::before_request(std::function<void()> hook) {
  std::lock_guard lk(m_);
  before_ = std::move(hook);
}

// The gate stays in place for later requests of the same kind; a second call replaces its line.
void AfcSim::answer_after(Request request, std::string line) {
  std::lock_guard lk(m_);
  gates_[request] = std::move(line);
}

std::optional<AfcSim::Fault> AfcSim::take_fault(Request r) {
  std::lock_guard lk(m_);
  auto it = faults_.find(r);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault f = it->second.front();
  it->second.erase(it->second.begin());
  return f;
}

// The line is copied and `m_` released before the wait, so other connections carry on while this
// answer is held back. The result is ignored: if the line does not come in time, the answer goes
// out anyway.
void AfcSim::wait_gate(Request r) {
  std::string line;
  {
    std::lock_guard lk(m_);
    auto it = gates_.find(r);
    if (it == gates_.end()) return;
    line = it->second;
  }
  (void)events_.wait_for(line, std::chrono::seconds(10));
}

// The caller must hold `m_`. The flag keeps a second call from logging the close again.
void AfcSim::note_closed(int id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closed_logged) return;
  it->second.closed_logged = true;
  it->second.idle = false;
  // A closed connection gives up its files and their locks.
  for (auto f = files_.begin(); f != files_.end();) {
    if (f->second.conn == id) {
      auto l = locks_.find(f->second.path);
      // The path may be locked through another handle, whose lock must survive, so the handle is
      // compared too.
      if (l != locks_.end() && l->second == f->first) locks_.erase(l);
      f = files_.erase(f);
    } else {
      ++f;
    }
  }
  events_.add("afc", "closed");
  moved_.notify_all();
}

// Only the serve thread reads its socket, and it waits for readiness rather than inside a read:
// under wine a pending read learns of the end of the stream later than a poll does, and a peek
// from another thread beside it can answer for the read's data.
bool AfcSim::wait_request(DeviceStream& s, int id) {
  {
    std::lock_guard lk(m_);
    conns_[id].idle = true;
  }
  // Buffered bytes have already left the socket; waiting on it for them could block with a request
  // at hand.
  bool ready = s.has_buffered();
  if (!ready) {
    sock::Watch w{s.fd()};
    ready = sock::wait({&w, 1}, -1) > 0;
  }
  return ready;
}

void AfcSim::settle() {
  // A close the host made a moment ago may still be on its way through the loopback device:
  // an idle connection gets a short grace to turn readable. Once readable, its serve thread is
  // about to take up a request or the end of the stream; that is waited for, not polled.
  constexpr int kGraceMs = 5;
  // Each round takes a fresh snapshot, as a served request may be followed by another or by a
  // close. The cap ends the loop even if the host keeps sending.
  for (int round = 0; round < 16; ++round) {
    std::vector<sock::Watch> fds;
    std::vector<std::pair<int, std::uint64_t>> ids;  // with the requests taken so far
    {
      std::lock_guard lk(m_);
      for (const auto& [id, c] : conns_) {
        if (c.closed_logged || !c.idle) continue;
        fds.push_back(sock::Watch{c.fd});
        ids.emplace_back(id, c.taken);
      }
    }
    // Nothing readable means settled. Only the first round pays the grace; later ones just look.
    if (fds.empty() || sock::wait(fds, round == 0 ? kGraceMs : 0) <= 0) return;
    std::unique_lock lk(m_);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].ready) continue;
      const int id = ids[i].first;  // not a structured binding: clang 14 cannot capture one
      // Taken from the snapshot, not read now: if the thread picked up its request in between, the
      // counts already differ and the wait ends at once.
      const std::uint64_t taken = ids[i].second;
      (void)moved_.wait_for(lk, std::chrono::seconds(2), [&] {
        auto it = conns_.find(id);
        return it == conns_.end() || it->second.closed_logged || it->second.taken != taken;
      });
    }
  }
}

// Gives the id of the connection whose file holds the lock. `at` relies on each entry in `locks_`
// naming a handle still in `files_`, so whatever drops a file must drop its lock first.
std::optional<int> AfcSim::holder(std::string_view path) const {
  std::lock_guard lk(m_);
  auto l = locks_.find(std::string(path));
  if (l == locks_.end()) return std::nullopt;
  return files_.at(l->second).conn;
}

int AfcSim::open_files() const {
  std::lock_guard lk(m_);
  return static_cast<int>(files_.size());
}

std::vector<std::string> AfcSim::violations() const {
  std::lock_guard lk(m_);
  return violations_;
}

std::vector<std::uint64_t> AfcSim::open_modes() const {
  std::lock_guard lk(m_);
  return open_modes_;
}

void AfcSim::serve(DeviceStream& s) {
  int id = 0;
  {
    std::lock_guard lk(m_);
    id = next_conn_++;
    conns_[id] = Conn{id, s.fd(), false};
  }
  // Takes `m_` itself, so it must not be called with the lock held. Its callers then leave the
  // loop without a reply.
  auto violation = [&](std::string text) {
    std::lock_guard lk(m_);
    violations_.push_back(text);
    events_.add("afc", "bad request: " + text);
  };
  // Once the reply is on its way the host may close at once: the connection counts as idle
  // from then on, so a `settle` racing the thread's way back to its wait still watches it.
  auto reply = [&](const std::vector<std::uint8_t>& out) {
    {
      std::lock_guard lk(m_);
      conns_[id].idle = true;
    }
    return s.write_all(out.data(), out.size());
  };
  std::uint64_t expected = 1;
  bool silent = false;
  for (;;) {
    std::array<std::uint8_t, 40> h{};
    if (!wait_request(s, id) || !s.read_exact(h.data(), h.size())) break;
    {
      std::lock_guard lk(m_);
      // Idle and the count change under one lock, before the notify, so `settle` sees the request
      // as taken up and stops watching this connection.
      conns_[id].idle = false;
      ++conns_[id].taken;
    }
    moved_.notify_all();
    if (std::memcmp(h.data(), kMagic.data(), 8) != 0) {
      violation("bad magic");
      break;
    }
    const std::uint64_t entire = le64(&h[8]), this_len = le64(&h[16]), packet = le64(&h[24]),
                        op = le64(&h[32]);
    // A request must carry its whole payload within this length, so both lengths have to agree.
    // The first two tests also keep `entire - 40` from wrapping below zero.
    if (this_len < 40 || entire != this_len || entire - 40 > kMaxPayload) {
      violation("lengths " + std::to_string(entire) + "/" + std::to_string(this_len));
      break;
    }
    if (packet != expected) {
      violation("packet " + std::to_string(packet) + ", expected " + std::to_string(expected));
      break;
    }
    // Numbers start at 1 on each connection and rise by one per accepted header, whether the
    // answer is real or a fault.
    ++expected;
    std::vector<std::uint8_t> payload(entire - 40);
    if (!payload.empty() && !s.read_exact(payload.data(), payload.size())) break;

    Request r = Request::Other;
    std::string what = "op " + std::to_string(op);
    // An open is an 8-byte mode and a path ending in a zero byte, so 9 bytes is the least, with an
    // empty path. Requests of the wrong shape stay `Other`.
    if (op == kOpOpen && payload.size() >= 9 && payload.back() == 0) {
      r = Request::Open;
      what = "open " + std::string(payload.begin() + 8, payload.end() - 1);
    } else if (op == kOpLock && payload.size() == 16 && le64(&payload[8]) == 6) {
      r = Request::Lock;
      what = "lock";
    } else if (op == kOpLock && payload.size() == 16 && le64(&payload[8]) == 12) {
      r = Request::Unlock;
      what = "unlock";
    } else if (op == kOpClose && payload.size() == 8) {
      r = Request::Close;
      what = "close";
    }
    std::function<void()> before;
    {
      std::lock_guard lk(m_);
      before = before_;
    }
    // Runs on a copy and without `m_`, so the hook may call the simulator's own methods.
    if (before) before();
    // Logged ahead of the gate, so a test can see that the request arrived while its answer is
    // still held.
    events_.add("afc", what);
    wait_gate(r);

    std::vector<std::uint8_t> out;
    if (auto f = take_fault(r)) {
      using K = Fault::Kind;
      switch (f->kind) {
        case K::BadMagic:
          out = status(packet, 0);
          std::memcpy(out.data(), "XXXXXXXX", 8);
          break;
        case K::WrongPacket:
          // A value of zero picks the next number: request 3 is then answered as packet 4.
          out = status(f->value != 0 ? f->value : packet + 1, 0);
          break;
        case K::BadLengths:
          out = header(30, 40, packet, kOpStatus);
          break;
        case K::Oversized:
          out = header(40 + kMaxPayload + 1, 40, packet, kOpStatus);
          break;
        case K::Silence:
          silent = true;
          break;
        case K::Close:
          break;
        case K::Status:
          out = status(packet, f->value);
          break;
        case K::ShortStatus:
          out = packet_of(packet, kOpStatus, {0, 0, 0, 0});
          break;
        case K::Operation:
          out = packet_of(packet, f->value, {});
          break;
      }
      // The break inside the switch only left the switch; this one ends the connection without a
      // reply.
      if (f->kind == K::Close) break;
      if (silent) {
        events_.add("afc", "silent");
        s.wait_for_close();
        break;
      }
      // A faulted request never reaches the tables below: a lock answered with a Status fault of 0
      // is not actually held.
      if (!reply(out)) break;
      continue;
    }

    {
      // Lookup and change happen under one lock, so of two connections racing for a path just one
      // wins. The reply is sent after this block because `reply` takes `m_` again.
      std::lock_guard lk(m_);
      if (r == Request::Open) {
        const std::uint64_t handle = next_handle_++;
        open_modes_.push_back(le64(payload.data()));
        // Drops the 5 characters of "open " to get the path back.
        files_[handle] = File{id, what.substr(5)};
        std::vector<std::uint8_t> p;
        put64(p, handle);
        out = packet_of(packet, kOpHandle, p);
      } else if (r == Request::Lock || r == Request::Unlock || r == Request::Close) {
        const std::uint64_t handle = le64(payload.data());
        auto file = files_.find(handle);
        // Handles are valid only on the connection that opened them.
        if (file == files_.end() || file->second.conn != id) {
          out = status(packet, kStatusBadHandle);
        } else if (r == Request::Lock) {
          auto held = locks_.find(file->second.path);
          // Ownership goes by handle, so locking again through the same handle succeeds, while a
          // second handle on the same path is busy even on one connection.
          if (busy_ > 0 || (held != locks_.end() && held->second != handle)) {
            if (busy_ > 0) --busy_;
            out = status(packet, kStatusBusy);
            events_.add("afc", "lock busy");
          } else {
            locks_[file->second.path] = handle;
            out = status(packet, 0);
          }
        } else {
          auto held = locks_.find(file->second.path);
          // Unlocking a file that holds no lock still succeeds. On a close this must come before
          // the file is erased, to keep `holder` valid.
          if (held != locks_.end() && held->second == handle) locks_.erase(held);
          if (r == Request::Close) files_.erase(file);
          out = status(packet, 0);
        }
      } else {
        out = status(packet, op == kOpLock ? kStatusInvalid : kStatusUnsupported);
      }
    }
    if (!reply(out)) break;
  }
  // Every way out of the loop ends here, so files and locks are given up before the connection's
  // entry goes.
  std::lock_guard lk(m_);
  note_closed(id);
  conns_.erase(id);
  moved_.notify_all();
}

}  // namespace lk::testkit
