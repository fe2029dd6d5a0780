#include "lk/lockdown/client.hpp"

#include <fmt/format.h>

#include "lk/base/log.hpp"
#include "lk/base/text.hpp"

namespace lk::lockdown {

namespace {

using wire::plist::Dictionary;
using wire::plist::Value;

constexpr const char* kTarget = "lk_lockdown::client";
constexpr std::uint32_t kReplyLimit = 16u << 20;
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kExchangeBudget = std::chrono::seconds(10);
constexpr auto kStopBudget = std::chrono::seconds(3);

const std::string* string_at(const Dictionary& d, std::string_view key) {
  const Value* v = d.find(key);
  return v ? v->as_string() : nullptr;
}

std::uint64_t elapsed_ms(base::Instant since) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() - since).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

LockdownError desync() {
  return LockdownError::transport(
      wire::TransportError::desync("the lockdown connection was closed after an earlier failure"));
}

// Logs an exchange's outcome with the request's Domain and Key when it names them.
void log_exchange(const char* message, std::string_view verb, const std::string* domain, const std::string* key,
                  std::optional<std::string> error, std::uint64_t ms) {
  if (!base::log::enabled(base::log::Level::Debug)) return;
  using base::log::Field;
  std::vector<Field> fields = {Field("message", message), Field("verb", verb)};
  if (domain) fields.emplace_back("domain", *domain);
  if (key) fields.emplace_back("key", *key);
  if (error) fields.emplace_back("error", base::log::ErrorText{*error});
  fields.emplace_back("elapsed_ms", ms);
  base::log::dispatch_event(base::log::Level::Debug, kTarget, base::log::Parent::current(), base::log::Fields(fields));
}

}  // namespace

Dictionary new_lockdown_request(std::string_view verb) {
  return Dictionary{{"Label", Value(kLabel)}, {"Request", Value(verb)}};
}

Result<Dictionary, LockdownError> check_lockdown_reply(Dictionary reply, std::string_view verb) {
  const std::string* echo = string_at(reply, "Request");
  if (echo == nullptr || *echo != verb) {
    const std::string* type = string_at(reply, "Type");
    if (type != nullptr && *type == "com.apple.mobile.restored") return lk::make_unexpected(LockdownError::restore_mode());
    return lk::make_unexpected(
        LockdownError::unexpected_reply(fmt::format("the reply to {} did not echo the request", verb)));
  }
  if (const Value* error = reply.find("Error")) {
    if (const std::string* text = error->as_string()) return lk::make_unexpected(LockdownError::device(*text));
    return lk::make_unexpected(LockdownError::unexpected_reply(fmt::format("{} answered a non-string Error", verb)));
  }
  if (const Value* result = reply.find("Result")) {
    const std::string* text = result->as_string();
    if (text == nullptr || *text != "Success") {
      return lk::make_unexpected(LockdownError::unexpected_reply(fmt::format("{} answered a failed Result", verb)));
    }
  }
  return reply;
}

void LockdownClient::close() {
  transport_.reset();
  reader_.reset();
}

Result<Dictionary, LockdownError> LockdownClient::exchange(const Dictionary& request, std::string_view verb,
                                                           const wire::Deadline& deadline,
                                                           const wire::CancelToken& token,
                                                           base::Sensitivity sensitivity) {
  const bool secret = sensitivity == base::Sensitivity::Secret;
  if (!transport_) return lk::make_unexpected(desync());
  if (token.is_cancelled()) return lk::make_unexpected(LockdownError::transport(wire::TransportError::cancelled()));
  if (auto r = wire::check_deadline(deadline); !r) return lk::make_unexpected(LockdownError::transport(r.error()));

  // A secret request is encoded into wiped storage; the copy of it in the Value is wiped too.
  std::string plain;
  base::SecretBytes sealed;
  {
    Value whole(request);
    auto body = secret ? wire::encode_plist_xml_sensitive(whole).map([&](base::SecretBytes b) {
      sealed = std::move(b);
    })
                       : wire::encode_plist_xml(whole).map([&](std::string s) { plain = std::move(s); });
    if (secret) whole.wipe();
    if (!body) return lk::make_unexpected(LockdownError::plist(body.error()));
  }
  wire::CancelScope cancel_scope(*transport_, token);
  if (auto r = transport_->set_write_timeout(kWriteTimeout); !r) {
    return lk::make_unexpected(LockdownError::transport(wire::TransportError::io(r.error())));
  }
  auto bytes = secret ? std::span<const std::uint8_t>(sealed.data(), sealed.size())
                      : std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  if (auto r = wire::write_frame(*transport_, bytes); !r) {
    if (token.is_cancelled()) return lk::make_unexpected(LockdownError::transport(wire::TransportError::cancelled()));
    return lk::make_unexpected(LockdownError::transport(r.error()));
  }

  if (!reader_) reader_ = std::make_unique<wire::FrameReader>(kReplyLimit);
  std::vector<std::uint8_t> frame;
  // Each slice ends at an absolute instant, so a reply trickled byte by byte cannot outlast it.
  wire::ReadDeadlineScope read_limit(*transport_, std::nullopt);
  for (;;) {
    if (token.is_cancelled()) return lk::make_unexpected(LockdownError::transport(wire::TransportError::cancelled()));
    if (auto r = wire::check_deadline(deadline); !r) return lk::make_unexpected(LockdownError::transport(r.error()));
    const auto slice = wire::time_left(deadline);
    if (auto r = transport_->set_read_timeout(slice); !r) {
      return lk::make_unexpected(LockdownError::transport(wire::TransportError::io(r.error())));
    }
    read_limit.reset(base::MonoClock::now() + slice);
    auto r = wire::read_frame(*reader_, *transport_);
    if (!r) {
      if (token.is_cancelled()) return lk::make_unexpected(LockdownError::transport(wire::TransportError::cancelled()));
      return lk::make_unexpected(LockdownError::transport(r.error()));
    }
    if (*r) {
      frame = std::move(**r);
      break;
    }
  }

  auto decoded = wire::decode_plist(std::span<const std::uint8_t>(frame), wire::plist::kMessageLimit);
  if (secret) base::secure_zero(frame.data(), frame.capacity());
  if (secret && decoded && decoded->as_dictionary() == nullptr) decoded->wipe();
  if (!decoded) return lk::make_unexpected(LockdownError::plist(decoded.error()));
  Dictionary* reply = decoded->as_dictionary();
  if (reply == nullptr) return lk::make_unexpected(LockdownError::unexpected_reply("the reply is not a dictionary"));
  return check_lockdown_reply(std::move(*reply), verb);
}

Result<Dictionary, LockdownError> LockdownClient::request(Dictionary request, const wire::Deadline& deadline,
                                                          const wire::CancelToken& token,
                                                          base::Sensitivity sensitivity) {
  const std::string* verb_text = string_at(request, "Request");
  if (verb_text == nullptr) return lk::make_unexpected(LockdownError::unexpected_reply("request without a Request verb"));
  std::string verb = *verb_text;
  base::Instant start = base::MonoClock::now();
  auto result = exchange(request, verb, deadline, token, sensitivity);
  const std::string* domain = string_at(request, "Domain");
  const std::string* key = string_at(request, "Key");
  std::uint64_t ms = elapsed_ms(start);
  if (result) {
    log_exchange("lockdown request", verb, domain, key, std::nullopt, ms);
  } else if (const LockdownError::Device* d = result.error().device_error()) {
    log_exchange("lockdown request failed", verb, domain, key, d->error, ms);
  } else {
    log_exchange("lockdown connection failed", verb, domain, key, result.error().display(), ms);
    close();
  }
  if (sensitivity == base::Sensitivity::Secret) Value(std::move(request)).wipe();
  return result;
}

Result<Dictionary, LockdownError> LockdownClient::request_dict(Dictionary request, const wire::Deadline& deadline,
                                                               const wire::CancelToken& token,
                                                               base::Sensitivity sensitivity) {
  if (!request.contains("Label")) request.insert_or_assign("Label", Value(kLabel));
  return this->request(std::move(request), deadline, token, sensitivity);
}

Result<LockdownClient, LockdownError> LockdownClient::connect(const MuxPort& mux, std::uint32_t device_id,
                                                              const wire::CancelToken& token) {
  auto tunnel = mux.connect(device_id, kLockdownPort, token);
  if (!tunnel) return lk::make_unexpected(LockdownError::usbmux(tunnel.error()));
  return query_type(std::move(*tunnel), device_id, token);
}

Result<LockdownClient, LockdownError> LockdownClient::query_type(std::unique_ptr<wire::Transport> transport,
                                                                 std::uint32_t device_id,
                                                                 const wire::CancelToken& token) {
  transport->attach_cancel(token);
  LockdownClient client(std::move(transport), device_id);
  auto reply = client.request(new_lockdown_request("QueryType"), wire::deadline_after(kExchangeBudget), token);
  if (!reply) return lk::make_unexpected(reply.error());
  const std::string* type = string_at(*reply, "Type");
  if (type == nullptr) return lk::make_unexpected(LockdownError::unexpected_reply("QueryType answered without Type"));
  if (*type == "com.apple.mobile.lockdown") return client;
  if (*type == "com.apple.mobile.restored") return lk::make_unexpected(LockdownError::restore_mode());
  return lk::make_unexpected(
      LockdownError::unexpected_reply(fmt::format("QueryType answered Type {}", base::describe_string(*type))));
}

Result<void, LockdownError> LockdownClient::start_session(const PairRecord& record, TlsConnector& connector,
                                                          const wire::CancelToken& token) {
  Dictionary request = new_lockdown_request("StartSession");
  request.insert_or_assign("HostID", Value(record.host_id));
  if (record.system_buid) request.insert_or_assign("SystemBUID", Value(*record.system_buid));
  auto reply = this->request(std::move(request), wire::deadline_after(kExchangeBudget), token);
  if (!reply) return lk::make_unexpected(reply.error());

  const std::string* sid = string_at(*reply, "SessionID");
  std::string session_id = sid ? *sid : std::string();
  const Value* ssl = reply->find("EnableSessionSSL");
  if (ssl != nullptr && ssl->as_bool() == std::optional<bool>(true)) {
    std::unique_ptr<wire::Transport> plain = std::move(transport_);
    reader_.reset();
    base::Instant start = base::MonoClock::now();
    auto tls = connector.connect(std::move(plain), record, token);
    if (!tls) {
      if (token.is_cancelled()) return lk::make_unexpected(LockdownError::transport(wire::TransportError::cancelled()));
      LK_DEBUG(kTarget, "TLS handshake after StartSession failed", {"kind", variant_name(tls.error().kind)});
      return lk::make_unexpected(LockdownError::tls(tls.error()));
    }
    tls->transport->attach_cancel(token);
    LK_DEBUG(kTarget, "lockdown session switched to TLS", {"tls", tls->description},
             {"certificate_mismatch", tls->certificate_mismatch}, {"elapsed_ms", elapsed_ms(start)});
    transport_ = std::move(tls->transport);
    tls_ = true;
    certificate_mismatch_ = tls->certificate_mismatch;
  } else if (connector.requires_session_tls()) {
    // Without TLS the device never proves it holds the record's key: no session, and nothing
    // secret goes out in the clear.
    LK_DEBUG(kTarget, "StartSession answered without EnableSessionSSL; refusing a session without TLS");
    close();
    return lk::make_unexpected(LockdownError::tls(TlsFailure::rejected(std::string(kSessionWithoutTlsText))));
  } else {
    LK_DEBUG(kTarget, "StartSession answered without EnableSessionSSL; staying in plaintext");
    tls_ = false;
    certificate_mismatch_ = false;
  }
  session_id_ = std::move(session_id);
  return {};
}

Result<void, LockdownError> LockdownClient::stop_session() && {
  std::optional<std::string> id = std::move(session_id_);
  session_id_.reset();
  Result<void, LockdownError> result;
  if (id && !id->empty() && transport_) {
    wire::CancelToken fresh;
    Dictionary request = new_lockdown_request("StopSession");
    request.insert_or_assign("SessionID", Value(*id));
    auto reply = this->request(std::move(request), wire::deadline_after(kStopBudget), fresh);
    if (!reply) {
      LK_DEBUG(kTarget, "StopSession failed; closing anyway", {"error", base::log::display(reply.error())});
      result = lk::make_unexpected(reply.error());
    }
  }
  close();
  return result;
}

Result<std::optional<Value>, LockdownError> LockdownClient::get_value(std::optional<std::string_view> domain,
                                                                      std::optional<std::string_view> key,
                                                                      const wire::Deadline& deadline,
                                                                      const wire::CancelToken& token) {
  Dictionary request = new_lockdown_request("GetValue");
  if (domain) request.insert_or_assign("Domain", Value(*domain));
  if (key) request.insert_or_assign("Key", Value(*key));
  auto reply = this->request(std::move(request), deadline, token);
  if (!reply) {
    if (reply.error().is_device(LockdownErrorCode::MissingValue)) return std::optional<Value>();
    return lk::make_unexpected(reply.error());
  }
  Value* found = reply->find("Value");
  if (found == nullptr) return std::optional<Value>();
  std::optional<Value> value(std::move(*found));
  if (!domain) {
    if (key && *key == "ProductVersion" && value->as_string()) {
      product_version_ = *value->as_string();
    } else if (!key && value->as_dictionary()) {
      if (const std::string* v = string_at(*value->as_dictionary(), "ProductVersion")) product_version_ = *v;
    }
  }
  return value;
}

base::FmtResult LockdownClient::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "LockdownClient")
      .field("session_id", session_id_)
      .field("tls", tls_)
      .field("certificate_mismatch", certificate_mismatch_)
      .field("product_version", product_version_)
      .field("transport", base::DescribeWith{[this](base::Formatter& g) {
               if (!transport_) return g.write("None");
               return base::DebugTuple(g, "Some").field(base::DescribeWith{[this](base::Formatter& h) {
                 return transport_->describe(h);
               }}).finish();
             }})
      .field("device_id", device_id_)
      .finish();
}

base::FmtResult ServiceConnection::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "ServiceConnection")
      .field("service", service)
      .field("transport", base::DescribeWith{[this](base::Formatter& g) {
               return transport ? transport->describe(g) : g.write("None");
             }})
      .field("certificate_mismatch", certificate_mismatch)
      .finish();
}

}  // namespace lk::lockdown
