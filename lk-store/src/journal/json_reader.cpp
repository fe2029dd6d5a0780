/*
 * Checks JSON text in one forward pass and hands out the members of an object without building a
 * tree. parse_record_object and object_members each run a Parser over one object: its keys are
 * decoded into copies, while its values are checked whole and kept as views into the text, so that
 * text must outlive the members. A nested object is opened later by passing its Value to
 * object_members. string_value and integer_value convert scalars only when a caller asks for them.
 */
#include "json_reader.hpp"

#include "lk/base/text.hpp"

namespace lk::store::json_reader {

namespace {

// Recursive descent over a single cursor, i_. Each reading method starts at i_ and on success
// leaves it just past what it read. i_ never exceeds s_.size(), so subtractions such as s_.size()
// - i_ cannot wrap.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }
  [[nodiscard]] bool at_end() const { return i_ == s_.size(); }
  [[nodiscard]] bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // Members of the object starting at the current position; `depth` is the object's own.
  bool object(int depth, std::vector<Member>* members) {
    // The outermost object has depth 1 and each container inside adds one, so depth 127 passes and
    // 128 is refused before the recursion can go further.
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (!peek('{')) return fail("expected an object");
    ++i_;
    skip_ws();
    if (peek('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      skip_ws();
      std::size_t key_start = i_;
      // A key is mandatory here, also after a comma, so {"a":1,} fails with "expected a string".
      if (!string()) return false;
      std::string_view key_raw = s_.substr(key_start, i_ - key_start);
      skip_ws();
      if (!peek(':')) return fail("expected ':'");
      ++i_;
      skip_ws();
      Value v;
      if (!value(depth, v)) return false;
      // Nested objects come in with a null list: they are checked in full, but their keys are
      // never decoded.
      if (members != nullptr) members->push_back(Member{decode_string(key_raw), v});
      skip_ws();
      if (peek(',')) {
        ++i_;
        continue;
      }
      if (peek('}')) {
        ++i_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  // One value inside a container whose depth is `depth`.
  bool value(int depth, Value& out) {
    std::size_t start = i_;
    if (i_ >= s_.size()) return fail("unexpected end");
    switch (s_[i_]) {
      case '{':
        out.type = Type::Object;
        if (!object(depth + 1, nullptr)) return false;
        break;
      case '[':
        out.type = Type::Array;
        if (!array(depth + 1)) return false;
        break;
      case '"':
        out.type = Type::String;
        if (!string()) return false;
        break;
      case 't':
        out.type = Type::Bool;
        if (!literal("true")) return false;
        break;
      case 'f':
        out.type = Type::Bool;
        if (!literal("false")) return false;
        break;
      case 'n':
        out.type = Type::Null;
        if (!literal("null")) return false;
        break;
      // Whatever starts no other type is tried as a number, so a stray ']' in [1,] ends as "bad
      // number".
      default:
        out.type = Type::Number;
        if (!number()) return false;
    }
    out.raw = s_.substr(start, i_ - start);
    return true;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

  // Expects the raw text of a string that string() has accepted, quotes included. It reads past
  // each backslash without bounds checks because string() has already proved every escape
  // complete.
  static std::string decode_string(std::string_view raw) {
    std::string out;
    raw = raw.substr(1, raw.size() - 2);
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < raw.size()) {
      if (raw[i] != '\\') {
        ++i;
        continue;
      }
      out.append(raw.data() + run, i - run);
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = hex4(raw.substr(i, 4));
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t lo = hex4(raw.substr(i + 2, 4));
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::append_utf8(out, cp);
          break;
        }
        default:
          out += e;  // '"', '\\', '/'
      }
      run = i;
    }
    // run moves only after an escape, so zero means there was none and the text is copied in one
    // go.
    if (run == 0) return std::string(raw);
    out.append(raw.data() + run, raw.size() - run);
    return out;
  }

 private:
  bool fail(const char* what) {
    // Keeps the first message, which is the one closest to the cause, and returns false so that
    // callers can write return fail(...).
    if (error_.empty()) error_ = what;
    return false;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static char32_t hex4(std::string_view h) {
    char32_t v = 0;
    for (char c : h) v = (v << 4) | static_cast<char32_t>(hex_digit(c));
    return v;
  }
  bool read_hex4(char32_t& v) {
    if (s_.size() - i_ < 4) return fail("short \\u escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex_digit(s_[i_ + static_cast<std::size_t>(k)]);
      if (d < 0) return fail("bad \\u escape");
      v = (v << 4) | static_cast<char32_t>(d);
    }
    i_ += 4;
    return true;
  }

  bool string() {
    if (!peek('"')) return fail("expected a string");
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) return fail("unterminated string");
      // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and
      // be refused as control characters.
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return fail("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          char32_t cp;
          if (!read_hex4(cp)) return false;
          // Surrogates must come as a high and low pair, since neither half alone is a character
          // that UTF-8 can encode.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return fail("lone high surrogate");
            i_ += 2;
            char32_t lo;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone high surrogate");
          }
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    ++i_;  // '['
    skip_ws();
    if (peek(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      skip_ws();
      Value v;
      if (!value(depth, v)) return false;
      skip_ws();
      if (peek(',')) {
        ++i_;
        continue;
      }
      if (peek(']')) {
        ++i_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("bad literal");
    i_ += word.size();
    return true;
  }

  bool digits() {
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (peek('-')) ++i_;
    // A leading zero stands alone: for 01 the cursor stops at the 1, and the enclosing object or
    // array then refuses it.
    if (peek('0')) {
      ++i_;
    } else if (!digits()) {
      return fail("bad number");
    }
    if (peek('.')) {
      ++i_;
      if (!digits()) return fail("bad fraction");
    }
    if (peek('e') || peek('E')) {
      ++i_;
      if (peek('+') || peek('-')) ++i_;
      if (!digits()) return fail("bad exponent");
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
};

}  // namespace

Result<void, std::string> parse_record_object(std::string_view text, std::vector<Member>& members) {
  Parser p(text);
  p.skip_ws();
  if (!p.object(1, &members)) return make_unexpected(p.error());
  p.skip_ws();
  if (!p.at_end()) return make_unexpected(std::string("trailing characters"));
  return {};
}

// Appends to members without clearing it, and on failure may leave the entries read so far.
bool object_members(const Value& object, std::vector<Member>& members) {
  if (object.type != Type::Object) return false;
  Parser p(object.raw);
  // Depth was checked when the enclosing record was read.
  return p.object(1, &members) && p.at_end();
}

std::string string_value(const Value& string) { return Parser::decode_string(string.raw); }

std::optional<Integer> integer_value(const Value& number) {
  if (number.type != Type::Number) return std::nullopt;
  std::string_view t = number.raw;
  Integer n;
  if (!t.empty() && t[0] == '-') {
    // The sign is kept apart from the magnitude, so -0 comes back as negative with magnitude 0.
    n.negative = true;
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;  // a fraction or an exponent
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: at magnitude 1844674407370955161 a digit 5 still
    // fits and gives UINT64_MAX, while a 6 is refused.
    if (n.magnitude > (UINT64_MAX - d) / 10) return std::nullopt;
    n.magnitude = n.magnitude * 10 + d;
  }
  return n;
}

}  // namespace lk::store::json_reader
