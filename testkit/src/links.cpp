/*
 * Asks the system's file system whether the folder's volume reports hard links; a failed query
 * counts as no.
 */
#include "lk/testkit/links.hpp"

#include "lk/store/fs/os_fs.hpp"

namespace lk::testkit {

bool volume_claims_hard_links(const std::filesystem::path& folder) {
  auto v = store::OsFs().volume_info(folder);
  return v && v->supports_hard_links;
}

}  // namespace lk::testkit
