#include "lk/sidecar/config.hpp"

#include "lk/base/text.hpp"

namespace lk::sidecar {

Result<SidecarConfig, std::string> parse_command_line(const std::vector<std::string>& args) {
  SidecarConfig cfg;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--stdio") continue;
    if (a == "--version") {
      cfg.print_version = true;
    } else if (a == "--usbmuxd") {
      if (i + 1 >= args.size()) return make_unexpected(std::string("--usbmuxd needs a value"));
      cfg.usbmuxd = args[++i];
    } else {
      return make_unexpected("unknown argument " + base::quoted(a));
    }
  }
  return cfg;
}

}  // namespace lk::sidecar
