#include "lk/backup/format/device_path.hpp"

#include <gtest/gtest.h>

namespace lk::backup {
namespace {

// The formats reach the store's device-path rules under their own names.
TEST(BackupDevicePath, TheStoresRulesUnderTheFormatsNames) {
  EXPECT_TRUE(check_device_path("UDID/Manifest.db", "UDID"));
  EXPECT_EQ(check_device_path("UDID/aux", "UDID").error(),
            PathRefusal{PathRefusal::Kind::ReservedName});
  EXPECT_EQ(normalize_file_id(std::string(40, 'A')), std::string(40, 'a'));
  EXPECT_EQ(classify_file("Library/SMS/sms.db", "ab"), ScreeningCategory::K2Messages);
}

}  // namespace
}  // namespace lk::backup
