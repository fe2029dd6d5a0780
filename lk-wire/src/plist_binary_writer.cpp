// The bplist00 writer: objects are numbered depth-first (the top object is 0), equal strings
// and the two booleans are written once and shared.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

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
    // Sized up front, so a large tree's tables are not regrown and rehashed as they fill.
    Counts counts;
    count(top, 0, counts);
    // The string table numbers objects in 32 bits; no tree that fits in memory comes near.
    if (counts.nodes >= 0xFFFFFFFFULL)
      return lk::make_unexpected(PlistError::encode("too many objects"));
    objs_.reserve(counts.nodes - counts.keys + std::min<std::size_t>(counts.keys, kKeyAllowance));
    refs_.reserve(counts.refs);
    // Keys repeat from dictionary to dictionary, so they get a small allowance; the table
    // grows if they do not. A table sized for every key would be mostly empty, and zeroing
    // its pages costs more than the writing.
    reserve_strings(counts.strings + std::min<std::size_t>(counts.keys, kKeyAllowance));
    auto root = collect(top, 0);
    if (!root) return lk::make_unexpected(std::move(root.error()));
    ref_size_ = bytes_for(objs_.size() - 1);
    // Near the final size, so the output is not regrown and copied on the way.
    out_.reserve(40 + counts.bytes + objs_.size() * 14 + refs_.size() * ref_size_);
    out_.put("bplist00");
    for (auto& o : objs_) {
      const std::uint64_t offset = out_.size();
      write_object(o);
      o.refs_at = offset;  // the references are written; the entry now holds its offset
    }
    std::uint64_t table = out_.size();
    std::size_t offset_size = bytes_for(objs_.empty() ? 0 : objs_.back().refs_at);
    BeRun run(*this, offset_size);
    for (const auto& o : objs_) run.add(o.refs_at);
    run.flush();
    out_.put(6, '\0');
    out_.put(static_cast<char>(static_cast<std::uint8_t>(offset_size)));
    out_.put(static_cast<char>(static_cast<std::uint8_t>(ref_size_)));
    put_be(objs_.size(), 8);
    put_be(0, 8);
    put_be(table, 8);
    return {};
  }

 private:
  // One table entry per object; a container's references are a run of `refs_`, so the table
  // costs no allocation per container.
  struct Obj {
    const Value* value = nullptr;      // a scalar or container
    const std::string* key = nullptr;  // a dictionary key or string value (shared)
    std::size_t refs_at = 0;           // once written: its offset in the output
    std::size_t refs_count = 0;
  };

  // Dictionary keys allowed for in the first size of the string table.
  static constexpr std::size_t kKeyAllowance = 1024;

  struct Counts {
    std::size_t nodes = 0;
    std::size_t refs = 0;
    std::size_t strings = 0;  // string values
    std::size_t keys = 0;     // dictionary keys
    std::size_t bytes = 0;    // of strings and data
  };

  // An upper bound of what `collect` adds; deeper than it may go is left uncounted.
  static void count(const Value& v, std::uint64_t depth, Counts& c) {
    ++c.nodes;
    if (const auto* str = v.as_string()) {
      ++c.strings;
      c.bytes += str->size();
    } else if (const auto* data = v.as_data()) {
      c.bytes += data->size();
    }
    if (depth >= kMaxDepth) return;
    if (const auto* a = v.as_array()) {
      c.refs += a->size();
      for (const auto& item : *a) count(item, depth + 1, c);
    } else if (const auto* d = v.as_dictionary()) {
      c.refs += 2 * d->size();
      c.nodes += d->size();
      c.keys += d->size();
      for (const auto& e : *d) {
        c.bytes += e.key.size();
        count(e.value, depth + 1, c);
      }
    }
  }

  lk::Result<std::uint64_t, PlistError> collect(const Value& v, std::uint64_t depth) {
    if (const auto* s = v.as_string()) return intern(*s);
    if (auto b = v.as_bool()) {
      auto& slot = *b ? true_ : false_;
      if (!slot) {
        slot = objs_.size();
        objs_.push_back(Obj{&v, nullptr, 0, 0});
      }
      return *slot;
    }
    std::uint64_t idx = objs_.size();
    objs_.push_back(Obj{&v, nullptr, 0, 0});
    if (v.kind() != Kind::Array && v.kind() != Kind::Dictionary) return idx;
    if (depth >= kMaxDepth) {
      return lk::make_unexpected(
          PlistError::encode("nesting exceeds depth " + std::to_string(kMaxDepth)));
    }
    // The run is laid out before the children are collected; it is written by index, as
    // collecting them appends runs of their own.
    const std::size_t at = refs_.size();
    std::size_t n = 0;
    if (const auto* a = v.as_array()) {
      n = a->size();
      refs_.resize(at + n);
      std::size_t i = at;
      for (const auto& item : *a) {
        auto r = collect(item, depth + 1);
        if (!r) return r;
        refs_[i++] = *r;
      }
    } else {
      const auto& d = *v.as_dictionary();
      n = 2 * d.size();
      refs_.resize(at + n);
      std::size_t i = at;
      for (const auto& e : d) refs_[i++] = intern(e.key);
      for (const auto& e : d) {
        auto r = collect(e.value, depth + 1);
        if (!r) return r;
        refs_[i++] = *r;
      }
    }
    objs_[idx].refs_at = at;
    objs_[idx].refs_count = n;
    return idx;
  }

  // Equal strings share one object. An open-addressed table of (hash, object number + 1):
  // the strings stay in the value tree, which outlives the writer, and no insert allocates.
  // Eight bytes a slot, so the table stays small enough to be cached.
  struct StringSlot {
    std::uint32_t hash = 0;          // the low bits of the string's hash
    std::uint32_t obj_plus_one = 0;  // 0: empty
  };

  void reserve_strings(std::size_t n) {
    std::size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }

  void rehash(std::size_t cap) {
    std::vector<StringSlot> old = std::move(slots_);
    slots_.assign(cap, StringSlot{});
    for (const auto& slot : old) {
      if (slot.obj_plus_one == 0) continue;
      std::size_t i = slot.hash & (cap - 1);
      while (slots_[i].obj_plus_one != 0) i = (i + 1) & (cap - 1);
      slots_[i] = slot;
    }
  }

  std::uint64_t intern(const std::string& s) {
    if (2 * (interned_ + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
    const auto h = static_cast<std::uint32_t>(std::hash<std::string_view>{}(s));
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (; slots_[i].obj_plus_one != 0; i = (i + 1) & mask) {
      const StringSlot& slot = slots_[i];
      if (slot.hash == h && *objs_[slot.obj_plus_one - 1].key == s) return slot.obj_plus_one - 1;
    }
    const std::uint64_t idx = objs_.size();
    slots_[i] = StringSlot{h, static_cast<std::uint32_t>(idx + 1)};
    ++interned_;
    objs_.push_back(Obj{nullptr, &s, 0, 0});
    return idx;
  }

  void put_be(std::uint64_t v, std::size_t width) {
    char b[8];
    for (std::size_t i = 0; i < width; ++i)
      b[i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * (width - 1 - i))));
    out_.put(std::string_view(b, width));
  }

  // Big-endian numbers of one width, gathered and put a few hundred bytes at a time.
  class BeRun {
   public:
    BeRun(BinaryWriter& w, std::size_t width) : w_(w), width_(width) {}
    void add(std::uint64_t v) {
      if (n_ + width_ > sizeof buf_) flush();
      for (std::size_t i = 0; i < width_; ++i)
        buf_[n_ + i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * (width_ - 1 - i))));
      n_ += width_;
    }
    void flush() {
      w_.out_.put(std::string_view(buf_, n_));
      n_ = 0;
    }

   private:
    BinaryWriter& w_;
    std::size_t width_;
    char buf_[512];
    std::size_t n_ = 0;
  };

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
        put_marker(dict ? 0xD0 : 0xA0, dict ? o.refs_count / 2 : o.refs_count);
        BeRun run(*this, ref_size_);
        for (std::size_t i = 0; i < o.refs_count; ++i) run.add(refs_[o.refs_at + i]);
        run.flush();
        return;
      }
      case Kind::String:
        return;  // strings are interned as keys
    }
  }

  std::vector<Obj> objs_;
  std::vector<std::uint64_t> refs_;
  std::vector<StringSlot> slots_;
  std::size_t interned_ = 0;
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
