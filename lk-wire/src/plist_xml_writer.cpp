// The XML writer: the customary document (declaration, DOCTYPE, <plist version="1.0">),
// one element per line, nested elements indented with tabs.
#include <charconv>
#include <cmath>

#include "lk/base/text.hpp"
#include "plist_internal.hpp"

namespace lk::wire {
namespace plist {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

class XmlWriter {
 public:
  lk::Result<std::string, PlistError> run(const Value& v) {
    out_.append(kHead);
    if (auto r = value(v, 0); !r) return lk::make_unexpected(std::move(r.error()));
    out_.append("</plist>\n");
    return std::move(out_);
  }

 private:
  using Status = lk::Result<void, PlistError>;

  static lk::unexpected<PlistError> fail(std::string text) {
    return lk::make_unexpected(PlistError::encode(std::move(text)));
  }

  void indent(std::size_t level) { out_.append(level, '\t'); }

  Status escaped(std::string_view raw) {
    std::string fixed;
    if (!lk::base::is_valid_utf8(raw)) {
      fixed = lk::base::sanitize_utf8(raw);
      raw = fixed;
    }
    for (char c : raw) {
      auto u = static_cast<unsigned char>(c);
      if (c == '&')
        out_.append("&amp;");
      else if (c == '<')
        out_.append("&lt;");
      else if (c == '>')
        out_.append("&gt;");
      else if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return fail("control character " + std::to_string(u) + " cannot be written in XML");
      } else {
        out_ += c;
      }
    }
    return {};
  }

  Status leaf(std::string_view tag, std::string_view text, std::size_t level) {
    indent(level);
    out_ += '<';
    out_.append(tag);
    out_ += '>';
    out_.append(text);
    out_.append("</");
    out_.append(tag);
    out_.append(">\n");
    return {};
  }

  Status value(const Value& v, std::size_t level) {
    switch (v.kind()) {
      case Kind::Array:
      case Kind::Dictionary: {
        bool dict = v.kind() == Kind::Dictionary;
        std::string_view tag = dict ? "dict" : "array";
        bool empty = dict ? v.as_dictionary()->empty() : v.as_array()->empty();
        if (level >= kMaxDepth) return fail("nesting exceeds depth " + std::to_string(kMaxDepth));
        indent(level);
        if (empty) {
          out_ += '<';
          out_.append(tag);
          out_.append("/>\n");
          return {};
        }
        out_ += '<';
        out_.append(tag);
        out_.append(">\n");
        if (dict) {
          for (const auto& e : *v.as_dictionary()) {
            indent(level + 1);
            out_.append("<key>");
            if (auto r = escaped(e.key); !r) return r;
            out_.append("</key>\n");
            if (auto r = value(e.value, level + 1); !r) return r;
          }
        } else {
          for (const auto& item : *v.as_array()) {
            if (auto r = value(item, level + 1); !r) return r;
          }
        }
        indent(level);
        out_.append("</");
        out_.append(tag);
        out_.append(">\n");
        return {};
      }
      case Kind::Boolean:
        indent(level);
        out_.append(*v.as_bool() ? "<true/>\n" : "<false/>\n");
        return {};
      case Kind::String: {
        indent(level);
        out_.append("<string>");
        if (auto r = escaped(*v.as_string()); !r) return r;
        out_.append("</string>\n");
        return {};
      }
      case Kind::Integer:
        return leaf("integer", v.as_integer()->to_string(), level);
      case Kind::Real: {
        double d = *v.as_real();
        if (std::isnan(d)) return leaf("real", "nan", level);
        if (std::isinf(d)) return leaf("real", d > 0 ? "+infinity" : "-infinity", level);
        char buf[64];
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
          out_.append("<data></data>\n");
          return {};
        }
        // Base64 in lines of 68 characters at the element's indentation.
        std::string b64;
        detail::append_base64(b64, d.data(), d.size());
        out_.append("<data>\n");
        for (std::size_t i = 0; i < b64.size(); i += 68) {
          indent(level);
          out_.append(std::string_view(b64).substr(i, 68));
          out_ += '\n';
        }
        indent(level);
        out_.append("</data>\n");
        return {};
      }
      case Kind::Uid: {
        // A keyed archive's reference, as the XML form spells it.
        if (level >= kMaxDepth) return fail("nesting exceeds depth " + std::to_string(kMaxDepth));
        indent(level);
        out_.append("<dict>\n");
        indent(level + 1);
        out_.append("<key>CF$UID</key>\n");
        leaf("integer", std::to_string(v.as_uid()->value), level + 1);
        indent(level);
        out_.append("</dict>\n");
        return {};
      }
    }
    return {};
  }

  std::string out_;
};

}  // namespace

lk::Result<std::string, PlistError> encode_plist_xml(const Value& v) { return XmlWriter().run(v); }

}  // namespace plist
}  // namespace lk::wire
