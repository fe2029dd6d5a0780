/*
 * Asks the device to start a service, connects to the port it names and, if the reply demands it,
 * wraps the tunnel in TLS. A refused port leads back to a fresh StartService request, because the
 * port comes from the reply. The lockdown connection carries the requests, while the service gets
 * its own tunnel through the mux, which the caller receives in the returned ServiceConnection.
 */
#include <fmt/format.h>

#include "lk/base/log.hpp"
#include "lk/lockdown/client.hpp"

namespace lk::lockdown {

namespace {

using wire::plist::Dictionary;
using wire::plist::Value;

constexpr const char* kTarget = "lk_lockdown::service";
// Three retries after the first attempt make four StartService requests at most.
constexpr int kMaxRefusalRetries = 3;

std::uint64_t service_elapsed_ms(base::Instant since) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() - since).count();
  // Clamped at zero because a negative difference cast to unsigned would show as an enormous time.
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

}  // namespace

Result<ServiceConnection, LockdownError> LockdownClient::start_service(const MuxPort& mux, std::uint32_t device_id,
                                                                       std::string_view service,
                                                                       const PairRecord& record,
                                                                       TlsConnector& connector,
                                                                       const wire::CancelToken& token) {
  bool backup = service == kBackupService;
  // Applies per request, not to the whole call: the deadline is computed anew inside the loop, so
  // four backup attempts may wait up to 60 seconds for replies, connecting not included.
  auto budget = backup ? std::chrono::seconds(15) : std::chrono::seconds(10);

  int retries = 0;
  std::unique_ptr<wire::Transport> tunnel;
  bool want_tls = false;
  base::Instant connect_start;
  for (;;) {
    Dictionary request = new_lockdown_request("StartService");
    request.insert_or_assign("Service", Value(service));
    // The escrow bag unlocks the device's data: it travels only inside a TLS session.
    if (backup && record.escrow_bag && tls_) {
      request.insert_or_assign("EscrowBag", Value(wire::plist::Data(record.escrow_bag->begin(), record.escrow_bag->end())));
    }
    // Read before the request is moved away. It marks the exchange as secret exactly when the bag
    // is really in it.
    const bool with_bag = request.contains("EscrowBag");
    auto reply = this->request(std::move(request), wire::deadline_after(budget), token,
                               with_bag ? base::Sensitivity::Secret : base::Sensitivity::Plain);
    if (!reply) return lk::make_unexpected(reply.error());

    const Value* port_v = reply->find("Port");
    std::optional<wire::plist::Integer> port_i = port_v ? port_v->as_integer() : std::nullopt;
    std::optional<std::int64_t> port = port_i ? port_i->as_i64() : std::nullopt;
    // The range must be checked before the cast to 16 bits, where 65536 would turn into port 0.
    if (!port || *port < 1 || *port > 65535) {
      return lk::make_unexpected(
          LockdownError::unexpected_reply(fmt::format("StartService {} returned no usable Port", service)));
    }
    const Value* ssl = reply->find("EnableServiceSSL");
    // TLS is used on a boolean true; a missing flag or another type means a plain tunnel.
    want_tls = ssl != nullptr && ssl->as_bool() == std::optional<bool>(true);

    connect_start = base::MonoClock::now();
    auto opened = mux.connect(device_id, static_cast<std::uint16_t>(*port), token);
    if (opened) {
      tunnel = std::move(*opened);
      break;
    }
    bool refused = opened.error().kind() == usbmux::MuxError::Kind::ConnectionRefused;
    // Errors other than a refusal end the call at once, as does the fourth refusal.
    if (!refused || retries >= kMaxRefusalRetries) return lk::make_unexpected(LockdownError::usbmux(opened.error()));
    ++retries;
    LK_DEBUG(kTarget, "service port refused (Result 3); starting it again", {"service", service},
             {"retries", retries});
  }

  tunnel->attach_cancel(token);
  if (!want_tls) {
    LK_DEBUG(kTarget, "service connected", {"service", service}, {"tls", false});
    return ServiceConnection{std::string(service), std::move(tunnel), false};
  }
  auto tls = connector.connect(std::move(tunnel), record, token);
  if (!tls) {
    // A cancelled handshake also comes back as an error, so the token is checked first to report a
    // cancellation and not a TLS failure.
    if (token.is_cancelled()) return lk::make_unexpected(LockdownError::transport(wire::TransportError::cancelled()));
    return lk::make_unexpected(LockdownError::tls(tls.error()));
  }
  // The tunnel was moved into the connector and a new transport came back, so the token has to be
  // attached to that one as well.
  tls->transport->attach_cancel(token);
  LK_DEBUG(kTarget, "service connected", {"service", service}, {"tls", tls->description},
           {"certificate_mismatch", tls->certificate_mismatch},
           {"service_elapsed_ms", service_elapsed_ms(connect_start)});
  return ServiceConnection{std::string(service), std::move(tls->transport), tls->certificate_mismatch};
}

}  // namespace lk::lockdown
