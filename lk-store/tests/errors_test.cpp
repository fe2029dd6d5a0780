/*
 * Follows a failure from its raw form to the text a user sees. An IoError, built from an errno
 * value or from a kind alone, is sorted into an IoClass, and store_io_error turns it into a
 * StoreError whose display() text is compared word for word. The errno tests are built only off
 * Windows; the tables of fixed texts and of quoted characters run everywhere.
 */
#include "lk/store/fs/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "lk/store/fs/io_error.hpp"

namespace lk::store {
namespace {

#ifndef _WIN32  // errno values; the Windows codes: errors_test_win.cpp
TEST(IoClass, ErrnoValuesAndKindsSortIntoTheNineClasses) {
  struct Row {
    int err;
    IoClass want;
  };
  // ENOTSUP and EOPNOTSUPP are one number on Linux but differ on some other systems, so both are
  // listed. A number without a class of its own, such as EIO, falls to Other.
  const Row rows[] = {
      {ENOENT, IoClass::NotFound},
      {ENOTDIR, IoClass::NotFound},
      {EACCES, IoClass::AccessDenied},
      {EPERM, IoClass::AccessDenied},
      {EBUSY, IoClass::InUse},
      {ETXTBSY, IoClass::InUse},
      {ENOSPC, IoClass::NoSpace},
      {EDQUOT, IoClass::NoSpace},
      {EEXIST, IoClass::AlreadyExists},
      {EXDEV, IoClass::CrossVolume},
      {EMLINK, IoClass::TooManyLinks},
      {ENOTSUP, IoClass::Unsupported},
      {EOPNOTSUPP, IoClass::Unsupported},
      {ENOSYS, IoClass::Unsupported},
      {ENOTEMPTY, IoClass::Other},
      {EIO, IoClass::Other},
      {EINVAL, IoClass::Other},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(classify_io_error(IoError::from_errno(r.err)), r.want) << r.err;
  }
  // Without an OS number the kind decides.
  EXPECT_EQ(classify_io_error(IoError::custom(IoErrorKind::PermissionDenied, "x")),
            IoClass::AccessDenied);
  EXPECT_EQ(classify_io_error(IoError::custom(IoErrorKind::ResourceBusy, "x")), IoClass::InUse);
  EXPECT_EQ(classify_io_error(IoError::custom(IoErrorKind::StorageFull, "x")), IoClass::NoSpace);
  EXPECT_EQ(classify_io_error(IoError::custom(IoErrorKind::QuotaExceeded, "x")), IoClass::NoSpace);
  // The number and the kind can disagree: ENOTDIR as an errno counts as NotFound, while the
  // NotADirectory kind without a number is Other.
  EXPECT_EQ(classify_io_error(IoError::custom(IoErrorKind::NotADirectory, "x")), IoClass::Other);
}

TEST(IoClass, DiskFullIsAFlagNotAPlatformCode) {
  EXPECT_TRUE(IoError::from_errno(ENOSPC).is_disk_full());
  EXPECT_TRUE(IoError::from_errno(EDQUOT).is_disk_full());
  // No OS number is present here, so the kind alone must be enough to raise the flag.
  EXPECT_TRUE(IoError::custom(IoErrorKind::StorageFull, "full").is_disk_full());
  EXPECT_FALSE(IoError::from_errno(EIO).is_disk_full());
  // Windows' "disk full" numbers mean nothing here.
  EXPECT_FALSE((IoError{IoErrorKind::Other, 112, "x"}).is_disk_full());
  // On Linux 39 is ENOTEMPTY, so reading it as a full disk would misreport a folder that still has
  // entries.
  EXPECT_FALSE((IoError{IoErrorKind::Other, 39, "x"}).is_disk_full());
}

TEST(StoreError, IoFailuresBecomeInUseNoSpaceOrIoWithTheirTexts) {
  IoError enoent = IoError::from_errno(ENOENT);
  // The system's message is followed by the number, and later texts embed this string whole.
  EXPECT_EQ(enoent.text, "No such file or directory (os error 2)");

  auto busy = store_io_error("rename", "/d/x", IoError::from_errno(EBUSY));
  ASSERT_TRUE(busy.is<StoreError::InUse>());
  EXPECT_EQ(busy.display(), "/d/x is in use by another process");
  // classify_io_error keeps EACCES apart as AccessDenied, but store_io_error folds it into InUse
  // together with EBUSY. The next case shows that a permission kind without a number goes the same
  // way.
  auto denied = store_io_error("rename", "/d/x", IoError::from_errno(EACCES));
  EXPECT_TRUE(denied.is<StoreError::InUse>());
  auto refused =
      store_io_error("open", "/d/x", IoError::custom(IoErrorKind::PermissionDenied, "no"));
  EXPECT_TRUE(refused.is<StoreError::InUse>());
  auto full = store_io_error("write", "/d/x", IoError::from_errno(ENOSPC));
  ASSERT_TRUE(full.is<StoreError::NoSpace>());
  // Neither the operation nor the path appears in this text, unlike the Io case below.
  EXPECT_EQ(full.display(), "the destination is full");
  auto io = store_io_error("rename", "/d/x", enoent);
  ASSERT_TRUE(io.is<StoreError::Io>());
  EXPECT_EQ(io.display(), "rename /d/x: No such file or directory (os error 2)");
  // The original error survives inside Io, so a caller can still inspect it. The pointer is not
  // null here because the ASSERT above has settled the variant.
  EXPECT_EQ(io.get_if<StoreError::Io>()->source, enoent);
}

#endif

TEST(StoreError, EveryVariantShowsItsFixedText) {
  struct Row {
    // Rows hand in the variant structs, a ManifestError or a PathRefusal, and each converts to
    // StoreError implicitly.
    StoreError error;
    const char* text;
  };
  // Rejections print the full name of the check, such as B7KeptFiles, not its short code. Manifest
  // errors and path refusals show their own text with no outer prefix, and the SQLite code 11 is
  // left out of the message.
  const Row rows[] = {
      {StoreError::CriticalSpace{5}, "free space 5 bytes is below the critical threshold"},
      {StoreError::LinksUnsupported{}, "the destination volume does not support hard links"},
      {StoreError::RunFolderNotEmpty{"x"}, "the run folder is not empty: x"},
      {StoreError::BaseRejected{BaseCheck::B7KeptFiles, "gone"},
       "base rejected by B7KeptFiles: gone"},
      {StoreError::ResumeRejected{ResumeCheck::R6Lock, "held"}, "resume rejected by R6Lock: held"},
      {StoreError::ResumeOtherRun{}, "the resume token belongs to another run folder"},
      {StoreError::ResumeStale{}, "the resume token is stale"},
      {StoreError::JournalCorrupt{"bad"}, "journal corrupt: bad"},
      {StoreError::VerificationFailed{}, "verification failed"},
      {ManifestError{ManifestError::Field{"Status.plist", "no UUID"}}, "Status.plist: no UUID"},
      {ManifestError{ManifestError::Sqlite{{11, "disk image is malformed"}}},
       "Manifest.db: disk image is malformed"},
      {ManifestError{ManifestError::Schema{"no Files"}}, "Manifest.db schema: no Files"},
      {ManifestError{ManifestError::Archive{"bad"}}, "MBFile archive: bad"},
      {ManifestError{ManifestError::Plist{wire::PlistError::too_deep()}},
       "plist nesting exceeds depth 64"},
      {ManifestError{ManifestError::Io{IoError::custom(IoErrorKind::Other, "short")}},
       "I/O: short"},
      {PathRefusal{PathRefusal::Kind::TooLong}, "path too long"},
      {StoreError::Cancelled{}, "cancelled"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.error.display(), r.text);
  EXPECT_EQ(short_code(BaseCheck::B5ManifestDb), "B5");
  // Parsing takes the short form, not the full name. It must match whole and in upper case: "R10"
  // may not pass as R1 with a digit left over.
  EXPECT_EQ(parse_resume_check("R9"), ResumeCheck::R9Attempts);
  EXPECT_EQ(parse_resume_check("R0"), std::nullopt);
  EXPECT_EQ(parse_resume_check("R10"), std::nullopt);
  EXPECT_EQ(parse_resume_check("r1"), std::nullopt);
}

TEST(PathRefusal, ForbiddenCharactersShowInTheirQuotedDebugForm) {
  struct Row {
    // Holds a code point rather than a byte, so 0x301 fits in one value.
    char32_t c;
    const char* text;
  };
  const Row rows[] = {
      {0, "forbidden character '\\0'"},          {'\t', "forbidden character '\\t'"},
      {'\n', "forbidden character '\\n'"},       {'\r', "forbidden character '\\r'"},
      {'\'', "forbidden character '\\''"},       {'\\', "forbidden character '\\\\'"},
      {' ', "forbidden character ' '"},          {':', "forbidden character ':'"},
      {'"', "forbidden character '\"'"},         {0xE9, "forbidden character '\xC3\xA9'"},
      {0x301, "forbidden character '\\u{301}'"}, {0x7F, "forbidden character '\\u{7f}'"},
  };
  for (const Row& r : rows) EXPECT_EQ(PathRefusal::forbidden(r.c).display(), r.text);
}

}  // namespace
}  // namespace lk::store
