/*
 * Checks the build description field by field, then rebuilds the whole version line from its
 * commit and target, so a new version or protocol number must be changed here too.
 */
#include "lk/sidecar/build_info.hpp"

#include <gtest/gtest.h>

namespace lk::sidecar {
namespace {

TEST(BuildInfo, NamesThePlatformBuiltForInTheVersionLine) {
  BuildInfo b = build_info();
#if defined(_WIN64)
  EXPECT_EQ(b.target, "x86_64-pc-windows-msvc");
#elif defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(b.target, "x86_64-unknown-linux-gnu");
#endif
  EXPECT_EQ(b.version, "0.1.0");
  EXPECT_EQ(b.commit.size(), 40u);
  EXPECT_EQ(b.built.size(), 24u);
  EXPECT_EQ(b.built.substr(19), ".000Z");
  EXPECT_EQ(version_line(), "morvel 0.1.0 (" + b.commit + ", " + b.target + ", protocol 1.2)");
}

}  // namespace
}  // namespace lk::sidecar
