// The DeviceLink serve loop: after the Backup request the device drives the
// backup with requests that are answered one at a time until its final result.
#pragma once

#include "lk/backup/engine/serve_context.hpp"
#include "lk/devicelink/message.hpp"

namespace lk::backup {

// Serves until a step other than Continue; the context keeps its counters and
// flags for the caller.
[[nodiscard]] ServeStep serve_device_link(ServeContext& ctx,
                                          devicelink::DeviceLinkChannel& channel);

[[nodiscard]] ServeStep serve_message(ServeContext& ctx, devicelink::DeviceLinkChannel& channel,
                                      devicelink::DlMessage message);

}  // namespace lk::backup
