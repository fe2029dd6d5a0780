// A file system that shows chosen entries as a sync engine shows its placeholders on Windows:
// each carries a reparse point, yet is the folder or file it was and is read, written, listed
// and removed as such. Wine makes no placeholders, and other systems have none; the callers'
// reading of these facts is tested through this one.
#pragma once

#include <set>

#include "lk/store/fs/path_text.hpp"
#include "lk/testkit/forwarding_fs.hpp"

namespace lk::testkit {

class PlaceholderFs : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;

  // The entry at `path` (compared lexically normal) is shown as a placeholder from now on.
  void mark(const store::Path& path) { marked_.insert(path.lexically_normal()); }

  [[nodiscard]] Result<std::optional<store::FileStat>, store::IoError> stat(
      const store::Path& p) const override {
    auto st = inner().stat(p);
    if (st && *st && marked(p)) (*st)->is_reparse_point = true;
    return st;
  }
  [[nodiscard]] Result<std::vector<store::DirEntry>, store::IoError> read_dir(
      const store::Path& p) const override {
    auto entries = inner().read_dir(p);
    if (entries)
      for (store::DirEntry& e : *entries)
        if (marked(p / store::path_from_utf8(e.name))) e.is_reparse_point = true;
    return entries;
  }

 private:
  [[nodiscard]] bool marked(const store::Path& p) const {
    return marked_.contains(p.lexically_normal());
  }

  std::set<store::Path> marked_;
};

}  // namespace lk::testkit
