// The backup folder's formats as the engine reads them while it serves the
// device: device paths checked and classified, the uploaded Status.plist and
// Manifest.plist read, the final result of the device interpreted, and
// Info.plist produced.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/backup/engine/ports.hpp"
#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/journal/profile.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/wire/plist.hpp"

namespace lk::backup::live {

// The pure operations behind the formats port; each is usable on its own.
[[nodiscard]] Result<DevicePath, store::PathRefusal> map_device_path(std::string_view path,
                                                                     std::string_view udid);
[[nodiscard]] Result<FinalResult, std::string> read_final_result(
    const wire::plist::Dictionary &arguments);
[[nodiscard]] Result<store::StatusPlist, std::string> read_status_plist(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<bool, std::string> read_manifest_plist(std::span<const std::uint8_t> bytes);
// None for InfoMode::None; else the XML property list, or the writer's error
// text.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>, std::string> write_info_plist(
    InfoMode mode, const InfoPlistFacts &facts);

class LiveFormats final : public FormatsPort {
 public:
  LiveFormats(std::string udid, InfoMode info_mode)
      : udid_(std::move(udid)), info_mode_(info_mode) {}

  base::FmtResult describe(base::Formatter &f) const override;
  [[nodiscard]] Result<DevicePath, store::PathRefusal> map_device_path(
      std::string_view device_path) const override {
    return live::map_device_path(device_path, udid_);
  }
  [[nodiscard]] std::optional<ScreeningCategory> classify_path(
      std::string_view device_path, std::string_view host_path) const override;
  [[nodiscard]] Result<store::StatusPlist, std::string> read_status_plist(
      std::span<const std::uint8_t> bytes) const override {
    return live::read_status_plist(bytes);
  }
  [[nodiscard]] Result<bool, std::string> read_manifest_plist(
      std::span<const std::uint8_t> bytes) const override {
    return live::read_manifest_plist(bytes);
  }
  [[nodiscard]] Result<FinalResult, std::string> read_final_result(
      const wire::plist::Dictionary &message) const override {
    return live::read_final_result(message);
  }
  [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>, std::string> write_info_plist(
      const InfoPlistFacts &facts) const override {
    return live::write_info_plist(info_mode_, facts);
  }

 private:
  store::Profile profile_;
  std::string udid_;
  InfoMode info_mode_;
};

}  // namespace lk::backup::live
