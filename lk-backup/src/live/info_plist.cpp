// Info.plist for a snapshot: the device's facts in the fixed key order of the
// run's mode.

#include "lk/backup/live/live_formats.hpp"

namespace lk::backup::live {

// Builds the dictionary, then encodes it as XML bytes; an encoding failure comes back as text.
Result<std::optional<std::vector<std::uint8_t>>, std::string> write_info_plist(
    InfoMode mode, const InfoPlistFacts& input) {
  using wire::plist::Array;
  using wire::plist::Dictionary;
  using wire::plist::Value;
  // No file wanted is a success with an empty optional, not an error.
  if (mode == InfoMode::None) return std::optional<std::vector<std::uint8_t>>{};
  const bool full = mode == InfoMode::Full;
  Dictionary d;
  if (full) d.insert_or_assign("Applications", Dictionary{});
  // Keys go in by byte order, where the lower-case "iTunes" keys follow "Unique Identifier"; put a
  // new key in its sorted place.
  d.insert_or_assign("Build Version", input.build_version);
  d.insert_or_assign("Device Name", input.device_name);
  d.insert_or_assign("Display Name", input.device_name);
  d.insert_or_assign("GUID", input.guid);
  if (full) d.insert_or_assign("Installed Applications", Array{});
  d.insert_or_assign("Last Backup Date",
                     wire::plist::Date::from_system_time(base::SystemTime{input.last_backup_date}));
  d.insert_or_assign("Product Type", input.product_type);
  d.insert_or_assign("Product Version", input.product_version);
  // Without a serial number the key is left out rather than written empty.
  if (input.serial_number) d.insert_or_assign("Serial Number", *input.serial_number);
  d.insert_or_assign("Target Identifier", input.target_identifier);
  d.insert_or_assign("Target Type", "Device");
  std::string unique = input.target_identifier;
  for (auto& c : unique) {
    // Changes ASCII letters only, whatever the locale: "00ab-1f" becomes "00AB-1F", with digits
    // and dashes kept. Target Identifier above keeps the spelling it was given.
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

}  // namespace lk::backup::live
