// The device's AFC service as far as the sync lock uses it: request headers are
// checked (magic, lengths, packet numbers), files are opened, locked, unlocked
// and closed, and one lock table serves every connection, so two hosts contend
// for the same lock file. Tests script busy answers and faulty replies.
// Everything seen goes to the device's timeline as
// ("afc", "open PATH" | "lock" | "lock busy" | "unlock" | "close" | "closed" |
// ...).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/testkit/device.hpp"
#include "lk/testkit/device_events.hpp"

namespace lk::testkit {

class AfcSim : public std::enable_shared_from_this<AfcSim> {
 public:
  enum class Request : std::uint8_t { Open, Lock, Unlock, Close, Other };
  struct Fault {
    enum class Kind : std::uint8_t {
      BadMagic,     // a status-0 reply with other magic bytes
      WrongPacket,  // a status-0 reply for the next packet number
      BadLengths,   // entire length 30, this length 40
      Oversized,    // a header announcing a payload of 65,537 bytes
      Silence,      // no reply, and none to anything after it
      Close,        // the connection ends instead of a reply
      Status,       // a status reply with code `value`
      ShortStatus,  // a status reply of 4 bytes
      Operation,    // a reply of operation `value` and no payload
    };
    Kind kind = Kind::Silence;
    std::uint64_t value = 0;
  };

  static std::shared_ptr<AfcSim> create(DeviceEventLog& events) {
    return std::shared_ptr<AfcSim>(new AfcSim(events));
  }

  // The service, for `SimDevice::add_service("com.apple.afc", ...)` or
  // `open_service`.
  [[nodiscard]] ServiceSetup spec(bool ssl = false);

  // The next `n` exclusive lock requests are answered busy (status 19), whoever
  // holds the file.
  void busy_for(int n);
  // The next `times` replies to `request` go wrong as `fault` says; the request
  // itself changes nothing on the device.
  void fault(Request request, Fault fault, int times = 1);
  // Before answering `request`, waits (up to 10 s) until the timeline holds
  // `line`.
  void answer_after(Request request, std::string line);
  // Runs before each request is logged (say, `NpSim::settle`).
  void before_request(std::function<void()> hook);
  // Logs "closed" now for every connection whose host has already closed its
  // end, so an entry another service adds next comes after it. Waits up to a
  // short grace for an idle connection to turn readable, then for its serve
  // thread to take up what came; it never reads the socket itself.
  void settle();

  // The connection (numbered from 1) that holds the lock on `path`.
  [[nodiscard]] std::optional<int> holder(std::string_view path) const;
  [[nodiscard]] int open_files() const;
  // Problems with the host's requests, e.g. "packet 3, expected 2".
  [[nodiscard]] std::vector<std::string> violations() const;
  // The open mode of every open request, in order.
  [[nodiscard]] std::vector<std::uint64_t> open_modes() const;

 private:
  struct Conn {
    int id = 0;
    int fd = -1;
    bool closed_logged = false;
    bool idle = false;        // its last reply is sent: it waits for what comes next
    std::uint64_t taken = 0;  // requests its serve thread has taken up
  };
  struct File {
    int conn = 0;
    std::string path;
  };

  explicit AfcSim(DeviceEventLog& events) : events_(events) {}
  void serve(DeviceStream& s);
  void note_closed(int conn);  // under m_
  std::optional<Fault> take_fault(Request r);
  void wait_gate(Request r);
  // Waits until the host sends the next request or closes; false when the
  // connection has ended.
  bool wait_request(DeviceStream& s, int id);

  DeviceEventLog& events_;
  mutable std::mutex m_;
  std::condition_variable moved_;  // a connection left its idle wait, or ended
  int next_conn_ = 1;
  std::uint64_t next_handle_ = 3;
  int busy_ = 0;
  std::map<Request, std::vector<Fault>> faults_;
  std::map<Request, std::string> gates_;
  std::function<void()> before_;
  std::map<int, Conn> conns_;
  std::map<std::uint64_t, File> files_;
  std::map<std::string, std::uint64_t> locks_;  // path -> handle
  std::vector<std::string> violations_;
  std::vector<std::uint64_t> open_modes_;
};

}  // namespace lk::testkit
