// The parsed command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// A Windows command line split into its arguments, the program's name first, by the rules
// the C runtime and the system follow: the name runs to the next quote when it starts with
// one, else to the first space or tab; after it, spaces and tabs outside quotes separate
// arguments, a quote opens or closes a quoted part, two quotes inside one give a literal
// quote, and 2n backslashes before a quote give n backslashes (2n+1: n and a literal quote);
// backslashes before anything else are literal.
[[nodiscard]] std::vector<std::u16string> split_windows_command_line(std::u16string_view line);

// The arguments after the program's name; the error is the refusal message.
[[nodiscard]] Result<SidecarConfig, std::string> parse_command_line(const std::vector<std::string>& args);

}  // namespace lk::sidecar
