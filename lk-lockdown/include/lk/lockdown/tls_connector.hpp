// How the lockdown client and the service starter secure a connection: they hand the
// plaintext transport and the pair record to a connector that lives above them.
#pragma once

#include <memory>
#include <string>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/lockdown/error.hpp"
#include "lk/lockdown/pair_record.hpp"
#include "lk/wire/transport.hpp"

namespace lk::lockdown {

// A session the device would run in plain text, refused where TLS is required.
inline constexpr std::string_view kSessionWithoutTlsText = "the device started the session without TLS";

struct TlsConnection {
  std::unique_ptr<wire::Transport> transport;
  std::string description;  // "TLSv1_3 TLS13_AES_256_GCM_SHA384"
  bool certificate_mismatch = false;

  base::FmtResult describe(base::Formatter& f) const;
};

class TlsConnector {
 public:
  virtual ~TlsConnector() = default;
  virtual base::FmtResult describe(base::Formatter& f) const = 0;
  // Consumes the transport in every case: on failure it has been closed. A cancel of `token`
  // ends the handshake at once, wherever it lands.
  [[nodiscard]] virtual Result<TlsConnection, TlsFailure> connect(
      std::unique_ptr<wire::Transport> transport, const PairRecord& record,
      const wire::CancelToken& token) = 0;
  [[nodiscard]] Result<TlsConnection, TlsFailure> connect(
      std::unique_ptr<wire::Transport> transport, const PairRecord& record) {
    return connect(std::move(transport), record, wire::CancelToken());
  }
  // Whether a session must run inside TLS, so a device that declines TLS gets none: only TLS
  // proves that the device holds the pair record's key.
  [[nodiscard]] virtual bool requires_session_tls() const { return false; }
};

}  // namespace lk::lockdown
