/*
 * Simulates a device that a host reaches through loopback sockets. Opening a port hands the host
 * one end of a socket pair and serves the other on a thread of its own: the lockdown port runs a
 * request loop that can switch to TLS, and StartService gives out ports that each lead to one
 * service connection. DeviceStream hides from handlers whether bytes travel plainly or through
 * TLS. Values, requests, ports and the thread list are shared between threads under m_. The
 * destructor shuts the sockets down and joins the threads before it frees the TLS contexts they
 * use.
 */
#include "lk/testkit/device.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

#include "lk/testkit/sock.hpp"

namespace lk::testkit {

using wire::plist::Dictionary;
using wire::plist::Value;

namespace {

// A connected pair of loopback TCP sockets: {host end, device end}.
std::pair<int, int> loopback_pair() { return sock::loopback_pair(); }

// Returns null when the PEM does not parse; otherwise the caller owns the certificate. The BIO
// reads the string in place, so the string must live until the BIO is freed.
X509* cert_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Same ownership as cert_of: the caller frees the key, and null means that it could not be read.
EVP_PKEY* key_of(const base::SecretString& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Belongs to one handshake attempt. It lives on accept_tls's stack and reaches the callbacks
// through the SSL's app data.
struct HelloState {
  SimDevice* device;
  // Tells accept_tls that the handshake failed over the version, the one failure after which it
  // tries again.
  bool refused_version = false;
  const std::string* host_id = nullptr;  // the session's HostID; null: any trusted host
};

}  // namespace

// Nested in SimDevice so that OpenSSL's plain function callbacks can reach its private members.
struct SimDevice::TlsHooks {
  // Runs before OpenSSL has chosen a version, so it can still refuse the hello or lower the
  // highest version. The hello is counted even when it is refused.
  static int client_hello(SSL* ssl, int* alert, void*) {
    auto* state = static_cast<HelloState*>(SSL_get_app_data(ssl));
    SimDevice& d = *state->device;
    DeviceBehaviour b = d.behaviour();
    d.client_hellos_++;
    bool offers13 = false;
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    // The extension holds a length byte and then two-byte versions. In 04 03 04 03 03 the loop
    // reads 03 04 (TLS 1.3) and 03 03 (TLS 1.2), so offers13 becomes true.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &ext, &len) == 1 && len >= 1) {
      for (std::size_t i = 1; i + 1 < len; i += 2) offers13 = offers13 || (ext[i] == 0x03 && ext[i + 1] == 0x04);
    }
    if (offers13) d.tls13_offers_++;
    if (b.tls_mode == DeviceBehaviour::TlsMode::Alert) {
      *alert = b.alert;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // Normally refuses hellos that offer TLS 1.3, so a host that comes back with TLS 1.2 gets
    // through; tls12_only_refuses_all turns that second try away too.
    if (b.tls12_only && (offers13 || b.tls12_only_refuses_all)) {
      state->refused_version = true;
      *alert = SSL_AD_PROTOCOL_VERSION;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // A device that speaks only TLS 1.2 ignores the fallback signal; one that speaks TLS 1.3
    // refuses it (the library checks it against the highest version allowed here).
    if (b.tls12_only && !b.tls12_only_speaks_tls13) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // The device trusts the host and root certificates of its pair record.
  // Within a session, only the certificates of the HostID that opened it.
  static int verify_host(X509_STORE_CTX* store, void* arg) {
    auto* d = static_cast<SimDevice*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) return 0;
    // The callback is handed just the store, so the SSL is fetched from the store's extra data,
    // and the handshake's state from the SSL.
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* state = ssl ? static_cast<HelloState*>(SSL_get_app_data(ssl)) : nullptr;
    // With a HostID the decision ends here. Falling through would let a certificate of another
    // trusted host into this session.
    if (state != nullptr && state->host_id != nullptr) {
      if (d->client_of_host(leaf, *state->host_id)) return 1;
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    // Compares public keys, not whole certificates, so a certificate issued anew for the same key
    // still passes.
    for (const std::string* pem : {&d->identity_.host.cert_pem, &d->identity_.root.cert_pem}) {
      X509* trusted = cert_of(*pem);
      bool same = trusted != nullptr && EVP_PKEY_eq(X509_get0_pubkey(trusted), X509_get0_pubkey(leaf)) == 1;
      X509_free(trusted);
      if (same) return 1;
    }
    if (d->trusts_paired_client(leaf)) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }

  // Makes a server context for one device credential, accepting TLS 1.2 and later. It throws if
  // OpenSSL refuses the certificate or key.
  static SSL_CTX* make_ctx(SimDevice* d, const KeyPair& pair) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    X509* cert = cert_of(pair.cert_pem);
    EVP_PKEY* key = key_of(pair.key_pem);
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("device credential refused");
    }
    // The context took its own references above, so these can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    // Asks the host for a certificate and fails the handshake if none comes. The callback set next
    // replaces OpenSSL's own chain check with verify_host.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_host, d);
    SSL_CTX_set_client_hello_cb(ctx, client_hello, nullptr);
    // OpenSSL needs a session id context to resume sessions when client certificates are verified.
    // The -1 drops the string's closing zero.
    static const unsigned char kContext[] = "lk-sim-device";
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
    return ctx;
  }
};

namespace {

// Records go out a whole write at a time, as a real peer's stack sends them, not one send
// per record: under wine every send is a round trip to wineserver, which would otherwise make
// the device, not the host, the cost of a transfer. write_all flushes.
void buffer_writes(SSL* ssl) {
  BIO* socket = SSL_get_wbio(ssl);
  BIO* buffer = BIO_new(BIO_f_buffer());
  // Buffering is optional: if any part fails, the SSL keeps writing straight to the socket. The
  // extra reference is needed because SSL_set0_wbio gives up the SSL's old one on the same BIO.
  if (buffer == nullptr || BIO_set_write_buffer_size(buffer, 128 * 1024) != 1 ||
      BIO_up_ref(socket) != 1) {
    BIO_free(buffer);
    return;
  }
  SSL_set0_wbio(ssl, BIO_push(buffer, socket));  // the chain holds the reference taken above
}

}  // namespace

// Loops because one read may return less than asked. False means closed or failed, and part of the
// data may already have been consumed.
bool DeviceStream::read_exact(std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    long n;
    if (ssl_ != nullptr) {
      std::size_t got = 0;
      n = SSL_read_ex(ssl_, data, len, &got) == 1 ? static_cast<long>(got) : -1;
    } else {
      n = sock::recv_some(fd_, data, len);
    }
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Loops over partial writes. After false, the peer may have received some of the data.
bool DeviceStream::write_all(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    long n;
    if (ssl_ != nullptr) {
      std::size_t put = 0;
      n = SSL_write_ex(ssl_, data, len, &put) == 1 ? static_cast<long>(put) : -1;
    } else {
      n = sock::send_some(fd_, data, len);
    }
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  // buffer_writes may have put a buffer before the socket; without the flush the last bytes would
  // stay there while the host waits for them.
  return ssl_ == nullptr || BIO_flush(SSL_get_wbio(ssl_)) == 1;
}

// A closed stream, a length over the limit, undecodable bytes and a plist that is not a dictionary
// all give nullopt, so callers cannot tell them apart.
std::optional<Dictionary> DeviceStream::read_plist_frame() {
  std::uint8_t header[4];
  if (!read_exact(header, 4)) return std::nullopt;
  // High byte first: 00 00 01 02 is 258.
  std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                      (std::uint32_t{header[2]} << 8) | header[3];
  // Checked before the allocation, so a wild length does not claim memory. Exactly 16 MiB still
  // passes.
  if (len > (16u << 20)) return std::nullopt;
  std::vector<std::uint8_t> body(len);
  if (!read_exact(body.data(), len)) return std::nullopt;
  auto v = wire::decode_plist(std::span<const std::uint8_t>(body), wire::plist::kMessageLimit);
  if (!v || v->as_dictionary() == nullptr) return std::nullopt;
  return *v->as_dictionary();
}

bool DeviceStream::write_plist_frame(const Dictionary& d) {
  auto xml = wire::encode_plist_xml(Value(d));
  if (!xml) return false;
  auto len = static_cast<std::uint32_t>(xml->size());
  // Header and body go out in one write_all, so they share one flush.
  std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                     static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  frame.insert(frame.end(), xml->begin(), xml->end());
  return write_all(frame.data(), frame.size());
}

// Bytes that the TLS layer has already taken off the socket do not show up when the socket itself
// is polled.
bool DeviceStream::has_buffered() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

// Reads the socket directly, beneath TLS, because the data is thrown away and just the end of the
// connection matters.
void DeviceStream::wait_for_close() {
  std::uint8_t buf[4096];
  for (;;) {
    if (sock::recv_some(fd_, buf, sizeof buf) <= 0) return;
  }
}

SimDevice::SimDevice(const DeviceIdentity& identity, DeviceBehaviour behaviour)
    : identity_(identity), behaviour_(std::move(behaviour)) {
  // Must come before any socket is made. Both contexts are built now, so a bad device credential
  // throws here and not in a serving thread.
  sock::startup();
  ctx_ = TlsHooks::make_ctx(this, identity_.device);
  other_ctx_ = TlsHooks::make_ctx(this, identity_.other_device);
  // The empty name is the domain that GetValue uses when a request gives none; it can be read
  // without a session, unlike named domains.
  values_[""] = {{"DeviceName", Value("Simulated Device")},
                 {"ProductType", Value("iPhone14,2")},
                 {"ProductVersion", Value("17.5")},
                 {"BuildVersion", Value("21F79")},
                 {"DeviceClass", Value("iPhone")},
                 {"UniqueDeviceID", Value(identity_.udid)},
                 {"SerialNumber", Value("F2LXK0AAAAAA")},
                 {"PasswordProtected", Value(true)},
                 {"DevicePublicKey", Value(device_public_key_pem(identity_.device))},
                 {"WiFiAddress", Value("a4:c3:f0:5e:21:9b")}};
  values_["com.apple.mobile.backup"] = {{"WillEncrypt", Value(false)}};
}

SimDevice::~SimDevice() {
  std::vector<std::thread> threads;
  {
    // Setting stopping_ under the lock makes open_port refuse from here on. Shutting the sockets
    // down wakes threads that are blocked in a read.
    std::lock_guard lk(m_);
    stopping_ = true;
    for (int fd : fds_) sock::shutdown_both(fd);
    threads.swap(threads_);
  }
  // Joined without the lock, since each thread takes m_ once more on its way out and would
  // otherwise wait forever.
  for (auto& t : threads) t.join();
  SSL_CTX_free(ctx_);
  SSL_CTX_free(other_ctx_);
}

// Replaces a service of the same name. Ports already given out keep the setup they were created
// with.
void SimDevice::add_service(std::string name, ServiceSetup spec) {
  std::lock_guard lk(m_);
  services_[std::move(name)] = std::move(spec);
}

void SimDevice::set_value(const std::string& domain, const std::string& key, Value value) {
  std::lock_guard lk(m_);
  values_[domain][key] = std::move(value);
}

// Handshakes and requests work on copies, so one that has already read its copy goes on with the
// old behaviour.
void SimDevice::set_behaviour(DeviceBehaviour b) {
  std::lock_guard lk(m_);
  behaviour_ = std::move(b);
}

DeviceBehaviour SimDevice::behaviour() const {
  std::lock_guard lk(m_);
  return behaviour_;
}

std::vector<Dictionary> SimDevice::requests() const {
  std::lock_guard lk(m_);
  std::vector<Dictionary> out;
  for (const auto& r : requests_) out.push_back(r.body);
  return out;
}

std::vector<SimDevice::Received> SimDevice::received() const {
  std::lock_guard lk(m_);
  return requests_;
}

int SimDevice::connections_closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

// Counts closes since the device was made, so it returns at once if n has been reached. False
// means that the time ran out.
bool SimDevice::wait_closed(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return closed_cv_.wait_for(lk, limit, [&] { return closed_ >= n; });
}

// The flag stays set once input has been ignored, so this also succeeds when called late.
bool SimDevice::wait_ignored_input(std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return closed_cv_.wait_for(lk, limit, [&] { return ignored_input_; });
}

void SimDevice::ignore_until_close(int fd) {
  std::uint8_t buf[4096];
  for (;;) {
    const long n = sock::recv_some(fd, buf, sizeof buf);
    if (n <= 0) return;
    {
      std::lock_guard lk(m_);
      ignored_input_ = true;
      closed_cv_.notify_all();
    }
  }
}

void SimDevice::note_closed() {
  std::lock_guard lk(m_);
  ++closed_;
  closed_cv_.notify_all();
}

// Expects m_ to be held by the caller, since it changes fds_ and threads_ without locking. What
// `body` returns is run after the socket is closed.
void SimDevice::spawn(std::function<std::function<void()>()> body, int fd) {
  fds_.push_back(fd);
  threads_.emplace_back([this, body = std::move(body), fd] {
    std::function<void()> then = body();
    {
      std::lock_guard lk(m_);
      // Taken off the list before the close, as the system may reuse the number at once and the
      // destructor would then shut down a stranger's socket.
      std::erase(fds_, fd);
    }
    sock::close(fd);
    // Runs before the close is counted, so a test that wakes from wait_closed finds this work
    // done.
    if (then) then();
    note_closed();
  });
}

// nullopt stands for a refused connection: the device is stopping, the port is unknown or used up,
// or a refusal was due.
std::optional<int> SimDevice::open_port(std::uint16_t port) {
  std::lock_guard lk(m_);
  if (stopping_) return std::nullopt;
  if (port == kLockdownPort) {
    auto [host, device] = loopback_pair();
    spawn(
        [this, fd = device] {
          serve_lockdown(fd);
          return std::function<void()>();
        },
        device);
    return host;
  }
  auto it = ports_.find(port);
  if (it == ports_.end()) return std::nullopt;
  ServiceSetup& spec = it->second;
  if (spec.refusals > 0) {
    --spec.refusals;
    // A refused port is used up as well, so the host has to ask for the service again to get a new
    // one.
    ports_.erase(it);
    return std::nullopt;
  }
  // `spec` refers into the entry that is erased next, so it has to be copied first.
  ServiceSetup copy = spec;
  ports_.erase(it);
  std::optional<std::string> session_host;
  // The service connection must show a certificate of the same host that opened the session, so
  // its HostID is carried over from StartService.
  if (auto h = port_hosts_.find(port); h != port_hosts_.end()) {
    session_host = h->second;
    port_hosts_.erase(h);
  }
  auto [host, device] = loopback_pair();
  spawn([this, fd = device, copy, session_host] { return serve_service(fd, copy, session_host); },
        device);
  return host;
}

// Skips lockdown and ports. With no session host, a TLS service opened this way accepts any
// trusted host.
int SimDevice::open_service(ServiceSetup spec) {
  std::lock_guard lk(m_);
  auto [host, device] = loopback_pair();
  spawn([this, fd = device, spec = std::move(spec)] { return serve_service(fd, spec); }, device);
  return host;
}

SSL_CTX* SimDevice::make_paired_ctx(const std::string& device_cert_pem, bool other_key) {
  return TlsHooks::make_ctx(
      this, KeyPair{device_cert_pem,
                    other_key ? identity_.other_device.key_pem : identity_.device.key_pem});
}

// Returns an SSL that the caller must free, or null. A context made for the paired host takes
// precedence over the choice between the two device credentials.
SSL* SimDevice::accept_tls(int fd, const std::string* host_id) {
  SSL_CTX* ctx = behaviour().use_other_key ? other_ctx_ : ctx_;
  if (host_id != nullptr) {
    if (SSL_CTX* paired = paired_ctx(*host_id)) ctx = paired;
  }
  // A device on TLS 1.2 refuses a hello that offers 1.3, and the host may send a lower one on the
  // same connection, which then succeeds on the second pass. SSL_free leaves the socket open, so a
  // fresh SSL can use it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SSL* ssl = SSL_new(ctx);
    // Whole buffers of records per read, as a real peer's stack reads them.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, 128 * 1024);
    HelloState state{this, false, host_id};
    SSL_set_app_data(ssl, &state);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      SSL_set_app_data(ssl, nullptr);  // `state` ends here; later verifications are none
      buffer_writes(ssl);
      handshakes_++;
      if (SSL_session_reused(ssl) == 1) resumed_++;
      // OpenSSL keeps its error queue per thread; leftovers could be taken for the failure of a
      // later call.
      ERR_clear_error();
      return ssl;
    }
    SSL_free(ssl);
    ERR_clear_error();
    if (!state.refused_version) return nullptr;
  }
  return nullptr;
}

std::optional<Dictionary> SimDevice::answer(const Dictionary& request, bool& switch_tls, bool& silent,
                                            Session& session) {
  DeviceBehaviour b = behaviour();
  if (b.script) {
    // An empty result passes the request on to the rules below. A result that holds no dictionary
    // means that the device stays silent.
    if (auto scripted = b.script(request)) {
      if (!*scripted) silent = true;
      return *scripted;
    }
  }
  const Value* verb_v = request.find("Request");
  std::string verb = verb_v && verb_v->as_string() ? *verb_v->as_string() : "";
  auto str = [&](std::string_view key) -> std::optional<std::string> {
    const Value* v = request.find(key);
    if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
    return *v->as_string();
  };
  Dictionary reply{{"Request", Value(verb)}};
  auto error = [&](std::string_view e) {
    reply.insert_or_assign("Error", Value(e));
    return reply;
  };

  if (verb == "QueryType") {
    reply.insert_or_assign("Type", Value(b.type));
    return reply;
  }
  if (verb == "GetValue") {
    std::string domain = str("Domain").value_or("");
    std::optional<std::string> key = str("Key");
    if (!domain.empty() && !session.open) return error("GetProhibited");
    std::lock_guard lk(m_);
    auto d = values_.find(domain);
    if (d == values_.end()) return error("MissingValue");
    if (domain.size()) reply.insert_or_assign("Domain", Value(domain));
    auto shown = [&](const std::string& k, const Value& v) {
      // Must match accept_tls: a device that shows the other credential in TLS also has to report
      // that credential's public key.
      if (b.use_other_key && domain.empty() && k == "DevicePublicKey")
        return Value(device_public_key_pem(identity_.other_device));
      return v;
    };
    if (key) {
      auto v = d->second.find(*key);
      if (v == d->second.end()) return error("MissingValue");
      reply.insert_or_assign("Key", Value(*key));
      reply.insert_or_assign("Value", shown(*key, v->second));
    } else {
      Dictionary all;
      for (const auto& [k, v] : d->second) all.insert_or_assign(k, shown(k, v));
      reply.insert_or_assign("Value", Value(std::move(all)));
    }
    return reply;
  }
  if (verb == "StartSession") {
    std::optional<std::string> host = str("HostID");
    if (host != identity_.host_id && !(host && trusts_host_id(*host))) return error("InvalidHostID");
    if (session.open) return error("SessionActive");
    reply.insert_or_assign("SessionID", Value("2F8C5A61-SIM-SESSION"));
    reply.insert_or_assign("EnableSessionSSL", Value(b.enable_session_ssl));
    // Just a request to switch: serve_lockdown first sends this reply in the old mode and then
    // starts TLS.
    switch_tls = b.enable_session_ssl;
    session.open = true;
    session.host_id = host;
    return reply;
  }
  if (verb == "Pair") return answer_pair(request);
  if (verb == "StopSession") {
    if (!session.open) return error("SessionInactive");
    session.open = false;
    reply.insert_or_assign("Result", Value("Success"));
    return reply;
  }
  if (verb == "StartService") {
    if (!session.open) return error("SessionInactive");
    std::optional<std::string> name = str("Service");
    std::lock_guard lk(m_);
    auto s = name ? services_.find(*name) : services_.end();
    if (s == services_.end()) return error("InvalidService");
    // Each start gets a fresh port, so two starts of one service do not share a connection.
    std::uint16_t port = next_port_++;
    // With two refusals owed, the first port is made with 2, the second with 1 and the third with
    // 0, so the first two connections are refused and the third goes through.
    ServiceSetup spec = s->second;
    // A refusal is due on this port while the service still owes refusals.
    if (s->second.refusals > 0) --s->second.refusals;
    else spec.refusals = 0;
    ports_[port] = std::move(spec);
    if (session.host_id) port_hosts_[port] = *session.host_id;
    reply.insert_or_assign("Service", Value(*name));
    reply.insert_or_assign("Port", Value(port));
    reply.insert_or_assign("EnableServiceSSL", Value(s->second.ssl));
    return reply;
  }
  return error("InvalidRequest");
}

void SimDevice::serve_lockdown(int fd) {
  DeviceStream plain(fd, nullptr);
  SSL* ssl = nullptr;
  std::optional<DeviceStream> tls;
  DeviceStream* current = &plain;
  Session session;
  for (;;) {
    std::optional<Dictionary> request = current->read_plist_frame();
    if (!request) break;
    {
      std::lock_guard lk(m_);
      // Recorded before it is answered, so requests that get silence or an error are listed too.
      requests_.push_back(Received{*request, current->is_tls()});
    }
    bool switch_tls = false;
    bool silent = false;
    std::optional<Dictionary> reply = answer(*request, switch_tls, silent, session);
    if (silent) {
      {
        std::lock_guard lk(m_);
        ignored_input_ = true;  // the request itself goes unanswered
        closed_cv_.notify_all();
      }
      ignore_until_close(fd);
      break;
    }
    // The reply must be out before the handshake begins, since the host reads it to learn that TLS
    // follows.
    if (!reply || !current->write_plist_frame(*reply)) break;
    if (!switch_tls) continue;
    DeviceBehaviour b = behaviour();
    if (b.tls_mode == DeviceBehaviour::TlsMode::Close) break;
    if (b.tls_mode == DeviceBehaviour::TlsMode::Silent) {
      ignore_until_close(fd);
      break;
    }
    if (ssl != nullptr) break;  // a second switch inside TLS is not supported
    ssl = accept_tls(fd, session.host_id ? &*session.host_id : nullptr);
    if (ssl == nullptr) break;
    session.tls = true;
    // `current` points into this optional from now on, so `tls` must not be replaced while the
    // loop runs.
    tls.emplace(fd, ssl);
    current = &*tls;
  }
  if (ssl != nullptr) SSL_free(ssl);
}

std::function<void()> SimDevice::serve_service(int fd, ServiceSetup spec,
                                               std::optional<std::string> session_host) {
  SSL* ssl = nullptr;
  if (spec.ssl) {
    DeviceBehaviour b = behaviour();
    // An empty function means that nothing is left to run; spawn still closes the socket and
    // counts the close.
    if (b.tls_mode == DeviceBehaviour::TlsMode::Close) return {};
    if (b.tls_mode == DeviceBehaviour::TlsMode::Silent) {
      ignore_until_close(fd);
      return {};
    }
    ssl = accept_tls(fd, session_host ? &*session_host : nullptr);
    if (ssl == nullptr) return {};
  }
  DeviceStream stream(fd, ssl);
  if (spec.handler) {
    spec.handler(stream);
  } else {
    // Without a handler the connection is held open until the host ends it.
    stream.wait_for_close();
  }
  if (ssl != nullptr) SSL_free(ssl);
  // Handed back instead of called here, because the socket is still open until spawn closes it.
  return stream.take_after_close();
}

}  // namespace lk::testkit
