// Pair records from usbmuxd: parsing must never crash, and whatever parses keeps its
// promises (a trimmed, non-empty HostID, a complete key pair, no trailing zero bytes).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lk/lockdown/pair_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = lk::lockdown::parse_pair_record(std::span<const std::uint8_t>(data, size));
  if (!r) {
    if (r.error().kind() != lk::lockdown::LockdownError::Kind::PairRecordUnusable) std::abort();
    return 0;
  }
  if (r->host_id.empty() || r->host_id.front() == ' ' || r->host_id.back() == ' ') std::abort();
  if (!r->has_host_pair() && !r->has_root_pair()) std::abort();
  if (!r->host_certificate.empty() && r->host_certificate.back() == 0) std::abort();
  if (r->escrow_bag && r->escrow_bag->empty()) std::abort();
  (void)lk::base::describe_string(*r);
  return 0;
}
