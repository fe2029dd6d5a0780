/*
 * Keeps a Listen connection to usbmuxd open on a background thread and turns what arrives there
 * into WatchEvents on a bounded channel. run_usbmux_watcher connects, reports usbmuxd reachable
 * and hands the connection to listen_loop; when that fails it reports the loss and waits a
 * jittered delay before the next try. The device map is shared with the DeviceWatcher handle and
 * is touched only under its lock, while the watcher thread owns the other settings. The thread
 * ends when the shared token is cancelled or the event receiver has gone.
 */
#include "lk/usbmux/watcher.hpp"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "lk/base/log.hpp"
#include "lk/base/platform.hpp"
#include "lk/base/thread.hpp"
#include "lk/usbmux/client.hpp"
#include "lk/usbmux/siphash.hpp"

namespace lk::usbmux {

using namespace std::chrono_literals;
using base::Instant;
using base::MonoClock;
using wire::TransportError;

namespace {

constexpr std::string_view kTarget = "lk_usbmux::watcher";
// Upper bound on one sleep in backoff, and so roughly the longest time a cancel goes unnoticed
// there.
constexpr std::chrono::nanoseconds kSleepSlice = 20ms;
constexpr std::chrono::nanoseconds kFullSlice = 50ms;

struct Problem {
  ProblemKind kind;
  std::string detail;
};

// Cancellation has no case of its own and would come out as ProtocolError, so callers check the
// token before they use the result. on_open_listen is true once a Listen connection was
// established, where a close by the peer gets its own text.
Problem classify(const MuxError& e, bool on_open_listen) {
  using K = MuxError::Kind;
  switch (e.kind()) {
    case K::Unreachable: return {e.get<MuxError::Unreachable>()->kind, e.display()};
    case K::BadVersion: return {ProblemKind::UnsupportedDaemon, e.display()};
    case K::Transport: break;
    default: return {ProblemKind::ProtocolError, e.display()};
  }
  // Every kind but Transport has returned by now, which is what makes this dereference valid.
  const TransportError& t = *e.transport_error();
  switch (t.kind()) {
    case TransportError::Kind::Io:
      return {t.io_error()->kind == wire::IoKind::PermissionDenied ? ProblemKind::AccessDenied
                                                                   : ProblemKind::ConnectionRefused,
              e.display()};
    case TransportError::Kind::Closed:
      return {ProblemKind::ConnectionRefused,
              on_open_listen ? std::string("usbmuxd closed the Listen connection") : e.display()};
    case TransportError::Kind::DeadlineExceeded: return {ProblemKind::Timeout, e.display()};
    default: return {ProblemKind::ProtocolError, e.display()};
  }
}

// Sleeps the jittered delay in short slices; false when the token was cancelled.
bool backoff(WatcherSettings& s, ReconnectDelay& delay) {
  // A current delay of 250 ms gives a wait between 200 ms and 300 ms, as the jitter factor runs
  // from 0.8 to 1.2.
  const auto wait = jittered_wait(delay.current, jitter_permille(s.jitter_keys, MonoClock::now()));
  const Instant until = base::saturating_add(MonoClock::now(), wait);
  for (;;) {
    if (s.cancel.is_cancelled()) return false;
    const Instant now = MonoClock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, kSleepSlice));
  }
  // Reached only after the whole wait, so a cancelled one leaves the delay as it was.
  delay.grow();
  return true;
}

// Applies one Listen event; false when a send failed.
bool apply_event(WatcherSettings& s, MuxEvent& ev) {
  // Taken as a mutable pointer because the record is moved into the outgoing event below.
  if (auto* a = std::get_if<MuxEvent::Attached>(&ev.v)) {
    DeviceRecord& rec = a->record;
    const auto kind = rec.connection.kind;
    // An entry dropped here never enters the map, so its later detach stays silent too.
    if (kind != ConnectionType::Kind::Usb && !(kind == ConnectionType::Kind::Network && s.include_network)) {
      LK_DEBUG(kTarget, "ignoring a device entry", {"connection", base::log::dbg(rec.connection)},
               {"device_id", rec.device_id.value});
      return true;
    }
    {
      // The inner block releases the lock before the send, which may wait long for room in the
      // channel and would block the map's other users meanwhile.
      auto map = s.devices->lock();
      auto it = map->find(rec.device_id.value);
      // A repeat of a known record is dropped. A known id with changed fields is stored and
      // announced as Attached again, without a Detached in between.
      if (it != map->end() && it->second == rec) return true;
      // The cap holds back new ids only, so a known device can still be updated while the map is
      // full.
      if (it == map->end() && map->size() >= kMaxWatchedDevices) {
        if (!s.cap_warned) {
          s.cap_warned = true;
          LK_WARN(kTarget, "usbmuxd announced more devices than the watcher keeps; ignoring new ones",
                  {"kept", static_cast<std::uint64_t>(kMaxWatchedDevices)}, {"device_id", rec.device_id.value});
        }
        return true;
      }
      map->insert_or_assign(rec.device_id.value, rec);
    }
    LK_DEBUG(kTarget, "device attached", {"udid", mask_identifier(rec.udid.normalized)},
             {"device_id", rec.device_id.value});
    return send_watch_event(s, WatchEvent{WatchEvent::Attached{std::move(rec)}});
  }
  if (const auto* d = ev.get<MuxEvent::Detached>()) {
    std::optional<DeviceRecord> removed;
    {
      auto map = s.devices->lock();
      if (auto it = map->find(d->device_id); it != map->end()) {
        removed = std::move(it->second);
        map->erase(it);
      }
    }
    // The id was filtered out, over the cap or already removed, so no Attached is outstanding for
    // it and no Detached is owed.
    if (!removed) return true;
    LK_DEBUG(kTarget, "device detached", {"udid", mask_identifier(removed->udid.normalized)},
             {"device_id", d->device_id});
    return send_watch_event(s, WatchEvent{WatchEvent::Detached{std::move(removed->udid), d->device_id}});
  }
  if (const auto* p = ev.get<MuxEvent::Paired>()) {
    LK_DEBUG(kTarget, "usbmuxd reported a saved pair record", {"device_id", p->device_id});
  }
  return true;
}

// Failed asks for a reconnect and comes with a filled problem; Stop ends the thread.
enum class LoopEnd { Failed, Stop };

// Reads events until the connection fails (`failure` set) or the watcher must end.
LoopEnd listen_loop(WatcherSettings& s, MuxListener& listener, std::optional<Problem>& failure) {
  Instant next_probe = base::saturating_add(MonoClock::now(), s.probe_interval);
  int failures = 0;
  for (;;) {
    const Instant now = MonoClock::now();
    // With 400 ms left before the probe the read waits 400 ms, with 30 s left it waits 1 s, and
    // with the probe overdue it gets zero.
    const auto timeout = std::min<std::chrono::nanoseconds>(next_probe > now ? next_probe - now : 0ns, 1s);
    auto ev = read_mux_event(listener, s.cancel, timeout);
    if (!ev) {
      failure = classify(ev.error(), true);
      return LoopEnd::Failed;
    }
    // An empty *ev means that no whole event came within the slice, which is no failure.
    if (*ev && !apply_event(s, **ev)) return LoopEnd::Stop;
    if (MonoClock::now() < next_probe) continue;
    // A Listen stream may be silent just because no device changes, so silence proves nothing; a
    // separate request shows whether usbmuxd still answers.
    auto probe = MuxClient::read_buid(s.config, wire::Deadline::none(), s.cancel.child());
    if (probe) {
      failures = 0;
    } else {
      // A probe cut short by a cancel says nothing about usbmuxd and must not be counted.
      if (s.cancel.is_cancelled()) return LoopEnd::Stop;
      ++failures;
      LK_DEBUG(kTarget, "usbmuxd liveness probe failed", {"error", base::log::display(probe.error())},
               {"failures", failures});
      // One failed probe is tolerated, and a successful one in between sets the count back to
      // zero.
      if (failures >= 2) {
        failure = Problem{ProblemKind::Unresponsive,
                          fmt::format("two consecutive liveness probes failed: {}", probe.error().display())};
        return LoopEnd::Failed;
      }
    }
    // Counted from the end of the probe, so that a slow one is not followed by another at once.
    next_probe = base::saturating_add(MonoClock::now(), s.probe_interval);
  }
}

}  // namespace

std::string_view variant_name(ReportedState s) {
  switch (s) {
    case ReportedState::Unreported: return "Unreported";
    case ReportedState::Reachable: return "Reachable";
    case ReportedState::Lost: return "Lost";
  }
  return "Unreported";
}

base::FmtResult WatchEvent::describe(base::Formatter& f) const {
  if (get<Reachable>()) return f.write("Reachable");
  if (const auto* l = get<Lost>())
    return base::DebugStruct(f, "Lost").field("problem", l->problem).field("detail", l->detail).finish();
  if (const auto* a = get<Attached>()) return base::DebugTuple(f, "Attached").field(a->record).finish();
  // Detached is the one alternative left, so the pointer is used without a test.
  const auto* d = get<Detached>();
  return base::DebugStruct(f, "Detached").field("udid", d->udid).field("device_id", d->device_id).finish();
}

std::pair<WatcherSettings, base::Receiver<WatchEvent>> make_watcher_settings(const MuxConfig& config) {
  auto [tx, rx] = base::make_channel<WatchEvent>(kWatchEventCapacity);
  // The keys only spread reconnects of several processes apart; without the OS source the
  // clock does that well enough, and the failure is said once here.
  std::optional<std::uint64_t> k0 = base::random_u64(), k1 = base::random_u64();
  if (!k0 || !k1) {
    LK_WARN(kTarget, "the OS random source failed; reconnect jitter is keyed by the clock");
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Both fallback keys come from one clock reading; the complement and a different multiplier
    // keep them apart.
    k0 = k0.value_or(now * 0x9E3779B97F4A7C15ull);
    k1 = k1.value_or(~now * 0xC2B2AE3D27D4EB4Full);
  }
  WatcherSettings s{.events = std::move(tx),
                    .config = config,
                    .initial_delay = 250ms,
                    .max_delay = 5s,
                    .probe_interval = 30s,
                    .include_network = true,
                    .cancel = wire::CancelToken(),
                    .devices = std::make_shared<DeviceMap>(),
                    .jitter_keys = {*k0, *k1},
                    .reachable = ReportedState::Unreported,
                    .on_full = {}};
  return {std::move(s), std::move(rx)};
}

// Gives 0 to 400. The instant is laid out as 8 bytes of seconds and 4 of nanoseconds, low byte
// first, and hashed under the keys, so equal keys and instants give equal jitter.
std::uint32_t jitter_permille(const std::array<std::uint64_t, 2>& keys, Instant now) {
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto secs_u = static_cast<std::uint64_t>(secs.count());
  // Whole seconds are taken off first, which leaves at most 999,999,999 and fits 32 bits.
  const auto nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::array<std::uint8_t, 12> input{};
  for (int i = 0; i < 8; ++i) input[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(secs_u >> (8 * i));
  for (int i = 0; i < 4; ++i) input[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(nanos >> (8 * i));
  return static_cast<std::uint32_t>(siphash13(keys[0], keys[1], input) % 401);
}

// A delay of 5 s becomes 4 s for j = 0, 5 s for j = 200 and 6 s for j = 400, so a wait can exceed
// the configured maximum delay.
std::chrono::nanoseconds jittered_wait(std::chrono::nanoseconds delay, std::uint32_t j) {
  const double secs = std::chrono::duration<double>(delay).count() * (0.8 + j / 1000.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

// Keeps the first and last four characters, so "ABCDEFGHIJ" becomes "ABCD…GHIJ". Cutting at
// character starts never splits a multi-byte character.
std::string mask_identifier(std::string_view id) {
  // Character starts: every byte that is no UTF-8 continuation byte.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < id.size(); ++i)
    if ((static_cast<unsigned char>(id[i]) & 0xC0) != 0x80) starts.push_back(i);
  const std::size_t n = starts.size();
  // Four characters from each end would show an id this short in full, so it is starred
  // throughout: "abc" becomes "***".
  if (n <= 8) return std::string(n, '*');
  return std::string(id.substr(0, starts[4])) + "\u2026" + std::string(id.substr(starts[n - 4]));
}

// Returns true once the event is queued, and false when the watcher must end, after a cancel or a
// closed receiver. Callers pass the false upwards without sending more.
bool send_watch_event(WatcherSettings& s, WatchEvent event) {
  using Sent = base::Sender<WatchEvent>::SendResult;
  bool reported_full = false;
  for (;;) {
    // Waits for room in slices, so a stop reaches a watcher whose receiver stalled.
    const Sent r = s.events.send_until(event, MonoClock::now() + kFullSlice);
    if (r == Sent::Sent) return true;
    if (r == Sent::Closed) break;
    // Runs at most once per event, after the first slice that ends without room.
    if (!reported_full && s.on_full) s.on_full();
    reported_full = true;
    if (s.cancel.is_cancelled()) return false;
  }
  // Reached only for a closed channel. Cancelling the shared token tells its other holders that
  // the watcher is ending.
  s.cancel.cancel(wire::CancelReason::Parent);
  return false;
}

// The receiver sees Lost first, then one Detached for each device that was still known. Further
// failures before the next successful connect are only logged.
bool report_usbmuxd_lost(WatcherSettings& s, ProblemKind problem, std::string detail) {
  if (s.reachable == ReportedState::Lost) {
    LK_DEBUG(kTarget, "usbmuxd still unreachable", {"problem", variant_name(problem)}, {"detail", detail});
    return true;
  }
  s.reachable = ReportedState::Lost;
  LK_DEBUG(kTarget, "usbmuxd lost", {"problem", variant_name(problem)}, {"detail", detail});
  if (!send_watch_event(s, WatchEvent{WatchEvent::Lost{problem, std::move(detail)}})) return false;
  std::map<std::uint32_t, DeviceRecord> taken;
  {
    // Swapping the map out empties it in one step, so its readers see no devices before the
    // Detached events go out, and the sends run without the lock.
    auto map = s.devices->lock();
    taken.swap(*map);
  }
  for (auto& [id, rec] : taken)
    if (!send_watch_event(s, WatchEvent{WatchEvent::Detached{std::move(rec.udid), id}})) return false;
  return true;
}

void run_usbmux_watcher(WatcherSettings s) {
  ReconnectDelay delay(s.initial_delay, s.max_delay);
  for (;;) {
    if (s.cancel.is_cancelled()) return;
    auto listener = MuxClient::listen(s.config, s.cancel);
    if (!listener) {
      // A cancel can also make listen fail, and that must not be reported as a lost usbmuxd.
      if (s.cancel.is_cancelled()) return;
      auto p = classify(listener.error(), false);
      if (!report_usbmuxd_lost(s, p.kind, std::move(p.detail))) return;
      if (!backoff(s, delay)) return;
      continue;
    }
    if (s.reachable != ReportedState::Reachable) {
      s.reachable = ReportedState::Reachable;
      LK_DEBUG(kTarget, "usbmuxd reachable", {"endpoint", s.config.endpoint.text()});
      if (!send_watch_event(s, WatchEvent{WatchEvent::Reachable{}})) return;
    }
    const Instant established = MonoClock::now();
    std::optional<Problem> failure;
    if (listen_loop(s, *listener, failure) == LoopEnd::Stop) return;
    // If a cancel ended the read, listen_loop still returns Failed; this check keeps it from being
    // announced as a loss.
    if (s.cancel.is_cancelled()) return;
    // Done before the reports and the backoff, both of which can wait, so the dead connection is
    // not held open meanwhile.
    listener = make_unexpected(MuxError::cancelled());  // closes the connection
    // listen_loop fills failure on each path that returns Failed, so it holds a value here.
    if (!report_usbmuxd_lost(s, failure->kind, std::move(failure->detail))) return;
    // The connection's age is counted from after the Reachable event was queued, so time spent on
    // a full channel is left out.
    delay.connection_failed_after(MonoClock::now() - established);
    if (!backoff(s, delay)) return;
  }
}

// The watcher held so far is stopped before its members are overwritten. The source keeps its
// token and map, but without owner_ its stop() does nothing, so it cannot cancel the thread it
// gave away.
DeviceWatcher& DeviceWatcher::operator=(DeviceWatcher&& o) noexcept {
  if (this != &o) {
    stop();
    cancel_ = o.cancel_;
    thread_ = std::exchange(o.thread_, std::nullopt);
    devices_ = o.devices_;
    owner_ = std::exchange(o.owner_, false);
  }
  return *this;
}

// Cancels first and joins second, since the thread leaves its loop only after the cancel. A second
// call finds thread_ empty and has nothing to join.
void DeviceWatcher::stop() noexcept {
  if (!owner_) return;
  cancel_.cancel(wire::CancelReason::Shutdown);
  if (thread_) {
    std::thread t = std::move(*thread_);
    thread_.reset();
    if (!t.joinable()) return;
    // Joining fails only when stopped from the watcher's own thread; it then ends on its own.
    try {
      t.join();
    } catch (const std::system_error& e) {
      // stop() is noexcept, so an exception from logging would end the process.
      try {
        LK_DEBUG(kTarget, "the device watcher could not be joined", {"error", std::string_view(e.what())});
      } catch (...) {
      }
      // Destroying a std::thread that is still joinable calls std::terminate, so it is handed over
      // instead.
      base::let_run(std::move(t));
    }
  }
}

base::FmtResult DeviceWatcher::describe(base::Formatter& f) const {
  std::optional<base::JoinHandleMark> handle;
  if (thread_) handle.emplace();
  return base::DebugStruct(f, "DeviceWatcher")
      .field("cancel", cancel_)
      .field("thread", handle)
      .field("devices", *devices_)
      .finish();
}

lk::Result<DeviceWatcher, MuxError> start_watcher(WatcherSettings settings) {
  // Token and map are copied before settings moves into the thread's lambda; these copies let the
  // handle stop the thread and read its devices.
  wire::CancelToken cancel = settings.cancel;
  auto devices = settings.devices;
  auto t = base::spawn_named("usbmuxd-watcher",
                             [s = std::move(settings)]() mutable { run_usbmux_watcher(std::move(s)); });
  if (!t) return make_unexpected(MuxError::io(wire::IoError::from_errno(t.error().value())));
  return DeviceWatcher(std::move(cancel), std::move(*t), std::move(devices));
}

lk::Result<std::pair<DeviceWatcher, base::Receiver<WatchEvent>>, MuxError> watch_devices(const MuxConfig& config) {
  auto [settings, rx] = make_watcher_settings(config);
  auto w = start_watcher(std::move(settings));
  // The receiver goes away on this path, so the caller gets either a running watcher with its
  // events or just the error.
  if (!w) return make_unexpected(std::move(w.error()));
  return std::pair<DeviceWatcher, base::Receiver<WatchEvent>>(std::move(*w), std::move(rx));
}

}  // namespace lk::usbmux
