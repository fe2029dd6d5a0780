// A simulated device behind usbmuxd's Connect tunnels: lockdown on port 62078 (frames of a
// 4-byte big-endian length and a property list) with QueryType, GetValue, StartSession and
// its switch to TLS, StopSession and StartService, and services that tests add behind the
// ports StartService hands out. Each tunnel is a loopback TCP connection served by a thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lk/testkit/device_events.hpp"
#include "lk/testkit/device_keys.hpp"
#include "lk/testkit/device_pairing.hpp"
#include "lk/wire/plist.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace lk::testkit {

inline constexpr std::uint16_t kLockdownPort = 62078;

// The device end of one tunnel, plaintext or TLS. Blocking; fails once the device shuts down.
class DeviceStream {
 public:
  DeviceStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  [[nodiscard]] bool read_exact(std::uint8_t* data, std::size_t len);
  [[nodiscard]] bool write_all(const std::uint8_t* data, std::size_t len);
  // A lockdown-style frame; none at the end of the stream or for a body that is no dictionary.
  [[nodiscard]] std::optional<wire::plist::Dictionary> read_plist_frame();
  [[nodiscard]] bool write_plist_frame(const wire::plist::Dictionary& d);
  // Waits until the host closes its end (or the device shuts down).
  void wait_for_close();
  [[nodiscard]] bool is_tls() const { return ssl_ != nullptr; }
  // Whether TLS has taken bytes off the socket that it has not handed out yet (it reads
  // ahead: whole records, maybe more than one).
  [[nodiscard]] bool has_buffered() const;
  [[nodiscard]] int fd() const { return fd_; }
  // Runs once the tunnel's socket is closed, after the handler returns: on Windows a reset
  // reaches the host only then.
  void after_close(std::function<void()> then) { after_close_ = std::move(then); }
  [[nodiscard]] std::function<void()> take_after_close() { return std::move(after_close_); }

 private:
  int fd_;
  SSL* ssl_;
  std::function<void()> after_close_;
};

// How the device serves a service it starts: TLS or not, refusals first, then the handler.
struct ServiceSetup {
  bool ssl = false;
  // How many tunnels to the service's port are refused before one is accepted.
  int refusals = 0;
  // Runs on the connection; the tunnel closes when it returns.
  std::function<void(DeviceStream&)> handler;
};
// The former name, kept for code written against it.
using ServiceSpec = ServiceSetup;

// What a test makes the device do. Read when a connection needs it; change it between
// connections only.
struct DeviceBehaviour {
  enum class TlsMode : std::uint8_t {
    Normal,
    Silent,  // never answers the client hello
    Close,   // closes the tunnel instead of answering it
    Alert,   // answers the client hello with `alert`
  };
  bool tls12_only = false;  // answers an offer that includes TLS 1.3 with protocol_version
  bool tls12_only_refuses_all = false;  // answers every hello with protocol_version
  // With tls12_only: the device speaks TLS 1.3 all the same, as when something in between
  // forces a downgrade; it then refuses a TLS 1.2 hello that carries the fallback signal.
  bool tls12_only_speaks_tls13 = false;
  TlsMode tls_mode = TlsMode::Normal;
  std::uint8_t alert = 42;  // bad_certificate
  // The device's key is another than the pair record's (as after an erase): sessions of the
  // record present it, DevicePublicKey names it, and pairing anew uses it.
  bool use_other_key = false;
  bool enable_session_ssl = true;
  std::string type = "com.apple.mobile.lockdown";
  // Replaces the answer to a request: a dictionary to send, or none to stay silent.
  std::function<std::optional<std::optional<wire::plist::Dictionary>>(const wire::plist::Dictionary&)>
      script;
};

class SimDevice {
 public:
  explicit SimDevice(const DeviceIdentity& identity = test_identity(), DeviceBehaviour behaviour = {});
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // The tunnel target: the host end of a new connection to `port`, or none when the device
  // refuses it (nothing listens there, or a refusal is due).
  [[nodiscard]] std::optional<int> open_port(std::uint16_t port);

  void add_service(std::string name, ServiceSetup spec);
  // The host end of a connection served as `spec` says, without StartService first: for tests
  // of TLS and of service protocols on their own.
  [[nodiscard]] int open_service(ServiceSetup spec);
  // A value GetValue answers; the empty domain is the one without a name.
  void set_value(const std::string& domain, const std::string& key, wire::plist::Value value);
  void set_behaviour(DeviceBehaviour b);
  [[nodiscard]] DeviceBehaviour behaviour() const;

  [[nodiscard]] const DeviceIdentity& identity() const { return identity_; }
  // The timeline every service of this device writes to.
  [[nodiscard]] DeviceEventLog& events() const { return *events_; }
  // Every lockdown request received, in order (inside TLS too).
  [[nodiscard]] std::vector<wire::plist::Dictionary> requests() const;
  // The same, each with whether it arrived inside the session's TLS.
  struct Received {
    wire::plist::Dictionary body;
    bool inside_tls = false;
  };
  [[nodiscard]] std::vector<Received> received() const;
  [[nodiscard]] int tls13_offers() const { return tls13_offers_.load(); }
  [[nodiscard]] int client_hellos() const { return client_hellos_.load(); }
  [[nodiscard]] int handshakes() const { return handshakes_.load(); }
  [[nodiscard]] int resumed_handshakes() const { return resumed_.load(); }
  [[nodiscard]] int connections_closed() const;
  // Waits until `n` tunnels have ended on the device side.
  bool wait_closed(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Waits until a connection that the device leaves unanswered has received bytes.
  bool wait_ignored_input(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Pair: a request that passes the device's checks takes the next scripted answer, and is
  // accepted once none is left. An accepted host may start sessions with its HostID, and those
  // sessions present the DeviceCertificate it sent.
  void script_pair(std::vector<PairAnswer> answers);
  // HostIDs of the hosts that paired, oldest first.
  [[nodiscard]] std::vector<std::string> paired_host_ids() const;

  // For the TLS callbacks.
  struct TlsHooks;
  struct PairedHost;
  struct PairedHostDeleter {
    void operator()(PairedHost* p) const;
  };

 private:
  void serve_lockdown(int fd);
  // Returns what is to run once the tunnel is closed.
  std::function<void()> serve_service(int fd, ServiceSetup spec,
                                      std::optional<std::string> session_host = {});
  // The server side of a handshake on `fd`; null when it did not complete.
  // `host_id`: the HostID of the session that switched to TLS, if any.
  SSL* accept_tls(int fd, const std::string* host_id = nullptr);
  // One lockdown connection's session: values of named domains and StartService are served
  // only inside it, and its TLS accepts only the client certificate of the HostID that opened it.
  struct Session {
    bool open = false;
    bool tls = false;
    std::optional<std::string> host_id;
  };
  std::optional<wire::plist::Dictionary> answer(const wire::plist::Dictionary& request, bool& switch_tls,
                                                bool& silent, Session& session);
  // Whether `leaf` is a client certificate of `host_id` (the pair record's host, or a host that
  // paired with that HostID).
  [[nodiscard]] bool client_of_host(X509* leaf, const std::string& host_id) const;
  // The body returns what is to run after its socket is closed (may be empty).
  void spawn(std::function<std::function<void()>()> body, int fd);
  void note_closed();
  void ignore_until_close(int fd);
  // Pairing (device_pairing.cpp).
  wire::plist::Dictionary answer_pair(const wire::plist::Dictionary& request);
  [[nodiscard]] bool trusts_host_id(const std::string& host_id) const;
  [[nodiscard]] bool trusts_paired_client(X509* leaf) const;
  [[nodiscard]] SSL_CTX* paired_ctx(const std::string& host_id) const;
  [[nodiscard]] SSL_CTX* make_paired_ctx(const std::string& device_cert_pem, bool other_key);

  const DeviceIdentity& identity_;
  std::unique_ptr<DeviceEventLog> events_ = std::make_unique<DeviceEventLog>();
  mutable std::mutex m_;
  DeviceBehaviour behaviour_;
  std::map<std::string, std::map<std::string, wire::plist::Value>> values_;
  std::map<std::string, ServiceSetup> services_;
  std::map<std::uint16_t, ServiceSetup> ports_;
  std::uint16_t next_port_ = 49152;
  std::vector<Received> requests_;
  std::map<std::uint16_t, std::string> port_hosts_;  // the session host that started each port
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  int closed_ = 0;
  bool ignored_input_ = false;
  mutable std::condition_variable closed_cv_;

  SSL_CTX* ctx_ = nullptr;
  SSL_CTX* other_ctx_ = nullptr;
  std::atomic<int> tls13_offers_{0};
  std::atomic<int> client_hellos_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};

  std::vector<PairAnswer> pair_script_;
  std::vector<std::unique_ptr<PairedHost, PairedHostDeleter>> paired_;
};

}  // namespace lk::testkit
