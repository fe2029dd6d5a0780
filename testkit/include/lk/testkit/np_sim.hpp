// The device's notification_proxy service: commands are recorded in order on
// the device's timeline as ("notification_proxy", "observe NAME" | "post NAME"
// | "Shutdown" | "ProxyDeath" | ...), notifications are relayed when a test
// cues them (whole, or cut into pieces written apart), and Shutdown is answered
// with ProxyDeath at once, late, never, or by closing. Plaintext only: one
// thread serves each connection, reading and relaying in turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lk/testkit/device.hpp"
#include "lk/testkit/device_events.hpp"
#include "lk/testkit/sock.hpp"

namespace lk::testkit {

class NpSim : public std::enable_shared_from_this<NpSim> {
 public:
  enum class ShutdownAnswer : std::uint8_t { ProxyDeath, Late, Never, Close };

  static std::shared_ptr<NpSim> create(DeviceEventLog& events) {
    return std::shared_ptr<NpSim>(new NpSim(events));
  }
  ~NpSim();

  [[nodiscard]] ServiceSetup spec();

  // Relays `name` on the connection. `cuts`: byte offsets into the frame at
  // which it is cut, each piece written apart, `pause` after each.
  void relay(std::string name, std::vector<std::size_t> cuts = {},
             std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // Writes `bytes` as they are (a frame of any content, or garbage).
  void relay_raw(std::vector<std::uint8_t> bytes);
  // How Shutdown is answered: ProxyDeath after `delay` for Late; `relays_first`
  // are relayed before it.
  void on_shutdown(ShutdownAnswer answer, std::chrono::milliseconds delay = {},
                   std::vector<std::string> relays_first = {});
  // Resets the connection once command n-1 has been read (n from 1), so the
  // host's write of command n fails. Logged as "reset".
  void fail_command(int n);
  // After `n` commands the device reads no more, so the host's writes end up
  // blocked.
  void stop_reading_after(int n);
  // Runs before each command is logged (say, `AfcSim::settle`).
  void before_command(std::function<void()> hook);

  // Waits (up to 2 s) until every command that has reached the device is logged, so an entry
  // another service adds next comes after it.
  void settle();

  // Waits until `n` connections have been taken up, so `settle` knows of them.
  bool wait_served(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  [[nodiscard]] std::vector<std::string> commands() const;

 private:
  explicit NpSim(DeviceEventLog& events);
  void serve(DeviceStream& s);
  void wake();

  DeviceEventLog& events_;
  std::unique_ptr<sock::Wake> wake_;  // cues the serving thread
  mutable std::mutex m_;
  struct Relay {
    std::string what;  // logged as writing starts
    std::vector<std::pair<std::vector<std::uint8_t>, std::chrono::milliseconds>> pieces;
  };
  std::deque<Relay> relays_;
  ShutdownAnswer answer_ = ShutdownAnswer::ProxyDeath;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> relays_first_;
  int fail_at_ = 0;
  int stop_after_ = -1;
  std::function<void()> before_;
  std::vector<std::string> commands_;
  int served_ = 0;
  std::map<int, bool> reading_;  // connections still read, and whether a command is in hand
  std::condition_variable idle_;
};

}  // namespace lk::testkit
