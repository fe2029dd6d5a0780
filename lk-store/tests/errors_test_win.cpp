// Windows error codes sort into the store's classes, and their texts end in "(os error N)".
#include <gtest/gtest.h>

#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/io_error.hpp"

namespace lk::store {
namespace {

// Raw Windows error codes are wrapped in IoError and read back three ways: as a class, through
// questions such as is_not_found(), and as the StoreError built from them with an operation and a
// path. The tests work from bare numbers and share no state. from_errno() takes the system's own
// codes here, so a number means what Windows means by it and not what errno would.
TEST(IoClassWin, WindowsCodesSortIntoTheNineClasses) {
  const std::pair<int, IoClass> rows[] = {
      {2, IoClass::NotFound},         {3, IoClass::NotFound},        {15, IoClass::NotFound},
      {53, IoClass::NotFound},        {67, IoClass::NotFound},       {5, IoClass::AccessDenied},
      {10013, IoClass::AccessDenied}, {32, IoClass::InUse},          {33, IoClass::InUse},
      {39, IoClass::NoSpace},         {112, IoClass::NoSpace},       {1295, IoClass::NoSpace},
      {10069, IoClass::NoSpace},      {80, IoClass::AlreadyExists},  {183, IoClass::AlreadyExists},
      {17, IoClass::CrossVolume},     {1142, IoClass::TooManyLinks}, {1, IoClass::Unsupported},
      {50, IoClass::Unsupported},     {120, IoClass::Unsupported},   {145, IoClass::Other},
      {267, IoClass::Other},          {87, IoClass::Other},          {1117, IoClass::Other},
  };
  for (const auto& [code, want] : rows) {
    const IoError e = IoError::from_errno(code);
    EXPECT_EQ(classify_io_error(e), want) << code;
    EXPECT_TRUE(e.text.ends_with(" (os error " + std::to_string(code) + ")")) << e.text;
    EXPECT_GT(e.text.size(), std::string(" (os error )").size() + 1) << "no message: " << code;
  }
  // A drive pulled or not ready is the destination not found, yet no removal's "already gone".
  for (int code : {21, 55, 1112, 1167, 1617}) {
    const IoError e = IoError::from_errno(code);
    // This question is wider than the class: code 21 answers yes here and still sorts outside
    // NotFound, so code must pick the one it means.
    EXPECT_TRUE(e.is_not_found()) << code;
    EXPECT_NE(classify_io_error(e), IoClass::NotFound) << code;
  }
  EXPECT_FALSE(IoError::from_errno(32).is_not_found());
  EXPECT_TRUE(IoError::from_errno(112).is_disk_full());
  EXPECT_TRUE(IoError::from_errno(39).is_disk_full());
  EXPECT_FALSE(IoError::from_errno(32).is_disk_full());
  EXPECT_FALSE(IoError::from_errno(4).is_interrupted());  // no signals interrupt a file call
}

TEST(StoreErrorWin, CodesBecomeInUseNoSpaceOrIoWithTheSystemsText) {
  auto busy = store_io_error("rename", "C:\\d\\x", IoError::from_errno(32));
  ASSERT_TRUE(busy.is<StoreError::InUse>());
  EXPECT_EQ(busy.display(), "C:\\d\\x is in use by another process");
  // Code 5 sorts into AccessDenied in the table above, yet it becomes InUse just as code 32 does.
  EXPECT_TRUE(store_io_error("rename", "C:\\d\\x", IoError::from_errno(5)).is<StoreError::InUse>());
  auto full = store_io_error("write", "C:\\d\\x", IoError::from_errno(112));
  ASSERT_TRUE(full.is<StoreError::NoSpace>());
  // NoSpace shows neither operation nor path, InUse shows the path alone, and Io shows both before
  // the system's text.
  EXPECT_EQ(full.display(), "the destination is full");
  const IoError missing = IoError::from_errno(2);
  auto io = store_io_error("rename", "C:\\d\\x", missing);
  ASSERT_TRUE(io.is<StoreError::Io>());
  EXPECT_EQ(io.display(), "rename C:\\d\\x: " + missing.text);
  EXPECT_TRUE(missing.text.ends_with(" (os error 2)"));
}

TEST(IoErrorWin, FileSystemErrorCodesKeepTheirMeaning) {
  // std::filesystem reports Windows codes in the system category, errno values otherwise.
  const IoError sys = IoError::from_error_code(std::error_code(3, std::system_category()));
  EXPECT_EQ(sys.code, 3);
  EXPECT_EQ(classify_io_error(sys), IoClass::NotFound);
  const IoError gen = IoError::from_error_code(std::make_error_code(std::errc::file_exists));
  // An errno value is no Windows code, so the number is dropped and the class must come from
  // elsewhere. Kept as it is, EEXIST (17) would sort into CrossVolume by the table above.
  EXPECT_EQ(gen.code, 0);
  EXPECT_EQ(classify_io_error(gen), IoClass::AlreadyExists);
}

}  // namespace
}  // namespace lk::store
