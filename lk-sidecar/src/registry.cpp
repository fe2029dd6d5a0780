/*
 * Holds the state the sidecar's calls share about devices: the records the watch knows, cached
 * readings, the one active backup run, and a lock for each device. Lookups go to the watch's
 * records first and to the backend's list second. A run is entered by try_register_run and removed
 * by release_run, which also stops the watch if nothing else needs it. The locks on the cache, the
 * run, the device lock map and the watch are taken one after another, not nested; watch_start is
 * taken before the watch's own lock.
 */
#include "lk/sidecar/registry.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "lk/base/log.hpp"
#include "lk/base/text.hpp"
#include "lk/base/thread.hpp"

namespace lk::sidecar {

namespace {
constexpr std::string_view kTarget = "lk_sidecar::registry";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_unicode(std::string_view s) { return base::trim_white_space(s); }
}  // namespace

std::string_view wire_word(EncryptionState v) {
  switch (v) {
    case EncryptionState::On:
      return "on";
    case EncryptionState::Off:
      return "off";
    case EncryptionState::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}
std::string_view wire_word(EncryptionSource v) {
  return v == EncryptionSource::WillEncrypt ? "will_encrypt" : "domain_without_will_encrypt";
}
std::string_view variant_name(ServiceState v) { return v == ServiceState::Up ? "Up" : "Down"; }

base::FmtResult Encryption::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "Encryption")
      .field("state", state)
      .field("source", source)
      .field("required_by_policy", required_by_policy)
      .field("raw", raw)
      .finish();
}
base::FmtResult DeviceEntry::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DeviceEntry")
      .field("device", device)
      .field("facts", facts)
      .field("trust", trust)
      .field("backup_run_id", backup_run_id)
      .finish();
}
base::FmtResult Cached::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "Cached")
      .field("entry", entry)
      .field("trust_detail", trust_detail)
      .field("encryption", encryption)
      .finish();
}
// The seal may be null, and such a run prints as not sealed.
base::FmtResult ActiveRun::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "ActiveRun")
      .field("run_id", run_id)
      .field("udid", udid)
      .field("snapshot_path", snapshot_path)
      .field("token", token)
      .field("device_id", device_id)
      .field("sealed", seal != nullptr && seal->sealed())
      .finish();
}

// Cancelling and sealing exclude each other: whichever takes m_ first wins, and the other returns
// false. The answer is given before the token is cancelled, so it is out before the run can react
// to the cancel. It runs with m_ held, so it must not call back into this seal. A second cancel
// also returns true and calls its own answer.
bool RunSeal::cancel(const wire::CancelToken& token, wire::CancelReason reason,
                     const std::function<void()>& answer) {
  std::lock_guard g(m_);
  if (sealed_) return false;
  cancelled_ = true;
  answer();
  token.cancel(reason);
  return true;
}

// Returns false once a cancel was accepted, so a caller that gets true knows that later cancels
// will be refused. Sealing twice is fine, and nothing here takes a seal back.
bool RunSeal::seal() {
  std::lock_guard g(m_);
  if (cancelled_) return false;
  sealed_ = true;
  return true;
}

bool RunSeal::sealed() const {
  std::lock_guard g(m_);
  return sealed_;
}

// Reads both flags under a single lock, so the pair is consistent; calling sealed() in here would
// lock m_ a second time.
base::FmtResult RunSeal::describe(base::Formatter& f) const {
  std::lock_guard g(m_);
  return base::DebugStruct(f, "RunSeal")
      .field("sealed", sealed_)
      .field("cancelled", cancelled_)
      .finish();
}
base::FmtResult WatchBackup::describe(base::Formatter& f) const {
  return base::DebugTuple(f, "").field(udid).field(device_id).field(token).finish();
}
base::FmtResult PendingDetach::describe(base::Formatter& f) const {
  return base::DebugTuple(f, "")
      .field(base::DescribeWith{[&](base::Formatter& g) {
        return base::DebugTuple(g, "DeviceId").field(device_id).finish();
      }})
      .field(udid)
      .field(base::InstantView{due})
      .finish();
}
base::FmtResult WatchState::describe(base::Formatter& f) const {
  // The control and the pump print as None or Some(...), and the pump shows only a mark in place
  // of the thread.
  auto control_view = base::DescribeWith{[&](base::Formatter& g) -> base::FmtResult {
    if (!control) return g.write("None");
    return base::DebugTuple(g, "Some")
        .field(base::DescribeWith{[&](base::Formatter& h) { return control->describe(h); }})
        .finish();
  }};
  auto pump_view = base::DescribeWith{[&](base::Formatter& g) -> base::FmtResult {
    if (!pump) return g.write("None");
    return base::DebugTuple(g, "Some").field(base::JoinHandleMark{}).finish();
  }};
  return base::DebugStruct(f, "WatchState")
      .field("app_watching", app_watching)
      .field("include_network", include_network)
      .field("control", control_view)
      .field("pump", pump_view)
      .field("service", service)
      .field("known", known)
      .field("gone", gone)
      .field("pending", pending)
      .field("backup", backup)
      .finish();
}
base::FmtResult DeviceLock::describe(base::Formatter& f) const {
  return base::describe_guarded(f, "Mutex", true, base::Unit{});
}

// Puts back the dash that some sources leave out: 24 hex digits become 8, a dash and 16, which
// makes 25 characters. Anything else, such as a 40-digit id or one that already has its dash, is
// only trimmed. The case of the letters is kept, so comparisons go through udid_matches.
std::string normalize_udid(std::string_view udid) {
  std::string_view t = trim_unicode(udid);
  if (t.size() == 24) {
    bool hex = true;
    for (char c : t) hex = hex && is_hex(c);
    if (hex) return std::string(t.substr(0, 8)) + "-" + std::string(t.substr(8));
  }
  return std::string(t);
}

// Compares the normalized forms and ignores ASCII case, so an id matches with or without its dash
// and in either case.
bool udid_matches(std::string_view a, std::string_view b) {
  std::string x = normalize_udid(a), y = normalize_udid(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (ascii_lower(x[i]) != ascii_lower(y[i])) return false;
  return true;
}

// Two ids that udid_matches accepts give the same key here, so different spellings of one device
// share one lock. Case folding covers the ASCII case that udid_matches ignores.
std::string device_lock_key(std::string_view udid) {
  std::string n = normalize_udid(udid);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(n.data(), static_cast<int32_t>(n.size())));
  std::string folded;
  u.foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(folded);
  return folded;
}

DeviceRegistry::DeviceRegistry(std::shared_ptr<Backend> backend)
    : inner_(std::make_shared<Inner>()) {
  inner_->backend = std::move(backend);
}

DeviceRegistry::Inner::~Inner() {
  // The last reference may be lk-watch's own, when nobody stopped the watch.
  auto w = watch.lock();
  // The pump is handed to let_run and not joined, because this destructor may be running on the
  // pump's own thread, and a thread cannot join itself.
  if (w->pump) base::let_run(std::move(*w->pump));
}

std::optional<usbmux::DeviceRecord> choose_device(
    std::string_view udid, const std::vector<const usbmux::DeviceRecord*>& records) {
  const usbmux::DeviceRecord* best = nullptr;
  auto key = [](const usbmux::DeviceRecord& r) {
    // Pairs compare by their first part, then their second, so any connection other than network
    // beats a network one, and the higher device id decides among equals. USB id 3, as (true, 3),
    // wins over network id 9, as (false, 9), but loses to USB id 5.
    return std::pair(r.connection.kind != usbmux::ConnectionType::Kind::Network, r.device_id.value);
  };
  for (const auto* r : records) {
    if (!udid_matches(r->udid.normalized, udid)) continue;
    if (best == nullptr || key(*r) >= key(*best)) best = r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

Result<usbmux::DeviceRecord, ErrorBody> DeviceRegistry::resolve_device(
    std::string_view udid, const wire::CancelToken& token) const {
  {
    // The pointers in known point into the watch's map and are good only while this lock is held;
    // choose_device returns a copy of the record, which outlives it.
    auto w = inner_->watch.lock();
    std::vector<const usbmux::DeviceRecord*> known;
    for (const auto& [id, r] : w->known) known.push_back(&r);
    if (auto chosen = choose_device(udid, known)) return std::move(*chosen);
  }
  // No known record matched, so the backend is asked with the watch unlocked. There is no
  // deadline, which leaves the token as the way to end the wait. A failed listing is reported as
  // ServiceUnavailable, and a good listing without the device as DeviceNotFound.
  auto listed = inner_->backend->list_devices(wire::Deadline::none(), token);
  if (!listed) {
    base::Json detail{{"udid", std::string(udid)},
                      {"problem", std::string(wire_word(listed.error().problem))},
                      {"request", "list_devices"}};
    return make_unexpected(error_body(ErrorCode::ServiceUnavailable,
                                      "Apple Mobile Device Service is not reachable",
                                      std::move(detail)));
  }
  std::vector<const usbmux::DeviceRecord*> records;
  for (const auto& r : *listed) records.push_back(&r);
  if (auto chosen = choose_device(udid, records)) return std::move(*chosen);
  return make_unexpected(error_body(ErrorCode::DeviceNotFound, "the device is not attached",
                                    base::Json{{"udid", std::string(udid)}}));
}

Device DeviceRegistry::view_of(const Inner& in, const usbmux::DeviceRecord& record) {
  Device d;
  d.udid = record.udid.normalized;
  d.mux_id = record.device_id.value;
  d.connection = record.connection.kind == usbmux::ConnectionType::Kind::Network
                     ? ConnectionKind::Network
                     : ConnectionKind::Usb;
  d.product_id = record.product_id;
  d.location_id = record.location_id;
  auto cache = in.cache.lock();
  // Without a cached reading, facts and trust stay as Device was built.
  if (auto it = cache->find(d.udid); it != cache->end()) {
    d.facts = it->second.entry.facts;
    d.trust = it->second.entry.trust;
  }
  return d;
}

Device DeviceRegistry::device_view(const usbmux::DeviceRecord& record) const {
  return view_of(*inner_, record);
}

// None means that no watch is running or the service is not up, so the records cannot be relied
// on; an empty vector means that the watch is up and knows no device.
std::optional<std::vector<usbmux::DeviceRecord>> DeviceRegistry::known_snapshot() const {
  auto w = inner_->watch.lock();
  if (!w->control || w->service != ServiceState::Up) return std::nullopt;
  std::vector<usbmux::DeviceRecord> v;
  v.reserve(w->known.size());
  for (const auto& [id, r] : w->known) v.push_back(r);
  return v;
}

std::optional<ServiceState> DeviceRegistry::service_state() const {
  return inner_->watch.lock()->service;
}

bool DeviceRegistry::set_sink(EventSink sink) { return inner_->sink.set(std::move(sink)); }
const EventSink* DeviceRegistry::sink() const { return inner_->sink.get(); }
Backend& DeviceRegistry::backend() const { return *inner_->backend; }

// Creates the lock on first use while the map is locked, so two callers asking at once get the
// same object. The shared pointer lets them wait on it after the map is released.
std::shared_ptr<DeviceLock> DeviceRegistry::device_lock(std::string_view udid) const {
  std::string key = device_lock_key(udid);
  auto locks = inner_->locks.lock();
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_shared<DeviceLock>();
  return slot;
}

std::optional<DeviceGuard> DeviceRegistry::lock_device(std::string_view udid,
                                                       const wire::CancelToken& token) const {
  auto lock = device_lock(udid);  // the map's lock is released before waiting on the device's
  {
    std::unique_lock held(lock->m);
    // The wait goes in steps of kDeviceLockStep because cancelling the token does not signal
    // freed; a cancel is noticed at the next step at the latest. Ownership is the held flag and
    // not the mutex, so the mutex is free while a guard lives.
    while (lock->held) {
      if (token.is_cancelled()) return std::nullopt;
      lock->freed.wait_for(held, kDeviceLockStep);
    }
    // Checked again so that a cancelled caller does not take a lock that is free or was just
    // freed.
    if (token.is_cancelled()) return std::nullopt;
    lock->held = true;
  }
  return DeviceGuard(std::move(lock));
}

DeviceGuard::~DeviceGuard() {
  // A guard without a lock has nothing to release.
  if (!lock_) return;
  {
    std::lock_guard held(lock_->m);
    lock_->held = false;
  }
  // Signalled after the mutex is released, so the woken waiter can take it at once. One waiter is
  // enough, since only one can become the holder.
  lock_->freed.notify_one();
}

// Returns a copy, which stays usable after the run is released.
std::optional<ActiveRun> DeviceRegistry::active_run() const { return *inner_->backup.lock(); }

bool DeviceRegistry::active_run_matches(std::string_view udid) const {
  auto backup = inner_->backup.lock();
  return backup->has_value() && udid_matches((*backup)->udid, udid);
}

bool DeviceRegistry::register_run(ActiveRun run) {
  return try_register_run(std::move(run)).has_value();
}

// Only one run may exist at a time; if one does, the error is that run's id and nothing is
// changed. On success the run is entered in three places: the backup slot, the device's cache
// entry and the watch's backup.
Result<void, std::string> DeviceRegistry::try_register_run(ActiveRun run) {
  // Copied out first, because run is moved into the slot below and these are needed afterwards.
  std::string run_id = run.run_id, udid = run.udid;
  std::optional<DeviceId> device_id = run.device_id;
  wire::CancelToken token = run.token;
  {
    auto backup = inner_->backup.lock();
    if (backup->has_value()) return make_unexpected((*backup)->run_id);
    *backup = std::move(run);
  }
  (*inner_->cache.lock())[udid].entry.backup_run_id = run_id;
  auto watch = inner_->watch.lock();
  // With no id given, the highest matching id that is not a network one is used: USB ids 4 and 7
  // with network id 9 give 7. With no match the id stays empty.
  if (!device_id) {
    // A device over the network is never the one a detach is watched for.
    for (const auto& [id, record] : watch->known)
      if (record.connection.kind != usbmux::ConnectionType::Kind::Network &&
          udid_matches(record.udid.normalized, udid))
        device_id = std::max(device_id.value_or(0), id);
  }
  watch->backup = WatchBackup{udid, device_id, std::move(token)};
  return {};
}

// Undoes what try_register_run entered, each part under its own lock. The slot is emptied only if
// it holds this run id, and cache entries are found by run id, not by device.
void DeviceRegistry::release_run(std::string_view run_id) {
  std::optional<std::string> udid;
  {
    auto backup = inner_->backup.lock();
    if (backup->has_value() && (*backup)->run_id == run_id) {
      udid = (*backup)->udid;
      backup->reset();
    }
  }
  {
    auto cache = inner_->cache.lock();
    for (auto& [key, cached] : *cache)
      if (cached.entry.backup_run_id && *cached.entry.backup_run_id == run_id)
        cached.entry.backup_run_id.reset();
  }
  {
    auto watch = inner_->watch.lock();
    if (watch->backup && (!udid || watch->backup->udid == *udid)) watch->backup.reset();
  }
  // Comes last, with every lock above released, because it takes the watch's lock itself and stops
  // the watch only once no backup is entered there.
  stop_device_watch();
}

// Missing facts or encryption leave the earlier reading in place, while trust and its detail are
// always replaced, so a missing detail clears the old one. The result tells whether trust changed;
// for a device not seen before, the comparison is with the trust a new entry starts with. The key
// is the id exactly as given, with no normalizing here.
bool DeviceRegistry::record_reading(std::string_view udid, std::optional<DeviceFacts> facts,
                                    TrustState trust, std::optional<TrustDetail> detail,
                                    std::optional<Encryption> encryption) {
  auto cache = inner_->cache.lock();
  Cached& c = (*cache)[std::string(udid)];
  if (facts) c.entry.facts = std::move(facts);
  if (encryption) c.encryption = std::move(encryption);
  bool changed = c.entry.trust != trust;
  c.entry.trust = trust;
  c.trust_detail = std::move(detail);
  return changed;
}

// Returns copies, or a default Reading for an id that has no entry.
DeviceRegistry::Reading DeviceRegistry::cached_reading(std::string_view udid) const {
  auto cache = inner_->cache.lock();
  auto it = cache->find(std::string(udid));
  if (it == cache->end()) return {};
  const Cached& c = it->second;
  return Reading{c.entry.facts, c.entry.trust, c.trust_detail, c.encryption};
}

// Only sets the flag; turning it off does not end the watch until stop_device_watch is called.
void DeviceRegistry::set_app_watching(bool on) { inner_->watch.lock()->app_watching = on; }

// An earlier pump must have been stopped before this: assigning over a std::thread that is still
// joinable terminates the program. The caller must not hold watch_start, which is locked here.
void DeviceRegistry::install_watch(std::unique_ptr<WatchControl> control,
                                   std::optional<std::thread> pump) {
  std::lock_guard start(inner_->watch_start);
  auto watch = inner_->watch.lock();
  watch->control = std::move(control);
  watch->pump = std::move(pump);
}

bool DeviceRegistry::watch_running() const { return inner_->watch.lock()->control != nullptr; }

void DeviceRegistry::stop_device_watch() {
  std::lock_guard start(inner_->watch_start);
  std::unique_ptr<WatchControl> control;
  std::optional<std::thread> pump;
  {
    auto watch = inner_->watch.lock();
    // The app and a running backup each keep the watch alive, so it stops only when both are done
    // with it.
    if (watch->app_watching || watch->backup) return;
    watch->service.reset();
    watch->known.clear();
    watch->gone.clear();
    watch->pending.clear();
    // Moved out so that closing and joining happen without the watch's lock; a pump that needs
    // that lock to finish would otherwise never end. watch_start stays held to the end, so
    // install_watch cannot put in a new watch meanwhile.
    control = std::move(watch->control);
    pump = std::move(watch->pump);
  }
  // Closed before the join below, which waits until the pump has ended.
  if (control) control->close();
  control.reset();
  if (pump && pump->joinable()) {
    // When the pump itself makes this call it cannot join itself, so the thread is left to run
    // out.
    if (pump->get_id() == std::this_thread::get_id())
      base::let_run(std::move(*pump));
    else
      pump->join();
  }
}

// Clears both reasons that keep stop_device_watch from acting, but does not stop the watch itself.
void DeviceRegistry::forget_for_shutdown() {
  inner_->backup.lock()->reset();
  auto watch = inner_->watch.lock();
  watch->app_watching = false;
  watch->backup.reset();
}

base::FmtResult DeviceRegistry::describe(base::Formatter& f) const {
  const Inner& in = *inner_;
  auto watch_start_view = base::DescribeWith{[&](base::Formatter& g) {
    // Only tries the lock, so printing the registry does not wait for a watch that is being
    // started or stopped.
    std::unique_lock lk(const_cast<std::mutex&>(in.watch_start), std::try_to_lock);
    return base::describe_guarded(g, "Mutex", lk.owns_lock(), base::Unit{});
  }};
  return base::DebugStruct(f, "DeviceRegistry")
      .field("inner", base::DescribeWith{[&](base::Formatter& g) {
               return base::DebugStruct(g, "Inner")
                   .field("backend", base::DescribeWith{[&](base::Formatter& h) {
                            return in.backend->describe(h);
                          }})
                   .field("sink", in.sink)
                   .field("cache", in.cache)
                   .field("backup", in.backup)
                   .field("locks", in.locks)
                   .field("watch", in.watch)
                   .field("watch_start", watch_start_view)
                   .finish();
             }})
      .finish();
}

// Pushes the event without consulting the cache; whether trust really changed is for the caller to
// know, for instance from the result of record_reading.
void emit_trust_changed(const EventSink& sink, std::string_view udid, TrustState trust,
                        std::optional<TrustDetail> detail) {
  sink.push(Outgoing::event(Event(TrustChanged{std::string(udid), trust, std::move(detail)})));
}

}  // namespace lk::sidecar
