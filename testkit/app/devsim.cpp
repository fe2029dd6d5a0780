// A simulated usbmuxd with one attached device whose lockdown answers through usbmuxd's
// tunnels and whose pair record usbmuxd holds, for scripts and manual sessions:
//   devsim [--port N] [--unpaired | --backups | --many COUNT SIZE]
// prints the port it listens on as one line, then serves until SIGINT or SIGTERM (on Windows:
// Ctrl+C, Ctrl+Break or the console closing).
// --unpaired: usbmuxd holds no pair record, and the device shows its trust dialog to the
// first two Pair requests (PairingDialogResponsePending) before its user accepts.
// --backups: the device trusts this computer and serves backups: a full one on the first
// connection to its backup service, then, on the next, an incremental one against it (the
// messages database grew, an attachment changed, one was deleted and one arrived).
// --many COUNT SIZE: as --backups, but every connection runs the same full backup of the
// messages database and COUNT kept attachments of SIZE bytes each (for benchmarks).
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lk/testkit/backup_device.hpp"
#include "lk/testkit/backup_scripts.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/usbmuxd.hpp"

namespace {

// The stop request, taken from the start so that no thread of the simulators sees it.
class StopSignals {
 public:
#ifdef _WIN32
  StopSignals() {
    event() = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(&on_ctrl, TRUE);
  }
  void wait() const { ::WaitForSingleObject(event(), INFINITE); }

 private:
  static HANDLE& event() {
    static HANDLE e = nullptr;
    return e;
  }
  static BOOL WINAPI on_ctrl(DWORD) {
    ::SetEvent(event());
    return TRUE;
  }
#else
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Blocked before any thread starts, so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void wait() const {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
#endif
};

void set_disk_values(lk::testkit::SimDevice& device) {
  device.set_value("com.apple.disk_usage", "TotalDataCapacity",
                   lk::wire::plist::Value(std::int64_t{128000000000}));
  device.set_value("com.apple.disk_usage", "AmountDataAvailable",
                   lk::wire::plist::Value(std::int64_t{41500000000}));
}

// `many`: the number and size of the files of a full backup run on every connection; none:
// the sample device's full backup, then its incremental one.
struct Many {
  std::size_t count = 0;
  std::uint64_t size = 0;
};

int serve_backups(std::uint16_t port, const StopSignals& stop_signals,
                  std::optional<Many> many = std::nullopt) {
  auto sim = lk::testkit::BackupDeviceSim::start(port);
  if (!sim) {
    std::fprintf(stderr, "devsim: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    return 1;
  }
  set_disk_values(sim->device());
  if (many) {
    // The only script: once none is left, each connection runs the last one again.
    lk::testkit::script_full_backup(*sim->add_script(), lk::testkit::DeviceContents::many(
                                                            sim->udid(), many->count, many->size));
  } else {
    const auto first = lk::testkit::DeviceContents::sample(sim->udid());
    lk::testkit::script_full_backup(*sim->add_script(), first);
    lk::testkit::script_incremental_backup(*sim->add_script(), first, first.changed());
  }
  std::printf("%u\n", static_cast<unsigned>(sim->port()));
  std::fflush(stdout);
  stop_signals.wait();
  sim->mux().stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  bool unpaired = false;
  bool backups = false;
  std::optional<Many> many;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) {
        std::fprintf(stderr, "devsim: bad port %s\n", argv[i]);
        return 2;
      }
    } else if (arg == "--unpaired") {
      unpaired = true;
    } else if (arg == "--backups") {
      backups = true;
    } else if (arg == "--many" && i + 2 < argc) {
      char* end_count = nullptr;
      char* end_size = nullptr;
      const unsigned long long count = std::strtoull(argv[i + 1], &end_count, 10);
      const unsigned long long size = std::strtoull(argv[i + 2], &end_size, 10);
      // Bounded: the script holds one record per file, and the device generates the bytes.
      if (*end_count != '\0' || *end_size != '\0' || count == 0 || count > 1000000 ||
          size > (1ULL << 32)) {
        std::fprintf(stderr, "devsim: bad --many %s %s\n", argv[i + 1], argv[i + 2]);
        return 2;
      }
      many = Many{static_cast<std::size_t>(count), size};
      backups = true;
      i += 2;
    } else {
      std::fprintf(stderr,
                   "usage: devsim [--port N] [--unpaired | --backups | --many COUNT SIZE]\n");
      return 2;
    }
  }
  const StopSignals stop_signals;

  if (backups && unpaired) {
    std::fprintf(stderr, "devsim: --backups needs a paired device\n");
    return 2;
  }
  if (backups) return serve_backups(static_cast<std::uint16_t>(port), stop_signals, many);

  lk::testkit::SimDevice device;
  set_disk_values(device);
  auto sim = lk::testkit::UsbmuxdSim::start(static_cast<std::uint16_t>(port));
  if (!sim) {
    std::fprintf(stderr, "devsim: cannot listen on 127.0.0.1:%lu\n", port);
    return 1;
  }
  lk::testkit::MuxDevice attached;
  lk::testkit::plug_lockdown(*sim, attached.device_id, device);
  if (unpaired) {
    device.script_pair({lk::testkit::PairAnswer::refuse("PairingDialogResponsePending"),
                        lk::testkit::PairAnswer::refuse("PairingDialogResponsePending")});
  } else {
    sim->set_pair_record(attached.serial, device.identity().pair_record_bytes());
  }
  sim->attach(attached);
  std::printf("%u\n", static_cast<unsigned>(sim->port()));
  std::fflush(stdout);

  stop_signals.wait();
  sim->stop();
  return 0;
}
