/*
 * Converts between native path text and UTF-8, turning ill-formed input into U+FFFD instead of
 * failing. On Windows a path passes through the two UTF-16 converters; elsewhere its bytes are
 * taken as they stand and sanitized only when read out as text. Both branches supply the same
 * functions, and joined_path rests on whichever joined_text was built.
 */
#include "lk/store/fs/path_text.hpp"

#include "lk/base/text.hpp"

namespace lk::store {

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner uses up one unit only, so the unit after it is still
      // decoded on its own.
      cp = 0xFFFD;
    }
    base::append_utf8(out, cp);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    base::DecodedChar d = base::decode_utf8_at(text, pos);
    pos += d.len;
    char32_t cp = d.cp;
    // Overlong forms, surrogates and values past U+10FFFF are as ill-formed as a stray byte.
    const char32_t least = d.len == 2 ? 0x80 : d.len == 3 ? 0x800 : d.len == 4 ? 0x10000 : 0;
    if (cp == base::kIllFormed || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // The reverse split: 0x1F600 leaves 0xF600, whose top bits 0x3D give D83D and low ten bits
      // 0x200 give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::string path_text(const Path& path) {
  const std::wstring& w = path.native();
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

Path path_from_utf8(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  return Path(std::wstring(units.begin(), units.end()));
}

Path::string_type joined_text(const Path& root, std::string_view rest) {
  return (root / path_from_utf8(rest)).native();
}
#else
std::string path_text(const Path& path) { return base::sanitize_utf8(path.native()); }

Path path_from_utf8(std::string_view text) { return Path(std::string(text)); }

// What operator/ does with a relative path: a separator unless `root` is empty or ends in one.
Path::string_type joined_text(const Path& root, std::string_view rest) {
  std::string text;
  text.reserve(root.native().size() + 1 + rest.size());
  text = root.native();
  // "/a" and "/a/" both join with "b" to "/a/b", and an empty root gives just "b".
  if (!text.empty() && text.back() != '/') text += '/';
  text += rest;
  return text;
}
#endif

Path joined_path(const Path& root, std::string_view rest) { return Path(joined_text(root, rest)); }

}  // namespace lk::store
