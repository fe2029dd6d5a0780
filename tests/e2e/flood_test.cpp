// A host that stops reading while usbmuxd floods attach and detach events: every stage waits
// on the next (output queue, watch loop, watcher channel, usbmuxd socket), so the program's
// memory stays bounded and usbmuxd ends up waiting on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "host.hpp"
#include "lk/base/json.hpp"
#include "lk/testkit/usbmuxd.hpp"

namespace {

using lk::testkit::MuxDevice;
using lk::testkit::UsbmuxdSim;

// A "VmHWM:" or "VmRSS:" line of /proc/<pid>/status, in KiB; 0 when unreadable.
std::size_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

TEST(Watch, AStalledHostKeepsMemoryBoundedUnderAFloodingUsbmuxd) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  // Freed blocks count as freed: the sanitizer's quarantine would otherwise hold them.
  e2e::Host host(sim->port(), std::chrono::seconds(20),
                 {{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}});
  ASSERT_TRUE(host.request(R"({"id":"w","method":"devices.watch"})").contains("result"));
  const pid_t pid = host.pid();
  const std::size_t before_kib = status_kib(pid, "VmRSS:");
  ASSERT_GT(before_kib, 0u);

  // The host reads nothing from here on. Unbounded, these events would take hundreds of MiB.
  constexpr std::uint32_t kPlugs = 100'000;
  std::atomic<std::uint32_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    MuxDevice d;
    // Long serials make long event lines, so the output queue fills after few events.
    const std::string serial(2000, 'A');
    for (std::uint32_t i = 0; i < kPlugs && !stop.load(); ++i) {
      d.device_id = 1000 + i;
      d.serial = serial + std::to_string(i);
      sim->attach(d);
      sim->detach(d.device_id);
      sent.store(i + 1);
    }
  });

  // Waits until the flood stalls (the program stopped reading usbmuxd) or ends; progress is
  // the only thing to watch, so this looks at it once every 100 ms.
  std::uint32_t last = 0;
  int quiet = 0;
  for (int step = 0; step < 600 && quiet < 15; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint32_t now = sent.load();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  const std::size_t peak_kib = status_kib(pid, "VmHWM:");
  EXPECT_LT(sent.load(), kPlugs) << "usbmuxd never had to wait on the program";
  EXPECT_LT(peak_kib - before_kib, 96u * 1024) << "peak " << peak_kib << " KiB from " << before_kib;

  // The host reads again: the program catches up, and the flood sees its stop.
  stop.store(true);
  host.sync();
  flood.join();
}

}  // namespace
