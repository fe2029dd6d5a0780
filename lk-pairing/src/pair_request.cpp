/*
 * Carries out the exchanges around a pairing: it builds the Pair request, turns the device's
 * answer into an outcome, stores the finished record through the mux and wipes secrets afterwards.
 * send_pair_request and saved_pair_record_bytes both turn a PairRecord into a dictionary, but only
 * the saved form holds the private keys and the escrow bag. Saving retries with pauses, and a
 * cancel token can end both the saving and the waiting.
 */
#include "lk/pairing/pair_request.hpp"

#include <algorithm>
#include <thread>

#include "lk/base/log.hpp"
#include "lk/base/text.hpp"
#include "lk/wire/deadline.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::pairing {

using lockdown::LockdownError;
using lockdown::LockdownErrorCode;
using lockdown::PairRecord;
using wire::plist::Data;
using wire::plist::Dictionary;
using wire::plist::Value;

namespace {

Data data_of(std::span<const std::uint8_t> bytes) { return Data(bytes.begin(), bytes.end()); }

// A lost device shows up either as the mux's own BadDevice or as a disconnect in the transport
// below it. save_new_pair_record gives up on both, since another try cannot succeed.
bool device_is_gone(const usbmux::MuxError& e) {
  if (e.kind() == usbmux::MuxError::Kind::BadDevice) return true;
  const wire::TransportError* t = e.transport_error();
  return t != nullptr && wire::is_disconnect(*t);
}

// Wraps a cancelled wait as a transport cancellation, the form a cancelled lockdown exchange would
// take.
PairingError cancelled() {
  return PairingError::from_lockdown(LockdownError::transport(wire::TransportError::cancelled()));
}

}  // namespace

Result<std::optional<Bytes>, PairingError> query_wifi_address(lockdown::LockdownClient& client,
                                                              const wire::CancelToken& token) {
  auto value =
      client.get_value(std::nullopt, "WiFiAddress", wire::deadline_after(kExchangeTimeout), token);
  if (!value) return lk::make_unexpected(PairingError::from_lockdown(std::move(value.error())));
  // A missing value is a success with nothing in it, not an error.
  if (!*value) return std::optional<Bytes>();
  // The address is accepted as a string or as raw data; a value of another type counts as absent.
  if (const std::string* s = (*value)->as_string()) {
    return std::optional<Bytes>(Bytes(s->begin(), s->end()));
  }
  if (const Data* d = (*value)->as_data()) return std::optional<Bytes>(*d);
  return std::optional<Bytes>();
}

std::optional<std::string> wifi_address_text(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Bytes that are not valid UTF-8 give no text at all, not a repaired string.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

Dictionary send_pair_request(const PairRecord& record, std::optional<std::string_view> host_name) {
  // The device gets the certificates and identifiers only; the host and root private keys stay out
  // of the request.
  Dictionary pair_record;
  pair_record.insert_or_assign("DeviceCertificate", Value(data_of(record.device_certificate)));
  pair_record.insert_or_assign("HostCertificate", Value(data_of(record.host_certificate)));
  pair_record.insert_or_assign("RootCertificate", Value(data_of(record.root_certificate)));
  pair_record.insert_or_assign("HostID", Value(record.host_id));
  if (record.system_buid) pair_record.insert_or_assign("SystemBUID", Value(*record.system_buid));

  Dictionary request;
  request.insert_or_assign("Label", Value(lockdown::kLabel));
  request.insert_or_assign("Request", Value("Pair"));
  request.insert_or_assign("PairRecord", Value(std::move(pair_record)));
  request.insert_or_assign("ProtocolVersion", Value("2"));
  request.insert_or_assign("PairingOptions",
                           Value(Dictionary{{"ExtendedPairingErrors", Value(true)}}));
  // A missing and an empty host name are treated alike: the key is left out.
  if (host_name && !host_name->empty()) request.insert_or_assign("HostName", Value(*host_name));
  return request;
}

// There are three results: an error when the exchange itself failed, an outcome when the device
// answered with an error, and an empty optional when it accepted, leaving the caller to read the
// answer.
Result<std::optional<PairingOutcome>, PairingError> read_pair_answer(
    const Result<Dictionary, LockdownError>& answer) {
  if (answer) return std::optional<PairingOutcome>();
  const LockdownError& e = answer.error();
  const LockdownError::Device* device = e.device_error();
  if (device == nullptr) return lk::make_unexpected(PairingError::from_lockdown(e));
  switch (device->code) {
    case LockdownErrorCode::PasswordProtected:
      return std::optional(PairingOutcome::passcode_required());
    case LockdownErrorCode::PairingDialogResponsePending:
      return std::optional(PairingOutcome::dialog_pending());
    case LockdownErrorCode::UserDeniedPairing:
      return std::optional(PairingOutcome::denied());
    // Other device errors become a Failed outcome that keeps the device's own error name.
    default:
      return std::optional(failed_outcome(kRefusedDetail, device->error));
  }
}

const Value* get_escrow_bag(const Dictionary& answer) { return answer.find("EscrowBag"); }

std::optional<base::SecretBytes> escrow_bag_bytes(const Dictionary& answer) {
  const Value* bag = get_escrow_bag(answer);
  const Data* data = bag != nullptr ? bag->as_data() : nullptr;
  // An empty bag counts as no bag, so callers never receive a zero-length secret.
  if (data == nullptr || data->empty()) return std::nullopt;
  return base::SecretBytes(data->begin(), data->end());
}

Result<base::SecretBytes, PairingError> saved_pair_record_bytes(const PairRecord& record) {
  Dictionary d;
  auto put = [&](std::string key, std::span<const std::uint8_t> bytes) {
    // Empty fields are left out, so a reader finds the key missing and not an empty value.
    if (!bytes.empty()) d.insert_or_assign(std::move(key), Value(data_of(bytes)));
  };
  put("DeviceCertificate", record.device_certificate);
  put("HostCertificate", record.host_certificate);
  put("HostPrivateKey", record.host_private_key);
  put("RootCertificate", record.root_certificate);
  put("RootPrivateKey", record.root_private_key);
  d.insert_or_assign("HostID", Value(record.host_id));
  if (record.system_buid) d.insert_or_assign("SystemBUID", Value(*record.system_buid));
  if (record.escrow_bag) d.insert_or_assign("EscrowBag", Value(data_of(*record.escrow_bag)));
  if (record.wifi_mac_address)
    d.insert_or_assign("WiFiMACAddress", Value(*record.wifi_mac_address));

  Value root(std::move(d));
  auto xml = wire::encode_plist_xml_sensitive(root);
  // The tree holds plain copies of the private keys. Wiping it before the result is tested covers
  // the failure path as well.
  root.wipe();
  if (!xml) {
    return lk::make_unexpected(
        PairingError::from_lockdown(LockdownError::plist(std::move(xml.error()))));
  }
  return std::move(*xml);
}

Result<void, PairingError> save_new_pair_record(const lockdown::MuxPort& mux, std::string_view udid,
                                                std::uint32_t device_id, const PairRecord& record,
                                                const wire::CancelToken& token,
                                                const SaveWait& wait) {
  // Encoded once, so each attempt sends the same bytes.
  auto bytes = saved_pair_record_bytes(record);
  if (!bytes) return lk::make_unexpected(std::move(bytes.error()));
  for (int attempt = 1;; ++attempt) {
    auto saved = mux.save_pair_record(udid, device_id, *bytes, token);
    if (saved) return {};
    usbmux::MuxError& e = saved.error();
    if (device_is_gone(e) || token.is_cancelled()) {
      return lk::make_unexpected(PairingError::from_usbmux(std::move(e)));
    }
    // Tested before the pause, so the last failure returns at once: a limit of 3 would mean three
    // saves and two pauses.
    if (attempt >= kSaveAttempts)
      return lk::make_unexpected(PairingError::save_failed(std::move(e)));
    LK_DEBUG(kFlowTarget, "SavePairRecord failed; retrying", {"error", base::log::display(e)},
             {"tries", attempt});
    // A caller may supply its own wait; without one the real clock is used. A failed wait, such as
    // a cancelled one, ends the retries with its own error.
    auto paused = wait ? wait(kSavePause, token) : wait_until_deadline(kSavePause, token);
    if (!paused) return lk::make_unexpected(std::move(paused.error()));
  }
}

Result<void, PairingError> wait_until_deadline(std::chrono::nanoseconds duration,
                                               const wire::CancelToken& token) {
  // The saturating add keeps a huge duration from wrapping round to a deadline in the past.
  const base::Instant deadline = base::saturating_add(base::MonoClock::now(), duration);
  for (;;) {
    // Cancellation is tested before the deadline, so a cancelled token fails the wait even when
    // the duration is zero.
    if (token.is_cancelled()) return lk::make_unexpected(cancelled());
    const base::Instant now = base::MonoClock::now();
    if (now >= deadline) return {};
    // Sleeping in slices bounds how long a cancellation goes unnoticed. With a slice of 50 ms, a
    // wait of 120 ms would sleep about 50, 50 and 20 ms.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, kWaitSlice));
  }
}

void drop_pairing_secrets(PairRecord&& record) {
  // The keys and the escrow bag zero their whole capacity when freed, with `dropped`; the
  // rest is wiped too so that nothing of the record outlives it.
  PairRecord dropped = std::move(record);
  for (Bytes* b :
       {&dropped.host_certificate, &dropped.root_certificate, &dropped.device_certificate}) {
    // The whole capacity is wiped, not just the size, because bytes past the end may still hold
    // earlier contents.
    base::secure_zero(b->data(), b->capacity());
  }
  base::wipe_string(dropped.host_id);
}

void drop_pairing_secrets(std::optional<PairRecord>& record) {
  if (record) drop_pairing_secrets(std::move(*record));
  // Moving out of the optional leaves it engaged with a moved-from record, so it must be reset
  // explicitly.
  record.reset();
}

void drop_zeroized_buffer(std::optional<Bytes>& buffer) {
  // The wipe has to precede the reset, which frees the memory.
  if (buffer) base::secure_zero(buffer->data(), buffer->capacity());
  buffer.reset();
}

// SecretBytes wipes itself when released, so resetting is enough here.
void drop_zeroized_buffer(std::optional<base::SecretBytes>& buffer) { buffer.reset(); }

}  // namespace lk::pairing
