// Links in test fixtures, as far as the system makes them. Wine makes no symbolic links
// (CreateSymbolicLinkW answers success and makes nothing), and its volumes claim no hard links
// although they make them; tests about either say so and skip where the system cannot help.
#pragma once

#include <filesystem>

namespace lk::testkit {

// Makes `link` a symbolic link to `target` (a folder link when `folder`); false when the
// system made none.
[[nodiscard]] bool make_symlink(const std::filesystem::path& link,
                                const std::filesystem::path& target, bool folder = false);

// Whether the volume that holds `folder` claims to take hard links, as the store asks it
// (FILE_SUPPORTS_HARD_LINKS on Windows): the store seeds by links only where it does.
[[nodiscard]] bool volume_claims_hard_links(const std::filesystem::path& folder);

}  // namespace lk::testkit

// In a test body: makes the link, or skips the test with the reason.
#define LK_SYMLINK_OR_SKIP(link, target, folder)                                        \
  do {                                                                                  \
    if (!::lk::testkit::make_symlink((link), (target), (folder)))                       \
      GTEST_SKIP() << "this system makes no symbolic links (wine: CreateSymbolicLinkW " \
                      "makes nothing)";                                                 \
  } while (false)
