// A strict reader for the XML property-list subset. It keeps an explicit stack instead of
// recursing, expands only the five predefined entities and character references, refuses a
// DOCTYPE with an internal subset (so no entity can be declared) and never loads anything.
#include <charconv>
#include <cmath>
#include <limits>

#include "lk/base/text.hpp"
#include "plist_internal.hpp"

namespace lk::wire::plist::detail {
namespace {

// Takes exactly the four characters XML counts as white space. Unlike std::isspace it ignores the
// locale and accepts a negative char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads an optional sign, then decimal digits, or hexadecimal ones after 0x. The magnitude is
// parsed unsigned, so results run from -2^63 up to 2^64-1. "-0x10" gives -16. A bare "0x" stays
// decimal and fails at the x.
std::optional<Integer> parse_integer(std::string_view t) {
  t = trim(t);
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), mag, base);
  // from_chars stops quietly at the first character it cannot use, so the end pointer must be
  // checked to refuse "12abc".
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  if (!neg) return Integer::from_u64(mag);
  // A negative magnitude may be one larger than INT64_MAX, because -2^63 is representable.
  if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  // Subtracting in unsigned arithmetic wraps instead of overflowing, so 2^63 becomes INT64_MIN
  // without ever negating a signed value.
  return Integer::from_i64(static_cast<std::int64_t>(0 - mag));
}

// The sign is taken off by hand because from_chars refuses a leading plus. It does accept "nan"
// and "infinity", so the writer's spellings of those values read back here.
std::optional<double> parse_real(std::string_view t) {
  t = trim(t);
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // from_chars takes a minus itself, so without this test "--1" would read as 1.
  if (t.empty() || t[0] == '-' || t[0] == '+') return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // The end pointer is set past the number even when the value is out of range, so trailing text
  // is refused before the error code is looked at.
  if (p != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero.
    d = (t.find_first_of("eE") != std::string_view::npos &&
         t.substr(t.find_first_of("eE") + 1).starts_with('-'))
            ? 0.0
            : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

// A single-use reader over one cursor, pos_. Tags are read by read_tag; leaf elements become
// values in leaf, containers in close_dict or close_array, and both kinds go through attach, which
// puts them in the innermost open frame or in root_. Tag names are views into the input, so the
// input must outlive the reader.
class XmlReader {
 public:
  XmlReader(std::string_view s, std::uint64_t budget) : s_(s), budget_(budget) {}

  // A successful body() guarantees that root_ is set, which is what makes the final dereference
  // valid. The root is moved out, so run() can be called once.
  lk::Result<Value, PlistError> run() {
    // A UTF-8 byte order mark is stepped over, not cut off, so offsets in error messages still
    // count from the first input byte.
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    if (auto r = prolog(); !r) return lk::make_unexpected(std::move(r.error()));
    if (auto r = body(); !r) return lk::make_unexpected(std::move(r.error()));
    if (auto r = misc(); !r) return lk::make_unexpected(std::move(r.error()));
    if (pos_ != s_.size()) return fail("content after the property list");
    return std::move(*root_);
  }

 private:
  using Status = lk::Result<void, PlistError>;

  // At most one of the two flags is set: read_tag does not look for a closing slash in an end tag.
  struct Tag {
    std::string_view name;
    bool end = false;
    bool self_closing = false;
  };

  // Growing containers are wiped when they move, so a secret's short (inline) strings leave
  // no copy behind; closing moves them into containers of their final size.
  struct Frame {
    // Selects the container in use: entries when true, items when false.
    bool dict = false;
    WipedVector<Value> items;
    WipedVector<DictEntry> entries;
    // The key that has been read and still waits for its value. While it is set, neither another
    // key nor the end of the dictionary is accepted.
    std::optional<std::string> key;
  };

  // Reports the cursor as it stands at the call, which may already be past the offending tag.
  lk::unexpected<PlistError> fail(std::string_view what) const {
    return lk::make_unexpected(
        PlistError::malformed("at byte " + std::to_string(pos_) + ": " + std::string(what)));
  }

  // Requires pos_ to be no greater than the input size, since substr throws beyond it. At the very
  // end the view is empty and the answer is false.
  bool at(std::string_view lit) const { return s_.substr(pos_).starts_with(lit); }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // Moves past the next `close`; false when there is none.
  bool skip_past(std::string_view close) {
    auto p = s_.find(close, pos_);
    if (p == std::string_view::npos) return false;
    pos_ = p + close.size();
    return true;
  }

  // White space, comments and processing instructions between elements.
  Status misc() {
    for (;;) {
      skip_space();
      if (at("<!--")) {
        // The opener is passed before the search, so its own dashes cannot serve as the closer:
        // "<!-->" does not end there.
        pos_ += 4;
        if (!skip_past("-->")) return fail("unterminated comment");
      } else if (at("<?")) {
        pos_ += 2;
        if (!skip_past("?>")) return fail("unterminated processing instruction");
      } else {
        return {};
      }
    }
  }

  // Takes at most one DOCTYPE, with misc content before and after it, and stops at the first thing
  // that is neither.
  Status prolog() {
    for (;;) {
      if (auto r = misc(); !r) return r;
      if (!at("<!DOCTYPE")) return {};
      if (seen_doctype_) return fail("second DOCTYPE");
      seen_doctype_ = true;
      pos_ += 9;
      // Holds the open quote character, or zero outside quotes. A '>' or '[' inside a quoted
      // identifier is thereby plain text and does not end or fail the declaration.
      char quote = 0;
      for (;; ++pos_) {
        if (pos_ >= s_.size()) return fail("unterminated DOCTYPE");
        char c = s_[pos_];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          return fail("DOCTYPE internal subsets (entity declarations) are not accepted");
        } else if (c == '>') {
          ++pos_;
          break;
        }
      }
    }
  }

  // Expects the cursor on '<' and leaves it just after '>'. Attributes are checked for form and
  // then dropped, so none of them influences the result.
  lk::Result<Tag, PlistError> read_tag() {
    if (pos_ >= s_.size() || s_[pos_] != '<') return fail("expected an element");
    ++pos_;
    Tag t;
    if (pos_ < s_.size() && s_[pos_] == '/') {
      t.end = true;
      ++pos_;
    }
    std::size_t start = pos_;
    while (pos_ < s_.size() && !is_space(s_[pos_]) && s_[pos_] != '>' && s_[pos_] != '/') ++pos_;
    t.name = s_.substr(start, pos_ - start);
    if (t.name.empty()) return fail("element without a name");
    for (;;) {
      skip_space();
      if (pos_ >= s_.size()) return fail("unterminated tag");
      char c = s_[pos_];
      if (c == '>') {
        ++pos_;
        return t;
      }
      // A slash counts only directly before '>'. Any other slash falls through to the attribute
      // code, where it gives an empty name and fails.
      if (c == '/' && !t.end && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
        pos_ += 2;
        t.self_closing = true;
        return t;
      }
      if (t.end) return fail("attribute in an end tag");
      // name = "value"
      std::size_t name_start = pos_;
      while (pos_ < s_.size() && !is_space(s_[pos_]) && s_[pos_] != '=' && s_[pos_] != '>' &&
             s_[pos_] != '/' && s_[pos_] != '<')
        ++pos_;
      if (pos_ == name_start) return fail("bad attribute");
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail("attribute without a value");
      ++pos_;
      skip_space();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
        return fail("unquoted attribute value");
      }
      char q = s_[pos_++];
      // Jumping to the matching quote lets a value contain '>' or the other kind of quote.
      auto close = s_.find(q, pos_);
      if (close == std::string_view::npos) return fail("unterminated attribute value");
      if (s_.substr(pos_, close - pos_).find('<') != std::string_view::npos)
        return fail("'<' in an attribute value");
      pos_ = close + 1;
    }
  }

  // Called with the cursor on '&'. It moves only on success, so an error points at the ampersand.
  Status entity(WipedString& out) {
    auto semi = s_.find(';', pos_);
    // The limit allows eleven characters between '&' and ';'. The longest reference needed without
    // leading zeros, #x10FFFF, has eight.
    if (semi == std::string_view::npos || semi - pos_ > 12) return fail("bad entity reference");
    std::string_view name = s_.substr(pos_ + 1, semi - pos_ - 1);
    if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "amp")
      out += '&';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.size() >= 2 && name[0] == '#') {
      int base = 10;
      std::string_view digits = name.substr(1);
      // Only a lower-case x selects hexadecimal; a capital X is left among the digits and refused.
      // The size test above guarantees that there is a first character.
      if (digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
      }
      std::uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      // A number too large for 32 bits fails here, while one that fits but names no valid
      // character is replaced below: &#xD800; becomes U+FFFD.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
        return fail("bad character reference");
      // Characters XML cannot carry become the replacement character.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
      std::string one;  // at most four bytes: held inline, never on the heap
      lk::base::append_utf8(one, cp);
      out.append(one);
    } else {
      return fail("unknown entity &" + std::string(name) + ";");
    }
    pos_ = semi + 1;
    return {};
  }

  // Character data up to the end tag of `name`, with references, CDATA and comments.
  lk::Result<WipedString, PlistError> text_until_end(std::string_view name) {
    WipedString out;
    for (;;) {
      std::size_t next = s_.find_first_of("<&", pos_);
      if (next == std::string_view::npos) {
        pos_ = s_.size();
        return fail("unterminated <" + std::string(name) + ">");
      }
      out.append(s_.substr(pos_, next - pos_));
      pos_ = next;
      if (s_[pos_] == '&') {
        if (auto r = entity(out); !r) return lk::make_unexpected(std::move(r.error()));
      } else if (at("<![CDATA[")) {
        pos_ += 9;
        auto close = s_.find("]]>", pos_);
        if (close == std::string_view::npos) return fail("unterminated CDATA section");
        // CDATA is copied as it stands; an ampersand inside it starts no reference.
        out.append(s_.substr(pos_, close - pos_));
        pos_ = close + 3;
      } else if (at("<!--")) {
        pos_ += 4;
        // A comment leaves nothing behind, so the text on its two sides joins up.
        if (!skip_past("-->")) return fail("unterminated comment");
      } else if (at("</")) {
        auto tag = read_tag();
        if (!tag) return lk::make_unexpected(std::move(tag.error()));
        if (tag->name != name) {
          return fail("</" + std::string(tag->name) + "> closes <" + std::string(name) + ">");
        }
        return out;
      } else {
        return fail("element inside <" + std::string(name) + ">");
      }
    }
  }

  // A leaf element's value, its start tag already read.
  lk::Result<Value, PlistError> leaf(const Tag& t) {
    WipedString text;
    // A self-closing element is treated as one with empty text: an empty string is a valid value,
    // an empty integer or real is an error.
    if (!t.self_closing) {
      auto r = text_until_end(t.name);
      if (!r) return lk::make_unexpected(std::move(r.error()));
      text = std::move(*r);
    }
    const std::string_view n = t.name;
    // Strings are not trimmed here, unlike numbers and dates, because their white space is
    // content.
    if (n == "string") return Value(lk::base::sanitize_utf8(text));
    if (n == "true" || n == "false") {
      if (!trim(text).empty()) return fail("text inside <" + std::string(n) + ">");
      return Value(n == "true");
    }
    if (n == "data") {
      auto d = decode_base64(text);
      if (!d) return fail("bad base64 in <data>");
      return Value(std::move(*d));
    }
    if (n == "integer") {
      auto i = parse_integer(text);
      if (!i) return fail("bad <integer>");
      return Value(*i);
    }
    if (n == "real") {
      auto r = parse_real(text);
      if (!r) return fail("bad <real>");
      return Value(*r);
    }
    if (n == "date") {
      auto d = parse_iso_date(trim(text));
      if (!d) return fail("bad <date>");
      return Value(*d);
    }
    return fail("unknown element <" + std::string(n) + ">");
  }

  // Charges a built value (and its string or data bytes) against the memory budget.
  Status charge(std::uint64_t payload) {
    // The total only grows during a read, and reaching the budget exactly is still allowed.
    memory_ += memory_cost(payload);
    if (memory_ > budget_) return lk::make_unexpected(PlistError::too_large(memory_, budget_));
    return {};
  }

  // Containers count as zero because their children were charged when they were attached; keys are
  // charged in body().
  static std::uint64_t payload_of(const Value& v) {
    if (const auto* s = v.as_string()) return s->size();
    if (const auto* d = v.as_data()) return d->size();
    return 0;
  }

  // Takes every finished value, whether leaf, empty container or closed container. A container's
  // own frame must be popped first, or the value would land inside itself.
  Status attach(Value v) {
    if (auto r = charge(payload_of(v)); !r) return r;
    if (stack_.empty()) {
      if (root_) return fail("more than one top-level value");
      root_ = std::move(v);
      return {};
    }
    Frame& f = stack_.back();
    if (!f.dict) {
      f.items.push_back(std::move(v));
      return {};
    }
    if (!f.key) return fail("dictionary value without a <key>");
    f.entries.push_back(DictEntry{std::move(*f.key), std::move(v)});
    // Moving the string out leaves the optional engaged, so without the reset the next key or the
    // closing tag would be refused.
    f.key.reset();
    return {};
  }

  static Value close_dict(Frame& f) {
    // A keyed archive's reference, as the XML form spells it.
    if (f.entries.size() == 1 && f.entries[0].key == "CF$UID") {
      if (auto i = f.entries[0].value.as_integer(); i && i->as_u64())
        return Value(Uid{*i->as_u64()});
    }
    std::vector<DictEntry> entries;
    // Reserving the exact count keeps this vector from growing, since a move to new storage would
    // leave unwiped copies of short strings.
    entries.reserve(f.entries.size());
    for (auto& e : f.entries) entries.push_back(std::move(e));
    return Value(Dictionary::from_entries(std::move(entries)));
  }

  static Value close_array(Frame& f) {
    Array items;
    items.reserve(f.items.size());
    for (auto& v : f.items) items.push_back(std::move(v));
    return Value(std::move(items));
  }

  // Reads one top-level value, bare or inside <plist>. Nesting lives in stack_, so deep input uses
  // no call stack here.
  Status body() {
    bool wrapped = false;  // inside <plist>
    for (;;) {
      if (auto r = misc(); !r) return r;
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      if (s_[pos_] != '<') return fail("unexpected text");
      auto tag = read_tag();
      if (!tag) return lk::make_unexpected(std::move(tag.error()));
      const auto name = tag->name;
      if (tag->end) {
        if (stack_.empty()) {
          if (!wrapped || name != "plist") return fail("unexpected </" + std::string(name) + ">");
          if (!root_) return fail("empty plist");
          return {};
        }
        Frame& f = stack_.back();
        if (name != (f.dict ? "dict" : "array"))
          return fail("</" + std::string(name) + "> closes <" + (f.dict ? "dict>" : "array>"));
        if (f.key) return fail("<key> without a value");
        // The value is built while f still refers to the top frame; then the frame is popped, so
        // attach sees the parent.
        Value v = f.dict ? close_dict(f) : close_array(f);
        stack_.pop_back();
        if (auto r = attach(std::move(v)); !r) return r;
      } else if (name == "plist" && !wrapped && !root_ && stack_.empty()) {
        if (tag->self_closing) return fail("empty plist");
        wrapped = true;
      } else if (name == "key") {
        // Together with the key test in attach, this makes keys and values alternate strictly.
        if (stack_.empty() || !stack_.back().dict || stack_.back().key)
          return fail("<key> out of place");
        WipedString k;
        if (!tag->self_closing) {
          auto r = text_until_end("key");
          if (!r) return lk::make_unexpected(std::move(r.error()));
          k = std::move(*r);
        }
        if (auto r = charge(k.size()); !r) return r;
        stack_.back().key = lk::base::sanitize_utf8(std::string_view(k));
      } else if (name == "dict" || name == "array") {
        // Refuses a second root at its start tag, instead of reading the whole container before
        // attach notices.
        if (stack_.empty() && root_) return fail("more than one top-level value");
        if (tag->self_closing) {
          // An empty container pushes no frame but still counts as a level, as it does in the
          // writer.
          if (stack_.size() >= kMaxDepth) return lk::make_unexpected(PlistError::too_deep());
          if (auto r = attach(name == "dict" ? Value(Dictionary{}) : Value(Array{})); !r) return r;
        } else {
          if (stack_.size() >= kMaxDepth) return lk::make_unexpected(PlistError::too_deep());
          stack_.push_back(Frame{name == "dict", {}, {}, {}});
        }
      } else {
        auto v = leaf(*tag);
        if (!v) return lk::make_unexpected(std::move(v.error()));
        if (auto r = attach(std::move(*v)); !r) return r;
      }
      // A bare root ends the body as soon as it is complete; a wrapped one goes on until </plist>.
      if (!wrapped && stack_.empty() && root_) return {};
    }
  }

  std::string_view s_;
  std::uint64_t budget_;
  std::uint64_t memory_ = 0;
  std::size_t pos_ = 0;
  bool seen_doctype_ = false;
  // The open containers, outermost first; its size is the current depth.
  std::vector<Frame> stack_;
  std::optional<Value> root_;
};

}  // namespace

lk::Result<Value, PlistError> read_xml(std::string_view bytes, std::uint64_t budget) {
  return XmlReader(bytes, budget).run();
}

}  // namespace lk::wire::plist::detail
