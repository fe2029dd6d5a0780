/*
 * Routes parsed requests, runs them, sends their answers and shuts the dispatcher down.
 * route_request answers quick methods on the spot, hands a shutdown back to its caller and passes
 * the rest to spawn_request, which registers the request in in_flight and gives it to a pool or a
 * thread of its own. The handler, the deadline timer, a cancel and the shutdown may then all try
 * to answer it. They meet in answer_request, where removing the in_flight entry decides which one
 * succeeds. Cancel hooks can lead back there, so tokens are cancelled with the in_flight lock
 * released.
 */
#include "lk/sidecar/dispatch.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "lk/base/log.hpp"
#include "lk/base/secret.hpp"
#include "lk/base/thread.hpp"
#include "lk/sidecar/build_info.hpp"
#include "lk/sidecar/methods.hpp"
#include "lk/sidecar/request.hpp"
#include "lk/sidecar/results.hpp"
#include "process_os.hpp"

namespace lk::sidecar {

namespace {
constexpr std::string_view kTarget = "lk_sidecar::dispatch";
}

// ---- state ----

base::FmtResult InFlight::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "InFlight")
      .field("token", token)
      .field("generation", generation)
      .finish();
}

base::FmtResult Ticket::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "Ticket")
      .field("id", id)
      .field("key", key)
      .field("generation", generation)
      .finish();
}

base::FmtResult Shared::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "Shared")
      .field("config", config)
      .field("sink", sink)
      .field("registry", registry)
      .field("in_flight", in_flight)
      .field("next_generation", next_generation)
      .field("hello_done", hello_done)
      .field("started", base::InstantView{started})
      .field("log", log)
      .field("panicked", panicked)
      .field("suppress_run_events", suppress_run_events)
      .field("runs_ending", runs_ending)
      .field("stopping", stopping)
      .field("shutdown", shutdown)
      .field("encryption_running", encryption_running)
      .finish();
}

// The reason goes into the detail as a fixed word, so a host can act on it without reading the
// message.
ErrorBody invalid_request(std::string message, std::string_view reason) {
  return error_body(ErrorCode::RequestInvalid, std::move(message),
                    base::Json{{"reason", std::string(reason)}});
}

// Turns an in_flight key back into the id it stands for, so the shutdown can answer requests
// knowing just their keys. "s:abc" gives the text abc and "n:-12" gives the number -12. Another
// prefix, missing digits, a stray character or a number outside 64 bits gives nullopt.
std::optional<RequestId> key_to_id(std::string_view key) {
  if (key.starts_with("s:")) return RequestId::text(std::string(key.substr(2)));
  if (!key.starts_with("n:")) return std::nullopt;
  std::string_view digits = key.substr(2);
  bool neg = !digits.empty() && digits.front() == '-';
  if (neg) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Accumulate negatively so that the smallest 64-bit integer fits.
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Checks before multiplying, since signed overflow is undefined. With v at
    // -922337203685477580, a digit 8 passes and reaches INT64_MIN exactly. A digit 9 makes the
    // bound -922337203685477579, so v is below it and the key is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // Positive 9223372036854775808 does not fit in 64 signed bits, and negating INT64_MIN would
    // overflow. The same digits with a minus sign are accepted.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return RequestId::number(v);
}

// Walks nested arrays and objects and wipes the strings found under password keys in place.
// get_ref gives the string stored in the value itself; wiping a copy would leave the original in
// memory.
void wipe_passwords(base::Json& value) {
  if (value.is_array()) {
    for (auto& v : value) wipe_passwords(v);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_password_key(it.key())) {
        if (it->is_string()) base::wipe_string(it->get_ref<std::string&>());
        continue;
      }
      wipe_passwords(*it);
    }
  }
}

// Wipes string values at any depth, whatever key they are under. Object keys are left as they are.
void wipe_strings(base::Json& value) {
  if (value.is_string()) {
    base::wipe_string(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& v : value) wipe_strings(v);
  }
}

// ---- answers ----

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  // A negative duration would become a huge number in the unsigned cast below. The division drops
  // the remainder, so 1999999 nanoseconds give 1.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1000000u;
}

// A request that names a device times out as DeviceTimeout and carries its udid. One without a
// device is reported as Cancelled, and the reason in the detail tells it from a cancel by the
// host.
ErrorBody deadline_error(const std::optional<std::string>& udid) {
  base::Json detail{{"reason", "timeout"}};
  if (udid) detail["udid"] = *udid;
  return error_body(udid ? ErrorCode::DeviceTimeout : ErrorCode::Cancelled,
                    "the request's deadline passed", std::move(detail));
}

// Keeps a udid that the body already has. A missing detail, or one that is not an object, is
// replaced by a fresh object so there is somewhere to put it.
void attach_udid(ErrorBody& body, const std::string& udid) {
  if (!body.detail || !body.detail->is_object()) body.detail = base::Json::object();
  if (!body.detail->contains("udid")) (*body.detail)["udid"] = udid;
}

// The single gate for answers to registered requests. Whoever removes the entry sends the answer
// and gets true. Later callers find no entry, or one with another generation, and get false with
// nothing sent. The generation keeps a late answer from being taken for a newer request that uses
// the same key.
bool answer_request(Shared& shared, const Ticket& ticket, Answer answer) {
  std::optional<InFlight> removed;
  {
    auto map = shared.in_flight.lock();
    auto it = map->find(ticket.key);
    if (it == map->end() || it->second.generation != ticket.generation) return false;
    removed = std::move(it->second);
    map->erase(it);
    // Counted while the map is still locked. A shutdown that then sees the map empty also sees
    // this count, so it does not miss an answer that has left the map but has not reached the
    // sink.
    shared.answering.fetch_add(1);
  }
  // The entry and its token are released after the map lock is let go, as is the push to the sink
  // below.
  removed.reset();
  if (auto* result = std::get_if<base::Json>(&answer))
    shared.sink.push(Outgoing::result(ticket.id, std::move(*result)));
  else
    shared.sink.push(Outgoing::error(ticket.id, std::move(std::get<ErrorBody>(answer))));
  shared.answering.fetch_sub(1);
  return true;
}

namespace {

// Rethrows to learn the type, because an exception_ptr offers no text by itself. Something thrown
// that is not a std::exception gets a fixed text.
std::string caught_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

namespace {

// Builds the answer to send at the deadline when the request is registered, since the call is
// moved into its task right after and may be consumed by the time the timer fires. For a method
// with nothing prepared, the deadline just cancels the token and the answer is left to the
// handler.
std::optional<Answer> prepared_answer(Shared& shared, const MethodCall& call,
                                      std::chrono::nanoseconds timeout) {
  switch (method_info(call.method()).prepared) {
    case PreparedAnswer::None:
      return std::nullopt;
    case PreparedAnswer::ServiceStatus:
      return timed_out_status(shared.registry->backend().usbmuxd_endpoint(), whole_millis(timeout));
    case PreparedAnswer::DevicesList:
      return timed_out_devices(whole_millis(timeout));
    case PreparedAnswer::DeadlineError:
      return deadline_error(request_udid(call));
  }
  return std::nullopt;
}

// Shared by the task and its timer callback, which may outlive the task.
struct RequestFlags {
  std::atomic<bool> handler_done{false};
};

// At the deadline: marks it, sends the prepared answer, cancels the request's token. Runs on the
// timer thread; a handler that returned first has disarmed it, or is seen done here.
void deadline_passed(Shared& shared, const Ticket& ticket, std::optional<Answer>& prepared,
                     RequestFlags& flags, std::atomic<bool>& passed,
                     const wire::CancelToken& token) {
  if (flags.handler_done.load()) return;
  // Stored before the cancel below. The code that sees the cancelled token reads this flag to
  // choose between a timeout and a plain cancel, and would report the wrong one if the order were
  // swapped.
  passed.store(true);
  if (prepared && answer_request(shared, ticket, std::move(*prepared)))
    LK_DEBUG(kTarget, "answered at the request's deadline", {"id", ticket.key});
  token.cancel(wire::CancelReason::Parent);
}

void run_request_thread(Shared& shared, MethodCall call, const Ticket& ticket,
                        const wire::CancelToken& token, const DeadlineInfo& deadline,
                        RequestFlags& flags) {
  // Taken first, because the call is gone by the time an error needs the udid.
  std::optional<std::string> udid = request_udid(call);
  HandlerResult result;
  std::exception_ptr panic;
  try {
    result = handle_request(shared, call, ticket, token, deadline);
  } catch (...) {
    panic = std::current_exception();
  }
  // From here on a firing deadline does nothing, so the prepared answer cannot overtake the result
  // that is about to be sent.
  flags.handler_done.store(true);
  {
    // The params go now, the password with them, whatever the handler did.
    MethodCall done = std::move(call);
  }

  Answer answer;
  if (panic) {
    // Also makes the shutdown return exit code 70, although the host still gets an ordinary
    // Internal error for this request.
    shared.panicked.exchange(true);
    LK_ERROR(kTarget, "the request handler panicked", {"id", ticket.key},
             {"what", caught_text(panic)});
    ErrorBody body =
        error_body(ErrorCode::Internal, "the sidecar panicked while handling the request");
    if (udid) attach_udid(body, *udid);
    answer = std::move(body);
  } else if (!result) {
    // An empty result sends nothing from here. The entry stays in in_flight until something
    // answers the ticket, which the handler was given.
    return;
  } else if (auto* value = std::get_if<base::Json>(&*result)) {
    answer = std::move(*value);
  } else {
    ErrorBody body = std::move(std::get<ErrorBody>(*result));
    // Once the token is cancelled, an error is taken as a consequence of that and replaced by the
    // timeout or cancel answer. An Internal error is kept, so a real failure is not hidden. A
    // successful value is not touched by this check and goes out even after a cancel.
    if (body.code != ErrorCode::Internal && token.is_cancelled()) {
      body = deadline.passed->load() ? deadline_error(udid)
                                     : error_body(ErrorCode::Cancelled, "cancelled");
    } else if (udid) {
      attach_udid(body, *udid);
    }
    answer = std::move(body);
  }
  if (!answer_request(shared, ticket, std::move(answer)))
    LK_DEBUG(kTarget, "late result dropped: the request was already answered", {"id", ticket.key});
}

// The answer of a request cancelled before its handler started: it never starts.
Answer unstarted_answer(const MethodCall& call, const DeadlineInfo& deadline) {
  // The deadline sets its flag before it cancels, so a set flag here means the timeout is the
  // cause.
  if (deadline.passed->load()) return deadline_error(request_udid(call));
  return error_body(ErrorCode::Cancelled, "cancelled");
}

// Everything that escapes a thread body becomes the process's panic: the flag that makes
// the main thread shut down with exit code 70.
template <class F>
void guarded_call(Shared& shared, F&& body) {
  try {
    body();
  } catch (...) {
    shared.panicked.exchange(true);
    LK_ERROR(kTarget, "a dispatcher thread panicked", {"thread", base::current_thread_name()},
             {"what", caught_text(std::current_exception())});
  }
}

// One registered request from its registration to its handler's end, wherever it runs.
class RequestTask final : public WorkPool::Task, public std::enable_shared_from_this<RequestTask> {
 public:
  RequestTask(std::shared_ptr<Shared> shared, MethodCall call, Ticket ticket,
              wire::CancelToken token, DeadlineInfo deadline)
      : shared_(std::move(shared)),
        call_(std::move(call)),
        ticket_(std::move(ticket)),
        token_(std::move(token)),
        deadline_(std::move(deadline)),
        flags_(std::make_shared<RequestFlags>()) {}

  // Arms the deadline with its prepared answer. The timer holds the dispatcher weakly: an armed
  // deadline keeps nothing alive.
  void arm(std::optional<Answer> prepared) {
    // Without a deadline there is no timer, and the handler alone, a cancel or the shutdown ends
    // the request.
    if (!deadline_.at) return;
    std::weak_ptr<Shared> weak = shared_;
    // Captures copies and shared flags rather than the task, so a waiting timer does not hold on
    // to the call and its params.
    auto fire = [weak, ticket = ticket_, prepared = std::move(prepared), flags = flags_,
                 passed = deadline_.passed, token = token_]() mutable {
      auto shared = weak.lock();
      if (!shared) return;
      guarded_call(*shared,
                   [&] { deadline_passed(*shared, ticket, prepared, *flags, *passed, token); });
    };
    timer_key_ = shared_->timer.arm(*deadline_.at, std::move(fire));
  }

  // While queued, a cancel (the host's, the deadline's or the shutdown's) answers at once and
  // takes the request out of its queue: a request waiting for a worker is answered in time.
  void watch_queue(Lane lane) {
    // Set before the hook is added, because the hook reads the lane to find its pool and may be
    // woken from another thread as soon as the token has it.
    lane_ = lane;
    hook_ = std::make_shared<QueueHook>(weak_from_this());
    token_.add_hook(hook_);
  }

  void run() override {
    guarded_call(*shared_, [&] {
      base::set_current_thread_name("lk-req-" + ticket_.key);
      // Covers a cancel that came before the queue hook was in place, or after a worker had
      // already taken the task. The handler is not started, and the params are destroyed before
      // the answer goes out.
      if (token_.is_cancelled()) {
        flags_->handler_done.store(true);
        Answer answer = unstarted_answer(call_, deadline_);
        { MethodCall done = std::move(call_); }
        (void)answer_request(*shared_, ticket_, std::move(answer));
      } else {
        run_request_thread(*shared_, std::move(call_), ticket_, token_, deadline_, *flags_);
      }
    });
    // Outside the guarded body, so the timer is disarmed even when that body threw.
    disarm();
  }

  // The request is off the queue for good, unrun.
  void withdrawn() {
    // Called by the hook after the pool gave the task back, so run() does not use the call at the
    // same time. If the deadline caused this and already sent its prepared answer, the answer
    // below is refused by answer_request and dropped.
    flags_->handler_done.store(true);
    disarm();
    Answer answer = unstarted_answer(call_, deadline_);
    { MethodCall done = std::move(call_); }
    (void)answer_request(*shared_, ticket_, std::move(answer));
  }

  void disarm() {
    if (timer_key_) shared_->timer.disarm(*timer_key_);
    // Clearing the key makes a second call harmless, as withdrawal, a refused submit and the end
    // of a run all disarm.
    timer_key_.reset();
  }

  const Ticket& ticket() const { return ticket_; }
  const MethodCall& call() const { return call_; }
  Shared& shared() { return *shared_; }

 private:
  // Refers to the task weakly because the task owns the hook. A strong pointer back would keep
  // both alive for good.
  struct QueueHook final : wire::CancelHook {
    explicit QueueHook(std::weak_ptr<RequestTask> t) : task(std::move(t)) {}
    base::FmtResult describe(base::Formatter& f) const override { return f.write("QueueHook"); }
    void wake() override {
      auto t = task.lock();
      if (!t) return;
      WorkPool* pool = lane_pool(*t->shared_, t->lane_);
      // The pool decides the race with the workers. If the task can no longer be withdrawn,
      // nothing is answered here, and the cancelled token is left for run() or the handler to
      // notice.
      if (pool != nullptr && pool->withdraw(*t)) t->withdrawn();
    }
    std::weak_ptr<RequestTask> task;
  };

  std::shared_ptr<Shared> shared_;
  MethodCall call_;
  Ticket ticket_;
  wire::CancelToken token_;
  DeadlineInfo deadline_;
  std::shared_ptr<RequestFlags> flags_;
  std::optional<DeadlineTimer::Key> timer_key_;
  Lane lane_ = Lane::None;
  std::shared_ptr<QueueHook> hook_;
};

// Counts a live "backup.start" thread.
struct StartThread {
  // Adds nothing itself. spawn_request has already counted the thread before starting it, and this
  // object gives the count back when the thread body ends, by return or by exception.
  explicit StartThread(Shared& s) : shared(s) {}
  ~StartThread() { shared.start_threads.fetch_sub(1); }
  StartThread(const StartThread&) = delete;
  StartThread& operator=(const StartThread&) = delete;
  Shared& shared;
};

}  // namespace

// The indexes must match the order in which the pools are stored. None and Run have no pool and
// give null, which the queue hook and spawn_request both check.
WorkPool* lane_pool(Shared& shared, Lane lane) {
  switch (lane) {
    case Lane::Probe:
      return shared.pools[0].get();
    case Lane::Device:
      return shared.pools[1].get();
    case Lane::Store:
      return shared.pools[2].get();
    case Lane::None:
    case Lane::Run:
      break;
  }
  return nullptr;
}

// Uses the Cancelled code, so the reason "busy" in the detail is what tells a refusal from a real
// cancel.
ErrorBody busy_error(const std::optional<std::string>& udid) {
  base::Json detail{{"reason", "busy"}};
  if (udid) detail["udid"] = *udid;
  return error_body(ErrorCode::Cancelled, "too many requests in flight; try again later",
                    std::move(detail));
}

// Registers the request and starts it on its lane. Each refusal on the way is answered through the
// ticket, which also takes the entry out of in_flight. Without that, the request would count as
// open and a graceful shutdown would wait for it until its grace ran out.
void spawn_request(Shared& shared, MethodCall call, RequestId id, std::string key,
                   std::optional<std::chrono::nanoseconds> timeout) {
  const Lane lane = method_info(call.method()).lane;
  wire::CancelToken token;
  const std::uint64_t generation = shared.next_generation.fetch_add(1);
  // Must precede anything that can answer, since answer_request drops an answer with no matching
  // entry. The token stored here is the one the task gets, which is how a cancel by id reaches the
  // running handler.
  shared.in_flight.lock()->insert_or_assign(key, InFlight{token, generation});
  Ticket ticket{std::move(id), key, generation};

  DeadlineInfo deadline;
  std::optional<Answer> prepared;
  if (timeout) {
    deadline.timeout = *timeout;
    // Saturating, so a very large timeout ends at the clock's limit instead of wrapping into the
    // past and firing at once.
    deadline.at = base::saturating_add(base::MonoClock::now(), *timeout);
    // Needs the call, so it has to come before the move into the task.
    prepared = prepared_answer(shared, call, *timeout);
  }
  auto task = std::make_shared<RequestTask>(shared.shared_from_this(), std::move(call), ticket,
                                            token, std::move(deadline));

  // This lane gets a thread of its own instead of a pool worker. It is not queued, so it needs no
  // queue hook, and no timer is armed for it.
  if (lane == Lane::Run) {
    // Adds first and compares the old value, so two callers cannot both take the last place. An
    // old value of kMaxStartThreads minus one is accepted. At kMaxStartThreads the addition is
    // undone and the host is told to try later.
    if (shared.start_threads.fetch_add(1) >= kMaxStartThreads) {
      shared.start_threads.fetch_sub(1);
      ErrorBody busy = busy_error(request_udid(task->call()));
      (void)answer_request(shared, ticket, std::move(busy));
      return;
    }
    auto worker = base::spawn_named("lk-req-" + key, [task] {
      // Built inside the thread, so the count falls when the body is done.
      StartThread counted(task->shared());
      task->run();
    });
    if (worker) {
      base::let_run(std::move(*worker));
    } else {
      // No thread ran, so no StartThread will give this count back.
      shared.start_threads.fetch_sub(1);
      (void)answer_request(shared, ticket,
                           error_body(ErrorCode::Internal, "no thread for the request"));
    }
    return;
  }

  WorkPool* pool = lane_pool(shared, lane);
  if (pool == nullptr) {
    (void)answer_request(shared, ticket, error_body(ErrorCode::Internal, "misrouted request"));
    return;
  }
  // Armed before the submit, so time spent waiting in the queue counts against the deadline. A
  // worker may also finish the task at once, and its disarm has to find the key already stored.
  task->arm(std::move(prepared));
  switch (pool->submit(task)) {
    case WorkPool::Submitted::Queued:
      // Hooked after queueing: a cancel that comes first is seen by the worker instead.
      task->watch_queue(lane);
      return;
    // A full and a closed pool look the same to the host. The timer is disarmed first, as the
    // request is answered right here.
    case WorkPool::Submitted::Full:
    case WorkPool::Submitted::Closed:
      task->disarm();
      (void)answer_request(shared, ticket, busy_error(request_udid(task->call())));
      return;
    case WorkPool::Submitted::NoThread:
      task->disarm();
      (void)answer_request(shared, ticket,
                           error_body(ErrorCode::Internal, "no thread for the request"));
      return;
  }
}

// ---- routing ----

namespace {

constexpr std::string_view kCapabilities[] = {
    "devices.watch",      "device.info",
    "device.pair",        "device.encryption",
    "encryption.disable", "backup",
    "backup.bytes",       "backup.incremental",
    "backup.resume",      "backup.complete_locally",
    "backup.plan",        "backup.discard",
    "disk.space",         "log.file",
    "backup.kept_file",   "backup.setup_failed",
    "device.storage",
};
// A change to the list fails to compile until this number is changed as well.
static_assert(std::size(kCapabilities) == 17);

// Pushes straight to the sink, for requests that were not entered in in_flight. Nothing here stops
// a second answer, so a caller must use it once for each request.
void answer_now(Shared& shared, const RequestId& id, Answer answer) {
  if (auto* r = std::get_if<base::Json>(&answer))
    shared.sink.push(Outgoing::result(id, std::move(*r)));
  else
    shared.sink.push(Outgoing::error(id, std::move(std::get<ErrorBody>(answer))));
}

// The checks that can refuse come before hello_done is set, so a host may send hello again after a
// refusal. A bad usbmuxd endpoint refuses the hello, while log settings that cannot be applied
// only cause a warning.
Answer hello(Shared& shared, const HelloParams& p) {
  if (shared.hello_done.load())
    return invalid_request("hello was already answered", "second_hello");
  if (!p.protocol.contains(kProtocolMajor))
    return error_body(ErrorCode::ProtocolUnsupportedVersion, "no common protocol major",
                      base::Json{{"supported", base::Json{{"max", 1}, {"min", 1}}}});
  Backend& backend = shared.registry->backend();
  if (p.usbmuxd) {
    if (auto r = backend.set_usbmuxd_endpoint(*p.usbmuxd); !r)
      return error_body(ErrorCode::RequestInvalid, "usbmuxd endpoint: " + r.error(),
                        base::Json{{"reason", "usbmuxd"}});
  }
  std::optional<std::string> log_failure;
  {
    auto log = shared.log.lock();
    if (log->has_value()) {
      // The failure text is kept for later, since logging here would happen under the log lock.
      if (auto r = apply_log_settings(**log, p.log.level, p.log.file); !r) log_failure = r.error();
    }
  }
  // Logged once the log lock is released: a record is queued output.
  if (log_failure) LK_WARN(kTarget, "hello.log.file ignored: " + *log_failure);
  shared.hello_done.store(true);
  BuildInfo info = build_info();
  LK_INFO(kTarget, "morvel " + info.version + " (" + info.commit + ", " + info.target + ")",
          {"client", p.client});

  base::Json caps = base::Json::array();
  for (auto c : kCapabilities) caps.push_back(std::string(c));
  base::Json o = base::Json::object();
  o["capabilities"] = std::move(caps);
  o["pid"] = detail::process_id();
  o["protocol"] = base::Json{{"major", kProtocolMajor}, {"minor", kProtocolMinor}};
  o["sidecar"] = base::Json{{"built", info.built},
                            {"commit", info.commit},
                            {"target", info.target},
                            {"version", info.version}};
  o["usbmuxd"] = backend.usbmuxd_endpoint();
  return o;
}

Answer ping(Shared& shared) {
  auto up = base::MonoClock::now() - shared.started;
  std::uint64_t uptime = whole_millis(std::chrono::duration_cast<std::chrono::nanoseconds>(up));
  // Quick methods are answered without an entry in the map, so the ping does not count itself.
  std::size_t requests = shared.in_flight.lock()->size();
  auto run = shared.registry->active_run();
  base::Json o = base::Json::object();
  o["now"] = base::format_timestamp(base::SystemTime::now());
  o["uptimeMs"] = uptime;
  // A null backup means that no run is active. The request count is capped at the largest 32-bit
  // unsigned number.
  o["busy"] = base::Json{{"backup", run ? base::Json(run->run_id) : base::Json(nullptr)},
                         {"requests", std::min<std::size_t>(requests, 4294967295u)}};
  return o;
}

Answer cancel(Shared& shared, const CancelParams& p) {
  std::optional<wire::CancelToken> token;
  {
    auto map = shared.in_flight.lock();
    if (auto it = map->find(p.id.key()); it != map->end()) token = it->second.token;
  }
  // Cancelled with the map lock released. The cancel can wake a queue hook, which answers the
  // request through answer_request and takes the same lock. The "found" answer says that the id
  // was in flight, not that its work has stopped.
  if (token) token->cancel(wire::CancelReason::User);
  return base::Json{{"found", token.has_value()}};
}

Answer log_configure(Shared& shared, const LogConfigureParams& p) {
  auto log = shared.log.lock();
  // With no log set up nothing is applied, and the answer holds no file and the level asked for,
  // or Info if none was given.
  if (!log->has_value())
    return base::Json{
        {"file", nullptr},
        {"level", std::string(base::log::level_word(p.level.value_or(LogLevel::Info)))}};
  if (auto r = apply_log_settings(**log, p.level, p.file); !r)
    return error_body(ErrorCode::RequestInvalid, r.error(), base::Json{{"reason", "log_file"}});
  // Read back after the settings were applied, so the host sees what is in effect rather than what
  // it sent.
  std::optional<std::string> path = (*log)->target->file_path();
  base::Json o = base::Json::object();
  o["file"] = path ? base::Json(*path) : base::Json(nullptr);
  o["level"] = std::string(base::log::level_word((*log)->level));
  return o;
}

Answer devices_unwatch(Shared& shared) {
  shared.registry->set_app_watching(false);
  shared.registry->stop_device_watch();
  return base::Json::object();
}

wire::CancelReason cancel_reason(std::optional<BackupCancelReason> r) {
  // A cancel that gives no reason counts as the user's.
  switch (r.value_or(BackupCancelReason::User)) {
    case BackupCancelReason::User:
      return wire::CancelReason::User;
    case BackupCancelReason::CriticalSpace:
      return wire::CancelReason::CriticalSpace;
    case BackupCancelReason::Shutdown:
      return wire::CancelReason::Shutdown;
  }
  return wire::CancelReason::User;
}

// Answered before the run's token is cancelled: the run may end at once on its own thread, and
// the host hears "stopping" before anything the run says as it stops (its end among them).
void backup_cancel(Shared& shared, const BackupCancelParams& p, const RequestId& id) {
  auto run = shared.registry->active_run();
  // The id is compared so that a late cancel meant for an earlier run cannot stop the one that is
  // active now.
  if (!run || run->run_id != p.run_id) {
    answer_now(shared, id, base::Json{{"status", "not_running"}});
    return;
  }
  auto reason = cancel_reason(p.reason);
  LK_INFO(kTarget, "backup.cancel", {"run_id", run->run_id},
          {"reason", wire::variant_name(reason)});
  // Handed to the seal as a callback because the seal decides whether the cancel still comes in
  // time. Answering before the call could promise a stop that does not happen.
  const auto stopping = [&] { answer_now(shared, id, base::Json{{"status", "stopping"}}); };
  if (run->seal->cancel(run->token, reason, stopping)) return;
  // It is publishing what it verified: its end, completed, follows.
  LK_INFO(kTarget, "backup.cancel came after the run began to publish: it completes",
          {"run_id", run->run_id});
  answer_now(shared, id, base::Json{{"status", "not_running"}});
}

}  // namespace

namespace {

// The answer of a method answered on the input thread.
Answer quick_answer(Shared& shared, MethodCall& call) {
  // Lists the methods without a default, so a compiler that warns about unhandled enum values
  // points here when one is added. The methods that break out are reached just when their table
  // entry says Quick while nothing here answers them.
  switch (call.method()) {
    case Method::Hello:
      return hello(shared, call.get<Method::Hello>());
    case Method::Ping:
      return ping(shared);
    case Method::Cancel:
      return cancel(shared, call.get<Method::Cancel>());
    case Method::LogConfigure:
      return log_configure(shared, call.get<Method::LogConfigure>());
    case Method::DevicesUnwatch:
      return devices_unwatch(shared);
    case Method::BackupCancel:  // answers itself
    case Method::Shutdown:
    case Method::ServiceStatus:
    case Method::DevicesList:
    case Method::DevicesWatch:
    case Method::DeviceInfo:
    case Method::DeviceEncryption:
    case Method::DevicePair:
    case Method::DeviceDisableEncryption:
    case Method::BackupPlan:
    case Method::BackupStart:
    case Method::BackupDiscard:
    case Method::DiskSpace:
      break;
  }
  return error_body(ErrorCode::Internal, "misrouted request");
}

}  // namespace

// Returns a value only for a shutdown, which the caller has to carry out and answer. In the other
// cases the request has been answered or handed on by the time this returns.
std::optional<ShutdownAsk> route_request(Shared& shared, MethodCall call, const RequestId& id,
                                         const std::string& key,
                                         std::optional<std::chrono::nanoseconds> timeout) {
  const Method m = call.method();
  switch (method_info(m).treatment) {
    case Treatment::Quick:
      // Kept apart from quick_answer because it must send its answer before it cancels the run,
      // not after returning.
      if (m == Method::BackupCancel) {
        backup_cancel(shared, call.get<Method::BackupCancel>(), id);
        return std::nullopt;
      }
      answer_now(shared, id, quick_answer(shared, call));
      return std::nullopt;
    case Treatment::Shutdown:
      return ShutdownAsk{id, call.get<Method::Shutdown>().mode == ShutdownMode::Now};
    case Treatment::Threaded:
      spawn_request(shared, std::move(call), id, key, chosen_deadline(m, timeout));
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- shutdown ----

int shut_down_dispatcher(Shared& shared, bool now, const std::optional<RequestId>& requesting) {
  // Held until the function ends. A second caller waits for the first shutdown, then gets the same
  // exit code and does none of the work again.
  auto recorded = shared.shutdown.lock();
  if (recorded->has_value()) {
    if (requesting) shared.sink.push(Outgoing::result(requesting, base::Json::object()));
    return **recorded;
  }
  shared.stopping.exchange(true);
  const auto began = base::MonoClock::now();
  const std::chrono::nanoseconds grace = now ? kGraceNow : kGraceGraceful;
  // Set before the run is cancelled, so the flag is already up when the run begins to stop.
  if (now) shared.suppress_run_events.exchange(true);

  if (auto run = shared.registry->active_run()) {
    LK_INFO(kTarget, "shutdown: cancelling the running backup", {"run_id", run->run_id});
    // The run is cancelled through its own token, separately from the tokens of the open requests
    // below.
    run->token.cancel(wire::CancelReason::Shutdown);
  }
  {
    std::vector<wire::CancelToken> tokens;
    {
      auto map = shared.in_flight.lock();
      for (auto& [key, entry] : *map) tokens.push_back(entry.token);
    }
    // Hooks run as tokens are cancelled; none of them may find the in-flight lock held.
    for (auto& t : tokens) t.cancel(wire::CancelReason::Shutdown);
  }

  // An immediate shutdown skips this wait and goes on to answer whatever is still open.
  if (!now) {
    for (;;) {
      if (base::MonoClock::now() - began >= grace) break;
      // The map first: an answer leaves it only after being counted in `answering`.
      bool busy = shared.registry->active_run().has_value() || shared.runs_ending.load() != 0 ||
                  !shared.in_flight.lock()->empty() || shared.answering.load() != 0;
      // Ends the wait early once no run is active or ending, the map is empty and no answer is on
      // its way to the sink.
      if (!busy) break;
      std::this_thread::sleep_for(kShutdownPoll);
    }
  }

  // Collected under the lock but answered after it, because answer_request takes the same lock. A
  // request that answers itself in between has left the map, so its second answer is refused.
  std::vector<Ticket> open;
  {
    auto map = shared.in_flight.lock();
    for (auto& [key, entry] : *map)
      if (auto id = key_to_id(key)) open.push_back(Ticket{std::move(*id), key, entry.generation});
  }
  for (auto& t : open)
    (void)answer_request(shared, t, error_body(ErrorCode::Cancelled, "cancelled"));
  // A request's own answer on its way to the queue goes before the shutdown's, within the grace.
  while (shared.answering.load() != 0 && base::MonoClock::now() - began < grace)
    std::this_thread::sleep_for(kShutdownPoll);

  // Comes after the cancelled answers above, so the host reads it behind them.
  if (requesting) shared.sink.push(Outgoing::result(requesting, base::Json::object()));

  if (!now) {
    shared.registry->forget_for_shutdown();
    shared.registry->stop_device_watch();
  }

  auto spent = base::MonoClock::now() - began;
  // The queue gets what is left of the grace but at least kLeastDrain. With a grace of 5 seconds
  // and 3 spent, the rest is 2 seconds. With 6 spent the rest is zero and kLeastDrain applies.
  std::chrono::nanoseconds rest = spent < grace ? grace - spent : std::chrono::nanoseconds(0);
  shared.sink.shared->drain_wait(base::MonoClock::now() +
                                 std::max<std::chrono::nanoseconds>(kLeastDrain, rest));

  {
    // The log is detached from the sink before the sink closes, so later records are not sent to a
    // closed queue.
    auto log = shared.log.lock();
    if (log->has_value()) {
      (*log)->target->set_sink(std::nullopt);
      (*log)->target->close_file();
    }
  }
  shared.sink.shared->close();

  // Read at the very end, so a panic during the shutdown itself still changes the exit code.
  std::uint8_t code = shared.panicked.load() ? 70 : 0;
  *recorded = code;
  return code;
}

}  // namespace lk::sidecar
