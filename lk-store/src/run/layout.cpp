/*
 * Builds the paths of a run from its root folder: the state folder with what lies in it, and the
 * snapshot folder. It also turns a path in the device's form into one on this host, and names the
 * part file that goes with a path.
 */
#include "lk/store/run/layout.hpp"

namespace lk::store {

base::FmtResult SnapshotLocation::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "SnapshotLocation")
      .field("root", path_text(root))
      .field("device_folder", device_folder)
      .finish();
}

Path state_dir(const Path& root) { return root / kStateFolder; }
Path lock_path(const Path& root) { return state_dir(root) / kLockFile; }
Path journal_path(const Path& root) { return state_dir(root) / kJournalFile; }
Path parked_dir(const Path& root) { return state_dir(root) / kParkedFolder; }
Path trash_dir(const Path& root) { return state_dir(root) / kTrashFolder; }
Path info_copy_path(const Path& root) { return state_dir(root) / kInfoCopyFile; }
Path snapshot_dir(const SnapshotLocation& location) {
  return location.root / location.device_folder;
}

// Refuses an empty, "." or ".." segment anywhere, so an empty path and a leading, trailing or
// doubled slash are refused too: "a//b" yields "a", then an empty piece, and stops.
Result<Path, PathRefusal> device_path_to_host(const Path& root, std::string_view device_path) {
  // Joined first and made a path once: a batch of moves resolves thousands of these.
  std::string rest;
  rest.reserve(device_path.size());
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = device_path.find('/', start);
    std::string_view piece = device_path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..")
      return make_unexpected(PathRefusal{PathRefusal::Kind::EmptySegment});
    if (!rest.empty()) rest += static_cast<char>(Path::preferred_separator);
    rest += piece;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return joined_path(root, rest);
}

// The part file sits beside its target; a path without a usable file name gets the suffix as a
// child instead.
Path part_path(const Path& path) {
  Path name = path.filename();
  if (name.empty() || name == "." || name == "..") return path / kPartSuffix;
  Path out = path;
  name += path_from_utf8(kPartSuffix);
  out.replace_filename(name);
  return out;
}

}  // namespace lk::store
