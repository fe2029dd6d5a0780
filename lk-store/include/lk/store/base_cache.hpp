// What is remembered about validated bases, shared by every run of the process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "lk/base/describe.hpp"
#include "lk/base/sync.hpp"

namespace lk::store {

class BaseCache {
 public:
  struct Counts {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };

  [[nodiscard]] Counts counts() const {
    auto s = state_.lock();
    return {s->hits, s->misses};
  }

  base::FmtResult describe(base::Formatter& f) const {
    return base::DebugStruct(f, "BaseCache").field("inner", state_).finish();
  }

 private:
  struct State {
    std::map<std::string, std::string> entries;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    base::FmtResult describe(base::Formatter& f) const {
      return base::DebugStruct(f, "State")
          .field("entries", entries)
          .field("hits", hits)
          .field("misses", misses)
          .finish();
    }
  };
  base::Mutex<State> state_;
};

}  // namespace lk::store
