// The bplist00 writer: objects are numbered depth-first (the top object is 0), equal strings
// and the two booleans are written once and shared.
#include <cstring>
#include <unordered_map>

#include "lk/base/text.hpp"
#include "plist_internal.hpp"

namespace lk::wire {
namespace plist {
namespace {

std::size_t bytes_for(std::uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFULL) return 4;
  return 8;
}

template <class Sink>
class BinaryWriter {
 public:
  explicit BinaryWriter(Sink& out) : out_(out) {}

  lk::Result<void, PlistError> run(const Value& top) {
    auto root = collect(top, 0);
    if (!root) return lk::make_unexpected(std::move(root.error()));
    ref_size_ = bytes_for(objs_.size() - 1);
    out_.put("bplist00");
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objs_.size());
    for (const auto& o : objs_) {
      offsets.push_back(out_.size());
      write_object(o);
    }
    std::uint64_t table = out_.size();
    std::size_t offset_size = bytes_for(offsets.empty() ? 0 : offsets.back());
    for (auto off : offsets) put_be(off, offset_size);
    out_.put(6, '\0');
    out_.put(static_cast<char>(static_cast<std::uint8_t>(offset_size)));
    out_.put(static_cast<char>(static_cast<std::uint8_t>(ref_size_)));
    put_be(objs_.size(), 8);
    put_be(0, 8);
    put_be(table, 8);
    return {};
  }

 private:
  struct Obj {
    const Value* value = nullptr;      // a scalar or container
    const std::string* key = nullptr;  // a dictionary key or string value (shared)
    std::vector<std::uint64_t> refs;
  };

  lk::Result<std::uint64_t, PlistError> collect(const Value& v, std::uint64_t depth) {
    if (const auto* s = v.as_string()) return intern(*s);
    if (auto b = v.as_bool()) {
      auto& slot = *b ? true_ : false_;
      if (!slot) {
        slot = objs_.size();
        objs_.push_back(Obj{&v, nullptr, {}});
      }
      return *slot;
    }
    std::uint64_t idx = objs_.size();
    objs_.push_back(Obj{&v, nullptr, {}});
    if (v.kind() != Kind::Array && v.kind() != Kind::Dictionary) return idx;
    if (depth >= kMaxDepth) {
      return lk::make_unexpected(
          PlistError::encode("nesting exceeds depth " + std::to_string(kMaxDepth)));
    }
    std::vector<std::uint64_t> refs;
    if (const auto* a = v.as_array()) {
      refs.reserve(a->size());
      for (const auto& item : *a) {
        auto r = collect(item, depth + 1);
        if (!r) return r;
        refs.push_back(*r);
      }
    } else {
      const auto& d = *v.as_dictionary();
      refs.reserve(d.size() * 2);
      for (const auto& e : d) refs.push_back(intern(e.key));
      for (const auto& e : d) {
        auto r = collect(e.value, depth + 1);
        if (!r) return r;
        refs.push_back(*r);
      }
    }
    objs_[idx].refs = std::move(refs);
    return idx;
  }

  // Keyed by views into the value tree, which outlives the writer: no string is copied.
  std::uint64_t intern(const std::string& s) {
    auto [it, fresh] = strings_.try_emplace(s, objs_.size());
    if (fresh) objs_.push_back(Obj{nullptr, &s, {}});
    return it->second;
  }

  void put_be(std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
      out_.put(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
  }

  void put_marker(std::uint8_t type, std::uint64_t len) {
    if (len < 15) {
      out_.put(static_cast<char>(static_cast<std::uint8_t>(type | len)));
      return;
    }
    out_.put(static_cast<char>(static_cast<std::uint8_t>(type | 0x0F)));
    std::size_t w = bytes_for(len);
    out_.put(static_cast<char>(static_cast<std::uint8_t>(0x10 | (w == 1   ? 0
                                                                 : w == 2 ? 1
                                                                 : w == 4 ? 2
                                                                          : 3))));
    put_be(len, w);
  }

  void write_string(const std::string& raw) {
    std::string fixed;
    const std::string* s = &raw;
    if (!lk::base::is_valid_utf8(raw)) {
      fixed = lk::base::sanitize_utf8(raw);
      s = &fixed;
    }
    bool ascii = true;
    for (unsigned char c : *s) ascii = ascii && c < 0x80;
    if (ascii) {
      put_marker(0x50, s->size());
      out_.put(*s);
      lk::base::wipe_string(fixed);
      return;
    }
    detail::WipedVector<std::uint16_t> units;
    std::size_t pos = 0;
    while (pos < s->size()) {
      char32_t cp = lk::base::next_code_point(*s, pos);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
        units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        units.push_back(static_cast<std::uint16_t>(cp));
      }
    }
    put_marker(0x60, units.size());
    for (auto u : units) put_be(u, 2);
    lk::base::secure_zero(units.data(), units.size() * sizeof(std::uint16_t));
    lk::base::wipe_string(fixed);
  }

  void write_double(std::uint8_t marker, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    out_.put(static_cast<char>(marker));
    put_be(bits, 8);
  }

  void write_object(const Obj& o) {
    if (o.key) return write_string(*o.key);
    const Value& v = *o.value;
    switch (v.kind()) {
      case Kind::Boolean:
        out_.put(static_cast<char>(*v.as_bool() ? 0x09 : 0x08));
        return;
      case Kind::Integer: {
        Integer i = *v.as_integer();
        if (i.is_high_unsigned()) {
          out_.put(static_cast<char>(0x14));
          put_be(0, 8);
          put_be(i.bits(), 8);
        } else if (i.is_negative() || i.bits() > 0xFFFFFFFFULL) {
          out_.put(static_cast<char>(0x13));
          put_be(i.bits(), 8);
        } else {
          std::size_t w = bytes_for(i.bits());
          out_.put(static_cast<char>(static_cast<std::uint8_t>(0x10 | (w == 1   ? 0
                                                                       : w == 2 ? 1
                                                                                : 2))));
          put_be(i.bits(), w);
        }
        return;
      }
      case Kind::Real:
        return write_double(0x23, *v.as_real());
      case Kind::Date:
        return write_double(0x33, v.as_date()->seconds);
      case Kind::Data: {
        const auto& d = *v.as_data();
        put_marker(0x40, d.size());
        out_.put(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
        return;
      }
      case Kind::Uid: {
        std::uint64_t u = v.as_uid()->value;
        std::size_t w = bytes_for(u);
        out_.put(static_cast<char>(static_cast<std::uint8_t>(0x80 | (w - 1))));
        put_be(u, w);
        return;
      }
      case Kind::Array:
      case Kind::Dictionary: {
        bool dict = v.kind() == Kind::Dictionary;
        put_marker(dict ? 0xD0 : 0xA0, dict ? o.refs.size() / 2 : o.refs.size());
        for (auto r : o.refs) put_be(r, ref_size_);
        return;
      }
      case Kind::String:
        return;  // strings are interned as keys
    }
  }

  std::vector<Obj> objs_;
  std::unordered_map<std::string_view, std::uint64_t> strings_;
  std::optional<std::uint64_t> true_, false_;
  std::size_t ref_size_ = 1;
  Sink& out_;
};

}  // namespace

lk::Result<std::vector<std::uint8_t>, PlistError> encode_plist_binary(const Value& v) {
  std::vector<std::uint8_t> out;
  detail::BufferSink sink(out);
  if (auto r = BinaryWriter(sink).run(v); !r) return lk::make_unexpected(std::move(r.error()));
  return out;
}

lk::Result<lk::base::SecretBytes, PlistError> encode_plist_binary_sensitive(const Value& v) {
  detail::CountSink count;
  if (auto r = BinaryWriter(count).run(v); !r) return lk::make_unexpected(std::move(r.error()));
  lk::base::SecretBytes out;
  out.reserve(count.size());
  detail::BufferSink sink(out);
  if (auto r = BinaryWriter(sink).run(v); !r) return lk::make_unexpected(std::move(r.error()));
  return out;
}

}  // namespace plist
}  // namespace lk::wire
