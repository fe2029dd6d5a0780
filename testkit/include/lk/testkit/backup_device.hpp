// A simulated usbmuxd with one attached device that trusts this computer and serves backups:
// lockdown, notification_proxy, AFC (the sync lock) and mobilebackup2. Each connection to
// mobilebackup2 runs the next queued script; once none is left, the last one again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lk/testkit/afc_sim.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "lk/testkit/np_sim.hpp"
#include "lk/testkit/usbmuxd.hpp"

namespace lk::testkit {

class BackupDeviceSim {
 public:
  // Listens on 127.0.0.1:`port` (0: an ephemeral port); null when it cannot.
  [[nodiscard]] static std::unique_ptr<BackupDeviceSim> start(std::uint16_t port = 0);
  ~BackupDeviceSim();
  BackupDeviceSim(const BackupDeviceSim&) = delete;
  BackupDeviceSim& operator=(const BackupDeviceSim&) = delete;

  [[nodiscard]] UsbmuxdSim& mux() { return *mux_; }
  [[nodiscard]] SimDevice& device() { return device_; }
  [[nodiscard]] NpSim& np() { return *np_; }
  [[nodiscard]] AfcSim& afc() { return *afc_; }
  [[nodiscard]] std::uint16_t port() const { return mux_->port(); }
  [[nodiscard]] const std::string& udid() const { return device_.identity().udid; }

  // A new script, run by the first connection that has none yet.
  [[nodiscard]] std::shared_ptr<Mb2Sim> add_script();
  // Connections mobilebackup2 has taken up so far.
  [[nodiscard]] int connections() const;

  // Unplugs the device (its tunnels end) and plugs it in again. As usbmuxd does, every
  // attachment gets a new device id.
  void detach();
  void attach();
  // The id of the latest attachment.
  [[nodiscard]] std::uint32_t device_id() const { return attached_.device_id; }

 private:
  // Shared with the service's connections, which may outlive this object's other members.
  struct Queue {
    std::mutex m;
    std::vector<std::shared_ptr<Mb2Sim>> scripts;
    int connections = 0;
  };
  BackupDeviceSim() = default;
  static void serve(Queue& queue, DeviceEventLog& events, DeviceStream& stream);
  // Lets connections to the device's lockdown and service ports reach it under `id`.
  void plug(std::uint32_t id);

  SimDevice device_;
  std::unique_ptr<UsbmuxdSim> mux_;
  std::shared_ptr<NpSim> np_;
  std::shared_ptr<AfcSim> afc_;
  MuxDevice attached_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace lk::testkit
