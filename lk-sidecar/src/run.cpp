/*
 * Starts the process's parts, waits for an exit code and ends. sidecar_main reads the command line
 * and hands standard input and output to run, which settles the endpoint, builds the backend, then
 * starts the output thread, the shared state with its panic handler and log, and last the thread
 * that reads requests. The main thread then waits on a channel in short slices, looking in between
 * at two flags that also end the run. The order matters: whatever a request may use is in place
 * before the first one can be read.
 */
#include "lk/sidecar/run.hpp"

#include <cstdlib>

#include "lk/base/channel.hpp"
#include "lk/base/platform.hpp"
#include "lk/base/text.hpp"
#include "lk/base/thread.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/build_info.hpp"
#include "lk/sidecar/dispatch.hpp"
#include "lk/sidecar/registry.hpp"
#include "lk/tls/connector.hpp"
#include "lk/wire/endpoint.hpp"
#include "process_os.hpp"

namespace lk::sidecar {

namespace {
// The longest the main loop waits before it looks again at the broken and panicked flags, neither
// of which wakes the channel.
constexpr auto kMainSlice = std::chrono::milliseconds(20);

// The command line wins over the environment variable. A variable that is not valid UTF-8 is
// treated as unset, and run then keeps the default endpoint.
std::optional<std::string> endpoint_text(const SidecarConfig& config) {
  if (config.usbmuxd) return config.usbmuxd;
  auto env = base::env_var("USBMUXD_SOCKET_ADDRESS");
  if (env && base::is_valid_utf8(*env)) return env;
  return std::nullopt;
}
}  // namespace

// Holds a weak_ptr, so the handler, which is installed for the process, does not keep Shared
// alive; once Shared is gone a panic is still logged.
base::PanicHandler panic_handler(std::weak_ptr<Shared> shared) {
  return [weak = std::move(shared)](std::string_view thread, std::string_view what) {
    // The flag first: the log may block for ever (the output thread may be the one that died,
    // or its queue full), and the flag alone brings the shutdown.
    if (auto s = weak.lock()) s->panicked.store(true);
    LK_ERROR("lk_sidecar::run", "panic", {"thread", thread}, {"what", what});
  };
}

int run(SidecarConfig config, std::unique_ptr<HostInput> input,
        std::unique_ptr<OutputStream> output) {
  wire::Endpoint endpoint = wire::Endpoint::default_usbmuxd();
  if (auto text = endpoint_text(config)) {
    // A text that cannot be parsed ends the run here, before any thread is started, rather than
    // falling back to the default endpoint.
    auto parsed = wire::parse_endpoint(*text);
    if (!parsed) {
      base::diag("invalid usbmuxd endpoint: " + parsed.error().display());
      return 1;
    }
    endpoint = std::move(*parsed);
  }

  auto fs = std::make_shared<store::OsFs>();
  std::string engine_version = build_info().version;
  auto base_cache = std::make_shared<store::BaseCache>();
  usbmux::MuxConfig mux;
  mux.endpoint = std::move(endpoint);
  // Strict: a device whose certificate is not the pair record's gets no session, so no
  // password and no backup goes to a device other than the paired one.
  auto tls = std::make_shared<tls::DeviceTlsConnector>(tls::CertPolicy::Strict);
  auto backend = std::make_shared<RealBackend>(std::move(mux), std::move(tls), fs,
                                               std::move(engine_version), base_cache);
  // Shorter time limits for tests and trials of the built program.
  if (auto tuning = base::env_var("MORVEL_TUNING")) {
    // Unlike a bad endpoint, a bad tuning text is reported and the run goes on with the limits
    // unchanged.
    if (auto parsed = encryption_tuning_from(*tuning)) {
      backend->set_encryption_tuning(*parsed);
    } else {
      base::diag("MORVEL_TUNING ignored: expected name=milliseconds items separated by commas");
    }
  }

  auto queue = std::make_shared<StdoutQueue>();
  std::thread writer;
  if (auto t = base::spawn_named("lk-stdout", [queue, out = std::move(output)]() mutable {
        stdout_thread_main(queue, std::move(out));
      })) {
    writer = std::move(*t);
  } else {
    // The real output went into the closure that could not be started. Marking the queue broken
    // makes the main loop shut down after its first empty slice, and the second thread runs the
    // queue against a NullOutput meanwhile.
    queue->mark_broken();
    if (auto d = base::spawn_named(
            "", [queue] { stdout_thread_main(queue, std::make_unique<NullOutput>()); }))
      writer = std::move(*d);
  }

  auto registry = std::make_shared<DeviceRegistry>(backend);
  registry->set_sink(EventSink{queue});
  auto shared = std::make_shared<Shared>(std::move(config), EventSink{queue}, registry);

  // Set before the request thread starts, so that a panic there raises the flag the main loop
  // watches.
  base::set_panic_handler(panic_handler(shared));

  auto log_target = LogTarget::process();
  log_target->store_level(3);
  log_target->set_sink(EventSink{queue});
  LogHandle handle{LogLevel::Info, log_target};
  // The handle is stored in Shared once the settings have been applied; on failure the run
  // continues without it.
  if (auto r = apply_log_settings(handle, std::nullopt, std::string()); r) {
    *shared->log.lock() = handle;
  } else {
    base::diag("logging unavailable: " + r.error());
  }

  // The sending end moves into the request thread. If that thread ends without sending a code, the
  // end is destroyed with it and the loop below sees Closed.
  auto [exit_tx, exit_rx] = base::make_channel<int>();
  std::thread reader;
  {
    auto t = base::spawn_named("lk-stdin",
                               [tx = std::move(exit_tx), shared, in = std::move(input)]() mutable {
                                 stdin_thread_main(std::move(tx), std::move(shared), std::move(in));
                               });
    if (!t) {
      base::diag("cannot start the request thread");
      return 1;
    }
    reader = std::move(*t);
  }

  int result = 0;
  for (;;) {
    auto got = exit_rx.recv_until(base::MonoClock::now() + kMainSlice);
    // A code that has arrived is used as it is. In the other two ways out no code came, so the
    // dispatcher is shut down from here and supplies the result.
    if (auto* code = std::get_if<int>(&got)) {
      result = *code;
      break;
    }
    if (std::get<base::RecvError>(got) == base::RecvError::Closed) {
      result = shut_down_dispatcher(*shared, false, std::nullopt);
      break;
    }
    // Relaxed is enough, since the flag carries no other data with it.
    if (queue->broken() || shared->panicked.load(std::memory_order_relaxed)) {
      result = shut_down_dispatcher(*shared, false, std::nullopt);
      break;
    }
  }

  // Threads still running end with the process.
  base::let_run(std::move(reader));
  // A std::thread destroyed while joinable calls std::terminate, and a join could wait without end
  // on a blocked read or write, so neither thread is joined.
  base::let_run(std::move(writer));
  // A backup's thread stuck on a destination that stopped answering must not hold the end.
  if (backend->attempt_threads()->running() > 0) detail::let_go_of_open_files();
  return result;
}

int sidecar_main(int argc, char** argv) {
  detail::prepare_standard_handles();
  auto args = detail::process_arguments(argc, argv);
  if (!args) {
    base::diag(args.error());
    return 1;
  }
  auto config = parse_command_line(*args);
  if (!config) {
    base::diag(config.error());
    return 1;
  }
  // Answered without starting any thread: the line goes straight to descriptor 1, and the exit
  // code is 0 whether or not the write succeeds.
  if (config->print_version) {
    std::string line = version_line() + "\n";
    (void)detail::write_descriptor(1, line);
    return 0;
  }
  return run(std::move(*config), std::make_unique<HostInput>(0), std::make_unique<HostOutput>(1));
}

}  // namespace lk::sidecar
