// The parsed command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"

namespace lk::sidecar {

struct SidecarConfig {
  std::optional<std::string> usbmuxd;  // the "--usbmuxd" text, unchecked
  bool print_version = false;

  base::FmtResult describe(base::Formatter& f) const {
    return base::DebugStruct(f, "SidecarConfig").field("usbmuxd", usbmuxd).field("print_version", print_version).finish();
  }
};

// The arguments after the program's name; the error is the refusal message.
[[nodiscard]] Result<SidecarConfig, std::string> parse_command_line(const std::vector<std::string>& args);

}  // namespace lk::sidecar
