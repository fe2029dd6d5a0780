// The store's file-system interface: every write to and listing of the destination goes
// through it, so tests can inject faults. OsFs is the operating system's implementation.
#pragma once

#include <memory>

#include "lk/base/describe.hpp"

namespace lk::store {

class StoreFs {
 public:
  virtual ~StoreFs() = default;
  virtual base::FmtResult describe(base::Formatter& f) const = 0;
};

// Holds no state; making it cannot fail.
class OsFs final : public StoreFs {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("OsFs"); }
};

}  // namespace lk::store
