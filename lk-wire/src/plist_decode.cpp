// The guard in front of the readers: byte limit, form recognition, and the nesting and
// expansion checks that run before anything is built.
#include <unordered_map>

#include "lk/base/bytes.hpp"
#include "plist_internal.hpp"

namespace lk::wire::plist {
namespace detail {
namespace {

using base::read_be;

bool valid_int_size(unsigned s) { return s == 1 || s == 2 || s == 3 || s == 4 || s == 8; }

// A container being walked, kept on an explicit stack so that nesting does not use the call stack.
// `child_height` is the greatest height among its closed child containers; `opened_at` is the
// running value count just after the container itself was counted.
struct Open {
  std::uint64_t obj;
  std::size_t refs;  // where its references begin
  std::uint64_t entries;
  std::uint64_t next = 0;
  std::uint64_t child_height = 0;
  std::uint64_t opened_at;
  bool dict;
};

// What a closed container costs wherever it is referenced again: the container levels it spans and
// the values it expands to, itself included in both. An array of two integers has height 1 and
// count 3.
struct Memo {
  std::uint64_t height;
  std::uint64_t count;
};

// Name of a tag without a namespace prefix.
std::string_view local_name(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_container(std::string_view name) { return name == "dict" || name == "array"; }

// Position of the next '>' at or after `from`, outside double or single quotes.
std::size_t tag_end(std::string_view s, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Walks the object graph depth-first without building values, counting an object again for each
// reference that reaches it. Structure it cannot follow gives no verdict, and decode_plist then
// hands the bytes to read_binary.
std::optional<PlistError> binary_walk(std::string_view bytes, std::uint64_t budget) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t n = bytes.size();
  if (n < 32) return std::nullopt;
  const std::uint64_t trailer = n - 32;
  const unsigned offset_size = p[n - 26], ref_size = p[n - 25];
  const std::uint64_t count = read_be(p + n - 24, 8);
  const std::uint64_t top = read_be(p + n - 16, 8);
  const std::uint64_t table = read_be(p + n - 8, 8);
  if (!valid_int_size(offset_size) || !valid_int_size(ref_size)) return std::nullopt;
  // The quotient bounds `count` without a product that could wrap. It also guarantees that the
  // offset entry of an object below `count` ends before the trailer.
  if (table > trailer || count > (trailer - table) / offset_size) return std::nullopt;

  std::vector<Open> open;
  std::unordered_map<std::uint64_t, Memo> memo;
  std::uint64_t expanded = 0;

  // Every value costs at least its node; refusing here spares building the tree at all.
  const std::uint64_t max_values = budget / sizeof(Value);
  auto too_many = [&] { return expanded > n || expanded > max_values; };
  auto verdict = [&] {
    return expanded > n ? PlistError::too_large(expanded, n)
                        : PlistError::too_large(expanded * sizeof(Value), budget);
  };

  auto finish_child = [&](std::uint64_t height) {
    if (!open.empty() && open.back().child_height < height) open.back().child_height = height;
  };

  std::uint64_t o = top;
  for (;;) {
    // Containers enter `memo` only on closing, so one that is still open has to be caught here or
    // it would be descended into again. The stack never exceeds kMaxDepth entries, which bounds
    // the scan.
    for (const auto& c : open)
      if (c.obj == o) return std::nullopt;  // a cycle: the reader refuses it
    // A container closed earlier is charged from its memo, not walked again; arrays that each
    // reference the next one twice would otherwise double the work at every level. Depth is
    // checked anew because the container may now sit deeper.
    if (auto it = memo.find(o); it != memo.end()) {
      if (open.size() + it->second.height > kMaxDepth) return PlistError::too_deep();
      expanded += it->second.count;
      if (too_many()) return verdict();
      finish_child(it->second.height);
    } else {
      if (o >= count) return std::nullopt;
      const std::uint64_t off = read_be(p + table + o * offset_size, offset_size);
      if (off >= trailer) return std::nullopt;
      const unsigned char marker = p[off];
      const unsigned hi = marker >> 4;
      if (hi != 0xA && hi != 0xD) {
        ++expanded;
        if (too_many()) return verdict();
        if (open.empty()) return std::nullopt;  // the top object is a single value
      } else {
        std::uint64_t entries = marker & 0x0F;
        std::uint64_t refs = off + 1;
        // A nibble of 15 means the real count follows as an integer object whose marker's low two
        // bits give the width: 0x11 selects 1 << 1, two bytes.
        if (entries == 0xF) {
          if (off + 1 >= n) return std::nullopt;
          const std::uint64_t width = std::uint64_t{1} << (p[off + 1] & 0x3);
          if (off + 2 + width > n) return std::nullopt;
          entries = read_be(p + off + 2, static_cast<std::size_t>(width));
          refs = off + 2 + width;
        }
        const bool dict = hi == 0xD;
        // Found by division so a huge `entries` cannot wrap. A dictionary takes two references per
        // entry: with ref_size 2 and 20 bytes before the trailer there are 10 slots, so at most 5
        // entries.
        const std::uint64_t slots = trailer >= refs ? (trailer - refs) / ref_size : 0;
        if (refs > trailer || entries > slots || (dict && entries > slots / 2)) return std::nullopt;
        if (open.size() >= kMaxDepth) return PlistError::too_deep();
        ++expanded;
        if (too_many()) return verdict();
        open.push_back(Open{o, static_cast<std::size_t>(refs), entries, 0, 0, expanded, dict});
      }
    }
    // Close finished containers, then take the next reference of the innermost one.
    for (;;) {
      if (open.empty()) return std::nullopt;
      Open& c = open.back();
      const std::uint64_t total = c.dict ? c.entries * 2 : c.entries;
      if (c.next < total) {
        std::uint64_t slot = c.next;
        // A dictionary stores all key references before its value references. With 3 entries,
        // `next` 0 to 5 visits slots 0, 3, 1, 4, 2, 5.
        if (c.dict) slot = (c.next % 2 == 0) ? c.next / 2 : c.entries + c.next / 2;
        ++c.next;
        o = read_be(p + c.refs + slot * ref_size, ref_size);
        break;
      }
      // The container was counted before `opened_at` was taken, hence the + 1: opened at 4 with 6
      // counted now, it stands for 3 values.
      const Memo m{c.child_height + 1, expanded - c.opened_at + 1};
      memo[c.obj] = m;
      open.pop_back();
      finish_child(m.height);
    }
  }
}

// Tracks dict and array nesting from the tags alone, skipping comments, CDATA, processing
// instructions and quoted text, whose content may look like tags. Markup it cannot follow ends the
// scan with no verdict, leaving the input to read_xml.
std::optional<PlistError> xml_depth_scan(std::string_view s) {
  const std::size_t n = s.size();
  std::uint64_t d = 0;
  std::size_t i = 0;
  // Takes over at a DOCTYPE's internal subset. It never subtracts, so the limit then applies to
  // the number of container start tags, not to their nesting. In `</dict>` the name stops at the
  // slash and is empty, so end tags add nothing.
  auto counting_mode = [&](std::size_t from) -> std::optional<PlistError> {
    for (std::size_t lt = s.find('<', from); lt != std::string_view::npos;
         lt = s.find('<', lt + 1)) {
      std::size_t j = lt + 1;
      while (j < n && static_cast<unsigned char>(s[j]) >= 0x21 && s[j] != '/' && s[j] != '>') ++j;
      if (is_container(local_name(s.substr(lt + 1, j - lt - 1)))) {
        if (++d > kMaxDepth) return PlistError::too_deep();
      }
    }
    return std::nullopt;
  };
  for (;;) {
    const std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= n) return std::nullopt;
    const char c = s[lt + 1];
    if (c == '!') {
      if (lt + 2 >= n) return std::nullopt;
      const char c2 = s[lt + 2];
      if (c2 == '-') {
        // Searching from lt + 4 keeps the opener's own dashes out of the match, so `<!-->` does
        // not close itself.
        const std::size_t e = s.find("-->", lt + 4);
        if (e == std::string_view::npos) return std::nullopt;
        i = e + 3;
      } else if (c2 == 'D' || c2 == 'd') {
        std::size_t j = lt + 2;
        for (;;) {
          if (j >= n) return std::nullopt;
          const char ch = s[j];
          if (ch == '"' || ch == '\'') {
            if (j + 1 >= n) return std::nullopt;
            const std::size_t q = s.find(ch, j + 1);
            if (q == std::string_view::npos) return std::nullopt;
            j = q + 1;
          } else if (ch == '>') {
            i = j + 1;
            break;
          } else if (ch == '[') {
            return counting_mode(j + 1);
          } else {
            ++j;
          }
        }
      } else if (c2 == '[') {
        const std::size_t e = s.find("]]>", lt + 3);
        if (e == std::string_view::npos) return std::nullopt;
        i = e + 3;
      } else {
        return std::nullopt;
      }
    } else if (c == '?') {
      const std::size_t e = s.find("?>", lt + 2);
      if (e == std::string_view::npos) return std::nullopt;
      i = e + 2;
    } else if (c == '/') {
      const std::size_t gt = tag_end(s, lt + 2);
      if (gt == std::string_view::npos) return std::nullopt;
      std::string_view content = s.substr(lt + 2, gt - lt - 2);
      while (!content.empty() && static_cast<unsigned char>(content.back()) < 0x21)
        content.remove_suffix(1);
      // `d` is unsigned, so a stray end tag at depth 0 must not lower it.
      if (is_container(local_name(content)) && d > 0) --d;
      i = gt + 1;
    } else {
      const std::size_t gt = tag_end(s, lt + 1);
      if (gt == std::string_view::npos) return std::nullopt;
      std::string_view content = s.substr(lt + 1, gt - lt - 1);
      const bool self_closing = !content.empty() && content.back() == '/';
      if (self_closing) content.remove_suffix(1);
      std::size_t k = 0;
      while (k < content.size() && static_cast<unsigned char>(content[k]) >= 0x21) ++k;
      if (is_container(local_name(content.substr(0, k)))) {
        // An empty element such as `<array/>` is held to the limit as a level of its own but
        // leaves `d` unchanged, as no end tag follows.
        if (d + 1 > kMaxDepth) return PlistError::too_deep();
        if (!self_closing) ++d;
      }
      i = gt + 1;
    }
  }
}

}  // namespace detail

namespace {

std::string hex_excerpt(std::string_view bytes) {
  return base::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), std::min<std::size_t>(bytes.size(), 32)));
}

bool is_xml_form(std::string_view s) {
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  while (!s.empty() &&
         (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == '\f'))
    s.remove_prefix(1);
  return s.starts_with("<?xml") || s.starts_with("<plist") || s.starts_with("<!DOCTYPE plist");
}

bool is_stray_control(unsigned char b) { return b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D; }

}  // namespace

lk::Result<Value, PlistError> decode_plist(std::string_view bytes, std::uint64_t limit) {
  const std::uint64_t n = bytes.size();
  if (n > limit) return lk::make_unexpected(PlistError::too_large(n, limit));
  // Saturates, as a wrapped product would turn a huge limit into a small budget.
  const std::uint64_t budget =
      limit > UINT64_MAX / kMemoryBudgetFactor ? UINT64_MAX : limit * kMemoryBudgetFactor;
  if (n >= 8 && bytes.starts_with("bplist00")) {
    if (auto verdict = detail::binary_walk(bytes, budget))
      return lk::make_unexpected(std::move(*verdict));
    return detail::read_binary(bytes, budget);
  }
  if (!is_xml_form(bytes)) return lk::make_unexpected(PlistError::not_a_plist(hex_excerpt(bytes)));
  if (auto verdict = detail::xml_depth_scan(bytes)) return lk::make_unexpected(std::move(*verdict));
  bool stray = false;
  for (char c : bytes) stray = stray || is_stray_control(static_cast<unsigned char>(c));
  if (!stray) return detail::read_xml(bytes, budget);
  // Only input with stray controls is copied, into a buffer wiped when freed. Each one becomes a
  // single space, so the length and the other bytes stay the same.
  detail::WipedString copy(bytes);
  for (char& c : copy)
    if (is_stray_control(static_cast<unsigned char>(c))) c = ' ';
  return detail::read_xml(copy, budget);
}

}  // namespace lk::wire::plist
