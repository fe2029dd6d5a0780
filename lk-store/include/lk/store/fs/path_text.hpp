// Paths and UTF-8 text. On Windows a path is UTF-16, elsewhere bytes; the store's texts (the
// journal, device paths, messages) are UTF-8, so every crossing goes through these, never
// through a code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lk::store {

using Path = std::filesystem::path;

// A path as people read it: UTF-8, ill-formed bytes (or unpaired surrogates) replaced by
// U+FFFD.
[[nodiscard]] std::string path_text(const Path& path);

// The path spelt by UTF-8 text; ill-formed bytes become U+FFFD where the platform's paths are
// UTF-16, and stay as they are where paths are bytes.
[[nodiscard]] Path path_from_utf8(std::string_view text);

// `root` / path_from_utf8(`rest`) for a relative `rest`, its text built first and parsed once:
// a batch of moves makes thousands of these.
[[nodiscard]] Path joined_path(const Path& root, std::string_view rest);
// The same path's text alone, for telling whether a path already made is that one.
[[nodiscard]] Path::string_type joined_text(const Path& root, std::string_view rest);

// UTF-16 code units (one per element) to UTF-8, unpaired surrogates replaced by U+FFFD.
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view units);
// UTF-8 to UTF-16 code units, ill-formed bytes replaced by U+FFFD.
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);

}  // namespace lk::store
