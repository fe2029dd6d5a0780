// The XML writer: the customary document (declaration, DOCTYPE, <plist version="1.0">),
// one element per line, nested elements indented with tabs.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "lk/base/text.hpp"
#include "plist_internal.hpp"

namespace lk::wire {
namespace plist {
namespace {

// Leaves the plist element open; run() writes the matching end tag.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Generic over the sink so that the same code can either measure the output or store it. The
// output must depend on the value alone, because the sensitive encoder relies on two runs being
// identical. After a failure the sink keeps what was already written.
template <class Sink>
class XmlWriter {
 public:
  explicit XmlWriter(Sink& out) : out_(out) {}

  lk::Result<void, PlistError> run(const Value& v) {
    out_.put(kHead);
    if (auto r = value(v, 0); !r) return r;
    out_.put("</plist>\n");
    return {};
  }

 private:
  using Status = lk::Result<void, PlistError>;

  static lk::unexpected<PlistError> fail(std::string text) {
    return lk::make_unexpected(PlistError::encode(std::move(text)));
  }

  void indent(std::size_t level) { out_.put(level, '\t'); }

  // Valid text goes through without a copy. Otherwise raw is pointed at the repaired copy, which
  // must live until escape_into is done; the status is held back so that the copy is wiped on
  // failure too.
  Status escaped(std::string_view raw) {
    std::string fixed;
    if (!lk::base::is_valid_utf8(raw)) {
      fixed = lk::base::sanitize_utf8(raw);
      raw = fixed;
    }
    auto st = escape_into(raw);
    lk::base::wipe_string(fixed);
    return st;
  }

  // Works byte by byte, which is enough because the bytes of a multibyte UTF-8 character are all
  // 0x80 or above and pass unchanged. Quotes need no escape in element text.
  Status escape_into(std::string_view raw) {
    for (char c : raw) {
      // Where char is signed, such bytes would be negative and be taken for control characters
      // without this cast.
      auto u = static_cast<unsigned char>(c);
      if (c == '&')
        out_.put("&amp;");
      else if (c == '<')
        out_.put("&lt;");
      else if (c == '>')
        out_.put("&gt;");
      else if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return fail("control character " + std::to_string(u) + " cannot be written in XML");
      } else {
        out_.put(c);
      }
    }
    return {};
  }

  // Writes the text unescaped, so callers may pass only text free of markup characters, such as
  // numbers and dates.
  Status leaf(std::string_view tag, std::string_view text, std::size_t level) {
    indent(level);
    out_.put('<');
    out_.put(tag);
    out_.put('>');
    out_.put(text);
    out_.put("</");
    out_.put(tag);
    out_.put(">\n");
    return {};
  }

  // Recursive; level is both the indentation and the number of enclosing containers, with the root
  // at zero.
  Status value(const Value& v, std::size_t level) {
    switch (v.kind()) {
      case Kind::Array:
      case Kind::Dictionary: {
        bool dict = v.kind() == Kind::Dictionary;
        std::string_view tag = dict ? "dict" : "array";
        bool empty = dict ? v.as_dictionary()->empty() : v.as_array()->empty();
        // Bounds the recursion and matches the reader's limit: kMaxDepth nested containers pass,
        // one more is refused, even an empty one.
        if (level >= kMaxDepth) return fail("nesting exceeds depth " + std::to_string(kMaxDepth));
        indent(level);
        if (empty) {
          out_.put('<');
          out_.put(tag);
          out_.put("/>\n");
          return {};
        }
        out_.put('<');
        out_.put(tag);
        out_.put(">\n");
        if (dict) {
          for (const auto& e : *v.as_dictionary()) {
            indent(level + 1);
            out_.put("<key>");
            if (auto r = escaped(e.key); !r) return r;
            out_.put("</key>\n");
            if (auto r = value(e.value, level + 1); !r) return r;
          }
        } else {
          for (const auto& item : *v.as_array()) {
            if (auto r = value(item, level + 1); !r) return r;
          }
        }
        indent(level);
        out_.put("</");
        out_.put(tag);
        out_.put(">\n");
        return {};
      }
      case Kind::Boolean:
        indent(level);
        out_.put(*v.as_bool() ? "<true/>\n" : "<false/>\n");
        return {};
      case Kind::String: {
        indent(level);
        // No line break or indentation goes between the tags, since the reader would keep it as
        // part of the string.
        out_.put("<string>");
        if (auto r = escaped(*v.as_string()); !r) return r;
        out_.put("</string>\n");
        return {};
      }
      case Kind::Integer:
        return leaf("integer", v.as_integer()->to_string(), level);
      case Kind::Real: {
        double d = *v.as_real();
        if (std::isnan(d)) return leaf("real", "nan", level);
        if (std::isinf(d)) return leaf("real", d > 0 ? "+infinity" : "-infinity", level);
        char buf[64];
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double, so 0.1 is written as 0.1. That always fits in the buffer.
        auto res = std::to_chars(buf, buf + sizeof buf, d);
        return leaf("real", std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), level);
      }
      case Kind::Date: {
        auto text = detail::format_iso_date(*v.as_date());
        if (!text) return fail("date out of the writable range");
        return leaf("date", *text, level);
      }
      case Kind::Data: {
        const auto& d = *v.as_data();
        indent(level);
        if (d.empty()) {
          out_.put("<data></data>\n");
          return {};
        }
        // Base64 in lines of 68 characters (51 bytes) at the element's indentation, encoded line
        // by line so no copy of the whole is made.
        out_.put("<data>\n");
        char line[68];
        // 51 is a multiple of three, so padding can occur only in the last line and the lines join
        // into one base64 text. For 60 bytes the lines encode 51 and 9 bytes, giving 68 and 12
        // characters.
        for (std::size_t i = 0; i < d.size(); i += 51) {
          std::size_t n =
              detail::base64_encode(line, d.data() + i, std::min<std::size_t>(51, d.size() - i));
          indent(level);
          out_.put(std::string_view(line, n));
          out_.put('\n');
        }
        // The buffer still holds encoded data after the last line, so it is cleared before its
        // stack space is reused.
        lk::base::secure_zero(line, sizeof line);
        indent(level);
        out_.put("</data>\n");
        return {};
      }
      case Kind::Uid: {
        // A keyed archive's reference, as the XML form spells it.
        if (level >= kMaxDepth) return fail("nesting exceeds depth " + std::to_string(kMaxDepth));
        indent(level);
        out_.put("<dict>\n");
        indent(level + 1);
        out_.put("<key>CF$UID</key>\n");
        // The reader's close_dict turns exactly this one-entry form back into a Uid.
        leaf("integer", std::to_string(v.as_uid()->value), level + 1);
        indent(level);
        out_.put("</dict>\n");
        return {};
      }
    }
    return {};
  }

  Sink& out_;
};

}  // namespace

lk::Result<std::string, PlistError> encode_plist_xml(const Value& v) {
  std::string out;
  detail::BufferSink sink(out);
  if (auto r = XmlWriter(sink).run(v); !r) return lk::make_unexpected(std::move(r.error()));
  return out;
}

// Runs the writer twice, first to count and then to write. Reserving the full size beforehand
// means the buffer need not grow, which could leave copies of the secret in released memory. An
// unwritable value already fails in the counting run, before anything is stored.
lk::Result<lk::base::SecretBytes, PlistError> encode_plist_xml_sensitive(const Value& v) {
  detail::CountSink count;
  if (auto r = XmlWriter(count).run(v); !r) return lk::make_unexpected(std::move(r.error()));
  lk::base::SecretBytes out;
  out.reserve(count.size());
  detail::BufferSink sink(out);
  if (auto r = XmlWriter(sink).run(v); !r) return lk::make_unexpected(std::move(r.error()));
  return out;
}

}  // namespace plist
}  // namespace lk::wire
