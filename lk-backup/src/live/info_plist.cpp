// Info.plist for a snapshot: the device's facts in the fixed key order of the
// run's mode.
#include <array>

#include "lk/backup/live/live_formats.hpp"
#include "lk/base/platform.hpp"

namespace lk::backup::live {

Result<std::optional<std::vector<std::uint8_t>>, std::string> write_info_plist(
    InfoMode mode, const InfoPlistFacts &input) {
  using wire::plist::Array;
  using wire::plist::Dictionary;
  using wire::plist::Value;
  if (mode == InfoMode::None) return std::optional<std::vector<std::uint8_t>>{};
  const bool full = mode == InfoMode::Full;
  Dictionary d;
  if (full) d.insert_or_assign("Applications", Dictionary{});
  d.insert_or_assign("Build Version", input.build_version);
  d.insert_or_assign("Device Name", input.device_name);
  d.insert_or_assign("Display Name", input.device_name);
  d.insert_or_assign("GUID", input.guid);
  if (full) d.insert_or_assign("Installed Applications", Array{});
  d.insert_or_assign("Last Backup Date",
                     wire::plist::Date::from_system_time(base::SystemTime{input.last_backup_date}));
  d.insert_or_assign("Product Type", input.product_type);
  d.insert_or_assign("Product Version", input.product_version);
  if (input.serial_number) d.insert_or_assign("Serial Number", *input.serial_number);
  d.insert_or_assign("Target Identifier", input.target_identifier);
  d.insert_or_assign("Target Type", "Device");
  std::string unique = input.target_identifier;
  for (auto &c : unique) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  d.insert_or_assign("Unique Identifier", std::move(unique));
  if (full) {
    d.insert_or_assign("iTunes Files", Dictionary{});
    d.insert_or_assign("iTunes Settings", Dictionary{});
  }
  d.insert_or_assign("iTunes Version", "10.0.1");
  auto xml = wire::encode_plist_xml(Value(std::move(d)));
  if (!xml) return tl::unexpected(wire::format_plist_error(xml.error()));
  return std::optional<std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>(xml->begin(), xml->end()));
}

std::optional<std::string> new_info_guid() {
  std::array<std::uint8_t, 16> b{};
  if (!base::random_bytes(b.data(), b.size())) return std::nullopt;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  for (auto v : b) {
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0x0F]);
  }
  return out;
}

}  // namespace lk::backup::live
