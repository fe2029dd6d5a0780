/*
 * Turns text and numbers into the enums used by the store: backup and snapshot states, metadata
 * file names and row flags. States go both ways, and a word that from_text does not know is kept
 * in `other`, so text() gives it back unchanged. File names and flags go one way; an unknown one
 * ends as nullopt or RowKind::Other.
 */
#include "lk/store/snapshot/folder_format.hpp"

namespace lk::store {

// The match is exact, case included: "New" becomes Kind::Other holding "New", and empty text
// becomes Kind::Other too.
BackupState BackupState::from_text(std::string_view text) {
  if (text == "empty") return {Kind::Empty, {}};
  if (text == "new") return {Kind::New, {}};
  return {Kind::Other, std::string(text)};
}

// For Kind::Other the view points into this object, so it must not outlive it.
std::string_view BackupState::text() const {
  switch (kind) {
    case Kind::Empty:
      return "empty";
    case Kind::New:
      return "new";
    case Kind::Other:
      break;
  }
  return other;
}

SnapshotState SnapshotState::from_text(std::string_view text) {
  if (text == "uploading") return {Kind::Uploading, {}};
  if (text == "moving") return {Kind::Moving, {}};
  if (text == "finished") return {Kind::Finished, {}};
  return {Kind::Other, std::string(text)};
}

std::string_view SnapshotState::text() const {
  switch (kind) {
    case Kind::Uploading:
      return "uploading";
    case Kind::Moving:
      return "moving";
    case Kind::Finished:
      return "finished";
    case Kind::Other:
      break;
  }
  return other;
}

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<MetadataFile> metadata_file_kind(std::string_view name) {
  if (equals_ignoring_ascii_case(name, "info.plist")) return MetadataFile::Info;
  if (equals_ignoring_ascii_case(name, "status.plist")) return MetadataFile::Status;
  if (equals_ignoring_ascii_case(name, "manifest.plist")) return MetadataFile::ManifestPlist;
  if (equals_ignoring_ascii_case(name, "manifest.db")) return MetadataFile::ManifestDb;
  return std::nullopt;
}

// The flags are compared as a whole number, not bit by bit: 3 gives Other, not File or Directory.
RowKind row_kind_of(std::int64_t flags) {
  switch (flags) {
    case 1:
      return RowKind::File;
    case 2:
      return RowKind::Directory;
    case 4:
      return RowKind::Symlink;
    default:
      return RowKind::Other;
  }
}

}  // namespace lk::store
