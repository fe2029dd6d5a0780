// The pieces a pairing is made of: the device's WiFi address, the Pair request, reading the
// device's answer, the escrow bag, saving the new record through usbmuxd with a bounded retry,
// a cancellable pause, and releases that wipe secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"
#include "lk/lockdown/client.hpp"
#include "lk/lockdown/error.hpp"
#include "lk/lockdown/mux_port.hpp"
#include "lk/lockdown/pair_record.hpp"
#include "lk/pairing/error.hpp"
#include "lk/pairing/outcome.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/plist.hpp"

namespace lk::pairing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kFlowTarget = "lk_pairing::flow";
inline constexpr std::string_view kRefusedDetail = "the device refused the pairing";
// Deadline of each lockdown exchange of the pairing pieces and of one Pair attempt.
inline constexpr std::chrono::seconds kExchangeTimeout{10};
inline constexpr int kSaveAttempts = 3;
inline constexpr std::chrono::milliseconds kSavePause{500};
// wait_until_deadline looks at the token at least this often.
inline constexpr std::chrono::milliseconds kWaitSlice{50};

// "WiFiAddress" (no domain) as bytes; none when the device has none or gives another kind.
[[nodiscard]] Result<std::optional<Bytes>, PairingError> query_wifi_address(
    lockdown::LockdownClient& client, const wire::CancelToken& token);

// The bytes as text when they are valid UTF-8.
[[nodiscard]] std::optional<std::string> wifi_address_text(std::span<const std::uint8_t> bytes);

// The Pair request for the new record: its certificates, HostID and SystemBUID, never a
// private key, the escrow bag or the WiFi address. "HostName" only for a non-empty name.
// Nothing is sent; each attempt sends a copy.
[[nodiscard]] wire::plist::Dictionary send_pair_request(const lockdown::PairRecord& record,
                                                        std::optional<std::string_view> host_name);
[[nodiscard]] inline wire::plist::Dictionary build_pair_request(
    const lockdown::PairRecord& record, std::optional<std::string_view> host_name) {
  return send_pair_request(record, host_name);
}

// The device's answer to one Pair request, as the pairing reads it: none when the device
// accepted; DialogPending or PasscodeRequired while it waits for its user; Denied; Failed
// with the device's error name for any other refusal. Any failure that is not the device's
// refusal (transport, deadline, an unfit reply) is the Lockdown error.
[[nodiscard]] Result<std::optional<PairingOutcome>, PairingError> read_pair_answer(
    const Result<wire::plist::Dictionary, lockdown::LockdownError>& answer);

// The answer's "EscrowBag" entry, whatever its kind.
[[nodiscard]] const wire::plist::Value* get_escrow_bag(const wire::plist::Dictionary& answer);
// A copy of the escrow bag when the entry is data with at least one byte.
[[nodiscard]] std::optional<base::SecretBytes> escrow_bag_bytes(
    const wire::plist::Dictionary& answer);

// The record as usbmuxd keeps it: an XML property list in the saved-record key order.
// The result is wiped when released.
[[nodiscard]] Result<base::SecretBytes, PairingError> saved_pair_record_bytes(
    const lockdown::PairRecord& record);

// Pauses between save attempts; wait_until_deadline unless a test puts its own.
using SaveWait =
    std::function<Result<void, PairingError>(std::chrono::nanoseconds, const wire::CancelToken&)>;

// SavePairRecord, up to three attempts 0.5 s apart. A device that is gone, a usbmuxd that
// went away and a cancelled token end it at once (Usbmux); the third failure is SaveFailed.
[[nodiscard]] Result<void, PairingError> save_new_pair_record(
    const lockdown::MuxPort& mux, std::string_view udid, std::uint32_t device_id,
    const lockdown::PairRecord& record, const wire::CancelToken& token, const SaveWait& wait = {});

// Success once `duration` has passed; the transport's cancellation (inside Lockdown) as soon
// as the token is cancelled, also for a zero duration.
[[nodiscard]] Result<void, PairingError> wait_until_deadline(std::chrono::nanoseconds duration,
                                                             const wire::CancelToken& token);

// Releases that overwrite the secrets with zeros first.
void drop_pairing_secrets(lockdown::PairRecord&& record);
void drop_pairing_secrets(std::optional<lockdown::PairRecord>& record);
void drop_zeroized_buffer(std::optional<Bytes>& buffer);
void drop_zeroized_buffer(std::optional<base::SecretBytes>& buffer);

}  // namespace lk::pairing
