#include <windows.h>

#include "lk/testkit/links.hpp"

namespace lk::testkit {

bool make_symlink(const std::filesystem::path& link, const std::filesystem::path& target,
                  bool folder) {
  // Unprivileged where developer mode allows it; elsewhere the call fails.
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) == 0) return false;
  // Some systems answer success and make nothing: the link must be there to count.
  const DWORD attrs = ::GetFileAttributesW(link.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace lk::testkit
