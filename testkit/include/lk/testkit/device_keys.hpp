// Keys and certificates of a simulated pairing, made when a fixture starts: a root and a host
// pair as the host keeps them, the device's own pair, and a second device key for tests of
// a device that is not the paired one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/secret.hpp"
#include "lk/wire/plist.hpp"

namespace lk::testkit {

struct KeyPair {
  std::string cert_pem;
  base::SecretString key_pem;  // PKCS#1 "RSA PRIVATE KEY" for RSA keys
};

enum class KeyKind : std::uint8_t { Rsa2048, EcP256 };

// A certificate for a fresh key, signed by `issuer` (self-signed without one). With a
// `shared_key` name an RSA key is that shared key (shared_keys.hpp) instead of a fresh one.
[[nodiscard]] KeyPair make_key_pair(const std::string& common_name, KeyKind kind,
                                    const KeyPair* issuer = nullptr,
                                    std::string_view shared_key = {});

struct DeviceIdentity {
  std::string udid = "00008030-001A2B3C4D5E6F70";
  std::string host_id = "5A1C6B43-0D6A-4F7A-9C51-3B7E2D9F8A10";
  std::string system_buid = "8C1D8D2E-11E5-4B0B-8D8A-9C3A2E7F6B01";
  std::vector<std::uint8_t> escrow_bag = {0xE5, 0xC0, 0xBA, 0x60};
  KeyPair root;
  KeyPair host;
  KeyPair device;
  KeyPair other_device;  // same subject, another key

  // The pair record as usbmuxd stores it.
  [[nodiscard]] wire::plist::Dictionary pair_record_dict() const;
  // Its XML property-list bytes.
  [[nodiscard]] std::vector<std::uint8_t> pair_record_bytes() const;
};

// RSA keys; made once per build (shared_keys.hpp), since generating them is slow.
[[nodiscard]] const DeviceIdentity& test_identity();
// A second, unrelated identity (other host and device keys), also made once.
[[nodiscard]] const DeviceIdentity& second_identity();

[[nodiscard]] std::vector<std::uint8_t> plist_xml_bytes(const wire::plist::Dictionary& d);

}  // namespace lk::testkit
