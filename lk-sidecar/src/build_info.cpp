/*
 * Tells which build is running, as separate fields and as the single line of text for a version
 * query.
 */
#include "lk/sidecar/build_info.hpp"

#include "lk/base/time.hpp"
#include "lk_build_info.hpp"

namespace lk::sidecar {

namespace {
// Chosen by the preprocessor, so it names the platform compiled for, not the machine it runs on.
constexpr const char* kTarget =
#if defined(__x86_64__) && defined(__linux__)
    "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__) && defined(__linux__)
    "aarch64-unknown-linux-gnu";
#elif defined(_WIN64)
    "x86_64-pc-windows-msvc";
#else
    "unknown";
#endif
}  // namespace

BuildInfo build_info() {
  // The time comes from a build constant in Unix seconds, so repeated calls agree.
  return BuildInfo{"0.1.0", LK_GIT_COMMIT, kTarget,
                   base::format_timestamp(base::SystemTime::from_unix_seconds(LK_BUILD_EPOCH))};
}

std::string version_line() {
  BuildInfo b = build_info();
  return "morvel " + b.version + " (" + b.commit + ", " + b.target + ", protocol " + std::to_string(kProtocolMajor) +
         "." + std::to_string(kProtocolMinor) + ")";
}

}  // namespace lk::sidecar
