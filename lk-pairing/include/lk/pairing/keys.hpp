// The key material of a new pair record: a root and a host RSA key pair, a self-signed root
// certificate, host and device certificates signed by the root key, and a fresh HostID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"
#include "lk/base/time.hpp"
#include "lk/lockdown/pair_record.hpp"
#include "lk/pairing/error.hpp"

namespace lk::pairing {

enum class PairKeyRole : std::uint8_t { Root, Host };

// Hands out the private key of one role of a new record as PEM ("PRIVATE KEY" or
// "RSA PRIVATE KEY"); it must be RSA of at least 2048 bits. Generating two RSA keys dominates
// the time of every test that pairs, so tests hand in keys made once; without a source the
// keys are generated.
using PairKeySource = std::function<Result<base::SecretBytes, PairingError>(PairKeyRole)>;

// Makes the new record from the device's "DevicePublicKey" (PEM, as text or data bytes; PKCS#1
// "RSA PUBLIC KEY" or SubjectPublicKeyInfo "PUBLIC KEY"), the host's BUID and the current
// system time. The record has every key and certificate, the HostID and the BUID; no escrow
// bag and no WiFi address. Two RSA-2048 generations make this take a while; it ignores
// cancellation.
[[nodiscard]] Result<lockdown::PairRecord, PairingError> build_pair_certificates(
    std::span<const std::uint8_t> device_public_key, std::string_view system_buid,
    base::SystemTime now, const PairKeySource& keys = {});

// Fills a buffer from a random source; false when the source failed.
using RandomFill = bool (*)(void* out, std::size_t size);

// A random version-4 UUID in upper-case 8-4-4-4-12 form. A failing source is KeyGeneration:
// a HostID must never be predictable.
[[nodiscard]] Result<std::string, PairingError> new_host_id(RandomFill fill = nullptr);

// The validity of all three certificates, in Unix seconds: notBefore is one day before `now`
// (whole seconds), notAfter 3,650 days after notBefore.
struct PairValidity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

// Refuses a clock before 1970 and times that a certificate cannot carry (Certificate).
[[nodiscard]] Result<PairValidity, PairingError> pair_validity(base::SystemTime now);

// "certificate validity: {}", naming the DER byte when the encoder gave one.
[[nodiscard]] PairingError validity_error_text(std::string_view encoder_text,
                                               std::ptrdiff_t der_position = -1);

}  // namespace lk::pairing
