// The backend: the one way the request handlers reach usbmuxd, devices, the store and the
// backup engine. RealBackend joins them to the lower components.
#pragma once

#include <memory>
#include <string>

#include "lk/base/describe.hpp"
#include "lk/base/sync.hpp"
#include "lk/store/base_cache.hpp"
#include "lk/store/fs.hpp"
#include "lk/usbmux/config.hpp"

namespace lk::sidecar {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::FmtResult describe(base::Formatter& f) const = 0;
};

class RealBackend final : public Backend {
 public:
  RealBackend(usbmux::MuxConfig mux, std::shared_ptr<store::StoreFs> fs, std::string engine_version,
              std::shared_ptr<store::BaseCache> base_cache)
      : mux_(std::move(mux)), fs_(std::move(fs)), engine_version_(std::move(engine_version)),
        base_cache_(std::move(base_cache)) {}

  // A copy of the current usbmuxd settings, so a later endpoint change reaches only later work.
  [[nodiscard]] usbmux::MuxConfig mux_config() const {
    return mux_.read([](const usbmux::MuxConfig& c) { return c; });
  }
  void set_mux_endpoint(wire::Endpoint endpoint) {
    mux_.write([&](usbmux::MuxConfig& c) { c.endpoint = std::move(endpoint); });
  }
  [[nodiscard]] const std::string& engine_version() const { return engine_version_; }

  base::FmtResult describe(base::Formatter& f) const override {
    return base::DebugStruct(f, "RealBackend")
        .field("mux", mux_)
        .field("fs", base::DescribeWith{[&](base::Formatter& g) { return fs_->describe(g); }})
        .field("engine_version", engine_version_)
        .field("base_cache", base_cache_)
        .finish();
  }

 private:
  base::RwLock<usbmux::MuxConfig> mux_;
  std::shared_ptr<store::StoreFs> fs_;
  std::string engine_version_;
  std::shared_ptr<store::BaseCache> base_cache_;
};

}  // namespace lk::sidecar
