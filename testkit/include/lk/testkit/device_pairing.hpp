// Pairing on the simulated device: the answers a test scripts for Pair requests, the escrow
// bag an acceptance carries, and the device's public key as it reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lk/testkit/device_keys.hpp"
#include "lk/wire/plist.hpp"

namespace lk::testkit {

// The escrow bag that an acceptance carries unless the test names another.
[[nodiscard]] const std::vector<std::uint8_t>& sim_escrow_bag();

// The answer to one Pair request that passed the device's checks.
struct PairAnswer {
  std::optional<std::string> error;              // a lockdown error name; none accepts
  std::optional<wire::plist::Value> escrow_bag;  // sent with an acceptance; none: sim_escrow_bag()
  bool omit_escrow_bag = false;

  [[nodiscard]] static PairAnswer accept() { return {}; }
  [[nodiscard]] static PairAnswer accept_with_bag(wire::plist::Value bag) {
    PairAnswer a;
    a.escrow_bag = std::move(bag);
    return a;
  }
  [[nodiscard]] static PairAnswer refuse(std::string error) {
    PairAnswer a;
    a.error = std::move(error);
    return a;
  }
};

// "DevicePublicKey" as the device reports it: its key's PKCS#1 "RSA PUBLIC KEY" PEM text.
[[nodiscard]] std::vector<std::uint8_t> device_public_key_pem(const KeyPair& device);

}  // namespace lk::testkit
