// Secret strings and byte buffers leave no copy behind in freed memory as they grow, move and
// are wiped: every block their allocator gives back is searched for the secret.
#include <gtest/gtest.h>

#include <string>

#include "lk/base/secret.hpp"
#include "lk/testkit/freed_memory_probe.hpp"

namespace lk::base {
namespace {

using lk::testkit::FreedMemoryProbe;

constexpr std::string_view kMarker = "MARKER-PASSWORD-8c41e27d05a9";

TEST(BaseSecrets, GrowingMovingAndWipingLeaveNoCopies) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  FreedMemoryProbe probe({kMarker}, FreedMemoryProbe::Scope::ThisThread);
  {
    SecretString text;
    // Each append past the capacity moves the text to a larger block and frees the old one.
    for (int i = 0; i < 300; ++i) text.append(kMarker.data(), kMarker.size());
    SecretString moved(std::move(text));
    SecretString assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view().substr(0, kMarker.size()), kMarker);
  }
  {
    SecretBytes bytes;
    for (int i = 0; i < 200; ++i) bytes.insert(bytes.end(), kMarker.begin(), kMarker.end());
    bytes.shrink_to_fit();
    SecretBytes copy = bytes;
    copy.clear();
    copy.shrink_to_fit();
  }
  EXPECT_EQ(probe.hits(), 0u);
}

// The same steps with a plain string leave copies: the probe sees them.
TEST(BaseSecrets, PlainStringsDoLeaveCopies) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  FreedMemoryProbe probe({kMarker}, FreedMemoryProbe::Scope::ThisThread);
  {
    std::string text;
    for (int i = 0; i < 300; ++i) text.append(kMarker);
  }
  EXPECT_GE(probe.hits(), 1u);
}

}  // namespace
}  // namespace lk::base
