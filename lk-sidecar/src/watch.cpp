// The device watch: lk-watch applies the usbmuxd watcher's events to the registry's watch
// state and turns them into host events while the host watches devices.
#include "lk/base/log.hpp"
#include "lk/base/thread.hpp"
#include "lk/sidecar/registry.hpp"

namespace lk::sidecar {

namespace {
constexpr std::string_view kTarget = "lk_sidecar::registry";

bool is_network(const usbmux::DeviceRecord& r) { return r.connection.kind == usbmux::ConnectionType::Kind::Network; }
}  // namespace

void DeviceRegistry::emit(const Inner& in, Event event, std::optional<RequestId> request_id) {
  if (const EventSink* sink = in.sink.get()) sink->push(Outgoing::event(std::move(event), std::nullopt, std::move(request_id)));
}

// Reports only the change to Up, so repeated events stay silent. The state is tracked even while
// the host is not watching.
void DeviceRegistry::service_seen_up(Inner& in, WatchState& w) {
  if (w.service == ServiceState::Up) return;
  w.service = ServiceState::Up;
  if (w.app_watching) emit(in, Event(ServiceUp{in.backend->usbmuxd_endpoint()}));
}

// Completes the detaches whose grace has run out by the given time, or all of them when no time is
// given. The caller holds the watch lock.
void DeviceRegistry::finish_detaches(Inner& in, WatchState& w, std::optional<base::Instant> due) {
  std::vector<PendingDetach> finished;
  std::vector<PendingDetach> staying;
  for (auto& p : w.pending) (due && p.due > *due ? staying : finished).push_back(std::move(p));
  w.pending = std::move(staying);
  for (const auto& p : finished) {
    // Remembered so that a late attach or a stale listing entry cannot bring the id back; the set
    // is capped at kGoneKept.
    w.gone.insert(p.device_id);
    while (w.gone.size() > kGoneKept) w.gone.erase(w.gone.begin());
    if (auto it = w.known.find(p.device_id); it != w.known.end()) {
      // Worked out before the erase, which invalidates the record it reads.
      bool shown = !is_network(it->second) || w.include_network;
      w.known.erase(it);
      if (w.app_watching && shown) emit(in, Event(DeviceDetached{p.udid, p.device_id}));
    }
    // Separate from what the host is shown: the backup is cancelled even if nobody watches. With a
    // known device id, losing the same device under another id leaves the backup running.
    if (w.backup && udid_matches(w.backup->udid, p.udid) &&
        (!w.backup->device_id || *w.backup->device_id == p.device_id)) {
      LK_INFO(kTarget, "the device of the running backup was detached", {"udid", p.udid}, {"mux_id", p.device_id});
      w.backup->token.cancel(wire::CancelReason::DeviceDetached);
    }
  }
}

void DeviceRegistry::apply_watch_event(Inner& in, WatchState& w, usbmux::WatchEvent event) {
  if (event.get<usbmux::WatchEvent::Reachable>()) {
    // Waiting detaches go out first, so the host never sees them after news that follows them.
    finish_detaches(in, w, std::nullopt);
    service_seen_up(in, w);
  } else if (const auto* lost = event.get<usbmux::WatchEvent::Lost>()) {
    if (w.service != ServiceState::Down) {
      w.service = ServiceState::Down;
      if (w.app_watching) emit(in, Event(ServiceProblem{lost->problem, lost->detail}));
    }
    // A loss absorbs the waiting detaches: the host hears of them, but the backup's token is not
    // cancelled here.
    std::vector<std::pair<DeviceId, std::string>> gone_now;
    // Keeps a device from being reported twice: with 7 waiting and 7 and 9 known, the list becomes
    // 7, 9.
    std::set<DeviceId> pending_ids;
    for (auto& p : w.pending) {
      pending_ids.insert(p.device_id);
      gone_now.emplace_back(p.device_id, std::move(p.udid));
    }
    w.pending.clear();
    for (auto& [id, r] : w.known)
      if (!pending_ids.contains(id)) gone_now.emplace_back(id, r.udid.normalized);
    w.known.clear();
    // Otherwise an id used again after the service returns would be ignored as already gone.
    w.gone.clear();
    // No connection filter here: after a loss every device is gone for the host.
    if (w.app_watching)
      for (auto& [id, udid] : gone_now) emit(in, Event(DeviceDetached{std::move(udid), id}));
  } else if (auto* attached = std::get_if<usbmux::WatchEvent::Attached>(&event.v)) {
    usbmux::DeviceRecord& r = attached->record;
    const DeviceId id = r.device_id.value;
    // Settles the old detach before the new attach, so a quick replug reaches the host as
    // detached, then attached.
    finish_detaches(in, w, std::nullopt);
    service_seen_up(in, w);
    // A backup without a device id takes that of the first matching attach that is not over the
    // network. This precedes the return below, so an already known device can supply it too.
    if (w.backup && !w.backup->device_id && !is_network(r) && udid_matches(r.udid.normalized, w.backup->udid))
      w.backup->device_id = id;
    if (w.known.contains(id) || w.gone.contains(id)) return;
    // Built before the record is moved into the known map.
    Device view = view_of(in, r);
    bool shown = !is_network(r) || w.include_network;
    w.known.emplace(id, std::move(r));
    if (w.app_watching && shown) emit(in, Event(std::move(view)));
  } else if (const auto* detached = event.get<usbmux::WatchEvent::Detached>()) {
    // The loss already reported these devices as detached, so no event or grace period is needed.
    if (w.service == ServiceState::Down) {
      w.known.erase(detached->device_id);
    } else {
      // Held back until the grace ends, a Reachable or Attached event settles it, or a loss
      // absorbs it.
      w.pending.push_back(PendingDetach{detached->device_id, detached->udid.normalized,
                                        base::saturating_add(base::MonoClock::now(), kDetachGrace)});
    }
  }
}

void DeviceRegistry::watch_loop(std::shared_ptr<Inner> inner, base::Receiver<usbmux::WatchEvent> events) {
  for (;;) {
    std::chrono::nanoseconds wait = kWatchIdleWait;
    {
      // The lock is released before the wait for events, so other threads can reach the watch
      // state meanwhile.
      auto w = inner->watch.lock();
      if (!w->pending.empty()) {
        base::Instant earliest = w->pending.front().due;
        for (const auto& p : w->pending) earliest = std::min(earliest, p.due);
        auto now = base::MonoClock::now();
        wait = earliest > now ? std::chrono::nanoseconds(earliest - now) : std::chrono::nanoseconds(0);
        // Sleeps until the earliest due time: detaches due in 300 ms and 120 ms give 120 ms. An
        // overdue one gives 1 ms rather than a zero wait.
        wait = std::max<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1));
      }
    }
    auto got = events.recv_for(wait);
    if (auto* event = std::get_if<usbmux::WatchEvent>(&got)) {
      auto w = inner->watch.lock();
      apply_watch_event(*inner, *w, std::move(*event));
    } else if (std::get<base::RecvError>(got) == base::RecvError::Closed) {
      return;
    }
    // Reached after an event as well as after a timeout, so a steady flow of events cannot hold up
    // detaches that are due.
    auto now = base::MonoClock::now();
    auto w = inner->watch.lock();
    finish_detaches(*inner, *w, now);
  }
}

void DeviceRegistry::start_device_watch() {
  // Held for the whole start, so two callers cannot both find no control and start two watchers.
  std::lock_guard start(inner_->watch_start);
  if (inner_->watch.lock()->control) return;
  auto started = inner_->backend->watch_devices();
  if (!started) {
    LK_WARN(kTarget, "the device watcher could not start: " + started.error().detail,
            {"problem", wire_word(started.error().problem)});
    return;
  }
  std::unique_ptr<WatchControl> control = std::move(started->control);
  // std::function needs a copyable callable, hence the shared pointer. The body moves the receiver
  // out, so it can run only once.
  auto events = std::make_shared<base::Receiver<usbmux::WatchEvent>>(std::move(started->events));
  std::function<void()> body = [inner = inner_, events] { watch_loop(inner, std::move(*events)); };
  auto pump = inner_->start_thread ? inner_->start_thread("lk-watch", std::move(body))
                                   : base::spawn_named("lk-watch", std::move(body));
  if (!pump) {
    // A watcher with no reader would run for nothing; stop it and leave the watch stopped
    // so that the next request starts it again.
    control->close();
    LK_WARN(kTarget, "the device watch could not start: no thread for lk-watch");
    return;
  }
  auto w = inner_->watch.lock();
  w->control = std::move(control);
  w->pump = std::move(*pump);
}

// Takes the start lock so that the starter cannot change while a start is using it.
void DeviceRegistry::set_thread_starter(ThreadStarter starter) {
  std::lock_guard start(inner_->watch_start);
  inner_->start_thread = std::move(starter);
}

// Returns whether the service is up. Once the host is watching, a further call changes nothing,
// not even include_network.
bool DeviceRegistry::watch_for_host(bool include_network, const RequestId& id, const wire::CancelToken& token) {
  {
    auto w = inner_->watch.lock();
    if (w->app_watching) return w->service == ServiceState::Up;
  }
  // Started before listing, so a device attached between the two is not missed; until app_watching
  // is set, events update the state silently.
  start_device_watch();
  auto listed = inner_->backend->list_devices(wire::Deadline::none(), token);
  auto w = inner_->watch.lock();
  w->include_network = include_network;
  if (!listed) {
    w->service = ServiceState::Down;
    w->known.clear();
    emit(*inner_, Event(ServiceProblem{listed.error().problem, listed.error().detail}), id);
  } else {
    w->service = ServiceState::Up;
    for (auto& r : *listed) {
      const DeviceId d = r.device_id.value;
      // The watch may have run ahead of the listing: a device already gone is not revived, and a
      // known record is kept.
      if (w->gone.contains(d) || w->known.contains(d)) continue;
      w->known.emplace(d, std::move(r));
    }
    // Goes through the known map rather than the listing, so devices the watch added meanwhile are
    // announced too.
    for (const auto& [d, r] : w->known) {
      if (is_network(r) && !include_network) continue;
      emit(*inner_, Event(view_of(*inner_, r)), id);
    }
  }
  // Set under the same lock as the announcements, so the watch thread's events follow the initial
  // devices and repeat none of them.
  w->app_watching = true;
  return w->service == ServiceState::Up;
}

}  // namespace lk::sidecar
