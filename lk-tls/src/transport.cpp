// The handshake over any Transport and the transport of an established session. The
// library reaches the inner transport through a BIO of ours, so the inner transport's
// time-outs and waker keep working underneath TLS.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <vector>

#include "lk/base/log.hpp"
#include "lk/wire/deadline.hpp"
#include "pem_internal.hpp"
#include "tls_internal.hpp"

namespace lk::tls {

namespace {

constexpr const char* kTarget = "lk_tls::connector";
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::milliseconds(500);
// Four full records (64 KiB of plaintext) with room for their headers and tags: a 64 KiB write
// leaves in one send, and a read takes it in one receive. A few bytes short of that doubles
// the sends and receives, and each costs a round trip to wineserver under wine.
constexpr std::size_t kFourRecords = 4 * (16 * 1024 + 256);
constexpr std::size_t kWriteBuffer = kFourRecords;
// The library reads ahead into a buffer this large, so a read takes several records at once.
constexpr std::size_t kReadBuffer = kFourRecords;

// Errors after which the library may simply be called again.
bool is_retryable(wire::IoKind k) {
  return k == wire::IoKind::WouldBlock || k == wire::IoKind::TimedOut ||
         k == wire::IoKind::Interrupted || k == wire::IoKind::Aborted;
}

bool is_timeout(wire::IoKind k) {
  return k == wire::IoKind::WouldBlock || k == wire::IoKind::TimedOut || k == wire::IoKind::Interrupted;
}

bool is_disconnect(wire::IoKind k) {
  return k == wire::IoKind::ConnectionReset || k == wire::IoKind::ConnectionAborted ||
         k == wire::IoKind::BrokenPipe || k == wire::IoKind::UnexpectedEof;
}

}  // namespace

// The session and the inner transport it runs over; what the BIO and the alert callback saw.
struct TlsTransport::Stream {
  std::unique_ptr<wire::Transport> inner;
  SSL* ssl = nullptr;
  std::optional<wire::IoError> last_error;
  bool eof = false;
  std::optional<std::uint8_t> alert_received;
  // Records wait here and go out together: when 64 KiB are waiting, when the library flushes,
  // when the transport is flushed, and before any read (the peer may be waiting for them).
  // They are ciphertext only.
  std::vector<std::uint8_t> out;
  std::size_t out_sent = 0;

  Result<void, wire::IoError> flush_out() {
    while (out_sent < out.size()) {
      auto r = inner->write(std::span<const std::uint8_t>(out).subspan(out_sent));
      if (!r) return lk::make_unexpected(std::move(r.error()));
      out_sent += *r;
    }
    out.clear();
    out_sent = 0;
    return {};
  }

  ~Stream() {
    if (ssl != nullptr) SSL_free(ssl);  // frees the BIO, which does not own `inner`
  }
  // Per call: what an earlier call saw (an alert included) is never the cause of this one's
  // failure.
  void reset_call_state() {
    ERR_clear_error();
    last_error.reset();
    eof = false;
    alert_received.reset();
  }
  // Ends the session and hands back the inner transport unclosed.
  std::unique_ptr<wire::Transport> release_inner() {
    if (ssl != nullptr) SSL_free(ssl);
    if (inner) inner->set_read_deadline(std::nullopt);
    ssl = nullptr;
    return std::move(inner);
  }
};

namespace {

using Stream = TlsTransport::Stream;

Stream* stream_of(BIO* bio) { return static_cast<Stream*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  Stream* s = stream_of(bio);
  if (s->out.size() + len > kWriteBuffer) {
    if (auto r = s->flush_out(); !r) {
      if (is_retryable(r.error().kind)) BIO_set_retry_write(bio);
      s->last_error = r.error();
      return 0;
    }
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  s->out.insert(s->out.end(), bytes, bytes + len);
  *written = len;
  if (s->out.size() >= kWriteBuffer) {
    // Accepted already; a failure here stays pending and is reported by the next flush.
    if (auto r = s->flush_out(); !r) s->last_error = r.error();
  }
  return 1;
}

int bio_read(BIO* bio, char* data, std::size_t len, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  Stream* s = stream_of(bio);
  if (auto f = s->flush_out(); !f) {
    if (is_retryable(f.error().kind)) BIO_set_retry_read(bio);
    s->last_error = f.error();
    return 0;
  }
  auto r = s->inner->read(std::span(reinterpret_cast<std::uint8_t*>(data), len));
  if (!r) {
    if (is_retryable(r.error().kind)) BIO_set_retry_read(bio);
    s->last_error = r.error();
    return 0;
  }
  if (*r == 0) {
    s->eof = true;
    return 0;
  }
  *read = *r;
  return 1;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) {
    Stream* s = stream_of(bio);
    auto r = s->flush_out();
    if (r) r = s->inner->flush();
    if (!r) {
      s->last_error = r.error();
      return 0;
    }
    return 1;
  }
  return 0;
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* transport_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lk-transport");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

void info_callback(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0) return;
  auto* s = static_cast<Stream*>(SSL_get_app_data(ssl));
  if (s != nullptr) s->alert_received = static_cast<std::uint8_t>(ret & 0xFF);
}

std::string describe_session(SSL* ssl) {
  std::string_view version = "?";
  switch (SSL_version(ssl)) {
    case TLS1_3_VERSION: version = "TLSv1_3"; break;
    case TLS1_2_VERSION: version = "TLSv1_2"; break;
    default: break;
  }
  std::string suite = "?";
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    if (const char* name = SSL_CIPHER_standard_name(c)) {
      suite = name;
      if (suite.starts_with("TLS_AES_") || suite.starts_with("TLS_CHACHA20_")) suite = "TLS13_" + suite.substr(4);
    }
  }
  return fmt::format("{} {}", version, suite);
}

wire::IoError timed_out() { return wire::IoError::custom(wire::IoKind::TimedOut, "timed out"); }

// The inner transport's own error comes first: a time-out or a cancel underneath TLS keeps its
// kind instead of reading as the library's generic failure.
wire::IoError session_error(Stream& s, int rc) {
  int err = SSL_get_error(s.ssl, rc);
  if (s.last_error) {
    ERR_clear_error();
    return *s.last_error;
  }
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return timed_out();
  unsigned long code = ERR_peek_last_error();
  if (s.eof || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return wire::IoError::custom(wire::IoKind::UnexpectedEof, "unexpected end of file");
  }
  return wire::IoError::custom(wire::IoKind::Other, detail::ssl_error_text("TLS session failed"));
}

}  // namespace

std::string alert_name(std::uint8_t code) {
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 35> kNames = {{
      {0, "CloseNotify"}, {10, "UnexpectedMessage"}, {20, "BadRecordMac"}, {21, "DecryptionFailed"},
      {22, "RecordOverflow"}, {30, "DecompressionFailure"}, {40, "HandshakeFailure"},
      {41, "NoCertificate"}, {42, "BadCertificate"}, {43, "UnsupportedCertificate"},
      {44, "CertificateRevoked"}, {45, "CertificateExpired"}, {46, "CertificateUnknown"},
      {47, "IllegalParameter"}, {48, "UnknownCA"}, {49, "AccessDenied"}, {50, "DecodeError"},
      {51, "DecryptError"}, {60, "ExportRestriction"}, {70, "ProtocolVersion"},
      {71, "InsufficientSecurity"}, {80, "InternalError"}, {86, "InappropriateFallback"},
      {90, "UserCanceled"}, {100, "NoRenegotiation"}, {109, "MissingExtension"},
      {110, "UnsupportedExtension"}, {111, "CertificateUnobtainable"}, {112, "UnrecognisedName"},
      {113, "BadCertificateStatusResponse"}, {114, "BadCertificateHashValue"},
      {115, "UnknownPSKIdentity"}, {116, "CertificateRequired"}, {120, "NoApplicationProtocol"},
      {121, "EncryptedClientHelloRequired"},
  }};
  for (const auto& [c, name] : kNames) {
    if (c == code) return std::string(name);
  }
  return fmt::format("AlertDescription(0x{:02x})", code);
}

HandshakeOutcome drive_handshake(const std::shared_ptr<const ClientConfig>& config,
                                 std::unique_ptr<wire::Transport> inner,
                                 const wire::CancelToken& token, std::chrono::nanoseconds budget) {
  using Failed = HandshakeOutcome::Failed;
  auto stream = std::make_unique<Stream>();
  stream->inner = std::move(inner);
  ClientConfig::Impl& impl = config->impl();

  ERR_clear_error();
  stream->ssl = SSL_new(impl.ctx);
  BIO* bio = stream->ssl ? BIO_new(transport_bio_method()) : nullptr;
  if (bio == nullptr) {
    return {Failed{TlsFailure::other(fmt::format("client setup: {}", detail::ssl_error_text("no session")))}};
  }
  BIO_set_data(bio, stream.get());
  SSL_set_bio(stream->ssl, bio, bio);
  SSL_set_app_data(stream->ssl, stream.get());
  SSL_set_info_callback(stream->ssl, info_callback);
  SSL_set_connect_state(stream->ssl);
  SSL_set_read_ahead(stream->ssl, 1);
  SSL_set_default_read_buffer_len(stream->ssl, kReadBuffer);
  // The server name is 127.0.0.1 for every device: an address, so no name indication.
  {
    std::lock_guard lk(impl.session_lock);
    if (impl.session != nullptr) SSL_set_session(stream->ssl, impl.session);
  }

  if (auto r = stream->inner->set_write_timeout(kWriteTimeout); !r) {
    return {Failed{TlsFailure::from_io(r.error())}};
  }
  wire::Deadline deadline = wire::deadline_after(budget);
  // Every read of the BIO ends by the handshake's deadline, however the peer paces its bytes.
  stream->inner->set_read_deadline(deadline.at);
  // The library reads and writes several times within one call; the inner transport checks the
  // token before each, so a cancel between two of them is not left to the deadline.
  stream->inner->attach_cancel(token);
  std::optional<wire::CancelToken> outer_cancel = stream->inner->operation_cancel();
  stream->inner->set_operation_cancel(token);
  struct ClearDeadline {
    Stream& s;
    std::optional<wire::CancelToken>& outer_cancel;
    ~ClearDeadline() {
      if (!s.inner) return;
      s.inner->set_read_deadline(std::nullopt);
      s.inner->set_operation_cancel(std::move(outer_cancel));
    }
  } clear_deadline{*stream, outer_cancel};
  for (;;) {
    if (token.is_cancelled()) return {Failed{TlsFailure::from_io(wire::IoError::aborted())}};
    if (SSL_is_init_finished(stream->ssl)) {
      stream->inner->set_read_deadline(std::nullopt);
      std::string description = describe_session(stream->ssl);
      return {HandshakeOutcome::Established{std::make_unique<TlsTransport>(std::move(stream), std::move(description))}};
    }
    if (auto r = stream->inner->set_read_timeout(wire::time_left(deadline)); !r) {
      return {Failed{TlsFailure::from_io(r.error())}};
    }
    stream->reset_call_state();
    int rc = SSL_do_handshake(stream->ssl);
    if (rc == 1) continue;
    int err = SSL_get_error(stream->ssl, rc);

    if (stream->alert_received) {
      std::uint8_t alert = *stream->alert_received;
      ERR_clear_error();
      if (alert == SSL_AD_PROTOCOL_VERSION) return {HandshakeOutcome::VersionRefused{stream->release_inner()}};
      return {Failed{TlsFailure::rejected(fmt::format("the device sent {}", alert_name(alert)))}};
    }
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
        (!stream->last_error || is_timeout(stream->last_error->kind))) {
      if (wire::deadline_expired(deadline)) return {Failed{TlsFailure::from_io(wire::IoError::custom(wire::IoKind::TimedOut, "TLS handshake timed out"))}};
      continue;
    }
    if (SSL_get_verify_result(stream->ssl) == X509_V_ERR_APPLICATION_VERIFICATION) {
      ERR_clear_error();
      return {Failed{TlsFailure::rejected(std::string(kStrictMismatchText))}};
    }
    if (stream->last_error) {
      ERR_clear_error();
      if (is_disconnect(stream->last_error->kind)) return {Failed{TlsFailure::rejected("the device closed the connection")}};
      return {Failed{TlsFailure::from_io(*stream->last_error)}};
    }
    unsigned long code = ERR_peek_last_error();
    if (stream->eof || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
        (err == SSL_ERROR_SYSCALL && code == 0)) {
      ERR_clear_error();
      return {Failed{TlsFailure::rejected("the device closed the connection")}};
    }
    return {Failed{TlsFailure::other(detail::ssl_error_text("handshake failed"))}};
  }
}

TlsConnection log_handshake_result(std::unique_ptr<TlsTransport> transport,
                                   std::span<const std::uint8_t> expected) {
  Bytes presented = transport->peer_certificate_der();
  bool mismatch = !public_keys_match(expected, presented);
  if (mismatch && base::log::enabled(base::log::Level::Warn)) {
    LK_WARN(kTarget, "the device's TLS certificate is not the pair record's DeviceCertificate",
            {"expected", detail::sha256_hex(expected)}, {"presented", detail::sha256_hex(presented)});
  }
  LK_DEBUG(kTarget, "TLS handshake complete", {"tls", transport->tls_description()},
           {"certificate_mismatch", mismatch});
  std::string description = transport->tls_description();
  return TlsConnection{std::move(transport), std::move(description), mismatch};
}

TlsTransport::TlsTransport(std::unique_ptr<Stream> stream, std::string description)
    : stream_(std::move(stream)), description_(std::move(description)) {}

TlsTransport::~TlsTransport() {
  if (!close_notify_sent_ && stream_->ssl != nullptr && SSL_is_init_finished(stream_->ssl) &&
      SSL_get_shutdown(stream_->ssl) == 0) {
    if (stream_->inner->set_write_timeout(kCloseTimeout)) {
      close_notify_sent_ = true;
      stream_->reset_call_state();
      (void)SSL_shutdown(stream_->ssl);
      (void)stream_->flush_out();
      ERR_clear_error();
    }
  }
  stream_.reset();
}

base::FmtResult TlsTransport::describe(base::Formatter& f) const {
  auto stream = base::DescribeWith{[this](base::Formatter& g) {
    return base::DebugStruct(g, "StreamOwned")
        .field("session", base::Bare{stream_->ssl ? SSL_state_string_long(stream_->ssl) : "none"})
        .field("sock", base::DescribeWith{[this](base::Formatter& h) { return stream_->inner->describe(h); }})
        .finish();
  }};
  return base::DebugStruct(f, "TlsTransport")
      .field("stream", stream)
      .field("description", description_)
      .field("close_notify_sent", close_notify_sent_)
      .finish();
}

Result<std::size_t, wire::IoError> TlsTransport::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  stream_->reset_call_state();
  std::size_t n = 0;
  int rc = SSL_read_ex(stream_->ssl, buf.data(), buf.size(), &n);
  if (rc == 1) return n;
  if (SSL_get_error(stream_->ssl, rc) == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return std::size_t{0};
  }
  return lk::make_unexpected(session_error(*stream_, rc));
}

Result<std::size_t, wire::IoError> TlsTransport::write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  stream_->reset_call_state();
  std::size_t n = 0;
  int rc = SSL_write_ex(stream_->ssl, buf.data(), buf.size(), &n);
  if (rc == 1) return n;
  return lk::make_unexpected(session_error(*stream_, rc));
}

Result<void, wire::IoError> TlsTransport::flush() {
  if (auto r = stream_->flush_out(); !r) return r;
  return stream_->inner->flush();
}

Result<void, wire::IoError> TlsTransport::set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  return stream_->inner->set_read_timeout(timeout);
}

Result<void, wire::IoError> TlsTransport::set_write_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  return stream_->inner->set_write_timeout(timeout);
}

std::shared_ptr<wire::CancelHook> TlsTransport::waker() const { return stream_->inner->waker(); }

std::string TlsTransport::description() const {
  return fmt::format("tls({}) over {}", description_, stream_->inner->description());
}

void TlsTransport::set_read_deadline(std::optional<base::Instant> until) {
  read_deadline_ = until;
  stream_->inner->set_read_deadline(until);
}

void TlsTransport::set_operation_cancel(std::optional<wire::CancelToken> token) {
  operation_cancel_ = token;
  stream_->inner->set_operation_cancel(std::move(token));
}

void TlsTransport::attach_cancel(const wire::CancelToken& token) {
  if (auto w = stream_->inner->waker()) token.add_hook(w);
}

Bytes TlsTransport::peer_certificate_der() const {
  Bytes out;
  X509* cert = SSL_get0_peer_certificate(stream_->ssl);
  if (cert == nullptr) return out;
  unsigned char* enc = nullptr;
  int n = i2d_X509(cert, &enc);
  if (n > 0) out.assign(enc, enc + n);
  OPENSSL_free(enc);
  return out;
}

bool TlsTransport::session_reused() const { return SSL_session_reused(stream_->ssl) == 1; }

}  // namespace lk::tls
