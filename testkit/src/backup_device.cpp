/*
 * Assembles a simulated device behind a simulated usbmuxd: notification proxy, AFC and a scripted
 * backup service. Connections to the backup service go through `serve`, which picks a script by
 * connection number from a queue shared under its own mutex. `detach` and `attach` replay an
 * unplug and replug.
 */
#include "lk/testkit/backup_device.hpp"

#include <algorithm>

#include "lk/testkit/device_tunnel.hpp"

namespace lk::testkit {

namespace {
// StartService hands out ports counting up from 49152: enough for a few hundred sessions.
constexpr std::uint16_t kFirstServicePort = 49152;
// Covers ports 49152 to 51199.
constexpr std::uint16_t kServicePorts = 2048;
}  // namespace

std::unique_ptr<BackupDeviceSim> BackupDeviceSim::start(std::uint16_t port) {
  std::unique_ptr<BackupDeviceSim> sim(new BackupDeviceSim());
  sim->mux_ = UsbmuxdSim::start(port);
  if (!sim->mux_) return nullptr;
  sim->np_ = NpSim::create(sim->device_.events());
  sim->afc_ = AfcSim::create(sim->device_.events());
  sim->device_.add_service("com.apple.mobile.notification_proxy", sim->np_->spec());
  sim->device_.add_service("com.apple.afc", sim->afc_->spec(true));
  // The handler shares ownership of the queue but only points at the event log inside `device_`,
  // so it must not run once the device is gone.
  sim->device_.add_service(std::string(kMb2Service),
                           ServiceSetup{true, 0,
                                        [queue = sim->queue_, events = &sim->device_.events()](
                                            DeviceStream& s) { serve(*queue, *events, s); }});
  // Ports are wired up before the device is announced, so a host that connects at once finds them.
  sim->plug(sim->attached_.device_id);
  sim->mux_->set_pair_record(sim->attached_.serial, sim->device_.identity().pair_record_bytes());
  sim->mux_->attach(sim->attached_);
  return sim;
}

BackupDeviceSim::~BackupDeviceSim() {
  // Tunnels relay into the device: they end before it does.
  if (mux_) mux_->stop();
}

std::shared_ptr<Mb2Sim> BackupDeviceSim::add_script() {
  auto sim = Mb2Sim::create(device_.events());
  std::lock_guard lk(queue_->m);
  queue_->scripts.push_back(sim);
  return sim;
}

int BackupDeviceSim::connections() const {
  std::lock_guard lk(queue_->m);
  return queue_->connections;
}

void BackupDeviceSim::serve(Queue& queue, DeviceEventLog& events, DeviceStream& stream) {
  std::shared_ptr<Mb2Sim> script;
  {
    std::lock_guard lk(queue.m);
    const int n = queue.connections++;
    // The last script serves all further connections: with three scripts, connections 0 to 2 get
    // their own and 3 onwards the third. Connections made before a script was added count too.
    if (!queue.scripts.empty())
      script = queue.scripts[std::min<std::size_t>(static_cast<std::size_t>(n),
                                                   queue.scripts.size() - 1)];
  }
  if (!script) {
    events.add("mobilebackup2", "no script");
    stream.wait_for_close();
    return;
  }
  // Runs the whole session on this thread, with the queue's lock already released.
  script->spec(true).handler(stream);
}

void BackupDeviceSim::plug(std::uint32_t id) {
  plug_lockdown(*mux_, id, device_);
  for (std::uint16_t p = kFirstServicePort; p < kFirstServicePort + kServicePorts; ++p)
    mux_->on_connect(id, p, device_tunnel(device_, p));
}

void BackupDeviceSim::detach() { mux_->detach(attached_.device_id); }

void BackupDeviceSim::attach() {
  // A program that saw the old id go takes a report of it for a late one and ignores it.
  ++attached_.device_id;
  // Tunnels are registered per device id, so the new id needs its own set. The pair record goes by
  // serial and stays as it is.
  plug(attached_.device_id);
  mux_->attach(attached_);
}

}  // namespace lk::testkit
