#include "lk/usbmux/config.hpp"

namespace lk::usbmux {

namespace {
// Whole seconds where they are whole (2s, 250ms): the settings read as a person writes them.
struct DurationView {
  std::chrono::milliseconds d;
  base::FmtResult describe(base::Formatter& f) const {
    auto ms = d.count();
    if (ms % 1000 == 0) return f.write(std::to_string(ms / 1000) + "s");
    return f.write(std::to_string(ms) + "ms");
  }
};
}  // namespace

base::FmtResult MuxConfig::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "MuxConfig")
      .field("endpoint", endpoint)
      .field("connect_timeout", DurationView{connect_timeout})
      .field("reply_timeout", DurationView{reply_timeout})
      .finish();
}

}  // namespace lk::usbmux
