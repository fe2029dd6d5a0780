// The registry of attached devices, kept current by the device watch.
#pragma once

#include <memory>

#include "lk/base/sync.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/stdio.hpp"

namespace lk::sidecar {

class DeviceRegistry {
 public:
  explicit DeviceRegistry(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  // The output sink can be set once; false when it was set already.
  bool set_sink(EventSink sink) { return sink_.set(std::move(sink)); }
  [[nodiscard]] const EventSink* sink() const { return sink_.get(); }
  [[nodiscard]] Backend& backend() const { return *backend_; }

  base::FmtResult describe(base::Formatter& f) const {
    return base::DebugStruct(f, "DeviceRegistry")
        .field("inner", base::DescribeWith{[&](base::Formatter& g) {
                 return base::DebugStruct(g, "Inner")
                     .field("backend", base::DescribeWith{[&](base::Formatter& h) { return backend_->describe(h); }})
                     .field("sink", sink_)
                     .finish();
               }})
        .finish();
  }

 private:
  std::shared_ptr<Backend> backend_;
  base::OnceLock<EventSink> sink_;
};

}  // namespace lk::sidecar
