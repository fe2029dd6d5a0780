// Stand-in until the screening classifier lands.
#include "lk/backup/format/manifest_format.hpp"

namespace lk::backup {

// Matches fragments anywhere in a lower-cased copy of the path, so "Library/SMS/x" and
// "a/library/sms/x" both count. The id is compared exactly and matches whatever the path.
bool ManifestFormat::classify_row(const ManifestRow &row) const {
  std::string p = row.relative_path;
  for (char &c : p)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p.find("library/sms/") != std::string::npos ||
         p.find("library/addressbook/") != std::string::npos ||
         p.find("library/preferences/com.apple.mobilesms") !=
             std::string::npos ||
         row.file_id == "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
}

} // namespace lk::backup
