// What the program was built from, for the version line and the hello reply.
#pragma once

#include <cstdint>
#include <string>

#include "lk/base/describe.hpp"

namespace lk::sidecar {

inline constexpr std::uint32_t kProtocolMajor = 1;
inline constexpr std::uint32_t kProtocolMinor = 2;

struct BuildInfo {
  std::string version;  // "0.1.0"
  std::string commit;   // 40 lower-case hex digits
  std::string target;   // the platform built for
  std::string built;    // timestamp text of the build, whole seconds

  base::FmtResult describe(base::Formatter& f) const {
    return base::DebugStruct(f, "BuildInfo")
        .field("version", version)
        .field("commit", commit)
        .field("target", target)
        .field("built", built)
        .finish();
  }
};

[[nodiscard]] BuildInfo build_info();

// "morvel 0.1.0 (<commit>, <target>, protocol 1.2)"
[[nodiscard]] std::string version_line();

}  // namespace lk::sidecar
