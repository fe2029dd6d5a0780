// The archived per-file record of a Files row. The archive comes from the
// device: every UID is checked against $objects before it is followed, and a
// real is range-checked before it becomes an integer.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "format/manifest_errors.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/base/bytes.hpp"

namespace lk::backup {

namespace {

using wire::plist::Array;
using wire::plist::Value;

constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

// A value of the root object, with a UID replaced by the object it names.
Result<const Value*, ManifestError> resolve(const Array& objects, const Value* v) {
  if (!v) return v;
  if (auto uid = v->as_uid()) {
    if (uid->value >= objects.size()) return tl::make_unexpected(archive_error("UID out of range"));
    return &objects[static_cast<std::size_t>(uid->value)];
  }
  return v;
}

std::optional<std::int64_t> ticks_from_seconds(std::int64_t seconds) {
  std::int64_t scaled = 0;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(seconds, kTicksPerSecond, &scaled)) return std::nullopt;
  if (__builtin_add_overflow(kUnixEpochTicks, scaled, &out)) return std::nullopt;
  if (out < 0) return std::nullopt;
  return out;
}

std::optional<std::int64_t> ticks_from_real(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  double magnitude = std::fabs(seconds);
  // Beyond this many seconds no tick count fits in 63 bits either way; checked
  // before any conversion to an integer.
  constexpr double kMaxSeconds = 9.2e11;
  if (magnitude > kMaxSeconds) return std::nullopt;
  double whole = std::floor(magnitude);
  // Nearest nanosecond, a tie going to the even value (the default rounding
  // mode).
  double nanos = std::nearbyint((magnitude - whole) * 1e9);
  auto secs = static_cast<std::int64_t>(whole);
  auto ns = static_cast<std::int64_t>(nanos);
  if (ns >= 1000000000) {
    secs += 1;
    ns -= 1000000000;
  }
  std::int64_t ticks = secs * kTicksPerSecond + ns / 100;
  std::int64_t out = 0;
  if (seconds >= 0) {
    if (__builtin_add_overflow(kUnixEpochTicks, ticks, &out)) return std::nullopt;
  } else {
    out = kUnixEpochTicks - ticks;
  }
  if (out < 0) return std::nullopt;
  return out;
}

// A LastModified read: the file time, or the stored form of a date that no file time holds.
struct DateRead {
  std::optional<std::int64_t> ticks;
  store::UnheldDate unheld;
};

DateRead unheld_read(store::UnheldDate::Kind kind, std::uint64_t bits) {
  return DateRead{std::nullopt, store::UnheldDate{kind, bits}};
}

// A 64-bit digest (FNV-1a) of a value's content: its kind, and every byte, key and element in
// order, each with its length, so that no two different values are told alike by arrangement.
class ContentDigest {
 public:
  void value(const Value& v) {
    number(static_cast<std::uint64_t>(v.kind()));
    if (const auto* text = v.as_string()) {
      bytes(text->data(), text->size());
    } else if (const auto* data = v.as_data()) {
      bytes(data->data(), data->size());
    } else if (const auto* array = v.as_array()) {
      number(array->size());
      for (const Value& element : *array) value(element);
    } else if (const auto* dict = v.as_dictionary()) {
      number(dict->size());
      for (const auto& entry : *dict) {
        bytes(entry.key.data(), entry.key.size());
        value(entry.value);
      }
    } else if (auto b = v.as_bool()) {
      number(*b ? 1 : 0);
    } else if (auto i = v.as_integer()) {
      number(i->bits());
      number(i->is_high_unsigned() ? 1 : 0);
    } else if (auto r = v.as_real()) {
      number(std::bit_cast<std::uint64_t>(*r));
    } else if (auto d = v.as_date()) {
      number(std::bit_cast<std::uint64_t>(d->seconds));
    } else if (auto u = v.as_uid()) {
      number(u->value);
    }
  }
  [[nodiscard]] std::uint64_t result() const { return h_; }

 private:
  void byte(std::uint8_t b) {
    h_ ^= b;
    h_ *= 0x100000001b3ULL;
  }
  void number(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  template <class Byte>
  void bytes(const Byte* p, std::size_t n) {
    number(n);
    for (std::size_t i = 0; i < n; ++i) byte(static_cast<std::uint8_t>(p[i]));
  }
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// A LastModified of a kind that holds no time at all, as stored.
DateRead no_time_read(const Value& v) {
  using Kind = store::UnheldDate::Kind;
  if (auto b = v.as_bool()) return unheld_read(Kind::Boolean, *b ? 1 : 0);
  if (auto u = v.as_uid()) return unheld_read(Kind::Uid, u->value);
  ContentDigest digest;
  digest.value(v);
  Kind kind = Kind::Dictionary;
  if (v.as_string()) {
    kind = Kind::Text;
  } else if (v.as_data()) {
    kind = Kind::Data;
  } else if (v.as_array()) {
    kind = Kind::Array;
  }
  return unheld_read(kind, digest.result());
}

// V is a property-list value, or the fast reader's view of one: both answer as_integer,
// as_real and as_date alike. A LastModified the program cannot use (a number or date that no
// file time holds, or a value of any other kind) is no date, not a bad record: the row's size
// and the rest still count. The fast reader leaves the other kinds to the general one.
template <class V>
Result<DateRead, ManifestError> last_modified(const V* v) {
  using Kind = store::UnheldDate::Kind;
  if (!v) return DateRead{};
  if (auto i = v->as_integer()) {
    auto s = i->as_i64();
    if (!s) return unheld_read(Kind::Unsigned, i->bits());
    auto t = ticks_from_seconds(*s);
    if (!t) return unheld_read(Kind::Signed, static_cast<std::uint64_t>(*s));
    return DateRead{t, {}};
  }
  if (auto r = v->as_real()) {
    auto t = ticks_from_real(*r);
    if (!t) return unheld_read(Kind::Real, std::bit_cast<std::uint64_t>(*r));
    return DateRead{t, {}};
  }
  if (auto d = v->as_date()) {
    auto t = d->to_system_time();
    if (!t || t->intervals > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return unheld_read(Kind::Date, std::bit_cast<std::uint64_t>(d->seconds));
    }
    return DateRead{static_cast<std::int64_t>(t->intervals), {}};
  }
  if constexpr (std::is_same_v<V, Value>) {
    return no_time_read(*v);
  } else {
    return tl::make_unexpected(archive_error("LastModified is not a number or a date"));
  }
}

// The fields of the root object that a FileMeta holds, in the order they are read.
enum class Field { Size, LastModified, Mode };
constexpr std::string_view key_of(Field f) {
  switch (f) {
    case Field::Size:
      return "Size";
    case Field::LastModified:
      return "LastModified";
    default:
      return "Mode";
  }
}

// Size, LastModified and Mode, each read through `resolve` (which follows a UID) in this
// order, so the first failure is the same whichever reader found the values.
template <class Resolve>
Result<FileMeta, ManifestError> build_meta(Resolve&& resolve) {
  FileMeta meta;
  auto size = resolve(Field::Size);
  if (!size) return tl::make_unexpected(size.error());
  if (!*size) return tl::make_unexpected(archive_error("Size is missing"));
  auto size_int = (*size)->as_integer();
  auto size_u64 = size_int ? size_int->as_u64() : std::nullopt;
  if (!size_u64) return tl::make_unexpected(archive_error("Size is not a non-negative integer"));
  meta.size = *size_u64;
  auto lm = resolve(Field::LastModified);
  if (!lm) return tl::make_unexpected(lm.error());
  auto date = last_modified(*lm);
  if (!date) return tl::make_unexpected(date.error());
  meta.last_modified = date->ticks;
  meta.unheld_date = date->unheld;
  auto mode = resolve(Field::Mode);
  if (!mode) return tl::make_unexpected(mode.error());
  if (*mode) {
    auto m = (*mode)->as_integer();
    auto mu = m ? m->as_u64() : std::nullopt;
    if (!mu || *mu > 0xffffffffULL) {
      return tl::make_unexpected(archive_error("Mode is not a 32-bit unsigned integer"));
    }
    meta.mode = static_cast<std::uint32_t>(*mu);
  }
  return meta;
}

// The fast reader checks the binary form in place: every object once, in table order, then
// every reference once. It accepts only archives of at most 64 objects (so no path nests
// deeper than the general reader allows) in which no container is referenced twice or the top
// at all (so the references form a tree: no cycle, and each value is built once), with at most
// 256 references and no more string and data bytes behind them than the input has, without
// UTF-16 strings or 128-bit integers, and in which every object passes the general reader's
// own checks: there the general reader cannot fail and reads the same values. Anything else
// is left to it.
class FastArchive {
 public:
  explicit FastArchive(std::span<const std::uint8_t> b) : p_(b.data()), n_(b.size()) {}

  std::optional<FileMeta> run() {
    if (n_ < 40 || n_ > wire::plist::kFileLimit || std::memcmp(p_, "bplist00", 8) != 0) return {};
    const std::uint8_t* t = p_ + n_ - 32;
    osz_ = t[6];
    rsz_ = t[7];
    const std::uint64_t count = be64(t + 8);
    const std::uint64_t top = be64(t + 16);
    const std::uint64_t table = be64(t + 24);
    end_ = n_ - 32;
    if (osz_ < 1 || osz_ > 8 || rsz_ < 1 || rsz_ > 8) return {};
    if (count == 0 || count > kMaxObjects || top >= count) return {};
    if (table < 8 || table > end_ || count > (end_ - table) / osz_) return {};
    count_ = static_cast<std::size_t>(count);
    table_ = static_cast<std::size_t>(table);
    top_ = static_cast<std::size_t>(top);
    // A record of a few hundred bytes has offsets and references of one or two bytes: read at a
    // width the compiler knows, the checks below are a load and a compare each.
    switch (osz_ * 16 + rsz_) {
      case 0x11:
        return read<1, 1>();
      case 0x21:
        return read<2, 1>();
      case 0x12:
        return read<1, 2>();
      case 0x22:
        return read<2, 2>();
      default:
        return read<0, 0>();
    }
  }

 private:
  // The general reader refuses a container nested 64 deep; a path through fewer objects than
  // that, none twice, cannot reach it.
  static constexpr std::size_t kMaxObjects = 64;
  static constexpr std::uint64_t kMaxReferences = 256;
  static constexpr std::uint64_t kAbsent = ~std::uint64_t{0};

  enum Kind : std::uint8_t { kBool, kInt, kReal, kDate, kData, kString, kUid, kArray, kDict };
  enum Layout : std::uint8_t { kRefused, kFixed, kSized };

  // What a marker byte says of its object: its kind, how it is laid out, its fixed width.
  struct Shape {
    Layout layout;
    Kind kind;
    std::uint8_t width;
  };
  static constexpr std::array<Shape, 256> kShapes = [] {
    std::array<Shape, 256> t{};
    for (auto& s : t) s = {kRefused, kBool, 0};
    t[0x08] = t[0x09] = {kFixed, kBool, 0};
    for (unsigned lo = 0; lo <= 3; ++lo) {
      t[0x10 | lo] = {kFixed, kInt, static_cast<std::uint8_t>(1u << lo)};
    }
    t[0x22] = {kFixed, kReal, 4};
    t[0x23] = {kFixed, kReal, 8};
    t[0x33] = {kFixed, kDate, 8};
    for (unsigned lo = 0; lo <= 7; ++lo) {
      t[0x80 | lo] = {kFixed, kUid, static_cast<std::uint8_t>(lo + 1)};
    }
    for (unsigned lo = 0; lo <= 15; ++lo) {
      t[0x40 | lo] = {kSized, kData, 0};
      t[0x50 | lo] = {kSized, kString, 0};
      t[0x70 | lo] = {kSized, kString, 0};
      t[0xA0 | lo] = {kSized, kArray, 0};
      t[0xD0 | lo] = {kSized, kDict, 0};
    }
    return t;
  }();

  // One checked object. Its bytes lie inside the input, which is at most 64 MiB long, so a
  // position and a size each fit in 32 bits.
  struct Obj {
    std::uint32_t pos;   // of its bytes, characters or references
    std::uint32_t size;  // bytes or characters; entries of a container; 0 for a scalar
    Kind kind;
    std::uint8_t width;  // of an integer, real, date or UID; a boolean's value
  };
  static_assert(wire::plist::kFileLimit <= std::numeric_limits<std::uint32_t>::max());

  // The value behind a field, read as the general reader reads it and answering as a
  // property-list value answers: an integer, a real or a date, or none of them.
  class Scalar {
   public:
    Scalar() = default;
    Scalar(const Obj& o, const std::uint8_t* p) : kind_(o.kind), width_(o.width) {
      if (kind_ == kInt || kind_ == kReal || kind_ == kDate) bits_ = uint_at(p, o);
    }
    [[nodiscard]] std::optional<wire::plist::Integer> as_integer() const {
      if (kind_ != kInt) return std::nullopt;
      if (width_ <= 4) return wire::plist::Integer::from_u64(bits_);
      return wire::plist::Integer::from_i64(static_cast<std::int64_t>(bits_));
    }
    [[nodiscard]] std::optional<double> as_real() const {
      if (kind_ != kReal) return std::nullopt;
      if (width_ == 4) {
        auto b32 = static_cast<std::uint32_t>(bits_);
        float f;
        std::memcpy(&f, &b32, 4);
        return static_cast<double>(f);
      }
      double d;
      std::memcpy(&d, &bits_, 8);
      return d;
    }
    [[nodiscard]] std::optional<wire::plist::Date> as_date() const {
      if (kind_ != kDate) return std::nullopt;
      double d;
      std::memcpy(&d, &bits_, 8);
      return wire::plist::Date{d};
    }

   private:
    Kind kind_ = kBool;
    std::uint8_t width_ = 0;
    std::uint64_t bits_ = 0;
  };

  static std::uint64_t be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  // The number of a fixed-width object (1 to 8 bytes). An object's bytes end before the
  // 32-byte trailer, so 8 bytes from its start are always inside the input.
  static std::uint64_t uint_at(const std::uint8_t* p, const Obj& o) {
    return be64(p + o.pos) >> (64 - 8 * o.width);
  }
  // A big-endian number of W bytes, or of `w` bytes when W is 0.
  template <unsigned W>
  static std::uint64_t be(const std::uint8_t* p, unsigned w) {
    if constexpr (W == 1) {
      return p[0];
    } else if constexpr (W == 2) {
      return (std::uint64_t{p[0]} << 8) | p[1];
    } else {
      return base::read_be(p, w);
    }
  }

  // The length of a sized object whose marker's low nibble is 0xF, checked as the general
  // reader checks it.
  bool long_length(std::size_t& pos, std::uint64_t& len) const {
    if (pos >= end_) return false;
    const std::uint8_t m = p_[pos];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    const std::size_t w = std::size_t{1} << (m & 0x0F);
    if (end_ - pos - 1 < w) return false;
    len = base::read_be(p_ + pos + 1, w);
    pos += 1 + w;
    return true;
  }
  template <unsigned RW>
  std::uint64_t ref(const Obj& c, std::uint64_t i) const {
    return be<RW>(p_ + c.pos + i * (RW ? RW : rsz_), rsz_);
  }
  std::uint64_t uint_at(const Obj& o) const { return uint_at(p_, o); }
  // Whether a dictionary's key (a string, as the references check made sure) is `key`.
  bool is_key(const Obj& k, std::string_view key) const {
    return k.size == key.size() && std::memcmp(p_ + k.pos, key.data(), key.size()) == 0;
  }

  template <unsigned OW, unsigned RW>
  std::optional<FileMeta> read() {
    if (!check_objects<OW, RW>() || !check_references<RW>()) return {};

    // The archive's shape, as the general reader checks it. A key found twice reads as its
    // last value, as in the general reader.
    const Obj& whole = objs_[top_];
    if (whole.kind != kDict) return {};
    std::uint64_t objects_ref = kAbsent, top_ref = kAbsent;
    for_each_entry<RW>(whole, [&](const Obj& key, std::uint64_t value) {
      if (is_key(key, "$objects")) {
        objects_ref = value;
      } else if (is_key(key, "$top")) {
        top_ref = value;
      }
    });
    if (objects_ref == kAbsent || top_ref == kAbsent) return {};
    const Obj& objects = objs_[objects_ref];
    const Obj& top_dict = objs_[top_ref];
    if (objects.kind != kArray || top_dict.kind != kDict) return {};
    std::uint64_t root_ref = kAbsent;
    for_each_entry<RW>(top_dict, [&](const Obj& key, std::uint64_t value) {
      if (is_key(key, "root")) root_ref = value;
    });
    if (root_ref == kAbsent || objs_[root_ref].kind != kUid) return {};
    const std::uint64_t root_uid = uint_at(objs_[root_ref]);
    if (root_uid >= objects.size) return {};
    const Obj& record = objs_[ref<RW>(objects, root_uid)];
    if (record.kind != kDict) return {};

    std::array<std::uint64_t, 3> fields;
    fields.fill(kAbsent);
    for_each_entry<RW>(record, [&](const Obj& key, std::uint64_t value) {
      if (is_key(key, key_of(Field::Size))) {
        fields[0] = value;
      } else if (is_key(key, key_of(Field::LastModified))) {
        fields[1] = value;
      } else if (is_key(key, key_of(Field::Mode))) {
        fields[2] = value;
      }
    });
    Scalar scratch[3];
    auto resolve = [&](Field f) -> Result<const Scalar*, ManifestError> {
      const auto i = static_cast<std::size_t>(f);
      std::uint64_t target = fields[i];
      if (target == kAbsent) return static_cast<const Scalar*>(nullptr);
      if (objs_[target].kind == kUid) {
        const std::uint64_t u = uint_at(objs_[target]);
        if (u >= objects.size) return tl::make_unexpected(archive_error("UID out of range"));
        target = ref<RW>(objects, u);
      }
      scratch[i] = Scalar(objs_[target], p_);
      return &scratch[i];
    };
    auto meta = build_meta(resolve);
    if (!meta) return {};
    return *meta;
  }

  // Each key and value of a checked dictionary.
  template <unsigned RW, class Visit>
  void for_each_entry(const Obj& dict, Visit&& visit) const {
    for (std::uint64_t i = 0; i < dict.size; ++i) {
      visit(objs_[ref<RW>(dict, i)], ref<RW>(dict, dict.size + i));
    }
  }

  // Every object's own bytes, checked as the general reader checks an object it reaches.
  template <unsigned OW, unsigned RW>
  bool check_objects() {
    const unsigned ow = OW ? OW : osz_;
    const unsigned rw = RW ? RW : rsz_;
    const std::uint8_t* entry = p_ + table_;
    containers_ = 0;
    for (std::size_t o = 0; o < count_; ++o, entry += ow) {
      const std::uint64_t off = be<OW>(entry, osz_);
      if (off < 8 || off >= end_) return false;
      // From here on pos <= end_.
      auto pos = static_cast<std::size_t>(off);
      const std::uint8_t marker = p_[pos++];
      const Shape& shape = kShapes[marker];
      Obj& ob = objs_[o];
      ob.kind = shape.kind;
      ob.width = shape.width;
      std::uint64_t len = 0;
      if (shape.layout == kFixed) {
        if (end_ - pos < shape.width) return false;
        if (shape.kind == kBool) ob.width = marker & 1;
      } else if (shape.layout == kSized) {
        len = marker & 0x0F;
        if (len == 0xF && !long_length(pos, len)) return false;
        if (shape.kind >= kArray) {
          if (len > kMaxReferences || (shape.kind == kDict ? len * 2 : len) > (end_ - pos) / rw) {
            return false;
          }
          container_list_[containers_++] = static_cast<std::uint8_t>(o);
        } else if (len > end_ - pos) {
          return false;
        }
      } else {
        return false;
      }
      ob.size = static_cast<std::uint32_t>(len);
      ob.pos = static_cast<std::uint32_t>(pos);
    }
    return true;
  }

  // Every reference of every container: in range, a string where a dictionary has its keys,
  // no container reached twice nor the top at all, and what the general reader counts for
  // them (one value per reference, and the string and data bytes) within its bounds.
  template <unsigned RW>
  bool check_references() {
    const unsigned rw = RW ? RW : rsz_;
    std::memset(referenced_, 0, count_);
    referenced_[top_] = 1;
    std::uint64_t total = 0, bytes = 0;
    for (std::size_t c = 0; c < containers_; ++c) {
      const Obj& ob = objs_[container_list_[c]];
      const std::uint64_t keys = ob.kind == kDict ? ob.size : 0;
      const std::uint64_t refs = keys + ob.size;
      total += refs;
      if (total > kMaxReferences) return false;
      const std::uint8_t* r = p_ + ob.pos;
      for (std::uint64_t i = 0; i < keys; ++i, r += rw) {
        const std::uint64_t key = be<RW>(r, rsz_);
        if (key >= count_ || objs_[key].kind != kString) return false;
        bytes += objs_[key].size;
      }
      // A value's string or data bytes; a container reached for the first time adds none of
      // its own (a scalar's size is 0).
      for (std::uint64_t i = keys; i < refs; ++i, r += rw) {
        const std::uint64_t child = be<RW>(r, rsz_);
        if (child >= count_) return false;
        const Obj& k = objs_[child];
        if (k.kind >= kArray) {
          if (referenced_[child]++ != 0) return false;
        } else {
          bytes += k.size;
        }
      }
    }
    return total + 1 <= n_ && bytes <= n_;
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t end_ = 0;
  unsigned osz_ = 0, rsz_ = 0;
  std::size_t count_ = 0, table_ = 0, top_ = 0;
  // Only the first `count_` objects are used, and the first `containers_` entries of the list.
  Obj objs_[kMaxObjects];
  std::uint8_t referenced_[kMaxObjects];
  std::uint8_t container_list_[kMaxObjects];
  std::size_t containers_ = 0;
};

}  // namespace

std::optional<FileMeta> decode_file_blob_fast(std::span<const std::uint8_t> bytes) {
  return FastArchive(bytes).run();
}

Result<FileMeta, ManifestError> decode_file_blob(std::span<const std::uint8_t> bytes) {
  if (auto fast = decode_file_blob_fast(bytes)) return *fast;
  return decode_file_blob_general(bytes);
}

Result<FileMeta, ManifestError> decode_file_blob_general(std::span<const std::uint8_t> bytes) {
  auto decoded = wire::decode_plist(bytes, wire::plist::kFileLimit);
  if (!decoded) return tl::make_unexpected(plist_error(decoded.error()));
  const auto* archive = decoded->as_dictionary();
  if (!archive) return tl::make_unexpected(archive_error("the archive is not a dictionary"));
  const Value* objects_v = archive->find("$objects");
  const Array* objects = objects_v ? objects_v->as_array() : nullptr;
  if (!objects) return tl::make_unexpected(archive_error("no $objects array"));
  const Value* top = archive->find("$top");
  if (!top || !top->as_dictionary()) {
    return tl::make_unexpected(archive_error("no $top dictionary"));
  }
  const Value* root_ref = top->find("root");
  auto root_uid = root_ref ? root_ref->as_uid() : std::nullopt;
  if (!root_uid) return tl::make_unexpected(archive_error("$top.root is not a UID"));
  if (root_uid->value >= objects->size()) {
    return tl::make_unexpected(archive_error("UID out of range"));
  }
  const Value& root = (*objects)[static_cast<std::size_t>(root_uid->value)];
  if (!root.as_dictionary()) {
    return tl::make_unexpected(archive_error("the root object is not a dictionary"));
  }
  return build_meta(
      [&](Field f) { return resolve(*objects, root.as_dictionary()->find(key_of(f))); });
}

}  // namespace lk::backup
