// Windows paths: absolute, lexically normal, in the extended-length form.
#include <windows.h>

#include <algorithm>

#include "win_path.hpp"

namespace lk::store::win {
namespace {

bool starts_with(const std::wstring& s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && std::wstring_view(s).substr(0, prefix.size()) == prefix;
}

// Where the root of an absolute path ends: past "X:\", "\\server\share\", "\\?\X:\" or
// "\\?\UNC\server\share\"; 0 when there is none.
std::size_t root_length(const std::wstring& s) {
  auto past_components = [&](std::size_t from, int count) -> std::size_t {
    std::size_t at = from;
    for (int i = 0; i < count; ++i) {
      std::size_t sep = s.find(L'\\', at);
      if (sep == std::wstring::npos) return s.size();
      at = sep + 1;
    }
    return at;
  };
  if (starts_with(s, L"\\\\?\\UNC\\") || starts_with(s, L"\\\\.\\UNC\\"))
    return past_components(8, 2);
  if (starts_with(s, L"\\\\?\\") || starts_with(s, L"\\\\.\\")) return past_components(4, 1);
  if (starts_with(s, L"\\\\")) return past_components(2, 2);
  if (s.size() >= 3 && s[1] == L':' && s[2] == L'\\') return 3;
  return 0;
}

}  // namespace

IoError last_error() { return IoError::from_errno(static_cast<int>(GetLastError())); }

std::wstring AbsPath::extended(std::size_t count) const {
  std::wstring out;
  if (starts_with(root, L"\\\\?\\") || starts_with(root, L"\\\\.\\"))
    out = root;
  else if (starts_with(root, L"\\\\"))
    out = L"\\\\?\\UNC\\" + root.substr(2);
  else
    out = L"\\\\?\\" + root;
  for (std::size_t i = 0; i < count && i < names.size(); ++i) {
    if (i > 0) out += L'\\';
    out += names[i];
  }
  return out;
}

std::wstring AbsPath::plain(std::size_t count) const {
  std::wstring out = root;
  for (std::size_t i = 0; i < count && i < names.size(); ++i) {
    if (i > 0) out += L'\\';
    out += names[i];
  }
  return out;
}

Result<AbsPath, IoError> make_absolute(const Path& path) {
  const std::wstring& given = path.native();
  if (given.find(L'\0') != std::wstring::npos)
    return make_unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "the path holds a NUL character"));
  if (given.empty())
    return make_unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "cannot make an empty path absolute"));
  auto sep = [&](std::size_t i) { return given[i] == L'\\' || given[i] == L'/'; };
  std::wstring text;
  if (given.size() >= 4 && sep(0) && sep(1) && (given[2] == L'?' || given[2] == L'.') && sep(3)) {
    // The device namespace, which no folder of the current drive can name: taken as it is.
    // Windows takes only "\\?\" literally; any other spelling of the prefix has its slashes
    // turned into backslashes first.
    text = given;
    if (!starts_with(given, L"\\\\?\\")) std::replace(text.begin(), text.end(), L'/', L'\\');
  } else {
    Path abs = path;
    if (!path.is_absolute()) {
      // Relative, drive-relative ("C:x") and rooted ("\x") paths alike.
      std::error_code ec;
      abs = std::filesystem::absolute(path, ec);
      if (ec) return make_unexpected(IoError::from_error_code(ec));
    }
    text = abs.lexically_normal().native();
    for (wchar_t& c : text) {
      if (c == L'/') c = L'\\';
    }
  }
  const std::size_t root = root_length(text);
  if (root == 0) return make_unexpected(IoError::from_errno(ERROR_BAD_PATHNAME));
  AbsPath out;
  out.root = text.substr(0, root);
  if (out.root.back() != L'\\') out.root += L'\\';
  std::size_t at = root;
  while (at < text.size()) {
    std::size_t sep = text.find(L'\\', at);
    if (sep == std::wstring::npos) sep = text.size();
    std::wstring name = text.substr(at, sep - at);
    if (!name.empty() && name != L".") out.names.push_back(std::move(name));
    at = sep + 1;
  }
  return out;
}

Result<std::wstring, IoError> extended_path(const Path& path) {
  auto abs = make_absolute(path);
  if (!abs) return make_unexpected(std::move(abs.error()));
  return abs->extended();
}

}  // namespace lk::store::win
