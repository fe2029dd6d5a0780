// The bplist00 reader. Every offset, count and length read from the input is checked against
// the buffer before it is used; nesting, reference cycles and the expansion of shared
// references are bounded, so hostile input ends in an error and never in a crash or a blow-up.
#include <algorithm>
#include <cstring>

#include "lk/base/bytes.hpp"
#include "lk/base/text.hpp"
#include "plist_internal.hpp"

namespace lk::wire::plist::detail {
namespace {

// Length of the "bplist00" magic; no object offset or offset table may start before it.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kTrailer = 32;

using base::read_be;

// Decodes a binary plist held in memory. run() takes the table layout from the trailer at the end,
// then read_object follows object numbers through the offset table, starting at the top object and
// recursing through read_container. Each object is checked for fit first, then charged by
// count_value, and only then built. The first error ends the whole read.
class BinaryReader {
 public:
  // Keeps a pointer into the caller's bytes, so they must outlive the reader.
  BinaryReader(std::string_view bytes, std::uint64_t budget)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())),
        n_(bytes.size()),
        budget_(budget) {}

  // Meant for one call per reader, since the expansion and memory counters are not reset.
  lk::Result<Value, PlistError> run() {
    if (n_ < kHeader + kTrailer) return fail("input too short for a binary plist");
    if (std::memcmp(p_, "bplist00", kHeader) != 0) return fail("missing bplist00 header");
    // The first six trailer bytes are not read. The two sizes are single bytes; the object count,
    // top object and table offset are 8-byte big-endian numbers.
    const unsigned char* t = p_ + n_ - kTrailer;
    offset_size_ = t[6];
    ref_size_ = t[7];
    count_ = read_be(t + 8, 8);
    std::uint64_t top = read_be(t + 16, 8);
    table_ = read_be(t + 24, 8);
    end_ = n_ - kTrailer;
    if (offset_size_ < 1 || offset_size_ > 8) return fail("bad offset size in trailer");
    if (ref_size_ < 1 || ref_size_ > 8) return fail("bad reference size in trailer");
    if (count_ == 0) return fail("no objects");
    if (top >= count_) return fail("top object out of range");
    // Dividing the room by the entry size avoids the overflow that count_ * offset_size_ could
    // have. It also ties count_ to the input length, which bounds the on_path_ allocation below.
    if (table_ < kHeader || table_ > end_ || count_ > (end_ - table_) / offset_size_)
      return fail("offset table out of range");
    on_path_.assign(static_cast<std::size_t>(count_), false);
    Value out;
    if (auto r = read_object(top, 0, out); !r) return lk::make_unexpected(std::move(r.error()));
    return out;
  }

 private:
  using Status = lk::Result<void, PlistError>;

  static lk::unexpected<PlistError> fail(std::string text) {
    return lk::make_unexpected(PlistError::malformed(std::move(text)));
  }

  // Each value built counts 1, once per reference to it; strings and data also count their
  // bytes. Both stay within what the input's length allows, and the memory they take within
  // the budget.
  Status count_value(std::uint64_t payload) {
    // Counts values built, not distinct objects. Twenty nested arrays that each name the next one
    // twice would otherwise build over a million values from a few hundred bytes.
    if (++expanded_ > n_) return lk::make_unexpected(PlistError::too_large(expanded_, n_));
    payload_ += payload;
    // Stops a large string or data object from being copied again and again through shared
    // references.
    std::uint64_t cap = kPayloadExpansionFactor * n_;
    if (payload_ > cap) return lk::make_unexpected(PlistError::too_large(payload_, cap));
    memory_ += memory_cost(payload);
    if (memory_ > budget_) return lk::make_unexpected(PlistError::too_large(memory_, budget_));
    return {};
  }

  // Length of a sized object: the marker's low nibble or a following integer object.
  Status read_length(std::size_t& pos, std::uint64_t nibble, std::uint64_t& len) {
    // Nibbles 0 to 14 are the length itself; 15 means an integer object follows. For a string
    // marked 5F and followed by 10 14, the width is 1, the length is 20 and pos moves 2 bytes to
    // the text.
    if (nibble != 0xF) {
      len = nibble;
      return {};
    }
    if (pos >= end_) return fail("truncated length");
    unsigned char m = p_[pos];
    // The marker must be an integer of 1, 2, 4 or 8 bytes; a 16-byte one would not fit len.
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return fail("bad length marker");
    std::size_t w = std::size_t{1} << (m & 0x0F);
    if (end_ - pos - 1 < w) return fail("truncated length");
    len = read_be(p_ + pos + 1, w);
    pos += 1 + w;
    return {};
  }

  // Checks that `count` items of `width` bytes fit between `pos` and the trailer.
  bool fits(std::size_t pos, std::uint64_t count, std::uint64_t width) const {
    // Keeps the subtraction below from wrapping. The division then avoids multiplying count by
    // width, which could overflow for a huge count.
    if (pos > end_) return false;
    return width == 0 || count <= (end_ - pos) / width;
  }

  lk::Result<std::uint64_t, PlistError> object_offset(std::uint64_t obj) const {
    if (obj >= count_) return fail("object reference out of range");
    // The product stays inside the table: obj is below count_, and run() checked that count_
    // entries fit.
    std::uint64_t off = read_be(p_ + table_ + obj * offset_size_, offset_size_);
    if (off < kHeader || off >= end_) return fail("object offset out of range");
    return off;
  }

  // Writes to out only on success. The depth matters to containers alone and is passed on to them
  // unchanged.
  Status read_object(std::uint64_t obj, std::uint64_t depth, Value& out) {
    auto off = object_offset(obj);
    if (!off) return lk::make_unexpected(std::move(off.error()));
    std::size_t pos = static_cast<std::size_t>(*off);
    // object_offset keeps the offset below end_, so the marker byte can be read; whatever follows
    // it still needs its own check.
    unsigned char marker = p_[pos++];
    unsigned hi = marker >> 4, lo = marker & 0x0F;
    switch (hi) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) {
          if (auto r = count_value(0); !r) return r;
          out = Value(marker == 0x09);
          return {};
        }
        return fail("unsupported object marker 0x" + hex(marker));
      case 0x1:
        return read_int(pos, lo, out);
      case 0x2:
        return read_real(pos, lo, out);
      case 0x3: {
        if (marker != 0x33) return fail("bad date marker");
        if (!fits(pos, 1, 8)) return fail("truncated date");
        if (auto r = count_value(0); !r) return r;
        std::uint64_t bits = read_be(p_ + pos, 8);
        double d;
        // Copies the bit pattern, as a cast would convert the number instead.
        std::memcpy(&d, &bits, 8);
        out = Value(Date{d});
        return {};
      }
      case 0x4: {
        std::uint64_t len;
        if (auto r = read_length(pos, lo, len); !r) return r;
        if (!fits(pos, len, 1)) return fail("truncated data");
        // Charged before the copy, so an object over a limit is refused before its memory is
        // taken.
        if (auto r = count_value(len); !r) return r;
        out = Value(Data(p_ + pos, p_ + pos + len));
        return {};
      }
      case 0x5:
      case 0x7: {  // ASCII, and UTF-8 as some writers emit
        std::uint64_t len;
        if (auto r = read_length(pos, lo, len); !r) return r;
        if (!fits(pos, len, 1)) return fail("truncated string");
        if (auto r = count_value(len); !r) return r;
        out = Value(lk::base::sanitize_utf8(
            std::string_view(reinterpret_cast<const char*>(p_ + pos), len)));
        return {};
      }
      case 0x6: {
        std::uint64_t units;
        if (auto r = read_length(pos, lo, units); !r) return r;
        if (!fits(pos, units, 2)) return fail("truncated UTF-16 string");
        // Charges the three bytes per unit that utf16_to_utf8 reserves. The fit check comes first,
        // so units is at most half the input and the product cannot wrap.
        if (auto r = count_value(units * 3); !r) return r;
        out = Value(utf16_to_utf8(p_ + pos, static_cast<std::size_t>(units)));
        return {};
      }
      case 0x8: {
        // The nibble is the width minus one: marker 80 has 1 byte, 87 has 8.
        std::size_t w = lo + 1u;
        if (w > 8) return fail("UID wider than 8 bytes");
        if (!fits(pos, 1, w)) return fail("truncated UID");
        if (auto r = count_value(0); !r) return r;
        out = Value(Uid{read_be(p_ + pos, w)});
        return {};
      }
      case 0xA:
      case 0xD:
        return read_container(obj, pos, lo, hi == 0xD, depth, out);
      default:
        return fail("unsupported object marker 0x" + hex(marker));
    }
  }

  Status read_int(std::size_t pos, unsigned lo, Value& out) {
    if (lo > 4) return fail("bad integer width");
    // The nibble is a power of two, so 0 to 4 stand for 1, 2, 4, 8 and 16 bytes.
    std::size_t w = std::size_t{1} << lo;
    if (!fits(pos, 1, w)) return fail("truncated integer");
    if (auto r = count_value(0); !r) return r;
    // Widths up to 4 bytes are unsigned and 8 bytes are signed: FF alone is 255, while eight FF
    // bytes are -1. An unsigned value of 2^63 or more therefore needs the 16-byte form.
    if (w <= 4) {
      out = Value(Integer::from_u64(read_be(p_ + pos, w)));
    } else if (w == 8) {
      out = Value(Integer::from_i64(static_cast<std::int64_t>(read_be(p_ + pos, 8))));
    } else {
      // 128 bits: what fits 64 bits signed or unsigned, nothing wider.
      std::uint64_t high = read_be(p_ + pos, 8), low = read_be(p_ + pos + 8, 8);
      if (high == 0) {
        out = Value(Integer::from_u64(low));
      } else if (high == ~std::uint64_t{0} && (low >> 63) == 1) {
        out = Value(Integer::from_i64(static_cast<std::int64_t>(low)));
      } else {
        return fail("integer beyond 64 bits");
      }
    }
    return {};
  }

  Status read_real(std::size_t pos, unsigned lo, Value& out) {
    if (lo != 2 && lo != 3) return fail("bad real width");
    std::size_t w = std::size_t{1} << lo;
    if (!fits(pos, 1, w)) return fail("truncated real");
    if (auto r = count_value(0); !r) return r;
    std::uint64_t bits = read_be(p_ + pos, w);
    if (w == 4) {
      // Narrowed first, so that the copy takes the 32 value bits on any byte order.
      auto b32 = static_cast<std::uint32_t>(bits);
      float f;
      std::memcpy(&f, &b32, 4);
      out = Value(static_cast<double>(f));
    } else {
      double d;
      std::memcpy(&d, &bits, 8);
      out = Value(d);
    }
    return {};
  }

  Status read_container(std::uint64_t obj, std::size_t pos, unsigned lo, bool dict,
                        std::uint64_t depth, Value& out) {
    // Containers may sit at depths 0 to kMaxDepth - 1; a plain value may sit one level deeper.
    if (depth >= kMaxDepth) return lk::make_unexpected(PlistError::too_deep());
    // Only containers still being read are marked, so a container shared by two parents is fine
    // and one that contains itself is not.
    if (on_path_[obj]) return fail("reference cycle at object " + std::to_string(obj));
    std::uint64_t entries;
    if (auto r = read_length(pos, lo, entries); !r) return r;
    std::uint64_t refs = dict ? entries * 2 : entries;
    // Rejects a count whose doubling above has wrapped, before refs is used.
    if (dict && entries > UINT64_MAX / 2) return fail("container references out of range");
    if (!fits(pos, refs, ref_size_)) return fail("container references out of range");
    if (auto r = count_value(0); !r) return r;
    on_path_[obj] = true;
    Status st = dict ? read_dict(pos, entries, depth, out) : read_array(pos, entries, depth, out);
    // Cleared once the children are done, which lets a later sibling refer to the same container.
    on_path_[obj] = false;
    return st;
  }

  // Unchecked here: read_container has verified that all references fit.
  std::uint64_t ref_at(std::size_t pos, std::uint64_t i) const {
    return read_be(p_ + pos + i * ref_size_, ref_size_);
  }

  // The entry count was checked against the bytes its references take; the reservation is
  // further capped by what the expansion and memory budgets still allow.
  std::size_t reservation(std::uint64_t entries) const {
    std::uint64_t by_memory = memory_ < budget_ ? (budget_ - memory_) / sizeof(Value) : 0;
    // The subtraction cannot wrap, because count_value has already refused any expanded_ above n_.
    // A smaller reservation is no limit; the vector can still grow.
    return static_cast<std::size_t>(std::min({entries, n_ - expanded_, by_memory}));
  }

  Status read_array(std::size_t pos, std::uint64_t entries, std::uint64_t depth, Value& out) {
    Array items;
    items.reserve(reservation(entries));
    for (std::uint64_t i = 0; i < entries; ++i) {
      // The slot is added before the child is read into it. Nested containers fill vectors of
      // their own, so the reference to the slot stays valid during the recursion.
      items.emplace_back(false);
      if (auto r = read_object(ref_at(pos, i), depth + 1, items.back()); !r) return r;
    }
    out = Value(std::move(items));
    return {};
  }

  Status read_dict(std::size_t pos, std::uint64_t entries, std::uint64_t depth, Value& out) {
    std::vector<DictEntry> items;
    items.reserve(reservation(entries));
    for (std::uint64_t i = 0; i < entries; ++i) {
      Value key(false);
      if (auto r = read_object(ref_at(pos, i), depth + 1, key); !r) return r;
      // A key is decoded like any other object, so its type can only be checked afterwards.
      const std::string* k = key.as_string();
      if (!k) return fail("dictionary key is not a string");
      items.push_back(DictEntry{*k, Value(false)});
      // All key references come first, then all values: with 3 entries, key 0 pairs with reference
      // 3 and key 2 with reference 5.
      if (auto r = read_object(ref_at(pos, entries + i), depth + 1, items.back().value); !r)
        return r;
    }
    out = Value(Dictionary::from_entries(std::move(items)));
    return {};
  }

  // Up to three bytes per unit: reserved whole, so the string never moves and leaves no copy.
  static std::string utf16_to_utf8(const unsigned char* p, std::size_t units) {
    std::string s;
    s.reserve(units * 3);
    for (std::size_t i = 0; i < units; ++i) {
      char32_t u = static_cast<char32_t>((p[2 * i] << 8) | p[2 * i + 1]);
      // A high surrogate in the last unit has no partner to look at and is handled as a lone one
      // below.
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
        char32_t lo = static_cast<char32_t>((p[2 * i + 2] << 8) | p[2 * i + 3]);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          // D83D DE00 gives 10000 + F400 + 200 = 1F600, all in hexadecimal. The extra step of i
          // skips the low half.
          lk::base::append_utf8(s, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++i;
          continue;
        }
      }
      if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;  // lone surrogate
      lk::base::append_utf8(s, u);
    }
    return s;
  }

  static std::string hex(unsigned v) {
    const auto b = static_cast<std::uint8_t>(v);
    return base::to_hex(std::span(&b, 1));
  }

  // Borrowed from the caller, never freed here.
  const unsigned char* p_;
  std::size_t n_;
  std::size_t end_ = 0;  // start of the trailer
  unsigned offset_size_ = 0, ref_size_ = 0;
  // Taken from the trailer and not to be relied on until run() has checked them.
  std::uint64_t count_ = 0, table_ = 0;
  std::uint64_t budget_;
  // Running totals for the whole document; they only grow, even when a value is later discarded.
  std::uint64_t expanded_ = 0, payload_ = 0, memory_ = 0;
  // One flag per object number, set while that container is being read.
  std::vector<bool> on_path_;
};

}  // namespace

// The budget caps the estimated memory of the decoded values, not the size of the input.
lk::Result<Value, PlistError> read_binary(std::string_view bytes, std::uint64_t budget) {
  return BinaryReader(bytes, budget).run();
}

}  // namespace lk::wire::plist::detail
