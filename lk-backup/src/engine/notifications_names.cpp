// The notification names the engine acts on, matched byte for byte.
#include <array>
#include <string_view>

#include "lk/backup/engine/notifications.hpp"

namespace lk::backup {
namespace {

struct NameRow {
  std::string_view name;
  DeviceNotification kind;
};

constexpr std::array<NameRow, 6> kNames{{
    {"com.apple.mobile.backup.domain_changed", DeviceNotification::DomainChanged},
    {"com.apple.itunes-client.syncCancelRequest", DeviceNotification::SyncCancel},
    {"com.apple.itunes-client.syncResumeRequest", DeviceNotification::SyncResume},
    {"com.apple.LocalAuthentication.ui.presented", DeviceNotification::PasscodePresented},
    {"com.apple.LocalAuthentication.ui.dismissed", DeviceNotification::PasscodeDismissed},
    {"com.apple.itunes-client.syncSuspendRequest", DeviceNotification::SyncSuspend},
}};

}  // namespace

std::optional<DeviceNotification> match_notification(std::string_view name) {
  // Only three lengths can match; anything else is settled without a compare.
  if (name.size() != 38 && name.size() != 41 && name.size() != 42) return std::nullopt;
  for (const auto& row : kNames)
    if (row.name.size() == name.size() && row.name == name) return row.kind;
  return std::nullopt;
}

}  // namespace lk::backup
