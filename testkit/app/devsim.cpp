// A simulated usbmuxd with one attached device whose lockdown answers through usbmuxd's
// tunnels and whose pair record usbmuxd holds, for scripts and manual sessions:
//   devsim [--port N] [--unpaired]
// prints the port it listens on as one line, then serves until SIGINT or SIGTERM.
// --unpaired: usbmuxd holds no pair record, and the device shows its trust dialog to the
// first two Pair requests (PairingDialogResponsePending) before its user accepts.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lk/testkit/device.hpp"
#include "lk/testkit/device_tunnel.hpp"
#include "lk/testkit/usbmuxd.hpp"

int main(int argc, char** argv) {
  unsigned long port = 0;
  bool unpaired = false;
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
    } else {
      std::fprintf(stderr, "usage: devsim [--port N] [--unpaired]\n");
      return 2;
    }
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  lk::testkit::SimDevice device;
  device.set_value("com.apple.disk_usage", "TotalDataCapacity", lk::wire::plist::Value(std::int64_t{128000000000}));
  device.set_value("com.apple.disk_usage", "AmountDataAvailable", lk::wire::plist::Value(std::int64_t{41500000000}));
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

  int sig = 0;
  sigwait(&stop_signals, &sig);
  sim->stop();
  return 0;
}
