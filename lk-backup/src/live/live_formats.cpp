#include "lk/backup/live/live_formats.hpp"

#include "lk/backup/format/manifest_format.hpp"
#include "lk/devicelink/error.hpp"
#include "lk/devicelink/mb2.hpp"

namespace lk::backup::live {

namespace {

bool is_snapshot_folder(std::string_view c) {
  if (c.size() != 8) return false;
  constexpr std::string_view kWord = "snapshot";
  for (std::size_t i = 0; i < 8; ++i) {
    char ch = c[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kWord[i]) return false;
  }
  return true;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_blob_folder(std::string_view c) { return c.size() == 2 && is_hex(c[0]) && is_hex(c[1]); }

ItemKind classify(const std::vector<std::string_view> &c) {
  switch (c.size()) {
    case 0:
      return ItemKind::root();
    case 1:
      if (auto m = store::metadata_file_kind(c[0])) return ItemKind::metadata_file(*m, false);
      if (is_snapshot_folder(c[0]) || is_blob_folder(c[0])) return ItemKind::folder();
      return ItemKind::other();
    case 2:
      if (is_snapshot_folder(c[0])) {
        if (auto m = store::metadata_file_kind(c[1])) return ItemKind::metadata_file(*m, true);
        if (is_blob_folder(c[1])) return ItemKind::folder();
        return ItemKind::other();
      }
      if (auto id = store::parse_blob_path(c[0], c[1])) return ItemKind::blob(*id, false);
      return ItemKind::other();
    case 3:
      if (is_snapshot_folder(c[0])) {
        if (auto id = store::parse_blob_path(c[1], c[2])) return ItemKind::blob(*id, true);
      }
      return ItemKind::other();
    default:
      return ItemKind::other();
  }
}

}  // namespace

base::FmtResult LiveFormats::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "LiveFormats")
      .field("profile", profile_)
      .field("udid", udid_)
      .field("info_mode", info_mode_)
      .finish();
}

std::optional<ScreeningCategory> LiveFormats::classify_path(std::string_view device_path,
                                                            std::string_view host_path) const {
  return store::classify_device_path(device_path, host_path);
}

Result<DevicePath, store::PathRefusal> map_device_path(std::string_view path,
                                                       std::string_view udid) {
  auto checked = store::check_device_path(path, udid);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  std::vector<std::string_view> components;
  std::string_view rest = *checked;
  bool first = true;
  while (true) {
    auto slash = rest.find('/');
    std::string_view c = rest.substr(0, slash);
    if (!first) components.push_back(c);
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  ItemKind kind = classify(components);
  return DevicePath{std::move(*checked), std::move(kind)};
}

Result<FinalResult, std::string> read_final_result(const wire::plist::Dictionary &arguments) {
  const auto *code = arguments.find("ErrorCode");
  std::optional<std::int64_t> value;
  if (code != nullptr) {
    if (auto i = code->as_integer()) value = i->as_i64();
  }
  if (!value) {
    return tl::unexpected(
        devicelink::DeviceLinkError::bad_arguments("DLMessageProcessMessage",
                                                   "the final result has no integer ErrorCode")
            .display());
  }
  FinalResult result;
  result.code = *value;
  const auto *description = arguments.find("ErrorDescription");
  if (description != nullptr) {
    if (const auto *text = description->as_string()) {
      result.description = *text;
      auto codes = devicelink::parse_mb_error_codes(*text);
      if (!codes.empty()) codes.erase(codes.begin());
      result.domain_codes = std::move(codes);
    }
  }
  return result;
}

Result<store::StatusPlist, std::string> read_status_plist(std::span<const std::uint8_t> bytes) {
  auto parsed = backup::parse_status_plist(bytes);
  if (!parsed) return tl::unexpected(parsed.error().display());
  return std::move(*parsed);
}

Result<bool, std::string> read_manifest_plist(std::span<const std::uint8_t> bytes) {
  auto parsed = backup::parse_manifest_plist(bytes);
  if (!parsed) return tl::unexpected(parsed.error().display());
  return parsed->is_encrypted;
}

}  // namespace lk::backup::live
