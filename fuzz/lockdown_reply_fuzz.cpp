// Lockdown replies as the client reads and interprets them: the device's bytes answer
// QueryType, StartSession, GetValue of the device's values and of the backup domain,
// StartService and StopSession in turn, on one connection. The first byte picks whether the TLS
// switch succeeds (it passes the bytes through unchanged), whether a session must run in TLS,
// and how often usbmuxd refuses the service port; the second how many bytes a read gives.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "lk/lockdown/client.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace {

using lk::lockdown::LockdownClient;
using lk::lockdown::LockdownError;
using lk::testkit::MemoryTransport;

// Calls abort() instead of using assert, so a broken expectation still ends the process, and is
// seen as a crash by libFuzzer, when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

// No control character but tab, line feed and carriage return reaches the host.
void check_clean(const std::string& text) {
  for (char c : text) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 would compare as negative and fail the
    // 0x20 test; as unsigned it is 195 and passes.
    const auto u = static_cast<unsigned char>(c);
    check(u >= 0x20 || u == '\t' || u == '\n' || u == '\r');
  }
}

class PassThroughTls final : public lk::lockdown::TlsConnector {
 public:
  PassThroughTls(bool succeeds, bool required) : succeeds_(succeeds), required_(required) {}
  lk::base::FmtResult describe(lk::base::Formatter& f) const override {
    return f.write("PassThroughTls");
  }
  using lk::lockdown::TlsConnector::connect;
  lk::Result<lk::lockdown::TlsConnection, lk::lockdown::TlsFailure> connect(
      std::unique_ptr<lk::wire::Transport> transport, const lk::lockdown::PairRecord&,
      const lk::wire::CancelToken&) override {
    // The transport was taken by value, so refusing here also destroys it: the client cannot get
    // the connection back after a failed switch.
    if (!succeeds_) return lk::make_unexpected(lk::lockdown::TlsFailure::rejected("refused"));
    // Hands back the very transport it was given, so the replies after the switch continue in the
    // same fuzz bytes with none skipped.
    return lk::lockdown::TlsConnection{std::move(transport), "plain", false};
  }
  bool requires_session_tls() const override { return required_; }

 private:
  bool succeeds_;
  bool required_;
};

// Stands in for usbmuxd when start_service opens the port named in the device's reply: it turns
// away the first few connects, then accepts.
class ServicePorts final : public lk::lockdown::MuxPort {
 public:
  explicit ServicePorts(int refusals) : refusals_(refusals) {}
  lk::base::FmtResult describe(lk::base::Formatter& f) const override {
    return f.write("ServicePorts");
  }
  lk::Result<std::unique_ptr<lk::wire::Transport>, lk::usbmux::MuxError> connect(
      std::uint32_t, std::uint16_t port, const lk::wire::CancelToken&) const override {
    // The port comes from the device's reply, so the client must have rejected 0 before it gets
    // here.
    check(port >= 1);
    // With refusals_ at 2, the first two calls see 2 and 1 and are refused; the third sees 0 and
    // connects.
    if (refusals_-- > 0)
      return lk::make_unexpected(
          lk::usbmux::MuxError(lk::usbmux::MuxError::ConnectionRefused{port}));
    return std::unique_ptr<lk::wire::Transport>(std::make_unique<MemoryTransport>());
  }
  lk::Result<std::string, lk::usbmux::MuxError> read_buid(
      const lk::wire::CancelToken&) const override {
    return std::string("BUID");
  }
  lk::Result<std::optional<lk::base::SecretBytes>, lk::usbmux::MuxError> read_pair_record(
      std::string_view, const lk::wire::CancelToken&) const override {
    return std::optional<lk::base::SecretBytes>();
  }
  lk::Result<void, lk::usbmux::MuxError> save_pair_record(
      std::string_view, std::uint32_t, std::span<const std::uint8_t>,
      const lk::wire::CancelToken&) const override {
    return {};
  }

 private:
  // Mutable because connect is const in the interface, yet each call has to count down.
  mutable int refusals_;
};

// Whatever the device sent, a failure must come with some text to show.
void check_error(const LockdownError& e) { check(!e.display().empty()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t options = data[0];
  auto owned = std::make_unique<MemoryTransport>(data[1] % 16);
  // All replies form one run with no time-outs; the end of file after them stops a client that
  // still wants more.
  owned->then_bytes({data + 2, data + size});
  owned->then_eof();

  lk::wire::CancelToken token;
  auto client = LockdownClient::query_type(std::move(owned), 7, token);
  // check_error returns void, so the comma supplies the 0 to return. Without a client no later
  // request can be made.
  if (!client) return check_error(client.error()), 0;

  lk::lockdown::PairRecord record;
  record.host_id = "HOST";
  record.system_buid = "BUID";
  record.escrow_bag = lk::base::SecretBytes{1, 2, 3};
  // Bits 0 and 1 of the options are used here, bits 2 and 3 for the refusals below: 13 (binary
  // 1101) gives a working TLS switch, TLS not required and 3 refusals.
  PassThroughTls tls((options & 1) != 0, (options & 2) != 0);
  auto session = client->start_session(record, tls, token);
  if (!session) check_error(session.error());
  // A failed session does not end the run: the requests below must also cope with a client that
  // has none. The flag records which case the later checks apply to.
  const bool in_session = session.has_value();

  const auto deadline = lk::wire::deadline_after(std::chrono::seconds(10));
  auto values = client->get_value(std::nullopt, std::nullopt, deadline, token);
  if (!values) {
    check_error(values.error());
  } else if (*values) {
    // An absent value, or one that is no dictionary, is a legal answer and is passed over.
    if (const auto* dict = (*values)->as_dictionary()) {
      auto facts = LockdownClient::read_device_info(*dict, in_session);
      for (const std::string* text :
           {&facts.name, &facts.product_type, &facts.product_version, &facts.build_version,
            &facts.device_class, &facts.unique_device_id}) {
        check_clean(*text);
      }
      if (facts.serial_number) check_clean(*facts.serial_number);
      // Outside a session the serial number and the password state must stay unset, even if the
      // device's dictionary holds them.
      check(in_session || (!facts.serial_number && !facts.password_protected));
      (void)lk::base::describe_string(facts);
    }
  }
  auto domain = client->get_value(lk::lockdown::kBackupDomain, std::nullopt, deadline, token);
  if (!domain) {
    check_error(domain.error());
  } else {
    // A missing value and one of another type both become null, which read_backup_encryption has
    // to accept.
    const auto* dict = *domain ? (*domain)->as_dictionary() : nullptr;
    auto encryption = LockdownClient::read_backup_encryption(dict);
    // A source is named exactly when the state is known: neither a known state without a source
    // nor a source beside Unknown may come out.
    check(encryption.source.has_value() ==
          (encryption.state != lk::lockdown::EncryptionState::Unknown));
    (void)lk::base::describe_string(encryption);
  }

  ServicePorts ports((options >> 2) & 3);
  auto service = client->start_service(ports, 7, lk::lockdown::kBackupService, record, tls, token);
  if (service) {
    check(service->transport != nullptr);
    check(service->service == lk::lockdown::kBackupService);
  } else {
    check_error(service.error());
  }
  (void)lk::base::describe_string(*client);
  (void)std::move(*client).stop_session();
  return 0;
}
