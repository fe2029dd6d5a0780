// The pure rules of upload accounting: which backup domain a device path falls
// in, and which early-read file an uploaded blob is.
#include <array>
#include <string>
#include <string_view>

#include "lk/backup/engine/upload.hpp"

namespace lk::backup {
namespace {

// Folds A to Z only and returns other bytes as they are, so matching does not depend on the locale
// and UTF-8 sequences pass through intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A mismatch leaves rest untouched, so a caller may ignore the result when the prefix is optional.
bool drop_prefix(std::string_view& rest, std::string_view prefix) {
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  return true;
}

struct DomainRow {
  std::string_view prefix;
  std::string_view domain;
};

// The first matching row wins, so a narrower prefix must stand above the wider one: with "media/"
// first, "media/dcim/" would never be reached. Prefixes are lower case because the path is folded
// before the lookup, and the closing slash makes them match whole folder names.
constexpr std::array<DomainRow, 16> kDomains{{
    {"library/sms/attachments/", "MediaDomain"},
    {"media/dcim/", "CameraRollDomain"},
    {"media/photodata/", "CameraRollDomain"},
    {"media/", "MediaDomain"},
    {"containers/data/application/", "AppDomain"},
    {"containers/shared/appgroup/", "AppDomainGroup"},
    {"containers/data/pluginkitplugin/", "AppDomainPlugin"},
    {"containers/shared/systemgroup/", "SysSharedContainerDomain"},
    {"containers/data/system/", "SysContainerDomain"},
    {"library/", "HomeDomain"},
    {"keychains/", "KeychainDomain"},
    {"wireless/", "WirelessDomain"},
    {"root/", "RootDomain"},
    {"managed preferences/", "ManagedPreferencesDomain"},
    {"preferences/", "SystemPreferencesDomain"},
    {"db/", "DatabaseDomain"},
}};

struct EarlyReadRow {
  EarlyReadFile kind;
  std::string_view id;
  std::string_view relative_path;
};

constexpr std::array<EarlyReadRow, 5> kEarlyRead{{
    {EarlyReadFile::SmsDb, "3d0d7e5fb2ce288813306e4d4636395e047a3d28", "Library/SMS/sms.db"},
    {EarlyReadFile::SmsDbWal, "cd47480f213dba9bc38ee792775d17e3f5a73a59", "Library/SMS/sms.db-wal"},
    {EarlyReadFile::AddressBook, "31bb7ba8914766d4ba40d6dfb6113c8b614be442",
     "Library/AddressBook/AddressBook.sqlitedb"},
    {EarlyReadFile::AddressBookWal, "a9aaf31e300bbb71f1602c65e27a29a6c85f98f8",
     "Library/AddressBook/AddressBook.sqlitedb-wal"},
    {EarlyReadFile::AddressBookImages, "cd6702cea29fe89cf280a76794405adb17f9a0ee",
     "Library/AddressBook/AddressBookImages.sqlitedb"},
}};

}  // namespace

std::string_view device_path_domain(std::string_view device_path) {
  std::string folded;
  folded.reserve(device_path.size());
  for (char c : device_path) folded.push_back(c == '\\' ? '/' : ascii_lower(c));
  std::string_view rest = folded;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // The shortest row, "db/", has three characters, so nothing shorter can match.
  if (rest.size() < 3) return "other";
  // The folder after ".b/" is dropped too: "/.b/7/Media/DCIM/a.jpg" is looked up as
  // "media/dcim/a.jpg" and gives CameraRollDomain.
  if (drop_prefix(rest, ".b/")) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "other";
    rest.remove_prefix(slash + 1);
  }
  // Each part is optional, but they are tried in this order:
  // "/private/var/mobile/Library/SMS/sms.db" becomes "library/sms/sms.db", and "/var/root/a"
  // becomes "root/a".
  drop_prefix(rest, "private/");
  drop_prefix(rest, "var/");
  drop_prefix(rest, "mobile/");
  // The returned view points at a literal of the table, not into folded, so it outlives this call.
  for (const auto& row : kDomains)
    if (rest.starts_with(row.prefix)) return row.domain;
  return "other";
}

// The id must match exactly and the path must end in that row's relative path, ignoring ASCII case
// and the slash style; an id match with another path gives nullopt.
std::optional<EarlyReadFile> early_read_kind(std::string_view file_id,
                                             std::string_view device_path) {
  for (const auto& row : kEarlyRead) {
    if (row.id != file_id) continue;
    const auto& rel = row.relative_path;
    // Keeps the subtraction below from wrapping around.
    if (device_path.size() < rel.size()) return std::nullopt;
    const auto tail_at = device_path.size() - rel.size();
    for (std::size_t i = 0; i < rel.size(); ++i) {
      char c = device_path[tail_at + i];
      if (c == '\\') c = '/';
      if (ascii_lower(c) != ascii_lower(rel[i])) return std::nullopt;
    }
    if (tail_at == 0) return row.kind;
    const char before = device_path[tail_at - 1];
    // The tail must start at a folder boundary: "/x/Library/SMS/sms.db" passes,
    // "/xLibrary/SMS/sms.db" does not.
    if (before == '/' || before == '\\') return row.kind;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace lk::backup
