// What the host keeps about its trust relationship with one device, as usbmuxd hands it out.
// The private keys and the escrow bag live in buffers that are wiped when released, and no
// rendering of a record shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"
#include "lk/lockdown/error.hpp"

namespace lk::lockdown {

using Bytes = std::vector<std::uint8_t>;

struct PairRecord {
  std::string host_id;  // never empty, no white space at either end
  std::optional<std::string> system_buid;
  Bytes host_certificate;          // PEM text as stored
  base::SecretBytes host_private_key;
  Bytes root_certificate;
  base::SecretBytes root_private_key;
  Bytes device_certificate;
  std::optional<base::SecretBytes> escrow_bag;  // never empty when present
  std::optional<std::string> wifi_mac_address;

  [[nodiscard]] bool has_host_pair() const {
    return !host_certificate.empty() && !host_private_key.empty();
  }
  [[nodiscard]] bool has_root_pair() const {
    return !root_certificate.empty() && !root_private_key.empty();
  }

  base::FmtResult describe(base::Formatter& f) const;
};

// The record's bytes (binary or XML property list, at most 64 MiB) to a checked record, or
// PairRecordUnusable with the reason.
[[nodiscard]] Result<PairRecord, LockdownError> parse_pair_record(std::span<const std::uint8_t> bytes);

}  // namespace lk::lockdown
