// A request line's password leaves no copy in freed memory while the line is read.
#include <gtest/gtest.h>

#include <string>

#include "lk/base/secret.hpp"
#include "lk/sidecar/dispatch.hpp"
#include "lk/sidecar/request.hpp"
#include "lk/testkit/freed_memory_probe.hpp"

namespace lk::sidecar {
namespace {

using testkit::FreedMemoryProbe;

TEST(RequestSecrets, ALongPasswordLeavesNoCopyWhileTheLineIsRead) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  constexpr std::string_view kMarker = "MARKER-PASSWORD-77c1e0a5d93b42f6";
  base::SecretString line(std::string_view(
      R"({"id":1,"method":"device.disable_encryption","params":{"udid":"u","password":")"));
  for (int i = 0; i < 16; ++i) line.append(kMarker.data(), kMarker.size());
  line.append("\"}}", 3);
  FreedMemoryProbe probe({kMarker}, FreedMemoryProbe::Scope::ThisThread);
  {
    auto parsed = parse_json_line(line.view(), 64);
    ASSERT_TRUE(parsed);
    wipe_strings(*parsed);
  }
  EXPECT_EQ(probe.hits(), 0u);
}

}  // namespace
}  // namespace lk::sidecar
