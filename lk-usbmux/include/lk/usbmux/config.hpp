// Where usbmuxd is and how long to wait for it. Every usbmux command and the device
// watcher work on a copy, so an endpoint changed later reaches only later operations.
#pragma once

#include <chrono>

#include "lk/base/describe.hpp"
#include "lk/wire/endpoint.hpp"

namespace lk::usbmux {

struct MuxConfig {
  wire::Endpoint endpoint = wire::Endpoint::default_usbmuxd();
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds reply_timeout{5000};

  base::FmtResult describe(base::Formatter& f) const;
};

}  // namespace lk::usbmux
