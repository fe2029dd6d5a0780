/*
 * Turns the texts that name files in a device's backup into something usable: paths are refused or
 * joined to a root folder, file ids are brought to one spelling, and files are sorted into
 * screening categories. The path functions walk a text segment by segment and return the first
 * refusal they meet. The resolving functions share one helper and do not run the stricter
 * character check, so a caller that needs both has to call both. Classification normalizes two
 * paths, picks a category in a fixed order, then demands a second match on less altered text.
 * Nothing is remembered between calls.
 */
#include "lk/store/fs/device_path.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "lk/base/text.hpp"
#include "lk/store/fs/path_text.hpp"

namespace lk::store {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Eight characters at once, for the walk over every row of Manifest.db. A byte below 0x80 plus
// (0x80 - c) has its top bit set exactly when the byte is at least c, and (0x80 + c) minus the
// byte exactly when it is at most c; neither carries into the next byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kTops = 0x8080808080808080ULL;
// Every byte of `w` must be below 0x80, or a sum could carry into its neighbour. With c = 'a'
// (0x61) each byte gains 0x1F: 0x61 becomes 0x80 and sets the top bit, 0x60 becomes 0x7F and does
// not.
constexpr std::uint64_t at_least(std::uint64_t w, std::uint64_t c) {
  return (w + (0x80 - c) * kOnes) & kTops;
}
// With c = 'f' (0x66) each byte is taken from 0xE6: 0x66 leaves 0x80, top bit set, and 0x67 leaves
// 0x7F.
constexpr std::uint64_t at_most(std::uint64_t w, std::uint64_t c) {
  return ((0x80 + c) * kOnes - w) & kTops;
}
// Whether all eight are hexadecimal digits; `w` lowered (a digit already has the 0x20 bit).
bool lower_hex_digits(std::uint64_t& w) {
  // Keeps the precondition of at_least and at_most; `w` is left as it was in this case.
  if ((w & kTops) != 0) return false;
  const std::uint64_t lowered = w | (0x20 * kOnes);
  // Digits are tested on `w`, not on `lowered`: the 0x20 bit would turn the control bytes 0x10 to
  // 0x19 into '0' to '9'. Letters can use `lowered`, since just 'A' to 'F' and 'a' to 'f' end up
  // in that range.
  const std::uint64_t digit = at_least(w, '0') & at_most(w, '9');
  const std::uint64_t letter = at_least(lowered, 'a') & at_most(lowered, 'f');
  w = lowered;
  return (digit | letter) == kTops;
}

// Windows keeps these names for devices, whatever their case or extension, so the caller passes
// the part before the first dot. "com1" to "com9" and "lpt1" to "lpt9" count; "com0" and "com10"
// do not.
bool reserved_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (auto name : kPlain)
    if (iequal(stem, name)) return true;
  if (stem.size() == 4 && (iequal(stem.substr(0, 3), "com") || iequal(stem.substr(0, 3), "lpt")))
    return stem[3] >= '1' && stem[3] <= '9';
  return false;
}

// The code point at `pos`, ill-formed bytes read as U+FFFD one byte at a time.
char32_t next_char(std::string_view text, std::size_t& pos) {
  // The lead byte gives the length to try. A stray continuation byte keeps length 1, and a
  // sequence cut off by the end of the text fails the bounds test, so both take the U+FFFD way
  // out. `pos` must be inside the text.
  std::size_t len = 1;
  auto b = static_cast<unsigned char>(text[pos]);
  if (b >= 0xF0) {
    len = 4;
  } else if (b >= 0xE0) {
    len = 3;
  } else if (b >= 0xC0) {
    len = 2;
  }
  if (pos + len <= text.size() && base::is_valid_utf8(text.substr(pos, len)))
    return base::next_code_point(text, pos);
  ++pos;
  return 0xFFFD;
}

// The '/'-separated segments of a text, empty ones included, one at a time: a batch of moves
// checks thousands of paths, and a list of them would be made for each.
class Segments {
 public:
  // The segments are views into `text`, which must outlive them. "a//b" gives "a", "" and "b";
  // "a/" gives "a" and ""; an empty text gives one empty segment, so the first call to next
  // succeeds for any text.
  explicit Segments(std::string_view text) : text_(text) {}
  // The next segment; false past the last.
  bool next(std::string_view &seg) {
    if (done_) return false;
    const std::size_t slash = text_.find('/', start_);
    if (slash == std::string_view::npos) {
      seg = text_.substr(start_);
      done_ = true;
    } else {
      seg = text_.substr(start_, slash - start_);
      start_ = slash + 1;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t start_ = 0;
  bool done_ = false;
};

bool empty_or_dots(std::string_view s) { return s.empty() || s == "." || s == ".."; }

}  // namespace

// The strict check: it gives the path back unchanged or says why not. The device folder is
// compared last, so a path with a bad segment is refused for that segment even when it also lies
// in another folder.
Result<std::string, PathRefusal> check_device_path(std::string_view path,
                                                   std::string_view device_folder) {
  using K = PathRefusal::Kind;
  if (path.size() > kMaxDevicePath) return make_unexpected(PathRefusal{K::TooLong});
  if (path.find('\0') != std::string_view::npos) return make_unexpected(PathRefusal::forbidden(0));
  if (!path.empty() && (path[0] == '/' || path[0] == '\\'))
    return make_unexpected(PathRefusal{K::Absolute});
  // Catches "C:" and "C:x" as well as "C:/x"; without this the colon would be reported as a
  // forbidden character instead of an absolute path.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return make_unexpected(PathRefusal{K::Absolute});
  Segments segments(path);
  std::string_view first;
  bool at_first = true;
  for (std::string_view seg; segments.next(seg); at_first = false) {
    if (at_first) first = seg;
    // Has to come before the next test: back() needs a segment that is not empty, and "." or ".."
    // would otherwise be reported as a trailing dot.
    if (empty_or_dots(seg)) return make_unexpected(PathRefusal{K::EmptySegment});
    if (seg.back() == ' ' || seg.back() == '.')
      return make_unexpected(PathRefusal{K::TrailingDotOrSpace});
    for (std::size_t i = 0; i < seg.size();) {
      char c = seg[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
      if (ok) {
        ++i;
        continue;
      }
      // Decodes from the offending byte, so that the refusal names the whole character and not the
      // first byte of its UTF-8 form.
      return make_unexpected(PathRefusal::forbidden(next_char(seg, i)));
    }
    // The stem ends at the first dot, so "nul.tar.gz" is refused like "nul"; without a dot the
    // whole segment is the stem.
    if (reserved_stem(seg.substr(0, seg.find('.'))))
      return make_unexpected(PathRefusal{K::ReservedName});
  }
  // Case matters here, unlike in device_rest. `first` has been set by now, since an empty path was
  // refused in the loop as an empty segment.
  if (device_folder.empty() || first != device_folder)
    return make_unexpected(PathRefusal{K::OutsideDeviceFolder});
  return std::string(path);
}

namespace {

// The device path below `root` as text: the part after the device folder's name, joined to
// the folder as stored.
Result<std::string, PathRefusal> device_rest(std::string_view device_folder,
                                             std::string_view path) {
  using K = PathRefusal::Kind;
  if (path.size() > kMaxDevicePath) return make_unexpected(PathRefusal{K::TooLong});
  // The folder's name comes from the device too: it must be one plain name, or an empty path
  // could resolve to the root itself and ".." to its parent.
  constexpr std::string_view kNotInAName("/\\:\0", 4);
  if (empty_or_dots(device_folder) ||
      device_folder.find_first_of(kNotInAName) != std::string_view::npos)
    return make_unexpected(PathRefusal{K::OutsideDeviceFolder});
  Segments segments(path);
  std::string_view seg;
  (void)segments.next(seg);
  // Any case is accepted, but the result starts with the folder's stored spelling: "abc/3d/x"
  // under "ABC" becomes "ABC", "3d" and "x" joined by the platform's separator.
  if (!iequal(seg, device_folder)) return make_unexpected(PathRefusal{K::OutsideDeviceFolder});
  // Joined first and made a path once: a batch of moves resolves thousands of these.
  std::string rest(device_folder);
  // Exactly the final length: the folder's name is as long as the first segment, and each '/' is
  // replaced by one separator.
  rest.reserve(path.size());
  while (segments.next(seg)) {
    if (empty_or_dots(seg)) return make_unexpected(PathRefusal{K::EmptySegment});
    for (char c : seg) {
      if (c == '\0' || c == '\\' || c == ':')
        return make_unexpected(PathRefusal::forbidden(static_cast<char32_t>(c)));
    }
    rest += static_cast<char>(Path::preferred_separator);
    rest += seg;
  }
  return rest;
}

}  // namespace

Result<Path, PathRefusal> resolve_device_path(const Path& root, std::string_view device_folder,
                                              std::string_view path) {
  auto rest = device_rest(device_folder, path);
  if (!rest) return make_unexpected(rest.error());
  return joined_path(root, *rest);
}

Result<Path, PathRefusal> resolve_device_path(const SnapshotLocation& location,
                                              std::string_view path) {
  return resolve_device_path(location.root, location.device_folder, path);
}

Result<Path::string_type, PathRefusal> resolve_device_text(const SnapshotLocation& location,
                                                           std::string_view path) {
  auto rest = device_rest(location.device_folder, path);
  if (!rest) return make_unexpected(rest.error());
  return joined_text(location.root, *rest);
}

// Accepts exactly 40 hexadecimal digits of either case and returns them lowered, so equal ids
// compare equal as text. The five rounds of eight bytes work in place on the copy, which is
// dropped if one of them fails. Byte order does not matter, as each byte is judged alone.
std::optional<std::string> normalize_file_id(std::string_view text) {
  if (text.size() != 40) return std::nullopt;
  std::string out(text);
  bool is_id = true;
  for (std::size_t i = 0; i < 40; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, out.data() + i, 8);
    is_id &= lower_hex_digits(w);
    std::memcpy(out.data() + i, &w, 8);
  }
  if (!is_id) return std::nullopt;
  return out;
}

// Accepts a blob only in the folder named by its id's first two digits, in either case: folder
// "3D" goes with an id that starts "3d". The id returned is the lowered one.
std::optional<std::string> parse_blob_path(std::string_view folder, std::string_view name) {
  auto id = normalize_file_id(name);
  if (!id || folder.size() != 2 || !is_hex(folder[0]) || !is_hex(folder[1])) return std::nullopt;
  if (!iequal(folder, std::string_view(*id).substr(0, 2))) return std::nullopt;
  return id;
}

std::string_view variant_name(ScreeningCategory c) {
  switch (c) {
    case ScreeningCategory::K1Metadata:
      return "K1Metadata";
    case ScreeningCategory::K2Messages:
      return "K2Messages";
    case ScreeningCategory::K3Contacts:
      return "K3Contacts";
    case ScreeningCategory::K4Preferences:
      return "K4Preferences";
    case ScreeningCategory::K5KnownIds:
      return "K5KnownIds";
  }
  return "K1Metadata";
}

namespace {

// Lower case, like the tables below, because they are compared with lowered text.
constexpr std::array<std::string_view, 6> kMetadataNames = {"info.plist",    "manifest.db",
                                                            "status.plist",  "manifest.mbdb",
                                                            "manifest.mbdx", "manifest.plist"};
constexpr std::array<std::string_view, 4> kPrefixes = {"/", "/private/var/mobile/", "/var/mobile/",
                                                       "/mobile/"};
constexpr std::string_view kSms = "library/sms/";
constexpr std::string_view kAddressBook = "library/addressbook/";
constexpr std::array<std::string_view, 2> kPreferences = {
    "library/preferences/com.apple.mobilesms", "library/preferences/com.apple.addressbook"};
// In the form that classify_file's second path takes once lowered: "/snapshot/", the id's first
// two characters, "/" and the id.
constexpr std::array<std::string_view, 3> kKnownIds = {
    "/snapshot/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28",
    "/snapshot/31/31bb7ba8914766d4ba40d6dfb6113c8b614be442",
    "/snapshot/cd/cd6702cea29fe89cf280a76794405adb17f9a0ee"};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Whether one of the prefixes followed by `marker` occurs in `n`; without joining them, as
// every row of a Manifest.db is asked this.
bool has_marker(std::string_view n, std::string_view marker) {
  // Markers have no leading slash; the prefix supplies it. In "/x/library/sms/a" the marker is at
  // 3 with "/" before it and matches, while in "/mylibrary/sms/a" a "y" precedes it and it does
  // not. The search goes on after a miss, as a later occurrence may fit.
  for (std::size_t at = n.find(marker); at != std::string_view::npos; at = n.find(marker, at + 1)) {
    for (auto p : kPrefixes) {
      // The size test comes first, since the subtraction would wrap around for a marker near the
      // start.
      if (at >= p.size() && n.substr(at - p.size(), p.size()) == p) return true;
    }
  }
  return false;
}

std::string_view last_piece(std::string_view s, bool backslash_too) {
  std::size_t cut = backslash_too ? s.find_last_of("/\\") : s.rfind('/');
  return cut == std::string_view::npos ? s : s.substr(cut + 1);
}

bool any_known_id(std::string_view s) {
  return std::any_of(kKnownIds.begin(), kKnownIds.end(), [&](auto id) { return contains(s, id); });
}

}  // namespace

std::string normalize_classifier_path(std::string_view text) {
  // Nearly every device path is ASCII: byte by byte, without the code points, to the same text.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    auto space = [](char c) { return base::is_white_space(static_cast<unsigned char>(c)); };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (end > begin && space(text[end - 1])) --end;
    while (begin < end && space(text[begin])) ++begin;
    std::string out;
    out.reserve(end - begin + 1);
    if (begin < end && text[begin] != '/' && text[begin] != '\\') out.push_back('/');
    for (std::size_t i = begin; i < end; ++i)
      out.push_back(text[i] == '\\' ? '/' : ascii_lower(text[i]));
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  }
  std::u32string chars;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    chars.push_back(c == U'\\' ? U'/' : c);
  }
  auto space = [](char32_t c) { return base::is_white_space(c); };
  while (!chars.empty() && space(chars.back())) chars.pop_back();
  std::size_t lead = 0;
  while (lead < chars.size() && space(chars[lead])) ++lead;
  std::string out;
  for (std::size_t i = lead; i < chars.size(); ++i) {
    char32_t c = chars[i];
    // U+0130 lower-cases to two characters; such characters stay as they are.
    if (c != 0x130) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    base::append_utf8(out, c);
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!out.empty() && out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

bool is_metadata_name(std::string_view piece) {
  return std::find(kMetadataNames.begin(), kMetadataNames.end(), piece) != kMetadataNames.end();
}

std::optional<ScreeningCategory> classify_device_path(std::string_view path,
                                                      std::string_view second_path) {
  std::string n1 = normalize_classifier_path(path);
  std::string n2 = normalize_classifier_path(second_path);
  std::optional<ScreeningCategory> found;
  // The order decides between matches: a metadata name wins over the folder it lies in, so
  // "/library/sms/info.plist" is K1Metadata. The second path counts just for metadata names and
  // known ids.
  if (is_metadata_name(last_piece(n1, false)) || is_metadata_name(last_piece(n2, false))) {
    found = ScreeningCategory::K1Metadata;
  } else if (has_marker(n1, kSms)) {
    found = ScreeningCategory::K2Messages;
  } else if (has_marker(n1, kAddressBook)) {
    found = ScreeningCategory::K3Contacts;
  } else if (has_marker(n1, kPreferences[0]) || has_marker(n1, kPreferences[1])) {
    found = ScreeningCategory::K4Preferences;
  } else if (any_known_id(n2)) {
    found = ScreeningCategory::K5KnownIds;
  } else {
    return std::nullopt;
  }
  // Confirmed on the raw texts, with only slashes unified and ASCII letters lowered.
  auto raw = [](std::string_view s) {
    std::string r(s);
    for (char& c : r) c = c == '\\' ? '/' : ascii_lower(c);
    return r;
  };
  std::string r1 = raw(path);
  std::string r2 = raw(second_path);
  // Drops matches that normalization alone produced. "Manifest.db/" matches above once its slash
  // is cut, but its raw last piece is empty. The Kelvin sign lowers to "k" above and stays as it
  // is here. Any one of these tests confirms, whichever category was found.
  bool confirmed = is_metadata_name(last_piece(r1, true)) ||
                   is_metadata_name(last_piece(r2, true)) || contains(r1, kSms) ||
                   contains(r1, kAddressBook) || contains(r1, kPreferences[0]) ||
                   contains(r1, kPreferences[1]) || any_known_id(r2);
  if (!confirmed) return std::nullopt;
  return found;
}

std::optional<ScreeningCategory> classify_file(std::string_view relative_path,
                                               std::string_view file_id) {
  std::string first = "/" + std::string(relative_path);
  std::string_view prefix;
  // The id is cut after two bytes only where a character ends there: a third byte of the form
  // 10xxxxxx would mean a split UTF-8 sequence. Otherwise, or for an id shorter than two bytes,
  // the prefix stays empty.
  if (file_id.size() >= 2 &&
      (file_id.size() == 2 || (static_cast<unsigned char>(file_id[2]) & 0xC0) != 0x80))
    prefix = file_id.substr(0, 2);
  std::string second = "/Snapshot/" + std::string(prefix) + "/" + std::string(file_id);
  return classify_device_path(first, second);
}

}  // namespace lk::store
