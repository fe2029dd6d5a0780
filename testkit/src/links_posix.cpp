/*
 * Creates a symbolic link to a file or folder and reports failure as false instead of throwing.
 */
#include <system_error>

#include "lk/testkit/links.hpp"

namespace lk::testkit {

bool make_symlink(const std::filesystem::path& link, const std::filesystem::path& target,
                  bool folder) {
  std::error_code ec;
  if (folder) {
    // The standard functions take the target first, the reverse of this one.
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return !ec;
}

}  // namespace lk::testkit
